/*
 * Checks the scheduler's rules by driving it with clocks the tests control and executors that
 * record what ran. Most cases run once against the JSON file and once against the database, since
 * a few outcomes differ between the two stores. A test usually stores tasks, sets the clock, makes
 * one pass of the loop by hand, waits for the runs it started, then reads the list back. The loop
 * tests instead start the real loop thread and watch how it sleeps. Each scheduler has to be
 * destroyed before its database is closed, and held runs must be released before anything waits
 * for them.
 */
#include "tools/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/fs.h"
#include "common/text.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantrel::tools::scheduler {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals known to be valid RFC 3339
// with an offset.
Time at(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// Time that jumps instead of passing: a sleep of 30 s moves the clock 30 s ahead and returns after
// about a millisecond. The requested lengths are kept so that a test can judge the loop's pacing
// afterwards.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      now_ = now_.Add(d);
    }
    std::this_thread::sleep_for(1ms);  // lets other threads move
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  Time now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Records runs; a run can hold until released, move the clock to its end,
// or fail.
class FakeExecutor : public TaskExecutor {
 public:
  // The run is recorded before it may block, so WaitRuns and Ran also count runs that are still
  // being held.
  Result<std::string> Execute(const Context& ctx, const std::string& id,
                              const std::string& text) override {
    std::unique_lock lock(mu_);
    ran_.push_back(text);
    cv_.notify_all();
    // Goes on when nothing is held, when a release is left to take, or when the context is
    // cancelled. Cancelling does not notify this condition variable, so a held run notices it only
    // at the next ReleaseOne, ReleaseAll or other notification.
    cv_.wait(lock, [&] { return !hold_ || released_ > 0 || ctx.Done(); });
    // Each release is used up by one run; the remaining held runs find the count back at zero and
    // wait on.
    if (released_ > 0) released_--;
    // Called with mu_ held: a callback that used Ran, Hold or another locking method of this
    // executor would deadlock. It comes before the outcome is returned, so a clock moved here is
    // already at the run's end when the scheduler records it.
    if (on_run) on_run(id);
    if (fail) return Fail("boom");
    return std::string("done");
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // A count rather than a flag, so a release given before the run reaches its wait is not lost.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    released_++;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Gives up after five real seconds without reporting it, so callers check Ran() or another
  // effect themselves.
  void WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return ran_.size() >= n; });
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // This and fail are set by tests without the lock, so change them only while no run is under
  // way.
  std::function<void(const std::string&)> on_run;
  bool fail = false;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> ran_;
  bool hold_ = false;
  int released_ = 0;
};

// Where the task list lives; the suite's parameter.
enum class Form { File, Database };

// Builds a scheduler in a temporary folder with the clock at 10:00 UTC on 2025-01-15. The loop is
// not started, so nothing happens until a test calls pass, CheckAndExecute or Start.
class SchedulerTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    dir_ = tmp_.String();
    // The scheduler uses the database whenever one is open, so opening it before New is what
    // selects this form; leaving it closed selects the file.
    if (GetParam() == Form::Database) {
      ASSERT_TRUE(storage::InitDB(dir_ + "/app"));
    }
    clock_ = std::make_shared<FakeClock>(at("2025-01-15T10:00:00Z"));
    auto s = Scheduler::New(dir_ + "/scheduler", clock_);
    ASSERT_TRUE(s) << s.error().Message();
    s_ = std::move(*s);
  }
  void TearDown() override {
    // Comes first because the scheduler's destructor waits for executions under way, and a run
    // still held would keep it waiting.
    if (exec_) exec_->ReleaseAll();
    s_.reset();
    // Closed after the scheduler is gone, since its last runs may still save a status. A database
    // left open would turn the following file-form tests into database ones.
    if (auto db = storage::GetDB()) db->Close();
  }

  // Stores a task as it stands (bypassing the tools).
  ScheduledTask put(ScheduledTask t) {
    // Fills in only what the caller left out. NextRunAt stays zero unless given, and the returned
    // copy carries the generated id.
    if (t.ID.empty()) t.ID = GenerateTaskID();
    if (t.Status.empty()) t.Status = kStatusPending;
    if (t.CreatedAt.IsZero()) t.CreatedAt = clock_->Now();
    // Loads and saves the whole list without holding the scheduler's lock, so use this only while
    // no loop or run can change the list; otherwise their change could be overwritten.
    auto list = s_->LoadTasks();
    EXPECT_TRUE(list) << list.error().Message();
    list->Tasks.push_back(t);
    EXPECT_TRUE(s_->SaveTasks(*list));
    return t;
  }
  // A failed load is not checked for here; an empty optional means that the store has no such
  // task.
  std::optional<ScheduledTask> get(const std::string& id) { return *s_->LoadTaskByID(id); }
  // Goes through the JSON argument decoding that the tool form uses, so omitted optional fields
  // are covered too.
  std::string add(const std::string& args) {
    ojson r = s_->ScheduleAdd({}, *ak::DecodeArgs<ScheduleAddRequest>(args));
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["task"]["id"];
  }
  void installExecutor() {
    exec_ = std::make_shared<FakeExecutor>();
    s_->SetExecutor(exec_);
  }
  // CheckAndExecute only starts the runs; waiting for them makes their status and next time
  // visible to the checks that follow.
  void pass() {
    s_->CheckAndExecute();
    s_->WaitExecutions();
  }

  testing::TempDir tmp_{"scheduler"};
  std::string dir_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> s_;
  std::shared_ptr<FakeExecutor> exec_;
};

// Runs every TEST_P once per form; the second argument names them, giving for example
// Forms/SchedulerTest.AddForms/Database.
INSTANTIATE_TEST_SUITE_P(Forms, SchedulerTest, ::testing::Values(Form::File, Form::Database),
                         [](const auto& info) {
                           return info.param == Form::File ? "File" : "Database";
                         });

TEST_P(SchedulerTest, AddRefusals) {
  // A cron_expr of blanks still counts as given, so together with execute_at it is a conflict and
  // not a one-time task. The doubled cron prefix is expected, as the parser's message is wrapped
  // again. 2025-01-14T09:00:00+08:00 is 01:00 UTC on the 14th, before the clock's 10:00 on the
  // 15th. A time without an offset, or with a leading blank, is refused as a format error.
  struct Case {
    const char* args;
    const char* error;  // prefix
  } cases[] = {
      {R"({"cron_expr":"* * * * *"})", "task description is required"},
      {R"({"task":"t"})", "must provide cron_expr (recurring) or execute_at (one-time)"},
      {R"({"task":"t","cron_expr":"* * * * *","execute_at":"2030-01-01T00:00:00Z"})",
       "cron_expr and execute_at are mutually exclusive"},
      {R"({"task":"t","cron_expr":"   ","execute_at":"2030-01-01T00:00:00Z"})",
       "cron_expr and execute_at are mutually exclusive"},
      {R"({"task":"t","cron_expr":"@hourly"})",
       "invalid cron expression: invalid cron expression: "},
      {R"({"task":"t","cron_expr":"* * * * * *"})",
       "invalid cron expression: invalid cron expression: expected exactly 5"},
      {R"({"task":"t","execute_at":"2025-01-14T09:00:00+08:00"})",
       "execute_at must be in the future"},
      {R"({"task":"t","execute_at":"2025-01-16T09:00:00"})", "invalid time format, use ISO 8601: "},
      {R"({"task":"t","execute_at":" 2025-01-16T09:00:00Z"})",
       "invalid time format, use ISO 8601: "},
  };
  for (const auto& c : cases) {
    ojson r = s_->ScheduleAdd({}, *ak::DecodeArgs<ScheduleAddRequest>(c.args));
    EXPECT_EQ(r["success"], false) << c.args;
    EXPECT_EQ(r["message"], "");
    EXPECT_TRUE(text::StartsWith(r["error_message"].get<std::string>(), c.error))
        << c.args << " -> " << r["error_message"];
    EXPECT_FALSE(r.contains("task"));
  }
  // None of the refused requests may have left a task behind.
  EXPECT_TRUE(s_->GetTasks("")->empty());
}

TEST_P(SchedulerTest, AddForms) {
  // The expression is trimmed but the task text is kept as given. The clock stands at 10:00 on a
  // Wednesday, past that day's 09:00, so the first weekday occurrence is Thursday the 16th.
  std::string id = add(R"({"task":"  daily report ","cron_expr":" 0 9 * * 1-5 "})");
  auto t = get(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Task, "  daily report ");
  EXPECT_EQ(t->CronExpr, "0 9 * * 1-5");
  EXPECT_FALSE(t->OneTime);
  EXPECT_EQ(t->NextRunAt.FormatRFC3339(), "2025-01-16T09:00:00Z");  // the clock is UTC here
  EXPECT_EQ(t->Status, kStatusPending);

  // Due 250 ms after the clock's time, so fractions of a second must take part in the comparison
  // and survive storing; the formatter drops the trailing zero.
  std::string once = add(R"({"task":"ping","execute_at":"2025-01-15T10:00:00.250Z"})");
  t = get(once);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->OneTime);
  EXPECT_EQ(t->NextRunAt.FormatRFC3339Nano(), "2025-01-15T10:00:00.25Z");
  // A time equal to now passes.
  add(R"({"task":"now","execute_at":"2025-01-15T18:00:00+08:00"})");
  // The stored time keeps the caller's offset instead of being turned into UTC.
  std::string kept_offset = add(R"({"task":"later","execute_at":"2025-01-16T09:00:00+08:00"})");
  EXPECT_EQ(get(kept_offset)->NextRunAt.FormatRFC3339(), "2025-01-16T09:00:00+08:00");
}

TEST_P(SchedulerTest, ListCancelDelete) {
  std::string a = add(R"({"task":"a","cron_expr":"* * * * *"})");
  std::string b = add(R"({"task":"b","cron_expr":"* * * * *"})");
  ScheduledTask running = put({.Task = "r", .Status = kStatusRunning});
  ScheduledTask failed = put({.Task = "f", .Status = kStatusFailed});

  // The filter is matched exactly, so a capital letter finds nothing. An empty result leaves the
  // tasks key out altogether rather than giving an empty array.
  ojson list = s_->ScheduleList({}, {"Pending"});
  EXPECT_EQ(list["success"], true);
  EXPECT_EQ(list["total_count"], 0);
  EXPECT_FALSE(list.contains("tasks"));
  EXPECT_EQ(s_->ScheduleList({}, {""})["total_count"], 4);

  struct Case {
    const char* what;
    std::function<ojson()> call;
    const char* message;
    const char* error;
  } cases[] = {
      {"cancel without id", [&] { return s_->ScheduleCancel({}, {""}); }, "",
       "task ID is required"},
      {"cancel unknown", [&] { return s_->ScheduleCancel({}, {"x"}); }, "", "task not found"},
      {"cancel running", [&] { return s_->ScheduleCancel({}, {running.ID}); }, "",
       "task status is running, only pending tasks can be cancelled"},
      {"cancel failed", [&] { return s_->ScheduleCancel({}, {failed.ID}); }, "",
       "task status is failed, only pending tasks can be cancelled"},
      {"cancel pending", [&] { return s_->ScheduleCancel({}, {a}); }, "task cancelled", nullptr},
      {"delete without id", [&] { return s_->ScheduleDelete({}, {""}); }, "",
       "task ID is required"},
      {"delete running", [&] { return s_->ScheduleDelete({}, {running.ID}); }, "",
       "cannot delete a running task, cancel it first"},
      {"delete pending", [&] { return s_->ScheduleDelete({}, {b}); }, "task deleted", nullptr},
      {"delete again", [&] { return s_->ScheduleDelete({}, {b}); }, "", "task not found"},
  };
  // The rows act on one shared list and depend on their order: the last one expects the task
  // deleted just before it to be unknown.
  for (auto& c : cases) {
    ojson r = c.call();
    EXPECT_EQ(r["success"], c.error == nullptr) << c.what;
    EXPECT_EQ(r["message"], c.message) << c.what;
    if (c.error) {
      EXPECT_EQ(r["error_message"], c.error) << c.what;
    } else {
      EXPECT_FALSE(r.contains("error_message")) << c.what;
    }
  }
  // The database form drops cancelled tasks from every list; the file keeps them.
  auto cancelled = s_->GetTasks(kStatusCancelled);
  EXPECT_EQ(cancelled->size(), GetParam() == Form::File ? 1u : 0u);
  EXPECT_FALSE(get(b));
  // Four tasks less the deleted one leaves three in the file; the database also hides the
  // cancelled one, leaving two.
  EXPECT_EQ(s_->GetTasks("")->size(), GetParam() == Form::File ? 3u : 2u);
}

TEST_P(SchedulerTest, DeletedPendingTaskNeverRuns) {
  installExecutor();
  std::string keep = add(R"({"task":"keep","execute_at":"2025-01-15T10:00:00Z"})");
  std::string gone = add(R"({"task":"gone","execute_at":"2025-01-15T10:00:00Z"})");
  // Gives the task a result folder, so that the delete has something on disk to remove along with
  // the record.
  ASSERT_TRUE(stdfs::create_directories(s_->TaskDir(gone) + "/history"));
  EXPECT_EQ(s_->ScheduleDelete({}, {gone})["success"], true);
  EXPECT_FALSE(stdfs::exists(s_->TaskDir(gone)));
  // Both tasks were due at the clock's time. The second pass shows that the finished one-time task
  // is not run again either.
  pass();
  pass();
  EXPECT_EQ(exec_->Ran(), std::vector<std::string>{"keep"});
  // Nothing brings it back: not a reload, not a new store instance.
  auto again = Scheduler::New(dir_ + "/scheduler", clock_);
  EXPECT_FALSE(*(*again)->LoadTaskByID(gone));
}

TEST_P(SchedulerTest, NextRunAfterTheEndOfARun) {
  installExecutor();
  struct Case {
    const char* expr;
    const char* end;
    const char* next;
  } cases[] = {
      {"* * * * *", "2025-01-15T10:00:40Z", "2025-01-15T10:02:00Z"},
      {"* * * * *", "2025-01-15T10:00:20Z", "2025-01-15T10:01:00Z"},
      {"* * * * *", "2025-01-15T10:00:30Z", "2025-01-15T10:01:00Z"},
      {"*/5 * * * *", "2025-01-15T10:04:35Z", "2025-01-15T10:10:00Z"},
  };
  for (const auto& c : cases) {
    clock_->Set(at("2025-01-15T10:00:00Z"));
    ScheduledTask t = put({.Task = c.expr, .CronExpr = c.expr, .NextRunAt = clock_->Now()});
    // Moves the clock during the run, which separates its start from its end; the checks below
    // then show that LastRunAt and the next time are both counted from the end.
    exec_->on_run = [&](const std::string&) { clock_->Set(at(c.end)); };
    pass();
    auto got = get(t.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, kStatusPending) << c.expr << " " << c.end;
    EXPECT_EQ(got->NextRunAt.FormatRFC3339(), c.next) << c.expr << " ended " << c.end;
    EXPECT_EQ(got->LastRunAt->FormatRFC3339(), c.end);
    EXPECT_EQ(got->ResultPath, s_->TaskResultPath(t.ID));
    ASSERT_EQ(s_->ScheduleDelete({}, {t.ID})["success"], true);
  }
  // Before any run the 30-second rule does not apply.
  clock_->Set(at("2025-01-15T08:59:45Z"));
  // 09:00:00 is only 15 s away, yet it is kept, because this time comes from adding the task and
  // not from a finished run.
  std::string id = add(R"({"task":"t","cron_expr":"0 9 * * *"})");
  EXPECT_EQ(get(id)->NextRunAt.FormatRFC3339(), "2025-01-15T09:00:00Z");
}

TEST_P(SchedulerTest, OutcomesOfRuns) {
  installExecutor();
  ScheduledTask once = put({.Task = "once", .OneTime = true, .NextRunAt = clock_->Now()});
  pass();
  // Completed one-time tasks leave the database form's list.
  auto got = get(once.ID);
  if (GetParam() == Form::File) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, kStatusCompleted);
  } else {
    EXPECT_FALSE(got);
  }

  exec_->fail = true;
  // A failed run ends even a recurring task: it stays failed and gets no new time. The clock then
  // moves an hour, past many occurrences of its expression, and the list of runs still shows it
  // once.
  ScheduledTask rec = put({.Task = "rec", .CronExpr = "* * * * *", .NextRunAt = clock_->Now()});
  pass();
  EXPECT_EQ(get(rec.ID)->Status, kStatusFailed);
  clock_->Set(clock_->Now().Add(1h));
  pass();
  EXPECT_EQ(exec_->Ran(), (std::vector<std::string>{"once", "rec"}));
}

TEST_P(SchedulerTest, WaitUntilTheNextPass) {
  // The values fit this rule: start from 30 s, and each pending task due sooner than the current
  // wait sets it to its own time plus 500 ms, capped at 30 s. For 10000 then 10200 ms, the wait
  // becomes 10500, and as 10200 is below that, 10700. In the other order it goes to 10700, then
  // 10500. A task already due gives zero.
  struct Case {
    std::vector<std::chrono::milliseconds> due;  // pending tasks, in list order
    std::chrono::milliseconds want;
    std::chrono::milliseconds want_db;  // the database lists newest first
  } cases[] = {
      {{}, 30000ms, 30000ms},
      {{10000ms, 10200ms}, 10700ms, 10500ms},
      {{10200ms, 10000ms}, 10500ms, 10700ms},
      {{29800ms}, 30000ms, 30000ms},
      {{5000ms, 0ms}, 0ms, 0ms},
      {{-1000ms}, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    auto before = s_->GetTasks("");
    ASSERT_TRUE(before);
    // Empties the list, including the failed task of the previous row, so that each row is
    // measured alone.
    for (const auto& t : *before) ASSERT_EQ(s_->ScheduleDelete({}, {t.ID})["success"], true);
    for (auto d : c.due) put({.Task = "t", .NextRunAt = clock_->Now().Add(d)});
    // Due in 1 ms, so it would shorten the wait at once if tasks that are not pending were
    // counted.
    put({.Task = "not pending", .NextRunAt = clock_->Now().Add(1ms), .Status = kStatusFailed});
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s_->NextCheckDuration()),
              GetParam() == Form::File ? c.want : c.want_db)
        << c.due.size();
  }
}

TEST_P(SchedulerTest, FiveSlotsAndADeferredTask) {
  installExecutor();
  // Must come before the pass: runs that could finish would give their slots back, and the sixth
  // task might start as well.
  exec_->Hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) {
    ids.push_back(
        put({.Task = fmt::format("t{}", i), .OneTime = true, .NextRunAt = clock_->Now()}).ID);
  }
  s_->CheckAndExecute();
  // Runs begin on other threads, so the pass can return before the executor has seen them.
  exec_->WaitRuns(5);
  EXPECT_EQ(exec_->Ran().size(), 5u);
  EXPECT_EQ(s_->BusySlots(), 5);
  // The one left over (the last of the list's order) waits, marked with its attempt.
  auto first_runs = exec_->Ran();
  // The five runs may reach the executor in any order, so they are compared as a set.
  std::set<std::string> ran(first_runs.begin(), first_runs.end());
  std::string deferred;
  for (const auto& id : ids) {
    auto t = get(id);
    ASSERT_TRUE(t);
    if (t->Status == kStatusPending) deferred = id;
  }
  ASSERT_FALSE(deferred.empty());
  EXPECT_FALSE(ran.count(get(deferred)->Task));
  // The attempt is stamped although the task never ran, so LastRunAt on a pending task does not
  // prove a run.
  EXPECT_TRUE(get(deferred)->LastRunAt);
  // The first five in list order were taken; the database lists newest first.
  EXPECT_EQ(deferred, GetParam() == Form::File ? ids.back() : ids.front());

  exec_->ReleaseOne();
  // The slot comes back only some time after the executor returns, on the run's own thread. A pass
  // made before that would find no free slot and defer the task again.
  ASSERT_TRUE(vantrel::testing::WaitFor([&] { return s_->BusySlots() < 5; }));
  s_->CheckAndExecute();
  exec_->WaitRuns(6);
  auto runs = exec_->Ran();
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_FALSE(ran.count(runs[5]));  // the deferred one, at last
  exec_->ReleaseAll();
  s_->WaitExecutions();
}

TEST_P(SchedulerTest, LoopWaitsWhileEverySlotIsBusy) {
  installExecutor();
  exec_->Hold();
  // One task more than there are slots, so a due task stays in the list and keeps asking for an
  // immediate pass.
  for (int i = 0; i < 6; i++) put({.Task = "t", .OneTime = true, .NextRunAt = clock_->Now()});
  s_->Start();
  exec_->WaitRuns(5);
  // A few passes of the loop while the five runs hold every slot.
  ASSERT_TRUE(vantrel::testing::WaitFor([&] { return clock_->Sleeps().size() > 4; }));
  s_->Stop();
  auto sleeps = clock_->Sleeps();
  // Every pass is followed by at least a second on the clock.
  std::chrono::nanoseconds since_pass{0};
  int passes_without_wait = 0;
  for (size_t i = 0; i + 1 < sleeps.size(); i++) {
    since_pass += sleeps[i];
    // Counts a zero wait that is not followed by one of at least a second. Waits of 0 and 1 s
    // count nothing; 0 followed by 0 counts one, which would be a loop spinning on the task it
    // cannot start.
    if (sleeps[i] == 0ns && sleeps[i + 1] < 1s) passes_without_wait++;
  }
  EXPECT_EQ(passes_without_wait, 0);
  exec_->ReleaseAll();
  s_->WaitExecutions();
}

// Time moves only when the test steps it; Sleep waits for the stepped time
// or for the loop to be woken.
class StepClock : public Clock {
 public:
  explicit StepClock(Time now) : now_(now) {}
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    // Registered before mu_ is taken, because a stop already requested runs the callback right
    // here and it locks mu_ itself. Being declared before the lock, it is also destroyed after it,
    // so a callback running on another thread can finish.
    std::stop_callback wake(stop, [&] {
      // Taking the lock keeps the notification from falling between the sleeper's check of the
      // stop token and its wait, where it would be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    Time until = now_.Add(d);
    sleeps_++;
    sleeping_ = true;
    // Steps taken before this sleep are already part of its starting time, so they count as seen.
    seen_ = steps_;
    cv_.notify_all();
    while (!stop.stop_requested() && now_ < until) {
      cv_.wait(lock);
      // Tells Step that the new time was looked at even when it does not end the sleep, as with a
      // 100 ms step in a 30 s wait.
      seen_ = steps_;
      cv_.notify_all();
    }
    sleeping_ = false;
    cv_.notify_all();
  }
  // Waits until the loop sleeps, moves time, then waits until the loop has
  // looked at the new time: it sleeps on, or it left its sleep (and the next
  // step waits for the pass that follows to end).
  bool Step(std::chrono::nanoseconds d) {
    // Returns false after 60 real seconds in either wait, so a stuck loop fails the test instead
    // of hanging it.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return sleeping_; })) return false;
    now_ = now_.Add(d);
    ++steps_;
    cv_.notify_all();
    return cv_.wait_for(lock, 60s, [&] { return !sleeping_ || seen_ == steps_; });
  }
  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleeps_ = 0;
  bool sleeping_ = false;
  int steps_ = 0;  // steps taken
  int seen_ = 0;   // steps the sleeping loop has looked at
};

// Records the clock's time at each run.
class TimedExecutor : public TaskExecutor {
 public:
  explicit TimedExecutor(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // Reads the clock on the run's own thread, some time after the loop took the task up, so a test
  // that needs the start time must stop stepping first.
  Result<std::string> Execute(const Context&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu_);
    runs_.push_back(clock_->Now());
    return std::string("done");
  }
  std::vector<Time> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<Time> runs_;
};

TEST(SchedulerLoop, RefusedSavesDoNotSpinTheLoop) {
  testing::TempDir tmp("scheduler_loop");
  std::string dir = tmp.String();
  ASSERT_TRUE(storage::InitDB(dir + "/app"));
  auto db = storage::GetDB();
  auto clock = std::make_shared<StepClock>(at("2025-01-15T10:00:00Z"));
  auto s = std::move(*Scheduler::New(dir + "/scheduler", clock));
  ScheduledTask due{.ID = GenerateTaskID(),
                    .Task = "due",
                    .OneTime = true,
                    .NextRunAt = clock->Now(),
                    .Status = kStatusPending,
                    .CreatedAt = clock->Now()};
  // Stored before the trigger exists, so the task itself is in the database and only later updates
  // of its row fail.
  ASSERT_TRUE(s->SaveTasks({{due}}));
  // From here on every save fails, as on a full disk; reads still work.
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON scheduler_jobs "
                   "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END"));
  }
  auto exec = std::make_shared<TimedExecutor>(clock);
  s->SetExecutor(exec);
  s->Start();
  // Ten seconds of the loop's time, a tenth at a time.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(clock->Step(100ms));
  s->Stop();
  // Allows about three sleeps per second of clock time. The task stays due throughout, so without
  // a back-off after the failed save the loop would go round far more often.
  EXPECT_LE(clock->Sleeps(), 10 * 3) << "passes in 10 s";
  EXPECT_TRUE(exec->Runs().empty());  // never started without its status saved
  s.reset();
  db->Close();
}

TEST(SchedulerLoop, AddedTaskWakesTheLoop) {
  testing::TempDir tmp("scheduler_loop");
  std::string dir = tmp.String();
  auto clock = std::make_shared<StepClock>(at("2025-01-15T10:00:00Z"));
  auto s = std::move(*Scheduler::New(dir, clock));
  auto exec = std::make_shared<TimedExecutor>(clock);
  s->SetExecutor(exec);
  s->Start();
  // The list is empty, so this wait is 30 s long and 29 s of it remain. Only an early wake-up can
  // get a task due in 2 s started on time.
  ASSERT_TRUE(clock->Step(1s));  // the loop is in its long wait now
  Time due = clock->Now().Add(2s);
  ojson r = s->ScheduleAdd({}, {"soon", "", due.FormatRFC3339Nano()});
  ASSERT_EQ(r["success"], true) << r.dump();
  // Time moves a tenth at a time until the loop has taken the task up; from
  // then on it stands still, so the run (on a thread of its own) records the
  // time it was started at.
  auto taken = [&] {
    // No pending task left means the loop has marked it as running or gone further.
    auto pending = s->GetTasks(kStatusPending);
    return pending && pending->empty();
  };
  // At most 5 s of clock time, far short of the old wait's end, so a loop that was not woken fails
  // the check below.
  for (int i = 0; i < 50 && !taken(); i++) ASSERT_TRUE(clock->Step(100ms));
  ASSERT_TRUE(taken());
  ASSERT_TRUE(vantrel::testing::WaitFor([&] { return !exec->Runs().empty(); }));
  auto runs = exec->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0] < due);
  // The wait aims about half a second past the due time, so some lateness is normal, but less than
  // a second.
  EXPECT_LE(runs[0].Sub(due), std::chrono::nanoseconds(1s));
  s->Stop();
  s.reset();
}

TEST_P(SchedulerTest, RestartAndCleanup) {
  installExecutor();
  Time now = clock_->Now();
  // Seven days in seconds, the age limit for finished tasks. The edge task is exactly that old and
  // stays; the old one is a second beyond it and goes, together with its folder.
  Time week = now.Add(-std::chrono::seconds(604800));
  ScheduledTask stale =
      put({.Task = "stale", .OneTime = true, .NextRunAt = now.Add(-1h), .Status = kStatusRunning});
  ScheduledTask edge = put({.Task = "edge", .Status = kStatusFailed, .LastRunAt = week});
  ScheduledTask old = put({.Task = "old", .Status = kStatusFailed, .LastRunAt = week.Add(-1s)});
  // Created more than a week ago but still pending, which shows that age alone does not remove a
  // task.
  ScheduledTask fresh_pending =
      put({.Task = "pending", .NextRunAt = now.Add(1h), .CreatedAt = week.Add(-1h)});
  ASSERT_TRUE(stdfs::create_directories(s_->TaskDir(old.ID) + "/history"));

  s_->RecoverStaleRunningTasks();
  EXPECT_EQ(get(stale.ID)->Status, kStatusPending);
  // Recovery changes only the status. The due time stays an hour in the past, so the very next
  // pass runs the task.
  EXPECT_EQ(get(stale.ID)->NextRunAt, now.Add(-1h));
  pass();
  EXPECT_EQ(exec_->Ran(), std::vector<std::string>{"stale"});
  EXPECT_TRUE(get(edge.ID));
  EXPECT_FALSE(get(old.ID));
  EXPECT_FALSE(stdfs::exists(s_->TaskDir(old.ID)));
  EXPECT_TRUE(get(fresh_pending.ID));
  // A removed task's row is gone as well, not merely hidden.
  if (auto db = storage::GetDB()) {
    auto jobs = storage::ListJobs(db.get());
    ASSERT_TRUE(jobs);
    for (const auto& job : *jobs) EXPECT_NE(job.ID, old.ID);
  }
}

TEST_P(SchedulerTest, WithoutExecutorOnlyCleanupRuns) {
  Time now = clock_->Now();
  ScheduledTask due = put({.Task = "due", .NextRunAt = now});
  ScheduledTask old = put({.Task = "old", .Status = kStatusFailed, .LastRunAt = now.Add(-8 * 24h)});
  // With no executor set the due task must stay pending, not be marked as running with nobody to
  // run it, while expired tasks are still removed.
  s_->CheckAndExecute();
  EXPECT_EQ(get(due.ID)->Status, kStatusPending);
  EXPECT_FALSE(get(old.ID));
}

TEST(SchedulerFileForm, EmptyListsAndCancelledTaskCleanup) {
  testing::TempDir tmp("scheduler_file");
  std::string dir = tmp.String();
  auto clock = std::make_shared<FakeClock>(at("2025-01-15T10:00:00Z"));
  auto s = std::move(*Scheduler::New(dir, clock));
  EXPECT_EQ(*fs::ReadFile(s->FilePath()), "{\n  \"tasks\": []\n}");
  ojson r = s->ScheduleAdd({}, {"t", "", "2025-01-16T00:00:00Z"});
  std::string id = r["task"]["id"];
  ASSERT_EQ(s->ScheduleCancel({}, {id})["success"], true);
  // The task never ran, so its age counts from when it was made, not from the run planned for the
  // 16th.
  clock->Set(clock->Now().Add(std::chrono::seconds(604800)));
  s->CleanupExpiredTasks();
  EXPECT_EQ(s->GetTasks("")->size(), 1u);  // exactly seven days: kept
  clock->Set(clock->Now().Add(1s));
  s->CleanupExpiredTasks();
  EXPECT_TRUE(s->GetTasks("")->empty());
  // A list emptied later is written as null, while a new file holds an empty array. Loading has to
  // accept both, which the add that follows shows.
  EXPECT_EQ(*fs::ReadFile(s->FilePath()), "{\n  \"tasks\": null\n}");
  s->ScheduleAdd({}, {"u", "* * * * *", ""});
  EXPECT_EQ(s->GetTasks("")->size(), 1u);
  // A missing list file fails every load instead of reading as empty.
  stdfs::remove(s->FilePath());
  auto gone = s->GetTasks("");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(text::StartsWith(gone.error().Message(), "failed to read task list: "));
  s.reset();
}

TEST(SchedulerDatabaseForm, RowsAndColumns) {
  testing::TempDir tmp("scheduler_db");
  std::string dir = tmp.String();
  ASSERT_TRUE(storage::InitDB(dir + "/app"));
  auto db = storage::GetDB();
  auto s = std::move(*Scheduler::New(dir + "/scheduler"));
  // 99 ASCII bytes then a two-byte character: the name stops before it.
  std::string text = std::string(99, 'a') + "é" + std::string(49, 'b');
  ojson r = s->ScheduleAdd({}, {text, "* * * * *", ""});
  std::string id = r["task"]["id"];
  // Planted directly through the storage layer, with a configuration that does not parse, next to
  // the valid row.
  ASSERT_TRUE(storage::SaveJob(db.get(), {"bad", "bad", "", "{not json", true}));
  auto jobs = storage::ListJobs(db.get());
  ASSERT_TRUE(jobs);
  // Only the name is shortened; the configuration keeps the whole text, and that is what loading
  // gives back.
  for (const auto& job : *jobs) {
    if (job.ID == id) {
      EXPECT_EQ(job.Name, std::string(99, 'a'));
      EXPECT_EQ(ParseJSON(job.Config)->at("task"), text);
    }
  }
  auto tasks = s->GetTasks("");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);  // the bad row is skipped
  EXPECT_EQ((*tasks)[0].Task, text);
  s.reset();
  db->Close();
}

// A save that fails on one row leaves the stored list as it was: no task of
// the new list is half stored and no removed task is gone.
TEST(SchedulerDatabaseForm, FailedSaveKeepsTheOldList) {
  testing::TempDir tmp("scheduler_tx");
  std::string dir = tmp.String();
  ASSERT_TRUE(storage::InitDB(dir + "/app"));
  auto db = storage::GetDB();
  auto s = std::move(*Scheduler::New(dir + "/scheduler"));
  auto task = [](std::string id, std::string text) {
    return ScheduledTask{.ID = std::move(id),
                         .Task = std::move(text),
                         .CronExpr = "* * * * *",
                         .NextRunAt = at("2025-01-15T10:00:00Z"),
                         .Status = kStatusPending,
                         .CreatedAt = at("2025-01-15T09:00:00Z")};
  };
  auto texts = [&] {
    std::map<std::string, std::string> out;
    auto list = s->LoadTasks();
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& t : list->Tasks) out[t.ID] = t.Task;
    return out;
  };
  ASSERT_TRUE(s->SaveTasks({{task("a", "old a"), task("b", "old b")}}));
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    // In SQLite, RAISE(FAIL) stops the statement but does not roll back the transaction, so
    // undoing the rows written earlier is left to the save itself.
    ASSERT_TRUE(conn->Exec("CREATE TRIGGER refuse BEFORE INSERT ON scheduler_jobs "
                           "WHEN NEW.id = 'c' BEGIN SELECT RAISE(FAIL, 'disk is full'); END"));
  }
  // Changes one task, adds one and removes one, so the comparison below would reveal any of the
  // three being kept after the failure.
  auto failed = s->SaveTasks({{task("a", "new a"), task("c", "new c")}}, {"b"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("upsert job c: "), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(texts(), (std::map<std::string, std::string>{{"a", "old a"}, {"b", "old b"}}));

  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("DROP TRIGGER refuse"));
  }
  // The same save now succeeds, and naming an id that was never stored among the removed ones is
  // no error.
  ASSERT_TRUE(s->SaveTasks({{task("a", "new a"), task("c", "new c")}}, {"b", "never stored"}));
  EXPECT_EQ(texts(), (std::map<std::string, std::string>{{"a", "new a"}, {"c", "new c"}}));
  s.reset();
  db->Close();
}

TEST(SchedulerResults, HistoryAndResultFiles) {
  testing::TempDir tmp("scheduler_results");
  std::string dir = tmp.String();
  auto s = std::move(*Scheduler::New(dir));
  std::string id = GenerateTaskID();
  stdfs::path history = stdfs::path(s->TaskDir(id)) / "history";
  // A folder whose name ends in .md: the listing must leave it out, as it does the .txt file.
  stdfs::create_directories(history / "old.md");
  for (const char* name : {"20250115_090012.md", "notes.txt", "a.md"}) {
    // Each file contains its own name, so a read shows which file was actually opened.
    ASSERT_TRUE(fs::AtomicWriteFile(history / name, name));
  }
  ASSERT_TRUE(fs::AtomicWriteFile(stdfs::path(s->TaskDir(id)) / "result.md", "latest"));
  auto entries = s->ListHistoryEntries(id);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Filename, "20250115_090012.md");
  EXPECT_EQ((*entries)[0].Time, "2025-01-15 09:00:12");
  EXPECT_EQ((*entries)[1].Filename, "a.md");
  EXPECT_EQ((*entries)[1].Time, "");

  // Only the last part of the file name is used, whether split by / or \, and it is looked up in
  // the history folder. So ../../a.md reads history/a.md, and ../../result.md fails although
  // result.md exists two levels up. The .md ending is matched with its case. An id that is not a
  // plain UUID fails like an absent file.
  struct Case {
    std::string id;
    const char* file;
    const char* content;  // null: fails
    const char* error;
  } cases[] = {
      {id, "20250115_090012.md", "20250115_090012.md", nullptr},
      {id, "../../a.md", "a.md", nullptr},
      {id, "..\\..\\a.md", "a.md", nullptr},
      {id, "../../result.md", nullptr, "read history file: "},
      {id, "20250115_090012.MD", nullptr, "invalid file type"},
      {"..", "result.md", nullptr, "read history file: "},
      {id + "/..", "a.md", nullptr, "read history file: "},
      {"../" + id, "a.md", nullptr, "read history file: "},
  };
  for (const auto& c : cases) {
    auto got = s->ReadHistoryFile(c.id, c.file);
    if (c.content) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got) << c.id << " " << c.file;
      EXPECT_TRUE(text::StartsWith(got.error().Message(), c.error)) << got.error().Message();
    }
  }
  // A task without a folder and an id that is no UUID both give an empty list, not an error.
  EXPECT_TRUE(s->ListHistoryEntries(GenerateTaskID())->empty());
  EXPECT_TRUE(s->ListHistoryEntries("..")->empty());
  EXPECT_EQ(s->TaskDir("../x"), "");

  // Result readers follow the stored record.
  ojson added = s->ScheduleAdd({}, {"t", "* * * * *", ""});
  std::string tid = added["task"]["id"];
  // A stored task that has not run and an unknown id are told apart by their messages.
  EXPECT_EQ(s->ReadTaskResult(tid).error().Message(),
            fmt::format("task {} has no result yet", tid));
  EXPECT_EQ(s->ReadTaskResult("nope").error().Message(), "task not found: nope");
  s.reset();
}

TEST(SchedulerGlobal, FirstFolderWins) {
  testing::TempDir tmp("scheduler_global");
  std::string dir = tmp.String();
  // Holds only if nothing earlier in this process has called InitGlobal.
  EXPECT_EQ(Global(), nullptr);
  auto first = InitGlobal(dir + "/one");
  ASSERT_TRUE(first);
  auto second = InitGlobal(dir + "/two");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(Global(), *first);
  EXPECT_EQ((*second)->ResultsDir(), dir + "/one/tasks");
  // The later call must not even create the folder it names.
  EXPECT_FALSE(stdfs::exists(dir + "/two"));
  auto tools = (*first)->GetTools();
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  // The order of the tools is part of the check, not just their names.
  for (const auto& t : *tools) names.push_back((*t->Info({}))->name);
  EXPECT_EQ(names, (std::vector<std::string>{"schedule_add", "schedule_list", "schedule_cancel",
                                             "schedule_delete"}));
}

}  // namespace
}  // namespace vantrel::tools::scheduler
