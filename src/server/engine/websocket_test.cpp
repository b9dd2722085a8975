#include "server/engine/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <thread>

#include "server/engine/server.h"
#include "testing/wait.h"

namespace vantrel::server::engine {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Client {
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws{ioc};
  explicit Client(int port) {
    ws.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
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
  explicit Fixture(size_t max_bytes, ServerOptions opts = {},
                   std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    engine->GET("/ws", [this, max_bytes, idle](Ctx& c) {
      WebSocketOptions wo;
      wo.max_message_bytes = max_bytes;
      wo.idle_timeout = idle;
      auto up = Upgrade(c, wo);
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
      for (const auto& ws : open)
        ws->Close(1001, "server shutting down", std::chrono::milliseconds(500));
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
  EXPECT_EQ(std::string(a.ws.reason().reason.data(), a.ws.reason().reason.size()),
            "server shutting down");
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

namespace vantrel::server::engine {
namespace {

TEST(WebSocket, ShutdownClosesSlowClientsSideBySideUnderOneBound) {
  Fixture f(1024);
  // Clients that finish the handshake and then never read again, so no close
  // handshake ever completes.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<Client>(f.server->Port()));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.server->Shutdown(start + std::chrono::seconds(60)));
  auto took = std::chrono::steady_clock::now() - start;
  // One after the other they would take 100 x 500 ms: only closes that wait
  // for each other reach that, however loaded the machine.
  EXPECT_LT(took, 100 * std::chrono::milliseconds(500));
  EXPECT_EQ(f.Open(), 0u);  // every socket heard its close notice
}

TEST(WebSocket, QueuedMessagesGoBeforeTheCloseAndNothingAfterIt) {
  Fixture f(1024);
  Client a(f.server->Port());
  a.Send("x");
  EXPECT_EQ(a.Recv().value_or("?"), "echo:x");
  std::shared_ptr<WebSocket> ws;
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.open.size(), 1u);
    ws = *f.open.begin();
  }
  std::atomic<int> written{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ws->Push("m" + std::to_string(i), [&](bool ok) { written += ok ? 1 : 0; }));
  }
  ws->Close(4000, "bye", std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Recv().value_or("?"), "m" + std::to_string(i));
  EXPECT_FALSE(a.Recv().has_value());
  EXPECT_EQ(a.ws.reason().code, 4000);
  EXPECT_FALSE(ws->Push("late"));
  EXPECT_TRUE(ws->Gone());
  EXPECT_EQ(written.load(), 3);
  ASSERT_TRUE(f.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vantrel::server::engine

namespace vantrel::server::engine {
namespace {

// Reads off a raw socket until `want` bytes past the reply head are in.
std::string readPastHead(net::ip::tcp::socket& s, size_t want) {
  std::string in;
  char buf[4096];
  beast::error_code ec;
  while (true) {
    size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos && in.size() - head - 4 >= want) return in.substr(head + 4, want);
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) return "";
    in.append(buf, n);
  }
}

TEST(WebSocket, AFrameSentRightBehindTheUpgradeRequestIsRead) {
  Fixture f(1024);
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.server->Port())});
  std::string bytes =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A masked text frame "hi" in the same write, so one segment carries both.
  const unsigned char mask[4] = {1, 2, 3, 4};
  bytes += std::string{'\x81', '\x82'};
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  bytes += static_cast<char>('h' ^ mask[0]);
  bytes += static_cast<char>('i' ^ mask[1]);
  net::write(s, net::buffer(bytes));
  EXPECT_EQ(readPastHead(s, 9), std::string("\x81\x07") + "echo:hi");
  // The client is still there when the server stops, right after a message:
  // the session still gets its close notice and is freed.
  f.server.reset();
  EXPECT_EQ(f.Open(), 0u);
  EXPECT_EQ(LiveWebSocketsForTest(), 0u);
}

// A server that stops while a frame is still being written (its client
// reads nothing) frees the session: the write's notice, the close under way
// and the handlers waited for io threads that are gone.
TEST(WebSocket, AServerStoppedDuringAWriteFreesItsSessions) {
  constexpr size_t kBig = size_t{24} << 20;  // more than the socket buffers hold
  Fixture f(kBig + 1024);
  Client a(f.server->Port());
  a.Send(std::string(kBig, 'x'));
  std::shared_ptr<WebSocket> ws;
  ASSERT_TRUE(vantrel::testing::WaitFor([&] {
    std::lock_guard lock(f.mu);
    if (f.open.size() == 1) ws = *f.open.begin();
    return ws && ws->Queued() == 1;  // the echo is out of the handler
  }));
  std::weak_ptr<WebSocket> weak = ws;
  ws.reset();
  f.server.reset();
  EXPECT_EQ(f.Open(), 0u);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(LiveWebSocketsForTest(), 0u);
}

// A handler may hold its socket past the server: the last reference then
// frees the stream before the server it registered with.
TEST(WebSocket, ASocketHeldPastItsServerIsFreedBeforeIt) {
  Fixture f(1024);
  Client a(f.server->Port());
  std::shared_ptr<WebSocket> ws;
  ASSERT_TRUE(vantrel::testing::WaitFor([&] {
    std::lock_guard lock(f.mu);
    if (f.open.size() == 1) ws = *f.open.begin();
    return ws != nullptr;
  }));
  f.server.reset();
  ws.reset();  // under the address sanitizer, a use after free if the order is wrong
  EXPECT_EQ(LiveWebSocketsForTest(), 0u);
}

TEST(WebSocket, CloseCodesOutsideTheUsableRangeAreAProtocolError) {
  struct Case {
    uint16_t sent, answered;
  } cases[] = {
      {1000, 1000}, {4999, 4999}, {3000, 3000},  // echoed
      {5000, 1002}, {65535, 1002}, {999, 1002}, {1005, 1002},
  };
  Fixture f(1024);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    Client a(f.server->Port());
    beast::error_code ec;
    a.ws.close(websocket::close_reason(tc.sent), ec);
    EXPECT_EQ(a.ws.reason().code, tc.answered);
  }
}

TEST(WebSocket, APeerThatVanishedIsClosedOnceItAnswersNoPing) {
  Fixture f(1024, {}, std::chrono::milliseconds(400));
  // It finishes the handshake and never reads again: pings go unanswered.
  Client gone(f.server->Port());
  auto waitOpen = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.Open() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return f.Open() == n;
  };
  ASSERT_TRUE(waitOpen(1));
  EXPECT_TRUE(waitOpen(0));
  ASSERT_TRUE(f.server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vantrel::server::engine
