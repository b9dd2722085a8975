/*
 * Keeps a JSON list of tasks on disk and runs the due ones from a single loop thread. Each pass
 * cleans up old tasks, marks a due task running in the file, hands it to a detached thread and
 * then sleeps until the next due time or a wake-up. That thread runs the executor, reloads the
 * list and writes back the outcome or, for a recurring task, the next time. Changes to the list
 * are made under mu_; slots, the execution count, cancel functions and the wake-up have guards of
 * their own.
 */
#include "tools/scheduler/scheduler.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <filesystem>

#include "common/fs.h"
#include "common/session.h"
#include "log/log.h"
#include "platform/cron/cron.h"

namespace vantrel::tools::scheduler {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  // Nothing notifies the condition variable and the predicate stays false, so the wait ends when d
  // has passed or a stop is requested. A spurious wake-up does not shorten it.
  void Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
  }
};

}  // namespace

std::string GenerateTaskID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

bool isFinal(const std::string& status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
}

std::mutex& globalMu() {
  static std::mutex mu;
  return mu;
}
std::atomic<Scheduler*>& globalScheduler() {
  static std::atomic<Scheduler*> s{nullptr};
  return s;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<RealClock>(); }

Scheduler::Scheduler(std::string file_path, std::string results_dir, std::shared_ptr<Clock> clock)
    : file_path_(std::move(file_path)),
      results_dir_(std::move(results_dir)),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<Scheduler>> Scheduler::New(const std::string& dir,
                                                  std::shared_ptr<Clock> clock) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(dir, ec);
  if (ec) return Fail(Errorf("failed to get absolute path: {}", ec.message()));
  abs = abs.lexically_normal();
  if (Status s = fs::MkdirAll(abs, 0755); !s)
    return FailWrap("failed to create scheduler directory", s.error());
  stdfs::path tasks = abs / "tasks";
  if (Status s = fs::MkdirAll(tasks, 0755); !s)
    return FailWrap("failed to create tasks directory", s.error());
  stdfs::path file = abs / "scheduled_tasks.json";
  // An existing list is left as it is, so tasks survive a restart. A new one starts as an object
  // with an empty tasks array.
  if (!stdfs::exists(file, ec)) {
    ojson empty = ojson::object();
    empty["tasks"] = ojson::array();
    if (Status s = fs::AtomicWriteFile(file, ToJSONIndent(empty, 2), 0644); !s) {
      return FailWrap("failed to create task list file", s.error());
    }
  }
  return std::unique_ptr<Scheduler>(new Scheduler(file.string(), tasks.string(), std::move(clock)));
}

// The order matters: once the loop is joined it can start no more executions, and the detached
// threads, which use this object, must be done before it goes.
Scheduler::~Scheduler() {
  Stop();
  if (loop_.joinable()) loop_.join();
  WaitExecutions();
}

// The first successful call decides the folder; later calls return the same scheduler and ignore
// dir until ReleaseGlobal.
Result<Scheduler*> InitGlobal(const std::string& dir) {
  std::lock_guard lock(globalMu());
  if (Scheduler* s = globalScheduler().load()) return s;
  auto made = Scheduler::New(dir);
  if (!made) return tl::unexpected(made.error());
  // Lives for the whole process: executions may still be finishing at exit.
  Scheduler* s = made->release();
  globalScheduler().store(s);
  return s;
}

Scheduler* Global() { return globalScheduler().load(); }

void ReleaseGlobal() {
  std::lock_guard lock(globalMu());
  // Kept, stopped, for whoever still holds it: one per restart in place.
  static auto* retired = new std::vector<Scheduler*>();
  // Takes the pointer away without calling Stop, so stopping is up to the caller. InitGlobal can
  // then build a new one.
  if (Scheduler* s = globalScheduler().exchange(nullptr)) retired->push_back(s);
}

void Scheduler::SetExecutor(std::shared_ptr<TaskExecutor> executor) {
  std::unique_lock lock(mu_);
  executor_ = std::move(executor);
}

void Scheduler::Start() {
  {
    std::unique_lock lock(mu_);
    // A stopped scheduler is not started again.
    if (running_ || started_once_) return;
    running_ = true;
    started_once_ = true;
  }
  // Done before the loop exists and after mu_ is released, since the recovery takes mu_ itself.
  // Tasks left running by an earlier process would otherwise not come due again, as passes pick up
  // pending ones.
  RecoverStaleRunningTasks();
  loop_ = std::jthread([this, token = stop_.get_token()] { run(token); });
}

// Signals and returns without waiting. The cancel functions are called even when the loop was not
// running, and an interrupted run still goes on to record its own outcome.
void Scheduler::Stop() {
  std::unique_lock lock(mu_);
  if (running_) {
    stop_.request_stop();
    running_ = false;
  }
  std::lock_guard cancels(cancels_mu_);
  for (const auto& [id, cancel] : cancel_funcs_) {
    log::Printf("[scheduler] cancelling running task: {}", id);
    cancel();
  }
}

Result<Time> Scheduler::ComputeNextRun(const std::string& expr, const Time& from) {
  auto schedule = platform::cron::Parse(expr);
  if (!schedule) return FailWrap("invalid cron expression", schedule.error());
  auto next = schedule->Next(from);
  if (!next) return FailWrap("invalid cron expression", next.error());
  return *next;
}

Result<Time> Scheduler::ParseCronExpr(const std::string& expr) {
  return ComputeNextRun(expr, clock_->Now());
}

Result<std::vector<ScheduledTask>> Scheduler::GetTasks(const std::string& status_filter) {
  std::shared_lock lock(mu_);
  ASSIGN_OR_RETURN(auto list, LoadTasks());
  if (status_filter.empty()) return list.Tasks;
  std::vector<ScheduledTask> out;
  for (auto& t : list.Tasks) {
    if (t.Status == status_filter) out.push_back(std::move(t));
  }
  return out;
}

// An id that IsUUIDText rejects yields an empty string, which callers take to mean no directory.
// Nothing is joined to results_dir_ before that check.
std::string Scheduler::TaskDir(const std::string& task_id) const {
  if (!IsUUIDText(task_id)) return {};
  return (stdfs::path(results_dir_) / task_id).string();
}

std::string Scheduler::TaskResultPath(const std::string& task_id) const {
  std::string dir = TaskDir(task_id);
  return dir.empty() ? std::string() : (stdfs::path(dir) / "result.md").string();
}

// A failed exchange loads the current count into n, so the limit is tested again before each
// retry.
bool Scheduler::tryTakeSlot() {
  int n = busy_.load();
  while (n < kMaxConcurrent) {
    if (busy_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void Scheduler::giveSlot() { busy_.fetch_sub(1); }

void Scheduler::run(std::stop_token stop) {
  // A store that refuses saves leaves due tasks due: wait at least this long
  // before trying them again rather than spin.
  constexpr std::chrono::nanoseconds kAfterFailedSave = 1s;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(wake_mu_);
      // Cleared before the tasks are read: a wake-up that arrives during the pass sets it again
      // and is noticed before sleeping.
      wake_pending_ = false;
    }
    save_failed_ = false;
    CheckAndExecute();
    auto wait = NextCheckDuration();
    if (save_failed_) wait = std::max(wait, kAfterFailedSave);
    std::stop_source wake;
    {
      std::lock_guard lock(wake_mu_);
      // wakeLoop stops whichever source is stored here. Storing the new one and testing the flag
      // under the same lock leaves no gap in which a wake-up could be lost.
      wake_ = wake;
      // A change while this pass ran: look again at once.
      if (wake_pending_) wake.request_stop();
    }
    {
      std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
      clock_->Sleep(wait, wake.get_token());
    }
    // With every slot busy a due task could only be deferred again: wait
    // for a slot instead of passing in a tight loop.
    while (!stop.stop_requested() && busy_.load() >= kMaxConcurrent) clock_->Sleep(1s, stop);
  }
}

void Scheduler::wakeLoop() {
  std::lock_guard lock(wake_mu_);
  wake_pending_ = true;
  wake_.request_stop();
}

// Flags the pass so that run waits at least a second, and logs at most once a minute, since a
// store that stays broken would fail again on each pass.
void Scheduler::saveFailed(const Error& err) {
  save_failed_ = true;
  Time now = clock_->Now();
  std::lock_guard lock(wake_mu_);
  if (save_failed_logged_ && now.Sub(*save_failed_logged_) < 1min) return;
  save_failed_logged_ = now;
  log::Printf("[scheduler] save task status failed: {}", err.Message());
}

std::chrono::nanoseconds Scheduler::NextCheckDuration() {
  constexpr std::chrono::nanoseconds kMax = 30s;
  auto list = LoadTasks();
  if (!list) return kMax;
  std::chrono::nanoseconds wait = kMax;
  Time now = clock_->Now();
  for (const auto& t : list->Tasks) {
    if (t.Status != kStatusPending) continue;
    auto d = t.NextRunAt.Sub(now);
    if (d <= 0ns) return 0ns;
    // Half a second is added so that the pass does not come too early: due in 2 s means a sleep of
    // 2.5 s, while due in 29.8 s gives 30.3 s, which the final min cuts to 30 s.
    if (d < wait) wait = d + 500ms;
  }
  return std::min(wait, kMax);
}

void Scheduler::CheckAndExecute() {
  CleanupExpiredTasks();
  std::shared_ptr<TaskExecutor> executor;
  {
    std::shared_lock lock(mu_);
    executor = executor_;
  }
  if (!executor) return;
  auto list = LoadTasks();
  if (!list) {
    log::Printf("[scheduler] load tasks failed: {}", list.error().Message());
    return;
  }
  Time now = clock_->Now();
  for (const auto& due : list->Tasks) {
    if (due.Status != kStatusPending || now < due.NextRunAt) continue;
    ScheduledTask task;
    {
      // The first list was read without the lock, so the status is checked again on a fresh copy.
      // Saving it as running before the thread starts keeps a later pass from taking the same task
      // twice.
      std::unique_lock lock(mu_);
      auto fresh = LoadTasks();
      if (!fresh) {
        log::Printf("[scheduler] re-check load failed: {}", fresh.error().Message());
        continue;
      }
      auto it = std::find_if(fresh->Tasks.begin(), fresh->Tasks.end(),
                             [&](const ScheduledTask& t) { return t.ID == due.ID; });
      // Deleted, cancelled or taken up since the first load.
      if (it == fresh->Tasks.end() || it->Status != kStatusPending) continue;
      it->Status = kStatusRunning;
      it->LastRunAt = now;
      task = *it;
      if (Status s = SaveTasks(*fresh); !s) {
        saveFailed(s.error());
        continue;
      }
    }
    if (tryTakeSlot()) {
      {
        // Counted before the thread exists, so WaitExecutions cannot see zero while a start is
        // under way.
        std::lock_guard lock(exec_mu_);
        executing_++;
      }
      std::thread([this, task, executor] {
        executeTask(task.ID, task.Task, task.CronExpr, task.OneTime, executor);
        // Goes before the count drops, because at zero the destructor may finish and busy_ would
        // be gone.
        giveSlot();
        std::lock_guard lock(exec_mu_);
        executing_--;
        exec_cv_.notify_all();
      }).detach();
      continue;
    }
    log::Printf("[scheduler] max concurrent reached ({}), task {} deferred", kMaxConcurrent,
                task.ID);
    // The task was already saved as running; without this step it would stay so and not be tried
    // again.
    std::unique_lock lock(mu_);
    if (auto fresh = LoadTasks()) {
      for (auto& t : fresh->Tasks) {
        if (t.ID != task.ID) continue;
        t.Status = kStatusPending;
        (void)SaveTasks(*fresh);
        break;
      }
    }
  }
}

void Scheduler::WaitExecutions() {
  std::unique_lock lock(exec_mu_);
  exec_cv_.wait(lock, [&] { return executing_ == 0; });
}

void Scheduler::executeTask(std::string task_id, std::string task_text, std::string cron_expr,
                            bool one_time, std::shared_ptr<TaskExecutor> executor) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTaskTimeout);
  {
    std::lock_guard lock(cancels_mu_);
    cancel_funcs_[task_id] = cancel;
  }
  log::Printf("[scheduler] task started: {}", task_id);
  auto result = executor->Execute(ctx, task_id, task_text);
  {
    std::unique_lock lock(mu_);
    // Loaded anew, since the list may have changed during the run. A task deleted meanwhile is not
    // found, and its outcome is dropped.
    auto list = LoadTasks();
    if (!list) {
      log::Printf("[scheduler] load after execute failed (result lost): taskID={}, err={}", task_id,
                  list.error().Message());
    } else {
      for (auto& t : list->Tasks) {
        if (t.ID != task_id) continue;
        Time end = clock_->Now();
        t.LastRunAt = end;
        t.ResultPath = TaskResultPath(task_id);
        bool log_done = true;
        // A failed run ends a recurring task too: it becomes failed and gets no next time.
        if (!result) {
          t.Status = kStatusFailed;
          log::Printf("[scheduler] task failed: {}, err={}", task_id, result.error().Message());
        } else if (one_time) {
          t.Status = kStatusCompleted;
        } else if (auto next = ComputeNextRun(cron_expr, end); !next) {
          t.Status = kStatusFailed;
          log::Printf("[scheduler] cron parse failed: taskID={}, err={}", task_id,
                      next.error().Message());
        } else {
          Time at = *next;
          bool ok = true;
          // Too close to the end of this run: plan the one after.
          if (at.Sub(end) < 30s) {
            // A job due each minute that ends at 09:00:45 has 09:01:00 next, 15 s away, so
            // 09:02:00 is stored. Had it ended at 09:00:10, it would keep 09:01:00.
            auto after = ComputeNextRun(cron_expr, at);
            if (!after) {
              t.Status = kStatusFailed;
              log::Printf("[scheduler] cron parse failed (skip): taskID={}, err={}", task_id,
                          after.error().Message());
              ok = false;
              log_done = false;
            } else {
              at = *after;
            }
          }
          if (ok) {
            t.Status = kStatusPending;
            t.NextRunAt = at;
          }
        }
        if (log_done) log::Printf("[scheduler] task done: {}, status={}", task_id, t.Status);
        break;
      }
      if (Status s = SaveTasks(*list); !s) {
        log::Printf("[scheduler] save result failed: taskID={}, err={}", task_id,
                    s.error().Message());
      }
    }
  }
  {
    std::lock_guard lock(cancels_mu_);
    cancel_funcs_.erase(task_id);
  }
  cancel();
}

void Scheduler::CleanupExpiredTasks() {
  std::unique_lock lock(mu_);
  auto list = LoadTasks();
  if (!list) return;
  Time cutoff = clock_->Now().Add(-std::chrono::seconds(604800));
  ScheduledTaskList kept;
  std::vector<std::string> removed;
  for (auto& t : list->Tasks) {
    // The cutoff of 604800 s is seven days, counted from the last run or, for a task that never
    // ran, from its creation. Pending and running tasks stay however old they are.
    Time ref = t.LastRunAt ? *t.LastRunAt : t.CreatedAt;
    if (isFinal(t.Status) && ref < cutoff) {
      if (std::string dir = TaskDir(t.ID); !dir.empty()) {
        std::error_code ec;
        // If the save below fails, the task is still listed and a later pass tries again; removing
        // a directory that is already gone is no error.
        stdfs::remove_all(dir, ec);
        if (ec)
          log::Printf("[scheduler] cleanup task dir failed: taskID={}, err={}", t.ID, ec.message());
      }
      removed.push_back(t.ID);
      continue;
    }
    kept.Tasks.push_back(std::move(t));
  }
  if (removed.empty()) return;
  log::Printf("[scheduler] cleaned up {} expired tasks", removed.size());
  if (Status s = SaveTasks(kept, removed); !s) {
    log::Printf("[scheduler] save after cleanup failed: {}", s.error().Message());
  }
}

void Scheduler::RecoverStaleRunningTasks() {
  std::unique_lock lock(mu_);
  auto list = LoadTasks();
  if (!list) {
    log::Printf("[scheduler] recover stale tasks failed: {}", list.error().Message());
    return;
  }
  bool changed = false;
  for (auto& t : list->Tasks) {
    if (t.Status != kStatusRunning) continue;
    t.Status = kStatusPending;
    log::Printf("[scheduler] recover stale task: {} → pending", t.ID);
    changed = true;
  }
  if (changed) {
    if (Status s = SaveTasks(*list); !s) {
      log::Printf("[scheduler] save recovered tasks failed: {}", s.error().Message());
    }
  }
}

}  // namespace vantrel::tools::scheduler
