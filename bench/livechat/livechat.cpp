// Task-stream throughput: events per second published to one stream with a
// subscriber, and the time to replay a 10,000-event stream.
#include <chrono>
#include <cstdio>

#include "server/handler/taskstream/taskstream.h"

namespace ts = vantrel::server::handler::taskstream;
using Clock = std::chrono::steady_clock;

int main() {
  constexpr int kEvents = 10000;
  ts::Manager manager;
  ts::StreamConfig cfg;
  cfg.SessionID = "bench";
  cfg.Cancel = [] {};
  auto stream = manager.Register(cfg);
  size_t received = 0;
  stream->Subscribe(std::make_shared<ts::FuncSubscriber>([&](const vantrel::json&) {
    received++;
    return vantrel::Status{};
  }));
  auto t0 = Clock::now();
  for (int i = 0; i < kEvents; i++) {
    stream->Publish({{"type", "message"}, {"content", "chunk"}, {"chunk_index", i}});
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("publish: %d events in %.3f ms, %.0f events/s (%zu delivered)\n", kEvents, secs * 1e3,
              kEvents / secs, received);

  auto t1 = Clock::now();
  auto replay = stream->EventsSince(0);
  double rsecs = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("replay: %zu events in %.3f ms\n", replay ? replay->size() : 0, rsecs * 1e3);
  return 0;
}
