/*
 * Serves the management of wikis over HTTP. A wiki consists of a record in the engine's config
 * store, a custom agent in the program's config and a skill directory, the last two named after
 * the wiki. Handlers that change a wiki validate the request, take the shared engine, change the
 * record first and then bring skill and agent into line with it. The record decides the answer:
 * trouble with the skill or agent afterwards does not fail a create or update. InitWikiEngine has
 * to supply the engine, since routes that need it answer 500 until then.
 */
#include "server/handler/wikis.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "agents/registry.h"
#include "commands/skill/skill.h"
#include "common/fs.h"
#include "common/text.h"
#include "config/config.h"
#include "log/log.h"
#include "server/api/response.h"
#include "template/lark.h"
#include "turn/chat.h"
#include "wiki/engine.h"

namespace vantrel::server::handler {

namespace {

namespace stdfs = std::filesystem;

// Guards the pointer, not the engine behind it. Handlers work on their own shared_ptr, so an
// engine replaced in the middle of a request lives until that request is done.
std::mutex g_wiki_mu;
std::shared_ptr<wiki::Engine> g_wiki_engine;

// Written to the wiki's agent at each create and update, so it replaces a tool list edited by
// hand.
const std::vector<std::string> kWikiAgentTools = {"obsidian", "file",  "excel",
                                                  "doc",      "fetch", "lark"};

// The wiki "papers" gets the agent "wiki-papers" and a skill directory of that name. WikiSkillText
// spells the same prefix out in its header, so the two must change together.
std::string agentName(const std::string& wiki) { return "wiki-" + wiki; }

// The name must have passed validWikiName: it becomes part of a path that removeWikiSkill deletes
// with everything in it.
std::string skillDir(const std::string& wiki) {
  return (stdfs::path(commands::skill::SkillsDir()) / agentName(wiki)).string();
}

// Without an engine the two parts are simply joined: "/vault" and "ai" give "/vault/ai".
std::string rootOf(const wiki::WikiConfig& c) {
  if (auto e = WikiEngine()) return e->RootOf(c.VaultPath, c.SubDir);
  return (stdfs::path(c.VaultPath) / c.SubDir).string();
}

// 400 for a name that is no single path component; true when it is fine.
bool validWikiName(engine::Ctx& c, const std::string& name) {
  // On false the reply has already been written, so the caller must return without sending
  // another. engineOr500 and bodyObject follow the same rule with a null pointer and nullopt.
  if (auto st = wiki::CheckName(name); !st) {
    api::Fail(c, 400, st.error().Message());
    return false;
  }
  return true;
}

std::shared_ptr<wiki::Engine> engineOr500(engine::Ctx& c) {
  auto e = WikiEngine();
  if (!e) api::Fail(c, 500, "wiki engine not initialized");
  return e;
}

// The body as a JSON object; 400 "invalid request: ..." otherwise.
std::optional<json> bodyObject(engine::Ctx& c) {
  json body;
  if (auto st = c.BindJSON(body); !st) {
    api::Fail(c, 400, "invalid request: " + st.error().Message());
    return std::nullopt;
  }
  // Arrays, numbers and text are valid JSON too, but the handlers look up keys in the body.
  if (!body.is_object()) {
    api::Fail(c, 400, "invalid request: the body is no JSON object");
    return std::nullopt;
  }
  return body;
}

// Done as far as possible, with no error reported. The whole SKILL.md is written anew each time,
// so changes made to it by hand are lost.
void ensureWikiSkill(const wiki::WikiConfig& config) {
  std::string dir = skillDir(config.Name);
  if (!fs::MkdirAll(dir)) return;
  (void)fs::AtomicWriteFile(stdfs::path(dir) / "SKILL.md", WikiSkillText(config, rootOf(config)),
                            0644);
}

// Updates the wiki's agent or adds it if there is none of that name. An existing one gets a new
// prompt and tool list but keeps its description and model. If the config update fails, TRY
// returns before the registry and runner cache are touched.
Status ensureWikiAgent(const wiki::WikiConfig& config) {
  const std::string name = agentName(config.Name);
  const std::string prompt = WikiPrompt(config.Name, rootOf(config));
  TRY(config::Update([&](config::Config& cfg) -> Status {
    for (auto& a : cfg.Custom.Agents) {
      if (a.Name == name) {
        a.SystemPrompt = prompt;
        a.Tools = config::List<std::string>(kWikiAgentTools);
        return Ok();
      }
    }
    config::CustomAgent a;
    a.Name = name;
    a.Desc = fmt::format("LLM Wiki 专属助手: {}", config.Name);
    a.SystemPrompt = prompt;
    a.Model = "default";
    a.Tools = config::List<std::string>(kWikiAgentTools);
    cfg.Custom.Agents.push_back(std::move(a));
    cfg.Custom.Agents.SetPresent(true);
    return Ok();
  }));
  // Follows the config update so that the reload can pick up the new agent. A reload error is only
  // logged, as the config change has already been made.
  if (auto st = agents::ReloadRegistry(); !st) {
    log::Printf("[wiki] auto-created agent {} for wiki {} but registry reload had errors: {}",
                text::Quote(name), text::Quote(config.Name), st.error());
  }
  turn::ClearRunnerCache();
  log::Printf("[wiki] auto-created/updated agent {} for wiki {}", text::Quote(name),
              text::Quote(config.Name));
  return Ok();
}

// A name that matches no agent is no error. The reload and the cache clearing run whether or not
// the config update succeeded.
void removeWikiAgent(const std::string& name) {
  (void)config::Update([&](config::Config& cfg) -> Status {
    auto& list = cfg.Custom.Agents;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const config::CustomAgent& a) { return a.Name == name; }),
               list.end());
    return Ok();
  });
  if (auto st = agents::ReloadRegistry(); !st) {
    log::Printf("[wiki] removed agent {} but registry reload had errors: {}", text::Quote(name),
                st.error());
  }
  turn::ClearRunnerCache();
}

void removeWikiSkill(const std::string& wiki) {
  // With an error code remove_all does not throw on file system errors, and a directory that is
  // not there is not an error.
  std::error_code ec;
  stdfs::remove_all(skillDir(wiki), ec);
}

void listWikis(engine::Ctx& c) {
  auto e = engineOr500(c);
  if (!e) return;
  auto list = e->Configs->List(c.Context());
  if (!list) return api::Fail(c, 500, "failed to list wikis: " + list.error().Message());
  // Starts as an array so that having no wikis gives [] and not null.
  ojson out = ojson::array();
  for (const auto& entry : *list) out.push_back(wiki::ToJSON(entry));
  api::OK(c, std::move(out));
}

// Goes from checks without effect to the layout on disk, then to the record, and last to skill and
// agent, which are built from the saved values.
void createWiki(engine::Ctx& c) {
  auto body = bodyObject(c);
  if (!body) return;
  wiki::WikiConfig cfg;
  if (auto st = wiki::FromJSON(*body, cfg); !st) {
    return api::Fail(c, 400, "invalid request: " + st.error().Message());
  }
  if (cfg.Name.empty()) return api::Fail(c, 400, "wiki name is required");
  if (!validWikiName(c, cfg.Name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  if (auto st = e->CheckLocation(cfg.VaultPath, cfg.SubDir); !st) {
    return api::Fail(c, 400, st.error().Message());
  }
  const auto exists = [&] {
    api::Fail(c, 400, fmt::format("wiki with name {} already exists", text::Quote(cfg.Name)));
  };
  // An early look, so that a name already taken is normally refused before InitWiki touches the
  // disk. It does not settle the matter between two requests at once; SaveIfAbsent does.
  if (e->Configs->Load(c.Context(), cfg.Name)) return exists();
  auto layout = e->InitWiki(c.Context(), cfg.Name, cfg.VaultPath, cfg.SubDir, cfg.Tags);
  if (!layout) {
    return api::Fail(c, 500, "failed to initialize wiki layout: " + layout.error().Message());
  }
  // The location InitWiki returns replaces the requested one, so the record, the prompt and the
  // skill text name the place it settled on.
  cfg.VaultPath = layout->first;
  cfg.SubDir = layout->second;
  cfg.Version = 1;
  // Overrides any agent named in the body, because the one created below has this name.
  cfg.BoundAgent = agentName(cfg.Name);
  // Checked and saved under one hold of the store's lock: of two creates of
  // one name only one gets here.
  auto saved = e->Configs->SaveIfAbsent(c.Context(), cfg);
  // Two different outcomes: no result means the store failed, while a result of false means that
  // another request saved the name first.
  if (!saved) return api::Fail(c, 500, "failed to save wiki config: " + saved.error().Message());
  if (!*saved) return exists();
  // Comes after the save, so a create that lost the race cannot overwrite the winner's skill or
  // agent. The results of the agent and sync steps are dropped: the wiki exists by then.
  ensureWikiSkill(cfg);
  (void)ensureWikiAgent(cfg);
  (void)e->SyncWiki(c.Context(), cfg.Name);
  api::OK(c, wiki::ToJSON(cfg));
}

void getWiki(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  auto cfg = e->Configs->Load(c.Context(), name);
  if (!cfg) return api::Fail(c, 404, "wiki not found: " + name);
  api::OK(c, wiki::ToJSON(*cfg));
}

// A null counts as left out, while an empty object counts as given. This is what lets {} clear the
// node map and null keep it.
bool absent(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null();
}

void updateWiki(engine::Ctx& c) {
  auto body = bodyObject(c);
  if (!body) return;
  wiki::WikiConfig next;
  if (auto st = wiki::FromJSON(*body, next); !st) {
    return api::Fail(c, 400, "invalid request: " + st.error().Message());
  }
  // The name in the path wins over one in the body, so an update cannot rename a wiki.
  next.Name = c.Param("name");
  if (!validWikiName(c, next.Name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  if (!e->Configs->Load(c.Context(), next.Name)) {
    return api::Fail(c, 404, "wiki not found: " + next.Name);
  }
  // The merge uses the record handed in by Modify, not the one loaded above, which may have
  // changed since. With 4 as the stored version the result is 5. `next` is completed as well,
  // because the skill, the agent and the reply are made from it.
  auto st = e->Configs->Modify(c.Context(), next.Name, [&](wiki::WikiConfig& stored) -> Status {
    next.Created = stored.Created;
    next.Version = stored.Version + 1;
    // Empty text means "keep" for these three fields, so this route cannot clear them. Fields
    // without such a rule, such as the tags, are taken as parsed from the body.
    if (next.VaultPath.empty()) next.VaultPath = stored.VaultPath;
    if (next.SubDir.empty()) next.SubDir = stored.SubDir;
    if (next.BoundAgent.empty()) next.BoundAgent = stored.BoundAgent;
    // A form that leaves the sync state out keeps it; {} clears the map.
    if (absent(*body, "lark_node_map")) next.LarkNodeMap = stored.LarkNodeMap;
    if (absent(*body, "last_sync_time")) next.LastSyncTime = stored.LastSyncTime;
    // Checked after the merge, so that a new sub-directory is tested together with the stored
    // vault path. On failure TRY leaves before `stored` is assigned.
    TRY(e->CheckLocation(next.VaultPath, next.SubDir));
    stored = next;
    return Ok();
  });
  // Reached when the wiki disappears between the Load above and Modify.
  if (!st && st.error().Is(kNotFound)) return api::Fail(c, 404, "wiki not found: " + next.Name);
  if (!st && st.error().Is(kInvalidArgument)) return api::Fail(c, 400, st.error().Message());
  if (!st) return api::Fail(c, 500, "failed to update wiki: " + st.error().Message());
  // Both texts contain the wiki's root, which may just have changed.
  ensureWikiSkill(next);
  (void)ensureWikiAgent(next);
  api::OK(c, wiki::ToJSON(next));
}

void deleteWiki(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  if (!e->Configs->Load(c.Context(), name)) return api::Fail(c, 404, "wiki not found: " + name);
  // The record goes first: if that fails, the wiki keeps its agent and skill and the request can
  // be repeated.
  if (auto st = e->Configs->Delete(c.Context(), name); !st) {
    return api::Fail(c, 500, "failed to delete wiki: " + st.error().Message());
  }
  // Only the wiki's own agent goes, whatever agent the stored record names.
  removeWikiAgent(agentName(name));
  removeWikiSkill(name);
  api::OK(c, ojson{{"deleted", name}});
}

void listWikiAgents(engine::Ctx& c) {
  std::string want = agentName(c.Param("name"));
  // Stays null until the first match, so a wiki without its agent is answered with null and not
  // with [].
  ojson out = nullptr;
  // Matches by the derived name, not by the agent stored in the record, and so needs no engine.
  for (const auto& a : config::Get().Custom.Agents) {
    if (a.Name != want) continue;
    if (out.is_null()) out = ojson::array();
    ojson j;
    config::to_json(j, a);
    out.push_back(std::move(j));
  }
  api::OK(c, std::move(out));
}

// Binding means giving an existing agent the wiki's prompt; the wiki's own record is not written.
void bindWikiAgent(engine::Ctx& c) {
  auto body = bodyObject(c);
  if (!body) return;
  std::string agent;
  // Text is used as it is, a missing key or null leaves the name empty, and other types get a 400.
  // An empty name then normally ends as "agent not found".
  if (auto it = body->find("agent_name"); it != body->end() && it->is_string()) {
    agent = it->get<std::string>();
  } else if (it != body->end() && !it->is_null()) {
    return api::Fail(c, 400, "invalid request: agent_name is no text");
  }
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  auto cfg = e->Configs->Load(c.Context(), name);
  bool missing = false;
  auto st = config::Update([&](config::Config& conf) -> Status {
    for (auto& a : conf.Custom.Agents) {
      if (a.Name != agent) continue;
      if (cfg) a.SystemPrompt = WikiPrompt(name, rootOf(*cfg));
      return Ok();
    }
    // Update also fails when saving does, so the flag is what separates the 404 from the 500
    // below.
    missing = true;
    return Fail("agent not found");
  });
  if (missing) return api::Fail(c, 404, "agent not found: " + agent);
  if (!st) return api::Fail(c, 500, "failed to save config: " + st.error().Message());
  api::OK(c, ojson{{"agent", agent}, {"wiki", name}, {"bound", true}});
}

void unbindWikiAgent(engine::Ctx& c) {
  std::string name = c.Param("name");
  std::string agent = c.Param("agentName");
  bool missing = false;
  auto st = config::Update([&](config::Config& conf) -> Status {
    for (auto& a : conf.Custom.Agents) {
      if (a.Name != agent) continue;
      // The agent stays in the list with its tools; just its prompt is replaced by a general one
      // that mentions the former wiki.
      a.SystemPrompt = fmt::format("你是通用智能助手。你曾经绑定过 Wiki {}，现已解绑。", name);
      return Ok();
    }
    missing = true;
    return Fail("binding not found");
  });
  if (missing) return api::Fail(c, 404, "binding not found");
  if (!st) return api::Fail(c, 500, "failed to save config: " + st.error().Message());
  api::OK(c, ojson{{"agent", agent}, {"wiki", name}, {"unbound", true}});
}

void syncWiki(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  if (auto st = e->SyncWiki(c.Context(), name); !st) {
    return api::Fail(c, 500, "failed to sync wiki stats: " + st.error().Message());
  }
  api::OK(c, ojson{{"synced", name}});
}

void wikiSkills(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  struct stat st {};
  // Also an unreadable state counts as present.
  bool present = ::stat(skillDir(name).c_str(), &st) == 0 || errno != ENOENT;
  ojson out = ojson::array();
  if (present) out.push_back(agentName(name));
  api::OK(c, std::move(out));
}

void syncLark(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  auto r = e->SyncToLark(c.Context(), name);
  if (r) return api::OK(c, wiki::ToJSON(*r));
  const Error& err = r.error();
  const std::string& msg = err.Message();
  // A missing Lark login is recognised by its error kind, and the answer tells the user how to log
  // in.
  if (err.Is(tmpl::ErrLarkAuth)) {
    return api::Fail(c, 503, "请先登录飞书（lark-cli auth login）: " + msg);
  }
  // This case and the next are recognised by the wording of the message, so changing those texts
  // in the engine would turn the 409 and the 400 into a 500.
  if (msg.find("sync already in progress") != std::string::npos) {
    return c.JSON(409, ojson{{"error", msg}, {"code", 409}});
  }
  if (msg.find("lark space ID not configured") != std::string::npos) {
    return api::Fail(c, 400, msg);
  }
  api::Fail(c, 500, "sync to lark failed: " + msg);
}

void larkSyncStatus(engine::Ctx& c) {
  std::string name = c.Param("name");
  if (!validWikiName(c, name)) return;
  auto e = engineOr500(c);
  if (!e) return;
  auto s = e->GetLarkSyncStatus(c.Context(), name);
  if (!s) return api::Fail(c, 404, "wiki not found: " + name);
  api::OK(c, wiki::ToJSON(*s));
}

}  // namespace

void InitWikiEngine(std::shared_ptr<wiki::Engine> engine) {
  std::lock_guard g(g_wiki_mu);
  g_wiki_engine = std::move(engine);
}

std::shared_ptr<wiki::Engine> WikiEngine() {
  std::lock_guard g(g_wiki_mu);
  return g_wiki_engine;
}

// Shared by the automatic agent and by bindWikiAgent, so both kinds of agent get the same
// instructions. Name and root are quoted to set them off from the surrounding text.
std::string WikiPrompt(const std::string& name, const std::string& root) {
  return fmt::format(
      "你是绑定到 LLM Wiki {} 的专属知识整理与问答智能助手。该 Wiki 的物理存储路径位于 {}。"
      "你有能力通过本地 file 工具（或在命令行支持时通过 obsidian 工具）在此目录下执行笔记的读写、"
      "修改、追加、查询和更新。在 obsidian 命令行不可用或未安装时，请直接使用本地 file 读写工具直接"
      "对 pages 目录下的 markdown 笔记进行管理与更新，遵守 SCHEMA.md 规范。",
      text::Quote(name), text::Quote(root));
}

// `root` is passed in because it is the directory to work in, whereas the obsidian commands at the
// end take the vault path from the config.
std::string WikiSkillText(const wiki::WikiConfig& config, const std::string& root) {
  std::string tags;
  if (config.Tags.empty()) {
    // A wiki without tags gets three general ones, as the text below tells the agent to use the
    // listed tags and no others.
    tags = "- #concept\n- #entity\n- #research\n";
  } else {
    for (const auto& t : config.Tags) {
      std::string_view v = t;
      // Takes off one leading '#', since the format adds its own: "ai" and "#ai" both become "-
      // #ai".
      if (!v.empty() && v[0] == '#') v.remove_prefix(1);
      tags += fmt::format("- #{}\n", v);
    }
  }
  const std::string& name = config.Name;
  const std::string& vault = config.VaultPath;
  std::string out = fmt::format(
      "---\n"
      "name: wiki-{0}\n"
      "description: LLM Wiki「{0}」技能 — 使用 Obsidian 目录和文件整理与维护知识库\n"
      "---\n"
      "\n"
      "# LLM Wiki: {0}\n"
      "\n"
      "## 使用方法\n"
      "\n"
      "你负责管理和编译这个 LLM Wiki，其存储根目录是：[BACKTICK]{1}[BACKTICK]。\n"
      "请严格遵守以下操作规范：\n"
      "\n"
      "1. **录入 (Ingest)**：阅读新资料，提取其中的核心实体、概念和论点；在 "
      "[BACKTICK]pages/[BACKTICK] "
      "下创建或扩充笔记（优先使用本地 [BACKTICK]file[BACKTICK] 工具，仅在可用时使用 "
      "[BACKTICK]obsidian[BACKTICK] 命令行）；每篇笔记都带 YAML 前置元数据（title、tags、created、"
      "updated、sources）；在根目录的 [BACKTICK]index.md[BACKTICK] "
      "中加入链接和一句话说明；在根目录的 "
      "[BACKTICK]log.md[BACKTICK] 末尾追加一条 \"## [YYYY-MM-DD] ingest | 主题\" 格式的记录。\n"
      "2. **查询 (Query)**：用 [BACKTICK]file[BACKTICK] 工具或 [BACKTICK]obsidian[BACKTICK] "
      "搜索找到相关笔记并阅读，给出引用这些笔记的综合回答；好的综合结论可建议保存为 "
      "[BACKTICK]pages/[BACKTICK] 下的新页面。\n"
      "3. **健康治理 (Lint)**：定期查找没有链接的孤立页面、过时内容和相互矛盾之处，标出并解决。\n"
      "\n"
      "## 标签定义 (Taxonomy)\n"
      "必须使用且仅使用以下规定的合法标签：\n"
      "{2}"
      "\n"
      "## 操作工具指南\n"
      "你可以使用 [BACKTICK]file[BACKTICK] 和 [BACKTICK]obsidian[BACKTICK] 工具：\n"
      "- 对根目录下的任何 Markdown 文件，优先使用 [BACKTICK]file[BACKTICK] 工具读写。\n"
      "- 仅当系统支持 obsidian 命令行时，才使用 [BACKTICK]obsidian create vault=\"{3}\" "
      "name=\"pages/页面名\" content=\"内容\"[BACKTICK] 创建页面，或使用 [BACKTICK]obsidian search "
      "vault=\"{4}\" query=\"关键词\"[BACKTICK] 搜索。\n",
      name, root, tags, vault, vault);
  // Runs on the finished text, so a marker inside a name, path or tag is turned into a backtick
  // too.
  return text::ReplaceAll(out, "[BACKTICK]", "`");
}

void RegisterWikiRoutes(engine::Engine& e) {
  auto v = e.Group("/api/vantrel/wikis");
  v.GET("", listWikis);
  v.POST("", createWiki);
  v.GET("/:name", getWiki);
  v.PUT("/:name", updateWiki);
  v.DELETE("/:name", deleteWiki);
  v.GET("/:name/agents", listWikiAgents);
  v.POST("/:name/agents", bindWikiAgent);
  v.DELETE("/:name/agents/:agentName", unbindWikiAgent);
  v.POST("/:name/sync", syncWiki);
  v.GET("/:name/skills", wikiSkills);
  v.POST("/:name/sync-lark", syncLark);
  v.GET("/:name/lark-sync-status", larkSyncStatus);
}

}  // namespace vantrel::server::handler
