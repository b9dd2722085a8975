#include "agents/go_builder/agent.h"

#include "agents/common/builder.h"
#include "agents/go_builder/prompt.h"
#include "agents/members/members.h"
#include "agents/middlewares/tools/buildguard/buildguard.h"
#include "agents/researcher/agent.h"
#include "log/log.h"

namespace vantrel::agents::go_builder {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx) {
  auto b = common::NewAgentBuilder(kName, kDescription);
  // Its own researcher, whatever the registry's switch says: fresh facts
  // about modules and APIs are part of building a tool.
  if (auto r = researcher::NewAgent(ctx)) {
    b.WithTools({members::NamedTool(ctx, "researcher", *r)});
  } else {
    log::Warnf("[go_builder] 初始化搜索子智能体失败，跳过: {}", r.error().Message());
  }
  b.WithTemplate(Prompt())
      .WithToolNames({"file", "gopls", "go", "excel", "doc", "command"})
      .WithToolMiddleware(middlewares::tools::buildguard::New())
      .WithSummary()
      .WithSkills();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::go_builder
