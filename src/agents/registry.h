// The agents a user can talk to by name, which are also the members of team
// mode: the built-in personas switched on in the configuration, then the
// custom agents. Built on first use; ReloadRegistry builds every agent anew
// and swaps the whole list, so entries already handed out stay valid.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"

namespace vantrel::agents {

namespace ak = platform::agentkit;

struct AgentInfo {
  std::string Name;
  std::string Description;
  std::vector<std::string> Aliases;
  // Returns the one instance built with the entry; never builds anew.
  std::function<ak::Ptr<ak::RunnableAgent>(const Context&)> Creator;
};

using AgentInfoPtr = std::shared_ptr<const AgentInfo>;

// The current list (built first on first use).
std::vector<AgentInfoPtr> GetRegistry();
// The first entry whose name or one of whose aliases equals name exactly.
AgentInfoPtr GetAgentByName(const std::string& name);
// Every entry's agent, in registry order.
std::vector<ak::Ptr<ak::RunnableAgent>> GetTeamAgents(const Context& ctx);
// Rebuilds from the configuration as stored now; the error joins the
// failures of custom agents (built-in failures are only warned about).
Status ReloadRegistry();

// Tests: forget the list so the next use builds it again.
void ResetRegistryForTest();

}  // namespace vantrel::agents
