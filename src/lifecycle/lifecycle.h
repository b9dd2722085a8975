// The backend's life: hooks at seven phases, services started in registration
// order and stopped in reverse, a wait for the exit request (OS signal, exit
// channel or cancellation), and the process-wide shutdown / restart requests.
//
//   Application app;
//   app.RegisterService(std::make_shared<MyService>());
//   app.OnReady([](const Context&) -> Status { std::puts("up"); return Ok(); });
//   TRY(app.Run(Context::Background()));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"

namespace vantrel::lifecycle {

enum class Phase : int { Init = 0, Setup, Start, Ready, PreStop, Stop, Cleanup };

// "Init" ... "Cleanup"; anything else "Unknown(<n>)".
std::string PhaseString(int phase);
inline std::string PhaseString(Phase p) { return PhaseString(static_cast<int>(p)); }

using HookFunc = std::function<Status(const Context&)>;

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  virtual Status Start(const Context& ctx) = 0;
  // Must tolerate a service whose Start never ran or failed.
  virtual Status Stop(const Context& ctx) = 0;
};

struct AppConfig {
  std::string WorkspaceDir;
  bool MemoryEnabled = false;
  bool MemoryEvolutionEnabled = false;
  int64_t MemoryMaxL1Entries = 0;
  int64_t MemoryMaxL2Entries = 0;
  std::string MemoryL3Dir;
  int64_t MemoryL4CompressAfterSessions = 0;
  int64_t MemoryMaxL4Archives = 0;
  bool MemoryQualityGateEnabled = false;
  bool SchedulerEnabled = true;
  std::string SchedulerDir;
  std::string InputHistoryPath;
  std::vector<int> ExitSignals;  // SIGINT, SIGTERM, SIGHUP
};

// Filled from the stored configuration each time it is called.
AppConfig DefaultConfig();

using Option = std::function<void(AppConfig&)>;

class Application {
 public:
  explicit Application(std::vector<Option> options = {});
  // Tests: skip reading the stored configuration.
  explicit Application(AppConfig config);

  const AppConfig& Config() const { return config_; }
  Phase CurrentPhase() const;
  Channel<int>& ExitCh() { return exit_ch_; }

  void OnPhase(Phase phase, HookFunc hook);
  void OnInit(HookFunc h) { OnPhase(Phase::Init, std::move(h)); }
  void OnSetup(HookFunc h) { OnPhase(Phase::Setup, std::move(h)); }
  void OnStart(HookFunc h) { OnPhase(Phase::Start, std::move(h)); }
  void OnReady(HookFunc h) { OnPhase(Phase::Ready, std::move(h)); }
  void OnPreStop(HookFunc h) { OnPhase(Phase::PreStop, std::move(h)); }
  void OnStop(HookFunc h) { OnPhase(Phase::Stop, std::move(h)); }
  void OnCleanup(HookFunc h) { OnPhase(Phase::Cleanup, std::move(h)); }

  void RegisterService(std::shared_ptr<Service> service);
  std::vector<std::shared_ptr<Service>> Services() const;

  // The whole life; returns once everything has stopped, or on a failed start
  // ("init failed: ...", "setup failed: ...", "start failed: ...",
  // "start hooks failed: ...", "ready failed: ...").
  Status Run(const Context& ctx);

  // Puts SIGTERM into the exit channel without waiting; dropped when the
  // channel already holds a signal.
  void Shutdown();

 private:
  Status executePhase(const Context& ctx, Phase phase);
  Status startServices(const Context& ctx);
  void stopServices(const Context& ctx);
  void waitForExit(const Context& ctx, bool signals);

  AppConfig config_;
  mutable std::mutex mu_;
  std::map<Phase, std::vector<HookFunc>> hooks_;
  std::vector<std::shared_ptr<Service>> services_;
  Phase current_phase_ = Phase::Init;
  Channel<int> exit_ch_{1};
};

// Process-wide shutdown and restart requests.
// Each function stored gets its own once-guard: the next life of the backend
// (a restart in place) can be shut down again.
void SetShutdownFunc(std::function<void()> fn);
bool IsShutdownAvailable();
// Runs the stored shutdown function 200 ms later, at most once per stored
// function; returns at once. Does nothing when none is stored. A reset of
// the requests stops the delays still running.
void TriggerShutdown();
// Marks a restart as pending, then TriggerShutdown.
void TriggerRestart();
bool RestartPending();
// At the very end of the backend: when a restart is pending, starts the
// running executable again with the same arguments (not as PID 1, and not
// when VANTREL_NO_SELF_RESTART is set).
Status ExecutePendingRestart();

// The text Go-style signal names give ("interrupt", "terminated", "hangup").
std::string SignalName(int sig);

// Forgets the shutdown function, its once-guard and a pending restart: a new
// life of the backend starts with none of the last one's requests.
void ResetRequests();
// Tests: ResetRequests, and the real delay back.
void ResetForTest();
// Tests: how a triggered shutdown waits out its delay; it returns early
// when the token asks it to stop. nullptr is the real wait.
using ShutdownDelay = std::function<void(std::chrono::milliseconds, std::stop_token)>;
void SetShutdownDelayForTest(ShutdownDelay delay);

}  // namespace vantrel::lifecycle
