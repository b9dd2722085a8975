// Time from the model server writing a streamed chunk to a WebSocket client
// of /ws receiving its event, through the whole chat path: provider stream,
// agent, event conversion, task stream and socket. Prints p50/p99.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agents/registry.h"
#include "common/appdir.h"
#include "config/config.h"
#include "platform/agentkit/tasks.h"
#include "server/engine/server.h"
#include "server/handler/chat.h"
#include "server/handler/handler.h"
#include "server/serve.h"
#include "storage/db.h"
#include "testing/fake_openai_server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace vantrel;
namespace fo = vantrel::testing::fake_openai;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  setenv("VANTREL_APP_DIR", dir.c_str(), 1);
  ResetAppDirForTest();
  if (!config::Init()) return 1;

  auto live = std::make_shared<Channel<std::string>>(4);
  testing::FakeOpenAIServer model;
  model.SetHandler([live](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
    testing::FakeReply reply;
    reply.content_type = "text/event-stream";
    reply.live = live;
    return reply;
  });
  auto cfg = config::Get();
  config::ModelConfig m;
  m.Name = "default";
  m.Provider = "openai";
  m.BaseURL = model.BaseURL();
  m.APIKey = "sk-bench";
  m.Model = "bench";
  cfg.Models = {m};
  if (!config::Save(cfg)) return 1;
  server::InstallRunnerFactories();

  auto e = std::make_shared<server::engine::Engine>();
  server::handler::RegisterRoutes(*e);
  server::engine::Server srv(e);
  if (!srv.Listen("127.0.0.1", 0)) return 1;
  srv.RegisterOnShutdown(server::handler::CloseAllWebSockets);
  srv.Serve();

  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.Port())});
  ws.handshake("127.0.0.1:" + std::to_string(srv.Port()), "/ws");
  auto recv = [&] {
    beast::flat_buffer buf;
    ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  recv();  // connected
  ws.text(true);
  ws.write(net::buffer(json{{"type", "chat"},
                            {"session_id", "123e4567-e89b-12d3-a456-426614174999"},
                            {"message", "go"},
                            {"agent_name", "coder"}}
                           .dump()));

  std::vector<double> micros;
  micros.reserve(chunks);
  for (int i = 0; i < chunks; ++i) {
    std::string piece = "p" + std::to_string(i);
    auto start = Clock::now();
    live->Send(fo::Event(fo::ContentChunk(piece)));
    for (;;) {
      json f = recv();
      if (f.value("is_partial", false) && f.value("content", "") == piece) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  live->Send(fo::Event(fo::FinishChunk("stop")));
  live->Send("data: [DONE]\n\n");
  live->Close();
  for (;;) {
    if (recv().value("type", "") == "processing_end") break;
  }

  std::sort(micros.begin(), micros.end());
  std::printf("chunk -> websocket client over %d chunks: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              chunks, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());

  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(3));
  platform::agentkit::JoinAllTasks();
  if (auto db = storage::GetDB()) db->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
