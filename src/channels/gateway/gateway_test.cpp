/*
 * Runs Session against a fake gateway and checks the greetings, connection counts, close codes,
 * errors and log lines that result. TestProtocol supplies a minimal protocol and records each
 * greeting. Where Run has a thread of its own, the tests wait for an observed state before the
 * next step and read the RunEnd only after the join.
 */
#include "channels/gateway/gateway.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "testing/fake_gateway.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantrel::channels::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::WaitFor;

// A gateway that identifies with op 2, resumes with op 6 and waits for READY
// only after identify.
struct TestProtocol : Protocol {
  std::string url;
  // Guards greets, which the session's thread appends to while the test polls it.
  std::mutex mu;
  std::vector<bool> greets;  // resume or not, one per greeting

  Result<std::string> URL(Session&, bool) override { return url; }
  Result<bool> Greet(Session& s, bool resume) override {
    {
      std::lock_guard lock(mu);
      greets.push_back(resume);
    }
    if (auto st = s.Write(json{{"op", resume ? 6 : 2}}.dump()); !st) {
      return tl::unexpected(st.error());
    }
    // The fake answers only identify, so waiting for READY after a resume would run into the hello
    // timeout.
    return !resume;
  }
  bool OnPayload(Session& s, int op, const json& j, const json&) override {
    if (op == 0 && j.value("t", "") == "READY") {
      s.ready = true;
      return true;
    }
    if (op == 7) {
      s.reconnect = true;
      return true;
    }
    return false;
  }
  std::vector<bool> Greets() {
    std::lock_guard lock(mu);
    return greets;
  }
};

class GatewaySessionTest : public ::testing::Test {
 protected:
  GatewaySessionTest() { log::ResetForTest(log_); }
  // Runs before tmp_ is destroyed, so the log is reset while its directory still exists.
  ~GatewaySessionTest() override { log::ResetForTest(); }

  // Answers identify with READY.
  static FakeGateway::Handler readyOnIdentify() {
    return [](testing::WSPeer& peer, const json& payload) {
      if (payload.value("op", -1) == 2) {
        peer.Write(json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", json::object()}}.dump());
      }
      return true;
    };
  }
  // The 10 s is a bound that passing tests don't wait out, and the 1 ms back-off keeps reconnects
  // quick. 4004 is the one code that counts as a refusal.
  Options options() {
    Options o;
    o.name = "test";
    o.hello_timeout = 10s;
    o.reconnect_delay = 1ms;
    o.auth_closes = {4004};
    o.auth_close_log_suffix = ", not reconnecting";
    return o;
  }
  std::string logText() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Must stay above log_, whose initializer uses it.
  testing::TempDir tmp_{"gateway"};
  std::string log_ = tmp_ / "gateway.log";
  TestProtocol protocol_;
};

TEST_F(GatewaySessionTest, ReconnectsWithResumeUntilTheGatewayRefusesTheBot) {
  FakeGateway fake({}, readyOnIdentify());
  protocol_.url = fake.URL();
  Session s(options(), protocol_, Context::Background());
  // Connects on the test's thread before the other one starts, so Run(true) goes straight to
  // pumping and its first reconnect already resumes.
  ASSERT_TRUE(s.Connect(false));
  EXPECT_TRUE(s.ready);

  RunEnd end;
  std::thread run([&] { end = s.Run(true); });
  // Asked for a new connection, then a dropped one: each is replaced and
  // resumed, the old one closed with 4000 so that it may be resumed.
  fake.SendRaw(R"({"op":7})");
  // Connected() alone could still be true of the old connection; the second greeting shows that
  // the new one was reached.
  ASSERT_TRUE(WaitFor([&] { return protocol_.Greets().size() == 2 && fake.Connected(); }));
  // Code 0 is not among the auth closes, so this counts as a lost connection and is retried.
  fake.EndSession(0);
  ASSERT_TRUE(WaitFor([&] { return protocol_.Greets().size() == 3 && fake.Connected(); }));
  // The refusal alone must end Run, or the join would hang: nothing cancels this session.
  fake.EndSession(4004);
  run.join();

  EXPECT_EQ(protocol_.Greets(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(fake.Connections(), 3u);
  ASSERT_FALSE(fake.ClientCloses().empty());
  // Only the first close is checked: it answers op 7, while the gateway itself ended the two later
  // connections.
  EXPECT_EQ(fake.ClientCloses()[0], 4000);
  // Worded by Run after Pump, so it lacks the "test: " that a refusal during Connect carries.
  EXPECT_EQ(end.error, "gateway closed the session (4004): authentication failed");
  EXPECT_FALSE(end.thrown);
  std::string log = logText();
  for (const char* line : {
           "[test] gateway asked for a new session\n",
           "[test] gateway connection lost (0): ",
           "[test] gateway closed the session (4004): authentication failed, not reconnecting\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Each case stops the handshake at a different point and expects Connect to fail with its own
// message. The handler never answers, so where hello is sent the identify goes out and the wait
// for READY runs out.
TEST_F(GatewaySessionTest, ConnectFailsWithinItsBounds) {
  struct Case {
    const char* name;
    bool send_hello;
    int close_code;  // the gateway closes at once; 0: it stays silent
    std::string closed_before_hello;
    std::string want;
  };
  const Case cases[] = {
      {"no hello", false, 0, "", "test: gateway: no hello"},
      {"a refusal, as a closed session", false, 4004, "",
       "test: gateway closed the session (4004): authentication failed"},
      {"a refusal, worded before hello", false, 4004, "closed before hello",
       "test: gateway closed before hello (4004): "},
      {"no ready", true, 0, "", "test: gateway: no ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway fake({.send_hello = c.send_hello},
                     [](testing::WSPeer&, const json&) { return true; });
    protocol_.url = fake.URL();
    Options o = options();
    // Short because the two silent cases wait all of it.
    o.hello_timeout = 200ms;
    o.closed_before_hello = c.closed_before_hello;
    Session s(std::move(o), protocol_, Context::Background());
    // Dialed separately so that the gateway can close before Connect reads anything; Connect then
    // uses this connection instead of dialing.
    ASSERT_TRUE(s.Dial(false));
    if (c.close_code) {
      // The fake must have the connection before it can end it.
      ASSERT_TRUE(WaitFor([&] { return fake.Connected(); }));
      fake.EndSession(c.close_code);
    }
    auto st = s.Connect(false);
    ASSERT_FALSE(st);
    // A match at position 0 means the message starts with want; the text after the code in the
    // third case is left open.
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
}

// The fake closes on the first payload it gets, the identify, so the refusal arrives while Connect
// waits for READY. Run must then stop after one connection, with Connect's own error.
TEST_F(GatewaySessionTest, ARefusalWhileConnectingEndsTheRunWithoutRetrying) {
  FakeGateway fake({}, [](testing::WSPeer& peer, const json&) {
    peer.Close(4004);
    return false;
  });
  protocol_.url = fake.URL();
  Session s(options(), protocol_, Context::Background());
  RunEnd end = s.Run(false);
  EXPECT_EQ(end.error, "test: gateway closed the session (4004): authentication failed");
  EXPECT_EQ(fake.Connections(), 1u);
}

TEST_F(GatewaySessionTest, CancelEndsTheRunAndClosesTheSession) {
  FakeGateway fake({.heartbeat_interval_ms = 100}, readyOnIdentify());
  protocol_.url = fake.URL();
  Session s(options(), protocol_, Context::Background());
  // A value Run would not produce, so the empty error below proves that Run returned and set it.
  RunEnd end{"not yet"};
  std::thread run([&] { end = s.Run(false); });
  // Beats go out only once the session pumps.
  ASSERT_TRUE(WaitFor([&] { return fake.Heartbeats() >= 1; }));
  s.Cancel();
  run.join();
  EXPECT_EQ(end.error, "");
  // Polled because the fake may note the close after Run returns. Comparing the whole list also
  // shows that no 4000 was sent before it.
  EXPECT_TRUE(WaitFor([&] { return fake.ClientCloses() == std::vector<int>{1000}; }));
  EXPECT_EQ(fake.Connections(), 1u);
}

}  // namespace
}  // namespace vantrel::channels::gateway
