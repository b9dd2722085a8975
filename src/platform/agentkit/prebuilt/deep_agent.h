// The deep agent: a ModelAgent that plans with a todo list (`write_todos`) and
// delegates self-contained tasks to sub-agents (`task`), among them a
// general-purpose agent with the deep agent's own tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

inline constexpr const char* kWriteTodosToolName = "write_todos";
inline constexpr const char* kTaskToolName = "task";
inline constexpr const char* kGeneralPurposeAgentName = "general-purpose";

struct DeepAgentConfig {
  std::string name;
  std::string description;
  std::string instruction;  // follows the built-in planning text
  Ptr<ToolChatModel> model;
  std::vector<Ptr<Agent>> sub_agents;
  std::vector<Ptr<Tool>> tools;
  int max_iterations = 0;  // as ModelAgentConfig
  std::vector<Ptr<AgentHooks>> hooks;
  std::optional<ModelRetryPolicy> retry;
  bool without_write_todos = false;
  bool without_general_sub_agent = false;
};

// Internal events are on, so the sub-agents' work shows in the deep agent's
// run; there is no missing-tool handler and no tool wrapper, so a failing tool
// ends the run. The general-purpose agent shares the model, iteration limit
// and retry policy, runs without hooks, and has `tools` only.
Result<Ptr<Agent>> NewDeepAgent(const Context& ctx, DeepAgentConfig config);

}  // namespace vantrel::platform::agentkit
