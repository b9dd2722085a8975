/*
 * Builds the generalist through the shared builder from its prompt, six tool groups and the
 * optional features; the Result of Build is what callers get back.
 */
#include "agents/generalist/agent.h"

#include "agents/common/builder.h"
#include "agents/generalist/prompt.h"

namespace vantrel::agents::generalist {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithToolNames({"command", "file", "search", "fetch", "ask", "doc"})
      .WithDispatch()
      .WithSummary()
      .WithEvolution()
      .WithSkills();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::generalist
