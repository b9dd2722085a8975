// The HTTP engine under many idle long-lived clients and under load:
//   - 1,000 idle WebSocket clients and 1,000 idle event-stream subscribers:
//     threads and resident memory the server adds (the clients run in a
//     child process, so only the server's share is counted);
//   - chunk -> client latency of a streamed reply (push to the bytes
//     arriving at a loopback client), p50/p99;
//   - /health throughput and p99 at 64 concurrent keep-alive clients.
//
//   bench_http_engine [clients] [requests-per-client]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/server.h"
#include "server/engine/websocket.h"

// Runs the server and its measurements in one process, and re-executes the same binary with
// --clients to hold idle connections elsewhere. The two processes talk over a pair of pipes: the
// child prints "ready" once connected, and closing its stdin tells it to leave. Route handlers put
// their sockets and streams into two vectors shared with main under a mutex, which is how main
// counts, pushes to and ends them. The idle rounds come first and empty those vectors, so the
// latency part that follows finds its own subscriber there; the load part uses neither.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace vantrel::server::engine;

// Skips the six characters of "VmRSS:"; strtol then passes the blanks and stops before the unit.
// Returns -1 when no such line is found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Linux lists one directory per live thread under /proc/self/task, so counting entries counts
// threads.
int threadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// Lifts the soft descriptor limit to the hard one, as one process holds a descriptor per
// connection. A failure is ignored and shows up later as failed connections.
void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Child mode: opens `n` idle clients of `kind` ("ws" or "sse"), says
// "ready" on stdout and holds them until stdin closes.
int runClients(const std::string& kind, int port, int n) {
  raiseFileLimit();
  net::io_context ioc;
  tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  // The vectors own the connections, so the sockets stay open until the function returns.
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> ws;
  std::vector<std::unique_ptr<tcp::socket>> sse;
  try {
    for (int i = 0; i < n; ++i) {
      if (kind == "ws") {
        auto s = std::make_unique<websocket::stream<tcp::socket>>(ioc);
        s->next_layer().connect(ep);
        s->handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws.push_back(std::move(s));
      } else {
        auto s = std::make_unique<tcp::socket>(ioc);
        s->connect(ep);
        std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        net::write(*s, net::buffer(req));
        std::string head;
        // Waiting for the end of the reply's head means the server has answered this subscriber
        // before the next one connects.
        net::read_until(*s, net::dynamic_buffer(head), "\r\n\r\n");
        sse.push_back(std::move(s));
      }
    }
  } catch (const std::exception& e) {
    // Leaving without "ready" closes stdout, which waitReady sees as end of file and reports as
    // false.
    std::fprintf(stderr, "client: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  // Stdout is a pipe here and therefore buffered; without the flush the parent would wait for
  // "ready" while the child waits on stdin.
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// The parent's ends of the pipes: `to` feeds the child's stdin, `from` reads its stdout. A
// negative pid means that nothing was started.
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
};

Child spawnClients(const char* self, const std::string& kind, int port, int n) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own stdin, or it would never see end of file
  // there.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string p = std::to_string(port), count = std::to_string(n);
  const char* argv[] = {self, "--clients", kind.c_str(), p.c_str(), count.c_str(), nullptr};
  Child c;
  // posix_spawn does not search PATH, so self has to be a usable path to this binary.
  if (posix_spawn(&c.pid, self, &fa, nullptr, const_cast<char**>(argv), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.to = in[1];
  c.from = out[0];
  return c;
}

// Collects output until "ready" appears, since a read may return only part of the word. End of
// file or a read error first gives false.
bool waitReady(const Child& c) {
  std::string got;
  char buf[64];
  for (ssize_t n;
       got.find("ready") == std::string::npos && (n = ::read(c.from, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find("ready") != std::string::npos;
}

// Closing the child's stdin has to precede waitpid: the child exits only on that end of file, so
// the other order would hang.
void endChild(Child& c) {
  ::close(c.to);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  ::close(c.from);
}

// Sorts v in place and picks by rank; v must not be empty. With 2000 samples, 0.5 picks index 1000
// and 0.99 index 1980; the min keeps p = 1 inside the vector.
double pct(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--clients") {
    return runClients(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
  int per_client = argc > 2 ? std::atoi(argv[2]) : 2000;
  raiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  SetReleaseMode(true);

  auto e = std::make_shared<Engine>();
  // Guards both vectors, which handlers fill while main reads and clears them.
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocket>> sockets;
  std::vector<std::shared_ptr<ReplyStream>> streams;
  e->GET("/health", [](Ctx& c) {
    c.JSON(200, vantrel::json{{"code", 0}, {"data", {{"status", "ok"}}}});
  });
  e->GET("/ws", [&](Ctx& c) {
    auto ws = Upgrade(c);
    if (!ws) return;
    (*ws)->Start({[](std::string) {}, [](uint16_t, const vantrel::Error&) {}});
    std::lock_guard lock(mu);
    sockets.push_back(*ws);
  });
  e->GET("/events", [&](Ctx& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    // The handler returns with the stream still open; main pushes to it and ends it later.
    auto s = c.OpenStream(200);
    std::lock_guard lock(mu);
    streams.push_back(s);
  });
  ServerOptions opts;
  Server srv(e, opts);
  // Port 0 lets the system choose a free port, so the number is read back after Listen.
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.Serve();
  int port = srv.Port();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("server: %d io threads, %d workers\n", opts.io_threads, opts.worker_threads);

  for (const std::string kind : {"ws", "sse"}) {
    int threads0 = threadCount();
    // Taken anew for each kind, so memory still held from the WebSocket round counts as "before"
    // in the event-stream round.
    long rss0 = rssKiB();
    Child c = spawnClients(argv[0], kind, port, idle);
    if (c.pid < 0 || !waitReady(c)) {
      std::fprintf(stderr, "%s clients failed\n", kind.c_str());
      return 1;
    }
    // A client can have its reply before the handler has stored the connection, so the handlers
    // get time to catch up. The held count printed below shows any shortfall.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t held;
    {
      std::lock_guard lock(mu);
      held = kind == "ws" ? sockets.size() : streams.size();
    }
    std::printf("%d idle %s clients (%zu held): threads %d (before %d), added RSS %.1f MB\n", idle,
                kind == "ws" ? "WebSocket" : "event-stream", held, threadCount(), threads0,
                static_cast<double>(rssKiB() - rss0) / 1024.0);
    std::fflush(stdout);
    {
      std::lock_guard lock(mu);
      for (auto& s : streams) s->End();
      streams.clear();
      for (auto& s : sockets) s->Abort();
      sockets.clear();
    }
    endChild(c);
  }

  {
    // One subscriber; each chunk is pushed once the previous one arrived.
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(s, net::buffer(req));
    std::string buf;
    size_t head = net::read_until(s, net::dynamic_buffer(buf), "\r\n\r\n");
    // Drops just the head; body bytes that arrived with it stay in buf.
    buf.erase(0, head);
    std::shared_ptr<ReplyStream> out;
    // The head can arrive before the handler has stored its stream, so this polls, releasing the
    // lock between tries.
    while (!out) {
      std::lock_guard lock(mu);
      if (!streams.empty()) out = streams.back();
    }
    const int samples = 2000, warmup = 100;
    std::vector<double> us;
    const std::string frame = "data: {\"type\":\"chunk\",\"content\":\"token \"}\n\n";
    for (int i = 0; i < warmup + samples; ++i) {
      auto t0 = Clock::now();
      out->Push(frame);
      // A frame ends in a blank line, and a read may return only part of one, so reading goes on
      // until that shows up.
      while (buf.find("\n\n") == std::string::npos) {
        char tmp[4096];
        size_t n = s.read_some(net::buffer(tmp));
        buf.append(tmp, n);
      }
      auto t1 = Clock::now();
      buf.erase(0, buf.find("\n\n") + 2);
      // Strips line ends and hex digits, as in chunk framing, left in front of the next frame. If
      // nothing else remains, the search gives npos and erase empties buf.
      buf.erase(0, buf.find_first_not_of("\r\n0123456789abcdef"));
      if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    out->End();
    std::printf("chunk -> client over %d chunks: p50 %.1f us, p99 %.1f us\n", samples, pct(us, 0.5),
                pct(us, 0.99));
    std::lock_guard lock(mu);
    streams.clear();
  }

  {
    const int clients = 64;
    // Sized before the threads start, and each thread appends only to its own entry, so no lock is
    // needed; the entries are merged after the joins.
    std::vector<std::vector<double>> lat(clients);
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&, i] {
        try {
          net::io_context ioc;
          tcp::socket s(ioc);
          s.connect(
              tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
          // Lives outside the loop because a read may take in bytes beyond one response, which the
          // next read needs.
          beast::flat_buffer b;
          http::request<http::empty_body> req(http::verb::get, "/health", 11);
          req.set(http::field::host, "127.0.0.1");
          for (int k = 0; k < per_client; ++k) {
            auto a = Clock::now();
            http::write(s, req);
            http::response<http::string_body> res;
            http::read(s, b, res);
            // A wrong status still adds a latency sample, whereas an exception ends that client's
            // remaining requests and counts as one failure. By default a full run has 64 * 2000 =
            // 128000 samples.
            if (res.result_int() != 200) failures++;
            lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
          }
        } catch (const std::exception&) {
          failures++;
        }
      });
    }
    for (auto& t : ts) t.join();
    // The span includes starting the threads and connecting, so the request rate does too.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::printf(
        "/health at %d concurrent clients: %zu requests, %.0f req/s, p50 %.0f us, p99 %.0f us, "
        "failures %d\n",
        clients, all.size(), static_cast<double>(all.size()) / secs, pct(all, 0.5), pct(all, 0.99),
        failures.load());
  }
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(5));
  return 0;
}
