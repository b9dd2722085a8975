/*
 * Keeps the configuration in the database as one JSON row per section and turns those rows into a
 * Config and back. Init opens the database and, when the table is empty, writes ExampleConfig into
 * it. Get decodes the rows one at a time; a section that fails to decode gets defaults and is
 * listed as unread, and Save reads that list to leave the stored row alone. Update joins Get, the
 * caller's edit and Save under g_update_mu, while g_save_mu covers a single write.
 */
#include "config/config.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/appdir.h"
#include "common/text.h"
#include "log/log.h"
#include "storage/config_rows.h"
#include "storage/db.h"

namespace vantrel::config {
namespace {

// Held by Init's seeding, Save and SaveSection around saveLocked. It is not recursive, so code
// that holds it must not call Save or SaveSection.
std::mutex g_save_mu;
// Held across a whole read-change-save round; taken before g_save_mu.
std::mutex g_update_mu;

// Held for the whole of Init, so two concurrent calls cannot both find the table empty and seed
// it. The language step runs under it and must not call Init or RegisterFrameworkLanguageStep.
std::mutex g_init_mu;
// Set by the first Init even when no language step is registered or the database fails to open.
bool g_init_done = false;
std::function<void()> g_language_step;

// These four addresses are used only by ExampleConfig: a change reaches newly seeded databases,
// not rows already stored.
constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
constexpr const char* kDeepSeekBaseURL = "https://api.deepseek.com/v1";
constexpr const char* kWeixinBaseURL = "https://ilinkai.weixin.qq.com";
constexpr const char* kExampleMCPURL = "http://localhost:12345/mcp";

// 32 bytes from the OS random source as 64 lower-case hex characters; empty
// when the source fails (login is then refused rather than signed with a
// guessable key).
std::string newAuthSecret() {
  unsigned char buf[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from got until the
  // buffer is full.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; that is no failure of the
      // source, so ask again.
      if (errno == EINTR) continue;
      log::Warnf("[config] no random source for the auth secret: {}", std::strerror(errno));
      return "";
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : buf) {
    // High half first, so the byte 0xa7 becomes "a7". Both indexes stay within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Works on the decoded record only; the stored row changes at the next save. Blankness is tested
// on a trimmed view, but a non-blank URL keeps its surrounding spaces.
void normalizeSearchConfig(SearchConfig& s) {
  if (text::TrimSpace(s.BaseURL).empty()) s.BaseURL = kDefaultSearchBaseURL;
  if (s.Count < 1) s.Count = 10;
  if (s.Timeout < 1) s.Timeout = 30;
}

// Copies one section from `from` to `to`.
void copySection(std::string_view section, const Config& from, Config& to) {
  // An unknown name copies nothing. A section added to kSections needs a line here too, or Get
  // leaves it without defaults when its row cannot be decoded.
  if (section == "models") to.Models = from.Models;
  if (section == "memory") to.Memory = from.Memory;
  if (section == "server") to.Server = from.Server;
  if (section == "search") to.Search = from.Search;
  if (section == "openai_api") to.OpenAIAPI = from.OpenAIAPI;
  if (section == "agents") to.Agents = from.Agents;
  if (section == "channels") to.Channels = from.Channels;
  if (section == "roundtable") to.Roundtable = from.Roundtable;
  if (section == "custom") to.Custom = from.Custom;
  if (section == "templates") to.Templates = from.Templates;
}

// The string_view makes this a comparison of text, not of pointers.
bool knownSection(std::string_view section) {
  return std::any_of(std::begin(kSections), std::end(kSections),
                     [&](const char* s) { return section == s; });
}

// The caller holds g_save_mu and has checked that a database is open. All sections are encoded
// before the first write, so an encoding error leaves the table untouched.
Status saveLocked(const Config& cfg, const std::vector<std::string_view>& sections) {
  storage::DBPtr db = storage::GetDB();
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string_view section : sections) {
    auto text = EncodeSection(section, cfg);
    if (!text) return FailWrap("failed to save config to db", text.error());
    rows.emplace_back(std::string(section), std::move(*text));
  }
  // Happens when every section of the record is marked unread; having nothing to write counts as
  // success.
  if (rows.empty()) return {};
  if (Status s = storage::SaveConfig(db.get(), rows); !s) {
    return FailWrap("failed to save config to db", s.error());
  }
  return {};
}

}  // namespace

// ---- record helpers ----

std::optional<std::map<std::string, std::string>> ModelConfig::ParseExtraHeaders() const {
  if (ExtraHeaders.empty()) return std::nullopt;
  std::map<std::string, std::string> headers;
  // Commas separate before colons are looked at, so a header value cannot contain a comma.
  for (const std::string& item : text::Split(ExtraHeaders, ",")) {
    std::string_view trimmed = text::TrimSpace(item);
    // Only the first colon separates: "Authorization: Bearer a:b" gives the value "Bearer a:b".
    size_t colon = trimmed.find(':');
    // Skipped items leave no trace, so a text without any colon yields an empty map, not nullopt.
    if (colon == std::string_view::npos) continue;
    // Assignment through the index lets the last of several equal names win.
    headers[std::string(text::TrimSpace(trimmed.substr(0, colon)))] =
        std::string(text::TrimSpace(trimmed.substr(colon + 1)));
  }
  return headers;
}

namespace {

// The optional address settings go in only when set, so a channel sees
// exactly the settings it had before they existed.
void addSet(std::map<std::string, std::string>& extra,
            std::initializer_list<std::pair<const char*, const std::string*>> settings) {
  // The pairs hold pointers to avoid copying the strings into the list; they must be non-null and
  // outlive the call.
  for (const auto& [key, value] : settings) {
    if (!value->empty()) extra[key] = *value;
  }
}

}  // namespace

std::vector<ChannelEntry> Channels::List() const {
  std::vector<ChannelEntry> out;
  if (QQ.Enabled) {
    // Extra holds strings only, so the flag travels as "true" or "false". These four keys are
    // present even when their values are empty.
    out.push_back({"qq",
                   QQ.Mode,
                   QQ.DefaultAgent,
                   {{"app_id", QQ.AppID},
                    {"app_secret", QQ.AppSecret},
                    {"sandbox", QQ.Sandbox ? "true" : "false"},
                    {"allow_from", QQ.AllowFrom}}});
    addSet(out.back().Extra, {{"api_base", &QQ.APIBase},
                              {"sandbox_api_base", &QQ.SandboxAPIBase},
                              {"token_url", &QQ.TokenURL},
                              {"ca_file", &QQ.CAFile}});
  }
  if (Discord.Enabled) {
    out.push_back({"discord",
                   Discord.Mode,
                   Discord.DefaultAgent,
                   {{"token", Discord.Token}, {"allow_from", Discord.AllowFrom}}});
    addSet(out.back().Extra, {{"api_base", &Discord.APIBase},
                              {"gateway_url", &Discord.GatewayURL},
                              {"ca_file", &Discord.CAFile}});
  }
  if (Weixin.Enabled) {
    // Unlike the optional addresses of the other two channels, cdn_base_url is passed even when
    // empty.
    out.push_back({"weixin",
                   Weixin.Mode,
                   Weixin.DefaultAgent,
                   {{"base_url", Weixin.BaseURL},
                    {"cred_path", Weixin.CredPath},
                    {"log_level", Weixin.LogLevel},
                    {"allow_from", Weixin.AllowFrom},
                    {"cdn_base_url", Weixin.CDNBaseURL}}});
  }
  return out;
}

bool Config::IsUnread(std::string_view section) const {
  return std::find(UnreadSections.begin(), UnreadSections.end(), section) != UnreadSections.end();
}

// Only an empty name falls back to "default"; an unknown one gives nullopt, so callers must handle
// a missing model. The result is a copy and stays valid when the Config goes away.
std::optional<ModelConfig> Config::ResolveModel(std::string_view name) const {
  if (name.empty()) name = "default";
  for (const ModelConfig& m : Models) {
    if (m.Name == name) return m;
  }
  return std::nullopt;
}

// The qualification matters: a plain WorkspaceDir() would find this member and recurse without
// end.
std::string Config::WorkspaceDir() const { return vantrel::WorkspaceDir(); }

// ---- defaults ----

Config DefaultConfig() {
  Config c;
  c.Server.Host = "127.0.0.1";
  c.Server.Port = 8215;
  c.Server.LogLevel = "info";
  // Drawn anew on each call, so two default records differ here until one of them is saved.
  c.Server.Auth.Secret = newAuthSecret();
  c.Search.BaseURL = kDefaultSearchBaseURL;
  c.Search.Count = 10;
  c.Search.Timeout = 30;
  // Makes the templates encode as [], while Models stays absent and encodes as null.
  c.Templates = List<TemplateConfig>::Empty();
  return c;
}

Config ExampleConfig() {
  Config c;
  // Designated initialisers must follow the declaration order of the fields. Fields left out keep
  // their defaults, so the API keys stay empty here.
  c.Models = {
      {.Name = "default", .Provider = "openai", .BaseURL = kOpenAIBaseURL, .Model = "GPT-5"},
      {.Name = "deepseek",
       .Provider = "deepseek",
       .BaseURL = kDeepSeekBaseURL,
       .Model = "deepseek-chat"},
      {.Name = "copilot", .Provider = "copilot", .Model = "gpt-4o"},
  };
  // L3Dir is worked out now and stored as text, so it does not follow a later change of the
  // application directory.
  c.Memory = {.Enabled = true,
              .EvolutionEnabled = true,
              .MaxL1Entries = 30,
              .MaxL2Entries = 500,
              .L3Dir = (std::filesystem::path(AppDir()) / "skills" / "evolved").string(),
              .L4CompressAfterSessions = 10,
              .QualityGateEnabled = true};
  c.Server = {
      .Host = "127.0.0.1", .Port = 8215, .LogLevel = "info", .Auth = {.Secret = newAuthSecret()}};
  c.Search = {.BaseURL = kDefaultSearchBaseURL, .Count = 10, .NeedContent = false, .Timeout = 30};
  c.OpenAIAPI.APIKeys = List<std::string>::Empty();  // no placeholder key: nothing is accepted
  c.Agents.Researcher = true;
  c.Agents.Assistant = true;
  c.Agents.Analyst = false;
  // Enabled stays false for all three channels, so Channels::List leaves out these placeholder
  // credentials until the user turns a channel on.
  c.Channels.QQ = {.AppID = "your-qq-app-id",
                   .AppSecret = "your-qq-app-secret",
                   .Sandbox = true,
                   .Mode = "team"};
  c.Channels.Discord = {.Token = "your-discord-bot-token", .Mode = "team"};
  c.Channels.Weixin = {.BaseURL = kWeixinBaseURL,
                       .CredPath = "channels/weixin/credentials.json",
                       .LogLevel = "info",
                       .Mode = "team"};
  // The model the set-up configures: the example works once a model is set.
  c.Roundtable.Members = {
      {.Index = 0, .Name = "Deepseek Chat", .Desc = "深度求索聊天模型", .Model = "default"}};
  c.Roundtable.MaxIterations = 2;
  c.Custom.Moderator = {.Name = "主持人名称",
                        .Desc = "主持人描述",
                        .SystemPrompt = "你是一个公正的主持人，负责引导讨论。",
                        .Model = "default"};
  c.Custom.Agents = {{.Name = "智能体名称",
                      .Desc = "智能体描述",
                      .SystemPrompt = "你是一个有帮助的助手。",
                      .Model = "default",
                      // Only groups that exist: an MCP group is there once its
                      // server is enabled, and a missing one fails the agent.
                      .Tools = {"command"}}};
  // One disabled sample per way of connecting: URL for "http", Command with Args for "stdio".
  c.Custom.MCPServers = {
      {.Name = "MCP服务名称",
       .Desc = "MCP服务描述",
       .Enabled = false,
       .Timeout = 30,
       .URL = kExampleMCPURL,
       .TransportType = "http"},
      {.Name = "本地Stdio MCP服务",
       .Desc = "通过stdio通信的本地MCP服务",
       .Enabled = false,
       .Timeout = 30,
       .Command = "go",
       .EnvVars = {"VANTREL_MCP_LOG_LEVEL=info"},
       .Args = {"run", "main.go"},
       .TransportType = "stdio"},
  };
  c.Templates = {{.Name = "weekly-report",
                  .Platform = "lark",
                  .TargetType = "base",
                  .AppToken = "your-app-token",
                  .TableID = "your-table-id"}};
  return c;
}

// ---- Init / Get / Save ----

void RegisterFrameworkLanguageStep(std::function<void()> step) {
  // Must come before the first Init; a step registered later is stored but not run. An empty
  // function clears it.
  std::lock_guard lock(g_init_mu);
  g_language_step = std::move(step);
}

void ResetInitForTest() {
  // Clears the flag only: the registered step and an open database stay as they are.
  std::lock_guard lock(g_init_mu);
  g_init_done = false;
}

Status Init() {
  std::lock_guard lock(g_init_mu);
  bool first = !g_init_done;
  g_init_done = true;
  if (first && g_language_step) g_language_step();

  // A later call opens the database again once a stopped backend closed it
  // (the next life of a restart in place).
  if (storage::GetDB()) return {};
  // Failures from here on are logged and still return success, so start-up goes on without a
  // database.
  auto db = storage::InitDB(AppDir());
  if (!db) {
    // Reported again by the database service when the backend starts.
    log::Warnf("[config] open database: {}", db.error());
    return {};
  }
  auto conn = (*db)->Acquire();
  if (!conn) {
    log::Warnf("[config] count config rows: {}", conn.error());
    return {};
  }
  auto row = conn->QueryRow("SELECT COUNT(*) FROM config");
  // A failed query hands its error on to count, so the one check below covers both the query and
  // the column.
  auto count = row ? row->Int(0) : Result<int64_t>(tl::unexpected(row.error()));
  if (!count) {
    // Unknown whether anything is stored: never risk writing over it.
    log::Warnf("[config] count config rows: {}", count.error());
    return {};
  }
  // A single row is enough to prevent seeding; sections without a row are not filled in.
  if (*count != 0) return {};
  // Taken while g_init_mu is held, so code holding g_save_mu must not call Init.
  std::lock_guard save(g_save_mu);
  std::vector<std::string_view> all(std::begin(kSections), std::end(kSections));
  if (Status s = saveLocked(ExampleConfig(), all); !s) {
    log::Warnf("[config] seed example configuration: {}", s.error());
  } else {
    log::Printf("[config] example configuration written to {}", (*db)->Path());
  }
  return {};
}

// Takes neither lock, so an edit saved by others between this call and a plain Save is
// overwritten; Update is the way to edit stored values.
Config Get() {
  storage::DBPtr db = storage::GetDB();
  if (!db) return DefaultConfig();
  auto rows = storage::LoadConfig(db.get());
  if (!rows) {
    // An empty table is no failure: these defaults are not flagged, so Save may write them.
    if (rows.error().Is(storage::kNoRows)) return DefaultConfig();
    // A busy or failing database is not an empty one: flag every section so
    // a later Save cannot replace the stored rows with these defaults.
    log::Warnf("[config] read configuration: {}", rows.error());
    Config c = DefaultConfig();
    c.UnreadSections.assign(std::begin(kSections), std::end(kSections));
    return c;
  }
  Config cfg;
  // Filled at the first broken section and reused for further ones, since building it draws a new
  // secret.
  Config defaults;
  bool haveDefaults = false;
  for (const char* section : kSections) {
    auto it = rows->find(section);
    if (it == rows->end()) continue;  // a missing row keeps the zero values
    if (Status s = DecodeSection(section, it->second, cfg); !s) {
      log::Warnf("[config] section {} cannot be read, using defaults: {}", section, s.error());
      if (!haveDefaults) {
        defaults = DefaultConfig();
        haveDefaults = true;
      }
      copySection(section, defaults, cfg);
      cfg.UnreadSections.emplace_back(section);
    }
  }
  // Runs after the loop so that a missing search row is covered too: its Count of 0 becomes 10.
  normalizeSearchConfig(cfg.Search);
  return cfg;
}

Status Save(const Config& cfg) {
  std::lock_guard lock(g_save_mu);
  if (!storage::GetDB()) {
    return FailWrap("failed to save config to db", Error("save config: db is nil"));
  }
  std::vector<std::string_view> sections;
  for (const char* section : kSections) {
    if (cfg.IsUnread(section)) {
      log::Warnf("[config] section {} was not read; its stored row is kept", section);
      continue;
    }
    sections.push_back(section);
  }
  return saveLocked(cfg, sections);
}

// Does not look at UnreadSections, so it also replaces a row that Get could not read. That makes
// it the way to repair one.
Status SaveSection(const Config& cfg, std::string_view section) {
  if (!knownSection(section)) {
    return Fail(kInvalidArgument, fmt::format("unknown config section {}", text::Quote(section)));
  }
  std::lock_guard lock(g_save_mu);
  if (!storage::GetDB()) {
    return FailWrap("failed to save config to db", Error("save config: db is nil"));
  }
  return saveLocked(cfg, {section});
}

Status Update(const std::function<Status(Config&)>& change) {
  // Excludes other Update calls only; a direct Save or SaveSection needs just g_save_mu and can
  // still run in between.
  std::lock_guard lock(g_update_mu);
  Config cfg = Get();
  // Returns the change's error before Save is reached; the half-edited cfg is a local copy and is
  // dropped.
  TRY(change(cfg));
  return Save(cfg);
}

}  // namespace vantrel::config
