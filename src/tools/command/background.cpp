/*
 * Takes over commands that outlast the foreground wait and answers list, status and terminate
 * requests about them. backgroundExecution enters the command in a shared table and starts a
 * detached thread that waits for its end and stores the final response; a status query then hands
 * that response over and drops the entry. One lock guards the table and another each task. Where
 * both are held, the table's is taken first, so code holding a task's lock must release it before
 * touching the table.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/duration.h"
#include "common/env.h"
#include "common/text.h"
#include "tools/command/internal.h"

namespace vantrel::tools::command {
namespace {

using Clock = std::chrono::steady_clock;

// command, startAt and cancel are set before the task enters the table. done, resp and doneAt are
// written together under mu, and the last two mean nothing until done is true.
struct backgroundTask {
  std::mutex mu;
  std::condition_variable_any doneCv;  // notified once, when the result is stored
  bool done = false;
  SmartExecuteResponse resp;
  std::string command;
  Clock::time_point startAt;
  Clock::time_point doneAt;
  CancelFunc cancel;
};

std::mutex backgroundTasksMu;
std::map<std::string, std::shared_ptr<backgroundTask>> backgroundTasks;

// Caller holds backgroundTasksMu.
void cleanStaleTasks() {
  auto now = Clock::now();
  for (auto it = backgroundTasks.begin(); it != backgroundTasks.end();) {
    // The task's lock ends with the inner block because erase may drop the last reference and
    // destroy the mutex. A result finished 61 minutes ago goes; a running task stays however old
    // it is.
    bool stale;
    {
      std::lock_guard lock(it->second->mu);
      stale = it->second->done && now - it->second->doneAt > std::chrono::hours(1);
    }
    it = stale ? backgroundTasks.erase(it) : std::next(it);
  }
}

std::shared_ptr<backgroundTask> lookup(const std::string& id) {
  std::lock_guard lock(backgroundTasksMu);
  auto it = backgroundTasks.find(id);
  return it == backgroundTasks.end() ? nullptr : it->second;
}

// Does nothing if another query or TerminateAll has already removed the entry.
void removeEntry(const std::string& id, const std::shared_ptr<backgroundTask>& task) {
  std::lock_guard lock(backgroundTasksMu);
  auto it = backgroundTasks.find(id);
  if (it != backgroundTasks.end() && it->second == task) backgroundTasks.erase(it);
}

std::string elapsedSince(Clock::time_point t) {
  return FormatDuration(roundToMillis(Clock::now() - t));
}

tl::unexpected<Error> notFound(const std::string& id) {
  return Fail(fmt::format("task {} not found", text::Quote(id)));
}

SmartExecuteResponse listBackgroundTasks() {
  SmartExecuteResponse resp;
  resp.success = true;
  std::lock_guard lock(backgroundTasksMu);
  cleanStaleTasks();
  for (const auto& [id, task] : backgroundTasks) {
    std::lock_guard entry_lock(task->mu);
    BackgroundTaskInfo info;
    info.task_id = id;
    info.command = task->command;
    info.status = !task->done ? "running" : task->resp.success ? "completed" : "failed";
    info.elapsed_time = elapsedSince(task->startAt);
    resp.tasks.push_back(std::move(info));
  }
  if (resp.tasks.empty()) resp.warning_message = "当前没有后台任务";
  return resp;
}

Reply terminateBackgroundTask(const std::string& id) {
  auto task = lookup(id);
  if (!task) return notFound(id);
  SmartExecuteResponse resp;
  resp.success = true;
  CancelFunc cancel;
  {
    std::lock_guard lock(task->mu);
    resp.command = task->command;
    if (task->done) {
      resp.warning_message = "任务已结束，无需终止";
      return resp;
    }
    // Copied out so that cancel() runs without the task's lock, which the waiter needs to store
    // the result.
    cancel = task->cancel;
  }
  // Ends the command's context, which kills its process group; the waiter
  // stores the final result once the process has gone.
  cancel();
  resp.task_id = id;
  resp.warning_message = "已发送终止信号，任务正在停止";
  return resp;
}

Reply queryBackgroundTask(const Context& ctx, const std::string& id) {
  auto task = lookup(id);
  if (!task) return notFound(id);
  auto wait = bgStatusWait();
  std::unique_lock lock(task->mu);
  if (!task->done) {
    // Returns on completion, on timeout or when ctx is cancelled. done is tested first afterwards,
    // so a stored result wins even over a cancelled query.
    task->doneCv.wait_for(lock, ctx.StopToken(), wait, [&] { return task->done; });
  }
  if (task->done) {
    SmartExecuteResponse result = task->resp;
    // Unlocking first keeps the lock order, as removeEntry takes the table's lock.
    lock.unlock();
    removeEntry(id, task);
    return result;
  }
  SmartExecuteResponse resp;
  resp.command = task->command;
  resp.is_background = true;
  resp.task_id = id;
  if (ctx.Done()) return agentkit::PartialReply(std::move(resp), Error("查询已取消"));
  resp.success = true;
  resp.warning_message = fmt::format("任务仍在执行中（已运行 {}，本次已等待 {}），请稍后再查询",
                                     elapsedSince(task->startAt), FormatDuration(wait));
  return resp;
}

}  // namespace

// Ids follow the wall clock in nanoseconds but keep rising within the process: with last at 100, a
// reading of 100 or 90 yields 101.
std::string newTaskID() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lock(mu);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  last = now > last ? now : last + 1;
  return "bg_" + std::to_string(last);
}

// Text that doesn't parse and durations of zero or less fall back to 60 s.
std::chrono::nanoseconds bgStatusWait() {
  auto d = parseDuration(env::Get("VANTREL_BG_STATUS_WAIT"));
  if (d && d->count() > 0) return *d;
  return std::chrono::seconds(60);
}

SmartExecuteResponse backgroundExecution(const std::shared_ptr<executionContext>& ec) {
  std::string id = newTaskID();
  auto task = std::make_shared<backgroundTask>();
  task->command = ec->req.command;
  // Elapsed times count from the command's own start, so they include the foreground wait.
  task->startAt = ec->startTime;
  task->cancel = ec->cancel;
  {
    std::lock_guard lock(backgroundTasksMu);
    cleanStaleTasks();
    backgroundTasks[id] = task;
  }
  // The captured shared pointers keep ec and task alive after this call returns, and even after
  // TerminateAll has cleared the table.
  std::thread([ec, task, id] {
    std::optional<WaitResult> got = ec->done.Recv();
    // If Recv yields nothing, an error takes its place, so the task still becomes done.
    WaitResult result = got ? std::move(*got) : WaitResult(tl::unexpected(Error("wait result lost")));
    SmartExecuteResponse resp = buildResponse(*ec, result);
    resp.is_background = true;
    resp.task_id = id;
    {
      std::lock_guard lock(task->mu);
      task->resp = std::move(resp);
      task->done = true;
      task->doneAt = Clock::now();
    }
    task->doneCv.notify_all();
    ec->cancel();
  }).detach();

  SmartExecuteResponse resp;
  resp.success = true;
  resp.command = ec->req.command;
  resp.security_level = securityLevelName(ec->eval.Level);
  resp.is_background = true;
  resp.task_id = id;
  resp.warning_message = fmt::format(
      "命令执行超过{}未完成，已转入后台执行。请告知用户任务已在后台运行，稍后可以让你查看任务完成情况。查询时"
      "调用 execute 工具传入 {{\"task_id\": \"{}\", \"task_action\": \"status\"}} 即可，不需要传 command 和 "
      "reason。不要主动轮询",
      FormatDuration(kBackgroundAfter), id);
  return resp;
}

Reply handleTaskOperation(const Context& ctx, const SmartExecuteRequest& req) {
  if (req.task_action == "list") return listBackgroundTasks();
  if (req.task_action == "terminate") {
    TRY(agentkit::Require(!req.task_id.empty(), "task_id is required for terminate action"));
    return terminateBackgroundTask(req.task_id);
  }
  // With an id, an empty or unknown action counts as a status query; without one it is refused
  // here.
  TRY(agentkit::Require(!req.task_id.empty(), "invalid task operation"));
  return queryBackgroundTask(ctx, req.task_id);
}

void TerminateAll() {
  std::lock_guard lock(backgroundTasksMu);
  for (auto& [id, task] : backgroundTasks) {
    std::lock_guard entry_lock(task->mu);
    if (!task->done && task->cancel) task->cancel();
  }
  backgroundTasks.clear();
}

}  // namespace vantrel::tools::command
