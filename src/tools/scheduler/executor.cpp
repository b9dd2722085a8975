// Runs scheduled tasks through the turn handed in and serves their result
// files.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/fs.h"
#include "common/session.h"
#include "common/text.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::tools::scheduler {

namespace stdfs = std::filesystem;

namespace {

// The part from the last "." on, as file names are judged here.
std::string extension(const std::string& name) {
  // Unlike the rule of std::filesystem, a name such as .md counts as all extension. A name without
  // a dot gives an empty string.
  auto pos = name.rfind('.');
  return pos == std::string::npos ? std::string() : name.substr(pos);
}

}  // namespace

std::shared_ptr<BackgroundExecutor> NewBackgroundExecutor(RunnerCreator create_runner, TaskRun run,
                                                          std::string results_dir) {
  return std::make_shared<BackgroundExecutor>(std::move(create_runner), std::move(run),
                                              std::move(results_dir));
}

// Makes the task's directory, asks for a runner, runs the text and stores the outcome. An error
// before the run writes no result file; an error from the run is written as the result and also
// returned, so executeTask marks the task failed while the message stays readable.
Result<std::string> BackgroundExecutor::Execute(const Context& ctx, const std::string& task_id,
                                                const std::string& task_text) {
  // The id becomes a path component, so it is checked before the join.
  if (!IsUUIDText(task_id)) {
    return Fail(Errorf("create task dir: invalid task id {}", text::Quote(task_id)));
  }
  if (Status s = fs::MkdirAll(stdfs::path(results_dir_) / task_id, 0755); !s) {
    return FailWrap("create task dir", s.error());
  }
  auto runner = create_runner_(ctx);
  if (!runner) return FailWrap("create runner", runner.error());

  auto text = run_(ctx, *runner, task_text);
  if (!text) {
    writeResult(task_id, task_text, fmt::format("execution error: {}", text.error().Message()));
    return tl::unexpected(text.error());
  }
  writeResult(task_id, task_text, *text);
  return *text;
}

void BackgroundExecutor::writeResult(const std::string& task_id, const std::string& task_text,
                                     const std::string& result) {
  // One time stamp serves both files, so result.md and its history copy match. result.md holds the
  // latest run, while history collects files named by the second.
  Time now = Time::Now();
  std::string body = fmt::format("# Task Result\n\n**Task ID**: {}\n\n**Time**: {}\n\n**Task**: {}\n\n## Result\n\n{}\n",
                                 task_id, now.Format("%Y-%m-%d %H:%M:%S"), task_text, result);
  stdfs::path dir = stdfs::path(results_dir_) / task_id;
  // Lost result files do not fail a run that itself succeeded.
  (void)fs::AtomicWriteFile(dir / "result.md", body, 0644);
  if (fs::MkdirAll(dir / "history", 0755)) {
    (void)fs::AtomicWriteFile(dir / "history" / (now.Format("%Y%m%d_%H%M%S") + ".md"), body, 0644);
  }
}

// A load error, an unknown id and a task without a finished run are told apart by their messages.
Result<std::string> Scheduler::ReadTaskResult(const std::string& task_id) {
  std::shared_lock lock(mu_);
  auto task = LoadTaskByID(task_id);
  if (!task) return FailWrap("load task", task.error());
  if (!*task) return Fail(Errorf("task not found: {}", task_id));
  if ((*task)->ResultPath.empty()) return Fail(Errorf("task {} has no result yet", task_id));
  auto data = fs::ReadFile((*task)->ResultPath);
  if (!data) return FailWrap("read result file", data.error());
  return *data;
}

Result<std::vector<HistoryEntry>> Scheduler::ListHistoryEntries(const std::string& task_id) {
  std::shared_lock lock(mu_);
  std::vector<HistoryEntry> out;
  std::string dir = TaskDir(task_id);
  // A bad id and a task without a history folder give an empty list, not an error.
  if (dir.empty()) return out;
  std::error_code ec;
  stdfs::path history = stdfs::path(dir) / "history";
  if (!stdfs::exists(history, ec)) return out;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(history, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    if (extension(name) == ".md") names.push_back(name);
  }
  if (ec) return Fail(Errorf("read history dir: {}", ec.message()));
  // The names start with year, month and day, so sorting them as text puts the oldest run first.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    HistoryEntry e{n, ""};
    // 20250115_090012.md becomes 2025-01-15 09:00:12, with the underscore at position 8 skipped.
    // The last piece ends at position 14, so a name of 14 characters or fewer keeps an empty Time.
    if (n.size() > 14) {
      e.Time = fmt::format("{}-{}-{} {}:{}:{}", n.substr(0, 4), n.substr(4, 2), n.substr(6, 2), n.substr(9, 2),
                           n.substr(11, 2), n.substr(13, 2));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> Scheduler::ReadHistoryFile(const std::string& task_id, const std::string& filename) {
  std::shared_lock lock(mu_);
  std::string base = filename;
  // Keeps what follows the last slash or backslash, so ../../result.md is looked up as
  // history/result.md. A bare .. has the extension "." and is refused next.
  if (auto pos = base.find_last_of("/\\"); pos != std::string::npos) base = base.substr(pos + 1);
  if (extension(base) != ".md") return Fail("invalid file type");
  std::string dir = TaskDir(task_id);
  if (dir.empty()) return Fail(Errorf("read history file: open {}: no such file or directory", base));
  auto data = fs::ReadFile(stdfs::path(dir) / "history" / base);
  if (!data) return FailWrap("read history file", data.error());
  return *data;
}

}  // namespace vantrel::tools::scheduler
