
/*
 * Exercises the session endpoints and the /ws chat from the outside. The endpoint test hands
 * requests straight to an engine through RouteCall, while the chat tests listen on a loopback
 * port, connect a WSClient and let a scripted model play the agent. Runner factories, the runner
 * cache and the socket registry are shared by the whole process, so a chat test installs its
 * factories and clears the cache before its first chat frame, then empties both at the end.
 * Besides the frames, the tests check the history, metadata and folders left in a temporary app
 * folder.
 */
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <cstdlib>
#include <filesystem>

#include "common/appdir.h"
#include "common/fs.h"
#include "eventlog/manager.h"
#include "eventlog/session_files.h"
#include "platform/agentkit/model_agent.h"
#include "server/engine/server.h"
#include "server/handler/route_call.h"
#include "server/handler/sessions.h"
#include "server/handler/ws.h"
#include "testing/app_dir.h"
#include "testing/builder_support.h"
#include "testing/scripted_model.h"
#include "testing/wait.h"
#include "testing/ws_client.h"
#include "tools/approval/approval.h"
#include "tools/ask/ask.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {
namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::WSClient;

// The edges are what count here. "channel_" is 8 bytes, so 193 more make 201, one over the limit
// of 200. The id ending in "g" has the length of a UUID but not its hex digits. Dots are fine
// inside a channel id, so "channel_../x" fails on its slash. "vantrel_scheduler" is accepted as an
// exact name, and one more character spoils it.
TEST(SessionIDs, Validation) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"channel_discord_42", true},
      {"channel_qq_a.b:c@d-e", true},
      {"vantrel_scheduler", true},
      {"vantrel_scheduler2", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"channel_", false},
      {"channel_" + std::string(193, 'x'), false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"channel_../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(turn::validateSessionID(c.id), c.ok) << c.id;
}

// Two sessions run through the whole test: id, made first with neither title nor messages, and
// id2, made second with a long title and 120 messages. The later list checks depend on that order
// of creation.
TEST(SessionEndpoints, CreateListPageRenameAgentDelete) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("handler", {.load_config = false}));
  engine::Engine e;
  RegisterRoutes(e);

  // No body at all is an error, whereas the "{}" sent further down is a valid request for a
  // session with a generated id.
  EXPECT_EQ(RouteCall(e, "POST", "/api/vantrel/sessions")["message"], "invalid request body");
  for (std::string bad : std::vector<std::string>{".", "..", "a/b", std::string(300, 'a')}) {
    // Sent in the body, "a/b" does reach the id check and gets 400 like the others; only in a path
    // does its slash change the route.
    auto r = RouteCall(e, "POST", "/api/vantrel/sessions", json{{"session_id", bad}}.dump());
    EXPECT_EQ(r["_status"], 400) << bad;
    EXPECT_EQ(r["message"], "invalid session ID");
    // "a/b" is two path segments: no route matches, so it never names a folder.
    EXPECT_EQ(RouteCall(e, "DELETE",
                        "/api/vantrel/sessions/" + (bad == "a/b" ? "a%2Fb" : bad))["_status"],
              bad == "a/b" ? 404 : 400)
        << bad;
  }
  // With no session_id given the server makes one, and 36 characters is the length of a UUID.
  auto created = RouteCall(e, "POST", "/api/vantrel/sessions", "{}");
  std::string id = created["data"]["session_id"];
  EXPECT_EQ(created["data"]["message"], "session created");
  EXPECT_EQ(id.size(), 36u);

  std::string title;
  // Each of these characters takes 3 bytes in UTF-8, so the title comes to 180 bytes, which is
  // long enough to be shortened in the list.
  for (int i = 0; i < 60; ++i) title += "汉";
  std::string id2 = "123e4567-e89b-12d3-a456-426614174000";
  RouteCall(e, "POST", "/api/vantrel/sessions", json{{"session_id", id2}, {"title", title}}.dump());
  // The repeat carries no title, and the list below still shows the first one, so creating an
  // existing session must not overwrite it.
  auto again = RouteCall(e, "POST", "/api/vantrel/sessions", json{{"session_id", id2}}.dump());
  EXPECT_EQ(again["data"]["message"], "session already exists");

  // 120 messages, read page by page.
  eventlog::HistoryRecorder rec;
  // The number in each text is the message's position, so the first text on a page tells where
  // that page starts.
  for (int i = 0; i < 120; ++i) rec.RecordUserInput("m" + std::to_string(i), {});
  rec.FinalizeCurrent();
  ASSERT_TRUE(rec.SaveToFile(eventlog::SessionDir(id2) + "/history.jsonl"));
  // "first" is the position of the page's first message and "next" the expected next_before. With
  // 120 messages, limit=50 covers 70 to 119 and hands back 70; before=70 then covers 20 to 69, and
  // before=20 has only 20 left, so the start stops at 0. A "before" past the end counts as 120,
  // and limit=0 means no limit. Rows with status 400 use only the query and the status.
  struct Page {
    std::string query;
    int status, first, count;
    bool more;
    int next;
  } pages[] = {
      {"", 200, 0, 120, false, 0},
      {"?limit=50", 200, 70, 50, true, 70},
      {"?before=70&limit=50", 200, 20, 50, true, 20},
      {"?before=20&limit=50", 200, 0, 20, false, 0},
      {"?before=500&limit=0", 200, 0, 120, false, 0},
      {"?before=-1", 400, 0, 0, false, 0},
      {"?limit=x", 400, 0, 0, false, 0},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    auto r = RouteCall(e, "GET", "/api/vantrel/sessions/" + id2 + p.query);
    ASSERT_EQ(r["_status"], p.status);
    if (p.status != 200) {
      EXPECT_EQ(r["message"], p.query == "?limit=x" ? "invalid limit" : "invalid before");
      continue;
    }
    auto& d = r["data"];
    EXPECT_EQ(d["messages_total"], 120);
    ASSERT_EQ(d["messages"].size(), static_cast<size_t>(p.count));
    EXPECT_EQ(d["messages"][0]["events"][0]["content"], "m" + std::to_string(p.first));
    EXPECT_EQ(d["history_has_more"], p.more);
    EXPECT_EQ(d["next_before"], p.next);
    EXPECT_EQ(d["artifacts"], json::array());
  }

  auto listed = RouteCall(e, "GET", "/api/vantrel/sessions")["data"]["sessions"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["session_id"], id2);  // newest first
  // The cut is counted in bytes: 150 bytes are exactly 50 of the 3-byte characters, so no
  // character is split before the dots.
  EXPECT_EQ(listed[0]["title"], title.substr(0, 150) + "...");
  EXPECT_EQ(listed[1]["status"], "idle");
  EXPECT_EQ(listed[1]["size"], 0);
  EXPECT_EQ(listed[1]["active_task"], false);

  auto renamed = RouteCall(e, "POST", "/api/vantrel/sessions/rename",
                           json{{"session_id", id}, {"title", title}}.dump());
  EXPECT_EQ(renamed["data"]["message"], "session renamed");
  // A rename without a title is refused rather than taken as clearing it.
  EXPECT_EQ(RouteCall(e, "POST", "/api/vantrel/sessions/rename",
                      json{{"session_id", id}}.dump())["_status"],
            400);
  auto agent = RouteCall(e, "POST", "/api/vantrel/sessions/agent",
                         json{{"session_id", id}, {"current_agent", "coder"}}.dump());
  EXPECT_EQ(agent["data"]["current_agent"], "coder");
  // A separate GET shows that the agent was stored with the session and not merely echoed by the
  // update.
  auto got = RouteCall(e, "GET", "/api/vantrel/sessions/" + id)["data"];
  EXPECT_EQ(got["current_agent"], "coder");
  EXPECT_EQ(got["messages"], json::array());

  // With metadata that does not parse, the delete answers 404 and must leave the folder alone.
  // This has to come after every other use of id2, whose metadata is broken from here on.
  ASSERT_TRUE(fs::AtomicWriteFile(eventlog::SessionDir(id2) + "/metadata.json", "{broken"));
  EXPECT_EQ(RouteCall(e, "DELETE", "/api/vantrel/sessions/" + id2)["_status"], 404);
  EXPECT_TRUE(std::filesystem::exists(eventlog::SessionDir(id2)));
  EXPECT_EQ(RouteCall(e, "DELETE", "/api/vantrel/sessions/" + id)["data"]["message"],
            "session deleted");
  EXPECT_FALSE(std::filesystem::exists(eventlog::SessionDir(id)));
  EXPECT_EQ(RouteCall(e, "GET", "/api/vantrel/sessions/" + id)["_status"], 404);
}

// Takes one turn from the chat frame through a stop for approval to its saved end, then sends
// frames that no longer have a turn to act on. Recv takes the next frame in order, so each
// expected reply must be read before the next check.
TEST(WebSocketChat, ApprovalFlowEndsSavedAndStaleAnswersAreRefused) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("handler", {.load_config = false}));
  namespace ak = platform::agentkit;
  auto model = std::make_shared<testing::ScriptedModel>(std::vector<testing::ScriptStep>{
      testing::ToolCallStep({testing::Call("c1", "execute", R"({"command":"rm -rf build"})")}),
      testing::ReplyStep("done"),
  });
  // Counts the times the tool gets past the approval; exactly one is expected for one approved
  // command.
  int runs = 0;
  turn::RunnerFactories f;
  // The factory and the tool inside it hold references to this test's locals, which is why the
  // factories are emptied before the test returns.
  f.Agent = [&](const Context& ctx, const std::string& name) -> Result<turn::RunnerPtr> {
    if (name != "coder") return Fail("agent not found: " + name);
    auto tool = testing::NewFuncTool(
        "execute", [&](const Context& tctx, const std::string&) -> ak::ToolOutcome<std::string> {
          // Nothing with an effect may stand before this call: until it succeeds the command has
          // not been allowed, and its failure becomes the tool's own error.
          auto st =
              tools::approval::Require(tctx, "command", "rm -rf build", "危险命令: rm -rf build");
          if (!st) return ak::ToolOutcome<std::string>::Err(st.error());
          runs++;
          return ak::ToolOutcome<std::string>::Ok("removed");
        });
    ak::ModelAgentConfig cfg;
    cfg.name = "coder";
    cfg.model = model;
    cfg.tools.tools = {tool};
    ASSIGN_OR_RETURN(auto agent, ak::NewModelAgent(ctx, cfg));
    return std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{agent, true, std::make_shared<ak::InMemoryCheckpointStore>()});
  };
  turn::SetRunnerFactories(f);
  // A cached "coder" from an earlier test would still use that test's model, so the cache must be
  // emptied along with the change of factories.
  turn::ProcessRunnerCache().Clear();

  auto e = std::make_shared<engine::Engine>();
  RegisterRoutes(*e);
  engine::Server server(e);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  // The check for close code 1001 at the end depends on this hook, which Shutdown runs.
  server.RegisterOnShutdown(CloseAllWebSockets);
  server.Serve();

  WSClient c(server.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  // A bad id is answered with an error frame and the socket stays usable, as the next chat goes
  // over the same connection.
  c.Send({{"type", "chat"}, {"session_id", "../x"}, {"message", "hi"}});
  EXPECT_EQ(c.Recv()["error"], "invalid session ID");
  std::string sid = "123e4567-e89b-12d3-a456-426614174001";
  // An early "allow all" must not decide the coming stop.
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "clean up"}, {"agent_name", "coder"}});
  // Until returns every frame it read, with the awaited one last, so front and back are the start
  // of the turn and the stop.
  auto before = c.Until("approval_required");
  EXPECT_EQ(before.front()["type"], "processing_start");
  EXPECT_EQ(before.back()["message"], "危险命令: rm -rf build");
  uint64_t seq = before.back()["interrupt_seq"];
  // An answer must name the stop it belongs to. The wrong number is refused without using up the
  // stop, since the same decision with the right number then goes through.
  c.Send({{"type", "approval"}, {"session_id", sid}, {"decision", 1}, {"interrupt_seq", seq + 7}});
  EXPECT_EQ(c.Recv()["error"], "answer is for another interrupt");
  c.Send({{"type", "approval"}, {"session_id", sid}, {"decision", 1}, {"interrupt_seq", seq}});
  auto rest = c.Until("artifacts_updated");
  bool tool_result = false;
  for (auto& f2 : rest) tool_result |= f2["type"] == "tool_result" && f2["session_id"] == sid;
  EXPECT_TRUE(tool_result);
  // The artifacts frame comes last, directly after processing_end.
  EXPECT_EQ(rest[rest.size() - 2]["type"], "processing_end");
  EXPECT_EQ(runs, 1);
  // The turn's end is saved.
  auto dir = eventlog::SessionDir(sid);
  auto hist = fs::ReadFile(dir + "/history.jsonl");
  ASSERT_TRUE(hist);
  EXPECT_NE(hist->find("已允许（一次）"), std::string::npos);
  auto meta = eventlog::LoadMetadataFromFile(dir);
  // Both the load and the value inside it can be empty, so both are tested before the fields are
  // read.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Status, "completed");
  // The session was never created with a title, so the first message supplies it.
  EXPECT_EQ((*meta)->Title, "clean up");

  // A late answer after the stop is refused; resume of a finished turn. The
  // stream is marked done just after its last frame went out: wait for it,
  // or the resume subscribes to a stream that has nothing more to send.
  ASSERT_TRUE(vantrel::testing::WaitFor([&] {
    auto s = turn::taskstream::StreamManager().Get(sid);
    // A stream the manager no longer holds counts as finished too.
    return !s || s->IsDone();
  }));
  // This answer has no interrupt_seq, and the refusal is about the missing request, not about a
  // number that doesn't match.
  c.Send({{"type", "approval"}, {"session_id", sid}, {"decision", 3}});
  EXPECT_EQ(c.Recv()["error"], "no pending approval request");
  c.Send({{"type", "resume"}, {"session_id", sid}});
  EXPECT_EQ(c.Recv()["message"], "任务已完成或不存在");
  c.Send({{"type", "ping"}});
  EXPECT_EQ(c.Recv()["type"], "pong");
  // A cancel that names no session still gets a reply of its own.
  c.Send({{"type", "cancel"}});
  auto cancelled = c.Recv();
  EXPECT_EQ(cancelled["type"], "cancelled");
  EXPECT_EQ(cancelled["session_id"], "");
  c.Send({{"type", "nope"}});
  EXPECT_EQ(c.Recv()["error"], "unknown message type");

  ASSERT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3)));
  beast::flat_buffer buf;
  beast::error_code ec;
  // The read is expected to fail: Beast handles the close frame inside it, reports an error and
  // keeps the peer's code in reason(). 1001 means the endpoint is going away.
  c.ws.read(buf, ec);
  EXPECT_EQ(c.ws.reason().code, 1001);
  turn::SetRunnerFactories({});
  turn::ProcessRunnerCache().Clear();
}

// A server with the given agent as "coder", on a free loopback port.
struct ChatServer {
  // Must be declared before server, which is initialised from it.
  std::shared_ptr<engine::Engine> e = std::make_shared<engine::Engine>();
  engine::Server server{e};
  // The factories are in place before Serve, so no chat can arrive without them. make_agent is
  // copied, but whatever it captured by reference must outlive this object; the tests therefore
  // declare their model and flags before the ChatServer.
  explicit ChatServer(std::function<Result<turn::RunnerPtr>(const Context&)> make_agent) {
    turn::RunnerFactories f;
    f.Agent = [make_agent](const Context& ctx, const std::string& name) -> Result<turn::RunnerPtr> {
      if (name != "coder") return Fail("agent not found: " + name);
      return make_agent(ctx);
    };
    turn::SetRunnerFactories(f);
    turn::ProcessRunnerCache().Clear();
    RegisterRoutes(*e);
    EXPECT_TRUE(server.Listen("127.0.0.1", 0));
    server.RegisterOnShutdown(CloseAllWebSockets);
    server.Serve();
  }
  // The server goes down first, which cancels the running turns, and only then are the factories
  // and cached runners dropped.
  ~ChatServer() {
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    turn::SetRunnerFactories({});
    turn::ProcessRunnerCache().Clear();
  }
};

// Uses the real ask tools with a scripted model: the question must reach the client, and the
// answer must reach both the tool's result and the saved history.
TEST(WebSocketChat, AskFlowReachesTheToolAndTheHistory) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("handler", {.load_config = false}));
  namespace ak = platform::agentkit;
  auto model = std::make_shared<testing::ScriptedModel>(std::vector<testing::ScriptStep>{
      testing::ToolCallStep(
          {testing::Call("c1", "ask_questions", R"({"question":"哪个?","options":["甲","乙"]})")}),
      testing::ReplyStep("好的"),
  });
  ChatServer srv([&](const Context& ctx) -> Result<turn::RunnerPtr> {
    ak::ModelAgentConfig cfg;
    cfg.name = "coder";
    cfg.model = model;
    ASSIGN_OR_RETURN(auto tools, tools::ask::GetTools());
    cfg.tools.tools = tools;
    ASSIGN_OR_RETURN(auto agent, ak::NewModelAgent(ctx, cfg));
    return std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{agent, true, std::make_shared<ak::InMemoryCheckpointStore>()});
  });
  WSClient c(srv.server.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  std::string sid = "123e4567-e89b-12d3-a456-426614174002";
  c.Send({{"type", "chat"}, {"session_id", sid}, {"message", "ask me"}, {"agent_name", "coder"}});
  auto before = c.Until("ask_questions");
  const auto& ask = before.back();
  EXPECT_EQ(ask["question"], "哪个?");
  EXPECT_EQ(ask["options"], json::array({"甲", "乙"}));
  EXPECT_EQ(ask["multi_select"], false);
  // The frame is const, and reading a missing key from const JSON is undefined, so its presence is
  // asserted before the answer copies it.
  ASSERT_TRUE(ask.contains("interrupt_seq"));
  // The answer combines a chosen option with free text; the history joins them as "乙 | 快".
  c.Send({{"type", "ask_response"},
          {"session_id", sid},
          {"ask_selected", {"乙"}},
          {"ask_free_text", "快"},
          {"interrupt_seq", ask["interrupt_seq"]}});
  auto rest = c.Until("artifacts_updated");
  bool answered = false;
  for (const auto& f : rest) {
    if (f["type"] == "tool_result")
      answered |= f.value("content", "").find("乙") != std::string::npos;
  }
  EXPECT_TRUE(answered);
  auto hist = fs::ReadFile(eventlog::SessionDir(sid) + "/history.jsonl");
  ASSERT_TRUE(hist);
  EXPECT_NE(hist->find("乙 | 快"), std::string::npos);
}

// One broken connection must neither keep a broadcast from the other clients nor stay in the
// registry.
TEST(WebSocketChat, BroadcastSkipsADeadSocket) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("handler", {.load_config = false}));
  // No chat is sent in this test, so the factory is never meant to be asked for an agent.
  ChatServer srv([](const Context&) -> Result<turn::RunnerPtr> { return Fail("unused"); });
  std::vector<std::unique_ptr<WSClient>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<WSClient>(srv.server.Port()));
    EXPECT_EQ(clients.back()->Recv()["type"], "connected");
  }
  // The registry is filled on the server's side, so the test waits until all three sockets are in
  // it before breaking one.
  ASSERT_TRUE(vantrel::testing::WaitFor([] { return OpenWebSocketCount() == 3; }));
  // The middle one goes away without a close handshake (RST).
  auto& dead = clients[1]->ws.next_layer();
  // Lingering for zero seconds makes close() reset the connection, so the server receives no
  // WebSocket close frame to react to.
  dead.set_option(boost::asio::socket_base::linger(true, 0));
  dead.close();
  ::testing::internal::CaptureStderr();
  BroadcastToAll(json{{"type", "agents_updated"}});
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(clients[0]->Recv()["type"], "agents_updated");
  EXPECT_EQ(clients[2]->Recv()["type"], "agents_updated");
  // The dead one is skipped (logged once when the server still held it).
  size_t failures = 0;
  for (size_t at = 0; (at = logged.find("[ws] broadcast write failed", at)) != std::string::npos;
       at++)
    failures++;
  // The server may or may not have noticed the reset before the broadcast, so both no failure and
  // one failure are right; a second would mean the dead socket was tried again.
  EXPECT_LE(failures, 1u);
  EXPECT_TRUE(vantrel::testing::WaitFor([] { return OpenWebSocketCount() <= 2; }));
  // Waiting for at most two and then asking for exactly two also shows that the live sockets were
  // not dropped.
  EXPECT_EQ(OpenWebSocketCount(), 2u);
}

// The tool returns only once its context is cancelled, so the turn cannot end by itself and the
// delete has to end it.
TEST(SessionEndpoints, DeleteDuringATurnEndsTheTurnThenRemovesAll) {
  testing::TempAppDir app;
  ASSERT_TRUE(app.Open("handler", {.load_config = false}));
  namespace ak = platform::agentkit;
  auto model = std::make_shared<testing::ScriptedModel>(std::vector<testing::ScriptStep>{
      testing::ToolCallStep({testing::Call("c1", "wait", "{}")}),
      testing::ReplyStep("done"),
  });
  // Set on the thread that runs the tool and polled by the test, hence atomic.
  std::atomic<bool> in_tool{false};
  ChatServer srv([&](const Context& ctx) -> Result<turn::RunnerPtr> {
    auto tool = testing::NewFuncTool(
        "wait", [&](const Context& tctx, const std::string&) -> ak::ToolOutcome<std::string> {
          in_tool = true;
          while (!tctx.Done()) std::this_thread::sleep_for(5ms);
          return ak::ToolOutcome<std::string>::Err(Error("cancelled"));
        });
    ak::ModelAgentConfig cfg;
    cfg.name = "coder";
    cfg.model = model;
    cfg.tools.tools = {tool};
    ASSIGN_OR_RETURN(auto agent, ak::NewModelAgent(ctx, cfg));
    return std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{agent, true, std::make_shared<ak::InMemoryCheckpointStore>()});
  });
  // RouteCall goes to the same engine that serves the socket, so both see the same session.
  std::string id = RouteCall(*srv.e, "POST", "/api/vantrel/sessions", "{}")["data"]["session_id"];
  WSClient c(srv.server.Port());
  EXPECT_EQ(c.Recv()["type"], "connected");
  c.Send({{"type", "chat"}, {"session_id", id}, {"message", "wait"}, {"agent_name", "coder"}});
  // Deleting earlier could come before the turn has started and would then test nothing about
  // running turns.
  ASSERT_TRUE(vantrel::testing::WaitFor([&] { return in_tool.load(); }));
  auto deleted = RouteCall(*srv.e, "DELETE", "/api/vantrel/sessions/" + id);
  EXPECT_EQ(deleted["_status"], 200);
  EXPECT_EQ(deleted["data"]["message"], "session deleted");
  // The turn saved before the removal, so nothing brings the folder back.
  std::this_thread::sleep_for(300ms);
  // The pause before this check leaves time for a late save to recreate the folder, which an
  // immediate look would miss.
  EXPECT_FALSE(std::filesystem::exists(eventlog::SessionDir(id)));
  EXPECT_EQ(RouteCall(*srv.e, "GET", "/api/vantrel/sessions/" + id)["_status"], 404);
}

}  // namespace
}  // namespace vantrel::server::handler
