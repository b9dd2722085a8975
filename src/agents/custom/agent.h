// Agents the user defines in the configuration: a name, a description, a
// system prompt, a model, tool groups and optionally a data template.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::custom {

namespace ak = platform::agentkit;

struct CustomAgentParams {
  std::string Name;
  std::string Description;
  std::string SystemPrompt;  // may use {os_type}, {os_arch} and {workspace_dir}
  std::string Provider;
  std::string Model;
  std::string APIKey;
  std::string BaseURL;
  std::vector<std::string> ToolNames;
  std::string TemplateName;
  std::vector<ak::Ptr<ak::Tool>> MemberTools;  // only for a custom moderator
};

// Without a model or base URL the agent's model is chosen by its name.
Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx, const CustomAgentParams& params);

}  // namespace vantrel::agents::custom
