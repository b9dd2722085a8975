// The whole configuration of the system. It lives in the database, one JSON
// document per section (there is no configuration file); Get reads it afresh
// on every call and Save writes it back.
//
//   auto cfg = config::Get();
//   if (auto m = cfg.ResolveModel("")) { ... m->APIKey ... }
//   cfg.Server.Port = 9000;
//   TRY(config::Save(cfg));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::config {

// A list that remembers whether it is absent: an absent list is written as
// JSON null, a present one (even empty) as an array, so what the UI sends as
// [] comes back as []. Use it like a std::vector.
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), present_(true) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), present_(true) {}  // NOLINT

  // An empty list that is written as [] rather than null.
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  bool IsNull() const { return this->empty() && !present_; }
  void SetPresent(bool present) { present_ = present; }

 private:
  bool present_ = false;
};

struct ModelConfig {
  std::string Name;      // the entry "default" is used when no model is named
  std::string Provider;  // provider id for the provider registry
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  int64_t MaxTokens = 0;
  double Temperature = 0;
  int64_t Timeout = 0;       // seconds
  std::string ExtraHeaders;  // "Name: value, Name2: value2"
  bool HasAPIKey = false;    // only in replies of the configuration endpoints
  std::string OriginalName;  // only in replies of the configuration endpoints

  // Header name -> value; nullopt when ExtraHeaders is empty.
  std::optional<std::map<std::string, std::string>> ParseExtraHeaders() const;
};

struct Memory {
  bool Enabled = false;
  bool EvolutionEnabled = false;
  int64_t MaxL1Entries = 0;
  int64_t MaxL2Entries = 0;
  std::string L3Dir;
  int64_t L4CompressAfterSessions = 0;
  bool QualityGateEnabled = false;
};

struct ServerAuth {
  bool Enabled = false;
  std::string Username;
  std::string Password;
  // HMAC key of login tokens. Empty when the random source failed: login
  // must then be refused.
  std::string Secret;
};

struct Server {
  std::string Host;
  int64_t Port = 0;
  std::string LogLevel;
  config::ServerAuth Auth;
};

struct SearchConfig {
  std::string APIKey;
  std::string BaseURL;
  int64_t Count = 0;
  bool NeedContent = false;
  int64_t Timeout = 0;  // seconds
  bool HasAPIKey = false;
};

struct OpenAIAPI {
  List<std::string> APIKeys;
};

struct SSHVisitor {
  bool Enabled = false;
  std::string Host;
  std::string Username;
  std::string Password;
};

struct Agents {
  bool Researcher = false;
  bool Assistant = false;
  bool Analyst = false;
  config::SSHVisitor SSHVisitor;
  std::string CoderModel;
  std::string ResearcherModel;
  std::string AnalystModel;
  std::string VisitorModel;
  std::string AssistantModel;
};

struct ChannelQQ {
  bool Enabled = false;
  std::string AppID;
  std::string AppSecret;
  bool Sandbox = false;
  std::string AllowFrom;  // comma-separated sender ids; empty admits nobody
  std::string Mode;
  std::string DefaultAgent;
  // Where the platform is reached, for a gateway other than the public one
  // (a test double on loopback); empty keeps the platform's own addresses
  // and the system's certificates.
  std::string APIBase;
  std::string SandboxAPIBase;
  std::string TokenURL;
  std::string CAFile;
};

struct ChannelDiscord {
  bool Enabled = false;
  std::string Token;
  std::string AllowFrom;
  std::string Mode;
  std::string DefaultAgent;
  // As for QQ: empty keeps the platform's own addresses; an empty gateway
  // URL is looked up over the API.
  std::string APIBase;
  std::string GatewayURL;
  std::string CAFile;
};

struct ChannelWeixin {
  bool Enabled = false;
  std::string BaseURL;
  std::string CredPath;
  std::string LogLevel;
  std::string AllowFrom;
  std::string Mode;
  std::string DefaultAgent;
  // The media CDN (".../c2c"); empty leaves media transfer off.
  std::string CDNBaseURL;
};

// One enabled channel, built by Channels::List (never stored).
struct ChannelEntry {
  std::string Name;  // "qq", "discord" or "weixin"
  std::string Mode;
  std::string DefaultAgent;
  std::map<std::string, std::string> Extra;
};

struct Channels {
  ChannelQQ QQ;
  ChannelDiscord Discord;
  ChannelWeixin Weixin;

  // The enabled channels in the order qq, discord, weixin.
  std::vector<ChannelEntry> List() const;
};

struct TeamMember {
  int64_t Index = 0;
  std::string Name;
  std::string Desc;
  std::string Model;
};

struct Roundtable {
  List<TeamMember> Members;
  int64_t MaxIterations = 0;
};

struct CustomAgent {
  std::string Name;
  std::string Desc;
  std::string SystemPrompt;
  std::string Model;
  List<std::string> Tools;  // tool-group names; null when absent
  std::string Template;
};

struct MCPServer {
  std::string Name;
  std::string Desc;
  bool Enabled = false;
  int64_t Timeout = 0;
  std::string URL;
  std::string Command;
  List<std::string> EnvVars;  // "NAME=value"
  List<std::string> Args;
  std::string TransportType;  // "sse", "http" or "stdio"
  // Sent on every request of the "sse" and "http" transports; often a secret.
  std::map<std::string, std::string> Headers;
};

struct Custom {
  CustomAgent Moderator;
  List<CustomAgent> Agents;
  List<MCPServer> MCPServers;
};

struct TemplateConfig {
  std::string Name;
  std::string Platform;    // "lark" or "notion"
  std::string TargetType;  // e.g. "base"
  std::string AppToken;
  std::string TableID;
  std::string FolderToken;
};

// The section names, which are also the JSON keys of Config and the names of
// the rows of the config table, in field order.
inline constexpr const char* kSections[] = {"models",     "memory",   "server",   "search",
                                            "openai_api", "agents",   "channels", "roundtable",
                                            "custom",     "templates"};

struct Config {
  List<ModelConfig> Models;
  config::Memory Memory;
  config::Server Server;
  SearchConfig Search;
  config::OpenAIAPI OpenAIAPI;
  config::Agents Agents;
  config::Channels Channels;
  config::Roundtable Roundtable;
  config::Custom Custom;
  List<TemplateConfig> Templates;

  // Sections that Get could not read (a broken row, a failed query). They
  // hold defaults here, and Save leaves their stored rows alone so the
  // user's data is never replaced by defaults. Not part of the JSON form.
  std::vector<std::string> UnreadSections;
  bool IsUnread(std::string_view section) const;

  // The first model whose Name equals name exactly; "" stands for "default".
  std::optional<ModelConfig> ResolveModel(std::string_view name) const;
  // The workspace folder under the application directory.
  std::string WorkspaceDir() const;
};

// Opens the database under the application directory and seeds the example
// configuration into an empty config table. The language step runs once per
// process; the database is opened whenever it is not open (a backend that
// stopped closed it). Never fails (without a database Get answers with
// defaults and Save fails).
Status Init();

// The configuration as stored now, as a new record owned by the caller.
Config Get();

// Writes every section of cfg in one transaction, except the sections cfg
// marks as unread. Fails without an open database.
Status Save(const Config& cfg);

// Writes one section of cfg (by its JSON key), e.g. "server".
Status SaveSection(const Config& cfg, std::string_view section);

// Reads the stored configuration, lets change edit it and saves the result,
// all under one process-wide lock, so two read-change-save rounds (the
// settings page, a template or wiki binding its agent) never drop each
// other's edit. A change that fails saves nothing and its error is returned.
// change must not call Update itself.
Status Update(const std::function<Status(Config&)>& change);

// The record Get returns when nothing usable is stored.
Config DefaultConfig();
// The configuration seeded into a new database.
Config ExampleConfig();

// The default search endpoint, used when search.base_url is blank.
inline constexpr const char* kDefaultSearchBaseURL = "https://api.deepseek.com";

// Init's first step: set the agent framework's own texts to Chinese. The
// framework layer registers its setter here; without one the step does
// nothing.
void RegisterFrameworkLanguageStep(std::function<void()> step);

// Tests: let Init run again.
void ResetInitForTest();

// JSON forms, keys in field order; omit-empty keys left out.
void to_json(ojson& j, const ModelConfig& v);
void to_json(ojson& j, const Memory& v);
void to_json(ojson& j, const ServerAuth& v);
void to_json(ojson& j, const Server& v);
void to_json(ojson& j, const SearchConfig& v);
void to_json(ojson& j, const OpenAIAPI& v);
void to_json(ojson& j, const SSHVisitor& v);
void to_json(ojson& j, const Agents& v);
void to_json(ojson& j, const ChannelQQ& v);
void to_json(ojson& j, const ChannelDiscord& v);
void to_json(ojson& j, const ChannelWeixin& v);
void to_json(ojson& j, const Channels& v);
void to_json(ojson& j, const TeamMember& v);
void to_json(ojson& j, const Roundtable& v);
void to_json(ojson& j, const CustomAgent& v);
void to_json(ojson& j, const MCPServer& v);
void to_json(ojson& j, const Custom& v);
void to_json(ojson& j, const TemplateConfig& v);
void to_json(ojson& j, const Config& v);

// Decoding: missing or null keys leave fields as they are; unknown keys are
// ignored; a value of the wrong type is an error.
Status FromJSON(const json& j, ModelConfig& v);
Status FromJSON(const json& j, MCPServer& v);
Status FromJSON(const json& j, Config& v);
// One section by its JSON key, e.g. DecodeSection("server", text, cfg).
Status DecodeSection(std::string_view section, std::string_view text, Config& cfg);
// One section of cfg as JSON text.
Result<std::string> EncodeSection(std::string_view section, const Config& cfg);
// Each section that the object j names (not null) replaces cfg's by one
// decoded from an empty section; sections j leaves out stay as they are.
// Nothing changes on an error.
Status ReplaceSections(const json& j, Config& cfg);

}  // namespace vantrel::config
