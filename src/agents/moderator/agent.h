// The moderator persona.
#pragma once

#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::moderator {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "moderator";
inline constexpr const char* kDescription = "会议主持人，负责引导讨论、指定发言成员并形成结论。";

// Members come in as tools, so the moderator gives someone the floor by calling a tool. The vector
// is taken by value, so a caller may move it in.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::Tool>> member_tools);

}  // namespace vantrel::agents::moderator
