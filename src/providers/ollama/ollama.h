// The Ollama adapter: the chat-completions protocol Ollama serves under /v1.
// The configured API key is never sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::ollama {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);
// The model list, from the same /v1 address the chat uses.
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg);

// base_url as configured, with /v1 added to Ollama's own root (":11434").
std::string ServiceBaseURL(std::string base_url);

}  // namespace vantrel::providers::ollama
