// Conversions between chat messages and the Anthropic Messages wire format:
// input messages to content blocks, replies and stream events to messages.
// Kept apart from the model so that tests can check each table on its own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/message.h"

namespace vantrel::providers::claude {

namespace agentkit = platform::agentkit;

// The extras a reply's thinking block leaves on its message; the next request
// sends them back as that block.
inline constexpr const char* kThinkingKey = "_claude_thinking";
inline constexpr const char* kThinkingSignatureKey = "_claude_thinking_signature";

// The one key under which a recorded tool call's arguments go when their text
// is no JSON object.
inline constexpr const char* kRawArgumentsKey = "raw_arguments";

// One input message as {role, content: [blocks]}. A message that gives no
// block: a tool message becomes a tool_result without content (so its call
// keeps a result); nullopt for any other role, which the request leaves out.
Result<std::optional<ojson>> ConvSchemaMessage(const agentkit::ChatMessage& msg);
// The tool_result block of a tool message given as parts.
Result<ojson> ConvToolMultiContent(const std::string& tool_call_id,
                                   const std::vector<agentkit::ChatInputPart>& parts);
// "data:<media type>[;...];base64,<data>" -> (media type, data).
Result<std::pair<std::string, std::string>> ConvImageBase64(const std::string& url);

// The index of the tool call started last in one reply or stream; absent
// before the first. Entries hold copies, so a handed-out index never changes.
using ToolCallCounter = std::optional<int>;

// One tool-call entry; a start takes the next index, a fragment the current.
agentkit::MessageToolCall ToolEvent(bool start, std::string id, std::string name,
                                    std::string arguments, ToolCallCounter& counter);

// Adds one content block of a reply to msg.
Status ConvContentBlockToMessage(const ojson& block, agentkit::ChatMessage& msg,
                                 ToolCallCounter& counter);
// A whole reply as one assistant message.
Result<agentkit::ChatMessage> ConvOutputMessage(const ojson& reply);
// Replies are read as ordered JSON so that a tool call's input keeps the
// order the model wrote it in.
// One stream event by its type; nullopt for events that give no chunk.
Result<std::optional<agentkit::ChatMessage>> ConvStreamEvent(ToolCallCounter& counter,
                                                             const std::string& type,
                                                             const ojson& event);
// Whether a chunk carries nothing worth sending on its own (no content, tool
// call, part or thinking text; meta and signature don't count).
bool IsMessageEmpty(const agentkit::ChatMessage& chunk);

}  // namespace vantrel::providers::claude
