/*
 * Turns the parameters of a user-defined agent into builder calls, adding the template hook and a
 * model of its own only where the parameters ask for them.
 */
#include "agents/custom/agent.h"

#include "agents/common/builder.h"
#include "agents/custom/template_hook.h"
#include "platform/agentkit/prebuilt/prompt_template.h"

namespace vantrel::agents::custom {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx, const CustomAgentParams& params) {
  // The user's prompt is parsed as a template, so literal braces in it can make Build fail.
  ak::PromptTemplate tmpl({ak::SystemMessage(params.SystemPrompt)});
  auto b = common::NewAgentBuilder(params.Name, params.Description);
  b.WithTemplate(std::move(tmpl))
      .WithTools(params.MemberTools)
      .WithToolNames(params.ToolNames)
      .WithSummary()
      .WithSkills();
  if (!params.TemplateName.empty()) b.WithHandler(NewTemplateHook(params.TemplateName));
  // Either value is enough; with both empty, Build chooses the model.
  if (!params.Model.empty() || !params.BaseURL.empty()) {
    auto model = common::NewChatModelWithConfig(params.Provider, params.Model, params.APIKey,
                                                params.BaseURL);
    if (!model) return FailWrap("create chat model", model.error());
    b.WithModel(*model);
  }
  return b.Build(ctx);
}

}  // namespace vantrel::agents::custom
