// Start-up of the backend binary: time from exec to the first 200 from
// /health, and resident memory once idle. Each run uses a fresh application
// directory. The backend listens on 8215, so nothing else may hold that port
// while this runs.
//
//   bench_startup [runs] [path/to/vantrel]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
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

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

bool healthy() {
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), 8215));
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8215\r\nConnection: close\r\n\r\n";
    net::write(s, net::buffer(req));
    char buf[64] = {};
    size_t n = s.read_some(net::buffer(buf, sizeof buf - 1));
    return std::string(buf, n).starts_with("HTTP/1.1 200");
  } catch (const std::exception&) {
    return false;
  }
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string exe = argc > 2 ? argv[2] : VANTREL_BINARY;
  if (healthy()) {
    std::fprintf(stderr, "port 8215 is already answering; stop that backend first\n");
    return 1;
  }
  std::vector<double> startup_ms;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vantrel-bench-startup-" + std::to_string(getpid()) + "-" + std::to_string(i));
    std::filesystem::create_directories(dir);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VANTREL_APP_DIR=" + dir.string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args = {exe.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto start = Clock::now();
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    bool up = false;
    while (Clock::now() - start < std::chrono::seconds(30)) {
      if (healthy()) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (up) {
      // Idle: no requests for a second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss.push_back(rssKiB(pid));
      startup_ms.push_back(ms);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
    if (!up) {
      std::fprintf(stderr, "run %d: no healthy answer within 30 s\n", i);
      return 1;
    }
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::sort(rss.begin(), rss.end());
  std::printf("runs: %d\n", runs);
  std::printf("startup_to_first_health_200_ms: min %.2f median %.2f max %.2f\n", startup_ms.front(),
              startup_ms[startup_ms.size() / 2], startup_ms.back());
  std::printf("idle_rss_kib: min %ld median %ld max %ld\n", rss.front(), rss[rss.size() / 2],
              rss.back());
  return 0;
}
