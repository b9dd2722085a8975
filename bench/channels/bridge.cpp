// How long a channel's task waits in the bridge's HandleMessage while the
// agents are busy: 1,000 messages over 100 chats, sent as fast as one task
// can, while every model call takes 1 s. Prints p50/p99/max of the calls
// (target: p99 under 1 ms), then how many runs answered them and when.
//
//   bench_channels_bridge [messages] [chats]   (1000 and 100 by default)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channels/bridge.h"
#include "channels/channels.h"
#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"

using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what the bridge sends; no platform behind it.
class CountingChannel : public channels::Channel {
 public:
  bool IsRunning() const override { return true; }
  std::string Name() const override { return "discord"; }
  Status Send(const Context&, const std::string&, const channels::Message& msg) override {
    // A batch of n is acknowledged first; a lone message is not.
    int n = 0;
    if (std::sscanf(msg.Content.c_str(), "收到 %d 条消息", &n) == 1) batched += n, acks++;
    if (msg.Content == "好的") replies++;
    return Ok();
  }
  Status Start(const Context&) override { return Ok(); }
  Status Stop(const Context&) override { return Ok(); }
  // The messages the replies so far answered.
  int Answered() const { return batched + (replies - acks); }
  std::atomic<int> replies{0}, acks{0}, batched{0};
};

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  int chats = argc > 2 ? std::atoi(argv[2]) : 100;

  testing::FakeOpenAIServer model;
  model.SetHandler([](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
    std::vector<json> chunks = {fo::ContentChunk("好的"), fo::FinishChunk("stop")};
    auto reply = testing::FakeOpenAIServer::Stream(chunks);
    reply.delay = std::chrono::seconds(1);
    return reply;
  });
  testing::TempAppDir app;
  if (auto st = app.Open("bench-bridge"); !st) {
    std::fprintf(stderr, "app dir: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto cfg = config::Get();
  cfg.Models = {testing::DefaultModelConfig(model.BaseURL())};
  cfg.Memory.Enabled = false;
  cfg.Channels.Discord.Enabled = true;
  cfg.Channels.Discord.AllowFrom = "u";
  cfg.Channels.Discord.Mode = "coder";
  if (auto st = config::Save(cfg); !st) return 1;

  auto channel = std::make_shared<CountingChannel>();
  channels::RegisterFactory("discord", [channel](const channels::ChannelConfig&,
                                                 channels::MessageHandler) -> Result<channels::ChannelPtr> {
    return channel;
  });
  auto svc = channels::Setup(config::Get().Channels.List());
  if (!svc || !*svc) return 1;
  (void)(*svc)->Start(Context::Background());

  Context ctx = channels::WithChannelName(Context::Background(), "discord");
  std::vector<double> us;
  us.reserve(messages);
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    channels::Message msg{channels::MessageType::kText, "message " + std::to_string(i), {}};
    std::string chat = "chat" + std::to_string(i % chats);
    auto t0 = Clock::now();
    channels::bridgeRoutingHandler(ctx, chat, "u", msg, false);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
  std::printf("HandleMessage over %d messages, %d chats: p50 %.1f us, p99 %.1f us, max %.1f us "
              "(target p99 < 1000 us)\n",
              messages, chats, at(0.50), at(0.99), us.back());

  auto limit = Clock::now() + std::chrono::minutes(2);
  while (channel->Answered() < messages && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("%d of %d messages answered in %d runs after %.2f s (model answers after 1 s)\n",
              channel->Answered(), messages, channel->replies.load(),
              std::chrono::duration<double>(Clock::now() - start).count());
  channels::ResetForTest();
  return 0;
}
