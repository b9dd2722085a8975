/*
 * Turns chat messages into Messages API content blocks, and replies and stream events back into
 * chat messages. On the way out a message gathers its blocks in a fixed order: signed thinking,
 * one source of content, then tool calls. On the way back whole replies and stream block starts
 * share one block converter, while deltas become small chunks. Tool fragments are tied to their
 * call by index alone, so one counter must go through all events of a stream. Thinking saved in
 * the extras of a reply is what a later request replays.
 */
#include "providers/claude/convert.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/text.h"
#include "log/log.h"
#include "providers/config.h"

namespace vantrel::providers::claude {

using agentkit::ChatInputPart;
using agentkit::ChatMessage;
using agentkit::MessageToolCall;
using agentkit::PartType;
using agentkit::Role;

namespace {

// Which list an image part came from; the errors name the message kind.
enum class Wording { User, Assistant };

ojson textBlock(const std::string& text) { return ojson{{"type", "text"}, {"text", text}}; }

// A non-empty text under key of the message's extras, else nullopt.
std::optional<std::string> extraText(const json& extra, const char* key) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // The reply side stores "" when a thinking block came without a signature, so an empty text has
  // to count as absent here.
  if (v.empty()) return std::nullopt;
  return v;
}

// Tries the sources in order: a non-empty URL wins, then base64 data, and a part with neither is
// refused. The wording changes only the error for a part that has no image at all.
Result<ojson> imageBlock(const ChatInputPart& part, Wording wording) {
  if (!part.image) {
    return Fail(wording == Wording::User
                    ? "image field must not be empty when the part type of a user message is "
                      "image_url"
                    : "image field must not be empty when the part type of an assistant message "
                      "is image_url");
  }
  const auto& img = *part.image;
  // The URL is passed on unread, so a data URL given here also goes out with source type "url".
  // Only the older part list splits one into media type and data.
  if (img.url && !img.url->empty()) {
    return ojson{{"type", "image"}, {"source", {{"type", "url"}, {"url", *img.url}}}};
  }
  if (img.base64_data && !img.base64_data->empty()) {
    // The media type is sent beside the data and nothing here works it out from the bytes, so the
    // part has to bring it.
    if (img.mime_type.empty()) return Fail("image part must have MIMEType when use Base64Data");
    // The data goes out as it stands, so a prefix left on it would be sent as part of the base64
    // text.
    if (text::StartsWith(*img.base64_data, "data:")) {
      return Fail("Base64Data should be a raw base64 string, but it has a 'data:' prefix");
    }
    return ojson{{"type", "image"},
                 {"source",
                  {{"type", "base64"}, {"media_type", img.mime_type}, {"data", *img.base64_data}}}};
  }
  return Fail("image part must have either a URL or Base64Data");
}

// Shared by user, assistant and tool parts. An empty text part still gives a block, unlike an
// empty msg.content, which gives none.
Result<ojson> partBlock(const ChatInputPart& part, Wording wording) {
  switch (part.type) {
    case PartType::Text:
      return textBlock(part.text);
    case PartType::ImageURL:
      return imageBlock(part, wording);
    default:
      return Fail(fmt::format("anthropic message type not supported: {}",
                              agentkit::PartTypeName(part.type)));
  }
}

// The older part list: a URL text only, "http..." sent as a link, anything
// else read as a data URL.
Status convOlderParts(const std::vector<ChatInputPart>& parts, ojson& blocks) {
  // Logged on each conversion, so a message that is sent again with a later request warns again.
  log::Stderrf(
      "warning: the multi_content field of a message is deprecated; use "
      "user_input_multi_content or assistant_gen_multi_content instead");
  for (const auto& p : parts) {
    if (p.type == PartType::Text) {
      blocks.push_back(textBlock(p.text));
      continue;
    }
    if (p.type != PartType::ImageURL) {
      return Fail(
          fmt::format("anthropic message type not supported: {}", agentkit::PartTypeName(p.type)));
    }
    // An image without a URL is passed over, not refused, and its base64_data is not looked at on
    // this path. If no other part gives a block, the message may end up without one.
    if (!p.image || !p.image->url) continue;
    const std::string& url = *p.image->url;
    if (text::StartsWith(url, "http")) {
      blocks.push_back(ojson{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}});
      continue;
    }
    auto data = ConvImageBase64(url);
    if (!data) return FailWrap("extract base64 image fail", std::move(data).error());
    blocks.push_back(ojson{
        {"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", data->first}, {"data", data->second}}}});
  }
  return Ok();
}

// Arguments go out as the JSON object they spell. A recorded call whose text
// is no object (a reply cut mid-call, a model that wrote loose JSON) still has
// to be sent: the API takes only an object, and refusing it here would fail
// every later turn of the session. Its text goes under one key, so the model
// sees what it sent beside the tool's error result.
ojson toolInput(const MessageToolCall& call) {
  // Empty text means a call without arguments. It is settled before parsing, which would fail on
  // it and send it under the raw key.
  if (call.function.arguments.empty()) return ojson::object();
  auto parsed = ParseOrderedJSON(call.function.arguments);
  // Valid JSON is not enough: "[1,2]" parses but is no object, so it falls through to the raw
  // text.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return ojson{{kRawArgumentsKey, call.function.arguments}};
}

}  // namespace

// Cuts at the first comma into a header of fields parted by ";" and the data.
// "data:image/webp;charset=x;base64,QUJD" has the fields image/webp, charset=x and base64, and
// gives (image/webp, QUJD). The data is neither decoded nor checked.
Result<std::pair<std::string, std::string>> ConvImageBase64(const std::string& url) {
  auto invalid = [&] { return Fail(fmt::format("invalid base64 image: {}", url)); };
  if (!text::StartsWith(url, "data:")) return invalid();
  // Skips the five characters of "data:". The views below point into url, and the returned pair
  // holds copies.
  std::string_view rest = std::string_view(url).substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return invalid();
  std::string_view header = rest.substr(0, comma);
  std::string_view data = rest.substr(comma + 1);
  std::vector<std::string> fields = text::Split(header, ";");
  bool base64 = false;
  // The marker must be a whole field in exactly this spelling; "BASE64" does not count.
  for (const auto& f : fields) base64 |= f == "base64";
  if (!base64) return invalid();
  // "data:;base64,QUJD" has an empty first field and still succeeds, so a caller can get an empty
  // media type.
  return std::pair<std::string, std::string>(fields.empty() ? std::string() : fields[0],
                                             std::string(data));
}

// The first part that can't be converted fails the whole result. No is_error is written here,
// while a result made from plain content carries it as false.
Result<ojson> ConvToolMultiContent(const std::string& tool_call_id,
                                   const std::vector<ChatInputPart>& parts) {
  ojson content = ojson::array();
  for (const auto& p : parts) {
    ASSIGN_OR_RETURN(ojson block, partBlock(p, Wording::User));
    content.push_back(std::move(block));
  }
  return ojson{{"type", "tool_result"}, {"tool_use_id", tool_call_id}, {"content", content}};
}

// Content is taken from the first non-empty source in the order user parts, assistant parts,
// content, older list. The sources are not merged: with a part list present, msg.content is not
// sent. Tool calls are added after whichever source was used.
Result<std::optional<ojson>> ConvSchemaMessage(const ChatMessage& msg) {
  ojson blocks = ojson::array();
  if (msg.role == Role::Assistant) {
    auto thinking = extraText(msg.extra, kThinkingKey);
    auto signature = extraText(msg.extra, kThinkingSignatureKey);
    // Text and signature are replayed only as a pair, and the block is pushed before all others so
    // that it opens the turn.
    if (thinking && signature) {
      blocks.push_back(
          ojson{{"type", "thinking"}, {"thinking", *thinking}, {"signature", *signature}});
    }
  }
  // Used in the error texts only; the role that is sent is chosen at the end.
  const std::string role(agentkit::RoleName(msg.role));
  if (!msg.user_input_multi_content.empty()) {
    // The branches below read one list each, so accepting both would silently drop the assistant
    // parts.
    if (!msg.assistant_gen_multi_content.empty()) {
      return Fail(
          "a message cannot hold both user_input_multi_content and "
          "assistant_gen_multi_content");
    }
    // Tool parts come in the user list too, but they are wrapped in one tool_result instead of
    // becoming blocks of the message itself.
    if (msg.role == Role::Tool) {
      ASSIGN_OR_RETURN(ojson block,
                       ConvToolMultiContent(msg.tool_call_id, msg.user_input_multi_content));
      blocks.push_back(std::move(block));
    } else if (msg.role == Role::User) {
      for (const auto& p : msg.user_input_multi_content) {
        ASSIGN_OR_RETURN(ojson block, partBlock(p, Wording::User));
        blocks.push_back(std::move(block));
      }
    } else {
      return Fail(fmt::format("user input multi content only support user role, got {}", role));
    }
  } else if (!msg.assistant_gen_multi_content.empty()) {
    if (msg.role != Role::Assistant) {
      return Fail(
          fmt::format("assistant gen multi content only support assistant role, got {}", role));
    }
    for (const auto& p : msg.assistant_gen_multi_content) {
      ASSIGN_OR_RETURN(ojson block, partBlock(p, Wording::Assistant));
      blocks.push_back(std::move(block));
    }
  } else if (!msg.content.empty()) {
    if (msg.role == Role::Tool) {
      blocks.push_back(ojson{{"type", "tool_result"},
                             {"tool_use_id", msg.tool_call_id},
                             {"is_error", false},
                             {"content", ojson::array({textBlock(msg.content)})}});
    } else {
      // Any role but Tool comes here. A system message's text thus becomes a plain text block,
      // sent under the user role.
      blocks.push_back(textBlock(msg.content));
    }
  } else if (!msg.multi_content.empty()) {
    TRY(convOlderParts(msg.multi_content, blocks));
  }
  // An assistant message with empty content but with calls gets its blocks here, so it isn't left
  // out below.
  for (const auto& call : msg.tool_calls) {
    blocks.push_back(ojson{{"type", "tool_use"},
                           {"id", call.id},
                           {"name", call.function.name},
                           {"input", toolInput(call)}});
  }
  if (blocks.empty()) {
    // No block can't be sent. A tool result must still answer its call;
    // an empty user or assistant turn says nothing and is left out.
    if (msg.role != Role::Tool) return std::optional<ojson>();
    blocks.push_back(ojson{{"type", "tool_result"}, {"tool_use_id", msg.tool_call_id}});
  }
  // Only an assistant message keeps its role; tool and system messages go out as "user".
  return std::optional<ojson>(
      ojson{{"role", msg.role == Role::Assistant ? "assistant" : "user"}, {"content", blocks}});
}

// ---- replies --------------------------------------------------------------

namespace {

// Reply data is the service's to get wrong: fields of the wrong type count
// as absent.
const ojson* fieldOf(const ojson& obj, const char* key) {
  // The pointer leads into obj and must not outlive it. A field that holds null is still found, so
  // callers that need a certain type check it themselves.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textAt(const ojson& obj, const char* key) {
  const ojson* v = fieldOf(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void setExtra(ChatMessage& msg, const char* key, std::string value) {
  if (!msg.extra.is_object()) msg.extra = json::object();
  msg.extra[key] = std::move(value);
}

}  // namespace

// From an empty counter, the run start, fragment, fragment, start gives the indexes 0, 0, 0, 1.
MessageToolCall ToolEvent(bool start, std::string id, std::string name, std::string arguments,
                          ToolCallCounter& counter) {
  if (start) {
    counter = counter.value_or(-1) + 1;
  } else if (!counter) {
    // A fragment before any start opens index 0, so the counter has a value when it is read below.
    counter = 0;
  }
  // A streamed call starts with the input {} and sends its real arguments as fragments. Kept, the
  // "{}" would stand in front of them once the texts are joined, as in {}{"path":"a"}. A call that
  // truly has no arguments ends up empty as well, and toolInput makes that {} again.
  if (arguments == "{}") arguments.clear();
  MessageToolCall call;
  call.index = *counter;
  call.id = std::move(id);
  call.function.name = std::move(name);
  call.function.arguments = std::move(arguments);
  return call;
}

// Text blocks are joined without a separator, while thinking text and signature are set, not
// appended, so both come from the same block. Unknown and server-side tool blocks are errors.
Status ConvContentBlockToMessage(const ojson& block, ChatMessage& msg, ToolCallCounter& counter) {
  const std::string type = textAt(block, "type");
  if (type == "text") {
    msg.content += textAt(block, "text");
  } else if (type == "thinking") {
    std::string thinking = textAt(block, "thinking");
    setExtra(msg, kThinkingKey, thinking);
    setExtra(msg, kThinkingSignatureKey, textAt(block, "signature"));
    msg.reasoning_content = std::move(thinking);
  } else if (type == "redacted_thinking") {
    // Nothing readable; it is not sent back either.
  } else if (type == "tool_use") {
    const ojson* input = fieldOf(block, "input");
    // A call keeps its arguments as text, so the parsed input is written out again, in the order
    // of its keys.
    std::string args = input ? input->dump() : std::string();
    msg.tool_calls.push_back(
        ToolEvent(true, textAt(block, "id"), textAt(block, "name"), std::move(args), counter));
  } else if (type == "server_tool_use") {
    return Fail("server_tool_use not supported");
  } else if (type == "web_search_tool_result") {
    return Fail("web_search tool not supported");
  } else {
    return Fail(fmt::format("unknown anthropic content block type: {}",
                            type.empty() ? std::string("(none)") : type));
  }
  return Ok();
}

Result<ChatMessage> ConvOutputMessage(const ojson& reply) {
  ChatMessage msg;
  msg.role = Role::Assistant;
  agentkit::ResponseMeta meta;
  meta.finish_reason = textAt(reply, "stop_reason");
  agentkit::TokenUsage usage;
  if (const ojson* u = fieldOf(reply, "usage"); u && u->is_object()) {
    // The service counts cache reads and cache writes apart from input_tokens, so the prompt is
    // the sum of all three: 10 new, 200 read and 50 written give 260, of which 200 are cached.
    int64_t cache_read = UsageCount(*u, "cache_read_input_tokens");
    usage.prompt_tokens =
        UsageCount(*u, "input_tokens") + cache_read + UsageCount(*u, "cache_creation_input_tokens");
    usage.cached_tokens = cache_read;
    usage.completion_tokens = UsageCount(*u, "output_tokens");
  }
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  meta.usage = usage;
  msg.response_meta = std::move(meta);
  // A whole reply numbers its calls from 0. The message of a message_start event comes through
  // here too and leaves the stream's own counter alone.
  ToolCallCounter counter;
  if (const ojson* content = fieldOf(reply, "content"); content && content->is_array()) {
    for (const auto& block : *content) TRY(ConvContentBlockToMessage(block, msg, counter));
  }
  return msg;
}

// Each chunk holds only what its own event brought; the tool index is the one thing carried from
// event to event.
Result<std::optional<ChatMessage>> ConvStreamEvent(ToolCallCounter& counter,
                                                   const std::string& type, const ojson& event) {
  ChatMessage chunk;
  chunk.role = Role::Assistant;
  chunk.extra = json::object();
  if (type == "message_start") {
    static const ojson kNone = ojson::object();
    const ojson* m = fieldOf(event, "message");
    ASSIGN_OR_RETURN(ChatMessage msg, ConvOutputMessage(m ? *m : kNone));
    return std::optional<ChatMessage>(std::move(msg));
  }
  if (type == "content_block_start") {
    static const ojson kNone = ojson::object();
    const ojson* block = fieldOf(event, "content_block");
    // Without a content_block the empty object has no type and is refused as "(none)".
    TRY(ConvContentBlockToMessage(block ? *block : kNone, chunk, counter));
    return std::optional<ChatMessage>(std::move(chunk));
  }
  if (type == "content_block_delta") {
    // Static because delta below may be a reference to it.
    static const ojson kNone = ojson::object();
    const ojson* d = fieldOf(event, "delta");
    const ojson& delta = d ? *d : kNone;
    const std::string kind = textAt(delta, "type");
    // A delta kind not named here gives a chunk with nothing in it, not an error.
    if (kind == "text_delta") {
      chunk.content = textAt(delta, "text");
    } else if (kind == "input_json_delta") {
      // A fragment has no id or name, those came with the start. Its text is a piece of JSON that
      // need not parse alone, so it is passed on as it is.
      chunk.tool_calls.push_back(ToolEvent(false, "", "", textAt(delta, "partial_json"), counter));
    } else if (kind == "thinking_delta") {
      std::string thinking = textAt(delta, "thinking");
      chunk.extra[kThinkingKey] = thinking;
      chunk.reasoning_content = std::move(thinking);
    } else if (kind == "signature_delta") {
      // IsMessageEmpty calls a chunk with only this empty, yet without the signature the thinking
      // can't be replayed; whoever filters chunks has to keep it.
      chunk.extra[kThinkingSignatureKey] = textAt(delta, "signature");
    }
    return std::optional<ChatMessage>(std::move(chunk));
  }
  if (type == "content_block_stop" || type == "message_stop") return std::optional<ChatMessage>();
  if (type == "message_delta") {
    agentkit::ResponseMeta meta;
    if (const ojson* d = fieldOf(event, "delta")) meta.finish_reason = textAt(*d, "stop_reason");
    agentkit::TokenUsage usage;
    // Only the output count is read here, as the input counts are taken from message_start. The
    // total is left alone because this event gives just one half of it.
    if (const ojson* u = fieldOf(event, "usage"))
      usage.completion_tokens = UsageCount(*u, "output_tokens");
    meta.usage = usage;
    chunk.response_meta = std::move(meta);
    return std::optional<ChatMessage>(std::move(chunk));
  }
  return Fail(
      fmt::format("unknown stream event type: {}", type.empty() ? std::string("(none)") : type));
}

bool IsMessageEmpty(const ChatMessage& chunk) {
  if (!chunk.content.empty() || !chunk.tool_calls.empty() || !chunk.multi_content.empty()) {
    return false;
  }
  if (chunk.extra.is_object()) {
    auto it = chunk.extra.find(kThinkingKey);
    // Presence of the string is what counts, so a thinking block that starts with empty text is
    // not an empty chunk.
    if (it != chunk.extra.end() && it->is_string()) return false;
  }
  return true;
}

}  // namespace vantrel::providers::claude
