// The tasker persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::tasker {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "tasker";
inline constexpr const char* kDescription = "后台任务执行器，独立完成定时任务中的检索、分析、命令和文件操作。";

// Unattended: its shell tool refuses dangerous commands instead of asking.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::tasker
