// Chat messages as every model, tool and agent of the system exchanges them.
// A message is a plain value; streamed replies arrive as chunks of the same
// type and are merged with ConcatMessages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::platform::agentkit {

enum class Role : uint8_t { Unset, System, User, Assistant, Tool };

// "system", "user", "assistant", "tool"; "" for Unset.
std::string_view RoleName(Role role);
// The inverse of RoleName ("" gives Unset); other texts fail.
Result<Role> ParseRole(std::string_view name);

enum class PartType : uint8_t { Text, ImageURL, AudioURL, VideoURL, FileURL };
// "text", "image_url", "audio_url", "video_url", "file_url".
std::string_view PartTypeName(PartType type);
Result<PartType> ParsePartType(std::string_view name);

// A media item given by URL or inline (base64) data.
struct MediaRef {
  std::optional<std::string> url;
  std::optional<std::string> base64_data;
  std::string mime_type;
  std::string detail;  // image detail hint ("low", "high", "auto"), may be empty
};

// One part of a multi-part message. Only the field matching `type` is used.
struct ChatInputPart {
  PartType type = PartType::Text;
  std::string text;
  std::optional<MediaRef> image, audio, video, file;
};
// Parts a model generated, and the older single list; same shape.
using ChatOutputPart = ChatInputPart;
using ChatMessagePart = ChatInputPart;

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, possibly a fragment while streaming
};

struct MessageToolCall {
  // The position a streaming model gives each call; fragments with the same
  // index belong to one call. Absent is not the same as 0.
  std::optional<int> index;
  std::string id;
  std::string type;  // "function" normally
  FunctionCall function;
  json extra;  // provider-specific values (null when none)
};

struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t cached_tokens = 0;  // part of prompt_tokens served from a cache
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct ResponseMeta {
  std::string finish_reason;
  std::optional<TokenUsage> usage;
};

struct ChatMessage {
  Role role = Role::Unset;
  std::string content;
  std::string reasoning_content;
  std::string name;
  std::vector<MessageToolCall> tool_calls;  // assistant messages
  std::string tool_call_id;                 // tool messages
  std::string tool_name;                    // tool messages
  std::optional<ResponseMeta> response_meta;
  json extra;  // object or null
  std::vector<ChatInputPart> user_input_multi_content;
  std::vector<ChatOutputPart> assistant_gen_multi_content;
  std::vector<ChatMessagePart> multi_content;
};

ChatMessage SystemMessage(std::string content);
ChatMessage UserMessage(std::string content);
ChatMessage AssistantMessage(std::string content, std::vector<MessageToolCall> tool_calls = {});
ChatMessage ToolMessage(std::string content, std::string tool_call_id, std::string tool_name = {});

// Merges streamed chunks into one message:
// - role, name, tool-call id and tool name take the first non-empty value (a
//   different later one is an error); content and reasoning are joined;
// - indexed tool calls merge by index in order of first appearance (id, type
//   and name take the first non-empty value, arguments are joined); a second,
//   different id at one index is "tool call id mismatch at index %d";
//   unindexed calls stay apart;
// - the finish reason is the last non-empty one; each usage count takes its
//   largest value and total is at least prompt + completion;
// - extras: texts under one key are joined, other values: the last wins;
// - part lists are appended.
// An empty list is "no messages to concat".
Result<ChatMessage> ConcatMessages(std::span<const ChatMessage> messages);

// JSON forms used by checkpoints (keys are snake_case, empty fields omitted).
void to_json(json& j, const MediaRef& v);
void from_json(const json& j, MediaRef& v);
void to_json(json& j, const ChatInputPart& v);
void from_json(const json& j, ChatInputPart& v);
void to_json(json& j, const MessageToolCall& v);
void from_json(const json& j, MessageToolCall& v);
void to_json(json& j, const TokenUsage& v);
void from_json(const json& j, TokenUsage& v);
void to_json(json& j, const ResponseMeta& v);
void from_json(const json& j, ResponseMeta& v);
void to_json(json& j, const ChatMessage& v);
void from_json(const json& j, ChatMessage& v);  // throws nlohmann errors on bad input

// Non-throwing decode of one message or a list.
Result<ChatMessage> MessageFromJSON(const json& j);
Result<std::vector<ChatMessage>> MessagesFromJSON(const json& j);

}  // namespace vantrel::platform::agentkit
