// Server-sent events of the stream endpoints.
// 1. Latency from the model server writing a streamed chunk to a client
//    receiving its event, through the whole chat path, for a WebSocket turn
//    and for a detached turn read over /stream/subscribe (p50/p99).
// 2. Fan-out: many subscribers of one stream, read by one client thread:
//    events per second delivered, and the process's threads and RSS before
//    and while they read.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/agentkit/tasks.h"
#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "server/handler/stream.h"
#include "server/handler/ws.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/ws_client.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
namespace ts = vantrel::turn::taskstream;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A raw reader of one event-stream reply: counts records as they arrive.
struct SSEReader {
  net::ip::tcp::socket sock;
  // Bytes received and not yet dropped, including the reply's header and chunk framing.
  std::string buf;
  // Offset in buf just past the last counted record; count() resumes its search there.
  size_t scanned = 0;
  size_t records = 0;

  // Connects and sends the request but does not wait for the reply, whose header is left for the
  // first read. That header uses CRLF line ends, so count() does not take its empty line for a
  // record.
  SSEReader(net::io_context& ioc, int port, const std::string& path) : sock(ioc) {
    sock.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    net::write(sock, net::buffer(req));
  }
  // Records end with an empty line; chunk framing never holds "\n\n".
  void count() {
    size_t at;
    // An unfinished record stays in place for the next call. With "a\n\nb\n" in buf, one record is
    // counted and scanned becomes 3; when another "\n" arrives, the match at 4 completes the
    // second.
    while ((at = buf.find("\n\n", scanned)) != std::string::npos) {
      records++;
      scanned = at + 2;
    }
    // Counted bytes are dropped once they pass 1 MiB. This bounds the buffer without moving its
    // contents on each read.
    if (scanned > 1 << 20) {
      buf.erase(0, scanned);
      scanned = 0;
    }
  }
  // Blocks until `needle` arrives.
  void readUntil(const std::string& needle) {
    char tmp[65536];
    size_t from = 0;
    while (buf.find(needle, from) == std::string::npos) {
      // Steps back by the needle's length, so a needle split over two reads is still found: with
      // 100 bytes held and a needle of 20, the next search starts at 80.
      from = buf.size() > needle.size() ? buf.size() - needle.size() : 0;
      // This form of read_some throws on an error or a closed connection, so the loop does not
      // spin on a dead socket.
      size_t n = sock.read_some(net::buffer(tmp));
      buf.append(tmp, n);
    }
    // Also drops whatever followed the needle, so the caller must not need it later. As scanned is
    // left alone, a reader should use either this method or count(), not both.
    buf.clear();
  }
};

// Sorts the caller's vector in place and needs at least one sample, because size() - 1 would wrap
// on an empty one. 10000 samples at 0.99 give index 9900.
double pct(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

// The key must include the colon, as in "Threads:", since the number is parsed right after it.
// VmRSS comes back in kB, Threads as a plain count, and a missing key as -1.
long procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Both values are in microseconds.
struct Latency {
  double p50 = 0, p99 = 0;
};

// Feeds `chunks` pieces one at a time; `wait(piece)` returns once the client has it.
Latency measure(Channel<std::string>& live, int chunks,
                const std::function<void(const std::string&)>& wait) {
  std::vector<double> micros;
  micros.reserve(chunks);
  for (int i = 0; i < chunks; ++i) {
    // The number makes each piece's text unique, so wait can tell it from earlier ones.
    std::string piece = "p" + std::to_string(i);
    // The time includes building the event and handing it to the channel. With one piece under way
    // at a time, pieces do not queue behind each other.
    auto t0 = Clock::now();
    live.Send(fo::Event(fo::ContentChunk(piece)));
    wait(piece);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Ends the model's reply in order: finish reason, end marker, then the closed channel. The
  // caller waits for the end of the turn itself.
  live.Send(fo::Event(fo::FinishChunk("stop")));
  live.Send("data: [DONE]\n\n");
  live.Close();
  return {pct(micros, 0.5), pct(micros, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  int subscribers = argc > 2 ? std::atoi(argv[2]) : 200;
  int fanout_events = argc > 3 ? std::atoi(argv[3]) : 2000;
  testing::TempAppDir app;
  if (!app.Open("bench-sse")) return 1;

  std::shared_ptr<Channel<std::string>> live;
  testing::FakeOpenAIServer model;
  // Captures live by reference, so each model request gets the channel that is current when it
  // arrives. A new channel must be in place before a turn starts, and the old turn must be over
  // before it is swapped.
  model.SetHandler([&live](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
    testing::FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.live = live;
    return reply;
  });
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model.BaseURL())};
  if (!config::Save(cfg)) return 1;
  server::InstallRunnerFactories();

  auto e = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*e);
  server::handler::RegisterChatRoutes(*e);
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.RegisterOnShutdown(server::handler::CloseAllWebSockets);
  srv.Serve();
  int port = srv.Port();

  // 1a. The WebSocket turn.
  live = std::make_shared<Channel<std::string>>(4);
  Latency ws;
  {
    testing::WSClient client(port);
    // The greeting frame is read here, before the turn is asked for.
    client.Recv();  // connected
    client.Send({{"type", "chat"},
                 {"session_id", "123e4567-e89b-12d3-a456-426614174990"},
                 {"message", "go"},
                 {"agent_name", "coder"}});
    // Frames that are not partial or carry other text are skipped until this piece turns up.
    ws = measure(*live, chunks, [&](const std::string& piece) {
      for (;;) {
        json f = client.Recv();
        if (f.value("is_partial", false) && f.value("content", "") == piece) return;
      }
    });
    // Waits for the turn to end before the next one replaces live.
    for (;;) {
      if (client.Recv().value("type", "") == "processing_end") break;
    }
    // Taking an error code keeps a failed close from throwing and ending the benchmark.
    boost::beast::error_code ec;
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }

  // 1b. The detached turn, followed over server-sent events.
  live = std::make_shared<Channel<std::string>>(4);
  Latency sse;
  {
    const std::string sid = "123e4567-e89b-12d3-a456-426614174991";
    net::io_context ioc;
    net::ip::tcp::socket starter(ioc);
    starter.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string body = json{{"session_id", sid}, {"message", "go"}, {"agent_name", "coder"}}.dump();
    std::string req =
        "POST /api/vantrel/stream/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    net::write(starter, net::buffer(req));
    {
      std::string got;
      char tmp[4096];
      // The subscription below must not be sent before the server confirms the task, or there
      // might be no stream to follow yet.
      while (got.find("task started") == std::string::npos) {
        got.append(tmp, starter.read_some(net::buffer(tmp)));
      }
    }
    SSEReader reader(ioc, port, "/api/vantrel/stream/subscribe/" + sid);
    // The quotes on both sides matter: without the closing one, a search for p1 would also match
    // p10.
    sse = measure(*live, chunks, [&](const std::string& piece) {
      reader.readUntil("\"content\":\"" + piece + "\"");
    });
    // Follows the turn past its last chunk before the sockets close.
    reader.readUntil("artifacts_updated");
  }
  std::printf(
      "chunk -> client over %d chunks: websocket p50 %.1f us, p99 %.1f us; server-sent events "
      "p50 %.1f us, p99 %.1f us (added at p50: %.1f us)\n",
      chunks, ws.p50, ws.p99, sse.p50, sse.p99, sse.p50 - ws.p50);

  // 2. Fan-out to many subscribers of one stream.
  {
    const std::string sid = "123e4567-e89b-12d3-a456-426614174992";
    ts::StreamConfig scfg;
    scfg.SessionID = sid;
    // No turn runs behind this stream, as main publishes the events itself, so there is nothing to
    // cancel.
    scfg.Cancel = [] {};
    auto stream = ts::StreamManager().Register(scfg);
    // Both baselines are read before the subscribers connect.
    long threads_before = procStatus("Threads:");
    long rss_before = procStatus("VmRSS:");

    net::io_context ioc;
    std::vector<std::unique_ptr<SSEReader>> readers;
    for (int i = 0; i < subscribers; i++) {
      readers.push_back(
          std::make_unique<SSEReader>(ioc, port, "/api/vantrel/stream/subscribe/" + sid));
    }
    // Publishing has to wait until the server counts all subscriptions as open, because each
    // reader stops only after the full number of records.
    while (server::handler::OpenSubscriptionCount() < static_cast<size_t>(subscribers)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One client thread reads every socket.
    std::atomic<size_t> finished{0};
    // One 64 KiB buffer per reader, 12.5 MiB for 200 readers, which counts in the later RSS
    // figure. The vector must not be resized while reads are pending, since they point into it.
    std::vector<std::array<char, 65536>> bufs(readers.size());
    // Each completed read starts the next for the same reader. The handlers refer to readOne, bufs
    // and readers, so these must outlive the client thread, which is joined below.
    std::function<void(size_t)> readOne = [&](size_t i) {
      readers[i]->sock.async_read_some(net::buffer(bufs[i]),
                                       [&, i](boost::system::error_code ec, size_t n) {
                                         if (ec) return;
                                         auto& r = *readers[i];
                                         r.buf.append(bufs[i].data(), n);
                                         r.count();
                                         if (r.records >= static_cast<size_t>(fanout_events)) {
                                           finished++;
                                           return;
                                         }
                                         readOne(i);
                                       });
    };
    // The first reads are queued before the thread starts, because run() returns at once when it
    // has no work.
    for (size_t i = 0; i < readers.size(); i++) readOne(i);
    std::thread client([&] { ioc.run(); });

    long threads_during = 0, rss_during = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < fanout_events; i++) {
      stream->Publish(json{{"type", "stream_chunk"},
                           {"content", "chunk"},
                           {"chunk_index", i},
                           {"is_partial", true}});
      // Sampled halfway, after event 1000 of 2000, while the load is on.
      if (i == fanout_events / 2) {
        threads_during = procStatus("Threads:");
        rss_during = procStatus("VmRSS:");
      }
    }
    while (finished < readers.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // finished is polled every 200 us, so the end time can be late by about that much.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stream->Done();
    // run() returns once no reader has a read pending.
    client.join();
    // 2000 events for 200 readers make 400000 deliveries; in 0.5 s that is 800000 events/s.
    size_t delivered = static_cast<size_t>(fanout_events) * readers.size();
    std::printf(
        "%d subscribers x %d events: %zu delivered in %.3f s, %.0f events/s; threads %ld before, "
        "%ld during (one of them the client's); RSS %ld kB before, %ld kB during\n",
        subscribers, fanout_events, delivered, secs, delivered / secs, threads_before,
        threads_during, rss_before, rss_during);
    readers.clear();
    ts::StreamManager().CancelAndRemove(sid);
  }

  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  // Background tasks are joined before the app folder they may use is closed.
  platform::agentkit::JoinAllTasks();
  app.Close();
  return 0;
}
