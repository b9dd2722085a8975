// The analyst persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::analyst {

namespace ak = platform::agentkit;

// agentModelKey compares against this text to choose AnalystModel; under a changed name the agent
// would get the default model.
inline constexpr const char* kName = "analyst";
inline constexpr const char* kDescription = "数据分析师，负责使用表格、脚本和文档工具提取洞察。";

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::analyst
