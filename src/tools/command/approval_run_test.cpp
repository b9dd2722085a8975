// The approval of a dangerous command inside a real agent run: the run stops
// at the call with the message, and the user's answer decides on resume.
#include <gtest/gtest.h>

#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "testing/scripted_model.h"
#include "tools/approval/approval.h"
#include "tools/command/command.h"
#include "tools/command/test_util.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;
namespace ak = platform::agentkit;

struct Collected {
  std::optional<ak::InterruptInfo> interrupt;
  std::vector<std::string> tool_results;
  std::vector<std::string> errors;
};

Collected drain(ak::EventIterator it) {
  Collected out;
  while (auto ev = it.Next()) {
    const auto& e = **ev;
    if (e.error) out.errors.push_back(e.error->Message());
    if (e.action && e.action->interrupted) out.interrupt = e.action->interrupted;
    if (e.output && e.output->role == ak::Role::Tool && e.output->message) {
      out.tool_results.push_back(e.output->message->content);
    }
  }
  return out;
}

class ApprovalRunTest : public WorkDirTest {};

TEST_F(ApprovalRunTest, DangerousCommandStopsTheRunAndTheAnswerDecides) {
  struct Case {
    int64_t decision;
    bool runs;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{7, false}}) {
    SCOPED_TRACE(c.decision);
    auto marker = stdfs::path("/tmp") / ("vantrel_cmd_run_marker_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(c.decision));
    stdfs::remove(marker);
    std::string cmd = "echo hi > " + marker.string();
    auto model = std::make_shared<vantrel::testing::ScriptedModel>(std::vector<vantrel::testing::ScriptStep>{
        vantrel::testing::ToolCallStep(
            {vantrel::testing::Call("call_1", "execute", ak::EncodeResult(SmartExecuteRequest{
                                                             .command = cmd, .reason = "write a marker"}))}),
        vantrel::testing::ReplyStep("done")});
    auto tools = NewCommandTools(dir_.string())->GetTools();
    ASSERT_TRUE(tools);
    Context ctx = approval::WithRegistry(Context::Background(), approval::NewRegistry());
    auto agent = ak::NewModelAgent(ctx, {.name = "coder", .model = model, .tools = {.tools = *tools}});
    ASSERT_TRUE(agent) << agent.error().Message();
    ak::AgentRunner runner({.agent = *agent, .store = std::make_shared<ak::InMemoryCheckpointStore>()});

    auto first = drain(runner.Run(ctx, {ak::UserMessage("go")}, "cp"));
    ASSERT_TRUE(first.interrupt) << (first.errors.empty() ? "" : first.errors[0]);
    ASSERT_EQ(first.interrupt->points.size(), 1u);
    const auto& point = first.interrupt->points[0];
    EXPECT_EQ(point.info.Text(),
              "危险命令需要审批\n  命令: " + cmd +
                  "\n  原因: write a marker\n  风险等级: 危险\n  风险描述: 重定向到系统目录\n  风险详情: 可能破坏系统文件");
    EXPECT_FALSE(stdfs::exists(marker));

    auto resumed = runner.Resume(ctx, "cp", {{point.id, ak::AnyValue::Of(c.decision)}});
    ASSERT_TRUE(resumed) << resumed.error().Message();
    auto second = drain(std::move(*resumed));
    EXPECT_FALSE(second.interrupt);
    ASSERT_EQ(second.tool_results.size(), 1u);
    EXPECT_EQ(stdfs::exists(marker), c.runs);
    if (c.runs) {
      EXPECT_NE(second.tool_results[0].find(R"("success":true)"), std::string::npos) << second.tool_results[0];
    } else {
      EXPECT_NE(second.tool_results[0].find(R"("error_message":"command rejected by user")"), std::string::npos)
          << second.tool_results[0];
    }
    stdfs::remove(marker);
  }
}

}  // namespace
}  // namespace vantrel::tools::command
