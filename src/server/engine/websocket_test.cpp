#include "server/engine/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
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

namespace vantrel::server::engine {
namespace {

using tcp = net::ip::tcp;

// A client that speaks the protocol by hand, so the test sees the server's
// bytes exactly as they were sent. It offers compression, which the server
// does not take.
struct RawPeer {
  struct Frame {
    unsigned char first = 0;  // FIN, RSV and opcode
    std::string payload;
    std::string wire;  // the frame's bytes as they came
  };

  net::io_context ioc;
  tcp::socket s{ioc};
  std::string head;
  std::string in;  // read past what was taken

  RawPeer(int port, int rcvbuf) {
    s.open(tcp::v4());
    if (rcvbuf > 0) s.set_option(net::socket_base::receive_buffer_size(rcvbuf));
    // A broken server fails the test instead of hanging it.
    timeval tv{60, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
    net::write(s, net::buffer(req));
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return;
    }
    head = in.substr(0, end + 4);
    in.erase(0, end + 4);
  }
  int LocalPort() { return s.local_endpoint().port(); }

  bool more() {
    char buf[65536];
    beast::error_code ec;
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) return false;
    in.append(buf, n);
    return true;
  }
  bool need(size_t n) {
    while (in.size() < n) {
      if (!more()) return false;
    }
    return true;
  }
  // The next frame, or nullopt at the end of the stream.
  std::optional<Frame> Next() {
    if (!need(2)) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    size_t len = b(1) & 0x7F, at = 2;
    if (b(1) & 0x80) return std::nullopt;  // a server never masks
    if (len == 126 || len == 127) {
      size_t bytes = len == 126 ? 2 : 8;
      if (!need(2 + bytes)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = len << 8 | b(2 + i);
      at += bytes;
    }
    if (!need(at + len)) return std::nullopt;
    Frame f{b(0), in.substr(at, len), in.substr(0, at + len)};
    in.erase(0, at + len);
    return f;
  }
  // A masked frame, as a client sends it.
  void Send(unsigned char first, const std::string& payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    net::write(s, net::buffer(out));
  }
  // Gone at once, with a reset instead of a close.
  void Vanish() {
    s.set_option(net::socket_base::linger(true, 0));
    beast::error_code ec;
    s.close(ec);
  }
};

// The server's end of a peer's connection, found among this process's
// descriptors by its two ports.
int serverSideOf(int server_port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t a = sizeof local, b = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == server_port && ntohs(remote.sin_port) == peer_port) return fd;
  }
  return -1;
}

// A route that hands its socket to the test.
struct WriterFixture {
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::shared_ptr<WebSocket> ws;
  std::atomic<bool> heard{false};
  std::atomic<bool> closed{false};

  WriterFixture() {
    engine->GET("/ws", [this](Ctx& c) {
      auto up = Upgrade(c);
      if (!up) return;
      (*up)->Start({[this](std::string) { heard = true; },
                    [this](uint16_t, const Error&) { closed = true; }});
      std::lock_guard lock(mu);
      ws = *up;
    });
    server = std::make_unique<Server>(engine);
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    server->Serve();
  }
  // The socket once its handshake is done: the peer's first message is read
  // only then.
  std::shared_ptr<WebSocket> Socket(RawPeer& peer) {
    peer.Send(0x81, "hi");
    EXPECT_TRUE(vantrel::testing::WaitFor([&] { return heard.load(); }));
    std::shared_ptr<WebSocket> out;
    EXPECT_TRUE(vantrel::testing::WaitFor([&] {
      std::lock_guard lock(mu);
      out = ws;
      return out != nullptr;
    }));
    return out;
  }
};

// Header bytes by payload length: the shortest form each length allows.
TEST(WebSocketWriter, AFrameOnAnIdleSocketGoesOutWholeFromThePushingThread) {
  struct Case {
    size_t len;
    std::string head;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {5, "\x81\x05"},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  WriterFixture f;
  RawPeer peer(f.server->Port(), 0);
  EXPECT_NE(peer.head.find("101 Switching Protocols"), std::string::npos) << peer.head;
  EXPECT_EQ(peer.head.find("Sec-WebSocket-Extensions"), std::string::npos) << peer.head;
  auto ws = f.Socket(peer);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.len);
    std::string payload(tc.len, 'a' + tc.len % 26);
    std::atomic<bool> noticed{false};
    ASSERT_TRUE(ws->Push(payload, [&](bool ok) { noticed = ok; }));
    // Small frames fit the socket's buffer: out before Push returned.
    if (tc.len <= 4096) {
      EXPECT_TRUE(noticed);
    }
    auto got = peer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->wire, tc.head + payload);
    ASSERT_TRUE(vantrel::testing::WaitFor([&] { return ws->Queued() == 0; }));
  }
}

// Behind a frame that fills the socket's buffers, what comes next waits its
// turn: frames in order, each whole, notices in order once the peer reads.
TEST(WebSocketWriter, FramesBehindABlockedWrite) {
  enum class Then { kNothing, kPing, kClose, kPeerCloses, kVanish };
  struct Case {
    const char* name;
    size_t queued;  // small frames pushed behind the big one
    Then then;
  } cases[] = {
      {"the blocked frame alone", 0, Then::kNothing},
      {"frames behind a write in flight", 3, Then::kNothing},
      {"a ping answered between data frames", 3, Then::kPing},
      {"a close after the queued frames", 3, Then::kClose},
      {"the peer's close ahead of the queued frames", 3, Then::kPeerCloses},
      {"the peer gone", 3, Then::kVanish},
  };
  constexpr size_t kBig = 1 << 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriterFixture f;
    RawPeer peer(f.server->Port(), 4096);
    auto ws = f.Socket(peer);
    int fd = serverSideOf(f.server->Port(), peer.LocalPort());
    ASSERT_GE(fd, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    std::mutex mu;
    std::vector<std::pair<std::string, bool>> notices;
    auto notice = [&](std::string name) {
      return [&, name](bool ok) {
        std::lock_guard lock(mu);
        notices.emplace_back(name, ok);
      };
    };
    auto noticed = [&] {
      std::lock_guard lock(mu);
      return notices.size();
    };
    const std::string big(kBig, 'B');
    ASSERT_TRUE(ws->Push(big, notice("big")));
    // The socket would block: the rest goes from the strand.
    EXPECT_EQ(noticed(), 0u);
    EXPECT_EQ(ws->Queued(), 1u);
    std::vector<std::string> sent = {big};
    for (size_t i = 0; i < tc.queued; ++i) {
      sent.push_back("m" + std::to_string(i));
      ASSERT_TRUE(ws->Push(sent.back(), notice(sent.back())));
    }
    EXPECT_EQ(noticed(), 0u);
    EXPECT_EQ(ws->Queued(), 1 + tc.queued);

    if (tc.then == Then::kVanish) {
      peer.Vanish();
      ASSERT_TRUE(vantrel::testing::WaitFor([&] { return f.closed.load(); }));
      EXPECT_TRUE(ws->Gone());
      EXPECT_FALSE(ws->Push("late"));
      std::lock_guard lock(mu);
      ASSERT_EQ(notices.size(), sent.size());
      for (const auto& [name, ok] : notices) EXPECT_FALSE(ok) << name;
      continue;
    }
    if (tc.then == Then::kPeerCloses) {
      // The reply goes right behind the write under way (the big frame, and
      // the small ones if they joined its batch); nothing follows it.
      peer.Send(0x88, std::string("\x03\xe8", 2));
      ASSERT_TRUE(vantrel::testing::WaitFor([&] { return ws->Gone(); }));
      EXPECT_FALSE(ws->Push("late"));
      std::vector<std::string> data;
      std::optional<RawPeer::Frame> got;
      while ((got = peer.Next()) && got->first == 0x81) data.push_back(got->payload);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->wire, std::string("\x88\x02\x03\xe8", 4));
      ASSERT_FALSE(data.empty());
      EXPECT_EQ(data, std::vector<std::string>(sent.begin(), sent.begin() + data.size()));
      EXPECT_FALSE(peer.Next());
      EXPECT_TRUE(peer.in.empty());
      beast::error_code ec;
      peer.s.shutdown(tcp::socket::shutdown_send, ec);
      ASSERT_TRUE(vantrel::testing::WaitFor([&] { return f.closed.load(); }));
      ASSERT_TRUE(vantrel::testing::WaitFor([&] { return noticed() == sent.size(); }));
      // A notice says true for exactly the frames that arrived.
      std::lock_guard lock(mu);
      for (const auto& [name, ok] : notices) {
        bool arrived = name == "big" || std::find(data.begin(), data.end(), name) != data.end();
        EXPECT_EQ(ok, arrived) << name;
      }
      continue;
    }
    if (tc.then == Then::kPing) peer.Send(0x89, "p1");
    if (tc.then == Then::kClose) ws->Close(4000, "bye", std::chrono::minutes(2));

    // Data frames in order, each whole; a pong only between them.
    std::vector<std::string> data;
    int pongs = 0;
    while (data.size() < sent.size()) {
      auto got = peer.Next();
      ASSERT_TRUE(got) << data.size();
      if (got->first == 0x8A) {
        EXPECT_EQ(got->payload, "p1");
        pongs++;
        continue;
      }
      EXPECT_EQ(got->first, 0x81);
      data.push_back(got->payload);
    }
    EXPECT_EQ(data, sent);
    if (tc.then == Then::kPing) {
      // The pong may also come after the last data frame.
      if (pongs == 0) {
        auto got = peer.Next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->wire, "\x8a\x02p1");
      }
    } else {
      EXPECT_EQ(pongs, 0);
    }
    if (tc.then == Then::kClose) {
      auto got = peer.Next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->wire, std::string("\x88\x05\x0f\xa0", 4) + "bye");
      EXPECT_FALSE(ws->Push("late"));
      peer.Send(0x88, std::string("\x0f\xa0", 2));
      // Nothing after the close frame: the stream ends there.
      EXPECT_FALSE(peer.Next());
      EXPECT_TRUE(peer.in.empty());
      // The server's teardown waits for our end as well.
      beast::error_code ec;
      peer.s.shutdown(tcp::socket::shutdown_send, ec);
      EXPECT_TRUE(vantrel::testing::WaitFor([&] { return f.closed.load(); }));
    }
    ASSERT_TRUE(vantrel::testing::WaitFor([&] { return noticed() == sent.size(); }));
    std::lock_guard lock(mu);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(notices[i].first, sent[i].size() == kBig ? "big" : sent[i]);
      EXPECT_TRUE(notices[i].second) << notices[i].first;
    }
  }
}

}  // namespace
}  // namespace vantrel::server::engine
