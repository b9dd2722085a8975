/*
 * Runs real shells, sleeps, cat and ls through the process library and checks what the system then
 * shows: captured output, files in a temporary folder, /proc entries and process ids. Attached
 * children come from Process::Start or process::Run and are expected to end with their owner;
 * StartDetached children outlive the call, so their output goes to files that are read after the
 * process is gone. Ids of grandchildren travel back through files ending in a newline, or are
 * found by a sleep argument peculiar to the test. The tree tests also need this program to adopt
 * orphans, which the suite setup arranges before the first of them runs.
 */
#include "platform/process/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "testing/processes.h"
#include "testing/wait.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using vantrel::testing::CanListenOn;
using vantrel::testing::InheritableListener;
using vantrel::testing::ProcessesRunning;
using vantrel::testing::ProcessGone;
using vantrel::testing::ReadFile;
using vantrel::testing::WaitGone;

// Polls every 20 ms for about 5 s (250 tries) until the file ends in a newline. The shell's echo
// writes the newline last, so a half-written "12" of "1234\n" is not taken for an id. Gives -1 if
// that never happens, which callers must rule out before using the id.
int readPid(const stdfs::path& file) {
  for (int i = 0; i < 250; ++i) {
    std::string s = ReadFile(file);
    if (!s.empty() && s.back() == '\n') return std::stoi(s);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// tmp_ must stay declared before dir_: members are initialised in declaration order, and dir_ is
// filled from tmp_.Path(). gtest builds a new fixture object for each test, so file names such as
// out.txt can be reused between tests.
class ProcessTest : public ::testing::Test {
 protected:
  vantrel::testing::TempDir tmp_{"process"};
  stdfs::path dir_ = tmp_.Path();
};

// Each case runs one shell script to its end with no deadline, so a script that never finished
// would hang the test instead of failing it.
TEST_F(ProcessTest, RunCapturesStreamsExitAndSettings) {
  struct Case {
    const char* name;
    std::string script;
    // nullopt is handed on as it is; a given list must replace the environment and not extend it.
    // That is why the case that sets ONLY expects HOME to be unset.
    std::optional<std::vector<std::string>> env;
    bool in_dir;
    std::string want_out, want_err;
    int want_code;
  };
  // In "stdin is empty", cat has to meet the end of input at once or "end" is never printed. In
  // the last case the shell sees echo "a  b" '$(id)' `echo` \$HOME: the double space survives in
  // quotes, the unquoted empty substitution vanishes, and the escaped dollar stays literal. A
  // second round of splitting or expansion would change that line.
  std::vector<Case> cases = {
      {"separate streams", "printf out; printf err >&2", std::nullopt, false, "out", "err", 0},
      {"exit code", "exit 7", std::nullopt, false, "", "", 7},
      {"own environment only", "printf '%s|%s' \"$ONLY\" \"${HOME-unset}\"",
       std::vector<std::string>{"ONLY=yes", "PATH=/usr/bin:/bin"}, false, "yes|unset", "", 0},
      {"working folder", "pwd", std::nullopt, true, "", "", 0},
      {"stdin is empty", "cat; echo end", std::nullopt, false, "end\n", "", 0},
      {"script stays one argument", "echo \"a  b\" '$(id)' `echo` \\$HOME", std::nullopt, false,
       "a  b $(id) $HOME\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts{.argv = ShellArgv(c.script), .env = c.env};
    if (c.in_dir) opts.dir = dir_.string();
    auto out = process::Run(Context::Background(), opts);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->status.code, c.want_code);
    // The folder's name is known only at run time, so this case leaves want_out empty and compares
    // here. canonical resolves symbolic links in the temporary path, to match the path pwd prints.
    if (c.in_dir) {
      EXPECT_EQ(out->stdout_text, stdfs::canonical(dir_).string() + "\n");
    } else {
      EXPECT_EQ(out->stdout_text, c.want_out);
    }
    EXPECT_EQ(out->stderr_text, c.want_err);
  }
}

TEST_F(ProcessTest, StartFailures) {
  struct Case {
    const char* name;
    Options opts;
    const ErrorKind* kind;
    std::string text;
  };
  // A missing program and a missing folder are both kNotFound, so the message text tells them
  // apart. The folder case uses "true", a program that exists, so only the change of folder can
  // fail.
  std::vector<Case> cases = {
      {"program not on path",
       {.argv = {"vantrel-no-such-program"}},
       &kNotFound,
       "executable file not found in $PATH"},
      {"missing program path", {.argv = {"/nonexistent/prog"}}, &kNotFound, "/nonexistent/prog"},
      {"no argv", {.argv = {}}, &kInvalidArgument, "no command"},
      {"missing folder", {.argv = {"true"}, .dir = "/nonexistent/folder"}, &kNotFound, "chdir"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.opts);
    // The failure must come from Start itself, not later as an exit code of a child that could not
    // run its program.
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(*c.kind)) << p.error().Message();
    EXPECT_NE(p.error().Message().find(c.text), std::string::npos) << p.error().Message();
  }
}

TEST_F(ProcessTest, WaitForTimesOutAndKillTreeEndsTheGroup) {
  auto pidfile = dir_ / "child.pid";
  // $! is the id of the background sleep, a grandchild of this test. The closing wait keeps the
  // shell alive, so the process is still running when the short WaitFor gives up.
  auto p = Process::Start({.argv = ShellArgv("sleep 30 & echo $! > " + pidfile.string() + "; wait"),
                           .stdout_sink = [](std::string_view) {}});
  ASSERT_TRUE(p) << p.error().Message();
  int child = readPid(pidfile);
  ASSERT_GT(child, 0);
  // Running out of time gives an empty result and leaves the process alone, as the Done check
  // confirms.
  EXPECT_FALSE((*p)->WaitFor(100ms));
  EXPECT_FALSE((*p)->Done());
  (*p)->KillTree();
  auto st = (*p)->WaitFor(5s);
  ASSERT_TRUE(st);
  // Death by a signal has no exit code: signal holds the number and code is -1, which no normal
  // exit can produce.
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->code, -1);
  // The shell's end alone would not prove this: a signal sent only to the shell would leave the
  // sleep running for up to 30 s.
  EXPECT_TRUE(WaitGone(child));
  (*p)->KillTree();  // after the wait: no effect, no signal to a reused id
}

TEST_F(ProcessTest, ContextEndKillsWholeGroupAndReportsContextError) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const ErrorKind* kind;
  };
  for (auto c : {Case{"deadline", false, &kDeadlineExceeded}, Case{"cancel", true, &kCanceled}}) {
    SCOPED_TRACE(c.name);
    // One file per case; with a shared name the second round could read the first round's id,
    // already complete with its newline.
    auto pidfile = dir_ / (std::string(c.name) + ".pid");
    // The grandchild keeps the output pipe open: only a group kill ends the wait.
    auto p = Process::Start(
        {.argv = ShellArgv("sleep 30 & echo $! > " + pidfile.string() + "; sleep 30"),
         .stdout_sink = [](std::string_view) {}});
    ASSERT_TRUE(p) << p.error().Message();
    int child = readPid(pidfile);
    ASSERT_GT(child, 0);
    auto [ctx, cancel] =
        c.cancel ? WithCancel(Context::Background()) : WithTimeout(Context::Background(), 300ms);
    // Declared after ctx and cancel so that it is destroyed, and thereby joined, before the cancel
    // function its lambda refers to. It stays empty in the deadline case.
    std::jthread canceller;
    if (c.cancel)
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    // Ending through the context yields the context's error in place of a status, and the process
    // is already collected when Wait returns.
    auto res = (*p)->Wait(ctx);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(*c.kind)) << res.error().Message();
    EXPECT_TRUE((*p)->Done());
    EXPECT_TRUE(WaitGone((*p)->Pid()));
    EXPECT_TRUE(WaitGone(child));
    // Releases the deadline's context; in the cancel case this is a second call.
    cancel();
  }
}

// The opposite order to the test above: the shell exits at once, long before the 10 s limit, so
// the result is the plain status and not a context error.
TEST_F(ProcessTest, WaitWithContextReturnsStatusWhenProcessEndsFirst) {
  auto p = Process::Start({.argv = ShellArgv("exit 3")});
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto st = (*p)->Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  cancel();
}

TEST_F(ProcessTest, DestructorEndsARunningProcess) {
  // Kept outside the block because the process object is destroyed at its end, and the id is
  // needed afterwards to see that the 30 s sleep went with it.
  int pid = 0;
  {
    auto p = Process::Start({.argv = ShellArgv("sleep 30")});
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  EXPECT_TRUE(WaitGone(pid));
}

// Both amounts are far beyond what a pipe buffers (64 KiB by default on Linux), so the child would
// block for good if either stream were left unread. The counters have no lock: they are read only
// after WaitFor returned a status, which relies on the sinks being finished by then.
TEST_F(ProcessTest, LargeOutputOnBothStreamsIsReadWithoutBlocking) {
  size_t out_bytes = 0, err_bytes = 0;
  auto p =
      Process::Start({.argv = ShellArgv("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"),
                      .stdout_sink = [&](std::string_view s) { out_bytes += s.size(); },
                      .stderr_sink = [&](std::string_view s) { err_bytes += s.size(); }});
  ASSERT_TRUE(p);
  auto st = (*p)->WaitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(out_bytes, 3000000u);
  EXPECT_EQ(err_bytes, 2000000u);
}

TEST_F(ProcessTest, StandardInputPipe) {
  // Large writes from two threads arrive whole, the end of input reaches
  // the child on CloseStdin, and without the pipe the input stays empty.
  std::mutex mu;
  std::string out;
  auto p = Process::Start({.argv = {"cat"},
                           .stdout_sink =
                               [&](std::string_view s) {
                                 std::lock_guard l(mu);
                                 out.append(s);
                               },
                           .stdin_pipe = true});
  ASSERT_TRUE(p) << p.error().Message();
  // Each text is larger than a pipe's buffer, so a Write takes several steps and the two threads
  // really compete. Whole writes leave just two possible results, all a then all b or the reverse;
  // a mix of the two fails the comparison below.
  const std::string a(300000, 'a'), b(300000, 'b');
  std::thread other([&] { EXPECT_TRUE((*p)->Write(b)); });
  EXPECT_TRUE((*p)->Write(a));
  // Both writes must be over before CloseStdin, or the slower one could find no open pipe. cat
  // ends only when it sees the end of input.
  other.join();
  (*p)->CloseStdin();
  auto st = (*p)->WaitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  ASSERT_EQ(out.size(), a.size() + b.size());
  EXPECT_TRUE(out == a + b || out == b + a);
  auto closed = (*p)->Write("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "write to standard input: no open pipe");

  // A child that exits without reading: EPIPE as an error, no SIGPIPE.
  auto gone = Process::Start({.argv = {"true"}, .stdin_pipe = true});
  ASSERT_TRUE(gone);
  // Waiting first makes sure the reading end is gone, so the Write meets a broken pipe every time.
  // The default action of SIGPIPE would end the whole test program.
  ASSERT_TRUE((*gone)->WaitFor(20s));
  auto broken = (*gone)->Write(std::string(200000, 'x'));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "write to standard input: Broken pipe");

  // wc would wait for ever on an input that stays open, so its answer shows both that the input
  // ended and that it held 0 bytes. Some versions of wc pad the number, hence the trim.
  auto null_in = process::Run(Context::Background(), {.argv = ShellArgv("wc -c")});
  ASSERT_TRUE(null_in);
  EXPECT_EQ(text::TrimSpace(null_in->stdout_text), "0");
  auto no_pipe = Process::Start({.argv = {"true"}});
  ASSERT_TRUE(no_pipe);
  EXPECT_FALSE((*no_pipe)->Write("x"));
}

TEST_F(ProcessTest, DetachedStartRedirectsOutputAndKeepsTheTextWhole) {
  auto out = dir_ / "out.txt", err = dir_ / "err.txt";
  // Quotes, $() and backticks reach the shell exactly as written.
  std::string script = "echo \"q\\\"uote\" '$(id)' '`id`'; pwd; echo oops >&2";
  auto pid = StartDetached({.argv = DetachedShellArgv(script),
                            .dir = dir_.string(),
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0);
  // The files are complete only once the process has ended, so this wait comes before reading
  // them.
  ASSERT_TRUE(WaitGone(*pid));
  EXPECT_EQ(ReadFile(out), "q\"uote $(id) `id`\n" + stdfs::canonical(dir_).string() + "\n");
  EXPECT_EQ(ReadFile(err), "oops\n");
}

TEST_F(ProcessTest, DetachedProcessRunsInItsOwnSession) {
  auto out = dir_ / "out.txt", err = dir_ / "err.txt";
  auto pid = StartDetached({.argv = DetachedShellArgv("sleep 30"),
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  // A process whose session id equals its own id leads that session; the next check shows that it
  // is not the session of this test.
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(WaitGone(*pid));

  // A bad folder is reported by the call itself here too, although nobody waits for a detached
  // process.
  auto bad = StartDetached({.argv = DetachedShellArgv("true"),
                            .dir = "/nonexistent/folder",
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  EXPECT_FALSE(bad);
}

// The descriptor numbers in an `ls /proc/self/fd` listing.
std::vector<std::string> fdNames(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST_F(ProcessTest, ChildHoldsOnlyItsStandardStreams) {
  InheritableListener listener;
  ASSERT_GT(listener.port, 0);
  // A plain inheritable file too, above the socket.
  int file = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so the descriptor would survive exec; a child lacks it only if the
  // library keeps it out.
  ASSERT_GE(file, 0);
  // ls lists its own directory descriptor as well: "3" at most beside 0-2.
  const std::vector<std::string> want = {"0", "1", "2", "3"};
  // ls is started without a shell, so no shell descriptors can appear, and it sorts its names, so
  // the order is fixed. One leaked descriptor would give five entries instead of four.
  auto out = process::Run(Context::Background(), {.argv = {"ls", "/proc/self/fd"}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(fdNames(out->stdout_text), want);
  // The long listing shows what each descriptor points to; an inherited listener would appear as
  // "socket:[...]" whatever its number.
  auto listing = process::Run(Context::Background(), {.argv = ShellArgv("ls -l /proc/self/fd")});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->stdout_text.find("socket:"), std::string::npos) << listing->stdout_text;

  auto out_path = dir_ / "fds.txt", err_path = dir_ / "err.txt";
  auto pid = StartDetached({.argv = {"ls", "/proc/self/fd"},
                            .stdout_path = out_path.string(),
                            .stderr_path = err_path.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE(WaitGone(*pid));
  EXPECT_EQ(fdNames(ReadFile(out_path)), want);
  ::close(file);
}

TEST_F(ProcessTest, DetachedCommandDoesNotKeepOurPort) {
  InheritableListener listener;
  ASSERT_GT(listener.port, 0);
  auto out = dir_ / "out.txt", err = dir_ / "err.txt";
  auto pid = StartDetached({.argv = DetachedShellArgv("sleep 30"),
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_FALSE(CanListenOn(listener.port));  // ours still listens
  // A listening port stays taken while any process holds a copy of the socket. With the sleep
  // still running, the port becomes free here only if the child never got that copy.
  listener.Close();
  EXPECT_TRUE(CanListenOn(listener.port));
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(WaitGone(*pid));
}

// Each check scans /proc.
bool noneRunning(const std::vector<std::string>& argv) {
  // Polling stops at the first scan that finds nothing, so the 60 s limit costs time only on
  // failure. Here testing means vantrel::testing, which name lookup finds before gtest's global
  // namespace.
  return testing::WaitFor([&] { return ProcessesRunning(argv).empty(); }, 60s, 20ms);
}

bool appears(const std::vector<std::string>& argv) {
  return testing::WaitFor([&] { return !ProcessesRunning(argv).empty(); }, 60s, 20ms);
}

// For tests whose processes leave the command's group or session or lose their parent. As a child
// subreaper this program becomes the parent of orphaned descendants in place of init, so it can
// find them and has to reap them.
class ProcessTreeTest : public ProcessTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(BecomeChildSubreaper()); }
  // A sleep no other test runs: its argument is unique to this process.
  static std::vector<std::string> marker(int n) {
    // Program id 12345 and n = 7 give "sleep 300.3457": the fraction serves as a label and hardly
    // changes the duration. Tests must not share an n (1 to 8, 20, 30, 31, 40 and 50 to 52 are in
    // use), or one would find the other's sleeps.
    return {"sleep", fmt::format("300.{}{}", ::getpid() % 1000, n)};
  }
};

TEST_F(ProcessTreeTest, NothingOutlivesTheCommand) {
  struct Case {
    const char* name;
    std::string script;  // %s: the sleep's arguments
    bool holds_output;   // the leftover keeps the output open: only the deadline ends the run
  };
  const std::vector<Case> cases = {
      {"nohup in the background", "nohup %s >/dev/null 2>&1 & true", false},
      {"own session", "setsid %s >/dev/null 2>&1 & true", false},
      {"own group", "set -m; %s >/dev/null 2>&1 & true", false},
      {"orphaned in a session of its own", "(setsid %s >/dev/null 2>&1 &); true", false},
      {"orphaned while the command runs", "sh -c 'setsid %s >/dev/null 2>&1 &'; sleep 1", false},
      {"double fork from a new session", "setsid sh -c '(%s >/dev/null 2>&1 &) ; sleep 0.2'; true",
       false},
      {"nohup keeping the output", "nohup %s & true", true},
      {"own session keeping the output", "setsid %s & true", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = marker(++n);
    std::string script = c.script;
    // Replaces the first %s only, so a script may hold just one; the result reads like "nohup
    // sleep 300.3451 & true".
    script.replace(script.find("%s"), 2, argv[0] + " " + argv[1]);
    // Where the leftover holds the output pipe, Run cannot see the end of output and uses up the
    // full 3 s before failing. In the other cases 60 s is only a ceiling and Run must succeed.
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.holds_output ? 3s : 60s);
    auto out = process::Run(ctx, {.argv = ShellArgv(script)});
    cancel();
    EXPECT_EQ(out.has_value(), !c.holds_output);
    EXPECT_TRUE(noneRunning(argv)) << script;
  }
}

TEST_F(ProcessTreeTest, KillTreeEndsProcessesThatLeftTheGroup) {
  auto argv = marker(20);
  std::string s = argv[0] + " " + argv[1];
  // Three sleeps with the same argument: one in its own session, one there and also orphaned, and
  // one in the shell's own group.
  auto p =
      Process::Start({.argv = ShellArgv("setsid " + s + " & (setsid " + s + " >/dev/null &); " + s),
                      .stdout_sink = [](std::string_view) {}});
  ASSERT_TRUE(p);
  auto end = std::chrono::steady_clock::now() + 60s;
  // All three must be running before KillTree, or one that had not started yet would make the
  // check prove less than it seems to.
  while (ProcessesRunning(argv).size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(ProcessesRunning(argv).size(), 3u);
  (*p)->KillTree();
  ASSERT_TRUE((*p)->WaitFor(10s));
  EXPECT_TRUE(noneRunning(argv));
}

TEST_F(ProcessTreeTest, DetachedLeftoversSurviveOtherCommandsEnds) {
  auto argv = marker(30);
  auto out = dir_ / "out.txt", err = dir_ / "err.txt";
  // The detached shell ends at once; its orphan is adopted by us.
  auto pid = StartDetached({.argv = DetachedShellArgv("(setsid " + argv[0] + " " + argv[1] + " &)"),
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  ASSERT_TRUE(pid) << pid.error().Message();
  // The orphan has to be seen first: the detached shell may be gone before its sleep has started.
  ASSERT_TRUE(appears(argv));
  ASSERT_TRUE(WaitGone(*pid));
  // Another command ends, and kills its own leftovers.
  auto other = marker(31);
  ASSERT_TRUE(process::Run(
      Context::Background(),
      {.argv = ShellArgv("setsid " + other[0] + " " + other[1] + " >/dev/null 2>&1 & true")}));
  EXPECT_TRUE(noneRunning(other));
  auto left = ProcessesRunning(argv);
  EXPECT_EQ(left.size(), 1u);
  // Nothing else ends this survivor, which would run on for about 300 s after the test.
  for (int p : left) ::kill(p, SIGKILL);
  EXPECT_TRUE(noneRunning(argv));
}

TEST_F(ProcessTreeTest, AdoptedOrphansAreReaped) {
  auto argv = marker(40);
  // The orphan is killed from outside, as a user would: it must not stay a
  // zombie of ours.
  auto out = dir_ / "out.txt", err = dir_ / "err.txt";
  auto pid = StartDetached({.argv = DetachedShellArgv("(" + argv[0] + " " + argv[1] + " &)"),
                            .stdout_path = out.string(),
                            .stderr_path = err.string()});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(appears(argv));
  auto left = ProcessesRunning(argv);
  ASSERT_EQ(left.size(), 1u);
  ::kill(left[0], SIGKILL);
  auto end = std::chrono::steady_clock::now() + 60s;
  // Signal 0 sends nothing and only asks whether the id exists. A zombie still counts as existing,
  // so the call keeps returning 0 until this program, the adoptive parent, has reaped it.
  while (::kill(left[0], 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(::kill(left[0], 0), 0) << "still a zombie";
}

// Not a test by itself: ChildrenOfAKilledProgramEndAtOnceOrAtTheNextStart
// runs it as a program of its own, which notes its children, starts the
// command it is given and waits to be killed.
TEST(ProcessHolder, DISABLED_StartsACommandAndWaitsToBeKilled) {
  // The folder and the script come through the environment because the command line carries only
  // gtest's own flags.
  const char* dir = std::getenv("VANTREL_PROCESS_HOLDER_DIR");
  const char* script = std::getenv("VANTREL_PROCESS_HOLDER_SCRIPT");
  ASSERT_TRUE(dir && script);
  // Must come before Start, so that the command's process is noted from its beginning.
  ASSERT_TRUE(RecordChildrenIn((stdfs::path(dir) / "notes").string()));
  auto p = Process::Start({.argv = ShellArgv(script), .dir = dir});
  ASSERT_TRUE(p) << p.error().Message();
  // The temporary stream is flushed and closed at the end of this statement. The newline comes
  // last and tells the reader that the id is complete.
  std::ofstream(stdfs::path(dir) / "leader") << (*p)->Pid() << "\n";
  // Keeps p alive as well: its destructor would end the command, and the test needs the command
  // running when this program is killed.
  std::this_thread::sleep_for(300s);
}

TEST_F(ProcessTreeTest, ChildrenOfAKilledProgramEndAtOnceOrAtTheNextStart) {
  auto inner = marker(50), outer = marker(51);
  stdfs::path touched = dir_ / "touched";
  // Becomes "sleep A & sleep B; touch F": the touch can happen only if the shell outlives the
  // second sleep, so the file would betray a shell that carried on.
  std::string script = fmt::format("{} {} & {} {}; touch {}", inner[0], inner[1], outer[0],
                                   outer[1], touched.string());
  // A given environment replaces the inherited one, so the current variables are copied before the
  // two extra ones are added.
  std::vector<std::string> env = Environ();
  env.push_back("VANTREL_PROCESS_HOLDER_DIR=" + dir_.string());
  env.push_back("VANTREL_PROCESS_HOLDER_SCRIPT=" + script);
  // /proc/self/exe names the running test program, which is started again with the holder as its
  // only test; disabled tests need the extra flag to run.
  std::vector<std::string> args = {
      "/proc/self/exe", "--gtest_also_run_disabled_tests",
      "--gtest_filter=ProcessHolder.DISABLED_StartsACommandAndWaitsToBeKilled"};
  std::string out = (dir_ / "holder.out").string();
  // Both streams share one file, so a failing wait for the leader below can show the holder's
  // whole gtest output.
  auto holder = StartDetached({.argv = args, .env = env, .stdout_path = out, .stderr_path = out});
  ASSERT_TRUE(holder) << holder.error().Message();
  int leader = -1;
  ASSERT_TRUE(vantrel::testing::WaitFor([&] {
    std::string s = ReadFile(dir_ / "leader");
    if (s.empty() || s.back() != '\n') return false;
    leader = std::stoi(s);
    return true;
  })) << ReadFile(out);
  // Both sleeps must exist before the kill, since the later checks expect them to survive it.
  ASSERT_TRUE(vantrel::testing::WaitFor(
      [&] { return !ProcessesRunning(inner).empty() && !ProcessesRunning(outer).empty(); }));
  EXPECT_EQ(vantrel::testing::FilesMatching(dir_ / "notes", std::to_string(leader) + "-").size(),
            1u);

  // Ours, but notes another boot's process; and a note of the id of the
  // process still running, with another start time: both are left alone.
  auto decoy = Process::Start({.argv = marker(52)});
  ASSERT_TRUE(decoy);
  std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
  std::string start = vantrel::testing::StartTime((*decoy)->Pid());
  ASSERT_FALSE(start.empty());
  // A note is named "id-start" and holds "id start boot". This one has the decoy's true id and
  // start time, so only the boot id tells it apart.
  std::ofstream(dir_ / "notes" / fmt::format("{}-{}", (*decoy)->Pid(), start))
      << (*decoy)->Pid() << " " << start << " 00000000-0000-0000-0000-000000000000\n";
  // True id and boot, but start time 1: an id can be reused, so it does not identify a process
  // alone. No newline is added because the text read from /proc brings its own.
  std::ofstream(dir_ / "notes" / fmt::format("{}-1", (*decoy)->Pid()))
      << (*decoy)->Pid() << " 1 " << boot;

  // Killed: its command's first process goes at once, so the command's
  // later steps never run; what that process started outlives it.
  ASSERT_EQ(::kill(*holder, SIGKILL), 0);
  // SIGKILL lets the holder run no destructor, so the leader's end cannot come from the holder's
  // own cleanup.
  EXPECT_TRUE(WaitGone(leader, 60s));
  EXPECT_FALSE(ProcessesRunning(inner).empty());
  EXPECT_FALSE(ProcessesRunning(outer).empty());

  // The next start ends the rest and forgets the notes.
  EXPECT_EQ(EndRecordedChildren((dir_ / "notes").string()), 2);
  EXPECT_TRUE(noneRunning(inner));
  EXPECT_TRUE(noneRunning(outer));
  EXPECT_FALSE((*decoy)->Done());
  EXPECT_TRUE(stdfs::is_empty(dir_ / "notes"));
  EXPECT_FALSE(stdfs::exists(touched));
  EXPECT_EQ(EndRecordedChildren((dir_ / "notes").string()), 0);
}

TEST_F(ProcessTest, NotesLastAsLongAsTheirProcess) {
  auto notes = dir_ / "notes";
  ASSERT_TRUE(RecordChildrenIn(notes.string()));
  auto detached = StartDetached({.argv = ShellArgv("sleep 0.1"),
                                 .stdout_path = (dir_ / "out").string(),
                                 .stderr_path = (dir_ / "err").string()});
  ASSERT_TRUE(detached);
  // cat waits on its open input, so its process and its note are sure to exist while the folder is
  // examined.
  auto p = Process::Start({.argv = ShellArgv("cat"), .stdin_pipe = true});
  ASSERT_TRUE(p);
  // The detached process, meant to outlive us, is not noted.
  auto names = vantrel::testing::FilesMatching(notes, "");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(std::to_string((*p)->Pid()) + "-"));
  (*p)->CloseStdin();
  // The note is already gone when Wait returns, so the folder can be checked at once without
  // polling.
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_TRUE(stdfs::is_empty(notes));
  ASSERT_TRUE(RecordChildrenIn(""));
  ASSERT_TRUE(process::Run(Context::Background(), {.argv = ShellArgv("true")}));
  EXPECT_TRUE(stdfs::is_empty(notes));
}

}  // namespace
}  // namespace vantrel::platform::process
