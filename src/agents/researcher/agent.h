// The researcher persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::researcher {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "researcher";
inline constexpr const char* kDescription = "网络研究员，负责检索、抓取、交叉验证和整理时效信息。";

// Calls the builder anew each time, so sharing one instance is up to the caller; the prompt needs
// no template variables.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::researcher
