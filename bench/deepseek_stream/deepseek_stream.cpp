// Time added between the loopback model server handing a chunk to its socket
// and Stream yielding it, for the DeepSeek model (its reader task and pipe)
// beside the OpenAI-compatible model (read on the caller's thread). Each chunk
// is sent only after the previous one arrived, so every sample is one chunk's
// trip. The two models take turns in rounds, so drift of the machine falls on
// both alike. Prints percentiles in microseconds.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "providers/deepseek/chat_model.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"

namespace agentkit = vantrel::platform::agentkit;
namespace wire = vantrel::testing::fake_openai;
using vantrel::Context;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using clock_type = std::chrono::steady_clock;

namespace {

using Factory = std::function<vantrel::Result<std::shared_ptr<agentkit::ToolChatModel>>(
    const Context&, const vantrel::providers::Config&)>;

// One streamed reply of `chunks` chunks; appends each chunk's trip time.
bool measure(const Factory& make, int chunks, int warmup, std::vector<double>& us) {
  FakeOpenAIServer server;
  FakeReply live;
  live.live = std::make_shared<vantrel::Channel<std::string>>(1);
  std::atomic<int64_t> sent_ns{0};
  live.on_live_write = [&sent_ns] { sent_ns = clock_type::now().time_since_epoch().count(); };
  server.Enqueue(live);

  vantrel::providers::Config cfg;
  cfg.APIKey = "sk-bench";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "fake-model";
  auto model = make(Context::Background(), cfg);
  if (!model) {
    fmt::print(stderr, "model: {}\n", model.error().Message());
    return false;
  }
  auto stream = (*model)->Stream(Context::Background(), {agentkit::UserMessage("go")});
  if (!stream) {
    fmt::print(stderr, "stream: {}\n", stream.error().Message());
    return false;
  }
  const std::string event = wire::Event(wire::ContentChunk("token "));
  for (int i = 0; i < warmup + chunks; ++i) {
    live.live->Send(event);
    auto got = stream->Recv();
    auto t1 = clock_type::now();
    auto t0 = clock_type::time_point(clock_type::duration(sent_ns.load()));
    if (!got || !*got) {
      fmt::print(stderr, "stream ended early at chunk {}\n", i);
      return false;
    }
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  live.live->Close();
  while (auto r = stream->Recv()) {
    if (!*r) break;
  }
  return true;
}

void report(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  double sum = 0;
  for (double v : us) sum += v;
  fmt::print("  {:<8} mean {:.1f}  p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  max {:.1f}\n", name,
             sum / us.size(), pct(0.50), pct(0.90), pct(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = 5;
  const int warmup = 50;
  unsetenv("VANTREL_PROXY_URL");

  std::vector<double> deepseek_us, openai_us;
  for (int r = 0; r < rounds; ++r) {
    if (!measure(vantrel::providers::deepseek::New, chunks / rounds, warmup, deepseek_us)) return 1;
    if (!measure(vantrel::providers::openai::New, chunks / rounds, warmup, openai_us)) return 1;
  }
  fmt::print(
      "stream chunk latency over {} chunks each (server send -> Stream yields), microseconds\n",
      deepseek_us.size());
  report("deepseek", deepseek_us);
  report("openai", openai_us);
  return 0;
}
