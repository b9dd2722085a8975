// Ingestion of material into a template's table (classification by the
// model, then new fields on the platform), the rule by which a table's
// fields grow, and the lint check of a stored template.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "template/schema.h"

namespace vantrel::tmpl {

struct IngestResult {
  bool SchemaUpdated = false;
  std::vector<std::string> NewFields;
  std::vector<std::string> NewTables;
  std::vector<std::string> FieldsCreated;
  int64_t SchemaVersion = 0;
  std::vector<std::string> Warnings;
};

// Keys as the field names; an empty list is null.
ojson IngestResultToJSON(const IngestResult& r);

struct EvolveResult {
  std::vector<std::string> NewFields;
  std::vector<std::string> SkippedFields;
  bool VersionChanged = false;
};

// Decides which classified names become new fields of a table. A name that
// is already a field of the table fills that field, whether the field was
// created by hand or by an earlier ingestion. With names skipped, *status
// (when given) is an error naming them; the result is whole either way.
EvolveResult EvolveSchema(const std::vector<FieldDef>& fields, const AutoExtendConfig& config,
                          const std::map<std::string, std::string>& classified,
                          Status* status = nullptr);

// name_2, name_3, ... : the first that no field has.
std::string generateDedupName(const std::vector<FieldDef>& fields, const std::string& name);
bool fieldExists(const std::vector<FieldDef>& fields, const std::string& name);
int countAutoFields(const std::vector<FieldDef>& fields);
const TableDef* findTable(const Schema& schema, const std::string& name);

struct LintIssue {
  std::string Severity;  // "warning" or "error"
  std::string Table;
  std::string Field;
  std::string Message;
  std::string Suggestion;
};

struct LintReport {
  std::string Template;
  std::vector<LintIssue> Issues;
  std::string CheckedAt;  // RFC 3339 with fractional seconds and offset
};

ojson LintReportToJSON(const LintReport& r);

// A record of a template's instance as the rules take it: what names it and
// its values by field name.
struct InstanceRecord {
  std::string Name;
  std::map<std::string, std::string> Values;
};

class Governance {
 public:
  LintReport Lint(const Schema& schema, const std::vector<InstanceRecord>& instances) const;
};

std::vector<LintIssue> lintOrphans(const TableDef& table,
                                   const std::vector<InstanceRecord>& instances);
std::vector<LintIssue> lintMissingRequired(const TableDef& table,
                                           const std::vector<InstanceRecord>& instances);

}  // namespace vantrel::tmpl
