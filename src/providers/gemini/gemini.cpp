#include "providers/gemini/gemini.h"

#include "providers/openai/chat_model.h"

namespace vantrel::providers::gemini {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  openai::OpenAIChatSettings s;
  s.TypeName = "Gemini";
  s.DefaultBaseURL = endpoints::kGeminiOpenAI;
  s.APIKey = cfg.APIKey;
  s.Model = cfg.Model;
  s.HTTPClient = HTTPClientWithHeaders(cfg.ExtraHeaders);
  ASSIGN_OR_RETURN(auto m, openai::NewChatModel(ctx, std::move(s)));
  return std::shared_ptr<platform::agentkit::ToolChatModel>(std::move(m));
}

}  // namespace vantrel::providers::gemini
