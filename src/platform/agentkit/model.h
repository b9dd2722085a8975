// The chat model contract every provider implements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

enum class ToolChoice : uint8_t {
  Auto,      // the model decides
  None,      // no tool calls
  Required,  // at least one tool call
};

struct ModelCallOptions {
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<int> max_tokens;
  std::vector<std::string> stop;
  // Overrides the bound tools for this call; present but empty means none.
  std::optional<std::vector<ToolInfo>> tools;
  std::optional<ToolChoice> tool_choice;
  std::vector<std::string> allowed_tool_names;
};

class ToolChatModel {
 public:
  virtual ~ToolChatModel() = default;

  virtual Result<ChatMessage> Generate(const Context& ctx, const std::vector<ChatMessage>& input,
                                       const ModelCallOptions& opts = {}) = 0;
  // The returned stream must end promptly once ctx is done (Pipe does this).
  virtual Result<ChatStream> Stream(const Context& ctx, const std::vector<ChatMessage>& input,
                                    const ModelCallOptions& opts = {}) = 0;
  // A new model bound to the tools; the receiver is unchanged.
  virtual Result<std::shared_ptr<ToolChatModel>> WithTools(std::vector<ToolInfo> tools) const = 0;

  // A short type name for callbacks ("OpenAI", "Anthropic", ...).
  virtual std::string GetType() const { return {}; }
  // True when the model reports its own calls to the callback handlers.
  virtual bool IsCallbacksEnabled() const { return false; }
};

}  // namespace vantrel::platform::agentkit
