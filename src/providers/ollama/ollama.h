// The Ollama adapter: the chat-completions protocol Ollama serves under /v1.
// The configured API key is never sent.
#pragma once

#include <memory>

#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::ollama {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);

}  // namespace vantrel::providers::ollama
