/*
 * Assembles the coder with the shared builder from its prompt, the file and command tools, summary
 * and skills, passing on Build's error.
 */
#include "agents/coder/agent.h"

#include "agents/common/builder.h"
#include "agents/coder/prompt.h"

namespace vantrel::agents::coder {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithToolNames({"file", "command"})
      .WithSummary()
      .WithSkills();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::coder
