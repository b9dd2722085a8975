#include "lifecycle/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace vantrel::lifecycle {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A re-executed copy of this test binary lands here (before main): the
// first generation asks for a restart, later generations only record that
// they ran and with which arguments.
[[maybe_unused]] const bool kChildMode = [] {
  const char* file = std::getenv("VANTREL_LIFECYCLE_CHILD_FILE");
  if (file == nullptr) return false;
  std::string args = readFile("/proc/self/cmdline");
  for (char& c : args) {
    if (c == '\0') c = ' ';
  }
  bool first = readFile(file).empty();
  {
    std::ofstream out(file, std::ios::app);
    out << args << "\n";
  }
  if (first) {
    Application app(AppConfig{});
    app.OnReady([&](const Context&) -> Status {
      SetShutdownFunc([&] { app.Shutdown(); });
      TriggerRestart();
      return Ok();
    });
    app.OnCleanup([](const Context&) -> Status { return ExecutePendingRestart(); });
    (void)app.Run(Context::Background());
  }
  std::_Exit(0);
  return true;
}();

class Recorder : public Service {
 public:
  Recorder(std::string name, std::vector<std::string>* events, bool fail = false)
      : name_(std::move(name)), events_(events), fail_(fail) {}
  std::string Name() const override { return name_; }
  Status Start(const Context&) override {
    events_->push_back("start " + name_);
    if (fail_) return Fail("boom");
    return Ok();
  }
  Status Stop(const Context& ctx) override {
    events_->push_back("stop " + name_ + (ctx.Done() ? " (done ctx)" : ""));
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* events_;
  bool fail_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    dir_ = tmp_.Path();
    log::ResetForTest((dir_ / "app.log").string());
  }
  void TearDown() override {
    ResetForTest();
    log::ResetForTest();
  }
  std::string logText() { return readFile(dir_ / "app.log"); }

  // Hooks at every phase that record themselves; the Ready hook asks to exit.
  void recordPhases(Application& app, std::vector<std::string>& events) {
    for (int p = 0; p <= 6; ++p) {
      app.OnPhase(static_cast<Phase>(p), [&events, &app, p](const Context&) -> Status {
        events.push_back("hook " + PhaseString(p));
        if (p == static_cast<int>(Phase::Ready)) {
          app.Shutdown();
          app.Shutdown();  // the channel holds one signal; this one is dropped
        }
        return Ok();
      });
    }
  }

  testing::TempDir tmp_{"lifecycle"};
  fs::path dir_;
};

TEST_F(LifecycleTest, OrderlyLifeRunsPhasesAndStopsInReverse) {
  std::vector<std::string> events;
  Application app(AppConfig{});
  app.RegisterService(std::make_shared<Recorder>("A", &events));
  app.RegisterService(std::make_shared<Recorder>("B", &events));
  recordPhases(app, events);
  // Errors after the wait are only logged; later phases still run.
  app.OnPreStop([](const Context&) -> Status { return Fail("late"); });
  ASSERT_TRUE(app.Run(Context::Background()));
  EXPECT_THAT(events, ElementsAre("hook Init", "hook Setup", "start A", "start B", "hook Start",
                                  "hook Ready", "hook PreStop", "stop B", "stop A", "hook Stop",
                                  "hook Cleanup"));
  EXPECT_EQ(app.CurrentPhase(), Phase::Cleanup);
  EXPECT_FALSE(app.ExitCh().TryRecv().has_value());  // the second signal was dropped
  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[lifecycle] received exit signal: terminated"));
  EXPECT_THAT(log, HasSubstr("[lifecycle] prestop error: [PreStop] hook error: late"));
  EXPECT_LT(log.find("stopping service: B"), log.find("stopping service: A"));
}

TEST_F(LifecycleTest, FailedStartStopsEveryServiceAndSkipsLaterHooks) {
  std::vector<std::string> events;
  Application app(AppConfig{});
  app.RegisterService(std::make_shared<Recorder>("A", &events));
  app.RegisterService(std::make_shared<Recorder>("B", &events, /*fail=*/true));
  app.RegisterService(std::make_shared<Recorder>("C", &events));
  recordPhases(app, events);
  auto st = app.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start failed: service B start failed: boom");
  // C never started but is stopped too; the run context is still live then.
  EXPECT_THAT(events, ElementsAre("hook Init", "hook Setup", "start A", "start B", "stop C",
                                  "stop B", "stop A"));
  std::string log = logText();
  EXPECT_THAT(log, HasSubstr("service started: A"));
  EXPECT_THAT(log, Not(HasSubstr("service started: B")));
}

TEST_F(LifecycleTest, HookFailuresNameTheirPhase) {
  struct Case {
    Phase phase;
    std::string error;
    bool services_stopped;
  } cases[] = {
      {Phase::Init, "init failed: [Init] hook error: x", false},
      {Phase::Setup, "setup failed: [Setup] hook error: x", false},
      {Phase::Start, "start hooks failed: [Start] hook error: x", true},
      {Phase::Ready, "ready failed: [Ready] hook error: x", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(PhaseString(tc.phase));
    std::vector<std::string> events;
    Application app(AppConfig{});
    app.RegisterService(std::make_shared<Recorder>("A", &events));
    app.OnPhase(tc.phase, [](const Context&) -> Status { return Fail("x"); });
    bool cleanup_ran = false;
    app.OnCleanup([&](const Context&) -> Status {
      cleanup_ran = true;
      return Ok();
    });
    auto st = app.Run(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.error);
    EXPECT_EQ(std::count(events.begin(), events.end(), "stop A"), tc.services_stopped ? 1 : 0);
    EXPECT_FALSE(cleanup_ran);
  }
}

TEST_F(LifecycleTest, WaitEndsOnOsSignalOrCancellation) {
  {
    AppConfig cfg;
    cfg.ExitSignals = {SIGINT, SIGTERM, SIGHUP};
    Application app(cfg);
    app.OnReady([](const Context&) -> Status {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGHUP);
      }).detach();
      return Ok();
    });
    ASSERT_TRUE(app.Run(Context::Background()));
    EXPECT_THAT(logText(), HasSubstr("[lifecycle] received signal: hangup"));
  }
  {
    // A signal that comes while the services start (the listener may
    // already answer) stops them in order once they are up.
    std::vector<std::string> events;
    AppConfig cfg;
    cfg.ExitSignals = {SIGINT, SIGTERM, SIGHUP};
    Application app(cfg);
    app.OnPhase(Phase::Setup, [](const Context&) -> Status {
      kill(getpid(), SIGTERM);
      return Ok();
    });
    app.RegisterService(std::make_shared<Recorder>("A", &events));
    ASSERT_TRUE(app.Run(Context::Background()));
    EXPECT_THAT(events, ElementsAre("start A", "stop A"));
  }
  {
    // No signals subscribed: only the context (or the exit channel) ends the wait.
    Application app(AppConfig{});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> stop_ctx_done{false};
    app.OnReady([cancel = cancel](const Context&) -> Status {
      std::thread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
      }).detach();
      return Ok();
    });
    app.OnStop([&](const Context& c) -> Status {
      stop_ctx_done = c.Done();
      return Ok();
    });
    ASSERT_TRUE(app.Run(ctx));
    EXPECT_THAT(logText(), HasSubstr("[lifecycle] context cancelled"));
    EXPECT_FALSE(stop_ctx_done);  // hooks after the wait get a fresh context
  }
}

TEST_F(LifecycleTest, PhaseNames) {
  EXPECT_EQ(PhaseString(Phase::PreStop), "PreStop");
  EXPECT_EQ(PhaseString(9), "Unknown(9)");
  EXPECT_EQ(PhaseString(-1), "Unknown(-1)");
}

// The delays wait on a gate the test opens, so "not yet" and "after the
// delay" are states of the test, not moments.
class DelayGate {
 public:
  DelayGate() {
    SetShutdownDelayForTest([this](std::chrono::milliseconds d, std::stop_token stop) {
      std::unique_lock lock(mu_);
      asked_.push_back(d);
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return open_; });
      if (!stop.stop_requested()) ++passed_;
    });
  }
  ~DelayGate() { ResetForTest(); }  // joins the delays before the gate goes
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::chrono::milliseconds> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int Passed() {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  std::vector<std::chrono::milliseconds> asked_;
  int passed_ = 0;
};

TEST_F(LifecycleTest, TriggerShutdownRunsOnceAfterADelay) {
  using std::chrono::milliseconds;
  using vantrel::testing::WaitFor;
  TriggerShutdown();  // nothing stored: nothing happens
  EXPECT_FALSE(IsShutdownAvailable());
  {
    DelayGate gate;
    std::atomic<int> runs{0};
    SetShutdownFunc([&] { runs++; });
    EXPECT_TRUE(IsShutdownAvailable());
    TriggerShutdown();
    TriggerRestart();  // still sets the flag, but the function runs only once
    EXPECT_TRUE(RestartPending());
    ASSERT_TRUE(WaitFor([&] { return gate.Asked().size() == 2; }));
    EXPECT_EQ(gate.Asked(), (std::vector<milliseconds>{milliseconds(200), milliseconds(200)}));
    EXPECT_EQ(runs, 0);  // both returned while their delays run
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return gate.Passed() == 2; }));
    ResetRequests();  // joins both, each past its delay
    EXPECT_EQ(runs, 1);
  }
  {
    // A reset of the requests (a new life of the backend) ends a delay still
    // running: the last life's function is not called.
    DelayGate gate;
    std::atomic<int> runs{0};
    SetShutdownFunc([&] { runs++; });
    TriggerShutdown();
    ASSERT_TRUE(WaitFor([&] { return gate.Asked().size() == 1; }));
    ResetRequests();
    EXPECT_EQ(gate.Passed(), 0);
    EXPECT_EQ(runs, 0);
  }
}

TEST_F(LifecycleTest, NoRestartWhenNotPending) {
  ASSERT_TRUE(ExecutePendingRestart());
  EXPECT_THAT(logText(), Not(HasSubstr("restart")));
}

// Runs a copy of this binary in child mode and returns the recorded lines.
std::vector<std::string> runRestartChild(const fs::path& dir, bool no_self_restart) {
  fs::path record = dir / "generations.txt";
  std::ofstream(record).close();
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("VANTREL_NO_SELF_RESTART=")) continue;
    env_store.push_back(kv);
  }
  env_store.push_back("VANTREL_LIFECYCLE_CHILD_FILE=" + record.string());
  env_store.push_back("VANTREL_APP_DIR=" + dir.string());
  if (no_self_restart) env_store.push_back("VANTREL_NO_SELF_RESTART=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string a1 = "--gtest_filter=None", a2 = "extra arg";
  std::vector<char*> argv = {exe.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The restarted generation is not our child; wait for its record. Where
  // none may come, a second of looking for one that wrongly came: a loaded
  // machine can only hide such a fault there, never fail the test.
  auto second = [&] { return lines(readFile(record)).size() >= 2; };
  if (no_self_restart) {
    (void)vantrel::testing::WaitFor(second, std::chrono::seconds(1), std::chrono::milliseconds(20));
  } else {
    (void)vantrel::testing::WaitFor(second, std::chrono::minutes(1), std::chrono::milliseconds(20));
  }
  return lines(readFile(record));
}

TEST_F(LifecycleTest, RestartReExecutesWithTheSameArguments) {
  auto gens = runRestartChild(dir_, /*no_self_restart=*/false);
  ASSERT_EQ(gens.size(), 2u);
  EXPECT_EQ(gens[0], gens[1]);
  EXPECT_THAT(gens[0], HasSubstr("--gtest_filter=None extra arg"));
}

TEST_F(LifecycleTest, RestartIsSkippedWhenAnOutsideManagerRestarts) {
  auto gens = runRestartChild(dir_, /*no_self_restart=*/true);
  EXPECT_EQ(gens.size(), 1u);
}

}  // namespace
}  // namespace vantrel::lifecycle
