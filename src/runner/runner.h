// One runner per chat mode: the top agent of the mode in an AgentRunner with
// streaming on and a checkpoint store of its own, so that interrupted turns
// can resume. No two runners share a store.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/runner.h"

namespace vantrel::runner {

namespace ak = platform::agentkit;

using RunnerPtr = std::shared_ptr<ak::AgentRunner>;

// Team mode: the coordinator with every registry agent as a member tool.
Result<RunnerPtr> CreateTeamRunner(const Context& ctx);
// The planning agent with every registry agent as a sub-agent.
Result<RunnerPtr> CreateDeepAgentsRunner(const Context& ctx);
// The roundtable: one discussant per configured member, round after round.
Result<RunnerPtr> CreateLoopAgentRunner(const Context& ctx);
// The user's custom team under its moderator (or the built-in one).
Result<RunnerPtr> CreateCustomRunner(const Context& ctx);
// The unattended agent of scheduled jobs.
Result<RunnerPtr> CreateBackgroundTaskRunner(const Context& ctx);
// Any single agent.
RunnerPtr CreateAgentRunner(ak::Ptr<ak::RunnableAgent> agent);

}  // namespace vantrel::runner
