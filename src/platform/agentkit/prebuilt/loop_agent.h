// A loop agent runs its sub-agents in order, round after round, as in a
// roundtable discussion: each sub-agent sees the loop's input and every
// contribution so far (its own as its own assistant messages, the others' as
// user messages headed with the speaker's name).
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::platform::agentkit {

// The rounds of a loop configured with 0 or less: an unlimited discussion
// would spend model calls until cancelled.
inline constexpr int kDefaultLoopRounds = 5;

struct LoopAgentConfig {
  std::string name;
  std::string description;
  std::vector<Ptr<Agent>> sub_agents;
  int max_iterations = 0;  // rounds; 0 or less: kDefaultLoopRounds
};

// The loop ends after its rounds, or at the first error, exit, break-loop
// request or interrupt of a sub-agent, all of which are passed on. Its
// events' run paths start with the loop's name. On an interrupt the loop's
// state ({round, index, contributions, the loop's input, child}) goes into the event, and a
// resume continues inside the interrupted sub-agent.
// Fails with "loop agent name is required" or "loop agent needs at least one
// sub-agent".
Result<Ptr<Agent>> NewLoopAgent(const Context& ctx, LoopAgentConfig config);

}  // namespace vantrel::platform::agentkit
