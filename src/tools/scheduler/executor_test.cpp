/*
 * Drives a scheduler with its real loop and clock, from adding a task to reading back the stored
 * result, with a scripted model in place of a live one. install sets the script, runOnce adds a
 * task and polls the task store until the run ends, and the tests then look at the status and the
 * result files. Covered are a normal reply, a refused command, a run stopped midway and a model
 * failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "platform/agentkit/model_agent.h"
#include "testing/scripted_model.h"
#include "testing/temp_dir.h"
#include "tools/command/groups.h"
#include "tools/scheduler/scheduler.h"
#include "turn/scheduled.h"

namespace vantrel::tools::scheduler {
namespace {

namespace stdfs = std::filesystem;
using testing::Call;
using testing::ReplyStep;
using testing::ScriptedModel;
using testing::ToolCallStep;

// A real scheduler over a temporary folder whose tasks run a scripted agent
// that has the workspace's command tool.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.String();
    stdfs::create_directories(dir_ + "/workspace");
    s_ = std::move(*Scheduler::New(dir_ + "/scheduler"));
  }
  // Destroying the scheduler joins its loop and waits for running tasks, which has to happen while
  // the temporary folder still exists.
  void TearDown() override { s_.reset(); }

  // Each run gets a new agent and checkpoint store but shares model_, so a test can count the
  // model calls after the run has ended.
  void install(std::vector<testing::ScriptStep> script) {
    model_ = std::make_shared<ScriptedModel>(std::move(script));
    std::string workspace = dir_ + "/workspace";
    auto model = model_;
    s_->SetExecutor(NewBackgroundExecutor(
        [model, workspace](const Context& ctx) -> Result<std::shared_ptr<ak::AgentRunner>> {
          ak::ModelAgentConfig cfg;
          cfg.name = "tasker";
          cfg.model = model;
          ASSIGN_OR_RETURN(cfg.tools.tools, command::CommandGroupTools(workspace));
          ASSIGN_OR_RETURN(auto agent, ak::NewModelAgent(ctx, std::move(cfg)));
          return std::make_shared<ak::AgentRunner>(ak::RunnerConfig{
              agent, true, std::make_shared<ak::InMemoryCheckpointStore>()});
        },
        turn::RunScheduledTurn, s_->ResultsDir()));
  }

  // Adds a one-time task two seconds ahead and waits until it has ended.
  ScheduledTask runOnce(const std::string& text) {
    ojson r = s_->ScheduleAdd(
        {}, {text, "", Time::Now().Add(std::chrono::seconds(2)).FormatRFC3339Nano()});
    EXPECT_EQ(r["success"], true) << r.dump();
    std::string id = r["task"]["id"];
    s_->Start();
    // At most 200 polls of 50 ms, ten seconds, which leaves room for the two-second start and the
    // half second the loop adds to its sleep.
    for (int i = 0; i < 200; i++) {
      auto t = *s_->LoadTaskByID(id);
      if (t && t->Status != kStatusPending && t->Status != kStatusRunning) return *t;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task did not end";
    return {};
  }

  testing::TempDir tmp_{"executor"};
  std::string dir_;
  std::unique_ptr<Scheduler> s_;
  std::shared_ptr<ScriptedModel> model_;
};

TEST_F(ExecutorTest, ScheduledTaskRunsTheAgentAndWritesItsResult) {
  install({ReplyStep("日报已生成")});
  ScheduledTask t = runOnce("写日报");
  EXPECT_EQ(t.Status, kStatusCompleted);
  EXPECT_EQ(t.ResultPath, s_->TaskResultPath(t.ID));

  auto result = s_->ReadTaskResult(t.ID);
  ASSERT_TRUE(result) << result.error().Message();
  // "# Task Result ... **Time**: 2025-01-15 09:00:12 ...", the time in between.
  std::string head = "# Task Result\n\n**Task ID**: " + t.ID + "\n\n**Time**: ";
  std::string tail = "\n\n**Task**: 写日报\n\n## Result\n\n**[tasker]**\n\n日报已生成\n";
  // 19 is the length of a time such as 2025-01-15 09:00:12. Its value is not known beforehand, so
  // the text around it and the dash after the year are compared instead.
  ASSERT_EQ(result->size(), head.size() + 19 + tail.size()) << *result;
  EXPECT_EQ(result->substr(0, head.size()), head);
  EXPECT_EQ(result->substr(head.size() + 19), tail);
  EXPECT_EQ((*result)[head.size() + 4], '-');

  auto history = s_->ListHistoryEntries(t.ID);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Filename.size(), 18u);  // YYYYMMDD_HHMMSS.md
  EXPECT_EQ((*history)[0].Filename[8], '_');
  EXPECT_EQ(*s_->ReadHistoryFile(t.ID, (*history)[0].Filename), *result);
  // A path in the name stays inside history/: result.md is not there.
  EXPECT_FALSE(s_->ReadHistoryFile(t.ID, "../../result.md"));
  EXPECT_FALSE(s_->ReadHistoryFile(t.ID, "../result.md"));
}

// The model asks for a dd that would create the marker file. The refusal does not fail the run:
// the model is called a second time, replies, and the task completes. The absent marker shows that
// the command did not run.
TEST_F(ExecutorTest, DangerousCommandOfAScheduledRunIsRefused) {
  std::string marker = dir_ + "/workspace/written";
  install({ToolCallStep({Call("c1", "execute",
                              ToJSON(ojson{{"command", "dd if=/dev/zero of=" + marker + " bs=1 count=1"},
                                           {"reason", "clean up"}}))}),
           ReplyStep("无法执行")});
  ScheduledTask t = runOnce("清理磁盘");
  EXPECT_EQ(t.Status, kStatusCompleted);
  EXPECT_FALSE(stdfs::exists(marker));
  auto result = s_->ReadTaskResult(t.ID);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("调用: `execute`"), std::string::npos) << *result;
  EXPECT_EQ(model_->Calls(), 2);
}

TEST_F(ExecutorTest, RunCutShortByStopFailsTheTaskWithItsError) {
  install({testing::BlockingStep()});
  ojson r = s_->ScheduleAdd({}, {"t", "", Time::Now().Add(std::chrono::seconds(1)).FormatRFC3339Nano()});
  ASSERT_EQ(r["success"], true) << r.dump();
  std::string id = r["task"]["id"];
  s_->Start();
  // Waits up to about six seconds for the model call to begin, so that Stop meets a run in
  // progress and not a task still pending.
  for (int i = 0; i < 300 && model_->Calls() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(model_->Calls(), 1);
  s_->Stop();
  // Stop just requests the cancel. The failed status is saved on the execution's own thread, so a
  // read before this returns could still find the task running.
  s_->WaitExecutions();
  auto t = *s_->LoadTaskByID(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, kStatusFailed);
  auto result = s_->ReadTaskResult(id);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("## Result\n\nexecution error: "), std::string::npos) << *result;
  EXPECT_NE(result->find("context canceled"), std::string::npos) << *result;
}

TEST_F(ExecutorTest, AgentFailureFailsTheTaskInsteadOfCompletingIt) {
  // 404-like failures are not retried, so the run ends with the error event.
  install({testing::ErrorStep(Error("status code: 404, model not found"))});
  ScheduledTask t = runOnce("写日报");
  EXPECT_EQ(t.Status, kStatusFailed);
  auto result = s_->ReadTaskResult(t.ID);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("## Result\n\nexecution error: "), std::string::npos) << *result;
  EXPECT_NE(result->find("model not found"), std::string::npos) << *result;
}

}  // namespace
}  // namespace vantrel::tools::scheduler
