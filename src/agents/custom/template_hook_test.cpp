/*
 * Calls the hook directly, without an agent, and compares the instruction it leaves behind.
 */
#include "agents/custom/template_hook.h"

#include <gtest/gtest.h>

namespace vantrel::agents::custom {
namespace {

TEST(TemplateHookTest, BindsTheInstructionToTheTemplateAtEachRun) {
  auto hook = NewTemplateHook("客户台账");
  // One hook serves two runs, each with a fresh context. The note must appear once in both, which
  // shows that nothing is carried over.
  for (int run = 0; run < 2; ++run) {
    Context ctx;
    platform::agentkit::AgentRunContext rc{.instruction = "基础", .tools = {}, .resuming = false};
    ASSERT_TRUE(hook->BeforeAgent(ctx, rc));
    EXPECT_EQ(rc.instruction,
              "基础\n\n你已绑定模板: 客户台账。当用户的请求涉及与此模板匹配的结构化数据时，请使用模板工具。"
              "template_ingest：检测物料是否需要模板结构变更；其他工具：template_schema, template_lint, "
              "template_list, template_create, template_import, template_rollback, template_user_mapping, "
              "template_graph, template_find_path, template_suggest。");
    // The hook only names the tools and adds none itself.
    EXPECT_TRUE(rc.tools.empty());
  }
  // An empty template name still gives a usable hook, which leaves the instruction as it was.
  Context ctx;
  platform::agentkit::AgentRunContext none{.instruction = "基础", .tools = {}, .resuming = false};
  ASSERT_TRUE(NewTemplateHook("")->BeforeAgent(ctx, none));
  EXPECT_EQ(none.instruction, "基础");
}

}  // namespace
}  // namespace vantrel::agents::custom
