// The Qwen adapter: DashScope's compatible-mode chat-completions protocol.
#pragma once

#include <memory>

#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::qwen {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);

}  // namespace vantrel::providers::qwen
