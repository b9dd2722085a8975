#include "providers/ark/ark.h"

#include "providers/openai/chat_model.h"

namespace vantrel::providers::ark {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg) {
  return openai::NewToolChatModel(ctx, openai::AdapterSettings(cfg, "Ark", endpoints::kArk));
}

}  // namespace vantrel::providers::ark
