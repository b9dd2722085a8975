/*
 * Serves the template routes: storing and reading schemas through a shared engine, binding agents
 * to templates in the config, and syncing a schema from its platform. The checks tooLarge,
 * validName and requireEngine send the error reply themselves, so a handler just returns when one
 * objects. Schema saves and deletes run under the template's lock, and the skill, agent and index
 * row follow as extras whose failure does not fail the request. InitTemplateEngine must run first,
 * or the routes that need the engine answer 500. A changed binding or new agent ends with a
 * registry reload, a cleared runner cache and a broadcast to the open pages.
 */
#include "server/handler/templates.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "agents/registry.h"
#include "commands/skill/skill.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "common/mask.h"
#include "common/text.h"
#include "config/config.h"
#include "log/log.h"
#include "server/api/response.h"
#include "server/handler/ws.h"
#include "template/connector.h"
#include "template/graph.h"
#include "turn/chat.h"

namespace vantrel::server::handler {

namespace {

namespace stdfs = std::filesystem;

// Bodies of these routes are schemas; anything larger is refused.
constexpr size_t kMaxTemplateBody = 8u << 20;

// A function-local static is built on first use, so the mutex and the slot exist whichever caller
// comes first.
std::mutex& engineMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<tmpl::Engine>& engineSlot() {
  static std::shared_ptr<tmpl::Engine> e;
  return e;
}
// Returns a copy of the shared pointer, so a request keeps its engine alive even if the slot is
// reset meanwhile. Empty until InitTemplateEngine has filled the slot.
std::shared_ptr<tmpl::Engine> templateEngine() {
  std::lock_guard lock(engineMutex());
  return engineSlot();
}

// Replies that carry a schema go through here, so that the app token leaves only in masked form.
// updateTemplate is the other half: it recognises the masked text when a page sends it back.
ojson maskedSchema(const tmpl::Schema& s) {
  ojson out = tmpl::SchemaToJSON(s);
  if (!s.Target.AppToken.empty() && out.contains("target")) {
    out["target"]["app_token"] = mask::APIKey(s.Target.AppToken);
  }
  return out;
}

// The agents changed: the registry, the cached runners and the open pages
// learn it now.
void agentsChanged() {
  // A reload with errors is only logged, because the cache and the pages still have to be brought
  // up to date.
  if (auto st = agents::ReloadRegistry(); !st) {
    log::Printf("[template] registry reload had errors: {}", st.error().Message());
  }
  // Cleared after the reload, so that a runner built from now on is not based on the old registry.
  // The pages are told last, when there is something new to fetch.
  turn::ClearRunnerCache();
  BroadcastToAll(json{{"type", "agents_updated"}});
}

// True means the 413 has been sent. The limit of 8u << 20 is 8388608 bytes, and a body of exactly
// that size still passes.
bool tooLarge(engine::Ctx& c) {
  if (c.Req().body.size() > kMaxTemplateBody || c.Req().body_too_large) {
    api::Fail(c, 413, "request body too large");
    return true;
  }
  return false;
}

// False (and the reply sent) when the name cannot be a template's.
bool validName(engine::Ctx& c, const std::string& name) {
  if (auto st = tmpl::ValidateName(name); !st) {
    api::Fail(c, 400, "invalid template name: " + st.error().Message());
    return false;
  }
  return true;
}

// Null means the 500 has been sent.
std::shared_ptr<tmpl::Engine> requireEngine(engine::Ctx& c) {
  auto e = templateEngine();
  if (!e) api::Fail(c, 500, "template engine not initialized");
  return e;
}

// Unlike the checks above it sends no reply; the caller turns the error into a 400. Valid JSON
// that is not an object, such as an array, is refused before SchemaFromJSON sees it.
Result<tmpl::Schema> readSchema(engine::Ctx& c) {
  json body;
  if (auto st = c.BindJSON(body); !st) return tl::unexpected(st.error());
  if (!body.is_object()) return Fail("the body is not a JSON object");
  return tmpl::SchemaFromJSON(body);
}

// Holds the part of an index row that create and sync share. createTemplate adds the description
// and syncTemplate the table count.
tmpl::IndexEntry activeRow(const tmpl::Schema& s) {
  tmpl::IndexEntry row;
  row.Name = s.Name;
  row.Version = s.Version;
  row.Platform = s.Target.Platform;
  row.TargetType = "base";
  row.Status = "active";
  return row;
}

void listTemplates(engine::Ctx& c) {
  auto e = requireEngine(c);
  if (!e) return;
  // The list is read from the index, not from the schema store, so it depends on the rows that
  // create, sync and delete maintain.
  auto rows = e->Index->ListTemplates(c.Context());
  if (!rows) return api::Fail(c, 500, "failed to list templates: " + rows.error().Message());
  ojson out = ojson::array();
  for (const auto& r : *rows) out.push_back(tmpl::IndexEntryToJSON(r));
  api::OK(c, out);
}

void createTemplate(engine::Ctx& c) {
  if (tooLarge(c)) return;
  auto s = readSchema(c);
  if (!s) return api::Fail(c, 400, "invalid request: " + s.error().Message());
  if (!validName(c, s->Name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  {
    // Update, delete and sync take the same lock by name. It is let go at the end of this block,
    // before the skill and agent are written.
    auto held = e->LockTemplate(s->Name);
    if (auto st = e->Schemas->Save(c.Context(), *s); !st) {
      return api::Fail(c, 500, "failed to save template: " + st.error().Message());
    }
  }
  (void)ensureTemplateSkill(*s);
  (void)ensureTemplateAgent(*s);
  // Once the schema is saved the create counts as done: the results of the skill and agent steps
  // above and of the index update below are dropped.
  tmpl::IndexEntry row = activeRow(*s);
  row.Description = s->Description;
  (void)e->Index->UpdateTemplate(c.Context(), row);
  api::OK(c, maskedSchema(*s));
}

void getTemplate(engine::Ctx& c) {
  const std::string name = c.Param("name");
  if (!validName(c, name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  auto s = e->Schemas->Load(c.Context(), name);
  if (!s) return api::Fail(c, 404, "template not found: " + name);
  api::OK(c, maskedSchema(*s));
}

void updateTemplate(engine::Ctx& c) {
  if (tooLarge(c)) return;
  const std::string name = c.Param("name");
  auto s = readSchema(c);
  if (!s) return api::Fail(c, 400, "invalid request: " + s.error().Message());
  // The route decides the name. Whatever name the body carries is overwritten, so a PUT for one
  // template does not save under another.
  s->Name = name;
  if (!validName(c, name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  {
    auto held = e->LockTemplate(name);
    // The page sends back the masked token it was shown: keep the stored one.
    if (mask::IsMasked(s->Target.AppToken)) {
      // Read under the same lock as the save, so that the token put back is the one stored at that
      // moment. If nothing can be loaded the token becomes empty, since saving the masked text
      // would turn it into the token.
      auto stored = e->Schemas->Load(c.Context(), name);
      s->Target.AppToken = stored ? stored->Target.AppToken : "";
    }
    if (auto st = e->Schemas->Save(c.Context(), *s); !st) {
      return api::Fail(c, 500, "failed to update template: " + st.error().Message());
    }
  }
  (void)ensureTemplateSkill(*s);
  (void)ensureTemplateAgent(*s);
  api::OK(c, maskedSchema(*s));
}

void deleteTemplate(engine::Ctx& c) {
  const std::string name = c.Param("name");
  if (!validName(c, name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  {
    // Covers the schema only; the index row goes afterwards, and a failure there is not reported.
    auto held = e->LockTemplate(name);
    if (auto st = e->Schemas->Delete(c.Context(), name); !st) {
      return api::Fail(c, 500, "failed to delete template: " + st.error().Message());
    }
  }
  (void)e->Index->RemoveTemplate(c.Context(), name);
  api::OK(c, ojson{{"deleted", name}});
}

void templateHistory(engine::Ctx& c) {
  const std::string name = c.Param("name");
  if (!validName(c, name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  auto versions = e->Schemas->GetHistory(c.Context(), name);
  if (!versions) return api::Fail(c, 500, "failed to get history: " + versions.error().Message());
  // An empty history is sent as null, not as [].
  ojson list = versions->empty() ? ojson(nullptr) : ojson(*versions);
  api::OK(c, ojson{{"name", name}, {"versions", list}});
}

// The binding lives on the agent's side, so a template's agents are found by scanning the config.
// The name is only compared here, never used as a path, and no match is sent as null.
void listTemplateAgents(engine::Ctx& c) {
  const std::string name = c.Param("name");
  ojson out = ojson::array();
  for (const auto& a : config::Get().Custom.Agents) {
    if (a.Template == name) out.push_back(ojson(a));
  }
  api::OK(c, out.empty() ? ojson(nullptr) : out);
}

void bindAgent(engine::Ctx& c) {
  if (tooLarge(c)) return;
  const std::string name = c.Param("name");
  json body;
  if (auto st = c.BindJSON(body); !st)
    return api::Fail(c, 400, "invalid request: " + st.error().Message());
  // json::value throws if the body is not an object or the key holds another type, so both are
  // ruled out here. A missing agent_name passes and is looked up as an empty name.
  if (!body.is_object() || (body.contains("agent_name") && !body["agent_name"].is_string())) {
    return api::Fail(c, 400, "invalid request: agent_name must be a text");
  }
  const std::string agent = body.value("agent_name", "");
  // Set inside the callback to tell the failures apart: still false gives 404, while true with a
  // failed status gives 500. It has to be tested before st, because an unmatched name is an error
  // in the callback too.
  bool found = false;
  auto st = config::Update([&](config::Config& cfg) -> Status {
    for (auto& a : cfg.Custom.Agents) {
      if (a.Name != agent) continue;
      // An agent has one Template field, so binding it again moves it from its earlier template to
      // this one.
      a.Template = name;
      found = true;
      return Ok();
    }
    return Fail(kNotFound, "no such agent");
  });
  if (!found) return api::Fail(c, 404, "agent not found: " + agent);
  if (!st) return api::Fail(c, 500, "failed to save config: " + st.error().Message());
  // Reached only after Update reported success, so nothing is reloaded for a binding that was not
  // stored.
  agentsChanged();
  api::OK(c, ojson{{"agent", agent}, {"template", name}, {"bound", true}});
}

void unbindAgent(engine::Ctx& c) {
  const std::string name = c.Param("name");
  const std::string agent = c.Param("agentName");
  bool found = false;
  auto st = config::Update([&](config::Config& cfg) -> Status {
    for (auto& a : cfg.Custom.Agents) {
      if (a.Name != agent) continue;
      // An agent bound to another template keeps that binding. The reply is then the same 404 as
      // for an unknown agent.
      if (a.Template != name) break;
      a.Template.clear();
      found = true;
      return Ok();
    }
    return Fail(kNotFound, "binding not found");
  });
  if (!found) return api::Fail(c, 404, "binding not found");
  if (!st) return api::Fail(c, 500, "failed to save config: " + st.error().Message());
  agentsChanged();
  api::OK(c, ojson{{"agent", agent}, {"template", name}, {"unbound", true}});
}

void syncTemplate(engine::Ctx& c) {
  const std::string name = c.Param("name");
  if (!validName(c, name)) return;
  auto e = requireEngine(c);
  if (!e) return;
  // Held to the end of the handler, through the remote pull, so that an update or delete of this
  // template waits until the diagram and index row are written too.
  auto held = e->LockTemplate(name);
  auto s = e->Schemas->Load(c.Context(), name);
  if (!s) return api::Fail(c, 404, "template not found: " + name);
  const std::string token = s->Target.AppToken;
  const std::string platform = s->Target.Platform;
  // Without a token there is nothing to pull with. The stored schema is then used as it is, and
  // the sync just refreshes the diagram and the index row.
  if (!token.empty()) {
    log::Printf("[template] syncing '{}' from {}...", name, platform);
    auto pulled = tmpl::PullSchema(c.Context(), e.get(), token, name, platform);
    if (!pulled) {
      // The error text may contain the token, so the masked copy is the one used for both the log
      // and the reply.
      const std::string why = tmpl::maskTokenIn(pulled.error().Message(), token);
      log::Printf("[template] sync '{}' failed: {}", name, why);
      return api::Fail(c, 500, "sync failed: " + why);
    }
    log::Printf("[template] sync '{}' ok: {} tables, platform={}", name, pulled->Tables.size(),
                platform);
    s = std::move(pulled);
  }
  // A schema without tables gets no diagram. A failed write is logged and the sync goes on, since
  // the diagram is only derived from the schema.
  if (!s->Tables.empty()) {
    if (auto st = tmpl::WriteMermaidFile(e->Schemas->GetSchemasDir(), *s); !st) {
      log::Printf("[template] failed to write mermaid for {}: {}", name, st.error().Message());
    }
  }
  tmpl::IndexEntry row = activeRow(*s);
  row.TableCount = static_cast<int64_t>(s->Tables.size());
  (void)e->Index->UpdateTemplate(c.Context(), row);
  api::OK(c, ojson{{"synced", name}, {"tables", s->Tables.size()}, {"status", "active"}});
}

void templateSkills(engine::Ctx& c) {
  const std::string name = c.Param("name");
  if (!validName(c, name)) return;
  ojson out = ojson::array();
  std::error_code ec;
  // With the error_code form a template that has no skill directory gives an empty list instead of
  // an exception.
  stdfs::directory_iterator it(stdfs::path(commands::skill::SkillsDir()) / ("template-" + name),
                               ec);
  if (!ec) {
    for (const auto& entry : it) {
      // If the type cannot be read, is_directory returns false and the entry is judged by its file
      // name alone.
      std::error_code dec;
      if (entry.is_directory(dec)) continue;
      // The entry added is the skill's name, not the file's: for a template crm whose directory
      // holds just SKILL.md the reply is ["template-crm"].
      if (text::EndsWith(entry.path().filename().string(), ".md"))
        out.push_back("template-" + name);
    }
  }
  api::OK(c, out);
}

// The users whose open_id the user-mapping page or the tool stored, when
// there are any: the one file both write.
std::string userSection() {
  auto pairs = tmpl::NewUserMappingStore(AppDir() + "/templates/user_mappings.json")->Get();
  // Mappings that cannot be read are treated like none: the section is left out and the skill is
  // still written.
  if (!pairs || pairs->empty()) return "";
  std::string lines;
  for (const auto& [k, v] : *pairs) lines += fmt::format("- **{}**: `{}`\n", k, v);
  return "\n\n## 当前授权用户\n\n以下用户已通过 lark-cli 授权登录，系统已自动缓存其 open_id。"
         "当用户表示是自己时，可直接使用对应 open_id，无需再次索取。\n\n" +
         lines;
}

}  // namespace

void InitTemplateEngine(std::shared_ptr<tmpl::Engine> engine) {
  // Earlier builds kept the page's mappings in a second file beside the
  // schemas; they are taken into the one file, not lost.
  if (engine && engine->Users) {
    // Derived from the path of the current file: x/user_mappings.json leads to
    // x/schemas/user_mappings.json. A failed merge is logged and start-up goes on.
    const auto older =
        stdfs::path(engine->Users->Path()).parent_path() / "schemas" / "user_mappings.json";
    if (auto st = engine->Users->MergeFrom(older.string()); !st) {
      log::Printf("[template] merge user mappings from {}: {}", older.string(), st.error());
    }
  }
  {
    // The merge has to come before this, because engine is empty once moved from. It also means
    // the routes see the engine only after its mappings are merged.
    std::lock_guard lock(engineMutex());
    engineSlot() = std::move(engine);
  }
  // This hook is why syncTemplate does not call ensureTemplateAgent itself. The status is dropped,
  // so a failure to add the agent is not passed back to the pull.
  tmpl::SetOnSchemaPulled(
      [](const std::string&, const tmpl::Schema& schema) { (void)ensureTemplateAgent(schema); });
}

void ResetTemplateEngineForTest() {
  std::lock_guard lock(engineMutex());
  engineSlot().reset();
}

Status ensureTemplateSkill(const tmpl::Schema& s) {
  // The name becomes part of a directory path, so a bad one returns here before anything is
  // created.
  TRY(tmpl::ValidateName(s.Name));
  const stdfs::path dir = stdfs::path(commands::skill::SkillsDir()) / ("template-" + s.Name);
  if (auto st = fs::MkdirAll(dir); !st) return st;
  // Any platform other than "notion" gets the Feishu wording and lark-cli.
  const bool notion = s.Target.Platform == "notion";
  const char* platform = notion ? "Notion" : "飞书";
  const char* type = notion ? "database" : "base";
  const char* people = notion ? "Notion people" : "飞书人员/用户";
  const char* tool = notion ? "ntn CLI" : "lark-cli";
  // Numbered placeholders let the name {0} and platform {1} appear several times; {2} to {6} are
  // version, type, description, people and tool, in the order of the arguments. A literal brace
  // added to this text would have to be doubled for fmt.
  std::string text = fmt::format(
      "---\n"
      "name: template-{0}\n"
      "description: {1}模板「{0}」— 自动整理物料到多维表格\n"
      "---\n\n"
      "# 模板: {0}\n\n"
      "> 版本 {2} | 平台 {1} | 类型 {3}\n\n"
      "## 模板描述\n\n{4}\n\n"
      "## 使用方法\n\n"
      "当用户提供文字或图片物料时：\n"
      "1. 使用 `template_ingest` 工具检测物料是否需要模板结构变更并推送到飞书\n"
      "2. 使用 `template_lint` 检查治理问题\n"
      "3. 缺失的字段会由工具自动新增\n"
      "4. 表之间可能存在关联，插入记录的顺序需遵循关联关系\n"
      "5. 提醒用户补全留空的字段\n\n"
      "**【重要提示 - 避免重复记录】**\n"
      "重试填写失败的字段时，切勿再次创建记录，而应通过已创建记录的 'record_id' 更新该记录。\n\n"
      "**【重要提示 - 处理{5}字段】**\n"
      "人员/用户字段默认填写当前已授权的用户（系统已通过 {6} 完成授权并保存）。\n"
      "仅当用户指明其他人时，才询问该人员的信息。\n\n"
      "对于图片物料（截图、照片），多模态模型会提取其中的文字并进行分类。\n\n"
      "## 获取实时模板信息\n\n"
      "不要依赖本文件中的静态描述，请使用工具获取实时数据：\n\n"
      "| 工具 | 用途 |\n"
      "| --- | --- |\n"
      "| `template_graph` | 当前关系图谱（JSON 与 Mermaid ER 图） |\n"
      "| `template_schema` | 全部表、字段与字段选项 |\n"
      "| `template_lint` | 数据治理问题 |\n"
      "\t",
      s.Name, platform, s.Version, type, s.Description, people, tool);
  text += userSection();
  size_t fields = 0;
  // The total stands in the heading above the per-table lines, so it is summed in a pass of its
  // own. Tables with 3 and 5 fields give 2 tables and 8 fields.
  for (const auto& t : s.Tables) fields += t.Fields.size();
  text += fmt::format("\n\n## 当前数据统计\n\n{} 个表，共 {} 个字段\n", s.Tables.size(), fields);
  for (const auto& t : s.Tables)
    text += fmt::format("- **{}**: {} 个字段\n", t.Name, t.Fields.size());
  // The text is built anew on each call, so edits made by hand in SKILL.md do not last beyond the
  // next create or update.
  return fs::AtomicWriteFile((dir / "SKILL.md").string(), text, 0644);
}

Status ensureTemplateAgent(const tmpl::Schema& s) {
  const std::string name = "template-" + s.Name;
  bool created = false;
  auto st = config::Update([&](config::Config& cfg) -> Status {
    // An agent that already has the name is left as it is, so a changed description or platform
    // does not rewrite its prompt, tools or binding.
    for (const auto& a : cfg.Custom.Agents) {
      if (a.Name == name) return Ok();
    }
    config::CustomAgent agent;
    agent.Name = name;
    agent.Desc = s.Description.empty() ? "模板自动创建的智能体: " + s.Name : s.Description;
    agent.Model = "default";
    agent.Template = s.Name;
    // Each prompt names the tools listed below it, so change the two together. The branches differ
    // in the last tool, ntn or lark.
    if (s.Target.Platform == "notion") {
      agent.SystemPrompt = fmt::format(
          "你是绑定到 Notion 模板 {} 的智能助手。使用 template 工具管理 Notion 数据，file "
          "工具处理文件，excel 工具操作电子表格，doc 工具处理文档，ntn 工具直接操作 Notion CLI。",
          text::Quote(s.Name));
      agent.Tools = {"template", "file", "excel", "doc", "ntn"};
    } else {
      agent.SystemPrompt = fmt::format(
          "你是绑定到模板 {} 的智能助手。使用 template 工具管理数据，file 工具处理文件，excel "
          "工具操作电子表格，doc 工具处理文档，lark 工具进行飞书集成。",
          text::Quote(s.Name));
      agent.Tools = {"template", "file", "excel", "doc", "lark"};
    }
    cfg.Custom.Agents.push_back(std::move(agent));
    created = true;
    return Ok();
  });
  // A config that could not be saved is the error the caller gets. Reload errors further down are
  // only logged, because the agent is stored by then.
  if (!st) return FailWrap("save config with new agent", st.error());
  // Nothing was added, so the running agents and open pages are not disturbed. This is the usual
  // way out when an existing template is updated.
  if (!created) return Ok();
  if (auto reload = agents::ReloadRegistry(); !reload) {
    log::Printf("[template] auto-created agent {} but registry reload had errors: {}",
                text::Quote(name), reload.error().Message());
  }
  // The same order as in agentsChanged: registry first, then the cache, then the pages.
  turn::ClearRunnerCache();
  BroadcastToAll(json{{"type", "agents_updated"}});
  log::Printf("[template] auto-created agent {} for template {}", text::Quote(name),
              text::Quote(s.Name));
  return Ok();
}

void RegisterTemplateRoutes(engine::Engine& e) {
  // Paths below are relative to this prefix, and the names after the colons must match the keys
  // the handlers pass to c.Param.
  auto g = e.Group("/api/vantrel/templates");
  // "a%2Fb" is a name the handlers refuse, never the two segments a/b.
  g.KeepEncodedSlashes();
  g.GET("", listTemplates);
  g.POST("", createTemplate);
  g.GET("/:name", getTemplate);
  g.PUT("/:name", updateTemplate);
  g.DELETE("/:name", deleteTemplate);
  g.GET("/:name/history", templateHistory);
  g.GET("/:name/agents", listTemplateAgents);
  g.POST("/:name/agents", bindAgent);
  g.DELETE("/:name/agents/:agentName", unbindAgent);
  g.POST("/:name/sync", syncTemplate);
  g.GET("/:name/skills", templateSkills);
}

}  // namespace vantrel::server::handler
