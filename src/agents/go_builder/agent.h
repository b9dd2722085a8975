// The go_builder persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::go_builder {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "go_builder";
inline constexpr const char* kDescription = "脚本/独立工具构建专家，专门构建可执行工具。";

// Built with its own researcher as the member tool "researcher"; without it
// when that researcher cannot be built.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::go_builder
