#include "platform/wss/wss.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/loopback_ws_server.h"
#include "testing/tinyproxy.h"
#include "testing/wait.h"

namespace vantrel::platform::wss {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackWSServer;
using testing::WSPeer;

// Echoes every message until the client closes.
void echo(WSPeer& peer) {
  while (!peer.Ended()) {
    if (auto m = peer.Read(50ms)) peer.Write(*m);
  }
}

TEST(WssConn, EchoesOverPlainAndTLS) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
    SCOPED_TRACE(c.name);
    LoopbackWSServer server(echo, c.tls);
    auto conn = Conn::Dial({.url = server.URL() + "/gw?v=10", .ca_file = server.CAFile()});
    ASSERT_TRUE(conn) << conn.error().Message();
    for (const std::string& msg :
         std::vector<std::string>{"hello", std::string(100000, 'x'), "{\"op\":1}"}) {
      ASSERT_TRUE((*conn)->Write(msg));
      ReadResult r = (*conn)->Read(10s);
      ASSERT_EQ(r.status, ReadStatus::kMessage) << r.error;
      EXPECT_EQ(r.data, msg);
    }
    (*conn)->Close(1000);
  }
}

TEST(WssConn, RefusesPeersItCannotTrust) {
  LoopbackWSServer server(echo, true);
  LoopbackWSServer other(echo, true);
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    std::string want;
  };
  const Case cases[] = {
      {"another CA", server.URL(), other.CAFile(), "TLS handshake"},
      // The certificate names 127.0.0.1 and localhost, not this address.
      {"wrong name", "wss://127.0.0.2:" + std::to_string(server.Port()), server.CAFile(), ""},
      {"missing CA file", server.URL(), "/nonexistent/ca.pem", "CA file"},
      {"bad scheme", "http://127.0.0.1:1", "", "scheme http not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn::Dial({.url = c.url, .ca_file = c.ca_file, .timeout = 10s});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
  }
}

TEST(WssConn, ReportsTheEndOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(WSPeer&)> script;
    int want_code;
  };
  const Case cases[] = {
      {"peer closes with a code",
       [](WSPeer& p) {
         p.Read(10s);
         p.Close(4004);
       },
       4004},
      {"peer drops",
       [](WSPeer& p) {
         p.Read(10s);
         p.Drop();
       },
       0},
      {"frame over the cap",
       [](WSPeer& p) {
         p.Read(10s);
         p.Write(std::string(kMaxMessageBytes + 1, 'a'));
         while (!p.Ended()) p.Read(50ms);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWSServer server(c.script);
    auto conn = Conn::Dial({.url = server.URL()});
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write("go"));
    ReadResult r = (*conn)->Read(30s);
    EXPECT_EQ(r.status, ReadStatus::kClosed);
    EXPECT_EQ(r.close_code, c.want_code);
  }
}

TEST(WssConn, TimesOutAndIsInterruptedFromAnotherThread) {
  std::atomic<int> client_code{-1};
  LoopbackWSServer server([&](WSPeer& p) {
    while (!p.Ended()) p.Read(50ms);
    client_code = p.ClientCloseCode();
  });
  auto conn = Conn::Dial({.url = server.URL()});
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Read(1ms).status, ReadStatus::kTimeout);
  std::thread stopper([&] { (*conn)->Interrupt(); });
  EXPECT_EQ((*conn)->Read(60s).status, ReadStatus::kInterrupted);
  stopper.join();
  // An interrupted connection still closes politely.
  (*conn)->Close(1000);
  EXPECT_TRUE(testing::WaitFor([&] { return client_code.load() == 1000; }));
}

TEST(WssConn, TunnelsThroughAnHTTPProxy) {
  LoopbackWSServer server(echo, true);
  testing::Tinyproxy proxy({server.Port()});
  ASSERT_TRUE(proxy.Ready());
  struct Case {
    const char* name;
    std::string proxy_url;
    bool works;
  };
  const Case cases[] = {
      {"CONNECT to an allowed port", proxy.URL(), true},
      // A refusal names the proxy without its password.
      {"no proxy there", "http://user:secret@127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Conn::Dial({.url = server.URL(),
                            .ca_file = server.CAFile(),
                            .proxy_url = c.proxy_url,
                            .timeout = 10s});
    if (!c.works) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message().find("secret"), std::string::npos);
      EXPECT_NE(conn.error().Message().find("user:***@"), std::string::npos)
          << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write("through"));
    ReadResult r = (*conn)->Read(10s);
    ASSERT_EQ(r.status, ReadStatus::kMessage) << r.error;
    EXPECT_EQ(r.data, "through");
    (*conn)->Close(1000);
  }
  // A port the proxy does not allow is refused by it.
  LoopbackWSServer other(echo);
  auto refused = Conn::Dial({.url = other.URL(), .proxy_url = proxy.URL(), .timeout = 10s});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("proxy CONNECT refused: 403"), std::string::npos)
      << refused.error().Message();
}

TEST(WssMaskURL, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user@proxy:1", "http://user@proxy:1"},
      {"http://proxy:1/a@b", "http://proxy:1/a@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURL(in), want) << in;
}

// Stop interrupts a connection whose thread may be in the middle of a write
// (a heartbeat, say): the frame still goes out, and the close frame after it.
TEST(WssConn, AnInterruptedWriteFinishesAndTheCloseStillArrives) {
  const std::string beat = R"({"d":null,"op":1})";
  std::mutex mu;
  std::string got;
  std::atomic<int> code{0};
  LoopbackWSServer server([&](WSPeer& peer) {
    while (!peer.Ended()) {
      if (auto m = peer.Read(50ms)) {
        std::lock_guard lock(mu);
        got = *m;
      }
    }
    code = peer.ClientCloseCode();
  });
  auto conn = Conn::Dial({.url = server.URL()});
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->Interrupt();
  EXPECT_EQ((*conn)->Read(10s).status, ReadStatus::kInterrupted);
  ASSERT_TRUE((*conn)->Write(beat));
  (*conn)->Close(1000);
  EXPECT_TRUE(testing::WaitFor([&] { return code == 1000; })) << code;
  std::lock_guard lock(mu);
  EXPECT_EQ(got, beat);
}

}  // namespace
}  // namespace vantrel::platform::wss
