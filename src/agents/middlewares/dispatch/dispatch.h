// Parallel dispatch: gives an agent the tool `dispatch_tasks`, which hands a
// list of independent sub-tasks to fresh general-purpose sub-agents. The user
// approves the batch once; the sub-agents then run unattended with every tool
// operation approved, at most a few at a time, each under a time limit, and
// report their progress as "dispatch_progress" events.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::middlewares::dispatch {

namespace ak = platform::agentkit;

inline constexpr std::string_view kToolName = "dispatch_tasks";
inline constexpr int kDefaultMaxConcurrency = 3;
inline constexpr std::chrono::nanoseconds kDefaultTaskTimeout = std::chrono::minutes(30);

struct Config {
  ak::Ptr<ak::ToolChatModel> Model;         // every sub-agent's model; required
  std::vector<std::string> ToolNames;       // tool groups for the sub-agents
  std::vector<ak::Ptr<ak::Tool>> Tools;     // further tools for the sub-agents
  int MaxConcurrency = 0;                   // 0 or less: kDefaultMaxConcurrency
  std::chrono::nanoseconds TaskTimeout{0};  // 0 or less: kDefaultTaskTimeout

  // Writes the defaults of MaxConcurrency and TaskTimeout into the record.
  void defaults();
};

// Lets attended dispatches of this process show their sub-tasks as cards in
// the terminal when standard output is one; call once from main. Without it
// the progress of attended runs is only drained.
void EnableTerminalView();

// Fails with "dispatch: Model is required" or "dispatch: init tool %s: %w".
// Without tools in the configuration, the sub-agents get the agent's own
// tools as the first run finds them. A null config counts as an empty one.
Result<ak::Ptr<ak::AgentHooks>> New(const Context& ctx, Config* config);

}  // namespace vantrel::agents::middlewares::dispatch
