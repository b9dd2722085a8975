// The desktop program on a virtual display (Xvfb with its own display number
// by -displayfd, openbox as the window manager): the main window with the
// page, the single-instance hand-over, a restart in place, and the error
// window when another program holds the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "platform/http/client.h"
#include "testing/free_port.h"
#include "testing/loopback_http_server.h"
#include "testing/processes.h"
#include "testing/wait.h"

// POSIX leaves this declaration to the program; spawn copies it as the base of each child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The tests that pass no --addr expect the program here, and request uses it as its default port,
// so it has to equal the port the program takes by itself.
constexpr int kPort = 8215;
// Sanitizer builds of a WebKit program start slowly on a loaded machine.
constexpr auto kWindowWait = 90s;

// Set once by Display::SetUp, as ":" and the number Xvfb reports. Both x and the fixture's env
// read it, so neither is of use before that.
std::string g_display;

// Starts argv[0], looked up in PATH, with stdin empty and both outputs in out_file, which is cut
// to nothing first. Returns the child's pid, which is also its process group, or -1 when it could
// not be started. The caller has to reap it, with endGroup or its own waitpid.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            const std::string& out_file = "/dev/null", int keep_fd = -1) {
  // A map keeps one entry per name, so a value in extra replaces the inherited one instead of
  // standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; entries without one are
    // dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointers are taken only once envs is complete: a string added later could move the others
  // and leave envp pointing at freed memory. Both arrays end in a null pointer, as exec requires.
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, because the argument array wants writable char pointers and argv is const.
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Stderr is a duplicate of stdout, not a second opening of the file, so the two share one write
  // position and don't overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The descriptor keeps its number in the child, so a number already written into argv stays
  // right.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so the program and its web processes end together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered by the child's own pid. endGroup and programProcesses both
  // rely on pid and group being the same number.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number and may leave pid unspecified on failure, so -1 is put
  // back for the callers' checks.
  if (posix_spawnp(&pid, a[0].c_str(), &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Kills the whole group, then reaps its leader so that it doesn't stay a zombie. The guard matters
// for a failed spawn: with -1 the kill would go to process 1 and waitpid would take whichever
// child came first, and with 0 the kill would hit the test's own group.
void endGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// Runs a command on the test's display; its standard output.
std::string x(const std::string& cmd) {
  // The assignment holds for the first command of a pipeline, which is where the callers put
  // xdotool. Error output is dropped, so a failing command looks like one that printed nothing.
  std::string full = "DISPLAY=" + g_display + " " + cmd + " 2>/dev/null";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Window ids matching the expression, one per line of xdotool's output; none when nothing matches.
// The expression stands between single quotes in a shell command, so it must not contain one. A
// minimised window is not listed, which the second-launch test uses.
std::vector<std::string> visibleWindows(const std::string& name_regex) {
  std::vector<std::string> ids;
  std::string out = x("xdotool search --onlyvisible --name '" + name_regex + "'");
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // A last line without a newline still counts; the check below skips empty lines.
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) ids.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return ids;
}

// Polls until a matching window is visible and returns the first id, or "" when the wait runs out,
// so callers test for empty.
std::string waitWindow(const std::string& name_regex, std::chrono::seconds wait = kWindowWait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto ids = visibleWindows(name_regex);
    if (!ids.empty()) return ids.front();
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// The size as "1280x800", or "" when the window is gone or the output has no such line.
std::string geometry(const std::string& id) {
  std::smatch m;
  std::string out = x("xdotool getwindowgeometry " + id);
  static const std::regex re("Geometry: ([0-9]+x[0-9]+)");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// Colours in a screenshot of the window; a blank window has one or two.
int screenshotColours(const std::string& id, const fs::path& file) {
  x("import -window " + id + " " + file.string());
  std::string n = x("identify -format %k " + file.string());
  // When the screenshot failed, identify prints no number and stoi throws. That counts as 0
  // colours, so waitColours simply tries again.
  try {
    return std::stoi(n);
  } catch (const std::exception&) {
    return 0;
  }
}

// Takes screenshots until one has more than more_than colours. On a timeout it returns the last
// count, so the caller's expectation shows how far the page got; the file holds the last
// screenshot taken.
int waitColours(const std::string& id, const fs::path& file, int more_than) {
  int colours = 0;
  auto end = std::chrono::steady_clock::now() + kWindowWait;
  while (std::chrono::steady_clock::now() < end) {
    colours = screenshotColours(id, file);
    if (colours > more_than) break;
    std::this_thread::sleep_for(500ms);
  }
  return colours;
}

// Tries a bind and gives the port up at once. SO_REUSEADDR keeps connections in TIME_WAIT from an
// earlier test from counting as a holder, while a listening socket still makes the bind fail.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Status 0 means that no HTTP answer came at all.
struct Reply {
  int status = 0;
  std::string body;
};

// One request to the program on loopback. A refused connection or a timeout gives the empty Reply,
// so polling callers need no error path of their own.
Reply request(const std::string& method, const std::string& path, const std::string& body = "",
              int port = kPort) {
  vantrel::platform::http::ClientOptions o;
  o.timeout = 5s;
  vantrel::platform::http::Client c(o);
  vantrel::platform::http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  auto rep = c.Do(vantrel::Context::Background(), r);
  if (!rep) return {};
  return {rep->status_code, rep->body};
}

bool waitHealth(std::chrono::seconds wait) {
  return vantrel::testing::WaitFor([] { return request("GET", "/health").status == 200; }, wait,
                                   200ms);
}

// Overlapping matches count too, as the search goes on one byte after each hit: "aa" is found
// twice in "aaa".
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Xvfb and openbox for the whole run.
class Display : public ::testing::Environment {
 public:
  // Runs once before all tests. Xvfb has to come first, since openbox and each later command need
  // its display number.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With -displayfd Xvfb picks a free display itself and writes its number to the pipe, so
    // parallel runs don't collide on a fixed one.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                   "-nolisten", "tcp"},
                  {}, "/dev/null", fds[1]);
    ::close(fds[1]);
    // The test's copy of the write end is closed by now. If Xvfb dies, the read below therefore
    // gets end of file instead of waiting out the 30 seconds.
    ASSERT_GT(xvfb_, 0);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 30s;
    // The number is complete only with its newline: it may arrive in pieces, say "10" and then
    // "1\n", and a display 10 taken too early would be the wrong one.
    while (std::chrono::steady_clock::now() < end && num.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 200) > 0) {
        char c[16];
        ssize_t n = ::read(fds[0], c, sizeof c);
        if (n <= 0) break;
        num.append(c, static_cast<size_t>(n));
      }
    }
    ::close(fds[0]);
    ASSERT_NE(num.find('\n'), std::string::npos) << "Xvfb gave no display number";
    g_display = ":" + num.substr(0, num.find('\n'));
    openbox_ = spawn({"openbox"}, {{"DISPLAY", g_display}});
    ASSERT_GT(openbox_, 0);
    // The window manager is up once it names itself on the root window.
    for (int i = 0; i < 100; ++i) {
      if (x("xdotool search --name '.*' | head -1").size() > 0 &&
          !vantrel::testing::ProcessGone(openbox_)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
  }
  // The window manager is a client of the display, so it goes first. A process that was never
  // started is still -1, which endGroup ignores.
  void TearDown() override {
    endGroup(openbox_);
    endGroup(xvfb_);
  }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
};

::testing::Environment* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

class DesktopWindow : public ::testing::Test {
 protected:
  // Looks at the port before creating anything; on a skip dir_ stays empty and TearDown has
  // nothing to remove.
  void SetUp() override {
    if (!portFree(kPort)) GTEST_SKIP() << "127.0.0.1:8215 is in use by another program";
    // mkdtemp replaces the six X in place, so the string has to be writable and holds the real
    // path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vantrel-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "app");
  }
  // The programs end before their directory is removed, so none of them writes into it meanwhile.
  // After a failure the directory stays, with its logs.
  void TearDown() override {
    for (pid_t p : pids_) endGroup(p);
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  // The fixture's values are set last and win over those in more. Each test gets its own
  // application directory, so no state passes from one test to the next.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    more["DISPLAY"] = g_display;
    more["VANTREL_APP_DIR"] = (dir_ / "app").string();
    more["NO_AT_BRIDGE"] = "1";
    // A leak report at exit would change the exit status, which the tests compare with 0.
    more["ASAN_OPTIONS"] = "detect_leaks=0";
    return more;
  }
  // Like spawn, but the pid goes into pids_, so TearDown ends the program even when an assertion
  // leaves the test early.
  pid_t launch(const std::string& exe, const std::string& out,
               std::map<std::string, std::string> more = {}) {
    pid_t p = spawn({exe}, env(std::move(more)), (dir_ / out).string());
    if (p > 0) pids_.push_back(p);
    return p;
  }

  // Screenshots are kept in VANTREL_TEST_OUT when it is set.
  fs::path shot(const std::string& name) {
    const char* out = ::getenv("VANTREL_TEST_OUT");
    // An empty variable counts as unset.
    if (!out || !*out) return dir_ / name;
    fs::create_directories(out);
    return fs::path(out) / name;
  }

  fs::path dir_;
  // Programs still to be ended by TearDown. A test that has reaped one takes it out, because its
  // pid may by then belong to another process.
  std::vector<pid_t> pids_;
};

// One program is taken through the whole test: first its page, then a second launch, a restart and
// a scheduled job. The later steps compare with the window id and the pid found at the start.
TEST_F(DesktopWindow, MainWindowBoundCallsSecondLaunchAndRestartInPlace) {
  // Guards reports, which the server's handler fills while the test body reads it. Both are
  // declared before reporter and so outlive it.
  std::mutex mu;
  std::vector<std::string> reports;
  vantrel::testing::LoopbackHTTPServer reporter(
      [&](const vantrel::testing::RawRequest& req, vantrel::testing::RawConn& conn) {
        {
          std::lock_guard lock(mu);
          reports.push_back(req.target);
        }
        return conn.Write(vantrel::testing::LoopbackHTTPServer::Reply(204, ""));
      });
  // The page calls the bound method by its id and reports the answer, then
  // tries to leave the app's origin, which the window refuses.
  std::string script = "window.vantrelBridge.call(4080622195, []).then((v) => fetch('" +
                       reporter.URL() +
                       "/report?version=' + encodeURIComponent(v), { mode: 'no-cors' }))"
                       ".then(() => setTimeout(() => { location.href = '" +
                       reporter.URL() + "/navigated'; }, 300));";
  pid_t first =
      launch(VANTREL_DESKTOP_PROBE, "first.log", {{"VANTREL_DESKTOP_PROBE_SCRIPT", script}});
  ASSERT_GT(first, 0);
  // The expression is anchored at both ends, because the error window's title begins with the same
  // word.
  std::string id = waitWindow("^Molvane$");
  ASSERT_FALSE(id.empty()) << vantrel::testing::ReadFile(dir_ / "first.log");
  EXPECT_EQ(visibleWindows("^Molvane$").size(), 1u);
  EXPECT_EQ(geometry(id), "1280x800");
  EXPECT_GT(waitColours(id, shot("desktop-main.png"), 16), 16);

  std::string report;
  vantrel::testing::WaitFor(
      [&] {
        std::lock_guard lock(mu);
        if (!reports.empty()) report = reports.front();
        return !report.empty();
      },
      kWindowWait, 100ms);
  EXPECT_EQ(report, "/report?version=1.1.7");
  // The script tries to navigate 300 ms after its report. Waiting 2 s gives that attempt time to
  // arrive, and then the list with exactly one entry shows that it did not.
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, std::vector<std::string>{"/report?version=1.1.7"});
  }

  // A second launch, with the first window minimised: the second ends at once
  // with 0 and binds nothing; the first window comes back with the focus.
  x("xdotool windowminimize --sync " + id);
  EXPECT_TRUE(vantrel::testing::WaitFor([] { return visibleWindows("^Molvane$").empty(); },
                                        kWindowWait, 100ms));
  auto started = std::chrono::steady_clock::now();
  // Not by launch: this process is expected to end by itself and is reaped right here, so it must
  // not be in pids_.
  pid_t second = spawn({VANTREL_DESKTOP_BINARY}, env(), (dir_ / "second.log").string());
  ASSERT_GT(second, 0);
  int st = -1;
  ASSERT_EQ(::waitpid(second, &st, 0), second);
  double second_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::printf("second launch: exited %d after %.0f ms\n", WEXITSTATUS(st), second_ms);
  std::string second_log = vantrel::testing::ReadFile(dir_ / "second.log");
  // The program logs this phrase, "the service is now running at", when its backend serves. A
  // second process that handed over has no such line.
  EXPECT_EQ(second_log.find("当前服务运行在"), std::string::npos) << second_log;
  // The same id, so the first window was shown again and not replaced by a new one.
  EXPECT_EQ(waitWindow("^Molvane$"), id);
  std::string active;
  vantrel::testing::WaitFor(
      [&] {
        // xdotool ends its output with a newline, while the ids from visibleWindows have none.
        active = x("xdotool getactivewindow");
        while (!active.empty() && active.back() == '\n') active.pop_back();
        return active == id;
      },
      kWindowWait, 100ms);
  EXPECT_EQ(active, id);

  // A restart request: the same process and window, the backend anew.
  ASSERT_TRUE(waitHealth(kWindowWait));
  EXPECT_EQ(request("POST", "/api/vantrel/restart").status, 200);
  std::string log;
  vantrel::testing::WaitFor(
      [&] {
        log = vantrel::testing::ReadFile(dir_ / "first.log");
        // The first start wrote the line once, so the second one marks the restarted backend. The
        // exact comparison afterwards would show one restart too many.
        return countOf(log, "当前服务运行在") >= 2;
      },
      kWindowWait, 100ms);
  EXPECT_EQ(countOf(log, "当前服务运行在"), 2) << log;
  EXPECT_FALSE(vantrel::testing::ProcessGone(first));
  ASSERT_TRUE(waitHealth(kWindowWait));
  EXPECT_EQ(visibleWindows("^Molvane$"), std::vector<std::string>{id});

  // A job scheduled after the restart runs (it fails: no model is set up).
  std::string at = vantrel::Time::Now().Add(2s).FormatRFC3339Nano();
  auto added = request("POST", "/api/vantrel/schedules",
                       json({{"task", "say hi"}, {"execute_at", at}}).dump());
  ASSERT_EQ(added.status, 200) << added.body;
  std::string task_id = json::parse(added.body)["data"]["task"]["id"];
  std::string status;
  vantrel::testing::WaitFor(
      [&] {
        auto tasks = request("GET", "/api/vantrel/schedules");
        if (tasks.status == 200) {
          // Parses without exceptions: a body that isn't JSON gives a discarded value and the poll
          // goes round again.
          json all = json::parse(tasks.body, nullptr, false);
          if (!all.is_discarded()) {
            for (const auto& t : all["data"]["tasks"]) {
              if (t.value("id", "") == task_id) status = t.value("status", "");
            }
          }
        }
        // Either end state proves that the job was run; waiting for success alone would need a
        // model.
        return status == "failed" || status == "completed";
      },
      kWindowWait, 100ms);
  EXPECT_TRUE(status == "failed" || status == "completed") << status;
}

// The program's processes: its process group and every descendant (the web
// view's helpers among them), read from /proc.
std::vector<pid_t> programProcesses(pid_t leader) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Names that aren't numbers, such as "self", give 0 and are passed over.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || vantrel::testing::ProcessGone(pid)) continue;
    std::string stat = vantrel::testing::ReadFile(e.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or a ')'. The fields
    // are therefore counted from the last one: "12 (a) b) S 1 12" gives state S, parent 1, group
    // 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    parent[pid] = ppid;
    if (pgrp == leader) out.push_back(pid);
  }
  // A helper may have moved to a group of its own, so each process is also followed up through its
  // parents until the leader, process 1 or an unlisted parent is reached. Those found by group
  // already are not added twice.
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1 && parent.count(up); up = parent[up]) {
      if (up == leader) {
        if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// SIGTERM, SIGINT and SIGHUP end the whole program: the backend, the window
// and the web view's helper processes. After a SIGKILL, which the program
// cannot see, its helpers end too.
TEST_F(DesktopWindow, AnEndingSignalEndsEveryProcessOfTheProgram) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    std::string out = std::string("signal-") + std::to_string(sig) + ".log";
    // Beside whatever holds 8215: its own address.
    int port = vantrel::testing::FreeLoopbackPort();
    pid_t p = spawn({VANTREL_DESKTOP_BINARY, "--addr", "127.0.0.1:" + std::to_string(port)}, env(),
                    (dir_ / out).string());
    ASSERT_GT(p, 0);
    // Recorded at once, so the assertions that follow can leave the test without leaving the
    // program running.
    pids_.push_back(p);
    std::string id = waitWindow("^Molvane$");
    ASSERT_FALSE(id.empty()) << vantrel::testing::ReadFile(dir_ / out);
    EXPECT_NE(vantrel::testing::ReadFile(dir_ / out).find("当前服务运行在 [127.0.0.1:" + std::to_string(port) + "]"),
              std::string::npos);
    // The stored server section names the address in use, not the default.
    auto cfg = request("GET", "/api/vantrel/config", "", port);
    ASSERT_EQ(cfg.status, 200) << cfg.body;
    json server = json::parse(cfg.body)["data"]["server"];
    EXPECT_EQ(server.value("host", ""), "127.0.0.1");
    EXPECT_EQ(server.value("port", 0), port);
    // The page is up (its web process runs) before the signal.
    EXPECT_GT(waitColours(id, shot("desktop-before-signal.png"), 16), 16);
    // Taken before the signal: once the leader is dead its children get another parent and could
    // no longer be traced to it.
    std::vector<pid_t> procs = programProcesses(p);
    EXPECT_GT(procs.size(), 1u) << "the web view's helpers";
    // The signal goes to the leader alone, not to the group, so that the helpers' end is the
    // program's own doing.
    ASSERT_EQ(::kill(p, sig), 0);
    int st = -1;
    bool reaped = false;
    // They end on their own; how soon depends on the machine's load.
    bool gone = vantrel::testing::WaitFor([&] {
      // The leader is a child of the test and stays a zombie until it is reaped. The flag stops
      // further waitpid calls after that, which would fail and turn the result back to false.
      if (!reaped) reaped = ::waitpid(p, &st, WNOHANG) == p;
      return reaped && std::all_of(procs.begin(), procs.end(), vantrel::testing::ProcessGone);
    });
    std::vector<pid_t> left;
    for (pid_t q : procs) {
      if (!vantrel::testing::ProcessGone(q)) left.push_back(q);
    }
    EXPECT_TRUE(gone) << "still running: " << left.size() << " of " << procs.size() << "\n"
                      << vantrel::testing::ReadFile(dir_ / out);
    // SIGKILL can't be handled, so the status names the signal. After the other three the program
    // has to leave by a normal exit with 0.
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_TRUE(visibleWindows("^Molvane$").empty());
    // Removes what a failed round left in the group, so that the next signal starts without it.
    endGroup(p);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), p), pids_.end());
    EXPECT_TRUE(portFree(port));
  }
}

// Another program on the port, one that answers /health with 200 and one
// that never answers: the error window, and no main window.
TEST_F(DesktopWindow, APortHeldByAnotherProgramShowsTheErrorWindow) {
  // The first holder would pass a plain health check and the second lets a request hang; the
  // program has to recognise both as foreign.
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers 200" : "silent");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Listening is enough for the silent case: the kernel completes connections into the backlog,
    // so a client connects and then gets no answer.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      GTEST_SKIP() << "cannot hold 127.0.0.1:8215";
    }
    std::atomic<bool> stop{false};
    std::thread holder([&] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the thread look at stop even when nobody connects.
        if (::poll(&p, 1, 100) <= 0 || !answers) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[2048];
        (void)::recv(c, buf, sizeof buf, 0);
        // Content-Length 2 is the "ok" at the end; the send leaves out the array's closing null
        // byte.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
    std::string out = answers ? "taken-200.log" : "taken-silent.log";
    pid_t p = launch(VANTREL_DESKTOP_BINARY, out);
    ASSERT_GT(p, 0);
    std::string id = waitWindow("^Molvane启动失败$");
    EXPECT_FALSE(id.empty()) << vantrel::testing::ReadFile(dir_ / out);
    if (!id.empty()) {
      EXPECT_EQ(geometry(id), "620x280");
      EXPECT_GT(
          waitColours(id, shot(answers ? "desktop-taken-200.png" : "desktop-taken-silent.png"), 16),
          16);
    }
    std::string log = vantrel::testing::ReadFile(dir_ / out);
    // The logged text says that port 8215 is already taken by another program.
    EXPECT_NE(log.find("端口 8215 已被其他程序占用："), std::string::npos) << log;
    EXPECT_TRUE(visibleWindows("^Molvane$").empty());
    endGroup(p);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), p), pids_.end());
    // The thread polls fd, so it is stopped and joined before the socket is closed.
    stop = true;
    holder.join();
    ::close(fd);
  }
}

}  // namespace
