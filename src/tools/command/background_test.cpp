/*
 * Runs real shell commands past the 15 s foreground limit and follows them through listing,
 * querying and termination. Commands meant to overlap are started with std::async, because each
 * call blocks until its command ends or moves to the background. The task table is shared by the
 * whole process, so TearDown empties it between tests. The sleep lengths and the status wait are
 * tuned to each other: changing one can make a task end before the check that expects it to be
 * running.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "common/text.h"
#include "platform/process/process.h"
#include "testing/wait.h"
#include "tools/command/command.h"
#include "tools/command/test_util.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;

class BackgroundTest : public UnconfinedWorkDirTest {
 protected:
  // Tasks are ended before the base class tears down, while the folder they were started for is
  // still in use.
  void TearDown() override {
    TerminateAll();
    ::unsetenv("VANTREL_BG_STATUS_WAIT");
    UnconfinedWorkDirTest::TearDown();
  }
  // Refusals such as an unknown task arrive as a response with error_message set, so a missing
  // response is itself a test failure.
  SmartExecuteResponse exec(const SmartExecuteRequest& req) {
    auto r = tools_->SmartExecute(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SmartExecuteResponse{};
  }
  SmartExecuteResponse query(const std::string& id) {
    return exec({.task_id = id, .task_action = "status"});
  }
  // Queries until the task's result comes back.
  SmartExecuteResponse awaitResult(const std::string& id) {
    // Each query blocks for up to the status wait, so with 2s the loop gives up after about two
    // minutes. Any reply other than "still running" ends it, including "not found".
    for (int i = 0; i < 60; ++i) {
      auto r = query(id);
      if (!text::StartsWith(r.warning_message, "任务仍在执行中")) return r;
    }
    ADD_FAILURE() << "task " << id << " never finished";
    return {};
  }
  // Null until a test assigns it, which must happen before the first exec.
  std::shared_ptr<CommandTools> tools_;
};

TEST_F(BackgroundTest, OperationsWithoutTasks) {
  tools_ = NewCommandTools(dir_.string());
  struct Case {
    SmartExecuteRequest req;
    bool success;
    std::string error, warning;
  };
  // The bare "bg_1" case has no action and is handled as a status query, hence "not found" rather
  // than "invalid". The id containing quotes shows that they come back escaped in the message.
  const std::vector<Case> cases = {
      {{.task_action = "list"}, true, "", "当前没有后台任务"},
      {{.task_action = "status"}, false, "invalid task operation", ""},
      {{.task_action = "whatever"}, false, "invalid task operation", ""},
      {{.task_action = "terminate"}, false, "task_id is required for terminate action", ""},
      {{.task_id = "bg_1"}, false, "task \"bg_1\" not found", ""},
      {{.task_id = "bg_\"x\"", .task_action = "terminate"},
       false,
       "task \"bg_\\\"x\\\"\" not found",
       ""},
      // A task operation ignores the command entirely.
      {{.command = "rm -rf /", .task_action = "list"}, true, "", "当前没有后台任务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.task_action + "/" + c.req.task_id);
    auto r = exec(c.req);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.error_message, c.error);
    EXPECT_EQ(r.warning_message, c.warning);
    EXPECT_TRUE(r.tasks.empty());
  }
}

// One run of about 20 s covers the life of three tasks side by side: one that
// finishes, one killed by its own deadline, one terminated.
TEST_F(BackgroundTest, LongCommandsMoveToTheBackgroundAndReportOnce) {
  ::setenv("VANTREL_BG_STATUS_WAIT", "2s", 1);
  tools_ = NewCommandTools(dir_.string());
  auto start = std::chrono::steady_clock::now();
  // Each command sleeps longer than 15 s. The limit of 17 lets the second one move to the
  // background first and be killed about 2 s later.
  auto finishing =
      std::async(std::launch::async, [&] { return exec({.command = "sleep 20; echo finished"}); });
  auto deadline = std::async(std::launch::async, [&] {
    return exec({.command = "sleep 40 & echo $! > grandchild.pid; sleep 40", .timeout = 17});
  });
  auto terminated =
      std::async(std::launch::async, [&] { return exec({.command = "sleep 40", .timeout = 120}); });
  // A command that ends in time is not a task.
  auto quick = exec({.command = "echo quick"});
  EXPECT_FALSE(quick.is_background);
  EXPECT_EQ(quick.stdout_text, "quick\n");

  SmartExecuteResponse f = finishing.get(), d = deadline.get(), t = terminated.get();
  // A lower bound only: the three calls wait side by side, so together they take about 15 s, not
  // 45.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  for (const auto* r : {&f, &d, &t}) {
    EXPECT_TRUE(r->success);
    EXPECT_TRUE(r->is_background);
    EXPECT_TRUE(text::StartsWith(r->task_id, "bg_")) << r->task_id;
    EXPECT_EQ(r->security_level, "安全");
    EXPECT_EQ(r->warning_message, fmt::format("命令执行超过15s未完成，已转入后台执行。请告知用户任"
                                              "务已在后台运行，稍后可以让你查看任务完成"
                                              "情况。查询时调用 execute 工具传入 {{\"task_id\": "
                                              "\"{}\", \"task_action\": \"status\"}} "
                                              "即可，不需要传 command 和 reason。不要主动轮询",
                                              r->task_id));
  }
  EXPECT_NE(f.task_id, d.task_id);
  EXPECT_NE(d.task_id, t.task_id);

  // Has to come straight after the move, since the task with the 17 s limit has only about 2 s
  // left to be seen running.
  auto list = exec({.task_action = "list"});
  ASSERT_EQ(list.tasks.size(), 3u);
  for (const auto& info : list.tasks) {
    EXPECT_EQ(info.status, "running");
    EXPECT_TRUE(text::EndsWith(info.elapsed_time, "s"));
  }

  // A query of a running task waits for the status wait, then says so.
  auto still = query(f.task_id);
  EXPECT_TRUE(still.success);
  EXPECT_TRUE(still.is_background);
  EXPECT_EQ(still.task_id, f.task_id);
  EXPECT_TRUE(text::StartsWith(still.warning_message, "任务仍在执行中（已运行 "))
      << still.warning_message;
  EXPECT_TRUE(text::EndsWith(still.warning_message, "，本次已等待 2s），请稍后再查询"))
      << still.warning_message;

  auto term = exec({.task_id = t.task_id, .task_action = "terminate"});
  EXPECT_TRUE(term.success);
  EXPECT_EQ(term.task_id, t.task_id);
  EXPECT_EQ(term.warning_message, "已发送终止信号，任务正在停止");
  auto t_result = awaitResult(t.task_id);
  EXPECT_FALSE(t_result.success);
  EXPECT_EQ(t_result.exit_code, -1);
  // The text carries the requested limit, 120 s written as 2m0s, although the command was stopped
  // long before that.
  EXPECT_EQ(t_result.error_message, "command timed out after 2m0s");

  auto f_result = awaitResult(f.task_id);
  EXPECT_TRUE(f_result.success) << f_result.error_message;
  EXPECT_EQ(f_result.stdout_text, "finished\n");
  EXPECT_EQ(f_result.exit_code, 0);
  EXPECT_TRUE(f_result.is_background);
  EXPECT_EQ(f_result.task_id, f.task_id);
  EXPECT_EQ(f_result.command, "sleep 20; echo finished");
  // The result is handed out once.
  EXPECT_EQ(query(f.task_id).error_message, fmt::format("task \"{}\" not found", f.task_id));

  // The deadline counts from the start and kills the whole group.
  auto d_result = awaitResult(d.task_id);
  EXPECT_EQ(d_result.error_message, "command timed out after 17s");
  // The pid is that of the first sleep, which the shell put in the background; its disappearance
  // shows that the kill reached more than the shell.
  int grandchild = WaitPidFile(dir_ / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(WaitGone(grandchild));

  // Fetching the three results has removed all the entries, so nothing has to be terminated for
  // the list to be empty.
  auto empty = exec({.task_action = "list"});
  EXPECT_TRUE(empty.tasks.empty());
  EXPECT_EQ(empty.warning_message, "当前没有后台任务");
}

TEST_F(BackgroundTest, FinishedTaskKeepsItsResultThroughTerminateAndTerminateAllEndsTheRest) {
  ::setenv("VANTREL_BG_STATUS_WAIT", "1s", 1);
  tools_ = NewCommandTools(dir_.string());
  // 16 s is just past the foreground limit, so the task fails about a second after its move, with
  // exit code 4 to recognise it by.
  auto done_soon =
      std::async(std::launch::async, [&] { return exec({.command = "sleep 16; exit 4"}); });
  auto running = std::async(std::launch::async,
                            [&] { return exec({.command = "echo $$ > shell.pid; sleep 60"}); });
  auto a = done_soon.get(), b = running.get();
  ASSERT_TRUE(a.is_background);
  ASSERT_TRUE(b.is_background);

  // Wait until the first has ended, seen through the listing.
  std::string status;
  (void)vantrel::testing::WaitFor([&] {
    // Listing leaves the entry in place, whereas a status query would take the result that the
    // terminate and query steps below rely on.
    for (const auto& info : exec({.task_action = "list"}).tasks) {
      if (info.task_id == a.task_id) status = info.status;
    }
    return status == "failed";
  });
  ASSERT_EQ(status, "failed");
  auto term = exec({.task_id = a.task_id, .task_action = "terminate"});
  EXPECT_TRUE(term.success);
  EXPECT_EQ(term.warning_message, "任务已结束，无需终止");
  // Terminating a finished task did not drop its entry, so the original exit code can still be
  // fetched.
  auto result = query(a.task_id);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_FALSE(result.success);

  // The shell wrote its own pid with $$, so the wait below watches the command's top process.
  int shell = WaitPidFile(dir_ / "shell.pid");
  ASSERT_GT(shell, 0);
  TerminateAll();
  EXPECT_TRUE(WaitGone(shell));
  // The table was cleared at once, so the id is unknown and no final result can be fetched.
  EXPECT_EQ(query(b.task_id).error_message, fmt::format("task \"{}\" not found", b.task_id));
}

// A task's leftovers that left its group and session end with it too.
TEST_F(BackgroundTest, TerminateAllEndsWhatTheTasksLeftBehind) {
  // A subreaper becomes the parent of orphaned descendants, so processes whose shell has exited
  // stay below this test process instead of passing to init.
  ASSERT_TRUE(platform::process::BecomeChildSubreaper());
  tools_ = NewCommandTools(dir_.string());
  auto kept = UniqueSleep(1), own_session = UniqueSleep(2);
  // The first sleep ignores hangups. The second gets a session of its own and loses its parent
  // when the subshell exits. The closing sleep 60 holds the command open past 15 s so that it
  // becomes a task.
  auto r = exec({.command = "nohup " + kept[0] + " " + kept[1] + " & (setsid " + own_session[0] +
                            " " + own_session[1] + " >/dev/null 2>&1 &); sleep 60"});
  ASSERT_TRUE(r.is_background);
  // Both must be seen alive first, or their absence after TerminateAll would prove nothing.
  EXPECT_EQ(ProcessesRunning(kept).size(), 1u);
  EXPECT_EQ(ProcessesRunning(own_session).size(), 1u);
  TerminateAll();
  EXPECT_TRUE(NoneRunning(kept));
  EXPECT_TRUE(NoneRunning(own_session));
}

}  // namespace
}  // namespace vantrel::tools::command
