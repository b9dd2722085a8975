// JSON forms of the configuration records.
#include <stdexcept>

#include "common/json_fields.h"
#include "common/text.h"
#include "config/config.h"

// The JSON form of each record: its keys in order, with their omit-empty rule.
namespace vantrel::jsonf {
using namespace vantrel::config;

// Maps each configuration record to JSON and back. The tables pair every JSON key with a member
// pointer, and both directions walk them, so a key is spelled in one place. Encoding goes from
// to_json or EncodeSection into jsonf. Decoding starts in FromJSON, DecodeSection or
// ReplaceSections, passes through decodeInto, then recurses through records, lists and plain
// values. Below decodeInto a bad value throws DecodeError; decodeInto works on a copy and turns
// the exception into a Status, so a failed decode leaves the caller's record as it was.
template <>
struct Table<ModelConfig> {
  // OmitEmpty matters for writing only. Reading passes both kinds of entry through field(), so a
  // key such as max_tokens is accepted whenever the input has it.
  static constexpr auto fields = std::tuple{Key("name", &ModelConfig::Name),
                                            Key("provider", &ModelConfig::Provider),
                                            Key("base_url", &ModelConfig::BaseURL),
                                            Key("api_key", &ModelConfig::APIKey),
                                            Key("model", &ModelConfig::Model),
                                            OmitEmpty("max_tokens", &ModelConfig::MaxTokens),
                                            OmitEmpty("temperature", &ModelConfig::Temperature),
                                            Key("timeout", &ModelConfig::Timeout),
                                            Key("extra_headers", &ModelConfig::ExtraHeaders),
                                            OmitEmpty("has_api_key", &ModelConfig::HasAPIKey),
                                            OmitEmpty("original_name", &ModelConfig::OriginalName)};
};
// A specialization like this has to come before the first use of HasTable or ForEachField on its
// type, which is why the tables precede the decoding code.
template <>
struct Table<Memory> {
  static constexpr auto fields =
      std::tuple{Key("enabled", &Memory::Enabled),
                 Key("evolution_enabled", &Memory::EvolutionEnabled),
                 Key("max_l1_entries", &Memory::MaxL1Entries),
                 Key("max_l2_entries", &Memory::MaxL2Entries),
                 Key("l3_dir", &Memory::L3Dir),
                 Key("l4_compress_after_sessions", &Memory::L4CompressAfterSessions),
                 Key("quality_gate_enabled", &Memory::QualityGateEnabled)};
};
template <>
struct Table<ServerAuth> {
  static constexpr auto fields =
      std::tuple{Key("enabled", &ServerAuth::Enabled), Key("username", &ServerAuth::Username),
                 Key("password", &ServerAuth::Password), Key("secret", &ServerAuth::Secret)};
};
template <>
struct Table<Server> {
  // The auth entry is a nested record with a table of its own. Decoding it merges:
  // {"auth":{"enabled":true}} sets that one flag and leaves the stored username, password and
  // secret alone.
  static constexpr auto fields =
      std::tuple{Key("host", &Server::Host), Key("port", &Server::Port),
                 Key("log_level", &Server::LogLevel), Key("auth", &Server::Auth)};
};
template <>
struct Table<SearchConfig> {
  static constexpr auto fields = std::tuple{Key("api_key", &SearchConfig::APIKey),
                                            OmitEmpty("base_url", &SearchConfig::BaseURL),
                                            OmitEmpty("count", &SearchConfig::Count),
                                            Key("need_content", &SearchConfig::NeedContent),
                                            OmitEmpty("timeout", &SearchConfig::Timeout),
                                            OmitEmpty("has_api_key", &SearchConfig::HasAPIKey)};
};
template <>
struct Table<OpenAIAPI> {
  static constexpr auto fields = std::tuple{Key("api_keys", &OpenAIAPI::APIKeys)};
};
template <>
struct Table<SSHVisitor> {
  static constexpr auto fields =
      std::tuple{Key("enabled", &SSHVisitor::Enabled), Key("host", &SSHVisitor::Host),
                 Key("username", &SSHVisitor::Username), Key("password", &SSHVisitor::Password)};
};
template <>
struct Table<Agents> {
  static constexpr auto fields = std::tuple{Key("researcher", &Agents::Researcher),
                                            Key("assistant", &Agents::Assistant),
                                            Key("analyst", &Agents::Analyst),
                                            Key("ssh_visitor", &Agents::SSHVisitor),
                                            OmitEmpty("coder_model", &Agents::CoderModel),
                                            OmitEmpty("researcher_model", &Agents::ResearcherModel),
                                            OmitEmpty("analyst_model", &Agents::AnalystModel),
                                            OmitEmpty("visitor_model", &Agents::VisitorModel),
                                            OmitEmpty("assistant_model", &Agents::AssistantModel)};
};
template <>
struct Table<ChannelQQ> {
  static constexpr auto fields =
      std::tuple{Key("enabled", &ChannelQQ::Enabled),
                 Key("app_id", &ChannelQQ::AppID),
                 Key("app_secret", &ChannelQQ::AppSecret),
                 Key("sandbox", &ChannelQQ::Sandbox),
                 Key("allow_from", &ChannelQQ::AllowFrom),
                 Key("mode", &ChannelQQ::Mode),
                 Key("default_agent", &ChannelQQ::DefaultAgent),
                 OmitEmpty("api_base", &ChannelQQ::APIBase),
                 OmitEmpty("sandbox_api_base", &ChannelQQ::SandboxAPIBase),
                 OmitEmpty("token_url", &ChannelQQ::TokenURL),
                 OmitEmpty("ca_file", &ChannelQQ::CAFile)};
};
template <>
struct Table<ChannelDiscord> {
  static constexpr auto fields = std::tuple{Key("enabled", &ChannelDiscord::Enabled),
                                            Key("token", &ChannelDiscord::Token),
                                            Key("allow_from", &ChannelDiscord::AllowFrom),
                                            Key("mode", &ChannelDiscord::Mode),
                                            Key("default_agent", &ChannelDiscord::DefaultAgent),
                                            OmitEmpty("api_base", &ChannelDiscord::APIBase),
                                            OmitEmpty("gateway_url", &ChannelDiscord::GatewayURL),
                                            OmitEmpty("ca_file", &ChannelDiscord::CAFile)};
};
template <>
struct Table<ChannelWeixin> {
  static constexpr auto fields = std::tuple{Key("enabled", &ChannelWeixin::Enabled),
                                            Key("base_url", &ChannelWeixin::BaseURL),
                                            Key("cdn_base_url", &ChannelWeixin::CDNBaseURL),
                                            Key("cred_path", &ChannelWeixin::CredPath),
                                            Key("log_level", &ChannelWeixin::LogLevel),
                                            Key("allow_from", &ChannelWeixin::AllowFrom),
                                            Key("mode", &ChannelWeixin::Mode),
                                            Key("default_agent", &ChannelWeixin::DefaultAgent)};
};
template <>
struct Table<Channels> {
  static constexpr auto fields =
      std::tuple{Key("qq", &Channels::QQ), Key("discord", &Channels::Discord),
                 Key("weixin", &Channels::Weixin)};
};
template <>
struct Table<TeamMember> {
  static constexpr auto fields =
      std::tuple{Key("index", &TeamMember::Index), Key("name", &TeamMember::Name),
                 Key("desc", &TeamMember::Desc), Key("model", &TeamMember::Model)};
};
template <>
struct Table<Roundtable> {
  // The members array is replaced as a whole when present; entries are not matched by index with
  // the old ones.
  static constexpr auto fields = std::tuple{Key("members", &Roundtable::Members),
                                            Key("max_iterations", &Roundtable::MaxIterations)};
};
template <>
struct Table<CustomAgent> {
  static constexpr auto fields = std::tuple{Key("name", &CustomAgent::Name),
                                            Key("desc", &CustomAgent::Desc),
                                            Key("system_prompt", &CustomAgent::SystemPrompt),
                                            Key("model", &CustomAgent::Model),
                                            Key("tools", &CustomAgent::Tools),
                                            OmitEmpty("template", &CustomAgent::Template)};
};
template <>
struct Table<MCPServer> {
  static constexpr auto fields = std::tuple{Key("name", &MCPServer::Name),
                                            Key("desc", &MCPServer::Desc),
                                            Key("enabled", &MCPServer::Enabled),
                                            Key("timeout", &MCPServer::Timeout),
                                            Key("url", &MCPServer::URL),
                                            Key("command", &MCPServer::Command),
                                            Key("env_vars", &MCPServer::EnvVars),
                                            Key("args", &MCPServer::Args),
                                            Key("transport_type", &MCPServer::TransportType),
                                            OmitEmpty("headers", &MCPServer::Headers)};
};
template <>
struct Table<Custom> {
  static constexpr auto fields =
      std::tuple{Key("moderator", &Custom::Moderator), Key("agents", &Custom::Agents),
                 Key("mcp_servers", &Custom::MCPServers)};
};
template <>
struct Table<TemplateConfig> {
  static constexpr auto fields =
      std::tuple{Key("name", &TemplateConfig::Name),
                 Key("platform", &TemplateConfig::Platform),
                 Key("target_type", &TemplateConfig::TargetType),
                 OmitEmpty("app_token", &TemplateConfig::AppToken),
                 OmitEmpty("table_id", &TemplateConfig::TableID),
                 OmitEmpty("folder_token", &TemplateConfig::FolderToken)};
};
// The sections, in the order of kSections; templates left out when empty.
template <>
struct Table<Config> {
  // These keys are also the section names that DecodeSection and EncodeSection accept and the
  // top-level keys that ReplaceSections looks up, so renaming one changes all three.
  static constexpr auto fields =
      std::tuple{Key("models", &Config::Models),        Key("memory", &Config::Memory),
                 Key("server", &Config::Server),        Key("search", &Config::Search),
                 Key("openai_api", &Config::OpenAIAPI), Key("agents", &Config::Agents),
                 Key("channels", &Config::Channels),    Key("roundtable", &Config::Roundtable),
                 Key("custom", &Config::Custom),        OmitEmpty("templates", &Config::Templates)};
};

}  // namespace vantrel::jsonf

namespace vantrel::config {
namespace {

// Decoding throws this; the public entry points turn it into an Error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Integers and floats share the name "number", so a message about a wrong number type reads
// "cannot unmarshal number into ... of type int".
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

// Does not return, so the decoders can call it as a guard and carry on as if the type matched. An
// array given to FromJSON for a ModelConfig yields "cannot unmarshal array into field ModelConfig
// of type object".
[[noreturn]] void mismatch(const json& v, const char* want, std::string_view where) {
  throw DecodeError(
      fmt::format("cannot unmarshal {} into field {} of type {}", typeName(v), where, want));
}

// The decoders for plain types must stay above the templates that call them. Arguments such as
// std::string or bool do not lead argument-dependent lookup to this namespace, so only overloads
// already declared there are found. The type check comes before get() so that the error names the
// field.
void decode(const json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) mismatch(v, "string", where);
  out = v.get<std::string>();
}
// Strict: neither 0 and 1 nor the string "true" counts as a boolean.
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
  // A number parsed as a float ends here even when its value is whole, so 3.0 is refused where 3
  // is accepted.
  mismatch(v, "int", where);
}
// Takes integers as well as floats, so a temperature written as 1 becomes 1.0.
void decode(const json& v, double& out, std::string_view where) {
  if (!v.is_number()) mismatch(v, "float64", where);
  out = v.get<double>();
}

// A JSON object of strings, such as header name -> value.
void decode(const json& v, std::map<std::string, std::string>& out, std::string_view where) {
  if (!v.is_object()) mismatch(v, "object", where);
  // Filled on the side and moved in at the end, so the new map replaces the old one instead of
  // adding to it. A null value fails as a string mismatch here, unlike a null list item. Errors
  // carry the name of the whole map, not the entry's key.
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) decode(it.value(), m[it.key()], where);
  out = std::move(m);
}

// Declared ahead because the calls form a cycle: a list decodes its records, a record fills its
// fields, and a field may again be a list or a record.
template <class T>
void decodeRecord(const json& v, T& out, std::string_view where);
template <class T>
void fill(const json& j, T& v);

template <class T>
void decode(const json& v, List<T>& out, std::string_view where) {
  if (!v.is_array()) mismatch(v, "array", where);
  // For [] the loop does nothing and this value replaces the old entries. That is how a caller
  // clears a list, since a null or missing key keeps it.
  List<T> list = List<T>::Empty();
  for (const json& item : v) {
    // Each item starts from defaults, not from the old item at that index. A null item keeps those
    // defaults and still takes its place, so [null, x] gives two elements.
    T elem{};
    if (!item.is_null()) {
      if constexpr (jsonf::HasTable<T>) {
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
  // Only the innermost key is handed on for messages, not a path: a bad name inside a models entry
  // is reported as field name.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (jsonf::HasTable<T>) {
    decodeRecord(*it, out, key);
  } else {
    decode(*it, out, key);
  }
}

// Every key of the record's table.
template <class T>
void fill(const json& j, T& v) {
  // Walks the table, not the input, so keys the table does not know are ignored without an error.
  // A throw midway leaves the earlier fields already written, which is why decodeInto passes in a
  // copy.
  jsonf::ForEachField<T>([&](const auto& f) { field(j, f.key, v.*(f.member)); });
}

// Merges into what `out` already holds. The `where` name is used only when the value is not an
// object; errors further down name their own key.
template <class T>
void decodeRecord(const json& v, T& out, std::string_view where) {
  if (!v.is_object()) mismatch(v, "object", where);
  fill(v, out);
}

// Decodes into `out` only when the whole value decodes.
template <class T>
Status decodeInto(const json& v, T& out, std::string_view where) {
  // Copied from `out` rather than default-built, so keys absent from the input keep their present
  // values.
  T tmp = out;
  try {
    // A null value is a success that changes nothing, the same rule field() has for a single key.
    if (v.is_null()) return {};
    // Sections are either lists or records. A type with an IsNull() member is taken as a list and
    // goes to decode; any other needs a Table, since decodeRecord walks it.
    if constexpr (requires { tmp.IsNull(); }) {
      decode(v, tmp, where);
    } else {
      decodeRecord(v, tmp, where);
    }
  } catch (const DecodeError& e) {
    return Fail(kInvalidArgument, e.what());
  } catch (const std::exception& e) {
    // Other standard exceptions thrown while decoding, such as the JSON library's own, also become
    // an invalid-argument result.
    return Fail(kInvalidArgument, e.what());
  }
  out = std::move(tmp);
  return {};
}

// Calls fn with the member of the section named `section`; false when no
// section has that name.
template <class C, class Fn>
bool withSection(C& cfg, std::string_view section, Fn&& fn) {
  // The walk over the fields cannot be cut short, so this flag makes the remaining calls return at
  // once and fn runs at most once. As fn is compiled for every section's type, callers pass a
  // generic lambda.
  bool found = false;
  jsonf::ForEachField<Config>([&](const auto& f) {
    if (found || section != f.key) return;
    found = true;
    fn(cfg.*(f.member));
  });
  return found;
}

Error unknownSection(std::string_view section) {
  return Error(kInvalidArgument, fmt::format("unknown config section {}", text::Quote(section)));
}

}  // namespace

// The JSON library finds to_json by argument-dependent lookup, so these overloads sit in the
// records' own namespace, outside the unnamed one above.
void to_json(ojson& j, const ModelConfig& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Memory& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ServerAuth& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Server& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const SearchConfig& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const OpenAIAPI& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const SSHVisitor& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Agents& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ChannelQQ& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ChannelDiscord& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ChannelWeixin& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Channels& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const TeamMember& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Roundtable& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const CustomAgent& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const MCPServer& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Custom& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const TemplateConfig& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const Config& v) { j = jsonf::Encode(v); }

// The FromJSON overloads merge: `v` supplies the values for keys the input leaves out, so pass a
// default-built record to decode from scratch.
Status FromJSON(const json& j, ModelConfig& v) { return decodeInto(j, v, "ModelConfig"); }
Status FromJSON(const json& j, MCPServer& v) { return decodeInto(j, v, "MCPServer"); }
Status FromJSON(const json& j, Config& v) { return decodeInto(j, v, "Config"); }

// Merges into the current section: with {"port":9000} for "server", the host, log level and auth
// stay. ReplaceSections given the same object would reset them to defaults.
Status DecodeSection(std::string_view section, std::string_view text, Config& cfg) {
  // Parsed before the name is looked up, so malformed text is reported even when the section is
  // unknown too.
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  Status st;
  // Two separate outcomes: the returned bool says whether the section exists, while `st` carries
  // the result of decoding it.
  if (!withSection(cfg, section,
                   [&](auto& member) { st = decodeInto(*parsed, member, section); })) {
    return Fail(unknownSection(section));
  }
  return st;
}

Result<std::string> EncodeSection(std::string_view section, const Config& cfg) {
  ojson j;
  // The member is encoded on its own, not through Config's table, so the omit-empty rule on
  // templates does not apply and an empty list is still encoded.
  if (!withSection(cfg, section, [&](const auto& member) { j = jsonf::EncodeValue(member); })) {
    return Fail(unknownSection(section));
  }
  return ToJSON(j);
}

Status ReplaceSections(const json& j, Config& cfg) {
  // Stricter than FromJSON for a Config, which takes null as "no change": null here fails with
  // "cannot unmarshal null into field Config of type object".
  if (!j.is_object()) {
    return Fail(kInvalidArgument,
                fmt::format("cannot unmarshal {} into field Config of type object", typeName(j)));
  }
  // Sections are swapped in on this copy, so one bad section leaves all of `cfg` unchanged,
  // including sections that decoded well.
  Config next = cfg;
  Status st;
  jsonf::ForEachField<Config>([&](const auto& f) {
    auto it = j.find(f.key);
    // The walk goes on after a failure, so testing `st` first keeps the first error from being
    // overwritten. First means table order, not the order of the input. Missing and null sections
    // keep their present value.
    if (!st || it == j.end() || it->is_null()) return;
    // Starting from a default value makes this a replacement, not a merge: keys left out of a
    // given section fall back to their defaults. The reference has to be stripped because decltype
    // of a member access through a pointer yields one here.
    std::remove_reference_t<decltype(next.*(f.member))> fresh{};
    st = decodeInto(*it, fresh, f.key);
    if (st) next.*(f.member) = std::move(fresh);
  });
  if (!st) return st;
  cfg = std::move(next);
  return {};
}

}  // namespace vantrel::config
