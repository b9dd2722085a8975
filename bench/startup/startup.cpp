// Start-up of the backend binary: time from exec to the first 200 from
// /health, and resident memory once idle, for a first start (a fresh
// application folder: database created, example configuration seeded) and a
// warm start (the same folder started again). The backend gets a free
// loopback port through --addr.
//
//   bench_startup [runs] [path/to/vantrel] [port]
//
// A port given as the third argument is polled instead of passing --addr (for
// a binary that always listens on its default). `--version` (exec → exit)
// is timed as well: the cost of loading the program, under every start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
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

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

bool healthy(int port) {
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    net::write(s, net::buffer(req));
    char buf[64] = {};
    size_t n = s.read_some(net::buffer(buf, sizeof buf - 1));
    return std::string(buf, n).starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    return false;
  }
}

int freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Sample {
  double ms = 0;
  long rss_kib = 0;
};

// One start in dir: exec → first /health 200, then RSS after a second idle,
// then SIGTERM and wait. False when it never answered.
bool startOnce(const std::string& exe, const std::filesystem::path& dir, int fixed_port,
               Sample& out) {
  int port = fixed_port > 0 ? fixed_port : freePort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VANTREL_APP_DIR=" + dir.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string flag = "--addr";
  std::vector<char*> args = {const_cast<char*>(exe.c_str())};
  if (fixed_port <= 0) {
    args.push_back(flag.data());
    args.push_back(addr.data());
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    return false;
  }
  posix_spawn_file_actions_destroy(&fa);
  bool up = false;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (healthy(port)) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (up) {
    // Idle: no requests for a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.rss_kib = rssKiB(pid);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return up;
}

// exec → exit of `vantrel --version`: loading the program and its shared
// libraries, the floor under any start.
double versionOnce(const std::string& exe) {
  std::string flag = "--version";
  std::vector<char*> args = {const_cast<char*>(exe.c_str()), flag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
void printStats(const char* name, std::vector<T> v, const char* fmt) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min ", name);
  std::printf(fmt, v.front());
  std::printf(" median ");
  std::printf(fmt, v[v.size() / 2]);
  std::printf(" max ");
  std::printf(fmt, v.back());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string exe = argc > 2 ? argv[2] : VANTREL_BINARY;
  int fixed_port = argc > 3 ? std::atoi(argv[3]) : 0;
  if (fixed_port > 0 && healthy(fixed_port)) {
    std::fprintf(stderr, "port %d is already answering; stop that backend first\n", fixed_port);
    return 1;
  }
  std::vector<double> first_ms, warm_ms, version_ms;
  std::vector<long> first_rss, warm_rss;
  for (int i = 0; i < runs; ++i) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vantrel-bench-startup-" + std::to_string(getpid()) + "-" + std::to_string(i));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Sample first, warm;
    bool ok = startOnce(exe, dir, fixed_port, first) && startOnce(exe, dir, fixed_port, warm);
    std::filesystem::remove_all(dir);
    if (!ok) {
      std::fprintf(stderr, "run %d: no healthy answer within 30 s\n", i);
      return 1;
    }
    version_ms.push_back(versionOnce(exe));
    first_ms.push_back(first.ms);
    first_rss.push_back(first.rss_kib);
    warm_ms.push_back(warm.ms);
    warm_rss.push_back(warm.rss_kib);
  }
  std::printf("runs: %d\n", runs);
  printStats("first_start_exec_to_health_200_ms", first_ms, "%.2f");
  printStats("warm_start_exec_to_health_200_ms", warm_ms, "%.2f");
  printStats("exec_to_exit_of_version_ms", version_ms, "%.2f");
  printStats("first_start_idle_rss_kib", first_rss, "%ld");
  printStats("warm_start_idle_rss_kib", warm_rss, "%ld");
  return 0;
}
