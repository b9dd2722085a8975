// JSON forms of the configuration records.
#include <stdexcept>

#include "common/text.h"
#include "config/config.h"

namespace vantrel::config {
namespace {

template <class T>
ojson listJSON(const List<T>& list) {
  if (list.IsNull()) return nullptr;
  ojson arr = ojson::array();
  for (const T& item : list) arr.push_back(ojson(item));
  return arr;
}

// Decoding throws this; the public entry points turn it into an Error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

[[noreturn]] void mismatch(const json& v, const char* want, std::string_view where) {
  throw DecodeError(
      fmt::format("cannot unmarshal {} into field {} of type {}", typeName(v), where, want));
}

void decode(const json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) mismatch(v, "string", where);
  out = v.get<std::string>();
}
void decode(const json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) mismatch(v, "bool", where);
  out = v.get<bool>();
}
void decode(const json& v, int64_t& out, std::string_view where) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  mismatch(v, "int", where);
}
void decode(const json& v, double& out, std::string_view where) {
  if (!v.is_number()) mismatch(v, "float64", where);
  out = v.get<double>();
}

template <class T>
void decodeRecord(const json& v, T& out, std::string_view where);

template <class T>
void decode(const json& v, List<T>& out, std::string_view where) {
  if (!v.is_array()) mismatch(v, "array", where);
  List<T> list = List<T>::Empty();
  for (const json& item : v) {
    T elem{};
    if (!item.is_null()) {
      if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
        decodeRecord(item, elem, where);
      } else {
        decode(item, elem, where);
      }
    }
    list.push_back(std::move(elem));
  }
  out = std::move(list);
}

// One key of an object: missing or null leaves the field as it is.
template <class T>
void field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                !requires { out.IsNull(); }) {
    decodeRecord(*it, out, key);
  } else {
    decode(*it, out, key);
  }
}

void fill(const json& j, ModelConfig& v) {
  field(j, "name", v.Name);
  field(j, "provider", v.Provider);
  field(j, "base_url", v.BaseURL);
  field(j, "api_key", v.APIKey);
  field(j, "model", v.Model);
  field(j, "max_tokens", v.MaxTokens);
  field(j, "temperature", v.Temperature);
  field(j, "timeout", v.Timeout);
  field(j, "extra_headers", v.ExtraHeaders);
  field(j, "has_api_key", v.HasAPIKey);
  field(j, "original_name", v.OriginalName);
}
void fill(const json& j, Memory& v) {
  field(j, "enabled", v.Enabled);
  field(j, "evolution_enabled", v.EvolutionEnabled);
  field(j, "max_l1_entries", v.MaxL1Entries);
  field(j, "max_l2_entries", v.MaxL2Entries);
  field(j, "l3_dir", v.L3Dir);
  field(j, "l4_compress_after_sessions", v.L4CompressAfterSessions);
  field(j, "quality_gate_enabled", v.QualityGateEnabled);
}
void fill(const json& j, ServerAuth& v) {
  field(j, "enabled", v.Enabled);
  field(j, "username", v.Username);
  field(j, "password", v.Password);
  field(j, "secret", v.Secret);
}
void fill(const json& j, Server& v) {
  field(j, "host", v.Host);
  field(j, "port", v.Port);
  field(j, "log_level", v.LogLevel);
  field(j, "auth", v.Auth);
}
void fill(const json& j, SearchConfig& v) {
  field(j, "api_key", v.APIKey);
  field(j, "base_url", v.BaseURL);
  field(j, "count", v.Count);
  field(j, "need_content", v.NeedContent);
  field(j, "timeout", v.Timeout);
  field(j, "has_api_key", v.HasAPIKey);
}
void fill(const json& j, OpenAIAPI& v) { field(j, "api_keys", v.APIKeys); }
void fill(const json& j, SSHVisitor& v) {
  field(j, "enabled", v.Enabled);
  field(j, "host", v.Host);
  field(j, "username", v.Username);
  field(j, "password", v.Password);
}
void fill(const json& j, Agents& v) {
  field(j, "researcher", v.Researcher);
  field(j, "assistant", v.Assistant);
  field(j, "analyst", v.Analyst);
  field(j, "ssh_visitor", v.SSHVisitor);
  field(j, "coder_model", v.CoderModel);
  field(j, "researcher_model", v.ResearcherModel);
  field(j, "analyst_model", v.AnalystModel);
  field(j, "visitor_model", v.VisitorModel);
  field(j, "assistant_model", v.AssistantModel);
}
void fill(const json& j, ChannelQQ& v) {
  field(j, "enabled", v.Enabled);
  field(j, "app_id", v.AppID);
  field(j, "app_secret", v.AppSecret);
  field(j, "sandbox", v.Sandbox);
  field(j, "mode", v.Mode);
  field(j, "default_agent", v.DefaultAgent);
}
void fill(const json& j, ChannelDiscord& v) {
  field(j, "enabled", v.Enabled);
  field(j, "token", v.Token);
  field(j, "allow_from", v.AllowFrom);
  field(j, "mode", v.Mode);
  field(j, "default_agent", v.DefaultAgent);
}
void fill(const json& j, ChannelWeixin& v) {
  field(j, "enabled", v.Enabled);
  field(j, "base_url", v.BaseURL);
  field(j, "cdn_base_url", v.CDNBaseURL);
  field(j, "cred_path", v.CredPath);
  field(j, "log_level", v.LogLevel);
  field(j, "allow_from", v.AllowFrom);
  field(j, "mode", v.Mode);
  field(j, "default_agent", v.DefaultAgent);
}
void fill(const json& j, Channels& v) {
  field(j, "qq", v.QQ);
  field(j, "discord", v.Discord);
  field(j, "weixin", v.Weixin);
}
void fill(const json& j, TeamMember& v) {
  field(j, "index", v.Index);
  field(j, "name", v.Name);
  field(j, "desc", v.Desc);
  field(j, "model", v.Model);
}
void fill(const json& j, Roundtable& v) {
  field(j, "members", v.Members);
  field(j, "max_iterations", v.MaxIterations);
}
void fill(const json& j, CustomAgent& v) {
  field(j, "name", v.Name);
  field(j, "desc", v.Desc);
  field(j, "system_prompt", v.SystemPrompt);
  field(j, "model", v.Model);
  field(j, "tools", v.Tools);
  field(j, "template", v.Template);
}
void fill(const json& j, MCPServer& v) {
  field(j, "name", v.Name);
  field(j, "desc", v.Desc);
  field(j, "enabled", v.Enabled);
  field(j, "timeout", v.Timeout);
  field(j, "url", v.URL);
  field(j, "command", v.Command);
  field(j, "env_vars", v.EnvVars);
  field(j, "args", v.Args);
  field(j, "transport_type", v.TransportType);
}
void fill(const json& j, Custom& v) {
  field(j, "moderator", v.Moderator);
  field(j, "agents", v.Agents);
  field(j, "mcp_servers", v.MCPServers);
}
void fill(const json& j, TemplateConfig& v) {
  field(j, "name", v.Name);
  field(j, "platform", v.Platform);
  field(j, "target_type", v.TargetType);
  field(j, "app_token", v.AppToken);
  field(j, "table_id", v.TableID);
  field(j, "folder_token", v.FolderToken);
}
void fill(const json& j, Config& v) {
  field(j, "models", v.Models);
  field(j, "memory", v.Memory);
  field(j, "server", v.Server);
  field(j, "search", v.Search);
  field(j, "openai_api", v.OpenAIAPI);
  field(j, "agents", v.Agents);
  field(j, "channels", v.Channels);
  field(j, "roundtable", v.Roundtable);
  field(j, "custom", v.Custom);
  field(j, "templates", v.Templates);
}

template <class T>
void decodeRecord(const json& v, T& out, std::string_view where) {
  if (!v.is_object()) mismatch(v, "object", where);
  fill(v, out);
}

// Decodes into `out` only when the whole value decodes.
template <class T>
Status decodeInto(const json& v, T& out, std::string_view where) {
  T tmp = out;
  try {
    if (v.is_null()) return {};
    if constexpr (requires { tmp.IsNull(); }) {
      decode(v, tmp, where);
    } else {
      decodeRecord(v, tmp, where);
    }
  } catch (const DecodeError& e) {
    return Fail(kInvalidArgument, e.what());
  } catch (const std::exception& e) {
    return Fail(kInvalidArgument, e.what());
  }
  out = std::move(tmp);
  return {};
}

}  // namespace

void to_json(ojson& j, const ModelConfig& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["provider"] = v.Provider;
  j["base_url"] = v.BaseURL;
  j["api_key"] = v.APIKey;
  j["model"] = v.Model;
  jsonw::PutOmitEmpty(j, "max_tokens", v.MaxTokens);
  jsonw::PutOmitEmpty(j, "temperature", v.Temperature);
  j["timeout"] = v.Timeout;
  j["extra_headers"] = v.ExtraHeaders;
  jsonw::PutOmitEmpty(j, "has_api_key", v.HasAPIKey);
  jsonw::PutOmitEmpty(j, "original_name", v.OriginalName);
}

void to_json(ojson& j, const Memory& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["evolution_enabled"] = v.EvolutionEnabled;
  j["max_l1_entries"] = v.MaxL1Entries;
  j["max_l2_entries"] = v.MaxL2Entries;
  j["l3_dir"] = v.L3Dir;
  j["l4_compress_after_sessions"] = v.L4CompressAfterSessions;
  j["quality_gate_enabled"] = v.QualityGateEnabled;
}

void to_json(ojson& j, const ServerAuth& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["secret"] = v.Secret;
}

void to_json(ojson& j, const Server& v) {
  j = ojson::object();
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["log_level"] = v.LogLevel;
  j["auth"] = ojson(v.Auth);
}

void to_json(ojson& j, const SearchConfig& v) {
  j = ojson::object();
  j["api_key"] = v.APIKey;
  jsonw::PutOmitEmpty(j, "base_url", v.BaseURL);
  jsonw::PutOmitEmpty(j, "count", v.Count);
  j["need_content"] = v.NeedContent;
  jsonw::PutOmitEmpty(j, "timeout", v.Timeout);
  jsonw::PutOmitEmpty(j, "has_api_key", v.HasAPIKey);
}

void to_json(ojson& j, const OpenAIAPI& v) {
  j = ojson::object();
  j["api_keys"] = listJSON(v.APIKeys);
}

void to_json(ojson& j, const SSHVisitor& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["host"] = v.Host;
  j["username"] = v.Username;
  j["password"] = v.Password;
}

void to_json(ojson& j, const Agents& v) {
  j = ojson::object();
  j["researcher"] = v.Researcher;
  j["assistant"] = v.Assistant;
  j["analyst"] = v.Analyst;
  j["ssh_visitor"] = ojson(v.SSHVisitor);
  jsonw::PutOmitEmpty(j, "coder_model", v.CoderModel);
  jsonw::PutOmitEmpty(j, "researcher_model", v.ResearcherModel);
  jsonw::PutOmitEmpty(j, "analyst_model", v.AnalystModel);
  jsonw::PutOmitEmpty(j, "visitor_model", v.VisitorModel);
  jsonw::PutOmitEmpty(j, "assistant_model", v.AssistantModel);
}

void to_json(ojson& j, const ChannelQQ& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["app_id"] = v.AppID;
  j["app_secret"] = v.AppSecret;
  j["sandbox"] = v.Sandbox;
  j["mode"] = v.Mode;
  j["default_agent"] = v.DefaultAgent;
}

void to_json(ojson& j, const ChannelDiscord& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["token"] = v.Token;
  j["allow_from"] = v.AllowFrom;
  j["mode"] = v.Mode;
  j["default_agent"] = v.DefaultAgent;
}

void to_json(ojson& j, const ChannelWeixin& v) {
  j = ojson::object();
  j["enabled"] = v.Enabled;
  j["base_url"] = v.BaseURL;
  j["cdn_base_url"] = v.CDNBaseURL;
  j["cred_path"] = v.CredPath;
  j["log_level"] = v.LogLevel;
  j["allow_from"] = v.AllowFrom;
  j["mode"] = v.Mode;
  j["default_agent"] = v.DefaultAgent;
}

void to_json(ojson& j, const Channels& v) {
  j = ojson::object();
  j["qq"] = ojson(v.QQ);
  j["discord"] = ojson(v.Discord);
  j["weixin"] = ojson(v.Weixin);
}

void to_json(ojson& j, const TeamMember& v) {
  j = ojson::object();
  j["index"] = v.Index;
  j["name"] = v.Name;
  j["desc"] = v.Desc;
  j["model"] = v.Model;
}

void to_json(ojson& j, const Roundtable& v) {
  j = ojson::object();
  j["members"] = listJSON(v.Members);
  j["max_iterations"] = v.MaxIterations;
}

void to_json(ojson& j, const CustomAgent& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["desc"] = v.Desc;
  j["system_prompt"] = v.SystemPrompt;
  j["model"] = v.Model;
  j["tools"] = listJSON(v.Tools);
  jsonw::PutOmitEmpty(j, "template", v.Template);
}

void to_json(ojson& j, const MCPServer& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["desc"] = v.Desc;
  j["enabled"] = v.Enabled;
  j["timeout"] = v.Timeout;
  j["url"] = v.URL;
  j["command"] = v.Command;
  j["env_vars"] = listJSON(v.EnvVars);
  j["args"] = listJSON(v.Args);
  j["transport_type"] = v.TransportType;
}

void to_json(ojson& j, const Custom& v) {
  j = ojson::object();
  j["moderator"] = ojson(v.Moderator);
  j["agents"] = listJSON(v.Agents);
  j["mcp_servers"] = listJSON(v.MCPServers);
}

void to_json(ojson& j, const TemplateConfig& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["platform"] = v.Platform;
  j["target_type"] = v.TargetType;
  jsonw::PutOmitEmpty(j, "app_token", v.AppToken);
  jsonw::PutOmitEmpty(j, "table_id", v.TableID);
  jsonw::PutOmitEmpty(j, "folder_token", v.FolderToken);
}

void to_json(ojson& j, const Config& v) {
  j = ojson::object();
  j["models"] = listJSON(v.Models);
  j["memory"] = ojson(v.Memory);
  j["server"] = ojson(v.Server);
  j["search"] = ojson(v.Search);
  j["openai_api"] = ojson(v.OpenAIAPI);
  j["agents"] = ojson(v.Agents);
  j["channels"] = ojson(v.Channels);
  j["roundtable"] = ojson(v.Roundtable);
  j["custom"] = ojson(v.Custom);
  if (!v.Templates.empty()) j["templates"] = listJSON(v.Templates);
}

Status FromJSON(const json& j, ModelConfig& v) { return decodeInto(j, v, "ModelConfig"); }
Status FromJSON(const json& j, Config& v) { return decodeInto(j, v, "Config"); }

Status DecodeSection(std::string_view section, std::string_view text, Config& cfg) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  if (section == "models") return decodeInto(j, cfg.Models, section);
  if (section == "memory") return decodeInto(j, cfg.Memory, section);
  if (section == "server") return decodeInto(j, cfg.Server, section);
  if (section == "search") return decodeInto(j, cfg.Search, section);
  if (section == "openai_api") return decodeInto(j, cfg.OpenAIAPI, section);
  if (section == "agents") return decodeInto(j, cfg.Agents, section);
  if (section == "channels") return decodeInto(j, cfg.Channels, section);
  if (section == "roundtable") return decodeInto(j, cfg.Roundtable, section);
  if (section == "custom") return decodeInto(j, cfg.Custom, section);
  if (section == "templates") return decodeInto(j, cfg.Templates, section);
  return Fail(kInvalidArgument, fmt::format("unknown config section {}", text::Quote(section)));
}

Result<std::string> EncodeSection(std::string_view section, const Config& cfg) {
  ojson j;
  if (section == "models") {
    j = listJSON(cfg.Models);
  } else if (section == "memory") {
    j = cfg.Memory;
  } else if (section == "server") {
    j = cfg.Server;
  } else if (section == "search") {
    j = cfg.Search;
  } else if (section == "openai_api") {
    j = cfg.OpenAIAPI;
  } else if (section == "agents") {
    j = cfg.Agents;
  } else if (section == "channels") {
    j = cfg.Channels;
  } else if (section == "roundtable") {
    j = cfg.Roundtable;
  } else if (section == "custom") {
    j = cfg.Custom;
  } else if (section == "templates") {
    j = listJSON(cfg.Templates);
  } else {
    return Fail(kInvalidArgument, fmt::format("unknown config section {}", text::Quote(section)));
  }
  return ToJSON(j);
}

}  // namespace vantrel::config
