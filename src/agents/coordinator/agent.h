// The coordinator persona.
#pragma once

#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::coordinator {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "coordinator";
inline constexpr const char* kDescription = "核心工程智能体，直接完成常规工程任务，并按需指派专业成员。";

// The member tools come first, then the tools of its groups.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::Tool>> member_tools);

}  // namespace vantrel::agents::coordinator
