// An agent used as a tool: the call runs the agent on the request, its events
// join the caller's run (internal events), its final assistant text is the
// result, and its interrupts nest under the call's interrupt point.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

// Name and description are the agent's; the schema is {"request": string}.
// Arguments that are not such an object are taken whole as the request.
Ptr<InvokableTool> AgentAsTool(const Context& ctx, Ptr<Agent> agent);

// One such call, for tools that pick the agent themselves (task delegation):
// runs `agent` on UserMessage(request) with the caller's streaming flag, or
// resumes it when this call was interrupted with a saved member state.
ToolOutcome<std::string> RunAgentAsToolCall(const Context& tool_ctx, const Ptr<Agent>& agent,
                                            const std::string& request);

}  // namespace vantrel::platform::agentkit
