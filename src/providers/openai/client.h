// The chat-completions client behind every OpenAI-compatible model: it builds
// the request, sends it through the shared HTTP client and turns the reply
// (JSON or an event stream with tool-call deltas) into chat messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"
#include "platform/http/client.h"

namespace vantrel::providers::openai {

namespace agentkit = platform::agentkit;

// The error record of a failed request.
struct APIError {
  json Code;  // as the service sent it; null when absent
  std::string Message;
  std::optional<std::string> Param;
  std::string Type;
  std::string HTTPStatus;  // "429 Too Many Requests"
  int HTTPStatusCode = 0;  // 0 when the error came without an HTTP status

  // "error, status code: %d, status: %s, message: %s" with a status, else
  // the message alone.
  std::string Error() const;
  // "code" left out when null, "param" when absent.
  ojson ToJSON() const;
};

// Errors made from an APIError carry kAPIError; their text is APIError::Error().
vantrel::Error MakeError(const APIError& e);

struct AudioSettings {
  std::string format;
  std::string voice;
};

// Everything the client sends besides messages and tools; unset fields are
// left out of the request, so the service's defaults apply.
struct OpenAIChatSettings {
  std::string APIKey;
  std::chrono::milliseconds Timeout{0};
  std::optional<platform::http::Client> HTTPClient;
  bool ByAzure = false;
  std::function<std::string(const std::string&)> AzureModelMapperFunc;
  std::string BaseURL;
  std::string APIVersion;
  std::string Model;
  std::optional<int> MaxTokens;
  std::optional<int> MaxCompletionTokens;
  std::optional<float> Temperature;
  std::optional<float> TopP;
  std::vector<std::string> Stop;
  std::optional<float> PresencePenalty;
  std::optional<json> ResponseFormat;
  std::optional<int> Seed;
  std::optional<float> FrequencyPenalty;
  std::map<std::string, int> LogitBias;
  std::optional<std::string> User;
  std::map<std::string, json> ExtraFields;
  std::string ReasoningEffort;
  std::vector<std::string> Modalities;
  std::optional<AudioSettings> Audio;

  // Not sent: the name the model reports to callbacks, and the base URL used
  // when BaseURL is empty.
  std::string TypeName = "OpenAI";
  std::string DefaultBaseURL = "https://api.openai.com/v1";
};

// A long message text left out of a request document, and its placeholder
// there (see ChatClient::Generate).
struct HeldText {
  std::string placeholder;
  const std::string* text;
};

class ChatClient {
 public:
  explicit ChatClient(OpenAIChatSettings settings);

  Result<agentkit::ChatMessage> Generate(const Context& ctx,
                                         const std::vector<agentkit::ChatMessage>& input,
                                         const agentkit::ModelCallOptions& opts) const;
  // Returns once the reply's head arrived; an error status is an error here.
  Result<agentkit::ChatStream> Stream(const Context& ctx,
                                      const std::vector<agentkit::ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts) const;

  // A copy bound to the tools (tool choice: the model decides).
  Result<std::shared_ptr<ChatClient>> WithTools(std::vector<agentkit::ToolInfo> tools) const;
  Status BindTools(std::vector<agentkit::ToolInfo> tools);
  Status BindForcedTools(std::vector<agentkit::ToolInfo> tools);

  const std::string& TypeName() const { return settings_.TypeName; }
  // Where the requests for model go.
  std::string EndpointURL(const std::string& model) const;
  // The request body as it would be sent (for tests and diagnostics).
  Result<json> BuildRequest(const std::vector<agentkit::ChatMessage>& input,
                            const agentkit::ModelCallOptions& opts, bool stream) const;

 private:
  // held_texts: when given, long message texts stay out of the document
  // (placeholders in their place) and are listed there.
  Result<json> buildRequest(const std::vector<agentkit::ChatMessage>& input,
                            const agentkit::ModelCallOptions& opts, bool stream,
                            std::vector<HeldText>* held_texts) const;
  // The document is sent as its dump, with the held texts in their places.
  Result<platform::http::Response> send(const Context& ctx, json body,
                                        const std::vector<HeldText>& held) const;

  OpenAIChatSettings settings_;
  platform::http::Client http_;
  mutable std::mutex mu_;  // guards the bound tools
  std::vector<agentkit::ToolInfo> tools_;
  std::optional<agentkit::ToolChoice> tool_choice_;
};

// Turns one reply body with a failure status into an APIError.
APIError ParseAPIError(int status_code, const std::string& status, const std::string& body);

}  // namespace vantrel::providers::openai
