/*
 * Puts the moderator together through the shared builder from its name, description, prompt,
 * member tools and summary option; an error from Build goes back to the caller.
 */
#include "agents/moderator/agent.h"

#include <utility>

#include "agents/common/builder.h"
#include "agents/moderator/prompt.h"

namespace vantrel::agents::moderator {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::Tool>> member_tools) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  b.WithTemplate(Prompt()).WithTools(std::move(member_tools)).WithSummary();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::moderator
