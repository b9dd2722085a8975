// A data template: the table and field schema of a multi-table database on
// a platform, stored as YAML and exchanged as JSON with the same keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::tmpl {

struct FieldOption {
  std::string ID;  // omitted when empty
  std::string Name;
  bool operator==(const FieldOption&) const = default;
};

struct OptionSourceDef {
  std::string TableID;
  std::string FieldID;
  std::string Table;  // omitted when empty
  std::string Field;  // omitted when empty
  bool operator==(const OptionSourceDef&) const = default;
};

struct FieldDef {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  std::string PlatformFieldID;                  // omitted when empty
  bool AutoCreated = false;                     // omitted when false
  std::vector<FieldOption> Options;             // omitted when empty
  std::optional<OptionSourceDef> OptionSource;  // omitted when absent
  std::string LinkTable;                        // omitted when empty
  // Further platform properties, any value; null or {} when there are none.
  ojson Property;
  bool operator==(const FieldDef&) const = default;
};

struct TableDef {
  std::string Name;
  std::string TableID;
  std::vector<FieldDef> Fields;
  bool operator==(const TableDef&) const = default;
};

struct TableRelation {
  std::string FromTable;
  std::string FromField;
  std::string ToTable;
  std::string ToField;  // omitted when empty
  std::string Type;
  bool operator==(const TableRelation&) const = default;
};

struct TargetConfig {
  std::string Platform;  // "lark" or "notion"
  std::string AppToken;  // omitted when empty; may be a credential
  bool operator==(const TargetConfig&) const = default;
};

struct AutoExtendConfig {
  bool Enabled = false;
  int64_t MaxAutoFields = 0;
  bool RequireConfirmation = false;
  bool operator==(const AutoExtendConfig&) const = default;
};

struct MaterialAction {
  std::string Type;
  bool operator==(const MaterialAction&) const = default;
};

struct MaterialRule {
  std::string Match;
  std::vector<MaterialAction> Actions;
  std::string FallbackField;
  bool operator==(const MaterialRule&) const = default;
};

struct GovernanceConfig {
  std::string LintInterval;
  int64_t MaxInstances = 0;
  std::string ArchiveAfter;
  bool RequiredFieldsCheck = false;
  bool operator==(const GovernanceConfig&) const = default;
};

struct SyncConfig {
  std::string Strategy;
  std::string DriftCheck;
  std::string OnConflict;
  std::map<std::string, std::string> Rules;
  bool operator==(const SyncConfig&) const = default;
};

struct Schema {
  std::string Name;
  int64_t Version = 0;
  std::string Description;
  std::string Created;  // free text, stored as given
  std::string Updated;  // free text, stored as given
  TargetConfig Target;
  std::vector<TableDef> Tables;
  std::vector<TableRelation> Relationships;  // omitted when empty
  AutoExtendConfig AutoExtend;
  std::vector<MaterialRule> MaterialRules;
  GovernanceConfig Governance;
  SyncConfig Sync;
  bool operator==(const Schema&) const = default;
};

// The YAML text of the schema, keys in record order.
Result<std::string> Marshal(const Schema& schema);
// A schema read from YAML; unknown keys are ignored, missing keys stay empty.
// A non-empty file is named in the errors.
Result<Schema> SchemaUnmarshal(std::string_view data, std::string_view file = {});

// The JSON form, with the same keys and omit-empty rules as the YAML.
ojson SchemaToJSON(const Schema& schema);
// Reads the JSON form; unknown keys are ignored, null reads as empty.
// The ordered form keeps the key order of property maps.
Result<Schema> SchemaFromJSON(const json& value);
Result<Schema> SchemaFromJSON(const ojson& value);
Result<Schema> SchemaFromJSONText(std::string_view text);

ojson RelationToJSON(const TableRelation& relation);
ojson FieldToJSON(const FieldDef& field);

// Template and wiki names become file names on every platform and land in
// generated front matter: a name is one path component of at most 100 bytes
// without separators, control characters (line breaks included) or any of
// : * ? " < > |, not "." or "..", and neither begins nor ends with a blank or
// a dot. Letters of any script are fine.
Status ValidateName(std::string_view name);

}  // namespace vantrel::tmpl
