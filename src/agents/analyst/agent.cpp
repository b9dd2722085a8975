/*
 * Assembles the analyst with the shared builder from its prompt, five tool groups, summary and
 * skills; a failed Build is returned to the caller.
 */
#include "agents/analyst/agent.h"

#include "agents/common/builder.h"
#include "agents/analyst/prompt.h"

namespace vantrel::agents::analyst {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithToolNames({"todo", "excel", "file", "uv", "doc"})
      .WithSummary()
      .WithSkills();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::analyst
