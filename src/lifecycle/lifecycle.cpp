/*
 * Takes an application through its phases: hooks run phase by phase, services start in the order
 * they were registered, and after an exit request they stop in reverse. Run() drives this and
 * blocks in waitForExit() until a signal, Shutdown() or a cancelled context ends the wait. The
 * rest is process-wide state apart from any Application: a stored shutdown function that
 * TriggerShutdown() calls after a short delay, and a restart flag that ExecutePendingRestart()
 * acts on by spawning a successor.
 */
#include "lifecycle/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "common/env.h"
#include "config/config.h"
#include "log/log.h"

extern char** environ;

namespace vantrel::lifecycle {

std::string PhaseString(int phase) {
  static const char* kNames[] = {"Init", "Setup", "Start", "Ready", "PreStop", "Stop", "Cleanup"};
  if (phase >= 0 && phase < 7) return kNames[phase];
  return fmt::format("Unknown({})", phase);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return fmt::format("signal {}", sig);
  }
}

AppConfig DefaultConfig() {
  config::Config cfg = config::Get();
  AppConfig c;
  c.WorkspaceDir = cfg.WorkspaceDir();
  c.MemoryEnabled = cfg.Memory.Enabled;
  c.MemoryEvolutionEnabled = cfg.Memory.EvolutionEnabled;
  c.MemoryMaxL1Entries = cfg.Memory.MaxL1Entries;
  c.MemoryMaxL2Entries = cfg.Memory.MaxL2Entries;
  c.MemoryL3Dir = cfg.Memory.L3Dir;
  c.MemoryL4CompressAfterSessions = cfg.Memory.L4CompressAfterSessions;
  c.MemoryMaxL4Archives = 0;
  c.MemoryQualityGateEnabled = cfg.Memory.QualityGateEnabled;
  c.SchedulerEnabled = true;
  c.SchedulerDir = SchedulerDir();
  c.InputHistoryPath =
      (std::filesystem::path(AppDir()) / "history" / "input_history" / "vantrel_input_history")
          .string();
  // Run() catches just these. SIGQUIT has a name in SignalName() but is not listed, so it keeps
  // whatever action it had.
  c.ExitSignals = {SIGINT, SIGTERM, SIGHUP};
  return c;
}

Application::Application(std::vector<Option> options) : config_(DefaultConfig()) {
  for (auto& opt : options) opt(config_);
}

Application::Application(AppConfig config) : config_(std::move(config)) {}

Phase Application::CurrentPhase() const {
  std::lock_guard lock(mu_);
  return current_phase_;
}

void Application::OnPhase(Phase phase, HookFunc hook) {
  std::lock_guard lock(mu_);
  hooks_[phase].push_back(std::move(hook));
}

void Application::RegisterService(std::shared_ptr<Service> service) {
  std::lock_guard lock(mu_);
  services_.push_back(std::move(service));
}

std::vector<std::shared_ptr<Service>> Application::Services() const {
  std::lock_guard lock(mu_);
  return services_;
}

void Application::Shutdown() { exit_ch_.TrySend(SIGTERM); }

// The hooks are copied under the lock and called without it, so a hook may itself call OnPhase()
// or CurrentPhase(). One it adds to the running phase is not part of this pass. The first failing
// hook ends the phase and the rest are skipped.
Status Application::executePhase(const Context& ctx, Phase phase) {
  std::vector<HookFunc> hooks;
  {
    std::lock_guard lock(mu_);
    current_phase_ = phase;
    auto it = hooks_.find(phase);
    if (it != hooks_.end()) hooks = it->second;
  }
  for (auto& h : hooks) {
    if (auto st = h(ctx); !st) {
      return FailWrap(fmt::format("[{}] hook error", PhaseString(phase)), st.error());
    }
  }
  return Ok();
}

// Stops at the first failure and leaves the services after it unstarted. Run() then calls
// stopServices(), which goes through every registered service, so Stop() has to cope with a
// service that failed to start or never did.
Status Application::startServices(const Context& ctx) {
  for (const auto& s : Services()) {
    log::Printf("[lifecycle] starting service: {}", s->Name());
    if (auto st = s->Start(ctx); !st) {
      return FailWrap(fmt::format("service {} start failed", s->Name()), st.error());
    }
    log::Printf("[lifecycle] service started: {}", s->Name());
  }
  return Ok();
}

// In reverse, so a service goes before the ones registered ahead of it, which it may rely on. A
// failed stop is only logged, so the others still get their turn.
void Application::stopServices(const Context& ctx) {
  auto services = Services();
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    const auto& s = *it;
    log::Printf("[lifecycle] stopping service: {}", s->Name());
    if (auto st = s->Stop(ctx); !st) {
      log::Printf("[lifecycle] service {} stop error: {}", s->Name(), st.error());
    } else {
      log::Printf("[lifecycle] service stopped: {}", s->Name());
    }
  }
}

namespace {

// Signals reach the wait through a pipe: the handler only writes one byte.
int g_signal_pipe[2] = {-1, -1};

// May interrupt any code at any point, so it does nothing but write(), which is allowed in a
// signal handler, and puts errno back for the code it interrupted. The pipe does not block: when
// it is full the byte is dropped, and those already in it still wake the reader.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_pipe[1] >= 0) (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// The exit signals are caught from before the first service starts until
// the stop begins, so a signal that comes while the services start (the
// listener may already answer) stops them in order instead of ending the
// process on the spot.
class SignalSubscription {
 public:
  // The pipe is global, so only one subscription may be alive at a time. With no signals given, or
  // when the pipe can't be made, signals_ is left empty: no handler is installed and Subscribed()
  // is false.
  explicit SignalSubscription(std::vector<int> signals) : signals_(std::move(signals)) {
    if (signals_.empty() || pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      signals_.clear();
      return;
    }
    old_.resize(signals_.size());
    for (size_t i = 0; i < signals_.size(); ++i) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(signals_[i], &sa, &old_[i]);
    }
  }
  ~SignalSubscription() {
    if (signals_.empty()) return;
    // The old actions come back before the pipe is closed; otherwise a late signal could write to
    // a closed descriptor, or to one whose number is in use again.
    for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &old_[i], nullptr);
    close(g_signal_pipe[0]);
    close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  bool Subscribed() const { return !signals_.empty(); }

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
};

}  // namespace

void Application::waitForExit(const Context& ctx, bool signals) {
  // A child context lets the watcher end Recv() without cancelling the caller's ctx. os_signal is
  // set before cancel(), so once Recv() comes back empty a nonzero value means a signal and zero
  // means that ctx itself was cancelled.
  auto [wctx, wcancel] = WithCancel(ctx);
  std::atomic<int> os_signal{0};
  std::atomic<bool> stop_watch{false};
  std::thread watcher;
  if (signals) {
    watcher = std::thread([&, cancel = wcancel] {
      while (!stop_watch) {
        pollfd pfd{g_signal_pipe[0], POLLIN, 0};
        // The 50 ms limit is how stop_watch gets noticed when no signal comes. An interrupted
        // poll() returns -1 and simply goes round again.
        if (poll(&pfd, 1, 50) > 0) {
          unsigned char b = 0;
          if (read(g_signal_pipe[0], &b, 1) == 1) {
            os_signal = b;
            cancel();
            return;
          }
        }
      }
    });
  }

  std::optional<int> got = exit_ch_.Recv(wctx);
  if (got) {
    log::Printf("[lifecycle] received exit signal: {}", SignalName(*got));
  } else if (os_signal != 0) {
    log::Printf("[lifecycle] received signal: {}", SignalName(os_signal.load()));
  } else {
    log::Printf("[lifecycle] context cancelled");
  }

  // The watcher uses this function's locals by reference, so it has to be over before they go.
  stop_watch = true;
  if (watcher.joinable()) watcher.join();
  wcancel();
}

Status Application::Run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  auto signals = std::make_unique<SignalSubscription>(config_.ExitSignals);
  if (auto st = executePhase(ctx, Phase::Init); !st) {
    cancel();
    return FailWrap("init failed", st.error());
  }
  if (auto st = executePhase(ctx, Phase::Setup); !st) {
    cancel();
    return FailWrap("setup failed", st.error());
  }
  if (auto st = startServices(ctx); !st) {
    // Before cancel(), so that the services are not asked to stop with a context this function has
    // already cancelled.
    stopServices(ctx);
    cancel();
    return FailWrap("start failed", st.error());
  }
  if (auto st = executePhase(ctx, Phase::Start); !st) {
    stopServices(ctx);
    cancel();
    return FailWrap("start hooks failed", st.error());
  }
  if (auto st = executePhase(ctx, Phase::Ready); !st) {
    stopServices(ctx);
    cancel();
    return FailWrap("ready failed", st.error());
  }
  // A signal that came during the start has left its byte in the pipe. The start phases still run
  // to their end, and the wait then finds the byte and returns.
  waitForExit(ctx, signals->Subscribed());
  // From here a second signal meets the action that was set before Run(); where that is the
  // default, it ends the process even if a service hangs while stopping.
  signals.reset();
  cancel();

  // ctx has just been cancelled, and hooks or services that check it would give up their stop work
  // at once.
  Context fresh = Context::Background();
  if (auto st = executePhase(fresh, Phase::PreStop); !st) {
    log::Printf("[lifecycle] prestop error: {}", st.error());
  }
  stopServices(fresh);
  if (auto st = executePhase(fresh, Phase::Stop); !st) {
    log::Printf("[lifecycle] stop hooks error: {}", st.error());
  }
  if (auto st = executePhase(fresh, Phase::Cleanup); !st) {
    log::Printf("[lifecycle] cleanup error: {}", st.error());
  }
  return Ok();
}

// --- Process-wide shutdown and restart ---------------------------------------

namespace {
std::mutex g_shutdown_mu;
std::function<void()> g_shutdown_fn;
// Replaced with each stored function, so the guard belongs to one Application.
std::shared_ptr<std::atomic<bool>> g_shutdown_ran = std::make_shared<std::atomic<bool>>(false);
std::atomic<bool> g_restart_pending{false};

void waitTheDelay(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies cv. The predicate stays false, so a spurious wakeup does not cut the delay
  // short; only the timeout or a stop request ends it.
  cv.wait_for(lock, stop, d, [] { return false; });
}

// The threads that run the function after its delay: kept, so that a reset
// (or the end of the process) stops and joins them instead of leaving one
// to call a function whose owner is gone.
struct DelayedShutdowns {
  std::mutex mu;
  struct Delayed {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Delayed> threads;
  ShutdownDelay delay = waitTheDelay;
  ~DelayedShutdowns() { StopAll(); }
  // The threads are moved out under the lock and joined without it, when stopping goes out of
  // scope. A shutdown function that calls TriggerShutdown() needs mu, and joining its thread with
  // mu held would deadlock. A thread can't join itself either, hence the detach.
  void StopAll() {
    std::vector<Delayed> stopping;
    {
      std::lock_guard lock(mu);
      stopping.swap(threads);
    }
    for (auto& t : stopping) {
      t.thread.request_stop();
      // The function itself may reset the requests; its own thread ends
      // right after.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
    }
  }
  // Joins the ones that are over, so repeated requests keep no threads.
  void DropFinishedLocked() {
    // done is the last thing a thread sets, so the join is short. A function that calls
    // TriggerShutdown() has not set it yet and is not made to join itself.
    std::erase_if(threads, [](const Delayed& t) { return t.done->load(); });
  }
};

DelayedShutdowns& delayed() {
  static DelayedShutdowns d;
  return d;
}
}  // namespace

void SetShutdownFunc(std::function<void()> fn) {
  // Function and guard change together under the lock, so a request still waiting with the old
  // pair can't use up the new function's one call.
  std::lock_guard lock(g_shutdown_mu);
  g_shutdown_fn = std::move(fn);
  g_shutdown_ran = std::make_shared<std::atomic<bool>>(false);
}

bool IsShutdownAvailable() {
  std::lock_guard lock(g_shutdown_mu);
  return static_cast<bool>(g_shutdown_fn);
}

void TriggerShutdown() {
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> ran;
  {
    std::lock_guard lock(g_shutdown_mu);
    fn = g_shutdown_fn;
    ran = g_shutdown_ran;
  }
  if (!fn) return;
  DelayedShutdowns& d = delayed();
  std::lock_guard lock(d.mu);
  // Later than the reply that announced it, so the client gets its answer.
  d.DropFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread(
      [fn = std::move(fn), ran = std::move(ran), delay = d.delay, done](std::stop_token stop) {
        delay(std::chrono::milliseconds(200), stop);
        // Two requests within 200 ms make two waiting threads. The first exchange returns false
        // and calls fn, the second returns true and does nothing. A stopped request leaves the
        // flag untouched.
        if (!stop.stop_requested() && !ran->exchange(true)) fn();
        done->store(true);
      });
  d.threads.push_back({std::move(done), std::move(thread)});
}

void TriggerRestart() {
  // Set first, so the flag is already there when the shutdown function runs. It stays set until
  // ResetRequests().
  g_restart_pending = true;
  TriggerShutdown();
}

bool RestartPending() { return g_restart_pending; }

void ResetRequests() {
  // Before taking g_shutdown_mu: this may join a thread whose function calls IsShutdownAvailable()
  // and waits for that lock.
  delayed().StopAll();
  std::lock_guard lock(g_shutdown_mu);
  g_shutdown_fn = nullptr;
  g_shutdown_ran = std::make_shared<std::atomic<bool>>(false);
  g_restart_pending = false;
}

void ResetForTest() {
  ResetRequests();
  SetShutdownDelayForTest(nullptr);
}

void SetShutdownDelayForTest(ShutdownDelay delay) {
  // Affects later requests only, as each one copies the delay when it is made.
  DelayedShutdowns& d = delayed();
  std::lock_guard lock(d.mu);
  d.delay = delay ? std::move(delay) : ShutdownDelay(waitTheDelay);
}

Status ExecutePendingRestart() {
  if (!g_restart_pending) return Ok();
  // When PID 1 ends, the container ends with it, and a successor spawned here would be killed too.
  if (getpid() == 1) {
    log::Info("skip self-restart: running as PID 1 (container), relying on restart policy");
    return Ok();
  }
  if (!env::Get("VANTREL_NO_SELF_RESTART").empty()) {
    log::Info(
        "skip self-restart: VANTREL_NO_SELF_RESTART is set, relying on external process manager");
    return Ok();
  }
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Fail(fmt::format("find executable: {}", ec.message()));
  ASSIGN_OR_RETURN(std::vector<std::string> args, env::OwnArguments());
  std::vector<char*> argv;
  argv.push_back(exe.data());
  // Starts at 1 because the resolved path takes the place of args[0]: {"app", "-v"} becomes {exe,
  // "-v", null}. The pointers lead into exe and args, which must stay unchanged until the spawn.
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  log::Info("starting new process for restart");
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. The successor inherits the
  // environment and runs beside this process, so an application folder lock still held here would
  // make it fail to take the folder.
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(fmt::format("fork/exec {}: {}", exe, std::strerror(rc)));
  return Ok();
}

}  // namespace vantrel::lifecycle
