/*
 * Builds the OpenRouter chat model from the shared OpenAI-compatible one, handing it OpenRouter's
 * type name and endpoint.
 */
#include "providers/openrouter/openrouter.h"

#include "providers/openai/chat_model.h"

namespace vantrel::providers::openrouter {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  return openai::NewToolChatModel(ctx, openai::AdapterSettings(cfg, "OpenRouter", endpoints::kOpenRouter));
}

}  // namespace vantrel::providers::openrouter
