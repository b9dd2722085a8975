/*
 * Builds chat messages, folds streamed pieces into one message, and converts messages to and from
 * JSON. ConcatMessages walks the pieces in order, joining texts and lists and refusing pieces
 * whose identity fields disagree. The JSON overloads call each other through the json library as a
 * message nests calls, parts and usage. The from_json side reports bad input by throwing, and
 * MessageFromJSON turns that into a failed Result, so callers that want a Result should enter
 * there.
 */
#include "platform/agentkit/message.h"

#include <algorithm>
#include <map>

namespace vantrel::platform::agentkit {

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
    // An unset role has the name "", which is also what a value outside the enum gets.
    case Role::Unset:
      break;
  }
  return "";
}

Result<Role> ParseRole(std::string_view name) {
  // Searching through RoleName keeps both directions in step, but a new role must be added to this
  // list as well. The name "" gives Unset, so a piece without a role can be decoded.
  for (Role r : {Role::Unset, Role::System, Role::User, Role::Assistant, Role::Tool}) {
    if (RoleName(r) == name) return r;
  }
  return Fail(kInvalidArgument, fmt::format("unknown role {:?}", std::string(name)));
}

std::string_view PartTypeName(PartType type) {
  switch (type) {
    case PartType::Text:
      return "text";
    case PartType::ImageURL:
      return "image_url";
    case PartType::AudioURL:
      return "audio_url";
    case PartType::VideoURL:
      return "video_url";
    case PartType::FileURL:
      return "file_url";
  }
  // Reached just for a value outside the enum, which is then written as text.
  return "text";
}

// There is no unset part type, so unlike a role an empty or missing name is an error.
Result<PartType> ParsePartType(std::string_view name) {
  for (PartType t : {PartType::Text, PartType::ImageURL, PartType::AudioURL, PartType::VideoURL,
                     PartType::FileURL}) {
    if (PartTypeName(t) == name) return t;
  }
  return Fail(kInvalidArgument, fmt::format("unknown part type {:?}", std::string(name)));
}

ChatMessage SystemMessage(std::string content) {
  ChatMessage m;
  m.role = Role::System;
  m.content = std::move(content);
  return m;
}

ChatMessage UserMessage(std::string content) {
  ChatMessage m;
  m.role = Role::User;
  m.content = std::move(content);
  return m;
}

ChatMessage AssistantMessage(std::string content, std::vector<MessageToolCall> tool_calls) {
  ChatMessage m;
  m.role = Role::Assistant;
  m.content = std::move(content);
  m.tool_calls = std::move(tool_calls);
  return m;
}

// The call id links this result to the assistant's call that asked for it.
ChatMessage ToolMessage(std::string content, std::string tool_call_id, std::string tool_name) {
  ChatMessage m;
  m.role = Role::Tool;
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  m.tool_name = std::move(tool_name);
  return m;
}

namespace {

// Keeps the first non-empty value and lets later pieces leave it out or repeat it. The values "",
// "rm", "rm" give "rm"; a following "ls" fails.
Status takeFirst(std::string& into, const std::string& v, std::string_view what) {
  if (v.empty()) return {};
  if (into.empty()) {
    into = v;
    return {};
  }
  if (into != v) {
    return Fail(fmt::format("cannot concat messages with different {}: {:?} and {:?}", what, into, v));
  }
  return {};
}

// Texts under one key are joined (thinking deltas); other values replace.
void mergeExtra(json& into, const json& add) {
  if (!add.is_object()) return;
  // A target that is not an object is replaced, and what it held is lost.
  if (!into.is_object()) into = json::object();
  for (auto it = add.begin(); it != add.end(); ++it) {
    auto cur = into.find(it.key());
    // Joining needs a string on both sides: "ab" then "c" gives "abc", while 1 then 2 gives 2.
    if (cur != into.end() && cur->is_string() && it->is_string()) {
      *cur = cur->get<std::string>() + it->get<std::string>();
    } else {
      into[it.key()] = *it;
    }
  }
}

}  // namespace

Result<ChatMessage> ConcatMessages(std::span<const ChatMessage> messages) {
  if (messages.empty()) return Fail("no messages to concat");
  ChatMessage out;
  // Positions are kept rather than pointers, because push_back may move the calls. Indexes may
  // have gaps or come out of order.
  std::map<int, size_t> by_index;  // call index → position in out.tool_calls
  bool any_meta = false;
  bool any_usage = false;
  TokenUsage usage;
  for (const ChatMessage& m : messages) {
    // Pieces without a role fit any message; the first role that is set binds all later ones.
    if (m.role != Role::Unset) {
      if (out.role == Role::Unset) {
        out.role = m.role;
      } else if (out.role != m.role) {
        return Fail(fmt::format("cannot concat messages with different roles: {} and {}",
                                RoleName(out.role), RoleName(m.role)));
      }
    }
    TRY(takeFirst(out.name, m.name, "names"));
    TRY(takeFirst(out.tool_call_id, m.tool_call_id, "tool call ids"));
    TRY(takeFirst(out.tool_name, m.tool_name, "tool names"));
    out.content += m.content;
    out.reasoning_content += m.reasoning_content;

    for (const MessageToolCall& c : m.tool_calls) {
      // With no index there is nothing to match a later piece to, so the call is taken as
      // complete.
      if (!c.index) {
        out.tool_calls.push_back(c);
        continue;
      }
      auto it = by_index.find(*c.index);
      if (it == by_index.end()) {
        // The size before the push is the new call's position. Indexes arriving as 1, 0 are stored
        // at positions 0 and 1, so the output follows arrival and not index.
        by_index[*c.index] = out.tool_calls.size();
        out.tool_calls.push_back(c);
        continue;
      }
      MessageToolCall& into = out.tool_calls[it->second];
      // Later pieces of a call may omit the id, but a different id at the same index means two
      // calls were mixed, so the merge stops.
      if (!c.id.empty()) {
        if (into.id.empty()) {
          into.id = c.id;
        } else if (into.id != c.id) {
          return Fail(fmt::format("tool call id mismatch at index {}", *c.index));
        }
      }
      // The first non-empty type and name stay; later ones are ignored without a check.
      if (into.type.empty()) into.type = c.type;
      if (into.function.name.empty()) into.function.name = c.function.name;
      // Arguments are JSON text cut at arbitrary places, so the pieces must be joined in order:
      // {"a" then :1} gives {"a":1}.
      into.function.arguments += c.function.arguments;
      if (!c.extra.is_null()) mergeExtra(into.extra, c.extra);
    }

    if (m.response_meta) {
      if (!out.response_meta) out.response_meta.emplace();
      any_meta = true;
      // The last non-empty reason wins, and a later piece without one does not erase it.
      if (!m.response_meta->finish_reason.empty()) out.response_meta->finish_reason = m.response_meta->finish_reason;
      if (const auto& u = m.response_meta->usage) {
        any_usage = true;
        // Providers send running totals, so the largest value is the latest.
        usage.prompt_tokens = std::max(usage.prompt_tokens, u->prompt_tokens);
        usage.cached_tokens = std::max(usage.cached_tokens, u->cached_tokens);
        usage.completion_tokens = std::max(usage.completion_tokens, u->completion_tokens);
        usage.total_tokens = std::max(usage.total_tokens, u->total_tokens);
      }
    }
    if (!m.extra.is_null()) mergeExtra(out.extra, m.extra);
    out.user_input_multi_content.insert(out.user_input_multi_content.end(), m.user_input_multi_content.begin(),
                                        m.user_input_multi_content.end());
    out.assistant_gen_multi_content.insert(out.assistant_gen_multi_content.end(),
                                           m.assistant_gen_multi_content.begin(),
                                           m.assistant_gen_multi_content.end());
    out.multi_content.insert(out.multi_content.end(), m.multi_content.begin(), m.multi_content.end());
  }
  // Usage is set just where response_meta has been created, so the access below always has a value
  // to write to.
  if (any_meta && any_usage) {
    // The fields peak separately, so the total is raised to at least the sum of its parts: prompt
    // 10, completion 5 and a largest total of 12 give 15.
    usage.total_tokens = std::max(usage.total_tokens, usage.prompt_tokens + usage.completion_tokens);
    out.response_meta->usage = usage;
  }
  return out;
}

// ---- JSON ------------------------------------------------------------------

namespace {
template <class T>
void putIf(json& j, const char* key, const T& v) {
  // Empty values leave no key, which getStr reads back as "".
  if (!jsonw::IsEmptyValue(v)) j[key] = v;
}
std::string getStr(const json& j, const char* key) {
  auto it = j.find(key);
  // Missing and null both read as "". A value of another type makes get throw, which fails the
  // whole message.
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}
template <class T>
void getList(const json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  // Leaves out as it was, so the caller has to reset its object first.
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::vector<T>>();
}
}  // namespace

void to_json(json& j, const MediaRef& v) {
  j = json::object();
  // Presence is tested, not content, so a url set to "" is still written and stays distinct from
  // no url.
  if (v.url) j["url"] = *v.url;
  if (v.base64_data) j["base64_data"] = *v.base64_data;
  putIf(j, "mime_type", v.mime_type);
  putIf(j, "detail", v.detail);
}

void from_json(const json& j, MediaRef& v) {
  // Starts from a blank value, so decoding into a used object keeps none of its old fields.
  v = MediaRef{};
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) v.url = it->get<std::string>();
  if (auto it = j.find("base64_data"); it != j.end() && !it->is_null()) v.base64_data = it->get<std::string>();
  v.mime_type = getStr(j, "mime_type");
  v.detail = getStr(j, "detail");
}

void to_json(json& j, const ChatInputPart& v) {
  j = json::object();
  j["type"] = std::string(PartTypeName(v.type));
  putIf(j, "text", v.text);
  if (v.image) j["image"] = *v.image;
  if (v.audio) j["audio"] = *v.audio;
  if (v.video) j["video"] = *v.video;
  if (v.file) j["file"] = *v.file;
}

void from_json(const json& j, ChatInputPart& v) {
  v = ChatInputPart{};
  auto t = ParsePartType(getStr(j, "type"));
  // from_json returns nothing, so the failed Result has to go on as an exception.
  if (!t) throw std::invalid_argument(t.error().Message());
  v.type = *t;
  v.text = getStr(j, "text");
  // Pairs each key with the address of its field, so the four media kinds share one check. More
  // than one may be present, whatever the type says.
  for (auto [key, slot] : {std::pair{"image", &v.image}, std::pair{"audio", &v.audio},
                           std::pair{"video", &v.video}, std::pair{"file", &v.file}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) *slot = it->get<MediaRef>();
  }
}

void to_json(json& j, const MessageToolCall& v) {
  j = json::object();
  if (v.index) j["index"] = *v.index;
  putIf(j, "id", v.id);
  putIf(j, "type", v.type);
  // Written even when the name and arguments are empty, so a call always has a "function" object.
  j["function"] = json{{"name", v.function.name}, {"arguments", v.function.arguments}};
  if (!v.extra.is_null()) j["extra"] = v.extra;
}

void from_json(const json& j, MessageToolCall& v) {
  v = MessageToolCall{};
  if (auto it = j.find("index"); it != j.end() && !it->is_null()) v.index = it->get<int>();
  v.id = getStr(j, "id");
  v.type = getStr(j, "type");
  // A missing "function", or one that is not an object, leaves the name and arguments empty
  // instead of failing.
  if (auto it = j.find("function"); it != j.end() && it->is_object()) {
    v.function.name = getStr(*it, "name");
    v.function.arguments = getStr(*it, "arguments");
  }
  // An explicit null is copied as null, which to_json treats as no extra.
  if (auto it = j.find("extra"); it != j.end()) v.extra = *it;
}

void to_json(json& j, const TokenUsage& v) {
  // All four counts are written, zeros included, so a usage of zero stays different from no usage.
  j = json{{"prompt_tokens", v.prompt_tokens},
           {"cached_tokens", v.cached_tokens},
           {"completion_tokens", v.completion_tokens},
           {"total_tokens", v.total_tokens}};
}

void from_json(const json& j, TokenUsage& v) {
  // The int64_t zero makes value() read 64-bit numbers. A missing key gives 0, but an explicit
  // null throws.
  v.prompt_tokens = j.value("prompt_tokens", int64_t{0});
  v.cached_tokens = j.value("cached_tokens", int64_t{0});
  v.completion_tokens = j.value("completion_tokens", int64_t{0});
  v.total_tokens = j.value("total_tokens", int64_t{0});
}

void to_json(json& j, const ResponseMeta& v) {
  j = json::object();
  putIf(j, "finish_reason", v.finish_reason);
  if (v.usage) j["usage"] = *v.usage;
}

void from_json(const json& j, ResponseMeta& v) {
  v = ResponseMeta{};
  v.finish_reason = getStr(j, "finish_reason");
  if (auto it = j.find("usage"); it != j.end() && !it->is_null()) v.usage = it->get<TokenUsage>();
}

void to_json(json& j, const ChatMessage& v) {
  j = json::object();
  // Always present, as "" for an unset role, which ParseRole accepts.
  j["role"] = std::string(RoleName(v.role));
  putIf(j, "content", v.content);
  putIf(j, "reasoning_content", v.reasoning_content);
  putIf(j, "name", v.name);
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
  putIf(j, "tool_call_id", v.tool_call_id);
  putIf(j, "tool_name", v.tool_name);
  if (v.response_meta) j["response_meta"] = *v.response_meta;
  if (!v.extra.is_null()) j["extra"] = v.extra;
  if (!v.user_input_multi_content.empty()) j["user_input_multi_content"] = v.user_input_multi_content;
  if (!v.assistant_gen_multi_content.empty()) j["assistant_gen_multi_content"] = v.assistant_gen_multi_content;
  if (!v.multi_content.empty()) j["multi_content"] = v.multi_content;
}

void from_json(const json& j, ChatMessage& v) {
  // find() on a value that is not an object just finds nothing, so without this check a bare
  // string would decode as an empty message.
  if (!j.is_object()) throw std::invalid_argument("message is not an object");
  v = ChatMessage{};
  auto role = ParseRole(getStr(j, "role"));
  if (!role) throw std::invalid_argument(role.error().Message());
  v.role = *role;
  v.content = getStr(j, "content");
  v.reasoning_content = getStr(j, "reasoning_content");
  v.name = getStr(j, "name");
  // Each element goes through its own from_json, so one bad entry fails the whole message.
  getList(j, "tool_calls", v.tool_calls);
  v.tool_call_id = getStr(j, "tool_call_id");
  v.tool_name = getStr(j, "tool_name");
  if (auto it = j.find("response_meta"); it != j.end() && !it->is_null()) v.response_meta = it->get<ResponseMeta>();
  if (auto it = j.find("extra"); it != j.end()) v.extra = *it;
  getList(j, "user_input_multi_content", v.user_input_multi_content);
  getList(j, "assistant_gen_multi_content", v.assistant_gen_multi_content);
  getList(j, "multi_content", v.multi_content);
}

Result<ChatMessage> MessageFromJSON(const json& j) {
  try {
    return j.get<ChatMessage>();
  } catch (const std::exception& e) {
    return Fail(kInvalidArgument, fmt::format("decode message: {}", e.what()));
  }
}

Result<std::vector<ChatMessage>> MessagesFromJSON(const json& j) {
  if (j.is_null()) return std::vector<ChatMessage>{};
  if (!j.is_array()) return Fail(kInvalidArgument, "decode messages: not a list");
  std::vector<ChatMessage> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    // The first bad message fails the whole list, so callers never get a conversation with gaps.
    ASSIGN_OR_RETURN(auto m, MessageFromJSON(e));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vantrel::platform::agentkit
