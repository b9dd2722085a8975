// Resident memory of a backend after a burst of requests: a server with the
// backend's HTTP engine answering /health and the session list (over a
// folder of sessions) runs in a child process; clients load it for a while,
// then leave it quiet. Prints its RSS idle before, at the end of the load and
// after the quiet, once with freed memory left to the allocator and once
// with it given back after the burst, and the ratios to idle.
//
//   bench_memory_return [load seconds=15] [quiet seconds=10] [clients=16] [sessions=1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/memory_return.h"
#include "eventlog/session_files.h"
#include "server/engine/server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace stdfs = std::filesystem;
using namespace vantrel;
using namespace vantrel::server::engine;

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The child: serves until killed; writes its port to fd 1.
int serve(bool give_back, const std::string& dir) {
  SetReleaseMode(true);
  auto e = std::make_shared<Engine>();
  e->GET("/health", [](Ctx& c) { c.JSON(200, json{{"code", 0}, {"data", {{"status", "ok"}}}}); });
  e->GET("/api/sessions", [dir](Ctx& c) {
    auto list = eventlog::ListSessionsFromDir(dir);
    if (!list) return c.JSON(500, json{{"code", 500}});
    json data = json::array();
    for (const auto& m : *list) {
      data.push_back({{"id", m.ID}, {"title", m.Title}, {"status", m.Status}});
    }
    c.JSON(200, json{{"code", 0}, {"data", std::move(data)}});
  });
  ServerOptions opts;
  Server srv(e, opts);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.Serve();
  std::optional<FreedMemoryReturner> returner;
  if (give_back) returner.emplace();
  std::printf("%d\n", srv.Port());
  std::fflush(stdout);
  while (true) ::pause();
}

struct Child {
  pid_t pid = -1;
  int port = 0;
};

Child spawnServer(const char* self, bool give_back, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(self, self, "--serve", give_back ? "1" : "0", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[32] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  return {pid, n > 0 ? std::atoi(buf) : 0};
}

// Clients on keep-alive connections asking for /health and the session
// list in turn until `seconds` have passed; returns the requests answered.
size_t load(int port, int clients, double seconds) {
  std::atomic<size_t> done{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      try {
        net::io_context ioc;
        beast::tcp_stream s(ioc);
        s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
        beast::flat_buffer buf;
        for (int i = t; std::chrono::steady_clock::now() < until; ++i) {
          http::request<http::empty_body> req(http::verb::get, i % 2 ? "/api/sessions" : "/health",
                                              11);
          req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
          http::write(s, req);
          http::response<http::string_body> res;
          http::read(s, buf, res);
          done.fetch_add(1);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client: %s\n", e.what());
      }
    });
  }
  for (auto& th : threads) th.join();
  return done.load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2][0] == '1', argv[3]);
  double load_s = argc > 1 ? std::atof(argv[1]) : 15;
  double quiet_s = argc > 2 ? std::atof(argv[2]) : 10;
  int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  int sessions = argc > 4 ? std::atoi(argv[4]) : 1000;
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = stdfs::temp_directory_path() / ("bench_memory_return_" + std::to_string(::getpid()));
  for (int i = 0; i < sessions; ++i) {
    std::string id = "session-" + std::to_string(i);
    eventlog::SessionMetadata m{id,      "标题 " + std::to_string(i),    "completed",
                                "coder", Time::FromUnix(1767225600 + i), Time::FromUnix(1767225600 + i)};
    (void)eventlog::SaveMetadataToFile((dir / id).string(), m);
  }
  std::printf("%d clients for %.0f s over /health and a list of %d sessions, then %.0f s quiet\n",
              clients, load_s, sessions, quiet_s);
  for (bool give_back : {false, true}) {
    Child c = spawnServer(argv[0], give_back, dir.string());
    if (c.port == 0) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long idle = rssKiB(c.pid);
    size_t n = load(c.port, clients, load_s);
    long loaded = rssKiB(c.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(quiet_s));
    long after = rssKiB(c.pid);
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    std::printf(
        "%-28s idle %.1f MiB, after the load %.1f MiB (%zu requests), %.0f s later %.1f MiB: "
        "%.2f x idle\n",
        give_back ? "freed memory given back:" : "freed memory kept (before):", idle / 1024.0,
        loaded / 1024.0, n, quiet_s, after / 1024.0, static_cast<double>(after) / idle);
  }
  stdfs::remove_all(dir);
  return 0;
}
