// Resident memory of the backend after a burst of requests. By default the
// real `vantrel` binary of this build runs with its own application folder
// (a folder of sessions seeded first) on a free loopback port; clients ask
// for /health and the session list for a while, then leave it quiet. Prints
// its RSS idle before, the peak under the load, at the end of the load, each
// second of the quiet, and the ratio to idle after the quiet.
//
// "engine" runs a server of the HTTP engine alone instead (the same routes
// over the same folder), on the program's heap: once with freed memory kept
// by the heap, once on the program's settings, which give it back.
//
//   bench_memory_return [load seconds=60] [quiet seconds=10] [clients=16] [sessions=1000]
//   bench_memory_return engine [load seconds=15] [quiet seconds=10] [clients=16] [sessions=1000]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "eventlog/session_files.h"
#include "fmt/format.h"
#include "server/engine/server.h"
#include "testing/proc_status.h"

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
namespace stdfs = std::filesystem;
using namespace vantrel;
using namespace vantrel::server::engine;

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
  (void)give_back;  // the heap's settings came with the environment
  std::printf("%d\n", srv.Port());
  std::fflush(stdout);
  while (true) ::pause();
}

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// The heap never giving freed memory back.
constexpr const char* kKeepFreed = "background_thread:false,dirty_decay_ms:-1,muzzy_decay_ms:-1";

Child spawnServer(const char* self, bool give_back, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // Settings in MALLOC_CONF come after the program's and win.
    if (!give_back) ::setenv("MALLOC_CONF", kKeepFreed, 1);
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
// list (at `list_path`) in turn until `seconds` have passed; returns the
// requests answered.
size_t load(int port, int clients, double seconds, const std::string& list_path,
            size_t* list_bytes = nullptr) {
  std::atomic<size_t> done{0}, last_list{0};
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
          http::request<http::empty_body> req(http::verb::get, i % 2 ? list_path : "/health", 11);
          req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
          http::write(s, req);
          http::response<http::string_body> res;
          http::read(s, buf, res);
          if (res.result_int() != 200) {
            std::fprintf(stderr, "client: %s answered %d\n", std::string(req.target()).c_str(),
                         res.result_int());
            return;
          }
          if (i % 2) last_list.store(res.body().size());
          done.fetch_add(1);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client: %s\n", e.what());
      }
    });
  }
  for (auto& th : threads) th.join();
  if (list_bytes) *list_bytes = last_list.load();
  return done.load();
}

}  // namespace

void seedSessions(const stdfs::path& dir, int sessions) {
  for (int i = 0; i < sessions; ++i) {
    std::string id = "session-" + std::to_string(i);
    eventlog::SessionMetadata m{
        id,      "标题 " + std::to_string(i),    "completed",
        "coder", Time::FromUnix(1767225600 + i), Time::FromUnix(1767225600 + i)};
    (void)eventlog::SaveMetadataToFile((dir / id).string(), m);
  }
}

int freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool healthy(int port) {
  try {
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    http::request<http::empty_body> req(http::verb::get, "/health", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int() == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// The real backend binary under the load.
int runBackend(double load_s, double quiet_s, int clients, int sessions) {
  auto app =
      stdfs::temp_directory_path() / ("bench_memory_return_app_" + std::to_string(::getpid()));
  stdfs::create_directories(app);
  seedSessions(app / "sessions", sessions);
  int port = freePort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VANTREL_APP_DIR=" + app.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = VANTREL_BINARY, flag = "--addr", addr = "127.0.0.1:" + std::to_string(port);
  std::vector<char*> args = {exe.data(), flag.data(), addr.data(), nullptr};
  std::string log = (app / "backend.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn %s: %s\n", exe.c_str(), std::strerror(rc));
    return 1;
  }
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    stdfs::remove_all(app);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!healthy(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the backend did not answer /health; its log is %s\n", log.c_str());
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf(
      "vantrel (%s), %d clients for %.0f s over /health and a list of %d sessions, then "
      "%.0f s quiet\n",
      exe.c_str(), clients, load_s, sessions, quiet_s);
  // Idle: a few seconds after the start has settled.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long idle = testing::RssKiB(pid);
  testing::PeakSampler sampler(pid, std::chrono::milliseconds(50));
  size_t list_bytes = 0;
  size_t n = load(port, clients, load_s, "/api/vantrel/sessions", &list_bytes);
  long loaded = testing::RssKiB(pid);
  long peak = std::max(sampler.Stop(), loaded);
  std::string quiet;
  long after = loaded;
  for (int s = 1; s <= static_cast<int>(quiet_s); ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = testing::RssKiB(pid);
    quiet += fmt::format(" {:.1f}", after / 1024.0);
  }
  stop();
  std::printf(
      "  idle %.1f MiB, peak %.1f MiB, end of load %.1f MiB (%zu requests, session list %zu KB), "
      "after %.0f s quiet %.1f MiB\n  each second of the quiet (MiB):%s\n"
      "  after quiet / idle %.2f (goal <= 2.00)\n",
      idle / 1024.0, peak / 1024.0, loaded / 1024.0, n, list_bytes / 1024, quiet_s, after / 1024.0,
      quiet.c_str(), static_cast<double>(after) / static_cast<double>(idle));
  return n > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2][0] == '1', argv[3]);
  ::signal(SIGPIPE, SIG_IGN);
  bool engine = argc > 1 && std::string(argv[1]) == "engine";
  int at = engine ? 2 : 1;
  auto arg = [&](int k) -> const char* { return argc > at + k ? argv[at + k] : nullptr; };
  double load_s = arg(0) ? std::atof(arg(0)) : engine ? 15 : 60;
  double quiet_s = arg(1) ? std::atof(arg(1)) : 10;
  int clients = arg(2) ? std::atoi(arg(2)) : 16;
  int sessions = arg(3) ? std::atoi(arg(3)) : 1000;
  if (!engine) return runBackend(load_s, quiet_s, clients, sessions);
  auto dir = stdfs::temp_directory_path() / ("bench_memory_return_" + std::to_string(::getpid()));
  seedSessions(dir, sessions);
  std::printf("%d clients for %.0f s over /health and a list of %d sessions, then %.0f s quiet\n",
              clients, load_s, sessions, quiet_s);
  for (bool give_back : {false, true}) {
    Child c = spawnServer(argv[0], give_back, dir.string());
    if (c.port == 0) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long idle = testing::RssKiB(c.pid);
    size_t n = load(c.port, clients, load_s, "/api/sessions");
    long loaded = testing::RssKiB(c.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(quiet_s));
    long after = testing::RssKiB(c.pid);
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    std::printf(
        "%-28s idle %.1f MiB, after the load %.1f MiB (%zu requests), %.0f s later %.1f MiB: "
        "%.2f x idle\n",
        give_back ? "the program's settings:" : "freed memory kept:", idle / 1024.0,
        loaded / 1024.0, n, quiet_s, after / 1024.0, static_cast<double>(after) / idle);
  }
  stdfs::remove_all(dir);
  return 0;
}
