/*
 * Starts and stops the database, the task scheduler and the long-term memory behind one Service
 * interface. A failed database start is returned to the caller, while the scheduler and memory
 * services log their trouble and return Ok. Scheduler and memory live in process-wide slots, and
 * both Stop methods work on what those slots hold at that moment. Memory can also be switched or
 * given a new model at run time through ApplyMemoryConfig, which shares startMemory with
 * MemoryService::Start.
 */
#include "lifecycle/services.h"

#include <filesystem>

#include "agents/middlewares/evolution/evolution.h"
#include "common/fs.h"
#include "log/log.h"
#include "memory/manager.h"
#include "platform/agentkit/tasks.h"
#include "storage/db.h"

namespace vantrel::lifecycle {

// db_ is set only on success, so Stop after a failed Start finds nothing to close.
Status DBService::Start(const Context&) {
  auto db = storage::InitDB(dir_);
  if (!db) return FailWrap("init database", db.error());
  db_ = *db;
  return Ok();
}

Status DBService::Stop(const Context&) {
  if (!db_) return Ok();
  db_->Close();
  // Dropping the pointer makes a second Stop a no-op.
  db_.reset();
  return Ok();
}

std::shared_ptr<Service> NewDBService(std::string dir) {
  return std::make_shared<DBService>(std::move(dir));
}

// The executor goes in before the loop starts, so that a task already due at start-up finds one.
Status SchedulerService::Start(const Context&) {
  auto s = tools::scheduler::InitGlobal(scheduler_dir_);
  if (!s) {
    log::Printf("[scheduler] 初始化定时任务调度器失败: {}", s.error().Message());
    return Ok();
  }
  std::string results = (std::filesystem::path(scheduler_dir_) / "tasks").string();
  (void)fs::MkdirAll(results, 0755);
  // The scheduler knows its own absolute tasks folder; results go there.
  (*s)->SetExecutor(
      tools::scheduler::NewBackgroundExecutor(create_runner_, run_, (*s)->ResultsDir()));
  (*s)->Start();
  log::Printf("[scheduler] 定时任务调度服务已启动");
  return Ok();
}

// Asks for the global scheduler rather than a stored pointer, so it does nothing when there is
// none.
Status SchedulerService::Stop(const Context&) {
  if (auto* s = tools::scheduler::Global()) {
    s->Stop();
    tools::scheduler::ReleaseGlobal();
    log::Printf("[scheduler] 定时任务调度服务已停止");
  }
  return Ok();
}

std::shared_ptr<Service> NewSchedulerService(std::string dir,
                                             tools::scheduler::RunnerCreator create_runner,
                                             tools::scheduler::TaskRun run) {
  return std::make_shared<SchedulerService>(std::move(dir), std::move(create_runner),
                                            std::move(run));
}

namespace {

namespace evo = agents::middlewares::evolution;

// The evolution middleware's view of the manager.
class EvolutionMemory final : public evo::Memory {
 public:
  explicit EvolutionMemory(std::shared_ptr<memory::Manager> m) : m_(std::move(m)) {}
  std::vector<evo::IndexEntry> List(size_t limit) override {
    std::vector<evo::IndexEntry> out;
    for (auto& e : m_->List()) {
      // Checked before the push, so limit 0 gives an empty list.
      if (out.size() >= limit) break;
      out.push_back({std::move(e.Summary), std::move(e.Detail), std::move(e.Tags)});
    }
    return out;
  }
  void Crystallize(const std::string& fallback_title,
                   std::vector<evo::CrystalMsg> messages) override {
    std::vector<memory::CrystalMsg> conv;
    for (auto& m : messages) {
      conv.push_back({std::move(m.Role), std::move(m.Content), std::move(m.ToolCalls), {}});
    }
    m_->CrystallizeInBackground(fallback_title, std::move(conv));
  }

 private:
  std::shared_ptr<memory::Manager> m_;
};

// Fits a configured count into an int: -5 becomes 0 and 3000000000 becomes 2147483647.
int clampInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < 0) return 0;
  return static_cast<int>(v);
}

}  // namespace

void PublishMemory(std::shared_ptr<memory::Manager> manager) {
  // No manager must give a null slot, not an adapter around null, which List would dereference.
  // The adapter copies the pointer, so the move has to come last.
  evo::SetActiveMemory(manager ? std::make_shared<EvolutionMemory>(manager) : nullptr);
  memory::SetActiveManager(std::move(manager));
}

namespace {

Result<std::shared_ptr<platform::agentkit::ToolChatModel>> buildModel(
    const ChatModelFactory& factory) {
  // Calling an empty std::function would throw; this turns it into an ordinary error.
  if (!factory) return vantrel::Fail("no model factory");
  return factory();
}

// Makes and publishes the manager over <workspace>/memory.
void startMemory(const std::string& workspace_dir, const AppConfig& cfg,
                 const ChatModelFactory& factory) {
  // Built first, so a failure leaves the published manager as it was.
  auto model = buildModel(factory);
  if (!model) {
    log::Printf("[memory] 创建模型失败，记忆服务未启动: {}", model.error());
    return;
  }
  memory::ManagerOptions opts;
  opts.MaxL1Entries = clampInt(cfg.MemoryMaxL1Entries);
  opts.MaxL2Entries = clampInt(cfg.MemoryMaxL2Entries);
  opts.MaxL4Archives = clampInt(cfg.MemoryMaxL4Archives);
  opts.L3Dir = cfg.MemoryL3Dir;
  PublishMemory(memory::Manager::New(workspace_dir, memory::NewLLMClient(*model), &opts));
  log::Printf("[memory] 长期记忆服务已启动 (L1={}, L2={}, L4={})", cfg.MemoryMaxL1Entries,
              cfg.MemoryMaxL2Entries, cfg.MemoryMaxL4Archives);
}

}  // namespace

Status MemoryService::Start(const Context&) {
  if (!cfg_.MemoryEnabled) {
    log::Printf("[memory] 长期记忆未启用");
    return Ok();
  }
  startMemory(workspace_dir_, cfg_, factory_);
  return Ok();
}

Status MemoryService::Stop(const Context&) {
  // Takes whichever manager is active now, which may come from ApplyMemoryConfig. It stays
  // published until Wait returns.
  auto m = memory::ActiveManager();
  if (!m) return Ok();
  log::Printf("[memory] 正在等待记忆提取完成...");
  m->Wait();
  log::Printf("[memory] 记忆提取完成");
  PublishMemory(nullptr);
  return Ok();
}

std::shared_ptr<Service> NewMemoryService(std::string workspace_dir, AppConfig cfg,
                                          ChatModelFactory factory) {
  return std::make_shared<MemoryService>(std::move(workspace_dir), std::move(cfg),
                                         std::move(factory));
}

void ResetMemoryLLM(const ChatModelFactory& factory) {
  auto m = memory::ActiveManager();
  if (!m) return;
  auto model = buildModel(factory);
  if (!model) {
    log::Printf("[memory] 重建模型失败，记忆服务继续使用旧模型: {}", model.error());
    return;
  }
  m->ResetLLM(memory::NewLLMClient(*model));
  m->ReloadLayers(Context::Background());
  log::Printf("[memory] 记忆服务模型已更新，L0-L4 层已重载");
}

// Off with no manager does nothing, and on with no manager starts one. On with a manager renews
// only its model client and layers; cfg itself is not passed on.
void ApplyMemoryConfig(const AppConfig& cfg, const ChatModelFactory& factory) {
  auto m = memory::ActiveManager();
  if (!cfg.MemoryEnabled) {
    if (!m) return;
    PublishMemory(nullptr);
    // An extraction under way is stopped and writes nothing; what else was
    // started finishes and is saved; nothing new reaches it.
    m->StopExtractions();
    // The captured pointer keeps the manager alive until Wait returns, though no slot holds it
    // now.
    platform::agentkit::SpawnTask([m] { m->Wait(); });
    log::Printf("[memory] 长期记忆已关闭");
    return;
  }
  if (!m) {
    startMemory(cfg.WorkspaceDir, cfg, factory);
    return;
  }
  ResetMemoryLLM(factory);
}

}  // namespace vantrel::lifecycle
