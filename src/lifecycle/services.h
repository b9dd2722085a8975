// The lifecycle's own services.
#pragma once

#include <memory>
#include <string>

#include "lifecycle/lifecycle.h"
#include "platform/agentkit/model.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::storage {
class DB;
}
namespace vantrel::memory {
class Manager;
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
// background executor over create_runner (a fresh runner per job) and run
// (the job's turn) and starts the loop; Stop stops it. Never fails: without
// a scheduler only the log says so.
class SchedulerService : public Service {
 public:
  SchedulerService(std::string dir, tools::scheduler::RunnerCreator create_runner,
                   tools::scheduler::TaskRun run)
      : scheduler_dir_(std::move(dir)),
        create_runner_(std::move(create_runner)),
        run_(std::move(run)) {}
  std::string Name() const override { return "scheduler"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string scheduler_dir_;
  tools::scheduler::RunnerCreator create_runner_;
  tools::scheduler::TaskRun run_;
};

std::shared_ptr<Service> NewSchedulerService(std::string dir,
                                             tools::scheduler::RunnerCreator create_runner,
                                             tools::scheduler::TaskRun run);

// Builds the default chat model ("default", as the agents name it).
using ChatModelFactory =
    std::function<Result<std::shared_ptr<platform::agentkit::ToolChatModel>>()>;

// "memory": when long-term memory is enabled and the default model can be
// built, makes the memory manager over <workspace>/memory and publishes it;
// Stop waits for its running work, saves and withdraws it. Never fails.
class MemoryService : public Service {
 public:
  MemoryService(std::string workspace_dir, AppConfig cfg, ChatModelFactory factory)
      : workspace_dir_(std::move(workspace_dir)),
        cfg_(std::move(cfg)),
        factory_(std::move(factory)) {}
  std::string Name() const override { return "memory"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string workspace_dir_;
  AppConfig cfg_;
  ChatModelFactory factory_;
};

std::shared_ptr<Service> NewMemoryService(std::string workspace_dir, AppConfig cfg,
                                          ChatModelFactory factory);

// Puts the manager (or nullptr) in every slot its callers read: the
// memory's own, the chat input's and the evolution middleware's.
void PublishMemory(std::shared_ptr<memory::Manager> manager);

// After a configuration save: gives the running memory a client over the
// newly built default model and reloads its layers. Nothing when memory is
// off; a model that cannot be built leaves the old one in place.
void ResetMemoryLLM(const ChatModelFactory& factory);

// After a configuration save, memory as cfg (the stored configuration)
// has it from the next turn on: switched off, the manager is withdrawn
// (its running work still finishes); switched on, one is started; left
// on, ResetMemoryLLM.
void ApplyMemoryConfig(const AppConfig& cfg, const ChatModelFactory& factory);

}  // namespace vantrel::lifecycle
