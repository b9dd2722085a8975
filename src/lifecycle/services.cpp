#include "lifecycle/services.h"

#include <filesystem>

#include "common/fs.h"
#include "log/log.h"
#include "storage/db.h"

namespace vantrel::lifecycle {

Status DBService::Start(const Context&) {
  auto db = storage::InitDB(dir_);
  if (!db) return FailWrap("init database", db.error());
  db_ = *db;
  return Ok();
}

Status DBService::Stop(const Context&) {
  if (!db_) return Ok();
  db_->Close();
  db_.reset();
  return Ok();
}

std::shared_ptr<Service> NewDBService(std::string dir) {
  return std::make_shared<DBService>(std::move(dir));
}

Status SchedulerService::Start(const Context&) {
  auto s = tools::scheduler::InitGlobal(scheduler_dir_);
  if (!s) {
    log::Printf("[scheduler] 初始化定时任务调度器失败: {}", s.error().Message());
    return Ok();
  }
  std::string results = (std::filesystem::path(scheduler_dir_) / "tasks").string();
  (void)fs::MkdirAll(results, 0755);
  // The scheduler knows its own absolute tasks folder; results go there.
  (*s)->SetExecutor(tools::scheduler::NewBackgroundExecutor(create_runner_, (*s)->ResultsDir()));
  (*s)->Start();
  log::Printf("[scheduler] 定时任务调度服务已启动");
  return Ok();
}

Status SchedulerService::Stop(const Context&) {
  if (auto* s = tools::scheduler::Global()) {
    s->Stop();
    log::Printf("[scheduler] 定时任务调度服务已停止");
  }
  return Ok();
}

std::shared_ptr<Service> NewSchedulerService(std::string dir,
                                             tools::scheduler::RunnerCreator create_runner) {
  return std::make_shared<SchedulerService>(std::move(dir), std::move(create_runner));
}

}  // namespace vantrel::lifecycle
