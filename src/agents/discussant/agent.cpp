/*
 * Builds one roundtable member with the persona's prompt, a summary step and a model looked up in
 * the configuration; no tool groups are requested.
 */
#include "agents/discussant/agent.h"

#include "agents/common/builder.h"
#include "agents/discussant/prompt.h"
#include "common/text.h"
#include "config/config.h"

namespace vantrel::agents::discussant {

Result<ak::Ptr<ak::RunnableAgent>> NewAgent(const Context& ctx, int64_t /*index*/,
                                            const std::string& name, const std::string& description,
                                            const std::string& model_name) {
  // The resolved name is kept because the error below quotes it: an empty input is reported as
  // "default".
  std::string wanted = model_name.empty() ? "default" : model_name;
  auto entry = config::Get().ResolveModel(wanted);
  if (!entry) return Fail(Errorf("模型 {} 未在配置文件中定义", text::Quote(wanted)));
  auto model = common::NewChatModelWithModelConfig(*entry);
  if (!model) return FailWrap("create chat model", model.error());

  auto b = common::NewAgentBuilder(name, description);
  b.WithTemplate(Prompt()).WithModel(*model).WithSummary();
  return b.Build(ctx);
}

}  // namespace vantrel::agents::discussant
