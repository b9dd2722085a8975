// The OpenAI-compatible relay beside a direct call to the same loopback model
// server: the time it adds to the first byte of a reply, the time it adds to
// each streamed chunk (each sent only after the previous one arrived), and
// its throughput on a 50 MB reply. Prints microseconds and MB/s.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "server/engine/server.h"
#include "server/handler/openai_api.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"

namespace http = vantrel::platform::http;
namespace wire = vantrel::testing::fake_openai;
using vantrel::Context;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using clock_type = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Returns the steady clock's raw tick count, which is in nanoseconds with the common standard
// libraries. perChunk relies on that unit when it divides by 1000.
int64_t nowNs() { return clock_type::now().time_since_epoch().count(); }

// Builds the same request for both targets, so the relay is the one difference between two runs.
// The bearer key must match the one main puts in APIKeys, and the stream flag decides in main's
// handler whether the model server answers at once or takes a queued reply.
http::Request completion(const std::string& base, bool stream) {
  http::Request r;
  r.method = "POST";
  r.url = base + "/chat/completions";
  r.headers.Set("Authorization", "Bearer relay-key");
  r.headers.Set("Content-Type", "application/json");
  r.body = std::string(R"({"model":"default","messages":[{"role":"user","content":"hi"}])") +
           (stream ? R"(,"stream":true})" : "}");
  return r;
}

// Microseconds from sending a request to its first body byte.
std::vector<double> firstByte(const http::Client& client, const std::string& base, int n) {
  std::vector<double> us;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    auto t0 = clock_type::now();
    auto resp = client.Send(Context::Background(), completion(base, false));
    if (!resp) {
      fmt::print(stderr, "first byte: {}\n", resp.error().Message());
      std::exit(1);
    }
    (void)resp->Read(buf, sizeof buf);
    // The sample is taken after the first Read, so it covers building and sending the request and
    // the wait for the first bytes of the body.
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    // The rest of the body is read outside the timed span, up to the end or an error.
    while (true) {
      auto r = resp->Read(buf, sizeof buf);
      if (!r || *r == 0) break;
    }
  }
  return us;
}

// Microseconds from the model server writing a chunk to the client holding it.
std::vector<double> perChunk(FakeOpenAIServer& upstream, const http::Client& client,
                             const std::string& base, int n) {
  FakeReply live;
  live.content_type = "text/event-stream";
  live.live = std::make_shared<vantrel::Channel<std::string>>(1);
  // Written on the model server's side through the callback and read here, hence atomic. The
  // callback holds a reference to this local, so the stream has to be over before the function
  // returns.
  std::atomic<int64_t> sent_ns{0};
  live.on_live_write = [&] { sent_ns = nowNs(); };
  // The reply must be queued before the request goes out, because main's handler returns nothing
  // for a streaming request and leaves it to the queue.
  upstream.Enqueue(live);
  auto resp = client.Send(Context::Background(), completion(base, true));
  if (!resp) {
    fmt::print(stderr, "per chunk: {}\n", resp.error().Message());
    std::exit(1);
  }
  const std::string event = wire::Event(wire::ContentChunk("token "));
  std::vector<double> us;
  char buf[4096];
  // The first 100 rounds are a warm-up and are not recorded: n = 10000 sends 10100 events and
  // keeps 10000 samples.
  for (int i = 0; i < 100 + n; ++i) {
    live.live->Send(event);
    size_t got = 0;
    // One event may arrive split over several reads, so bytes are added up until a whole event is
    // in. This relies on the relay passing events on at the same length. As the next event is not
    // sent before this loop ends, the bytes cannot belong to a later one.
    while (got < event.size()) {
      auto r = resp->Read(buf, sizeof buf);
      if (!r || *r == 0) {
        fmt::print(stderr, "per chunk: stream ended early\n");
        std::exit(1);
      }
      got += *r;
    }
    // sent_ns still holds the time of this event's write, since no other event has been sent.
    // Nanoseconds become microseconds here.
    double d = static_cast<double>(nowNs() - sent_ns.load()) / 1000.0;
    if (i >= 100) us.push_back(d);
  }
  // Closing the channel ends the live reply, and the loop below reads until the client sees that
  // end.
  live.live->Close();
  while (true) {
    auto r = resp->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
  }
  return us;
}

// MB/s of a reply of `total` bytes fed as fast as the reader takes it.
double throughput(FakeOpenAIServer& upstream, const http::Client& client, const std::string& base,
                  size_t total) {
  FakeReply live;
  live.content_type = "text/event-stream";
  // At most 16 pieces of 64 KiB, or 1 MiB, wait in the channel, so the feeder is held to the
  // reader's pace.
  live.live = std::make_shared<vantrel::Channel<std::string>>(16);
  upstream.Enqueue(live);
  // The clock starts before the request, so the wait for the reply to begin counts towards the
  // rate.
  auto t0 = clock_type::now();
  auto resp = client.Send(Context::Background(), completion(base, true));
  if (!resp) {
    fmt::print(stderr, "throughput: {}\n", resp.error().Message());
    std::exit(1);
  }
  // The feeder needs its own thread because this one has to read meanwhile. A jthread joins when
  // destroyed, and it is declared after the channel it uses, so it ends before the channel goes
  // away.
  std::jthread feeder([&] {
    const std::string piece(64 * 1024, 'x');
    // Whole pieces are sent until the total is reached, so the last may overshoot: 50,000,000
    // bytes take 763 pieces, or 50,003,968 bytes.
    for (size_t sent = 0; sent < total; sent += piece.size()) live.live->Send(piece);
    live.live->Close();
  });
  size_t got = 0;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto r = resp->Read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    got += *r;
  }
  double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (got < total) fmt::print(stderr, "throughput: got {} of {} bytes\n", got, total);
  // Uses the bytes that really arrived, not the size asked for.
  return static_cast<double>(got) / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int requests = 300;
  const size_t big = size_t{50} * 1000 * 1000;
  unsetenv("VANTREL_PROXY_URL");

  vantrel::testing::TempAppDir app;
  if (auto st = app.Open("bench-relay"); !st) {
    fmt::print(stderr, "app dir: {}\n", st.error().Message());
    return 1;
  }
  FakeOpenAIServer upstream;
  // Plain requests get a ready answer, so firstByte can send as many as it likes. Streaming ones
  // need one Enqueue beforehand for each request.
  upstream.SetHandler([](const vantrel::testing::FakeRequest& r) -> std::optional<FakeReply> {
    if (r.JSON().value("stream", false)) return std::nullopt;  // the queued live reply
    return FakeOpenAIServer::JSONReply(wire::Completion("hello"));
  });
  vantrel::config::Config cfg = vantrel::config::DefaultConfig();
  cfg.Models = {vantrel::testing::DefaultModelConfig(upstream.BaseURL())};
  cfg.OpenAIAPI.APIKeys = {"relay-key"};
  if (auto st = vantrel::config::Save(cfg); !st) {
    fmt::print(stderr, "config: {}\n", st.error().Message());
    return 1;
  }
  auto engine = std::make_shared<vantrel::server::engine::Engine>();
  vantrel::server::handler::RegisterOpenAIRoutes(*engine);
  vantrel::server::engine::Server server(engine);
  // Port 0 lets the system pick a free port, so Port() is read after Listen has succeeded.
  if (auto st = server.Listen("127.0.0.1", 0); !st) {
    fmt::print(stderr, "listen: {}\n", st.error().Message());
    return 1;
  }
  server.Serve();
  const std::string relay = fmt::format("http://127.0.0.1:{}/v1", server.Port());
  const std::string direct = upstream.BaseURL();
  http::Client client;

  (void)firstByte(client, direct, 20);
  (void)firstByte(client, relay, 20);
  // The two discarded runs above warm up both paths before anything is measured.
  auto fb_direct = firstByte(client, direct, requests);
  auto fb_relay = firstByte(client, relay, requests);
  // The added time is the difference of two medians, not a median of paired differences: 80 us
  // direct and 200 us through the relay would print 120.
  fmt::print(
      "first byte ({} requests): direct p50 {:.0f} us, relay p50 {:.0f} us, added p50 {:.0f} us\n",
      requests, percentile(fb_direct, 0.5), percentile(fb_relay, 0.5),
      percentile(fb_relay, 0.5) - percentile(fb_direct, 0.5));

  auto ch_direct = perChunk(upstream, client, direct, chunks);
  auto ch_relay = perChunk(upstream, client, relay, chunks);
  fmt::print(
      "per chunk ({} chunks): direct p50 {:.0f} us p99 {:.0f} us, relay p50 {:.0f} us p99 "
      "{:.0f} us, added p50 {:.0f} us\n",
      chunks, percentile(ch_direct, 0.5), percentile(ch_direct, 0.99), percentile(ch_relay, 0.5),
      percentile(ch_relay, 0.99), percentile(ch_relay, 0.5) - percentile(ch_direct, 0.5));

  double tp_direct = throughput(upstream, client, direct, big);
  double tp_relay = throughput(upstream, client, relay, big);
  fmt::print("throughput (50 MB): direct {:.0f} MB/s, relay {:.0f} MB/s\n", tp_direct, tp_relay);

  (void)server.Shutdown(clock_type::now() + std::chrono::seconds(5));
  return 0;
}
