#include "providers/ollama/ollama.h"

#include "common/text.h"
#include "providers/openai/chat_model.h"

namespace vantrel::providers::ollama {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  openai::OpenAIChatSettings s;
  s.TypeName = "Ollama";
  s.DefaultBaseURL = endpoints::kOllama;
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Ollama's own root (":11434") is a common entry; its chat-completions
  // protocol lives under /v1.
  if (!base.empty() && !text::EndsWith(base, "/v1")) base += "/v1";
  s.BaseURL = base;
  s.Model = cfg.Model;
  s.HTTPClient = HTTPClientWithHeaders(cfg.ExtraHeaders);
  ASSIGN_OR_RETURN(auto m, openai::NewChatModel(ctx, std::move(s)));
  return std::shared_ptr<platform::agentkit::ToolChatModel>(std::move(m));
}

}  // namespace vantrel::providers::ollama
