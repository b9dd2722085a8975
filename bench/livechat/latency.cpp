// Time from the model server writing a streamed chunk to a WebSocket client
// of /ws receiving its event, through the whole chat path: provider stream,
// agent, event conversion, task stream and socket. Prints p50/p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "platform/agentkit/tasks.h"
#include "server/engine/server.h"
#include "server/handler/chat.h"
#include "server/handler/handler.h"
#include "server/serve.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/ws_client.h"

using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::TempAppDir app;
  if (!app.Open("bench")) return 1;

  auto live = std::make_shared<Channel<std::string>>(4);
  testing::FakeOpenAIServer model;
  model.SetHandler([live](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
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
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.RegisterOnShutdown(server::handler::CloseAllWebSockets);
  srv.Serve();

  testing::WSClient client(srv.Port());
  client.Recv();  // connected
  client.Send({{"type", "chat"},
               {"session_id", "123e4567-e89b-12d3-a456-426614174999"},
               {"message", "go"},
               {"agent_name", "coder"}});

  std::vector<double> micros;
  micros.reserve(chunks);
  for (int i = 0; i < chunks; ++i) {
    std::string piece = "p" + std::to_string(i);
    auto start = Clock::now();
    live->Send(fo::Event(fo::ContentChunk(piece)));
    for (;;) {
      json f = client.Recv();
      if (f.value("is_partial", false) && f.value("content", "") == piece) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  live->Send(fo::Event(fo::FinishChunk("stop")));
  live->Send("data: [DONE]\n\n");
  live->Close();
  for (;;) {
    if (client.Recv().value("type", "") == "processing_end") break;
  }

  std::sort(micros.begin(), micros.end());
  std::printf("chunk -> websocket client over %d chunks: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              chunks, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());

  boost::beast::error_code ec;
  client.ws.close(boost::beast::websocket::close_code::normal, ec);
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  platform::agentkit::JoinAllTasks();
  app.Close();
  return 0;
}
