// The coder persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::coder {

namespace ak = platform::agentkit;

// agentModelKey compares against this text to choose CoderModel; under a changed name the default
// model is used.
inline constexpr const char* kName = "coder";
inline constexpr const char* kDescription = "软件工程师，负责代码实现、调试、重构和工程验证。";

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::coder
