#include "server/engine/websocket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <set>

#include "server/engine/server.h"

namespace vantrel::server::engine {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Client {
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws{ioc};
  explicit Client(int port) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.read_message_max(size_t{64} << 20);
  }
  void Send(const std::string& s) {
    ws.text(true);
    ws.write(net::buffer(s));
  }
  Result<std::string> Recv() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return Fail(ec.message());
    return beast::buffers_to_string(buf.data());
  }
};

// An echo endpoint; the shutdown hook closes every socket as the backend does.
struct Fixture {
  std::mutex mu;
  std::set<std::shared_ptr<WebSocket>> open;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Server> server;
  explicit Fixture(size_t max_bytes, ServerOptions opts = {}) {
    engine->GET("/ws", [this, max_bytes](Ctx& c) {
      auto up = Upgrade(c, WebSocketOptions{max_bytes});
      if (!up) return;
      std::shared_ptr<WebSocket> ws = *up;
      {
        std::lock_guard lock(mu);
        open.insert(ws);
      }
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start({[weak](std::string msg) {
                   if (auto w = weak.lock()) {
                     if (!w->Push("echo:" + msg)) w->Abort();
                   }
                 },
                 [this, ws](uint16_t, const Error&) {
                   std::lock_guard lock(mu);
                   open.erase(ws);
                 }});
    });
    engine->GET("/plain", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
    server = std::make_unique<Server>(engine, opts);
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    server->RegisterOnShutdown([this] {
      std::lock_guard lock(mu);
      for (const auto& ws : open) ws->Close(1001, "server shutting down", std::chrono::milliseconds(500));
    });
    server->Serve();
  }
  size_t Open() {
    std::lock_guard lock(mu);
    return open.size();
  }
};

TEST(WebSocket, EchoOversizeAndShutdown) {
  Fixture f(1024);
  Client a(f.server->Port()), b(f.server->Port());
  a.Send("hi");
  EXPECT_EQ(a.Recv().value_or("?"), "echo:hi");

  // A message over the limit ends that socket only.
  b.Send(std::string(4096, 'x'));
  EXPECT_FALSE(b.Recv().has_value());
  a.Send("still");
  EXPECT_EQ(a.Recv().value_or("?"), "echo:still");

  ASSERT_TRUE(f.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3)));
  auto r = a.Recv();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(a.ws.reason().code, 1001);
  EXPECT_EQ(std::string(a.ws.reason().reason.data(), a.ws.reason().reason.size()), "server shutting down");
}

TEST(WebSocket, PlainRequestsAreUnaffected) {
  Fixture f(1024);
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.server->Port())});
  std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(s, net::buffer(req));
  std::string out;
  beast::error_code ec;
  char buf[512];
  for (size_t n; (n = s.read_some(net::buffer(buf), ec)) > 0 || !ec;) out.append(buf, n);
  EXPECT_NE(out.find("400"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::server::engine
