// The model input of a chat turn: the memory block, the history summary, the
// history turned back into model messages, and the new user message (its
// content parts made the model's). Nothing is trimmed here; keeping the
// context small is the summary middleware's job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eventlog/recorder.h"
#include "platform/agentkit/message.h"

namespace vantrel::turn {

namespace ak = platform::agentkit;

// One multimodal part of a chat request, as the history keeps it.
using eventlog::ContentPart;

// The input of a turn whose new message is plain text.
std::vector<ak::ChatMessage> BuildInputMessages(const eventlog::HistoryRecorder& recorder,
                                                std::string user_text);
// The same with a multi-part new message; user_text is only the memory query.
std::vector<ak::ChatMessage> BuildMultimodalInputMessages(const eventlog::HistoryRecorder& recorder,
                                                          const std::string& user_text,
                                                          std::vector<ak::ChatInputPart> parts);
// The model's parts of a request's parts; a part of an unknown type is dropped.
std::vector<ak::ChatInputPart> convertContentParts(const std::vector<ContentPart>& parts);
// The non-empty texts of the text parts joined with one blank.
std::string ExtractTextFromParts(const std::vector<ak::ChatInputPart>& parts);

ak::ChatInputPart TextPart(std::string text);
ak::ChatInputPart ImageURLPart(std::string url, std::string detail);
ak::ChatInputPart ImageBase64Part(std::string data, std::string mime_type);
ak::ChatInputPart AudioURLPart(std::string url);
ak::ChatInputPart VideoURLPart(std::string url);
ak::ChatInputPart FileURLPart(std::string url);

// Exposed for tests.
std::string buildLayeredMemoryContext(const std::string& query);
std::vector<ak::ChatMessage> buildHistoryMessages(const eventlog::HistoryRecorder& recorder);
std::vector<ak::ChatMessage> agentMessageToSchemaMessages(const eventlog::AgentMessage& message);
std::string truncatePreview(std::string_view text, size_t n);
bool debugContextEnabled();
// The lines logMessages writes.
std::vector<std::string> formatMessagesLog(std::string_view label,
                                           const std::vector<ak::ChatMessage>& messages);

}  // namespace vantrel::turn
