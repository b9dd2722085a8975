// The skills middleware: the framework's skill hook over the skills folder of
// the application directory.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"

namespace vantrel::agents::middlewares::skills {

namespace ak = platform::agentkit;

Result<ak::Ptr<ak::AgentHooks>> New(const Context& ctx);

// The same over another folder (tests, other stores).
Result<ak::Ptr<ak::AgentHooks>> NewWithDir(const Context& ctx, const std::string& dir);

}  // namespace vantrel::agents::middlewares::skills
