/*
 * Builds the list of messages that goes to the model for a new user message. Recorded messages are
 * turned into model messages one by one, with a summary standing in for the oldest ones when there
 * is one. The final order is memory context, summary, history, and the new message last. Media
 * travel as typed parts, made by the same small builders whether they come from the history or
 * from a request. With debugging switched on, the finished list is also written to the log.
 */
#include "turn/input.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/text.h"
#include "log/log.h"
#include "memory/slot.h"

namespace vantrel::turn {

ak::ChatInputPart TextPart(std::string text) {
  ak::ChatInputPart p;
  p.type = ak::PartType::Text;
  p.text = std::move(text);
  return p;
}

ak::ChatInputPart ImageURLPart(std::string url, std::string detail) {
  ak::ChatInputPart p;
  p.type = ak::PartType::ImageURL;
  p.image = ak::MediaRef{std::move(url), std::nullopt, "", std::move(detail)};
  return p;
}

// Inline images share the part type of linked ones; what differs is that the data field is set and
// the URL is not.
ak::ChatInputPart ImageBase64Part(std::string data, std::string mime_type) {
  ak::ChatInputPart p;
  p.type = ak::PartType::ImageURL;
  p.image = ak::MediaRef{std::nullopt, std::move(data), std::move(mime_type), ""};
  return p;
}

namespace {
// The braces fill the fields by position: URL, inline data, MIME type, detail.
ak::MediaRef byURL(std::string url) { return ak::MediaRef{std::move(url), std::nullopt, "", ""}; }
}  // namespace

ak::ChatInputPart AudioURLPart(std::string url) {
  ak::ChatInputPart p;
  p.type = ak::PartType::AudioURL;
  p.audio = byURL(std::move(url));
  return p;
}

ak::ChatInputPart VideoURLPart(std::string url) {
  ak::ChatInputPart p;
  p.type = ak::PartType::VideoURL;
  p.video = byURL(std::move(url));
  return p;
}

ak::ChatInputPart FileURLPart(std::string url) {
  ak::ChatInputPart p;
  p.type = ak::PartType::FileURL;
  p.file = byURL(std::move(url));
  return p;
}

std::string ExtractTextFromParts(const std::vector<ak::ChatInputPart>& parts) {
  std::vector<std::string> texts;
  for (const auto& p : parts) {
    // Empty texts are skipped so that the join adds no extra spaces.
    if (p.type == ak::PartType::Text && !p.text.empty()) texts.push_back(p.text);
  }
  return text::Join(texts, " ");
}

// Returns "" without an active manager. The index is added for any query, while the search runs
// only for a query that is not empty; each block gets its marker line only if it has content.
std::string buildLayeredMemoryContext(const std::string& query) {
  auto mgr = memory::ActiveMemoryManager();
  if (!mgr) return "";
  std::string out;
  std::string index = mgr->GetL1Index();
  if (!index.empty()) out += "<!-- MEMORY L1 (Index) -->\n" + index + "\n";
  if (!query.empty()) {
    std::string relevant = mgr->SearchContext(query, 3);
    if (!relevant.empty()) out += "<!-- MEMORY L2/L3 (Relevant) -->\n" + relevant + "\n";
  }
  return out;
}

// A user message gives exactly one model message. Any other agent's message may give several, or
// none: text and reasoning are collected until a tool call or the end, and each tool call adds a
// pair of call and result.
std::vector<ak::ChatMessage> agentMessageToSchemaMessages(const eventlog::AgentMessage& message) {
  std::vector<ak::ChatMessage> out;
  if (message.AgentName == eventlog::kUserAgentName) {
    std::string txt;
    for (const auto& e : message.Events) {
      if (e.Type == eventlog::kMsgText) txt += e.Content;
    }
    if (!message.Contents.empty()) {
      std::vector<ak::ChatInputPart> parts;
      if (!txt.empty()) parts.push_back(TextPart(txt));
      // Parts of other types are dropped. If nothing is left and there is no text, the message
      // falls through to the plain form below.
      for (const auto& c : message.Contents) {
        if (c.Type == "image_url") {
          parts.push_back(ImageURLPart(c.URL, c.Detail.empty() ? "auto" : c.Detail));
        } else if (c.Type == "image_base64") {
          parts.push_back(ImageBase64Part(c.Base64Data, c.MIMEType));
        } else if (c.Type == "audio_url") {
          parts.push_back(AudioURLPart(c.URL));
        } else if (c.Type == "video_url") {
          parts.push_back(VideoURLPart(c.URL));
        }
      }
      if (!parts.empty()) {
        // The content stays empty because the text is already the first of the parts.
        ak::ChatMessage m = ak::UserMessage("");
        m.user_input_multi_content = std::move(parts);
        out.push_back(std::move(m));
        return out;
      }
    }
    // A single space stands in for missing text, so the plain message never has empty content.
    out.push_back(ak::UserMessage(txt.empty() ? " " : txt));
    return out;
  }

  std::string text_buf, reasoning_buf;
  // Moves on only when an ID has to be made, so two calls of a tool "read" without IDs become
  // call_compat_read_0 and call_compat_read_1.
  int counter = 0;
  auto flush = [&] {
    std::string t(text::TrimSpace(text_buf));
    std::string r(text::TrimSpace(reasoning_buf));
    // Both buffers are cleared before the early return, so leftover blanks do not run into the
    // next message.
    text_buf.clear();
    reasoning_buf.clear();
    // Reasoning alone is enough for a message; only when both are blank is nothing added.
    if (t.empty() && r.empty()) return;
    ak::ChatMessage m = ak::AssistantMessage(t);
    m.name = message.AgentName;
    m.reasoning_content = r;
    out.push_back(std::move(m));
  };
  for (const auto& e : message.Events) {
    if (e.Type == eventlog::kMsgText) {
      text_buf += e.Content;
    } else if (e.Type == eventlog::kMsgReasoning) {
      reasoning_buf += e.Content;
    } else if (e.Type == eventlog::kMsgError) {
      // Errors and actions join the text buffer, so they keep their place between the texts around
      // them.
      text_buf += fmt::format("[错误] {}\n", e.Content);
    } else if (e.Type == eventlog::kMsgAction && e.Action) {
      text_buf += fmt::format("[{}] {}\n", e.Action->ActionType, e.Action->Content);
    } else if (e.Type == eventlog::kMsgToolCall && e.ToolCall) {
      // What was said before the call must be added first, or it would end up behind the call and
      // its result.
      flush();
      const auto& rec = *e.ToolCall;
      std::string id = rec.ID;
      if (id.empty()) id = fmt::format("call_compat_{}_{}", rec.Name, counter++);
      ak::MessageToolCall call;
      call.id = id;
      call.type = "function";
      call.function.name = rec.Name;
      call.function.arguments = rec.Arguments;
      call.extra = rec.Extra;  // sent back as the service gave it
      out.push_back(ak::AssistantMessage("", {call}));
      // The result follows its call directly and uses the same ID, made up or recorded, because
      // the ID is what links the two.
      out.push_back(ak::ToolMessage(rec.Result, id, rec.Name));
    }
  }
  // Adds what came after the last tool call; without this it would be lost.
  flush();
  return out;
}

// A summary with a positive count replaces that many messages from the front. With 10 messages and
// a count of 6, the summary comes first and messages 6 to 9 (counted from 0) are converted. With
// an empty summary or a count of 0, all messages are converted.
std::vector<ak::ChatMessage> buildHistoryMessages(const eventlog::HistoryRecorder& recorder) {
  auto messages = recorder.GetMessages();
  auto [summary, n] = recorder.GetSummary();
  std::vector<ak::ChatMessage> out;
  size_t start = 0;
  if (!summary.empty() && n > 0) {
    out.push_back(ak::SystemMessage("## 对话历史摘要\n" + summary +
                                    "\n\n以上对话均已处理完毕，请仅回答用户当前的最新问题。"));
    // A count past the finished messages covers all of them.
    start = std::min(static_cast<size_t>(n), messages.size());
  }
  for (size_t i = start; i < messages.size(); ++i) {
    auto conv = agentMessageToSchemaMessages(messages[i]);
    for (auto& m : conv) out.push_back(std::move(m));
  }
  return out;
}

std::string truncatePreview(std::string_view s, size_t n) {
  // Line breaks become spaces before the cut, so a preview stays on one log line; "\r\n" gives two
  // spaces. The limit counts characters, not bytes.
  std::string t = text::ReplaceAll(text::ReplaceAll(s, "\n", " "), "\r", " ");
  return text::TruncateRunes(t, n);
}

bool debugContextEnabled() { return env::Get("VANTREL_DEBUG_CONTEXT") == "1"; }

std::vector<std::string> formatMessagesLog(std::string_view label,
                                           const std::vector<ak::ChatMessage>& messages) {
  size_t chars = 0;
  // Adds up bytes of content and reasoning only, so tool arguments and media parts are not in the
  // total, and a Chinese character counts as three.
  for (const auto& m : messages) chars += m.content.size() + m.reasoning_content.size();
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[{}] 共 {} 条消息, 约 {} 字符", label, messages.size(), chars));
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    size_t num = i + 1;
    if (!m.tool_calls.empty()) {
      // A message with several calls gives one line per call, all under the same message number,
      // and no line for its own content.
      for (const auto& tc : m.tool_calls) {
        std::string call = tc.function.arguments.empty()
                               ? tc.function.name
                               : tc.function.name + "(" + tc.function.arguments + ")";
        lines.push_back(
            fmt::format("  [{}] {:<10} | {}", num, "tool_call", truncatePreview(call, 160)));
      }
      continue;
    }
    if (m.role == ak::Role::Tool) {
      lines.push_back(fmt::format("  [{}] {:<10} | {}{}", num, "tool_result",
                                  truncatePreview(m.content, 120), ""));
      continue;
    }
    std::string extras;
    if (!m.reasoning_content.empty()) {
      extras += fmt::format(" reasoning={}chars", text::RuneCount(m.reasoning_content));
    }
    // Such messages may have empty content, so the number of parts shows that they still carry
    // something.
    if (!m.user_input_multi_content.empty()) {
      extras += fmt::format(" multimodal_parts={}", m.user_input_multi_content.size());
    }
    if (!m.name.empty()) extras += fmt::format(" name={}", m.name);
    lines.push_back(fmt::format("  [{}] {:<10} | {}{}", num, ak::RoleName(m.role),
                                truncatePreview(m.content, 120), extras));
  }
  return lines;
}

namespace {

void logMessages(std::string_view label, const std::vector<ak::ChatMessage>& messages) {
  // The line is passed as an argument, not as the format, because message text may contain braces.
  for (const auto& line : formatMessagesLog(label, messages)) log::Debugf("{}", line);
}

// block: the memory context of the new message, "" for none.
std::vector<ak::ChatMessage> assemble(const eventlog::HistoryRecorder& recorder, std::string block,
                                      ak::ChatMessage last, std::string_view label) {
  std::vector<ak::ChatMessage> out;
  if (!block.empty()) out.push_back(ak::UserMessage(std::move(block)));
  for (auto& m : buildHistoryMessages(recorder)) out.push_back(std::move(m));
  out.push_back(std::move(last));
  // Logging comes after the last message is added, so the log shows the complete list in its final
  // order.
  if (debugContextEnabled()) logMessages(label, out);
  return out;
}

}  // namespace

std::vector<ak::ChatMessage> BuildInputMessages(const eventlog::HistoryRecorder& recorder,
                                                std::string user_text) {
  // Made in its own statement because the next one moves the text away. Inside one call the order
  // of the arguments is not fixed, and the search could see an emptied string.
  std::string block = buildLayeredMemoryContext(user_text);
  return assemble(recorder, std::move(block), ak::UserMessage(std::move(user_text)),
                  "BuildInputMessages");
}

std::vector<ak::ChatMessage> BuildMultimodalInputMessages(const eventlog::HistoryRecorder& recorder,
                                                          const std::string& user_text,
                                                          std::vector<ak::ChatInputPart> parts) {
  // The text serves only the memory search here. The message holds just the parts, so text meant
  // for the model has to be among them.
  ak::ChatMessage last = ak::UserMessage("");
  last.user_input_multi_content = std::move(parts);
  return assemble(recorder, buildLayeredMemoryContext(user_text), std::move(last),
                  "BuildMultimodalInputMessages");
}

// Keeps the order of the parts and drops those of unknown type, so the result can be shorter than
// the input or empty.
std::vector<ak::ChatInputPart> convertContentParts(const std::vector<ContentPart>& parts) {
  std::vector<ak::ChatInputPart> out;
  for (const auto& p : parts) {
    if (p.Type == "text") {
      out.push_back(TextPart(p.Text));
    } else if (p.Type == "image_url") {
      // Only "low" and "high" pass through; anything else, including an empty detail, becomes
      // "auto".
      std::string detail = (p.Detail == "low" || p.Detail == "high") ? p.Detail : "auto";
      out.push_back(ImageURLPart(p.URL, detail));
    } else if (p.Type == "image_base64") {
      // A missing MIME type is taken as PNG.
      out.push_back(ImageBase64Part(p.Base64Data, p.MIMEType.empty() ? "image/png" : p.MIMEType));
    } else if (p.Type == "audio_url") {
      out.push_back(AudioURLPart(p.URL));
    } else if (p.Type == "video_url") {
      out.push_back(VideoURLPart(p.URL));
    } else if (p.Type == "file_url") {
      out.push_back(FileURLPart(p.URL));
    }
  }
  return out;
}

}  // namespace vantrel::turn
