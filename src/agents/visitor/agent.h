// The visitor persona.
#pragma once


#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents::visitor {

namespace ak = platform::agentkit;

inline constexpr const char* kName = "remote";
inline constexpr const char* kDescription = "远程运维专家，负责通过 SSH 管理服务器、执行命令和传输文件。";

// The SSH agent over agents.ssh_visitor; the password stays out of the prompt.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx);

}  // namespace vantrel::agents::visitor
