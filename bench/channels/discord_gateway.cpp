// How fast the Discord channel hands gateway messages on: the fake gateway
// sends private messages over loopback TLS to a started channel whose
// handler only records the time. Two runs of the same count: one message at
// a time (each waits for the last to arrive), then bursts of ten. Prints the
// delivery latency of each run (from the frame leaving the gateway to the
// handler's call) as p50/p99/max (target: p50 < 1 ms, p99 < 5 ms) and the
// resident memory after the first 1,000 messages and at the end of each run
// (target: flat).
//
//   bench_channels_discord_gateway [messages]   (10000 by default, 1000 at least)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "channels/discord/discord.h"
#include "config/config.h"
#include "testing/app_dir.h"
#include "testing/fake_discord.h"
#include "testing/proc_status.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

json directMessage(int i) {
  return json{{"id", std::to_string(100000 + i)},
              {"channel_id", "10"},
              {"author", {{"id", "u1"}, {"username", "user"}, {"bot", false}}},
              {"content", "bench " + std::to_string(i)},
              {"mentions", json::array()},
              {"attachments", json::array()}};
}

// Frame i leaves the gateway at sent[i] and reaches the handler at got[i].
struct Timings {
  explicit Timings(int n) : sent(n), got(n) {}
  std::vector<std::atomic<int64_t>> sent, got;
  std::atomic<int> written{0};
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
};

void report(const char* how, int n, double secs, const Timings& t, int from) {
  std::vector<double> us;
  for (int i = from; i < from + n; ++i) us.push_back((t.got[i] - t.sent[i]) / 1000.0);
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))]; };
  std::printf(
      "Discord gateway over loopback TLS, %d messages %s (%.1f s): delivery p50 %.0f us, "
      "p99 %.0f us, max %.0f us (target p50 < 1000 us, p99 < 5000 us)\n",
      n, how, secs, at(0.50), at(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 10000;

  testing::TempAppDir app;
  if (auto st = app.Open("bench-discord"); !st) {
    std::fprintf(stderr, "app dir: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = config::Update([](config::Config& c) {
        c.Channels.Discord.Enabled = true;
        c.Channels.Discord.AllowFrom = "u1";
        return Ok();
      });
      !st) {
    std::fprintf(stderr, "config: %s\n", st.error().Message().c_str());
    return 1;
  }

  Timings t(2 * messages);
  // The fake keeps no list of typing requests, so what grows is ours.
  testing::FakeDiscord fake({.tls = true,
                             .before_write =
                                 [&] {
                                   int i = t.written++;
                                   if (i < 2 * messages) t.sent[i] = nowNs();
                                 },
                             .record_typing = false});
  fake.AddChannel("10", 1);
  channels::ChannelConfig cfg{true,
                              {{"token", "bench-token"},
                               {"allow_from", "u1"},
                               {"api_base", fake.APIBase()},
                               {"ca_file", fake.CAFile()}}};
  auto made =
      channels::discord::NewChannel(cfg, [&](const Context&, const std::string&, const std::string&,
                                             const channels::Message& msg, bool) {
        int64_t now = nowNs();
        int i = std::atoi(msg.Content.c_str() + 6);  // "bench <i>"
        if (i < 0 || i >= 2 * messages) return;
        t.got[i] = now;
        std::lock_guard lock(t.mu);
        ++t.delivered;
        t.cv.notify_all();
      });
  if (!made) return 1;
  auto channel = *made;
  if (auto st = channel->Start(Context::Background()); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    return 1;
  }

  long rss_first = 0;
  // Sends messages [from, from + n) in bursts, each after the last arrived.
  auto run = [&](int from, int n, int burst) -> double {
    auto start = Clock::now();
    for (int i = from; i < from + n; i += burst) {
      int end = std::min(from + n, i + burst);
      for (int k = i; k < end; ++k) fake.Dispatch(directMessage(k));
      std::unique_lock lock(t.mu);
      if (!t.cv.wait_for(lock, std::chrono::seconds(30), [&] { return t.delivered >= end; })) {
        std::fprintf(stderr, "only %d of %d messages delivered\n", t.delivered, end);
        std::exit(1);
      }
      if (rss_first == 0 && end >= 1000) rss_first = testing::StatusKiB("VmRSS:");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double one = run(0, messages, 1);
  long rss_one = testing::StatusKiB("VmRSS:");
  double bursts = run(messages, messages, 10);
  long rss_end = testing::StatusKiB("VmRSS:");
  (void)channel->Stop(Context::Background());

  report("one at a time", messages, one, t, 0);
  report("in bursts of 10", messages, bursts, t, messages);
  std::printf(
      "RSS after 1,000 messages %ld KiB, after %d %ld KiB (%+ld), after %d %ld KiB (%+ld) "
      "(target flat)\n",
      rss_first, messages, rss_one, rss_one - rss_first, 2 * messages, rss_end,
      rss_end - rss_first);
  return 0;
}
