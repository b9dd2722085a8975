// GET /api/vantrel/sessions over loopback HTTP with many stored sessions and
// many clients at once, each on its own kept-alive connection: requests per
// second over all clients and the 99th percentile of one request. The clients
// share the machine with the server, so the CPU time of each side per request
// is printed too: the server's is what the backend spends on one listing.
//
//   bench_session_listing [sessions, default 2000] [clients, default 64] [seconds, default 5]
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "eventlog/session_files.h"
#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "testing/app_dir.h"

using namespace vantrel;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
double cpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 2000;
  int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  testing::TempAppDir app;
  if (!app.Open("bench-listing")) return 1;
  for (int i = 0; i < sessions; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "123e4567-e89b-12d3-a456-%012d", i);
    eventlog::SessionMetadata m{
        id,      "标题 " + std::to_string(i),    "completed",
        "coder", Time::FromUnix(1767225600 + i), Time::FromUnix(1767225600 + i)};
    if (!eventlog::SaveMetadataToFile(eventlog::SessionDir(id), m)) return 1;
  }

  auto e = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*e);
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.Serve();
  const int port = srv.Port();

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::atomic<size_t> body_bytes{0};
  std::vector<std::vector<double>> per(clients);
  std::vector<double> client_cpu(clients);
  std::vector<std::thread> threads;
  const double process_cpu_start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context ioc;
      tcp::socket sock(ioc);
      boost::beast::flat_buffer buf;
      // Each reply is read into the memory of the one before: a fresh 367 KB
      // each time would cost this client more page faults than the server
      // spends on the request.
      std::string body_store;
      http::request<http::empty_body> req{http::verb::get, "/api/vantrel/sessions", 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      req.keep_alive(true);
      while (!stop.load(std::memory_order_relaxed)) {
        boost::beast::error_code ec;
        if (!sock.is_open()) {
          sock.connect(
              {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
          if (ec) {
            failures++;
            sock.close(ec);
            continue;
          }
        }
        auto s = Clock::now();
        http::response<http::string_body> res;
        res.body() = std::move(body_store);
        res.body().clear();
        http::write(sock, req, ec);
        if (!ec) http::read(sock, buf, res, ec);
        body_store = std::move(res.body());
        if (ec || res.result_int() != 200) {
          failures++;
          sock.close(ec);
          buf.clear();
          continue;
        }
        per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        body_bytes.store(body_store.size(), std::memory_order_relaxed);
        if (!res.keep_alive()) sock.close(ec);
      }
      client_cpu[t] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Everything but the clients (the main thread only sleeps) is the server.
  double clients_cpu = 0;
  for (double c : client_cpu) clients_cpu += c;
  const double server_cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start - clients_cpu;
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("no request succeeded (%ld failures)\n", failures.load());
    return 1;
  }
  std::printf(
      "GET /api/vantrel/sessions, %d sessions, %d clients: %.0f req/s, p50 %.1f ms, p99 %.1f ms "
      "(%zu requests, %ld failed, %.1f s, body %zu bytes; CPU per request: server %.3f ms, "
      "client %.3f ms)\n",
      sessions, clients, all.size() / elapsed, all[all.size() / 2],
      all[std::min(all.size() - 1, all.size() * 99 / 100)], all.size(), failures.load(), elapsed,
      body_bytes.load(), server_cpu * 1e3 / all.size(), clients_cpu * 1e3 / all.size());
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  app.Close();
  return 0;
}
