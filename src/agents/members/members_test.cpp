/*
 * Checks how member tools are named, described and run, with scripted models in place of real
 * ones. The ToolName tests call the function directly with their own set of used names; the
 * MemberTool tests go through Tools and NamedTool, then look at the tool info, the display
 * registry and the output of a run.
 */
#include "agents/members/members.h"

#include <gtest/gtest.h>

#include "agenttool/display.h"
#include "platform/agentkit/model_agent.h"
#include "testing/scripted_model.h"

namespace vantrel::agents::members {
namespace {

using vantrel::testing::ReplyStep;
using vantrel::testing::ScriptedModel;

// The model plays the given steps; an empty script will do where the agent is described but not
// run.
ak::Ptr<ak::RunnableAgent> scriptedAgent(const std::string& name, const std::string& desc,
                                         std::vector<vantrel::testing::ScriptStep> script) {
  ak::ModelAgentConfig cfg;
  cfg.name = name;
  cfg.description = desc;
  cfg.model = std::make_shared<ScriptedModel>(std::move(script));
  auto a = ak::NewModelAgent(Context::Background(), std::move(cfg));
  EXPECT_TRUE(a) << a.error().Message();
  return *a;
}

TEST(ToolNameTest, Slugs) {
  struct Case {
    std::string name;
    size_t index;
    std::string want;
  } cases[] = {
      {"coder", 0, "agent_coder"},
      {"go_builder", 1, "agent_go_builder"},
      {"researcher", 2, "agent_researcher"},
      {"小码", 0, "agent_member_1"},
      {"小码", 2, "agent_member_3"},
      {"Deep Researcher!", 0, "agent_deep_researcher"},
      {"--X--", 0, "agent_x"},
      {"9lives", 4, "agent_member_5"},
      {"", 0, "agent_member_1"},
      {"数据 Analyst 二号", 0, "agent_analyst"},
  };
  for (const auto& c : cases) {
    // A fresh set per case keeps counters out of the results, so the slug rules are tested alone.
    // In "数据 Analyst 二号" the characters on either side collapse to one "_" each and are then
    // trimmed, leaving "analyst".
    std::set<std::string> used;
    EXPECT_EQ(ToolName(c.name, c.index, used), c.want) << c.name;
    EXPECT_TRUE(used.count(c.want)) << c.name;
  }
}

TEST(ToolNameTest, RepeatedNamesGetCounters) {
  std::set<std::string> used;
  EXPECT_EQ(ToolName("coder", 0, used), "agent_coder");
  EXPECT_EQ(ToolName("coder", 1, used), "agent_coder_2");
  // "Coder" is lowered to the same base, finds both the plain name and "_2" taken, and gets "_3";
  // its index plays no part.
  EXPECT_EQ(ToolName("Coder", 2, used), "agent_coder_3");
  // A name that already looks like a counted one still gets its own number.
  used.insert("agent_x_2");
  // Just "agent_x_2" is taken at this point, so the plain name is still free. The next "x" finds
  // both taken and moves on to 3.
  EXPECT_EQ(ToolName("x", 3, used), "agent_x");
  EXPECT_EQ(ToolName("x", 4, used), "agent_x_3");
}

TEST(MemberToolTest, ToolsNameDescribeAndRegisterTheirMembers) {
  auto ctx = Context::Background();
  // Two agents share a name, one of them lacks a description, and the third has no usable ASCII
  // character, so one list covers the counter, the short description and the index fallback.
  std::vector<ak::Ptr<ak::RunnableAgent>> agents = {
      scriptedAgent("coder", "写代码", {}),
      scriptedAgent("coder", "", {}),
      scriptedAgent("小搜", "搜索", {}),
  };
  auto tools = Tools(ctx, agents);
  ASSERT_EQ(tools.size(), 3u);
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back((*t->Info(ctx))->name);
  // The 3 in the last name is the agent's position in the list plus one, not a count of unnamed
  // members.
  EXPECT_EQ(names, (std::vector<std::string>{"agent_coder", "agent_coder_2", "agent_member_3"}));

  auto info = *tools[0]->Info(ctx);
  EXPECT_EQ(info->desc,
            "指派给 coder 处理一个独立子任务。\n\n使用原则：\n"
            "- 仅当该成员能力明显匹配，或任务需要并行/专业工具/独立视角时调用。\n"
            "- request 中写清任务目标、必要上下文、期望输出和完成标准。\n"
            "- 派发后等待其结果，不要同时重复执行同一子任务。\n"
            "- 成员最终消息只返回给父智能体，不直接展示给用户；你需要阅读、筛选并整合。\n\n"
            "能力描述：写代码");
  EXPECT_EQ((*tools[1]->Info(ctx))->desc, "指派给 coder 处理一个独立子任务。");

  // Tools registered this entry as a side effect, so the tool name leads back to the agent's own
  // name.
  auto shown = agenttool::FormatToolDisplay("agent_member_3");
  EXPECT_EQ(shown.Kind, "agent");
  EXPECT_EQ(shown.Target, "小搜");
}

TEST(MemberToolTest, NamedToolKeepsTheGivenNameAndAnswersWithTheMembersText) {
  auto ctx = Context::Background();
  auto tool = NamedTool(ctx, "researcher", scriptedAgent("researcher", "搜", {ReplyStep("结论：A")}));
  // NamedTool does not go through ToolName, so no "agent_" prefix is added.
  EXPECT_EQ((*tool->Info(ctx))->name, "researcher");
  // NamedTool returns the base tool type; the cast gives access to the call, and the assertion
  // stops the test before a null pointer is used.
  auto inv = std::dynamic_pointer_cast<ak::InvokableTool>(tool);
  ASSERT_TRUE(inv);
  auto out = inv->InvokableRun(ctx, R"({"request":"查一下"})");
  ASSERT_TRUE(out.ok()) << out.error->Message();
  EXPECT_EQ(out.output, "结论：A");
}

}  // namespace
}  // namespace vantrel::agents::members
