// Time added between the loopback model server handing a chunk to its socket
// and Stream of a chat model yielding it: each chunk is sent only after the
// previous one arrived, so every sample is one chunk's trip. The
// OpenAI-compatible model and the Anthropic model are measured side by side
// (rounds alternate, so both see the same machine). Prints percentiles in
// microseconds.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "providers/claude/chat_model.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"

namespace agentkit = vantrel::platform::agentkit;
namespace wire = vantrel::testing::fake_openai;
using vantrel::Context;
using vantrel::json;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using clock_type = std::chrono::steady_clock;

namespace {

struct Protocol {
  const char* name;
  std::function<vantrel::Result<std::shared_ptr<agentkit::ToolChatModel>>(const std::string& url)>
      make;
  std::string opening;  // what the server sends before the measured chunks
  std::string chunk;    // one text chunk on the wire
};

std::string messagesEvent(const char* type, json body) {
  body["type"] = type;
  return fmt::format("event: {}\ndata: {}\n\n", type, body.dump());
}

// One stream of warmup + chunks samples; false when it broke off.
bool measure(const Protocol& p, int warmup, int chunks, std::vector<double>& us) {
  FakeOpenAIServer server;
  FakeReply live;
  live.content_type = "text/event-stream";
  live.live = std::make_shared<vantrel::Channel<std::string>>(1);
  // The moment the server starts writing the current chunk.
  std::atomic<int64_t> sent_ns{0};
  live.on_live_write = [&sent_ns] { sent_ns = clock_type::now().time_since_epoch().count(); };
  server.Enqueue(live);
  auto model = p.make(server.URL());
  if (!model) {
    fmt::print(stderr, "{} model: {}\n", p.name, model.error().Message());
    return false;
  }
  if (!p.opening.empty()) live.live->Send(p.opening);
  auto stream = (*model)->Stream(Context::Background(), {agentkit::UserMessage("go")});
  if (!stream) {
    fmt::print(stderr, "{} stream: {}\n", p.name, stream.error().Message());
    return false;
  }
  for (int i = 0; i < warmup + chunks; ++i) {
    live.live->Send(p.chunk);
    auto got = stream->Recv();
    auto t1 = clock_type::now();
    auto t0 = clock_type::time_point(clock_type::duration(sent_ns.load()));
    if (!got || !*got) {
      fmt::print(stderr, "{}: stream ended early at chunk {}\n", p.name, i);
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

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = 4;
  const int warmup = 50;
  unsetenv("VANTREL_PROXY_URL");

  std::vector<Protocol> protocols = {
      {"openai",
       [](const std::string& url) {
         vantrel::providers::Config cfg;
         cfg.APIKey = "sk-bench";
         cfg.BaseURL = url + "/v1";
         cfg.Model = "fake-model";
         return vantrel::providers::openai::New(Context::Background(), cfg);
       },
       "", wire::Event(wire::ContentChunk("token "))},
      {"claude",
       [](const std::string& url) {
         vantrel::providers::Config cfg;
         cfg.APIKey = "sk-bench";
         cfg.BaseURL = url;
         cfg.Model = "claude-bench";
         return vantrel::providers::claude::New(Context::Background(), cfg);
       },
       // The opening events carry no content: they join the first chunk.
       messagesEvent("message_start",
                     {{"message",
                       {{"id", "msg_b"},
                        {"role", "assistant"},
                        {"content", json::array()},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
           messagesEvent("content_block_start",
                         {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
       messagesEvent("content_block_delta",
                     {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "token "}}}})},
  };

  std::vector<std::vector<double>> samples(protocols.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < protocols.size(); ++i) {
      if (!measure(protocols[i], warmup, chunks / rounds, samples[i])) return 1;
    }
  }

  fmt::print(
      "stream chunk latency over {} chunks per model (server send -> Stream yields), "
      "microseconds\n",
      samples[0].size());
  std::vector<double> p50s, p99s;
  for (size_t i = 0; i < protocols.size(); ++i) {
    auto& us = samples[i];
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
    };
    double sum = 0;
    for (double v : us) sum += v;
    fmt::print("  {:<7} mean {:.1f}  p50 {:.1f}  p90 {:.1f}  p99 {:.1f}  max {:.1f}\n",
               protocols[i].name, sum / us.size(), pct(0.50), pct(0.90), pct(0.99), us.back());
    p50s.push_back(pct(0.50));
    p99s.push_back(pct(0.99));
  }
  fmt::print("  claude / openai: p50 {:+.1f} %  p99 {:+.1f} %\n", (p50s[1] / p50s[0] - 1) * 100,
             (p99s[1] / p99s[0] - 1) * 100);
  return 0;
}
