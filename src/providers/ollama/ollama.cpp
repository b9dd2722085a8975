#include "providers/ollama/ollama.h"

#include "common/text.h"
#include "providers/openai/chat_model.h"

namespace vantrel::providers::ollama {

std::string ServiceBaseURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Ollama's own root (":11434") is a common entry; its chat-completions
  // protocol lives under /v1.
  if (!base.empty() && !text::EndsWith(base, "/v1")) base += "/v1";
  return base;
}

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx,
                                                               const Config& cfg) {
  auto s = openai::AdapterSettings(cfg, "Ollama", endpoints::kOllama);
  s.APIKey.clear();  // a local service: the key is never sent
  s.BaseURL = ServiceBaseURL(cfg.BaseURL);
  return openai::NewToolChatModel(ctx, std::move(s));
}

Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg) {
  Config c = cfg;
  c.BaseURL = ServiceBaseURL(cfg.BaseURL);
  return ListOpenAIModels(ctx, c);
}

}  // namespace vantrel::providers::ollama
