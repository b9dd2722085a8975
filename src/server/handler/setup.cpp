/*
 * Runs the set-up as one background job at a time and serves its progress and the runtime's state
 * to polling clients. A POST claims the job by turning the shared state to "running" under its
 * mutex, then starts a thread that walks the step table. The steps and the installers' progress
 * callback write stage and percent into that state, and the status routes answer from a copy of
 * it. The job ends by writing "done" or "error", which is what lets the next POST through.
 */
#include "server/handler/setup.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agents/registry.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/runtime.h"
#include "commands/skill/skill.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/process/confine.h"
#include "server/api/auth.h"
#include "server/api/mask.h"
#include "server/api/response.h"
#include "server/handler/logs.h"
#include "turn/chat.h"

namespace vantrel::server::handler {

namespace {

struct SetupState {
  std::string status = "idle";
  int progress = 0;
  std::string stage;
  std::string error;
};

// mu guards state and thread_mu guards thread. They are separate because joining the thread can
// mean waiting for a job that still has to take mu to report.
struct SetupJob {
  std::shared_mutex mu;
  SetupState state;
  std::mutex thread_mu;
  std::thread thread;
};

// Never destroyed: a job still installing when the process ends is simply
// left behind, never joined from a static destructor.
SetupJob& setupJob() {
  static SetupJob* job = new SetupJob;
  return *job;
}

// Writes both fields under one lock, so a reader can't see one step's stage with another's
// percent.
void setInitStage(const std::string& stage, int percent) {
  auto& job = setupJob();
  std::unique_lock g(job.mu);
  job.state.stage = stage;
  job.state.progress = percent;
}

SetupState readState() {
  auto& job = setupJob();
  std::shared_lock g(job.mu);
  return job.state;
}

// With complete false, stage and progress keep the last report, so the page shows where the job
// stopped.
void finishJob(const std::string& status, const std::string& error, bool complete) {
  // Cleared before the state says the job ended, so no reader sees an
  // ended job whose callback is still installed.
  bootstrap::SetProgressFunc(nullptr);
  auto& job = setupJob();
  std::unique_lock g(job.mu);
  job.state.status = status;
  job.state.error = error;
  if (complete) {
    job.state.progress = 100;
    job.state.stage = "初始化完成";
  }
}

// percent is what shows as the step begins; the installer's own reports then overwrite it. A
// failed step with must_succeed false is logged and the job goes on.
struct SetupStep {
  const char* stage;
  int percent;
  const char* initializer;
  bool must_succeed;
};

constexpr SetupStep kSetupSteps[] = {
    {"准备应用基础组件", 10, "go", true},
    {"准备预置技能", 40, "skills", false},
    {"准备代码辅助组件", 70, "gopls", true},
};

// Each way out goes through finishJob: a state left at "running" would make every later POST
// answer 409. The catch-all matters too, as an exception leaving a thread's function terminates
// the process.
void runSetupJob() {
  try {
    bootstrap::SetProgressFunc(
        [](int percent, const std::string& message) { setInitStage(message, percent); });
    for (const auto& step : kSetupSteps) {
      setInitStage(step.stage, step.percent);
      // One initializer to a call, so a failure can be tied to its step's stage text and
      // must_succeed.
      auto st = bootstrap::RunWith({step.initializer}, true);
      if (st) continue;
      if (!step.must_succeed) {
        log::Infof("[setup-init] 预置技能初始化失败（可重试）: {}", st.error().Message());
        continue;
      }
      log::Infof("[setup-init] {} failed: {}", step.stage, st.error().Message());
      finishJob("error", std::string(step.stage) + "失败: " + st.error().Message(), false);
      return;
    }
    // A failed reload is logged but doesn't fail the job, since the required tools are installed
    // by now.
    if (auto st = agents::ReloadRegistry(); !st) {
      log::Infof("[setup-init] runtime ready, but some agents failed to reload: {}",
                 st.error().Message());
    }
    // Cached runners hold the agents of before.
    turn::ClearRunnerCache();
    // Comes after the cache is cleared, so a client that sees "done" gets runners built anew.
    finishJob("done", "", true);
    log::Infof("[setup-init] completed successfully");
  } catch (const std::exception& e) {
    // The client gets a fixed text; the exception's own goes to the log.
    finishJob("error", "内部错误", false);
    log::Infof("[setup-init] panic: {}", e.what());
  } catch (...) {
    finishJob("error", "内部错误", false);
    log::Infof("[setup-init] panic: unknown exception");
  }
}

// Goes to the log, so keys are masked and extra headers show as a fixed mask if there are any.
// Doubled braces are fmt's escape for a literal one.
std::string modelsText(const config::Config& cfg) {
  std::vector<std::string> parts;
  for (const auto& m : cfg.Models) {
    parts.push_back(fmt::format(
        "{{Name:{} Provider:{} BaseURL:{} APIKey:{} Model:{} MaxTokens:{} Temperature:{} "
        "Timeout:{} ExtraHeaders:{}}}",
        m.Name, m.Provider, m.BaseURL, api::maskAPIKey(m.APIKey), m.Model, m.MaxTokens,
        m.Temperature, m.Timeout, m.ExtraHeaders.empty() ? "" : api::kFixedMask));
  }
  return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

void getSetupStatus(engine::Ctx& c) {
  config::Config cfg = config::Get();
  // Not the same as having models: two models without a usable key give model_count 2 and
  // has_models false.
  bool has_models = !api::IsSetupRequiredFor(cfg);
  const auto& auth = cfg.Server.Auth;
  bool has_auth = auth.Enabled && !auth.Username.empty() && !auth.Password.empty();
  log::Infof("[setup] loaded config: {} models, hasAuth={}, models={}", cfg.Models.size(), has_auth,
             modelsText(cfg));
  api::OK(c, ojson{{"setup_required", !has_models},
                   {"has_models", has_models},
                   {"has_auth", has_auth},
                   {"model_count", cfg.Models.size()}});
}

void runSetupInit(engine::Ctx& c) {
  auto& job = setupJob();
  {
    // Check and claim share one exclusive lock, so of two POSTs at once one gets 409. The whole
    // state is replaced before the reply, so no old error or "done" is polled after it.
    std::unique_lock g(job.mu);
    if (job.state.status == "running") return api::Fail(c, 409, "初始化正在进行中");
    job.state = {"running", 0, "准备中...", ""};
  }
  {
    // mu is released by now, as the new job needs it at once. The join must come before the
    // assignment: assigning to a joinable std::thread terminates the process.
    std::lock_guard g(job.thread_mu);
    // The previous job has set its final state; what remains of it is its return.
    if (job.thread.joinable()) job.thread.join();
    job.thread = std::thread(runSetupJob);
  }
  api::OK(c, ojson{{"message", "初始化已启动"}});
}

void getSetupInitStatus(engine::Ctx& c) {
  SetupState s = readState();
  api::OK(
      c,
      ojson{
          {"status", s.status}, {"progress", s.progress}, {"stage", s.stage}, {"error", s.error}});
}

void getRuntimeStatus(engine::Ctx& c) {
  // Checked before the job's state is read, because a slow check would otherwise leave the init
  // fields stale.
  auto items = bootstrap::CheckRuntime();
  bool all_ready = std::all_of(items.begin(), items.end(), [](const auto& i) { return i.Ready; });
  SetupState s = readState();
  api::OK(c, ojson{{"items", items},
                   {"all_ready", all_ready},
                   {"runtime_dir", bootstrap::GetRuntimeDir()},
                   {"init_status", s.status},
                   {"init_stage", s.stage},
                   {"init_progress", s.progress},
                   {"init_error", s.error},
                   {"confinement", platform::process::ConfinementStatusLine()}});
}

// The preset skills as the set-up's "skills" step: the installer lives above
// the toolchain library, so it is handed in from here.
class SkillsInitializer : public bootstrap::Initializer {
 public:
  std::string Name() const override { return skill_.Name(); }
  Status Run() override { return skill_.Run(); }

 private:
  commands::skill::SkillInitializer skill_;
};

}  // namespace

// Both POST routes share one handler and so one job: a start through either refuses the other.
void RegisterSetupRoutes(engine::Engine& e) {
  bootstrap::RegisterBuiltIn(std::make_shared<SkillsInitializer>());
  auto v = e.Group("/api/vantrel");
  v.GET("/setup/status", getSetupStatus);
  v.POST("/setup/init", runSetupInit);
  v.GET("/setup/init/status", getSetupInitStatus);
  v.POST("/runtime/reinit", runSetupInit);
  v.GET("/runtime/status", getRuntimeStatus);
  v.GET("/system/logs", DownloadLogsHandler);
}

// Joins without holding mu, which a running job needs to reach its end; the state is cleared after
// that, so the job can't write over it.
void ResetSetupJobForTest() {
  auto& job = setupJob();
  {
    std::lock_guard g(job.thread_mu);
    if (job.thread.joinable()) job.thread.join();
  }
  std::unique_lock g(job.mu);
  job.state = {};
}

}  // namespace vantrel::server::handler
