/*
 * Makes the Qwen chat model from the shared OpenAI-compatible one, handing it Qwen's name and
 * endpoint.
 */
#include "providers/qwen/qwen.h"

#include "providers/openai/chat_model.h"

namespace vantrel::providers::qwen {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  return openai::NewToolChatModel(ctx, openai::AdapterSettings(cfg, "Qwen", endpoints::kQwen));
}

}  // namespace vantrel::providers::qwen
