/*
 * Checks which chat requests are admitted, in what order the refusals come, and what the user
 * reads when a turn cannot get a thread. The first test sets up process-wide state (runner
 * factories, a busy stream, the turn slots) and clears it again at its end. The thread limit is
 * tested in a child process, since it would cripple the test program itself: the binary starts
 * itself again, and a static initialiser does the child's work before any test runs. The last test
 * feeds exceptions straight to the function that words the failure.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/process.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::turn {
namespace {

using Kind = AdmitError::Kind;

// Each step of the admission in its place: a request that fails two checks
// is refused by the earlier one.
TEST(ChatAdmission, StepsInOrder) {
  const std::string busy_sid = "channel_admission_busy";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // One shared runner, so an admitted case can be checked for returning this very object. Only the
  // team factory is set, which is why mode "custom" has no runner below.
  auto team = std::make_shared<ak::AgentRunner>(ak::RunnerConfig{});
  RunnerFactories f;
  f.Team = [&](const Context&) -> Result<RunnerPtr> { return team; };
  SetRunnerFactories(f);
  // Cleared once the factories are set, so that a runner cached earlier in this process cannot
  // answer for them.
  ProcessRunnerCache().Clear();
  auto [stop, cancel] = WithCancel(Context::Background());
  // A registered stream with status "processing" is what makes the session count as busy.
  auto busy = taskstream::StreamManager().Register({.SessionID = busy_sid, .Cancel = cancel});
  ASSERT_EQ(busy->Status(), "processing");

  auto request = [](std::string sid, std::string message, std::string mode = "",
                    std::string agent = "") {
    ChatRequest r;
    r.SessionID = std::move(sid);
    r.Message = std::move(message);
    r.Mode = std::move(mode);
    r.AgentName = std::move(agent);
    return r;
  };
  // An empty `want` means that the request is admitted, and an empty `message` that only the kind
  // of the refusal is compared.
  struct Case {
    const char* name;
    ChatRequest req;
    AdmitOptions options;
    std::optional<Kind> want;  // none: admitted
    const char* message = "";
  } cases[] = {
      {"no input", request(uuid, ""), {}, Kind::kNoInput, "message or contents is required"},
      {"no input before a bad session id", request("a/../b", ""), {}, Kind::kNoInput},
      {"no input allowed", request(uuid, ""), {.require_input = false}, std::nullopt},
      {"a new session id", request("", "hi"), {}, std::nullopt},
      {"a session id required",
       request("", "hi"),
       {.new_session_id = false},
       Kind::kNoSessionID,
       "session_id is required"},
      {"bad session id", request("..", "hi"), {}, Kind::kInvalidSessionID, "invalid session ID"},
      {"busy session",
       request(busy_sid, "hi"),
       {.refuse_busy = true},
       Kind::kSessionBusy,
       "session has a running task, stop it first"},
      {"busy session let through", request(busy_sid, "hi"), {}, std::nullopt},
      {"no runner for the mode",
       request(uuid, "hi", "custom"),
       {},
       Kind::kNoRunner,
       "runner for mode \"custom\" is not available"},
      {"no runner for the agent",
       request(uuid, "hi", "", "ghost"),
       {},
       Kind::kNoAgent,
       "agent not found: ghost"},
      {"runner left to the caller",
       request(uuid, "hi", "custom"),
       {.resolve_runner = false},
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AdmitChat(Context::Background(), c.req, c.options);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.want);
      if (*c.message) {
        EXPECT_EQ(got.error().error.Message(), c.message);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().error.Message();
    // Also covers the request sent without a session id: the one generated for it must pass the
    // same validation.
    EXPECT_TRUE(validateSessionID(got->request.SessionID)) << got->request.SessionID;
    // An id given by the client comes back unchanged.
    if (!c.req.SessionID.empty()) {
      EXPECT_EQ(got->request.SessionID, c.req.SessionID);
    }
    // An empty mode is filled in as "team". When the runner is left to the caller, the result
    // carries a null one.
    EXPECT_EQ(got->request.Mode, c.req.Mode.empty() ? "team" : c.req.Mode);
    EXPECT_EQ(got->runner, c.options.resolve_runner ? team : nullptr);
  }

  // A body: what bind or the key types refuse is an invalid request.
  auto fromBody = [](json body) {
    return AdmitChat(Context::Background(), [&](json& out) -> Status {
      out = body;
      return Ok();
    });
  };
  // The message is a number, so reading the body succeeds and the check of the key's type refuses
  // it. The next case fails earlier, while the body is being read.
  auto wrongType = fromBody(json{{"message", 1}});
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().kind, Kind::kInvalidRequest);
  EXPECT_EQ(wrongType.error().error.Message(), "invalid request: message: not a string");
  auto unread =
      AdmitChat(Context::Background(), [](json&) -> Status { return Fail("body too large"); });
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, Kind::kInvalidRequest);
  EXPECT_EQ(unread.error().error.Message(), "invalid request: body too large");
  auto read = fromBody(json{{"message", "hi"}, {"session_id", uuid}, {"stream", true}});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->request.Stream);

  // The slot: held by the admitted turn, refused once every one is taken,
  // after the busy check and before the runner.
  size_t before = RunningTurns();
  {
    // The admission result owns the slot, so the count goes up by one inside this block and drops
    // back when `one` is destroyed.
    auto one = AdmitChat(Context::Background(), request(uuid, "hi"), {.take_slot = true});
    ASSERT_TRUE(one);
    EXPECT_EQ(RunningTurns(), before + 1);
  }
  EXPECT_EQ(RunningTurns(), before);
  // Holds the slots taken by the loop below, which runs until none is left. Without this owner
  // each slot would be given back at once and the loop would not end.
  std::vector<TurnSlot> held;
  while (auto slot = AcquireTurnSlot()) held.push_back(std::move(*slot));
  // The mode has no runner either, so being refused for the slot shows that the slot is checked
  // before the runner.
  auto full = AdmitChat(Context::Background(), request(uuid, "hi", "custom"), {.take_slot = true});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::kTooManyTurns);
  EXPECT_EQ(full.error().error.Message(), kTooManyTurns);
  // Busy and without a free slot at once: the busy session is the reason reported.
  auto busyFull = AdmitChat(Context::Background(), request(busy_sid, "hi"),
                            {.refuse_busy = true, .take_slot = true});
  ASSERT_FALSE(busyFull);
  EXPECT_EQ(busyFull.error().kind, Kind::kSessionBusy);
  // Destroying the slots gives them back, which the count confirms.
  held.clear();
  EXPECT_EQ(RunningTurns(), before);

  // The stream registry, the factories and the runner cache outlive the test, so they are emptied
  // for the tests that follow.
  taskstream::StreamManager().CancelAndRemove(busy_sid);
  SetRunnerFactories({});
  ProcessRunnerCache().Clear();
}

// The child half of TurnThreads.UnderAThreadLimitATurnIsRefusedInWords: this
// binary started again with kLimitChild set does it before any test, while
// it is still one thread, and exits. The limit does not bind root, so root
// drops to an unprivileged user first.
constexpr const char* kLimitChild = "VANTREL_TURN_THREAD_LIMIT_CHILD";
// Initialising this constant runs the lambda before main. In an ordinary run the variable is not
// set and it returns false at once.
[[maybe_unused]] const bool kLimitChildRan = [] {
  if (std::getenv(kLimitChild) == nullptr) return false;
  // Groups and group id are changed before the user id, because after setuid the process no longer
  // has the right to change them. Exit code 2 tells the parent to skip the test.
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(2);
  }
  // With a limit of zero the process goes on running but cannot create another thread.
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
  std::string out;
  auto slot = AcquireTurnSlot();
  if (!slot) {
    out = "no slot: " + slot.error().Message();
  } else {
    // The slot is moved into the call, so the count read afterwards shows whether a failed start
    // gave it back.
    Status started = StartTurnThread(std::move(*slot), [] {});
    out = started ? "started" : started.error().Message();
    out += "|running=" + std::to_string(RunningTurns());
  }
  // _exit does not flush stdio buffers, so the text is flushed by hand or the parent would read
  // nothing.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}();

// Under a process's thread limit a turn is refused in words the user reads,
// and its place among the running turns is given back.
TEST(TurnThreads, UnderAThreadLimitATurnIsRefusedInWords) {
  // The child gets a copy of this environment plus the variable that switches it to its other
  // role.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kLimitChild) + "=1");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  // /proc/self/exe is the running binary itself, so no path to the test program is needed.
  auto run = platform::process::Run(ctx, {.argv = {"/proc/self/exe"}, .env = env});
  cancel();
  ASSERT_TRUE(run) << run.error().Message();
  if (run->status.code == 2) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  ASSERT_TRUE(run->status.Success()) << run->stderr_text;
  // Both halves matter: the refusal must be in the user's words, and the count must be back at 0.
  EXPECT_EQ(run->stdout_text, std::string(kNoThreadForTurn) + "|running=0");
}

TEST(TurnThreads, OnlyAThreadLimitLosesItsCause) {
  // Exception pointers let one table hold different exception types, and rethrowing them keeps the
  // real type that the function under test has to tell apart.
  struct Case {
    std::exception_ptr thrown;
    std::string want;
  } cases[] = {
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
       std::string(kNoThreadForTurn)},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::system_category(), "clone")),
       std::string(kNoThreadForTurn)},
      {std::make_exception_ptr(std::runtime_error("history unreadable")),
       std::string(kNoThreadForTurn) + "（history unreadable）"},
  };
  // EAGAIN counts as the thread limit in either error category, and its own text, "clone"
  // included, is left out. The runtime_error keeps its cause, added in brackets after the same
  // sentence.
  for (const auto& tc : cases) {
    try {
      std::rethrow_exception(tc.thrown);
    } catch (const std::exception& e) {
      EXPECT_EQ(TurnStartFailure(e).Message(), tc.want) << e.what();
    }
  }
}

}  // namespace
}  // namespace vantrel::turn
