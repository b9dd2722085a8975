/*
 * Assembles the researcher from its fixed prompt, the search and fetch tools and the builder's
 * summary option; a failed build is returned to the caller.
 */
#include "agents/researcher/agent.h"

#include "agents/common/builder.h"
#include "agents/researcher/prompt.h"

namespace vantrel::agents::researcher {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt())
      .WithToolNames({"search", "fetch"})
      .WithSummary();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::researcher
