/*
 * Supplies a hook that appends a note on the bound data template and its tools to the instruction
 * when a run begins.
 */
#include "agents/custom/template_hook.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace vantrel::agents::custom {

namespace {

namespace ak = platform::agentkit;

class templateHook final : public ak::AgentHooks {
 public:
  explicit templateHook(std::string name) : name_(std::move(name)) {}

  Status BeforeAgent(Context&, ak::AgentRunContext& run) override {
    if (name_.empty()) return {};
    // Appends, so the text already in the instruction stays in front. The change is made on the
    // run's own context and the hook keeps only the name, so repeated runs do not pile up notes.
    run.instruction += fmt::format(
        "\n\n你已绑定模板: {}。当用户的请求涉及与此模板匹配的结构化数据时，请使用模板工具。"
        "template_ingest：检测物料是否需要模板结构变更；其他工具：template_schema, template_lint, "
        "template_list, template_create, template_import, template_rollback, template_user_mapping, "
        "template_graph, template_find_path, template_suggest。",
        name_);
    return {};
  }

 private:
  std::string name_;
};

}  // namespace

ak::Ptr<ak::AgentHooks> NewTemplateHook(std::string template_name) {
  return std::make_shared<templateHook>(std::move(template_name));
}

}  // namespace vantrel::agents::custom
