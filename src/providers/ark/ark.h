// The Volcengine Ark adapter: Ark's chat-completions protocol under /api/v3.
#pragma once

#include <memory>

#include "platform/agentkit/model.h"
#include "providers/config.h"

namespace vantrel::providers::ark {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx, const Config& cfg);

}  // namespace vantrel::providers::ark
