/*
 * Offers a template engine's operations as tools a model can call, each answering with text,
 * mostly JSON. A request's template name is checked first, then the handler loads the schema or
 * calls the engine, and the result is rendered with the token masked wherever a whole schema is
 * shown. Handlers that change a schema themselves hold the template's lock from before their first
 * read until they return. Schema edits go through one public entry, which locks, loads and masks
 * errors around an inner dispatcher on the action. All tools built from one object share its
 * engine.
 */
#include "tools/template/template.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/mask.h"
#include "common/text.h"
#include "log/log.h"
#include "template/connector.h"
#include "template/graph.h"
#include "template/ingest.h"
#include "template/material.h"
#include "tools/approval/approval.h"

namespace vantrel::tools::tmpltools {

namespace ak = platform::agentkit;
namespace stdfs = std::filesystem;
using tmpl::Schema;

namespace {

// A text as it sits between the double quotes of a JSON string.
std::string esc(const std::string& s) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw. The false
  // leaves Chinese text unescaped.
  std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  // A dumped string has at least its two quotes, so the subtraction cannot wrap: an empty text
  // dumps as two characters and yields "".
  return quoted.substr(1, quoted.size() - 2);
}

// Takes its own copy and changes it in place. The lambda's parameter is unsigned char because
// std::tolower is undefined for the negative values that bytes of UTF-8 text can have as plain
// char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Handlers call this before the name reaches a lock, the store or the platform, so a bad name
// stops with no effect.
Status checkName(const std::string& name) {
  if (auto st = tmpl::ValidateName(name); !st) return FailWrap("invalid template name", st.error());
  return Ok();
}

// Null and "" both count as not given. An empty object counts as given and goes on to the caller's
// own checks.
bool absent(const json& field) {
  return field.is_null() || (field.is_string() && field.get<std::string>().empty());
}

// The field parameter read as one field of a table.
Result<tmpl::FieldDef> readField(const json& field) {
  if (!field.is_object()) return Fail("field is not a JSON object");
  // The field is wrapped in a minimal schema so that the ordinary schema parser reads it:
  // {"Name":"A"} becomes {"tables":[{"fields":[{"name":"A"}]}]}. A field given here thus follows
  // the same rules as one in a full template.
  json wrapped = {{"tables", json::array({{{"fields", json::array({foldRecordKeys(field)})}}})}};
  auto s = tmpl::SchemaFromJSON(wrapped);
  if (!s) return tl::unexpected(s.error());
  // One table with one field went in, so the first of each is the one wanted; at() throws rather
  // than reading past the end.
  return s->Tables.at(0).Fields.at(0);
}

// Uses the same wrapping as readField, with the object placed under "auto_extend". Only null gets
// the "not given" error; an empty string is reported as not being an object.
Result<tmpl::AutoExtendConfig> readAutoExtend(const json& field) {
  if (field.is_null()) return Fail("no auto_extend given");
  if (!field.is_object()) return Fail("auto_extend is not a JSON object");
  auto s = tmpl::SchemaFromJSON(json{{"auto_extend", foldRecordKeys(field)}});
  if (!s) return tl::unexpected(s.error());
  return s->AutoExtend;
}

// A text key of the field object (any letter case); "" when absent or not text.
std::string textKey(const json& field, const std::string& key) {
  // Callers may pass whatever the model sent: a string, null or array gives "" here, where a
  // lookup by key would not fit. The key itself must be lower-case, since it is sought among
  // folded keys.
  if (!field.is_object()) return "";
  json folded = foldRecordKeys(field);
  auto it = folded.find(key);
  if (it == folded.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result is null when nothing matches. Otherwise it points at the table, so it must not be
// used after the schema is changed or destroyed.
const tmpl::TableDef* tableNamed(const Schema& s, const std::string& name) {
  return tmpl::findTable(s, name);
}

bool hasField(const tmpl::TableDef& t, const std::string& name) {
  return tmpl::fieldExists(t.Fields, name);
}

// An error of a call that used the token, with the token masked.
tl::unexpected<Error> masked(Error e, const std::string& token) {
  // The empty check has to come first, because searching for "" succeeds in any message. Without a
  // token to hide, the error goes back unchanged.
  if (token.empty() || e.Message().find(token) == std::string::npos) return Fail(std::move(e));
  // The masked text is built while the error is still whole; the next line moves the error away.
  std::string text = tmpl::maskTokenIn(e.Message(), token);
  return Fail(Error::WrapAs(std::move(text), std::move(e)));
}

// Req is deduced from the handler's second parameter, so a new tool needs only its method and
// request type. The lambda keeps a copy of the tool set, so the tool still works after the object
// that built it is gone.
template <class Req>
ak::Ptr<ak::Tool> makeTool(const TemplateTools& self, const char* name, const char* desc,
                           Result<std::string> (TemplateTools::*handler)(const Context&,
                                                                        const Req&) const) {
  return ak::FunctionTool<Req, std::string>(
      name, desc, [self, handler](const Context& ctx, const Req& req) -> Result<std::string> {
        return (self.*handler)(ctx, req);
      });
}

}  // namespace

// Lowers object keys at every depth, so that "Name" and "name" from a model read alike. Arrays are
// walked item by item and plain values are returned as they are.
json foldRecordKeys(const json& j) {
  if (j.is_array()) {
    json out = json::array();
    for (const auto& item : j) out.push_back(foldRecordKeys(item));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (const auto& [k, v] : j.items()) {
    const std::string key = lower(k);
    const bool exact = key == k;
    // When keys differ only in case, the one already in lower case wins wherever it stands:
    // {"Name":"A","name":"B"} gives "B". Among several others the first met stays, so of "NAME"
    // and "Name" only the first is kept.
    if (out.contains(key) && !exact) continue;
    // Values under these two keys are copied untouched, so names inside them keep their case:
    // {"Property":{"Max":1}} becomes {"property":{"Max":1}}.
    out[key] = (key == "property" || key == "rules") ? v : foldRecordKeys(v);
  }
  return out;
}

// Replaces the table reference of a link field by that table's ID; it must run before the field is
// sent to the platform. A reference that matches no table stays as written.
void linkByTableID(const Schema& schema, tmpl::FieldDef& field) {
  if (field.Type != "link") return;
  if (const auto* linked = tmpl::findTable(schema, field.LinkTable)) field.LinkTable = linked->TableID;
}

ojson maskedSchemaJSON(const Schema& schema) {
  ojson out = tmpl::SchemaToJSON(schema);
  // Only the JSON copy is masked, so the schema keeps a usable token. The contains test matters
  // because indexing a missing key would add an empty "target".
  if (!schema.Target.AppToken.empty() && out.contains("target")) {
    out["target"]["app_token"] = mask::APIKey(schema.Target.AppToken);
  }
  return out;
}

// A failed write is logged and not returned, so the caller's finished work still counts as a
// success.
void updateMermaid(tmpl::Engine& engine, const Schema& schema) {
  if (auto st = tmpl::WriteMermaidFile(engine.Schemas->GetSchemasDir(), schema); !st) {
    log::Printf("failed to write mermaid file for {}: {}", schema.Name, st.error().Message());
  }
}

TemplateTools NewTemplateTools(std::shared_ptr<tmpl::Engine> engine) {
  return TemplateTools(std::move(engine));
}

Result<std::vector<ak::Ptr<ak::Tool>>> TemplateTools::GetTools() const {
  return std::vector<ak::Ptr<ak::Tool>>{
      makeTool(*this, "template_ingest",
               "检测物料是否需要模板结构变更并推送到飞书。自动识别内容并判断是否需要新增字段或表",
               &TemplateTools::Ingest),
      makeTool(*this, "template_schema", "查看或修改模板Schema", &TemplateTools::SchemaAction),
      makeTool(*this, "template_lint", "对模板执行治理检查", &TemplateTools::Lint),
      makeTool(*this, "template_list", "列出所有可用模板", &TemplateTools::List),
      makeTool(*this, "template_create", "创建新模板", &TemplateTools::Create),
      makeTool(*this, "template_import", "导入已有模板，自动拉取所有表和字段结构",
               &TemplateTools::Import),
      makeTool(*this, "template_rollback", "回滚模板Schema到指定版本", &TemplateTools::Rollback),
      makeTool(*this, "template_user_mapping", "查询或设置飞书人员名称到open_id的映射",
               &TemplateTools::UserMapping),
      makeTool(*this, "template_graph", "返回模板的关系图谱JSON", &TemplateTools::Graph),
      makeTool(*this, "template_find_path", "查找两个表之间的路径", &TemplateTools::FindPath),
      makeTool(*this, "template_suggest", "分析模板 Schema 并建议优化方案",
               &TemplateTools::Suggest),
  };
}

Result<std::string> TemplateTools::Ingest(const Context& ctx, const TemplateIngestReq& req) const {
  TRY(checkName(req.tmpl));
  tmpl::Material m;
  m.Content = req.content;
  m.FilePath = req.file_path;
  auto got = engine_->Ingest(ctx, req.tmpl, req.table_name, m);
  if (!got) {
    // The schema is loaded here only for its token, which the engine's error text may contain. If
    // it cannot be loaded, the original error is still the one reported.
    auto s = engine_->Schemas->Load(ctx, req.tmpl);
    return masked(got.error(), s ? s->Target.AppToken : "");
  }
  return ToJSON(tmpl::IngestResultToJSON(*got));
}

Result<std::string> TemplateTools::SchemaAction(const Context& ctx,
                                                const TemplateSchemaReq& req) const {
  TRY(checkName(req.tmpl));
  // Everything but "view" takes the lock, unknown actions included, so a newly added action is
  // covered from the start.
  const bool changes = req.action != "view";
  std::unique_lock<std::mutex> held;
  // Must come before Load: otherwise two callers could both read version 4 and both save version
  // 5, one losing its change. The lock is released when this method returns, after any pull or
  // approval.
  if (changes) held = engine_->LockTemplate(req.tmpl);
  auto schema = engine_->Schemas->Load(ctx, req.tmpl);
  if (!schema) return tl::unexpected(schema.error());
  auto out = schemaAction(ctx, req, *schema);
  // Errors of all actions pass through here, so the branches of schemaAction need not mask them
  // one by one.
  if (!out) return masked(out.error(), schema->Target.AppToken);
  return out;
}

// The caller must hold the template's lock for anything but "view". Branches that alter the
// platform first make the change there, then pull the schema again and report the pulled version,
// not that of the schema passed in.
Result<std::string> TemplateTools::schemaAction(const Context& ctx, const TemplateSchemaReq& req,
                                                const Schema& schema) const {
  tmpl::Engine& e = *engine_;
  const std::string& action = req.action;
  if (action == "view") return ToJSON(maskedSchemaJSON(schema));

  if (action == "sync") {
    auto pulled =
        tmpl::PullSchema(ctx, &e, schema.Target.AppToken, schema.Name, schema.Target.Platform);
    if (!pulled) return FailWrap("sync: pull schema", pulled.error());
    // Doubled braces are fmt's escape for single ones; two tables at version 5 give
    // {"status":"synced","tables":2,"version":5}.
    return fmt::format(R"({{"status":"synced","tables":{},"version":{}}})", pulled->Tables.size(),
                       pulled->Version);
  }

  if (action == "add_field") {
    if (absent(req.field)) return Fail("field is required");
    auto field = readField(req.field);
    if (!field) return FailWrap("invalid field JSON", field.error());
    if (schema.Tables.empty()) return Fail("template has no tables");
    const tmpl::TableDef* target = nullptr;
    // An explicit table parameter takes precedence, and an unknown name there is an error instead
    // of a reason to pick another table.
    if (!req.table.empty()) {
      target = tableNamed(schema, req.table);
      if (target == nullptr) {
        return Fail(fmt::format("table {} not found in template {}", text::Quote(req.table),
                                text::Quote(req.tmpl)));
      }
    } else {
      // A "table" key inside the field is only a hint: if it is missing or matches nothing, a
      // template with a single table uses that one, and one with several asks the caller to
      // choose.
      const std::string inside = textKey(req.field, "table");
      if (!inside.empty()) target = tableNamed(schema, inside);
      if (target == nullptr) {
        if (schema.Tables.size() > 1) {
          return Fail("multiple tables found, please specify target table name");
        }
        target = &schema.Tables.front();
      }
    }
    linkByTableID(schema, *field);
    // Repeating a call is harmless once the schema knows the field: it answers "exists" and sends
    // nothing to the platform.
    if (hasField(*target, field->Name)) {
      return fmt::format(R"({{"status":"exists","field":"{}","table":"{}"}})", esc(field->Name),
                         esc(target->Name));
    }
    const std::string table = target->Name;
    if (auto st = e.CreateFieldRemote(ctx, req.tmpl, table, *field); !st) {
      return FailWrap("create field " + text::Quote(field->Name), st.error());
    }
    auto pulled = e.PullSchemaRemote(ctx, req.tmpl);
    if (!pulled) {
      // The field has already been created at this point. The ": pull schema" ending tells this
      // failure apart from a failed creation.
      return FailWrap("create field " + text::Quote(field->Name) + ": pull schema",
                      pulled.error());
    }
    return fmt::format(R"({{"status":"created","field":"{}","table":"{}","version":{}}})",
                       esc(field->Name), esc(table), pulled->Version);
  }

  if (action == "add_table") {
    // The table's name travels in the field parameter; anything that is not an object with a text
    // name ends in the error below.
    const std::string name = textKey(req.field, "name");
    if (name.empty()) return Fail(R"(table name is required, pass {"name":"表名"} in field)");
    if (tableNamed(schema, name) != nullptr) {
      return fmt::format(R"({{"status":"exists","table":"{}"}})", esc(name));
    }
    if (auto st = e.CreateTableRemote(ctx, req.tmpl, name); !st) {
      return FailWrap("create table " + text::Quote(name), st.error());
    }
    auto pulled = e.PullSchemaRemote(ctx, req.tmpl);
    if (!pulled) {
      return FailWrap("create table " + text::Quote(name) + ": pull schema", pulled.error());
    }
    // The ID is looked up in the pulled schema, since the one loaded earlier lacks the new table.
    // It is reported as "" if the pull does not show the table.
    const auto* made = tableNamed(*pulled, name);
    return fmt::format(R"({{"status":"created","table":"{}","table_id":"{}","version":{}}})",
                       esc(name), esc(made ? made->TableID : ""), pulled->Version);
  }

  if (action == "remove_field") {
    if (absent(req.field)) return Fail("field name is required");
    if (!req.field.is_object()) {
      return FailWrap("invalid field JSON", Error("field is not a JSON object"));
    }
    const std::string name = textKey(req.field, "name");
    std::string table = textKey(req.field, "table");
    // Here the table named inside the field comes first and the parameter second, the reverse of
    // add_field.
    if (table.empty()) table = req.table;
    const tmpl::TableDef* holder = nullptr;
    for (const auto& t : schema.Tables) {
      // Without a table name the tables are searched in schema order and the first one holding the
      // field is used. The confirmation question names that table, so the user sees which one was
      // picked.
      if (!table.empty() && t.Name != table) continue;
      if (hasField(t, name)) {
        holder = &t;
        break;
      }
    }
    if (holder == nullptr) return fmt::format(R"({{"status":"not_found","field":"{}"}})", esc(name));
    const std::string question = fmt::format(
        "请确认：是否确认删除表\"{}\"的字段\"{}\"？如需确认，请设置 confirmed=true", esc(holder->Name),
        esc(name));
    // The question goes back as an ordinary result, not an error, so the model can pass it on and
    // call again with confirmed set.
    if (!req.confirmed) return question;
    // The model's word is not the user's: a deletion on the platform waits
    // for the user's approval as well.
    if (auto st = approval::Require(ctx, approval::kKindCommand,
                                    "template:" + req.tmpl + ":" + holder->Name + ":" + name,
                                    question);
        !st) {
      // A refusal by the user repeats the question and deletes nothing. Any other approval error
      // is returned as a failure, also before the deletion.
      if (approval::IsUserRejected(st.error())) return question;
      return tl::unexpected(st.error());
    }
    const std::string tname = holder->Name;
    if (auto st = e.DeleteFieldRemote(ctx, req.tmpl, tname, name); !st) {
      return FailWrap("delete field " + text::Quote(name), st.error());
    }
    auto pulled = e.PullSchemaRemote(ctx, req.tmpl);
    if (!pulled) return FailWrap("delete field " + text::Quote(name) + ": pull schema", pulled.error());
    return fmt::format(R"({{"status":"removed","field":"{}","table":"{}","version":{}}})", esc(name),
                       esc(tname), pulled->Version);
  }

  if (action == "remove_table") {
    const std::string name = textKey(req.field, "name");
    if (name.empty()) return Fail("table name is required");
    if (tableNamed(schema, name) == nullptr) {
      return fmt::format(R"({{"status":"not_found","table":"{}"}})", esc(name));
    }
    // Removal passes the same two gates as in remove_field: the confirmed flag, then the user's
    // approval. The approval subject ends at the table, as in "template:shop:orders", while a
    // field's subject adds the field name.
    const std::string question = fmt::format(
        "请确认：是否确认删除表\"{}\"？如需确认，请设置 confirmed=true", esc(name));
    if (!req.confirmed) return question;
    if (auto st = approval::Require(ctx, approval::kKindCommand,
                                    "template:" + req.tmpl + ":" + name, question);
        !st) {
      if (approval::IsUserRejected(st.error())) return question;
      return tl::unexpected(st.error());
    }
    if (auto st = e.DeleteTableRemote(ctx, req.tmpl, name); !st) {
      return FailWrap("delete table " + text::Quote(name), st.error());
    }
    auto pulled = e.PullSchemaRemote(ctx, req.tmpl);
    if (!pulled) return FailWrap("delete table " + text::Quote(name) + ": pull schema", pulled.error());
    return fmt::format(R"({{"status":"removed","table":"{}","version":{}}})", esc(name),
                       pulled->Version);
  }

  if (action == "set_auto_extend") {
    auto config = readAutoExtend(req.field);
    if (!config) return FailWrap("invalid auto_extend JSON", config.error());
    // The loaded schema is const, so a copy is edited. The settings are replaced as a whole, not
    // merged: values left out of the request come from the parser, not from the old settings.
    Schema changed = schema;
    changed.AutoExtend = *config;
    changed.Version += 1;
    if (auto st = e.Schemas->Save(ctx, changed); !st) return FailWrap("save schema", st.error());
    return fmt::format(R"({{"auto_extend":{{"enabled":{},"max_auto_fields":{},"version":{}}}}})",
                       config->Enabled ? "true" : "false", config->MaxAutoFields, changed.Version);
  }

  // An unknown action is answered as a JSON result, not as an error. It is reached only after the
  // template has loaded.
  return fmt::format(R"({{"error":"unsupported action: {}"}})", esc(action));
}

Result<std::string> TemplateTools::Lint(const Context& ctx, const TemplateNameReq& req) const {
  TRY(checkName(req.tmpl));
  auto report = engine_->Lint(ctx, req.tmpl);
  if (!report) return tl::unexpected(report.error());
  return ToJSON(tmpl::LintReportToJSON(*report));
}

Result<std::string> TemplateTools::List(const Context& ctx, const TemplateListReq&) const {
  // The index lies beside the schemas directory, not in it: for "data/schemas" this is
  // "data/index.yaml".
  const auto index = stdfs::path(engine_->Schemas->GetSchemasDir()).parent_path() / "index.yaml";
  std::error_code ec;
  // A missing index gives "null", while an index without entries gives "[]". With the error code
  // passed, a failed lookup does not throw and counts as missing.
  if (!stdfs::exists(index, ec)) return std::string("null");
  auto entries = engine_->Index->ListTemplates(ctx);
  if (!entries) return tl::unexpected(entries.error());
  ojson out = ojson::array();
  for (const auto& entry : *entries) out.push_back(tmpl::IndexEntryToJSON(entry));
  return ToJSON(out);
}

Result<std::string> TemplateTools::Create(const Context& ctx, const TemplateCreateReq& req) const {
  TRY(checkName(req.name));
  auto parsed = ParseJSON(req.config);
  if (!parsed) return FailWrap("invalid config JSON", parsed.error());
  auto schema = tmpl::SchemaFromJSON(foldRecordKeys(*parsed));
  if (!schema) return FailWrap("invalid config JSON", schema.error());
  // The request's name replaces any name in the config, so the name that was checked and gets
  // locked is also the one saved.
  schema->Name = req.name;
  // Disabled together with a limit of 0 is taken as "not set" and gets the defaults. A config that
  // is disabled but has a limit of 5 is kept as it is.
  if (!schema->AutoExtend.Enabled && schema->AutoExtend.MaxAutoFields == 0) {
    schema->AutoExtend = {true, 20, false};
  }
  // Locking waits until the config has parsed, so bad input never holds up other work on the
  // template.
  auto held = engine_->LockTemplate(req.name);
  TRY(engine_->Schemas->Save(ctx, *schema));
  return fmt::format(R"({{"created":"{}"}})", esc(req.name));
}

Result<std::string> TemplateTools::Import(const Context& ctx, const TemplateImportReq& req) const {
  // Imports without a name all use this one template, and its lock makes them run one after
  // another.
  const std::string name = req.name.empty() ? "imported_template" : req.name;
  TRY(checkName(name));
  auto held = engine_->LockTemplate(name);
  auto pulled = tmpl::PullSchema(ctx, engine_.get(), req.app_token, name, req.platform);
  // The token is taken from the request, as the failed pull left no schema to read it from.
  if (!pulled) return masked(Error::Wrap("pull schema", pulled.error()), req.app_token);
  updateMermaid(*engine_, *pulled);
  return ToJSON(maskedSchemaJSON(*pulled));
}

Result<std::string> TemplateTools::Rollback(const Context& ctx,
                                            const TemplateRollbackReq& req) const {
  TRY(checkName(req.tmpl));
  // Taken before the store is touched, so a rollback cannot fall between the load and save of a
  // schema change.
  auto held = engine_->LockTemplate(req.tmpl);
  TRY(engine_->Schemas->Rollback(ctx, req.tmpl, req.version));
  return fmt::format(R"({{"template":"{}","rolled_back_to":{}}})", esc(req.tmpl), req.version);
}

// The mapping belongs to no template, so there is neither a name check nor a template lock.
Result<std::string> TemplateTools::UserMapping(const Context&,
                                               const TemplateUserMappingReq& req) const {
  if (!engine_->Users) return Fail("user mapping store not initialized");
  if (req.action.empty()) return Fail("action is required");
  if (req.action == "get") {
    auto all = engine_->Users->Get();
    if (!all) return tl::unexpected(all.error());
    if (!req.name.empty()) {
      auto it = all->find(req.name);
      // An unknown name is a normal answer, an empty object, so callers can tell it from a store
      // that failed to read.
      if (it == all->end()) return std::string("{}");
      return fmt::format(R"({{"{}": "{}"}})", esc(it->first), esc(it->second));
    }
    return ToJSON(ojson(*all));
  }
  if (req.action == "set") {
    if (req.name.empty() || req.open_id.empty()) {
      return Fail("name and open_id are required for set action");
    }
    TRY(engine_->Users->Set(req.name, req.open_id));
    return fmt::format(R"({{"status":"success", "mapped": {{"{}": "{}"}}}})", esc(req.name),
                       esc(req.open_id));
  }
  return fmt::format(R"({{"error":"unsupported action: {}"}})", esc(req.action));
}

Result<std::string> TemplateTools::Graph(const Context& ctx, const TemplateNameReq& req) const {
  TRY(checkName(req.tmpl));
  auto s = engine_->Schemas->Load(ctx, req.tmpl);
  if (!s) return tl::unexpected(s.error());
  // The graph is built afresh from the loaded schema on each call and is already JSON text, so it
  // skips ToJSON.
  return tmpl::BuildFromSchema(*s).GraphToJSON();
}

Result<std::string> TemplateTools::FindPath(const Context& ctx,
                                            const TemplateFindPathReq& req) const {
  TRY(checkName(req.tmpl));
  auto s = engine_->Schemas->Load(ctx, req.tmpl);
  if (!s) return tl::unexpected(s.error());
  auto path = tmpl::BuildFromSchema(*s).FindPath(req.from_table, req.to_table);
  // No path between the tables is a valid answer, given as "null" instead of an error.
  if (path.empty()) return std::string("null");
  return ToJSON(ojson(path));
}

Result<std::string> TemplateTools::Suggest(const Context& ctx, const TemplateNameReq& req) const {
  TRY(checkName(req.tmpl));
  auto s = engine_->Schemas->Load(ctx, req.tmpl);
  if (!s) return tl::unexpected(s.error());
  // The model client is reached through GetLLM of this concrete type. The cast gives null if the
  // engine has no material handler or one of another type, and the tool then fails cleanly.
  auto processor = std::dynamic_pointer_cast<tmpl::MaterialProcessor>(engine_->Material);
  if (!processor) return Fail("material processor not available");
  auto got = tmpl::AnalyzeSchema(ctx, *s, processor->GetLLM());
  if (!got) return FailWrap("schema analysis failed", got.error());
  // The result has two layers: the outer one holds an error, the inner one may hold no list. No
  // list gives "null", a present but empty list gives "[]".
  if (!*got) return std::string("null");
  ojson out = ojson::array();
  for (const auto& r : **got) out.push_back(tmpl::SuggestResultToJSON(r));
  return ToJSON(out);
}

}  // namespace vantrel::tools::tmpltools
