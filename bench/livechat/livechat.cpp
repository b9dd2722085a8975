// Task-stream throughput: events per second published to one stream with a
// subscriber, and the time to replay a 10,000-event stream, first from
// memory, then through /ws to a real socket client that resumes the session.
#include <chrono>
#include <cstdio>

#include "server/engine/server.h"
#include "server/handler/sessions.h"
#include "server/handler/ws.h"
#include "testing/app_dir.h"
#include "testing/ws_client.h"
#include "turn/taskstream/taskstream.h"

namespace ts = vantrel::turn::taskstream;
using Clock = std::chrono::steady_clock;
using vantrel::json;

namespace {

constexpr int kEvents = 10000;

json event(int i) {
  return json{
      {"type", "stream_chunk"}, {"content", "chunk"}, {"chunk_index", i}, {"is_partial", true}};
}

void inMemory() {
  ts::Manager manager;
  ts::StreamConfig cfg;
  cfg.SessionID = "bench";
  cfg.Cancel = [] {};
  auto stream = manager.Register(cfg);
  size_t received = 0;
  stream->Subscribe(std::make_shared<ts::FuncSubscriber>([&](const json&) {
    received++;
    return vantrel::Status{};
  }));
  auto t0 = Clock::now();
  for (int i = 0; i < kEvents; i++) stream->Publish(event(i));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("publish: %d events in %.3f ms, %.0f events/s (%zu delivered)\n", kEvents, secs * 1e3,
              kEvents / secs, received);

  auto t1 = Clock::now();
  auto replay = stream->EventsSince(0);
  double rsecs = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("replay in memory: %zu events in %.3f ms, %.0f events/s\n",
              replay ? replay->size() : 0, rsecs * 1e3, (replay ? replay->size() : 0) / rsecs);
}

// A turn's stream with a backlog nobody has read yet, resumed over /ws.
int overSocket() {
  vantrel::testing::TempAppDir app;
  if (!app.Open("bench-livechat")) return 1;
  const std::string sid = "123e4567-e89b-12d3-a456-426614174998";
  ts::StreamConfig cfg;
  cfg.SessionID = sid;
  cfg.Cancel = [] {};
  cfg.GracePeriod = std::chrono::seconds(60);
  auto stream = ts::StreamManager().Register(cfg);
  for (int i = 0; i < kEvents; i++) stream->Publish(event(i));

  auto e = std::make_shared<vantrel::server::engine::Engine>();
  vantrel::server::handler::RegisterRoutes(*e);
  vantrel::server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.RegisterOnShutdown(vantrel::server::handler::CloseAllWebSockets);
  srv.Serve();
  int got = 0;
  double secs = 0;
  {
    vantrel::testing::WSClient client(srv.Port());
    client.Recv();  // connected
    auto t0 = Clock::now();
    // Nobody took any of it yet: the resume replays the whole backlog.
    client.Send({{"type", "resume"}, {"session_id", sid}});
    while (got < kEvents) {
      json f = client.Recv();
      if (f.contains(ts::kEventIDKey)) got++;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    boost::beast::error_code ec;
    client.ws.close(boost::beast::websocket::close_code::normal, ec);
  }
  std::printf("replay to a socket client: %d events, last one after %.3f ms, %.0f events/s\n", got,
              secs * 1e3, got / secs);
  stream->Done();
  ts::StreamManager().CancelAll();
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  app.Close();
  return 0;
}

}  // namespace

int main() {
  inMemory();
  return overSocket();
}
