// Context compression for an agent: the framework's summariser, plus handing
// each summary to the session history and telling the user about it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/model.h"

namespace vantrel::agents::middlewares::summary {

namespace ak = platform::agentkit;

struct Config {
  int64_t MaxTokensBeforeSummary = 0;  // 0 or less: 819200
  ak::Ptr<ak::ToolChatModel> Model;
};

// Fails with "config is nil" or "model is nil".
Result<ak::Ptr<ak::AgentHooks>> New(const Context& ctx, const Config* config);

// What the compression callback does after each compression: hands the
// summary to qlevent::PersistSummary and tells the user; exposed so the
// behaviour can be checked without a model run.
Status OnSummarized(const Context& ctx, const ak::AgentState& after);

}  // namespace vantrel::agents::middlewares::summary
