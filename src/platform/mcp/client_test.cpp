/*
 * Exercises the MCP client end to end through its three transports, against servers the tests
 * start themselves. For the stdio cases a client launches this same binary as a child, with the
 * script to play named in its environment. Small helpers open the connection, run the handshake
 * and turn a tool call's outcome into one string that can be compared. The tests then check
 * answers, failure texts, deadlines, both ways of closing, session removal over HTTP and the
 * endpoint rule of the SSE transport. A call is only meaningful once the start and the handshake
 * have succeeded, so the tests assert those first.
 */
#include "platform/mcp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/mcp/adapter.h"
#include "testing/fake_mcp_server.h"
#include "testing/loopback_http_server.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::mcp {
namespace {

using namespace std::chrono_literals;

// The test binary doubles as the scripted server.
const bool kServing = vantrel::testing::RunFakeMCPServerIfAsked();

// log: the fake's record of its starts and calls.
std::unique_ptr<Client> fakeClient(const std::string& script, const std::string& log = "") {
  StdioOptions opts{.command = vantrel::testing::SelfExecutable(),
                    .env = {"VANTREL_FAKE_MCP=" + script}};
  // Added only when a log is wanted, so that tests which don't read the server's record leave the
  // variable unset in the entries they pass.
  if (!log.empty()) opts.env.push_back("VANTREL_FAKE_MCP_LOG=" + log);
  return std::make_unique<Client>(NewStdioTransport(std::move(opts)));
}

InitializeRequest hello() { return InitializeRequest{.client_info = {"vantrel", "1.0.0"}}; }

// One context covers both the start and the handshake, so limit bounds their sum. With a limit of
// 3s, a start that took 1s leaves 2s for Initialize. A failed start returns at once and its error
// is what the caller sees.
Result<InitializeResult> startAndInit(Client& c, std::chrono::seconds limit = 30s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  TRY(c.Start(ctx));
  auto r = c.Initialize(ctx, hello());
  cancel();
  return r;
}

// Keeps three outcomes apart in one string: a call that failed starts with "error: ", a result the
// server flagged as an error starts with "isError: ", and a plain result is just its text.
std::string callText(Client& c, const std::string& tool, const ojson& args = ojson::object()) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto r = c.CallTool(ctx, tool, args);
  cancel();
  if (!r) return "error: " + r.error().Message();
  return (r->is_error ? "isError: " : "") + r->Text();
}

TEST(MCPClientTest, StdioListsEveryPageAndCallsTools) {
  ASSERT_FALSE(kServing);
  auto c = fakeClient("tools");
  auto init = startAndInit(*c);
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->protocol_version, "2025-06-18");
  EXPECT_EQ(init->server_info.name, "fake");

  auto tools = c->ListAllTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "crash", "pid", "hang"}));
  // The exact text matters: keys sorted by name would put "properties" before "type", so this also
  // shows that the schema keeps its key order.
  EXPECT_EQ(
      (*tools)[0].input_schema.dump(),
      R"({"type":"object","properties":{"message":{"type":"string","description":"what to send"}}})");

  // Non-ASCII letters and the characters < & > must come back as they went out, not as escapes.
  EXPECT_EQ(callText(*c, "echo", {{"message", "héllo <&>"}}), R"({"message":"héllo <&>"})");
  EXPECT_EQ(callText(*c, "fail"), "isError: it failed");
  // An unknown tool is answered with a JSON-RPC error, so it takes the "error: " form, unlike
  // "fail", whose result arrives and is merely flagged.
  EXPECT_EQ(callText(*c, "nope"), "error: MCP error -32602: Unknown tool: nope");

  // Concurrent calls each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Thread 3 expects
    // exactly {"message":"3"}, so an answer matched to the wrong request id would not be counted.
    threads.emplace_back([&, i] {
      if (callText(*c, "echo", {{"message", std::to_string(i)}}) ==
          R"({"message":")" + std::to_string(i) + R"("})")
        right.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
}

TEST(MCPClientTest, FailuresComeBackAsErrors) {
  // A case with a tool gets through the handshake and breaks in the call, so its text carries
  // callText's "error: ". A case without one breaks in the handshake, and its text is the bare
  // message of the error.
  struct Case {
    const char* name;
    const char* script;
    const char* tool;  // called after a good handshake; nullptr: the handshake fails
    std::string want;  // start of the error text
  } cases[] = {
      {"server exits mid-call", "tools", "crash",
       "error: MCP server process exited: exit status 3"},
      {"not JSON", "garbage", nullptr, "invalid JSON-RPC message from MCP server: invalid JSON"},
      {"too large", "huge", nullptr, "message from MCP server exceeds the limit of 16777216 bytes"},
      {"never answers", "silent", nullptr, "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = fakeClient(tc.script);
    // Only the server that never answers waits out its (short) limit.
    auto init = startAndInit(*c, std::string(tc.script) == "silent" ? 3s : 60s);
    if (!tc.tool) {
      ASSERT_FALSE(init);
      // Only the beginning is compared, since details may follow it. The limit in the "too large"
      // text is kMaxMessageBytes: 16 << 20 = 16777216.
      EXPECT_EQ(init.error().Message().substr(0, tc.want.size()), tc.want)
          << init.error().Message();
      continue;
    }
    ASSERT_TRUE(init) << init.error().Message();
    EXPECT_EQ(callText(*c, tc.tool).substr(0, tc.want.size()), tc.want);
    // The client stays failed; nothing hangs.
    EXPECT_EQ(callText(*c, "echo").substr(0, tc.want.size()), tc.want);
  }
  // A program that cannot be started.
  Client missing(NewStdioTransport({.command = "/nonexistent/mcp-server"}));
  auto st = missing.Start(Context::Background());
  ASSERT_FALSE(st);
  // The error must name the command, which is what someone with a wrong setting needs to see.
  EXPECT_NE(st.error().Message().find("/nonexistent/mcp-server"), std::string::npos);
}

TEST(MCPClientTest, CallsEndWithTheirContextAndWithClose) {
  auto c = fakeClient("tools");
  ASSERT_TRUE(startAndInit(*c));
  {
    // The server never answers "hang" in this time, so the call can only end through its 300ms
    // deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto r = c->CallTool(ctx, "hang", ojson::object());
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();
  }
  // The client is still good after a caller gave up.
  EXPECT_EQ(callText(*c, "echo"), "{}");

  auto pid_text = callText(*c, "pid");
  int pid = std::atoi(pid_text.c_str());
  ASSERT_GT(pid, 0) << pid_text;
  // Closes from a second thread while the main one is blocked in a call with no deadline. If Close
  // did not fail pending calls, the test would hang here.
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    c->Close();
  });
  auto r = c->CallTool(Context::Background(), "hang", ojson::object());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp client closed");
  // The join above means that Close has returned, and by then the child must be ended and reaped,
  // so its absence is checked without waiting.
  EXPECT_TRUE(vantrel::testing::ProcessGone(pid));
  EXPECT_EQ(callText(*c, "echo"), "error: mcp client closed");
}

TEST(MCPClientTest, CloseWhenIdleWaitsForTheCallInFlight) {
  vantrel::testing::TempDir tmp("mcp-idle");
  const std::string log = tmp / "server.log";
  auto c = fakeClient("tools", log);
  ASSERT_TRUE(startAndInit(*c));
  int pid = std::atoi(callText(*c, "pid").c_str());
  ASSERT_GT(pid, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread gets its own copy of the context; the cancel below must still reach it, as nothing
  // else ends this call.
  std::thread call([&, ctx = ctx] { (void)c->CallTool(ctx, "hang", ojson::object()); });
  // Wait until the server has the call, then retire the client.
  for (int i = 0; i < 1500; ++i) {
    // Retiring the client before the call was in flight would close it at once and prove nothing.
    // The loop polls for up to 1500 x 20ms = 30s, and the check after it fails if the entry never
    // came.
    if (vantrel::testing::ReadFile(log).find("call hang\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(vantrel::testing::ReadFile(log).find("call hang\n"), std::string::npos);
  c->CloseWhenIdle();
  EXPECT_FALSE(c->Closed());
  EXPECT_FALSE(vantrel::testing::ProcessGone(pid));
  // Retired but not yet closed: new calls are refused while the old one keeps the server alive.
  EXPECT_EQ(callText(*c, "echo"), "error: mcp client closed");
  cancel();
  call.join();
  // The last call closes the client as it ends, so this already holds when the thread has been
  // joined.
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(vantrel::testing::WaitGone(pid));
}

TEST(MCPClientTest, StreamableHTTPKeepsTheSessionAndDeletesIt) {
  vantrel::testing::FakeMCPHTTPServer server;
  auto c = std::make_shared<Client>(NewStreamableHTTPTransport(server.URL()));
  ASSERT_TRUE(startAndInit(*c));
  auto tools = GetTools(Context::Background(), c);
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 5u);
  auto echo = std::dynamic_pointer_cast<agentkit::InvokableTool>((*tools)[0]);
  ASSERT_TRUE(echo);
  auto info = echo->Info(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->name, "echo");
  EXPECT_EQ((*info)->desc, "echoes its arguments");
  auto out = echo->InvokableRun(Context::Background(), R"({"message":"hi"})");
  ASSERT_TRUE(out.ok()) << out.error->Message();
  // The adapter passes on the whole result object as JSON, so the echoed arguments appear as an
  // escaped string within it.
  EXPECT_EQ(out.output, R"({"content":[{"type":"text","text":"{\"message\":\"hi\"}"}]})");
  auto fail = std::dynamic_pointer_cast<agentkit::InvokableTool>((*tools)[1]);
  // Empty arguments are accepted: the call gets as far as the tool's own failure, which the
  // adapter turns into an error.
  auto failed = fail->InvokableRun(Context::Background(), "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->Message(), "MCP tool fail returned an error: it failed");
  auto bad = echo->InvokableRun(Context::Background(), "{not json");
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(bad.error->Message().rfind("invalid arguments for MCP tool echo: ", 0), 0u);

  EXPECT_EQ(server.Deletes(), 0u);
  c->Close();
  // Close sends the DELETE before it returns, so the count can be read right away.
  EXPECT_EQ(server.Deletes(), 1u);
}

TEST(MCPClientTest, SSEEndpointMustStayOnTheStreamsOrigin) {
  struct Case {
    const char* endpoint;
    std::string want;  // "" when the start succeeds
  } cases[] = {
      {"http://elsewhere.example/message", "is not on the server's origin"},
      {"/message?sessionId=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    vantrel::testing::LoopbackHTTPServer server([&](const vantrel::testing::RawRequest&,
                                                    vantrel::testing::RawConn& conn) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      // The second endpoint is resolved against the origin of the /sse URL and accepted. Start
      // succeeds even if the stream ends straight after the event, because it looks at the
      // endpoint before the end.
      conn.Write(std::string("event: endpoint\ndata: ") + c.endpoint + "\n\n");
      return false;
    });
    Client client(NewSSETransport(server.URL() + "/sse"));
    auto st = client.Start(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace vantrel::platform::mcp
