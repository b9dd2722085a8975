/*
 * Assembles the coordinator from its prompt, the given member tools and four tool groups, leaving
 * the choice of model to Build.
 */
#include "agents/coordinator/agent.h"

#include <utility>

#include "agents/common/builder.h"
#include "agents/coordinator/prompt.h"

namespace vantrel::agents::coordinator {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::Tool>> member_tools) {
  // The workspace_dir set below replaces the value NewAgentBuilder already put there.
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithTemplateVar("workspace_dir", common::WorkspaceDir())
      .WithTools(std::move(member_tools))
      .WithToolNames({"todo", "file", "scheduler", "ask"})
      .WithSummary()
      .WithEvolution()
      .WithSkills();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::coordinator
