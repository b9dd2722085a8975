// The job scheduler: a stored list of tasks, each a text handed to the
// background-task agent on the occurrences of a cron expression or once at a
// given time; at most five run at once, each for at most 30 minutes. Every
// operation loads the whole list from the store (the database when it is
// open, else scheduled_tasks.json) and saves it back whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/session.h"
#include "common/time.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::scheduler {

namespace ak = platform::agentkit;

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCancelled = "cancelled";

inline constexpr int kMaxConcurrent = 5;
inline constexpr std::chrono::minutes kTaskTimeout{30};

struct ScheduledTask {
  std::string ID;
  std::string Task;
  std::string CronExpr;  // empty for a one-time task
  bool OneTime = false;
  Time NextRunAt;
  std::string Status;
  Time CreatedAt;
  std::optional<Time> LastRunAt;
  std::string ResultPath;
};
ojson TaskToJSON(const ScheduledTask& t);
Result<ScheduledTask> TaskFromJSON(const json& j);

struct ScheduledTaskList {
  std::vector<ScheduledTask> Tasks;
};

// Runs one task; the error says the run failed.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual Result<std::string> Execute(const Context& ctx, const std::string& task_id,
                                      const std::string& task_text) = 0;
};

// The scheduler's time: tests drive the loop's rules without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;  // local time
  // Waits d, or less when stop is requested.
  virtual void Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};
std::shared_ptr<Clock> SystemClock();

// One history file of a task's runs; JSON {"filename","time"}.
struct HistoryEntry {
  std::string Filename;
  std::string Time;  // "2025-01-15 09:00:12" from the name, or ""
};

struct ScheduleAddRequest {
  std::string Task;
  std::string CronExpr;
  std::string ExecuteAt;
};
struct ScheduleListRequest {
  std::string StatusFilter;
};
struct ScheduleCancelRequest {
  std::string TaskID;
};
struct ScheduleDeleteRequest {
  std::string TaskID;
};

class Scheduler {
 public:
  // Makes the folder (absolute), its tasks/ folder and an empty
  // scheduled_tasks.json when missing. Not running, no executor.
  static Result<std::unique_ptr<Scheduler>> New(const std::string& dir,
                                                std::shared_ptr<Clock> clock = SystemClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void SetExecutor(std::shared_ptr<TaskExecutor> executor);
  // Resets tasks left "running" and starts the loop; once.
  void Start();
  // Ends the loop and cancels the running executions without waiting.
  void Stop();

  // The first occurrence after now / after from: "invalid cron expression: %w".
  Result<Time> ParseCronExpr(const std::string& expr);
  Result<Time> ComputeNextRun(const std::string& expr, const Time& from);
  Result<std::vector<ScheduledTask>> GetTasks(const std::string& status_filter);

  // Tools: schedule_add, schedule_list, schedule_cancel, schedule_delete.
  Result<std::vector<ak::Ptr<ak::Tool>>> GetTools();
  ojson ScheduleAdd(const Context& ctx, const ScheduleAddRequest& req);
  ojson ScheduleList(const Context& ctx, const ScheduleListRequest& req);
  ojson ScheduleCancel(const Context& ctx, const ScheduleCancelRequest& req);
  ojson ScheduleDelete(const Context& ctx, const ScheduleDeleteRequest& req);

  // Result files of a task's runs.
  Result<std::string> ReadTaskResult(const std::string& task_id);
  Result<std::vector<HistoryEntry>> ListHistoryEntries(const std::string& task_id);
  Result<std::string> ReadHistoryFile(const std::string& task_id, const std::string& filename);

  // One pass of the loop and its parts.
  std::chrono::nanoseconds NextCheckDuration();
  void CheckAndExecute();
  void RecoverStaleRunningTasks();
  void CleanupExpiredTasks();
  // Blocks until no execution is under way (tests and shutdown).
  void WaitExecutions();
  int BusySlots() const { return busy_.load(); }

  // The task's folder under tasks/, or "" when the id is not a 36-character
  // UUID (so no other text ever reaches the file system as a folder name).
  std::string TaskDir(const std::string& task_id) const;
  std::string TaskResultPath(const std::string& task_id) const;
  const std::string& ResultsDir() const { return results_dir_; }
  const std::string& FilePath() const { return file_path_; }

  // The store. Callers hold mu_; `removed` names tasks dropped from the list
  // whose rows must go too (database form).
  Result<ScheduledTaskList> LoadTasks();
  Status SaveTasks(const ScheduledTaskList& list, const std::vector<std::string>& removed = {});
  Result<std::optional<ScheduledTask>> LoadTaskByID(const std::string& task_id);

 private:
  Scheduler(std::string file_path, std::string results_dir, std::shared_ptr<Clock> clock);
  void run(std::stop_token stop);
  void executeTask(std::string task_id, std::string task_text, std::string cron_expr, bool one_time,
                   std::shared_ptr<TaskExecutor> executor);
  bool tryTakeSlot();
  void giveSlot();
  // Ends the loop's current wait so it looks at the list again.
  void wakeLoop();
  // Logs a failed status save, at most once a minute.
  void saveFailed(const Error& err);

  std::string file_path_;
  std::string results_dir_;
  std::shared_ptr<Clock> clock_;
  std::shared_mutex mu_;
  std::stop_source stop_;
  std::shared_ptr<TaskExecutor> executor_;
  bool running_ = false;
  bool started_once_ = false;
  std::jthread loop_;
  std::atomic<int> busy_{0};
  // The loop's wait, ended early by a change to the list.
  std::mutex wake_mu_;
  std::stop_source wake_;
  bool wake_pending_ = false;
  // A status save failed in this pass: the loop backs off.
  std::atomic<bool> save_failed_{false};
  std::optional<Time> save_failed_logged_;
  std::mutex cancels_mu_;
  std::map<std::string, CancelFunc> cancel_funcs_;
  // Executions under way; the destructor waits for them.
  std::mutex exec_mu_;
  std::condition_variable exec_cv_;
  int executing_ = 0;
};

// The process-wide scheduler, made by the first successful InitGlobal; later
// calls return it whatever folder they name.
Result<Scheduler*> InitGlobal(const std::string& dir);
Scheduler* Global();
// Forgets the process-wide scheduler (it stays alive, stopped, for callers
// still holding it), so the next InitGlobal makes a new one: a stopped
// scheduler never starts again, and a restart in place needs a running one.
void ReleaseGlobal();

// Runs one task as a turn of a fresh background-task agent and writes its
// transcript to tasks/<id>/result.md and tasks/<id>/history/<stamp>.md.
using RunnerCreator = std::function<Result<std::shared_ptr<ak::AgentRunner>>(const Context&)>;
// The task's turn on the runner made for it: its transcript, or what failed
// the run. Handed in by the caller, as the turn sits above the scheduler.
using TaskRun = std::function<Result<std::string>(const Context&, std::shared_ptr<ak::AgentRunner>,
                                                  const std::string& task_text)>;

class BackgroundExecutor : public TaskExecutor {
 public:
  BackgroundExecutor(RunnerCreator create_runner, TaskRun run, std::string results_dir)
      : create_runner_(std::move(create_runner)),
        run_(std::move(run)),
        results_dir_(std::move(results_dir)) {}
  Result<std::string> Execute(const Context& ctx, const std::string& task_id,
                              const std::string& task_text) override;

 private:
  void writeResult(const std::string& task_id, const std::string& task_text,
                   const std::string& result);
  RunnerCreator create_runner_;
  TaskRun run_;
  std::string results_dir_;
};

std::shared_ptr<BackgroundExecutor> NewBackgroundExecutor(RunnerCreator create_runner, TaskRun run,
                                                          std::string results_dir);

// A new task id: a random version-4 UUID, 36 characters.
std::string GenerateTaskID();

// The session id every scheduled run shares.
using vantrel::kSchedulerSessionID;

}  // namespace vantrel::tools::scheduler

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::scheduler::ScheduleAddRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::scheduler::ScheduleAddRequest::Task, "task",
             "任务描述，应清晰完整，足以让团队独立执行"),
      Member(
          &tools::scheduler::ScheduleAddRequest::CronExpr, "cron_expr",
          "标准 cron 表达式（5个字段：分 时 日 月 周），用于重复执行的定时任务。例如：*/5 * * * * "
          "表示每5分钟，0 9 * * * 表示每天9点，0 9 * * 1-5 表示工作日9点",
          kOmitEmpty),
      Member(&tools::scheduler::ScheduleAddRequest::ExecuteAt, "execute_at",
             "一次性任务的执行时间，格式为 ISO 8601（如 2025-01-15T09:00:00+08:00）。与 cron_expr "
             "二选一",
             kOmitEmpty)};
};
template <>
struct Params<tools::scheduler::ScheduleListRequest> {
  static constexpr auto fields = std::tuple{Member(
      &tools::scheduler::ScheduleListRequest::StatusFilter, "status_filter",
      "按状态过滤任务：pending/running/completed/failed/cancelled，留空则列出所有", kOmitEmpty)};
};
template <>
struct Params<tools::scheduler::ScheduleCancelRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::scheduler::ScheduleCancelRequest::TaskID, "task_id", "要取消的任务 ID")};
};
template <>
struct Params<tools::scheduler::ScheduleDeleteRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::scheduler::ScheduleDeleteRequest::TaskID, "task_id", "要删除的任务 ID")};
};
}  // namespace vantrel::platform::agentkit
