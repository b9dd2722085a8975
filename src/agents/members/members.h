// Member agents offered to a parent agent as tools: a stable snake-case tool
// name, a description that tells the parent when and how to delegate, and the
// member's run events marked with the tool call they belong to.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/tool.h"

namespace vantrel::agents::members {

namespace ak = platform::agentkit;

// One tool per agent, in the same order; names are unique within the list.
std::vector<ak::Ptr<ak::Tool>> Tools(const Context& ctx,
                                     const std::vector<ak::Ptr<ak::RunnableAgent>>& agents);

// One agent as a tool under the given name.
ak::Ptr<ak::Tool> NamedTool(const Context& ctx, const std::string& tool_name,
                            ak::Ptr<ak::RunnableAgent> agent);

// "agent_" + the slug of the name ("member_<index+1>" when the slug is empty
// or starts with a digit), with "_2", "_3", ... while taken; the result is
// added to used.
std::string ToolName(const std::string& agent_name, size_t index, std::set<std::string>& used);

// The description a member tool shows its parent.
std::string MemberDescription(const std::string& display_name, const std::string& inner_description);

}  // namespace vantrel::agents::members
