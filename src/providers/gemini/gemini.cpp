/*
 * Sets up the shared OpenAI-compatible model under the Gemini name; emptying BaseURL leaves the
 * default address handed to AdapterSettings in force.
 */
#include "providers/gemini/gemini.h"

#include "providers/openai/chat_model.h"

namespace vantrel::providers::gemini {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  auto s = openai::AdapterSettings(cfg, "Gemini", endpoints::kGeminiOpenAI);
  s.BaseURL.clear();  // always the service's own address
  return openai::NewToolChatModel(ctx, std::move(s));
}

}  // namespace vantrel::providers::gemini
