// The OpenAI-compatible chat model: the kinds openai, moonshot, zhipu,
// chatglm, baichuan, minimax, yi and openai-compatible, and the base of the
// service adapters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "providers/config.h"
#include "providers/openai/client.h"

namespace vantrel::providers::openai {

class ChatModel final : public agentkit::ToolChatModel {
 public:
  explicit ChatModel(std::shared_ptr<ChatClient> cli) : cli_(std::move(cli)) {}

  // Bind to the receiver itself: the model decides, or a tool must be called.
  Status BindForcedTools(std::vector<agentkit::ToolInfo> tools);
  Status BindTools(std::vector<agentkit::ToolInfo> tools);
  Result<agentkit::ChatMessage> Generate(const Context& ctx,
                                         const std::vector<agentkit::ChatMessage>& input,
                                         const agentkit::ModelCallOptions& opts = {}) override;
  std::string GetType() const override { return cli_->TypeName(); }
  bool IsCallbacksEnabled() const override { return true; }
  Result<agentkit::ChatStream> Stream(const Context& ctx,
                                      const std::vector<agentkit::ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts = {}) override;
  Result<std::shared_ptr<agentkit::ToolChatModel>> WithTools(
      std::vector<agentkit::ToolInfo> tools) const override;

  const ChatClient& Client() const { return *cli_; }

 private:
  std::shared_ptr<ChatClient> cli_;
};

// The registry's factory: key, base URL and model from cfg, and a client
// carrying cfg's extra headers.
Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);
Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, OpenAIChatSettings settings);

// What a service adapter starts from: cfg's key, base URL, model and extra
// headers under the service's own name and default address.
OpenAIChatSettings AdapterSettings(const Config& cfg, std::string type_name, std::string default_base_url);
// NewChatModel, as the registry's model interface.
Result<std::shared_ptr<agentkit::ToolChatModel>> NewToolChatModel(const Context& ctx,
                                                                 OpenAIChatSettings settings);

// An error that is, or wraps, an API error record becomes that record alone
// (outer texts dropped); any other error is returned unchanged.
Error ConvOrigAPIError(Error err);

}  // namespace vantrel::providers::openai
