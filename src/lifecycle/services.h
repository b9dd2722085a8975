// The lifecycle's own services.
#pragma once

#include <memory>
#include <string>

#include "lifecycle/lifecycle.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::storage {
class DB;
}

namespace vantrel::lifecycle {

// "database": opens db/data.db under the application directory at Start and
// closes it at Stop.
class DBService : public Service {
 public:
  explicit DBService(std::string dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "database"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string dir_;
  std::shared_ptr<storage::DB> db_;
};

std::shared_ptr<Service> NewDBService(std::string dir);

// "scheduler": makes the process-wide scheduler over dir, installs a
// background executor over create_runner (a fresh runner per job) and starts
// the loop; Stop stops it. Never fails: without a scheduler only the log says so.
class SchedulerService : public Service {
 public:
  SchedulerService(std::string dir, tools::scheduler::RunnerCreator create_runner)
      : scheduler_dir_(std::move(dir)), create_runner_(std::move(create_runner)) {}
  std::string Name() const override { return "scheduler"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string scheduler_dir_;
  tools::scheduler::RunnerCreator create_runner_;
};

std::shared_ptr<Service> NewSchedulerService(std::string dir,
                                             tools::scheduler::RunnerCreator create_runner);

}  // namespace vantrel::lifecycle
