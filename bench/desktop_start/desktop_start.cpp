// Start-up of the desktop program on a virtual display of its own (Xvfb by
// -displayfd, openbox): time from exec to the first 200 from /health (as
// bench/startup measures the backend alone) and to the main window being
// mapped, then resident memory once idle, of the program and of the program
// with its web processes. Needs 127.0.0.1:8215 free; run it inside
// dbus-run-session for a session bus like a desktop's.
//
//   bench_desktop_start [runs] [path/to/vantrel-desktop]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The X display name, such as ":99", set once by main when Xvfb has reported its number. It must
// be set before windowMapped or startOnce is called.
std::string g_display;

// Starts argv[0], looked up in PATH, with this process's environment plus extra_env, and returns
// its pid or -1. Standard output and error go to /dev/null.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> extra_env, int keep_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extra_env) env.push_back(e);
  // These arrays point into the strings of env and argv, so they are filled only after env is
  // complete; a later push_back could move the strings. Both need the closing null pointer.
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Duplicating the descriptor onto itself keeps its number, which the child has been told on its
  // command line.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid. endGroup depends on
  // this to reach the child's helpers with one signal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void endGroup(pid_t pid) {
  // A failed spawn gives -1, and kill(-pid) would then signal process 1; with 0 it would signal
  // this program's own group.
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  int st = 0;
  // Reaps the leader only, as the other group members are not children of this program.
  waitpid(pid, &st, 0);
}

bool healthy() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8215);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The request is sent without the array's closing zero byte, hence sizeof req - 1 below.
    const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8215\r\nConnection: close\r\n\r\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      char buf[64] = {};
      // Waits at most one second for an answer, so a server that accepts but stays silent counts
      // as not healthy instead of stalling the polling loop.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        ok = n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200");
      }
    }
  }
  close(fd);
  return ok;
}

bool windowMapped() {
  std::string cmd =
      "DISPLAY=" + g_display + " xdotool search --onlyvisible --name '^Molvane$' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[64];
  // Any line of output is a window id, so one line is enough to say that a visible window with
  // exactly this title exists.
  bool any = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return any;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // A process that has gone away meanwhile counts as 0 and does not disturb the sum in treeRssKiB.
  return 0;
}

// The process and every descendant of it (the web and network processes).
long treeRssKiB(pid_t root) {
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so the loop uses an index and reads the size again each
  // time; push_back may invalidate iterators.
  for (size_t i = 0; i < tree.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(tree[i]) + "/task/" + std::to_string(tree[i]) +
                     "/children");
    for (pid_t c; in >> c;) tree.push_back(c);
  }
  // Pages shared between the processes are counted once for each of them, so the sum can exceed
  // the physical memory in use.
  long sum = 0;
  for (pid_t p : tree) sum += rssKiB(p);
  return sum;
}

struct Sample {
  // -1 means not seen yet; startOnce polls for each event until its value is no longer negative.
  double health_ms = -1, window_ms = -1;
  long rss_kib = 0, tree_kib = 0;
};

bool startOnce(const std::string& exe, const std::filesystem::path& dir, Sample& s) {
  // Taken before the spawn, so creating the process is part of both times.
  auto start = Clock::now();
  pid_t pid =
      spawn({exe}, {"DISPLAY=" + g_display, "VANTREL_APP_DIR=" + dir.string(), "NO_AT_BRIDGE=1"});
  if (pid <= 0) return false;
  while (Clock::now() - start < 60s && (s.health_ms < 0 || s.window_ms < 0)) {
    auto ms = [&] {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // The time is read after the probe returns, so it includes the probe's own cost. The window
    // check starts a shell and xdotool, which makes the real polling step longer than the 2 ms
    // sleep.
    if (s.health_ms < 0 && healthy()) s.health_ms = ms();
    if (s.window_ms < 0 && windowMapped()) s.window_ms = ms();
    std::this_thread::sleep_for(2ms);
  }
  bool up = s.health_ms >= 0 && s.window_ms >= 0;
  if (up) {
    std::this_thread::sleep_for(3s);  // idle: no requests, the page settled
    s.rss_kib = rssKiB(pid);
    s.tree_kib = treeRssKiB(pid);
  }
  // Runs after a timeout too, so a start that failed does not keep the port from the next one.
  endGroup(pid);
  // The WebKit helpers leave with their parent; give the port a moment.
  for (int i = 0; i < 100 && healthy(); ++i) std::this_thread::sleep_for(50ms);
  return up;
}

void print(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.1f median %.1f max %.1f %s\n", name, v.front(), v[v.size() / 2], v.back(),
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string exe = argc > 2 ? argv[2] : VANTREL_DESKTOP_BINARY;
  // A program already on the port would answer the health probe and be measured in place of the
  // one started here.
  if (healthy()) {
    std::fprintf(stderr, "127.0.0.1:8215 answers already; stop that program first\n");
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                      "-nolisten", "tcp"},
                     {}, fds[1]);
  // With the parent's copy of the write end closed, the read loop sees end of file if Xvfb exits
  // without reporting a number; otherwise it would wait forever.
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  close(fds[0]);
  if (num.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    endGroup(xvfb);
    return 1;
  }
  g_display = ":" + num;
  pid_t wm = spawn({"openbox"}, {"DISPLAY=" + g_display});
  std::this_thread::sleep_for(1s);

  std::vector<double> first_health, first_window, warm_health, warm_window, rss, tree;
  for (int i = 0; i < runs; ++i) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    std::filesystem::path dir = tmpl;
    // Sample a starts with an empty app directory; b starts again with what a left there, which
    // makes it the warm start.
    Sample a, b;
    // A failed first start skips the second, and the run adds nothing to any list. All six lists
    // therefore keep the same length, which may be less than runs.
    if (!startOnce(exe, dir, a) || !startOnce(exe, dir, b)) {
      std::fprintf(stderr, "run %d: the program did not come up\n", i);
      std::filesystem::remove_all(dir);
      continue;
    }
    first_health.push_back(a.health_ms);
    first_window.push_back(a.window_ms);
    warm_health.push_back(b.health_ms);
    warm_window.push_back(b.window_ms);
    // Memory is reported from the warm start only, converted from KiB to MiB.
    rss.push_back(static_cast<double>(b.rss_kib) / 1024.0);
    tree.push_back(static_cast<double>(b.tree_kib) / 1024.0);
    std::filesystem::remove_all(dir);
  }
  endGroup(wm);
  endGroup(xvfb);
  // print reads the first and last element, so it must not be called when no run succeeded.
  if (first_health.empty()) return 1;
  std::printf("desktop start-up over %zu runs (Xvfb + openbox)\n", first_health.size());
  print("first start exec -> /health 200", first_health, "ms");
  print("first start exec -> window mapped", first_window, "ms");
  print("warm start exec -> /health 200", warm_health, "ms");
  print("warm start exec -> window mapped", warm_window, "ms");
  print("idle RSS, program", rss, "MiB");
  print("idle RSS, program with web processes", tree, "MiB");
  return 0;
}
