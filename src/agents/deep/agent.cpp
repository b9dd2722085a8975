/*
 * Gathers the tools of five named groups, a chat model and a summary hook, and hands them with the
 * caller's sub-agents to the framework's deep agent. A step that fails returns at once with a
 * wrapped error, so the config is filled in after the parts it needs exist.
 */
#include "agents/deep/agent.h"

#include <utility>

#include "agents/common/builder.h"
#include "agents/middlewares/summary/summary.h"
#include "platform/agentkit/retry/retry.h"
#include "platform/agentkit/prebuilt/deep_agent.h"
#include "tools/registry.h"

namespace vantrel::agents::deep {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx,
                                            std::vector<ak::Ptr<ak::RunnableAgent>> sub_agents) {
  std::vector<ak::Ptr<ak::Tool>> all;
  for (const char* group : {"file", "doc", "command", "search", "fetch"}) {
    auto got = tools::GetToolsByName(group);
    // One failing group ends the build, and its name goes into the error text.
    if (!got) return Fail(Error::Wrap(fmt::format("init tool {}", group), got.error()));
    all.insert(all.end(), got->begin(), got->end());
  }
  // The framework's planning agent runs on the plain default model.
  auto model = common::NewChatModelForAgent("");
  if (!model) return FailWrap("create chat model", model.error());

  // The summary hook gets the same model the agent runs on, so the model has to be made first.
  middlewares::summary::Config sc{common::maxTokensBeforeSummary(), *model};
  auto summary = middlewares::summary::New(ctx, &sc);
  if (!summary) return FailWrap("init summary middleware", summary.error());

  ak::DeepAgentConfig cfg;
  cfg.name = kName;
  cfg.description = kDescription;
  cfg.model = *model;
  cfg.sub_agents = std::move(sub_agents);
  cfg.tools = std::move(all);
  cfg.max_iterations = common::MaxIterations();
  cfg.hooks = {*summary};
  cfg.retry = vantrel::platform::agentkit::retry::NewModelRetryConfig();
  return ak::NewDeepAgent(ctx, std::move(cfg));
}

}  // namespace vantrel::agents::deep
