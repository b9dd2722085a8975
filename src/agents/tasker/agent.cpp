/*
 * Assembles the background agent from its prompt, command tools set to deny, and the search, fetch
 * and file tools.
 */
#include "agents/tasker/agent.h"

#include "agents/common/builder.h"
#include "agents/tasker/prompt.h"
#include "tools/command/command.h"

namespace vantrel::agents::tasker {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  // One value feeds both the command tools and the prompt, so the directory the model is told
  // about is the one its commands get.
  std::string workspace = common::WorkspaceDir();
  // Nobody is there to approve a dangerous command, so it is refused.
  auto cmd = tools::command::NewCommandTools(
      workspace, {tools::command::WithApprovalMode(tools::command::ApprovalDeny)});
  auto cmd_tools = cmd->GetTools();
  // Without command tools no agent is built; the cause is passed on with a prefix.
  if (!cmd_tools) return FailWrap("init command tools", cmd_tools.error());

  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithTemplateVar("workspace_dir", workspace)
      .WithTools(*cmd_tools)
      .WithToolNames({"search", "fetch", "file"})
      .WithSummary();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::tasker
