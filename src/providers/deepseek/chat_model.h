// The DeepSeek chat model (kind deepseek): request building of its own over
// our DeepSeek client, replies and stream chunks turned into messages with
// reasoning text, tool calls and token usage, and its own model callbacks. A
// streamed reply is read on the caller's thread as it pulls.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "providers/config.h"
#include "providers/deepseek/client.h"
#include "providers/deepseek/request.h"

namespace vantrel::providers::deepseek {

class ChatModel final : public agentkit::ToolChatModel {
 public:
  ChatModel(std::shared_ptr<const Client> cli, std::shared_ptr<const ChatModelConfig> conf)
      : cli_(std::move(cli)), conf_(std::move(conf)) {}

  // In place, so not beside calls of the same model; WithTools makes a copy.
  Status BindForcedTools(std::vector<agentkit::ToolInfo> tools);
  Status BindTools(std::vector<agentkit::ToolInfo> tools);
  Result<agentkit::ChatMessage> Generate(const Context& ctx,
                                         const std::vector<agentkit::ChatMessage>& input,
                                         const agentkit::ModelCallOptions& opts = {}) override;
  std::string GetType() const override { return "DeepSeek"; }
  bool IsCallbacksEnabled() const override { return true; }
  Result<agentkit::ChatStream> Stream(const Context& ctx,
                                      const std::vector<agentkit::ChatMessage>& input,
                                      const agentkit::ModelCallOptions& opts = {}) override;
  Result<std::shared_ptr<agentkit::ToolChatModel>> WithTools(
      std::vector<agentkit::ToolInfo> tools) const override;

  const Client& Cli() const { return *cli_; }

 private:
  BoundTools bound() const { return BoundTools{&tools_, &raw_tools_, tool_choice_}; }
  Status bind(std::vector<agentkit::ToolInfo> tools, agentkit::ToolChoice choice);

  std::shared_ptr<const Client> cli_;
  std::shared_ptr<const ChatModelConfig> conf_;
  std::vector<json> tools_;
  std::vector<agentkit::ToolInfo> raw_tools_;
  std::optional<agentkit::ToolChoice> tool_choice_;
};

// The registry's factory: key, base URL, model and timeout from cfg, and a
// client carrying cfg's extra headers.
Result<std::shared_ptr<agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);
Result<std::shared_ptr<ChatModel>> NewChatModel(const Context& ctx, ChatModelConfig conf);

}  // namespace vantrel::providers::deepseek
