// The Gemini adapter: the Gemini Developer API (not Vertex AI) through its
// chat-completions protocol. The endpoint is fixed; a configured base URL is
// not used.
#pragma once

#include <memory>

#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::gemini {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);

}  // namespace vantrel::providers::gemini
