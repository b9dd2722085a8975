// The DeepSeek model's settings, the message extras that carry its own values
// through the framework's messages, and the building of one request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/tool.h"
#include "platform/http/client.h"

namespace vantrel::providers::deepseek {

namespace agentkit = platform::agentkit;

// Zero values are left out of the request.
struct ChatModelConfig {
  std::string APIKey;
  // 0 or less: the client's default (300 s).
  std::chrono::nanoseconds Timeout{0};
  std::optional<platform::http::Client> HTTPClient;
  // A "/" is appended when missing.
  std::string BaseURL;
  // Empty: "chat/completions".
  std::string Path;
  std::string Model;
  int MaxTokens = 0;
  float Temperature = 0;
  float TopP = 0;
  std::vector<std::string> Stop;
  float PresencePenalty = 0;
  std::string ResponseFormatType;
  float FrequencyPenalty = 0;
  bool LogProbs = false;
  int TopLogProbs = 0;
};

// The reasoning text of a reply, kept where only the extras survive and sent
// back with later requests.
inline constexpr const char* kReasoningContentKey = "_vantrel_deepseek_reasoning_content";
// A boolean here, whichever its value, sends the message as an assistant
// prefix to be completed.
inline constexpr const char* kPrefixKey = "_vantrel_deepseek_prefix";

bool HasPrefix(const agentkit::ChatMessage& m);
std::optional<std::string> GetReasoningContent(const agentkit::ChatMessage& m);
// Into the extras (made when missing) and the reasoning field.
void SetReasoningContent(agentkit::ChatMessage& m, const std::string& reasoning);

// What request building reads of a model.
struct BoundTools {
  const std::vector<json>* tools = nullptr;  // request form
  const std::vector<agentkit::ToolInfo>* raw = nullptr;
  std::optional<agentkit::ToolChoice> choice;
};

struct BuiltRequest {
  json body;
  // For the callbacks: the messages, and the settings, tools and tool choice
  // the request carries.
  agentkit::CallbackInput input;
};

Result<BuiltRequest> GenerateRequest(const ChatModelConfig& conf, const BoundTools& bound,
                                     const std::vector<agentkit::ChatMessage>& messages,
                                     const agentkit::ModelCallOptions& opts);
// The same request, streamed.
Result<BuiltRequest> GenerateStreamRequest(const ChatModelConfig& conf, const BoundTools& bound,
                                           const std::vector<agentkit::ChatMessage>& messages,
                                           const agentkit::ModelCallOptions& opts);

Result<json> ToDeepSeekMessage(const agentkit::ChatMessage& m);
Result<std::vector<json>> ToTools(const std::vector<agentkit::ToolInfo>& tools);

}  // namespace vantrel::providers::deepseek
