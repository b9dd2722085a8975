/*
 * Takes material into one table of a template: classifies it into field values, decides which
 * unknown names may become fields, and creates those on the platform. Ingest runs under the
 * template's lock and, for a bound template, pulls the schema both before deciding and after
 * creating, so decisions and the reported version rest on reloaded schemas. EvolveSchema only
 * decides and touches nothing outside its result; the platform calls are made by Ingest. The index
 * and the log are optional and their failures do not fail an ingestion. The lint rules are
 * separate, and compare a schema's fields with given records.
 */
#include "template/ingest.h"

#include <algorithm>

#include "common/text.h"
#include "common/time.h"
#include "template/connector.h"
#include "template/engine.h"
#include "template/lark.h"

namespace vantrel::tmpl {
namespace {

// A list as a log line or an error shows it: [a b c].
std::string listText(const std::vector<std::string>& names) {
  return "[" + text::Join(names, " ") + "]";
}

ojson listOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return ojson(names);
}

// True only when the target has a token and the command-line tool of its platform is found on this
// machine. When false, Ingest neither pulls nor creates fields and works on the stored schema
// alone.
bool boundForIngest(const TargetConfig& target) {
  if (target.AppToken.empty()) return false;
  if (target.Platform == "lark") return findLarkBin().has_value();
  if (target.Platform == "notion") return findNotionBin().has_value();
  return false;
}

// Logging is best effort: without a log nothing happens, and a failed append is dropped so that it
// cannot turn a finished ingestion into an error.
void appendLog(Engine& e, const Context& ctx, const std::string& op, const std::string& name,
               std::string detail) {
  if (!e.Log) return;
  (void)e.Log->Append(ctx, {Time::Now().FormatRFC3339(), op, name, std::move(detail)});
}

}  // namespace

ojson IngestResultToJSON(const IngestResult& r) {
  ojson out = ojson::object();
  out["SchemaUpdated"] = r.SchemaUpdated;
  out["NewFields"] = listOrNull(r.NewFields);
  out["NewTables"] = listOrNull(r.NewTables);
  out["FieldsCreated"] = listOrNull(r.FieldsCreated);
  out["SchemaVersion"] = r.SchemaVersion;
  out["Warnings"] = listOrNull(r.Warnings);
  return out;
}

ojson LintReportToJSON(const LintReport& r) {
  ojson out = ojson::object();
  out["Template"] = r.Template;
  // As with the lists of an ingest result, no issues gives null and not an empty array.
  if (r.Issues.empty()) {
    out["Issues"] = nullptr;
  } else {
    ojson issues = ojson::array();
    for (const auto& i : r.Issues) {
      issues.push_back({{"Severity", i.Severity},
                        {"Table", i.Table},
                        {"Field", i.Field},
                        {"Message", i.Message},
                        {"Suggestion", i.Suggestion}});
    }
    out["Issues"] = std::move(issues);
  }
  out["CheckedAt"] = r.CheckedAt;
  return out;
}

// The comparison is exact, so names differing in case or spaces count as different fields.
bool fieldExists(const std::vector<FieldDef>& fields, const std::string& name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const FieldDef& f) { return f.Name == name; });
}

int countAutoFields(const std::vector<FieldDef>& fields) {
  return static_cast<int>(
      std::count_if(fields.begin(), fields.end(), [](const FieldDef& f) { return f.AutoCreated; }));
}

// Counting starts at 2 even if the plain name is free. With amount and amount_2 present, the
// result for amount is amount_3.
std::string generateDedupName(const std::vector<FieldDef>& fields, const std::string& name) {
  for (int i = 2;; ++i) {
    std::string candidate = fmt::format("{}_{}", name, i);
    if (!fieldExists(fields, candidate)) return candidate;
  }
}

// The pointer leads into schema.Tables and is valid only while that vector lives unchanged. With
// duplicate names the first table wins.
const TableDef* findTable(const Schema& schema, const std::string& name) {
  auto it = std::find_if(schema.Tables.begin(), schema.Tables.end(),
                         [&](const TableDef& t) { return t.Name == name; });
  return it == schema.Tables.end() ? nullptr : &*it;
}

// The map yields names in byte order, so that order decides who gets the last free places. With a
// limit of 3, two auto-created fields and unknown names a, b and c, a is accepted and brings the
// count to 3, while b and c are skipped.
EvolveResult EvolveSchema(const std::vector<FieldDef>& fields, const AutoExtendConfig& config,
                          const std::map<std::string, std::string>& classified, Status* status) {
  EvolveResult result;
  Status st;
  // A limit of zero or less acts like a disabled setting: every unknown name is skipped, with the
  // "disabled" message.
  if (config.Enabled && config.MaxAutoFields > 0) {
    // Fields from earlier ingestions count too, so the limit holds for the table as a whole and
    // not per call. Fields made by hand do not use it up.
    int64_t autos = countAutoFields(fields);
    for (const auto& entry : classified) {
      const std::string& name = entry.first;
      // A value for an existing field fills it; only unknown names grow the
      // table, so repeated ingestions never pile up name_2, name_3, ...
      if (fieldExists(fields, name)) continue;
      if (autos < config.MaxAutoFields) {
        result.NewFields.push_back(name);
        result.VersionChanged = true;
        ++autos;
      } else {
        result.SkippedFields.push_back(name);
      }
    }
    if (!result.SkippedFields.empty()) {
      st = Fail("max auto-fields limit reached, skipped: " + listText(result.SkippedFields));
    }
  } else {
    for (const auto& entry : classified) {
      if (!fieldExists(fields, entry.first)) result.SkippedFields.push_back(entry.first);
    }
    if (!result.SkippedFields.empty()) {
      st = Fail("auto-extend disabled: cannot create fields: " + listText(result.SkippedFields));
    }
  }
  // Written even when nothing was skipped, so an old error in the caller's variable does not
  // remain.
  if (status != nullptr) *status = std::move(st);
  return result;
}

std::vector<LintIssue> lintOrphans(const TableDef& table,
                                   const std::vector<InstanceRecord>& instances) {
  std::vector<LintIssue> out;
  for (const auto& f : table.Fields) {
    if (!f.AutoCreated) continue;
    // Only the presence of the key matters: a record holding the field with an empty value still
    // counts as using it.
    bool used = std::any_of(instances.begin(), instances.end(), [&](const InstanceRecord& r) {
      return r.Values.count(f.Name) > 0;
    });
    if (used) continue;
    out.push_back({"warning", table.Name, f.Name, "auto-created field has no records using it",
                   "consider removing this field or use it in material ingestion"});
  }
  return out;
}

std::vector<LintIssue> lintMissingRequired(const TableDef& table,
                                           const std::vector<InstanceRecord>& instances) {
  std::vector<LintIssue> out;
  for (const auto& r : instances) {
    for (const auto& f : table.Fields) {
      // An empty value satisfies the requirement, since only a missing key is reported. Each
      // record and field pair gives its own issue, so two records lacking the same two fields give
      // four.
      if (!f.Required || r.Values.count(f.Name) > 0) continue;
      out.push_back({"error", table.Name, f.Name, "required field missing in instance " + r.Name,
                     "provide value for required field"});
    }
  }
  return out;
}

LintReport Governance::Lint(const Schema& schema,
                            const std::vector<InstanceRecord>& instances) const {
  LintReport report;
  report.Template = schema.Name;
  report.CheckedAt = Time::Now().FormatRFC3339Nano();
  // Issues stay grouped in table order, and within a table the orphan warnings come before the
  // missing-field errors.
  for (const auto& t : schema.Tables) {
    for (auto& i : lintOrphans(t, instances)) report.Issues.push_back(std::move(i));
    for (auto& i : lintMissingRequired(t, instances)) report.Issues.push_back(std::move(i));
  }
  return report;
}

Result<LintReport> Engine::Lint(const Context& ctx, const std::string& name) {
  auto s = Schemas->Load(ctx, name);
  if (!s) return FailWrap("lint: load schema", s.error());
  return Governance{}.Lint(*s, {});
}

Result<IngestResult> Engine::Ingest(const Context& ctx, const std::string& name,
                                    const std::string& table, const tmpl::Material& material) {
  // The returned object stays in scope until the function ends, so it spans the first load, the
  // field creation and the last reload.
  auto held = LockTemplate(name);
  auto schema = Schemas->Load(ctx, name);
  if (!schema) return FailWrap("ingest: load schema " + name, schema.error());
  const bool bound = boundForIngest(schema->Target);
  const std::string token = schema->Target.AppToken;
  const std::string platform = schema->Target.Platform;
  if (bound) {
    auto pulled = PullSchema(ctx, this, token, name, platform);
    if (!pulled) return FailWrap("ingest: pull schema before evolution", pulled.error());
    // The copy above was read before the pull. Judging from it could treat a field as new although
    // the pull has just brought it in.
    schema = Schemas->Load(ctx, name);
    if (!schema) {
      return FailWrap("ingest: reload schema " + name + " after pull", schema.error());
    }
  }
  const TableDef* found = findTable(*schema, table);
  if (found == nullptr) {
    return Fail(fmt::format("ingest: table {} not found in schema {}", text::Quote(table), name));
  }
  // This copy keeps the fields as they were before evolution; its TableID addresses the table in
  // the create calls below.
  const TableDef t = *found;

  ClassifyScope scope{schema->Relationships, schema->Target.Platform};
  auto classified = Material->IngestMaterial(ctx, material, t.Fields, scope);
  if (!classified) {
    // An unavailable model is not an error for the caller: the result is a success with one
    // warning, SchemaUpdated false and SchemaVersion 0. Other classification errors fail the call.
    if (classified.error().Is(kLLMUnavailable)) {
      // The material is not kept: nothing would ever read it back.
      appendLog(*this, ctx, "ingest_failed", name,
                fmt::format("table={} error={}", table, classified.error().Message()));
      IngestResult r;
      r.Warnings = {"llm_unavailable"};
      return r;
    }
    return FailWrap("ingest: material processing", classified.error());
  }

  // The status argument is left out because skipped names do not fail an ingestion; they are
  // returned as Warnings at the end.
  EvolveResult evolved = EvolveSchema(t.Fields, schema->AutoExtend, classified->ClassifiedFields);
  auto& values = classified->ClassifiedFields;
  // Drops values that have no field to go to, so the logged count covers the rest: five classified
  // names with two skipped are logged as 3.
  for (const auto& skipped : evolved.SkippedFields) values.erase(skipped);

  IngestResult result;
  if (!evolved.NewFields.empty() && bound) {
    for (const auto& fname : evolved.NewFields) {
      // Text is the fallback when the classifier gave no types, no type for this name, or an empty
      // one.
      std::string kind = "text";
      if (classified->FieldTypes) {
        auto it = classified->FieldTypes->find(fname);
        if (it != classified->FieldTypes->end() && !it->second.empty()) kind = it->second;
      }
      FieldDef f;
      f.Name = fname;
      f.Type = kind;
      f.AutoCreated = true;
      f.Description = "auto-created from material ingestion";
      Status st;
      if (platform == "lark") {
        // The tool is looked up again, and its absence now becomes a creation error instead of a
        // dereference of an empty result.
        auto bin = findLarkBin();
        st = bin ? larkCreateField(ctx, *bin, token, t.TableID, f) : Status(Fail(bin.error()));
      } else {
        // A bound target is either lark or notion, so this branch needs no further check. A new
        // platform in boundForIngest would need its own branch here.
        st = notionCreateField(ctx, token, t.TableID, f);
      }
      // The first failure ends the call. Fields created earlier in the loop are not taken back,
      // and neither the second pull nor the index and log updates run.
      if (!st) {
        return Fail(Error::WrapAs(
            fmt::format("schema evolution: create field {} in table {}: {}\n请重试",
                        text::Quote(fname), text::Quote(table), st.error().Message()),
            st.error()));
      }
    }
    auto pulled = PullSchema(ctx, this, token, name, platform);
    if (!pulled) return FailWrap("ingest: pull schema after evolution", pulled.error());
    // Set only after the second pull succeeded, so true means the fields were created and the
    // schema was pulled again.
    result.SchemaUpdated = true;
  }

  if (Index) {
    // UpdateTemplate replaces whole entries, so the stored one is read first and only its time
    // changed. A template missing from the index is not added.
    if (auto entry = Index->GetTemplate(ctx, name)) {
      entry->LastUsed = Time::Now().FormatRFC3339();
      (void)Index->UpdateTemplate(ctx, *entry);
    }
  }
  appendLog(*this, ctx, "ingest", name,
            fmt::format("table={} fields_classified={} new_fields={} schema_updated={}", table,
                        values.size(), evolved.NewFields.size(),
                        result.SchemaUpdated ? "true" : "false"));
  // Loaded again because the pull after evolution may have changed the stored version. If this
  // load fails, the version is reported as 0 and the ingestion still succeeds.
  auto after = Schemas->Load(ctx, name);
  result.SchemaVersion = after ? after->Version : 0;
  result.NewFields = evolved.NewFields;
  result.FieldsCreated = evolved.NewFields;
  result.Warnings = evolved.SkippedFields;
  return result;
}

}  // namespace vantrel::tmpl
