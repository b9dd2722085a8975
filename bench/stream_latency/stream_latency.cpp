// Time added between the loopback model server handing a chunk to its socket
// and Stream of the OpenAI-compatible model yielding it: each chunk is sent
// only after the previous one arrived, so every sample is one chunk's trip.
// Prints percentiles in microseconds.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"

namespace agentkit = vantrel::platform::agentkit;
namespace wire = vantrel::testing::fake_openai;
using vantrel::Context;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int warmup = 50;
  unsetenv("VANTREL_PROXY_URL");

  FakeOpenAIServer server;
  FakeReply live;
  live.live = std::make_shared<vantrel::Channel<std::string>>(1);
  // The moment the server starts writing the current chunk.
  std::atomic<int64_t> sent_ns{0};
  live.on_live_write = [&sent_ns] {
    sent_ns = clock_type::now().time_since_epoch().count();
  };
  server.Enqueue(live);

  vantrel::providers::Config cfg;
  cfg.APIKey = "sk-bench";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "fake-model";
  auto model = vantrel::providers::openai::New(Context::Background(), cfg);
  if (!model) {
    fmt::print(stderr, "model: {}\n", model.error().Message());
    return 1;
  }
  auto stream = (*model)->Stream(Context::Background(), {agentkit::UserMessage("go")});
  if (!stream) {
    fmt::print(stderr, "stream: {}\n", stream.error().Message());
    return 1;
  }

  const std::string event = wire::Event(wire::ContentChunk("token "));
  std::vector<double> us;
  us.reserve(chunks);
  for (int i = 0; i < warmup + chunks; ++i) {
    live.live->Send(event);
    auto got = stream->Recv();
    auto t1 = clock_type::now();
    auto t0 = clock_type::time_point(clock_type::duration(sent_ns.load()));
    if (!got || !*got) {
      fmt::print(stderr, "stream ended early at chunk {}\n", i);
      return 1;
    }
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  live.live->Close();
  while (auto r = stream->Recv()) {
    if (!*r) break;
  }

  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  double sum = 0;
  for (double v : us) sum += v;
  fmt::print("stream chunk latency over {} chunks (server send -> Stream yields), microseconds\n",
             us.size());
  fmt::print("  mean {:.1f}  p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  max {:.1f}\n", sum / us.size(),
             pct(0.50), pct(0.90), pct(0.99), us.back());
  return 0;
}
