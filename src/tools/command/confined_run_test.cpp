// The execute tool's confined runs: ending a run ends all it started inside
// the confinement, and a detached command stays reachable by its id.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/confine.h"
#include "testing/wait.h"
#include "tools/command/command.h"
#include "tools/command/internal.h"
#include "tools/command/test_util.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;

// Our ids of the processes whose command line is exactly argv.
std::vector<int> processesRunning(const std::vector<std::string>& argv) {
  // The kernel ends each argument in cmdline with a NUL, so the text is "sleep", NUL, "100.5",
  // NUL. A shell whose script merely contains the sleep does not match.
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<int> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Skips entries such as "self" and "meminfo", which also keeps std::stoi from throwing on
    // them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(e.path() / "cmdline") == want && !ProcessGone(std::stoi(name)))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Without bubblewrap the assertion in SetUp fails the test before its body runs, so nothing here
// can pass unconfined by mistake. Background tasks are ended before the base class tears the
// folder down.
class ConfinedRunTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
              platform::process::ConfineMechanism::kBubblewrap)
        << platform::process::ConfinementStatusLine();
  }
  void TearDown() override {
    TerminateAll();
    WorkDirTest::TearDown();
  }
  // A duration no other test sleeps for, to find this test's sleeps by.
  std::string uniqueSleep() { return std::to_string(100 + ::getpid() % 1000) + ".5"; }
};

// One confined shell starts two sleeps, one of them in the background. The proof is that neither
// is left in /proc, not just that the response reports a failure.
TEST_F(ConfinedRunTest, EndingARunEndsWhatItStartedInside) {
  struct Case {
    const char* name;
    bool cancel;  // the caller cancels; else the time-out ends the run
  };
  for (const Case& c : {Case{"time-out", false}, Case{"cancellation", true}}) {
    SCOPED_TRACE(c.name);
    const std::string secs = uniqueSleep();
    auto tools = NewCommandTools(dir_.string());
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller;
    if (c.cancel) {
      // Waits until both sleeps are visible, so the cancel hits a run that already has its
      // background child. The init-capture gives the thread its own copy of the function.
      canceller = std::thread([&, cancel = cancel] {
        WaitFor(
            [&] {
              return processesRunning({"sleep", secs}).size() == 2;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        cancel();
      });
    }
    // With 60 s the deadline can't be what ends the cancelled case; in the other, 1 s passes long
    // before sleeps of at least 100 s end.
    auto r = tools->SmartExecute(
        ctx, {.command = "sleep " + secs + " & sleep " + secs, .timeout = c.cancel ? 60 : 1});
    // Must come before the assertion: ASSERT_TRUE returns from the test, and destroying a joinable
    // std::thread terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_TRUE(WaitFor(
        [&] {
          return processesRunning({"sleep", secs}).empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
  }
}

// Covers the whole path of a pid: the detached start records it, and the later plain kill is
// recognised by it and runs outside the confinement.
TEST_F(ConfinedRunTest, DetachedCommandEndsByTheIdItReported) {
  const std::string secs = uniqueSleep();
  auto tools = NewCommandTools(dir_.string());
  auto started =
      tools->SmartExecute(Context::Background(), {.command = "sleep " + secs, .background = true});
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->success) << started->error_message;
  // The sleep has to be seen running first, or its absence at the end would prove nothing about
  // the kill.
  ASSERT_TRUE(WaitFor(
      [&] {
        return processesRunning({"sleep", secs}).size() == 1;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  // The kill the result suggests reaches it, though a confined kill could not.
  auto killed = tools->SmartExecute(Context::Background(),
                                    {.command = "kill " + std::to_string(started->pid)});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->success) << killed->stderr_text;
  EXPECT_TRUE(WaitFor(
      [&] {
        return processesRunning({"sleep", secs}).empty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)));
}

TEST(KillsOwnBackgroundTest, OnlyPlainKillsOfOurDetachedCommands) {
  rememberBackgroundPid(424242);
  rememberBackgroundPid(424243);
  struct Case {
    const char* command;
    bool own;
  };
  // One unknown pid spoils the whole list, as in "kill 424242 1". In "kill -9 -1" only the first
  // option is skipped, so "-1" is read as a pid and refused.
  for (const Case& c : std::vector<Case>{
           {"kill 424242", true},
           {"kill -9 424242 424243", true},
           {"kill -s TERM 424243", true},
           {"  kill   424242  ", true},
           {"kill 1", false},
           {"kill 424242 1", false},
           {"kill -9 -1", false},
           {"kill -9 -1 424242", false},
           {"kill -s TERM -1 424242", false},
           {"kill 424242; rm -rf ~", false},
           {"kill $(pgrep x)", false},
           {"kill", false},
           {"pkill 424242", false},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(killsOwnBackground(c.command), c.own);
  }
}

}  // namespace
}  // namespace vantrel::tools::command
