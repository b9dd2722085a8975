// The generalist persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::generalist {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "generalist";
inline constexpr const char* kDescription = "通用执行助手，负责综合命令、文件、搜索和文档工具完成开放任务。";

// The caller supplies just the context; name and description come from the two constants above,
// and neither model nor members can be chosen here.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::generalist
