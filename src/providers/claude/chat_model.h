// The chat model of the Anthropic Messages API (the kinds claude and
// anthropic), also for services that offer that API under their own base URL.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/model.h"
#include "providers/claude/messages_client.h"
#include "providers/config.h"

namespace vantrel::providers::claude {

namespace agentkit = platform::agentkit;

// The reply limit when neither the call nor the model entry gives one: the
// API requires the field, and 0 fails every request.
inline constexpr int64_t kDefaultMaxTokens = 4096;

// What the prompt cache marks ask for.
inline constexpr const char* kCacheTTL = "1h";

struct ClaudeConfig {
  std::string APIKey;
  std::optional<std::string> BaseURL;  // absent: ANTHROPIC_BASE_URL, else the public API
  std::string Model;                   // empty: ANTHROPIC_MODEL
  int64_t MaxTokens = 0;               // 0: kDefaultMaxTokens
  std::optional<platform::http::Client> HTTPClient;
};

class ChatModel final : public agentkit::ToolChatModel {
 public:
  ChatModel(std::shared_ptr<const MessagesClient> cli, std::string model, int64_t max_tokens);
  ChatModel(const ChatModel& other);

  // Bind to the receiver itself: the model decides, or a tool must be called.
  Status BindForcedTools(std::vector<agentkit::ToolInfo> tools);
  Status BindTools(std::vector<agentkit::ToolInfo> tools);
  Result<agentkit::ChatMessage> Generate(const Context& ctx,
                                         const std::vector<agentkit::ChatMessage>& input,
                                         const agentkit::ModelCallOptions& opts = {}) override;
  std::string GetType() const override { return "Claude"; }
  bool IsCallbacksEnabled() const override { return true; }
  Result<agentkit::ChatStream> Stream(const Context& ctx,
                                      const std::vector<agentkit::ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts = {}) override;
  Result<std::shared_ptr<agentkit::ToolChatModel>> WithTools(
      std::vector<agentkit::ToolInfo> tools) const override;

  // The request of one call as it would be sent (without "stream").
  Result<ojson> BuildRequest(const std::vector<agentkit::ChatMessage>& input,
                             const agentkit::ModelCallOptions& opts) const;
  const MessagesClient& Client() const { return *cli_; }
  const std::string& Model() const { return model_; }

 private:
  struct Bound {
    std::vector<ojson> tools;
    std::vector<agentkit::ToolInfo> orig_tools;
    std::optional<agentkit::ToolChoice> tool_choice;
  };
  Bound bound() const;
  Status bind(std::vector<agentkit::ToolInfo> tools, agentkit::ToolChoice choice);
  // The settings, tools and tool choice a call carries, as the handlers see them.
  agentkit::ModelCallOptions callbackOptions(const agentkit::ModelCallOptions& opts) const;

  std::shared_ptr<const MessagesClient> cli_;
  int64_t max_tokens_;
  std::string model_;
  mutable std::mutex mu_;  // guards bound_: BindTools changes it in place
  Bound bound_;
};

// Tool definitions in request form: name, description and an object input
// schema with the parameters' properties and required names.
Result<std::vector<ojson>> ToAnthropicToolParam(const std::vector<agentkit::ToolInfo>& tools);

// The registry's factory: key, base URL, model and reply limit from cfg, and
// a client carrying cfg's extra headers.
Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);
// Fails when no model is named by the settings nor ANTHROPIC_MODEL.
Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, ClaudeConfig cfg);

}  // namespace vantrel::providers::claude
