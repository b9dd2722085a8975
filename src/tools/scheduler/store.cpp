// The task store: rows of scheduler_jobs while the database is open, else
// scheduled_tasks.json.
#include "common/fs.h"
#include "common/text.h"
#include "log/log.h"
#include "storage/db.h"
#include "storage/records.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::tools::scheduler {

// The same shape serves as an entry in the JSON file, as the Config text of a database row and as
// the task in tool replies, so renaming a key affects all three. TaskFromJSON must keep reading
// the same keys. A task that has never run has no last_run_at key at all.
ojson TaskToJSON(const ScheduledTask& t) {
  ojson j = ojson::object();
  j["id"] = t.ID;
  j["task"] = t.Task;
  jsonw::PutOmitEmpty(j, "cron_expr", t.CronExpr);
  j["one_time"] = t.OneTime;
  j["next_run_at"] = t.NextRunAt.FormatRFC3339Nano();
  j["status"] = t.Status;
  j["created_at"] = t.CreatedAt.FormatRFC3339Nano();
  if (t.LastRunAt) j["last_run_at"] = t.LastRunAt->FormatRFC3339Nano();
  jsonw::PutOmitEmpty(j, "result_path", t.ResultPath);
  return j;
}

namespace {

// Absent and null both come back as an empty string, so a caller cannot tell a missing field from
// an empty one. Only a value of another type fails.
Result<std::string> stringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("field {} is not a string", key));
  return it->get<std::string>();
}

// Missing or empty text gives a default Time, while text that is present but malformed fails with
// the field's name in the error.
Result<Time> timeField(const json& j, const char* key) {
  ASSIGN_OR_RETURN(std::string s, stringField(j, key));
  if (s.empty()) return Time();
  auto t = Time::ParseRFC3339(s);
  if (!t) return FailWrap(fmt::format("field {}", key), t.error());
  return *t;
}

ojson listJSON(const ScheduledTaskList& list) {
  ojson j = ojson::object();
  // An empty list after removals is written as null, as readers have always
  // seen it; both forms read back as empty.
  if (list.Tasks.empty()) {
    j["tasks"] = nullptr;
    return j;
  }
  ojson a = ojson::array();
  for (const auto& t : list.Tasks) a.push_back(TaskToJSON(t));
  j["tasks"] = std::move(a);
  return j;
}

// The whole task travels in Config; the other columns are copies or, for Name, a shortened label
// that is not read back.
storage::ScheduledJob scheduledTaskToJob(const ScheduledTask& t) {
  storage::ScheduledJob job;
  job.ID = t.ID;
  // Cut at a character boundary so the column always holds valid UTF-8.
  job.Name = std::string(text::TruncateUTF8(t.Task, 100));
  job.CronExpr = t.CronExpr;
  job.Config = ToJSON(TaskToJSON(t));
  // LoadTasks skips disabled rows, so with the database open a completed or cancelled task drops
  // out of later loads. Any other status keeps the row enabled.
  job.Enabled = t.Status != kStatusCompleted && t.Status != kStatusCancelled;
  return job;
}

Result<ScheduledTask> jobToScheduledTask(const storage::ScheduledJob& job) {
  auto parsed = ParseJSON(job.Config);
  if (!parsed) return FailWrap(fmt::format("unmarshal job {} config", job.ID), parsed.error());
  auto task = TaskFromJSON(*parsed);
  if (!task) return FailWrap(fmt::format("unmarshal job {} config", job.ID), task.error());
  // The columns win over the copies inside Config, so the ID and expression always match the row
  // the task came from.
  task->ID = job.ID;
  task->CronExpr = job.CronExpr;
  return *task;
}

}  // namespace

// Strict about types but lenient about absence: a missing field keeps its default, and the first
// field of a wrong type fails the whole record.
Result<ScheduledTask> TaskFromJSON(const json& j) {
  if (!j.is_object()) return Fail("task record is not an object");
  ScheduledTask t;
  ASSIGN_OR_RETURN(t.ID, stringField(j, "id"));
  ASSIGN_OR_RETURN(t.Task, stringField(j, "task"));
  ASSIGN_OR_RETURN(t.CronExpr, stringField(j, "cron_expr"));
  if (auto it = j.find("one_time"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("field one_time is not a boolean");
    t.OneTime = it->get<bool>();
  }
  ASSIGN_OR_RETURN(t.NextRunAt, timeField(j, "next_run_at"));
  ASSIGN_OR_RETURN(t.Status, stringField(j, "status"));
  ASSIGN_OR_RETURN(t.CreatedAt, timeField(j, "created_at"));
  // Checked before parsing so that absent or null leaves LastRunAt unset, which timeField alone
  // would turn into a default Time.
  if (auto it = j.find("last_run_at"); it != j.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(Time last, timeField(j, "last_run_at"));
    t.LastRunAt = last;
  }
  ASSIGN_OR_RETURN(t.ResultPath, stringField(j, "result_path"));
  return t;
}

// The source is chosen on each call by whether the database is open. It takes no lock itself;
// handlers that go on to save hold mu_ around both calls.
Result<ScheduledTaskList> Scheduler::LoadTasks() {
  if (auto db = storage::GetDB()) {
    auto jobs = storage::ListJobs(db.get());
    if (!jobs) return FailWrap("load tasks from db", jobs.error());
    ScheduledTaskList list;
    for (const auto& job : *jobs) {
      if (!job.Enabled) continue;
      auto task = jobToScheduledTask(job);
      if (!task) {
        // One unreadable row is logged and skipped so the other tasks still load. The file branch
        // below fails instead, because the next save rewrites the whole file and would erase an
        // entry dropped here.
        log::Printf("[scheduler] skip job {}: {}", job.ID, task.error().Message());
        continue;
      }
      list.Tasks.push_back(std::move(*task));
    }
    return list;
  }
  auto data = fs::ReadFile(file_path_);
  if (!data) return FailWrap("failed to read task list", data.error());
  auto parsed = ParseJSON(*data);
  if (!parsed) return FailWrap("failed to parse task list", parsed.error());
  if (!parsed->is_object()) return Fail(Errorf("failed to parse task list: not an object"));
  ScheduledTaskList list;
  if (auto it = parsed->find("tasks"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Errorf("failed to parse task list: tasks is not a list"));
    for (const auto& e : *it) {
      auto task = TaskFromJSON(e);
      if (!task) return FailWrap("failed to parse task list", task.error());
      list.Tasks.push_back(std::move(*task));
    }
  }
  return list;
}

// In database mode a deleted task must be named in removed as well as left out of list. The file
// branch ignores removed, since rewriting the file from list already drops it.
Status Scheduler::SaveTasks(const ScheduledTaskList& list,
                            const std::vector<std::string>& removed) {
  if (auto db = storage::GetDB()) {
    std::vector<storage::ScheduledJob> jobs;
    jobs.reserve(list.Tasks.size());
    for (const auto& task : list.Tasks) jobs.push_back(scheduledTaskToJob(task));
    // One transaction, so a failing row leaves the stored list whole; removed
    // tasks lose their rows so they never load or run again.
    if (Status s = storage::SaveJobs(db.get(), jobs, removed); !s) {
      return FailWrap("save tasks", s.error());
    }
    return {};
  }
  // A sibling temp file renamed over the list: readers see the old or the
  // new list, never half of one.
  if (Status s = fs::AtomicWriteFile(file_path_, ToJSONIndent(listJSON(list), 2), 0644); !s) {
    return FailWrap("failed to write temp file", s.error());
  }
  return {};
}

// An empty optional means the load worked but no task matched; an error means the load itself
// failed. With duplicate IDs the first one wins.
Result<std::optional<ScheduledTask>> Scheduler::LoadTaskByID(const std::string& task_id) {
  ASSIGN_OR_RETURN(auto list, LoadTasks());
  for (auto& t : list.Tasks) {
    if (t.ID == task_id) return std::optional<ScheduledTask>(std::move(t));
  }
  return std::optional<ScheduledTask>();
}

}  // namespace vantrel::tools::scheduler
