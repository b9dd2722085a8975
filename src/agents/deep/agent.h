// The deep persona.
#pragma once

#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::deep {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "deep_researcher";
inline constexpr const char* kDescription = "深度研究智能体，负责深入分析问题并协调多个成员解决复杂任务。";

// The planning agent of the framework, with the given sub-agents.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::RunnableAgent>> sub_agents);

}  // namespace vantrel::agents::deep
