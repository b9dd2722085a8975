// The four scheduler tools; their handlers also serve the schedule routes.
#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::tools::scheduler {

namespace stdfs = std::filesystem;

namespace {

ojson reply(bool success, const std::string& message, const std::string& error) {
  ojson r = ojson::object();
  r["success"] = success;
  r["message"] = message;
  jsonw::PutOmitEmpty(r, "error_message", error);
  return r;
}
ojson failed(const std::string& error) { return reply(false, "", error); }

// Adapts a handler to a tool that returns its JSON as text. A refused request is therefore still a
// successful tool call whose text has success false. The lambda keeps the raw Scheduler pointer,
// so the scheduler must outlive its tools.
template <class Req>
ak::Ptr<ak::Tool> makeTool(Scheduler* s, const char* name, const char* desc,
                           ojson (Scheduler::*handler)(const Context&, const Req&)) {
  return ak::FunctionTool<Req, std::string>(
      name, desc, [s, handler](const Context& ctx, const Req& req) -> Result<std::string> {
        return ToJSON((s->*handler)(ctx, req));
      });
}

}  // namespace

// Exactly one of cron_expr and execute_at must be given. All checks on the request run before mu_
// is taken, so a bad request never touches the store.
ojson Scheduler::ScheduleAdd(const Context&, const ScheduleAddRequest& req) {
  if (req.Task.empty()) return failed("task description is required");
  if (req.CronExpr.empty() && req.ExecuteAt.empty()) {
    return failed("must provide cron_expr (recurring) or execute_at (one-time)");
  }
  if (!req.CronExpr.empty() && !req.ExecuteAt.empty()) {
    return failed("cron_expr and execute_at are mutually exclusive");
  }
  Time now = clock_->Now();
  ScheduledTask task;
  task.ID = GenerateTaskID();
  task.Task = req.Task;
  task.Status = kStatusPending;
  task.CreatedAt = now;
  if (!req.CronExpr.empty()) {
    std::string expr(text::TrimSpace(req.CronExpr));
    // Computing the first run doubles as the validity check, and the trimmed text that passed it
    // is the text stored.
    auto next = ComputeNextRun(expr, now);
    if (!next) return failed(fmt::format("invalid cron expression: {}", next.error().Message()));
    task.CronExpr = expr;
    task.OneTime = false;
    task.NextRunAt = *next;
  } else {
    auto at = Time::ParseRFC3339(req.ExecuteAt);
    if (!at)
      return failed(fmt::format("invalid time format, use ISO 8601: {}", at.error().Message()));
    // Compared with the same reading of the clock that becomes CreatedAt.
    if (*at < now) return failed("execute_at must be in the future");
    task.OneTime = true;
    task.NextRunAt = *at;
  }
  // Held from load to save: the store is rewritten from the loaded list, so another handler saving
  // in between would have its change overwritten.
  std::unique_lock lock(mu_);
  auto list = LoadTasks();
  if (!list) return failed(fmt::format("load task list failed: {}", list.error().Message()));
  list->Tasks.push_back(task);
  if (Status s = SaveTasks(*list); !s) {
    return failed(fmt::format("save task list failed: {}", s.error().Message()));
  }
  // Released before waking the loop so that mu_ is not held during that call. This point is
  // reached only once the task is stored.
  lock.unlock();
  wakeLoop();
  ojson r = reply(true, "task created, will be executed by background tasker on schedule", "");
  r["task"] = TaskToJSON(task);
  return r;
}

// total_count counts the tasks left after the status filter. The tasks key is left out when there
// are none, so readers must take its absence as an empty list.
ojson Scheduler::ScheduleList(const Context&, const ScheduleListRequest& req) {
  auto tasks = GetTasks(req.StatusFilter);
  ojson r = ojson::object();
  if (!tasks) {
    r["success"] = false;
    r["total_count"] = 0;
    r["error_message"] = fmt::format("get task list failed: {}", tasks.error().Message());
    return r;
  }
  r["success"] = true;
  r["total_count"] = tasks->size();
  if (!tasks->empty()) {
    ojson a = ojson::array();
    for (const auto& t : *tasks) a.push_back(TaskToJSON(t));
    r["tasks"] = std::move(a);
  }
  return r;
}

// Marks the task cancelled and saves it rather than removing it. A second cancel differs by store:
// the file still lists the task and the reply names its status, while the database load skips the
// disabled row and the reply is "task not found".
ojson Scheduler::ScheduleCancel(const Context&, const ScheduleCancelRequest& req) {
  if (req.TaskID.empty()) return failed("task ID is required");
  std::unique_lock lock(mu_);
  auto list = LoadTasks();
  if (!list) return failed(fmt::format("load task list failed: {}", list.error().Message()));
  auto it = std::find_if(list->Tasks.begin(), list->Tasks.end(),
                         [&](const ScheduledTask& t) { return t.ID == req.TaskID; });
  if (it == list->Tasks.end()) return failed("task not found");
  if (it->Status != kStatusPending) {
    return failed(
        fmt::format("task status is {}, only pending tasks can be cancelled", it->Status));
  }
  it->Status = kStatusCancelled;
  if (Status s = SaveTasks(*list); !s) {
    return failed(fmt::format("save task list failed: {}", s.error().Message()));
  }
  lock.unlock();
  wakeLoop();
  return reply(true, "task cancelled", "");
}

// Deletion goes in a fixed order: check the task, remove its directory, then save the list without
// it. A failure at one step returns before the next.
ojson Scheduler::ScheduleDelete(const Context&, const ScheduleDeleteRequest& req) {
  if (req.TaskID.empty()) return failed("task ID is required");
  std::unique_lock lock(mu_);
  auto list = LoadTasks();
  if (!list) return failed(fmt::format("load task list failed: {}", list.error().Message()));
  ScheduledTaskList kept;
  bool found = false;
  // The moves empty only this local copy, so returning early for a running task leaves the store
  // as it was. Every entry with the requested ID is left out of kept.
  for (auto& t : list->Tasks) {
    if (t.ID != req.TaskID) {
      kept.Tasks.push_back(std::move(t));
      continue;
    }
    if (t.Status == kStatusRunning) return failed("cannot delete a running task, cancel it first");
    found = true;
  }
  if (!found) return failed("task not found");
  // The directory goes first so that a failed removal leaves the task listed and the delete can be
  // repeated. If the save fails instead, a repeat still works, because remove_all does not treat a
  // missing directory as an error. An empty path skips this step.
  if (std::string dir = TaskDir(req.TaskID); !dir.empty()) {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (ec) return failed(fmt::format("remove task dir failed: {}", ec.message()));
  }
  // The ID is passed as removed because kept alone does not tell the database which row to drop.
  if (Status s = SaveTasks(kept, {req.TaskID}); !s) {
    return failed(fmt::format("save task list failed: {}", s.error().Message()));
  }
  lock.unlock();
  wakeLoop();
  return reply(true, "task deleted", "");
}

// Each request type is deduced from the handler's signature, so a tool and its handler cannot
// disagree about the request. The descriptions are read by the model and tell it that execution
// belongs to the background tasker.
Result<std::vector<ak::Ptr<ak::Tool>>> Scheduler::GetTools() {
  return std::vector<ak::Ptr<ak::Tool>>{
      makeTool(this, "schedule_add",
               "创建定时任务，任务将由后台任务官（Tasker）独立执行，你不需要也无法参与执行。支持两"
               "种模式："
               "1) cron 表达式（重复任务），如 '*/5 * * * *' 每5分钟、'0 9 * * *' 每天9点；"
               "2) execute_at 指定时间（一次性任务）。cron 表达式为标准5字段格式：分 时 日 月 周。"
               "创建成功后告知用户任务已交由后台调度器管理即可，不要承诺你会去执行。",
               &Scheduler::ScheduleAdd),
      makeTool(this, "schedule_list",
               "列出所有定时任务，支持按状态过滤（pending/running/completed/failed/cancelled）。",
               &Scheduler::ScheduleList),
      makeTool(this, "schedule_cancel", "取消指定的定时任务，只能取消状态为 pending 的任务。",
               &Scheduler::ScheduleCancel),
      makeTool(this, "schedule_delete",
               "永久删除指定的定时任务（从任务列表中移除）。不能删除正在执行中（running）的任务。",
               &Scheduler::ScheduleDelete),
  };
}

}  // namespace vantrel::tools::scheduler
