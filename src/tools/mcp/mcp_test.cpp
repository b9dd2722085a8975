/*
 * Exercises loading, caching, listing and header checking of MCP tools against scripted child
 * processes, an in-process HTTP server and the reference servers run by node. A fixture test saves
 * a server list into a temporary application directory, asks for tools by server name, and then
 * compares call results or error texts. The tool cache is shared by the whole process, so the
 * fixture clears it around each test, and tests that change servers midway clear it themselves
 * where a fresh load is wanted. Scripted servers can log their process ids, which lets a test
 * count starts and check that children have ended.
 */
#include "tools/mcp/mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "config/config.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "platform/process/process.h"
#include "providers/openai/chat_model.h"
#include "testing/app_dir.h"
#include "testing/fake_mcp_server.h"
#include "testing/fake_openai_server.h"
#include "testing/free_port.h"
#include "testing/npm_peers.h"
#include "testing/processes.h"

namespace vantrel::tools::mcp {
namespace {

namespace stdfs = std::filesystem;
namespace ak = vantrel::platform::agentkit;
namespace fo = vantrel::testing::fake_openai;
using namespace std::chrono_literals;

// The test binary doubles as the scripted server.
const bool kServing = vantrel::testing::RunFakeMCPServerIfAsked();

// Standard error into a file while it lives, for the plain logger's lines.
class StderrCapture {
 public:
  // Text still buffered is flushed first, so that it goes to the real standard error and not into
  // the capture file.
  explicit StderrCapture(const stdfs::path& file) : file_(file) {
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, since the dup2 below replaces
    // descriptor 2.
    saved_ = ::dup(2);
    // O_CLOEXEC holds for this descriptor alone: the copy that dup2 makes at 2 does not have the
    // flag, so closing the original leaves one open handle on the file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // May be called early, to end the capture before the log is read. The destructor's call then
  // finds saved_ at -1 and does nothing.
  void Restore() {
    if (saved_ < 0) return;
    // Flushed while descriptor 2 is still the file, so that the last lines are captured and do not
    // leak to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Reads the file afresh on each call, so it can be polled while the capture is still running.
  std::string Text() const { return vantrel::testing::ReadFile(file_); }

 private:
  stdfs::path file_;
  // The real standard error while capturing, -1 once there is nothing to restore.
  int saved_ = -1;
};

using vantrel::testing::MCPReferenceServer;
using vantrel::testing::NodeArgs;

bool haveNpmServers() {
  return stdfs::exists(MCPReferenceServer("filesystem")) &&
         stdfs::exists(MCPReferenceServer("everything"));
}

// The command is this test binary itself. The variable VANTREL_FAKE_MCP, added after the caller's
// own variables, names the script the child plays.
config::MCPServer fakeServer(const std::string& name, const std::string& script,
                             std::vector<std::string> env = {}) {
  config::MCPServer s;
  s.Name = name;
  s.Desc = name + " desc";
  s.Enabled = true;
  s.Command = vantrel::testing::SelfExecutable();
  env.push_back("VANTREL_FAKE_MCP=" + script);
  s.EnvVars = std::move(env);
  s.TransportType = "stdio";
  return s;
}

// Null when no tool has the name, and also when the one that has it cannot be invoked. Tools whose
// Info fails are passed over.
ak::Ptr<ak::InvokableTool> findTool(const ToolList& tools, const std::string& name) {
  for (const auto& t : tools) {
    auto info = t->Info(Context::Background());
    if (info && (*info)->name == name) return std::dynamic_pointer_cast<ak::InvokableTool>(t);
  }
  return nullptr;
}

// Keeps the order of the list, so comparing the result checks the order of the tools as well as
// their names.
std::vector<std::string> toolNames(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back((*t->Info(Context::Background()))->name);
  return out;
}

// The text of a call: the output, or "error: " and the error.
std::string call(const ToolList& tools, const std::string& name, const std::string& args = "{}") {
  auto tool = findTool(tools, name);
  // A missing tool becomes text too, so a comparison fails with a readable message instead of
  // through a null pointer.
  if (!tool) return "no tool " + name;
  // A server that never answers ends the call after a minute instead of hanging the test run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto out = tool->InvokableRun(ctx, args);
  cancel();
  return out.ok() ? out.output : "error: " + out.error->Message();
}

// Gives each test its own application directory and an empty tool cache. Without the clearing, a
// test could be handed tools of servers that an earlier one configured.
class MCPToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // True would mean that this process was started to act as a server, in which case no test
    // should be running in it.
    ASSERT_FALSE(kServing);
    ASSERT_TRUE(app_.Open("mcp"));
    ClearCache();
  }
  void TearDown() override {
    // The order matters: dropping the cache lets its clients close, joining waits for the tasks
    // still running, and the directory goes last, when none of them is left to use it.
    ClearCache();
    ak::JoinAllTasks();
    app_.Close();
  }
  void setServers(std::vector<config::MCPServer> servers) {
    // Starts from the current configuration and replaces just the server list. It does not call
    // ClearCache, so a test that has already loaded tools must do that itself to see the new list.
    auto cfg = config::Get();
    cfg.Custom.MCPServers = std::move(servers);
    ASSERT_TRUE(config::Save(cfg));
  }
  stdfs::path file(const std::string& name) { return stdfs::path(app_.Path()) / name; }
  std::vector<int> startedPids(const stdfs::path& log) {
    std::vector<int> out;
    for (const auto& line : text::Split(vantrel::testing::ReadFile(log), "\n")) {
      // A line counts as a process id when it is all digits, as "4711" is. The empty check is
      // needed because find_first_not_of also returns npos for an empty line, which atoi would
      // turn into 0.
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        out.push_back(std::atoi(line.c_str()));
      }
    }
    return out;
  }

  vantrel::testing::TempAppDir app_;
};

TEST_F(MCPToolsTest, ScriptedServerTable) {
  struct Case {
    const char* name;
    std::vector<config::MCPServer> servers;
    std::string server;  // the group asked for, without "mcp-"
    const char* tool;    // called when the group loads
    std::string want;    // the call's text, or the load's error
  };
  // Each variant below breaks one setting of an otherwise working server, so the error can come
  // from that setting alone.
  auto disabled = fakeServer("off", "tools");
  disabled.Enabled = false;
  auto capitals = fakeServer("up", "tools");
  // Transport types are compared exactly, so capitals are refused even though "sse" is a valid
  // type.
  capitals.TransportType = "SSE";
  auto websocket = fakeServer("ws", "tools");
  websocket.TransportType = "websocket";
  auto no_command = fakeServer("empty", "tools");
  no_command.Command = "";
  auto missing = fakeServer("gone", "tools");
  missing.Command = "/nonexistent/server";
  std::vector<Case> cases = {
      {"paged list, echo",
       {fakeServer("fake", "tools")},
       "fake",
       "echo",
       R"({"content":[{"type":"text","text":"{\"message\":\"hi\"}"}]})"},
      {"isError result",
       {fakeServer("fake", "tools")},
       "fake",
       "fail",
       "error: MCP tool fail returned an error: it failed"},
      {"server exits mid-call",
       {fakeServer("fake", "tools")},
       "fake",
       "crash",
       "error: failed to call MCP tool crash: MCP server process exited: exit status 3"},
      {"capitals", {capitals}, "up", nullptr, "unsupported MCP transport type for up: SSE"},
      {"websocket",
       {fakeServer("fake", "tools"), websocket},
       "fake",
       nullptr,
       "unsupported MCP transport type for ws: websocket"},
      {"no command",
       {no_command},
       "empty",
       nullptr,
       "failed to create MCP client for empty: no command given"},
      {"program missing",
       {missing},
       "gone",
       nullptr,
       "failed to start MCP client for gone: fork/exec /nonexistent/server: No such file or "
       "directory"},
      {"not JSON-RPC",
       {fakeServer("bad", "garbage")},
       "bad",
       nullptr,
       "failed to initialize MCP client for bad: invalid JSON-RPC message from MCP server: "},
      {"disabled",
       {fakeServer("fake", "tools"), disabled},
       "off",
       nullptr,
       "MCP tool off not found"},
      {"prefix alone", {fakeServer("fake", "tools")}, "", nullptr, "MCP tool  not found"},
      {"no servers", {}, "anything", nullptr, "MCP tool anything not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases reuse the name "fake". Without this, a case would be answered from the groups
    // its predecessor loaded and its own servers would not be tried.
    ClearCache();
    setServers(c.servers);
    auto tools = GetToolsByName(c.server);
    // A null tool marks a case whose load or lookup must fail. The error is compared by its
    // beginning, because the message for output that is not JSON-RPC may go on after the fixed
    // part.
    if (!c.tool) {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().Message().substr(0, c.want.size()), c.want)
          << tools.error().Message();
      continue;
    }
    ASSERT_TRUE(tools) << tools.error().Message();
    EXPECT_EQ(toolNames(*tools),
              (std::vector<std::string>{"echo", "fail", "crash", "pid", "hang"}));
    EXPECT_EQ(call(*tools, c.tool, R"({"message":"hi"})"), c.want);
  }

  // The example configuration's servers are both disabled: no group at all.
  ClearCache();
  auto cfg = config::ExampleConfig();
  ASSERT_TRUE(config::Save(cfg));
  auto example = GetToolsByName("服务名称");
  ASSERT_FALSE(example);
  EXPECT_EQ(example.error().Message(), "MCP tool 服务名称 not found");
  auto groups = GetAllToolGroups();
  // Having no enabled server is not a failure: the load succeeds with an empty map, and it is the
  // lookup by name that reports "not found".
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
}

TEST_F(MCPToolsTest, FailedLoadCachesNothingAndEndsTheServersItStarted) {
  auto log = file("starts.log");
  // Both servers write to one log, so the number of ids in it is the number of processes started.
  auto quiet = fakeServer("quiet", "silent", {"VANTREL_FAKE_MCP_LOG=" + log.string()});
  setServers({fakeServer("first", "tools", {"VANTREL_FAKE_MCP_LOG=" + log.string()}), quiet});
  auto begin = std::chrono::steady_clock::now();
  auto tools = GetToolsByName("first");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(tools);
  // The error names "quiet" although "first" was asked for: a load connects all enabled servers
  // together, and one failure fails the whole load.
  EXPECT_EQ(tools.error().Message(),
            "failed to initialize MCP client for quiet: context deadline exceeded");
  EXPECT_GE(took, 9s);  // the handshake's limit, not a measurement
  auto pids = startedPids(log);
  // Both children must have started, or the check that they end would prove nothing about the
  // healthy one.
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(vantrel::testing::WaitGone(pid)) << pid;

  // Nothing was cached: a fixed configuration loads without ClearCache.
  setServers({fakeServer("first", "tools", {"VANTREL_FAKE_MCP_LOG=" + log.string()})});
  tools = GetToolsByName("first");
  ASSERT_TRUE(tools) << tools.error().Message();
  // Two starts from the failed load and one from the load that worked.
  EXPECT_EQ(startedPids(log).size(), 3u);
}

// Four threads race for an empty cache. Two starts in total show that they shared one load; a load
// per thread would have logged eight.
TEST_F(MCPToolsTest, ConcurrentFirstUsesStartEachServerOnce) {
  auto log = file("starts.log");
  std::vector<std::string> env = {"VANTREL_FAKE_MCP_LOG=" + log.string()};
  setServers({fakeServer("a", "tools", env), fakeServer("b", "tools", env)});
  std::vector<std::thread> users;
  std::atomic<int> ok{0};
  for (const char* server : {"a", "b", "a", "b"}) {
    // The name is captured by value because the loop variable changes with each round. The rest
    // may go by reference, since the threads are joined before those locals end.
    users.emplace_back([&, server] {
      if (GetToolsByName(server)) ok.fetch_add(1);
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(startedPids(log).size(), 2u);
}

TEST_F(MCPToolsTest, ClearCacheReconnectsAndEndsTheOldChildren) {
  setServers({fakeServer("fake", "tools", {})});
  auto first = GetToolsByName("fake");
  ASSERT_TRUE(first) << first.error().Message();
  // Reads the id out of the serialized result. The marker "text":" is 8 characters long, so at + 8
  // is the first digit, and atoi stops at the closing quote. An error text has no marker and gives
  // -1.
  auto pid_of = [](const ToolList& tools) {
    std::string out = call(tools, "pid");
    auto at = out.find("\"text\":\"");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
  };
  int old_pid = pid_of(*first);
  ASSERT_GT(old_pid, 0);
  // Cached: the same server answers again.
  EXPECT_EQ(pid_of(*GetToolsByName("fake")), old_pid);

  ClearCache();
  // The child may take a moment to exit after its client is dropped, hence a wait and not a single
  // look.
  EXPECT_TRUE(vantrel::testing::WaitGone(old_pid));
  // A tool of the dropped cache fails instead of reaching a new server.
  EXPECT_EQ(call(*first, "echo"), "error: failed to call MCP tool echo: mcp client closed");
  auto second = GetToolsByName("fake");
  ASSERT_TRUE(second) << second.error().Message();
  int new_pid = pid_of(*second);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
}

// ---- the real servers from npm ---------------------------------------------

TEST_F(MCPToolsTest, FilesystemServerOverStdioServesAnAgent) {
  ASSERT_TRUE(haveNpmServers()) << "run: npm ci --prefix src/testing/npm";
  auto shared = file("shared");
  stdfs::create_directories(shared);
  // Non-ASCII text, line feeds and the characters <, & and > show whether the content survives
  // each layer of JSON unchanged.
  const std::string fixture = "第一行\nsecond line: <&>\n";
  std::ofstream(shared / "notes.txt") << fixture;
  // Symbolic links are resolved once, so the directory given to the server and the path in the
  // tool call are spelled alike.
  auto root = stdfs::canonical(shared);
  config::MCPServer fs;
  fs.Name = "fs";
  fs.Enabled = true;
  fs.Command = "node";
  fs.Args = NodeArgs(MCPReferenceServer("filesystem"), {root.string()});
  fs.TransportType = "stdio";
  setServers({fs});
  auto tools = GetToolsByName("fs");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_TRUE(findTool(*tools, "read_text_file"));
  ASSERT_TRUE(findTool(*tools, "list_directory"));

  vantrel::testing::FakeOpenAIServer model_server;
  const std::string args = ToJSON(ojson{{"path", (root / "notes.txt").string()}});
  // The replies are scripted in the order of the model's turns: the first asks for the tool, the
  // second ends the run with plain text.
  model_server.Enqueue(vantrel::testing::FakeOpenAIServer::JSONReply(
      fo::Completion("", "", {{"call_1", "read_text_file", args}}, "tool_calls")));
  model_server.Enqueue(vantrel::testing::FakeOpenAIServer::JSONReply(fo::Completion("读完了")));
  providers::Config mcfg;
  mcfg.APIKey = "sk-test";
  mcfg.BaseURL = model_server.BaseURL();
  mcfg.Model = "fake-model";
  auto model = providers::openai::New(Context::Background(), mcfg);
  ASSERT_TRUE(model) << model.error().Message();
  ak::ModelAgentConfig ac;
  ac.name = "reader";
  ac.model = *model;
  ac.tools.tools = *tools;
  auto agent = ak::NewModelAgent(Context::Background(), std::move(ac));
  ASSERT_TRUE(agent) << agent.error().Message();
  ak::AgentRunner runner(ak::RunnerConfig{*agent, false, nullptr});
  auto it = runner.Run(Context::Background(), {ak::UserMessage("读一下 notes.txt")});
  std::vector<std::string> errors;
  // Draining the iterator runs the agent to its end. The request count below is meaningful only
  // after that.
  while (auto ev = it.Next()) {
    if ((*ev)->error) errors.push_back((*ev)->error->Message());
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(model_server.RequestCount(), 2u);
  // Request 1 is the second turn, whose last message must be the tool's result.
  const json sent = model_server.Requests()[1].JSON();
  const json& last = sent["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  // The message content is itself JSON text, the serialized MCP result, so it needs a second parse
  // before the file's text can be compared.
  auto result = ParseJSON(last["content"].get<std::string>());
  ASSERT_TRUE(result) << last["content"];
  EXPECT_EQ((*result)["content"][0]["text"], fixture);
  // The tools went out with the server's schemas.
  bool offered = false;
  // Request 0 shows what the model was offered. The flag stays false when the tool is absent and
  // also when its schema lacks the "path" property.
  const json first = model_server.Requests()[0].JSON();
  for (const auto& t : first["tools"]) {
    if (t["function"]["name"] == "read_text_file") {
      offered = t["function"]["parameters"]["properties"].contains("path");
    }
  }
  EXPECT_TRUE(offered);
}

// The everything server in one of its HTTP modes, on a free port.
struct EverythingServer {
  // Guards output, which the process's reader thread appends to while the test searches it.
  std::mutex mu;
  std::string output;
  int port = 0;
  // Last, so it goes first: its end joins the thread that feeds `output`.
  std::unique_ptr<platform::process::Process> proc;

  bool Start(const std::string& mode) {
    // The port is picked before the start and handed over in PORT. The rest of the environment is
    // passed on as well.
    port = vantrel::testing::FreeLoopbackPort();
    auto env = platform::process::Environ();
    env.push_back("PORT=" + std::to_string(port));
    // The sink holds this object's address, so the object must stay in place while the process
    // runs.
    auto sink = [this](std::string_view s) {
      std::lock_guard l(mu);
      output.append(s);
    };
    std::vector<std::string> argv = {"node"};
    for (auto& a : NodeArgs(MCPReferenceServer("everything"), {mode})) argv.push_back(a);
    auto p = platform::process::Process::Start(
        {.argv = argv, .env = env, .stdout_sink = sink, .stderr_sink = sink});
    if (!p) return false;
    proc = std::move(*p);
    // Being started is not enough to be reachable. The output must first name the port, as in
    // "port 45123", and if it does not within 30 seconds the start counts as failed.
    return WaitFor("port " + std::to_string(port));
  }
  // Polls every 50 ms and holds the lock just for the search, so the reader thread can append in
  // between. Text printed before the call counts too.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (output.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Output() {
    std::lock_guard l(mu);
    return output;
  }
};

TEST_F(MCPToolsTest, EverythingServerOverStreamableHTTPAndSSE) {
  ASSERT_TRUE(haveNpmServers()) << "run: npm ci --prefix src/testing/npm";
  struct Case {
    const char* mode;
    const char* transport;
    const char* path;
    const char* closed;  // what the server prints once the session has ended
  } cases[] = {
      {"streamableHttp", "http", "/mcp", "Received session termination request for session"},
      {"sse", "sse", "/sse", "Client Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new process on its own port for each mode, so the output searched below belongs to this
    // case alone.
    EverythingServer server;
    ASSERT_TRUE(server.Start(c.mode)) << server.Output();
    config::MCPServer s;
    s.Name = "every";
    s.Desc = "configured desc";
    s.Enabled = true;
    s.URL = "http://127.0.0.1:" + std::to_string(server.port) + c.path;
    s.TransportType = c.transport;
    setServers({s});
    auto groups = GetAllToolGroups();
    ASSERT_TRUE(groups) << groups.error().Message();
    // The map's key is the configured name without the "mcp-" prefix.
    ASSERT_EQ(groups->count("every"), 1u);
    const ToolGroup& g = groups->at("every");
    // The handshake's instructions, not the configured text.
    EXPECT_FALSE(g.desc.empty());
    EXPECT_NE(g.desc, "configured desc");
    auto out = call(g.tools, "echo", R"({"message":"你好 <&>"})");
    EXPECT_EQ(out, R"({"content":[{"type":"text","text":"Echo: 你好 \u003c\u0026\u003e"}]})");
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with "error:
    // ". A number where the tool expects a string must come back as an error.
    EXPECT_EQ(call(g.tools, "echo", R"({"message":5})").rfind("error: ", 0), 0u);
    // The closing line must not be there yet. Otherwise the wait after ClearCache could be
    // satisfied by an earlier disconnect.
    EXPECT_EQ(server.Output().find(c.closed), std::string::npos);
    ClearCache();
    EXPECT_TRUE(server.WaitFor(c.closed)) << server.Output();
  }
}

TEST_F(MCPToolsTest, EverythingServerOverStdioWithEnvironment) {
  ASSERT_TRUE(haveNpmServers()) << "run: npm ci --prefix src/testing/npm";
  config::MCPServer s;
  s.Name = "every";
  s.Enabled = true;
  s.Command = "node";
  s.Args = NodeArgs(MCPReferenceServer("everything"), {"stdio"});
  s.EnvVars = {"VANTREL_T=1"};
  s.TransportType = "stdio";
  setServers({s});
  // Started before the load, because the connecting and initialized lines are logged during it.
  StderrCapture capture(file("stderr.txt"));
  auto tools = GetToolsByName("every");
  ASSERT_TRUE(tools) << tools.error().Message();
  auto env_text = call(*tools, "get-env");
  auto parsed = ParseJSON(env_text);
  ASSERT_TRUE(parsed) << env_text;
  auto vars = ParseJSON((*parsed)["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(vars);
  // The configured variable is added to the inherited environment and does not replace it, which
  // is why PATH is checked as well.
  EXPECT_EQ((*vars)["VANTREL_T"], "1");
  const char* path = std::getenv("PATH");
  EXPECT_EQ((*vars)["PATH"], path ? path : "");
  // The server announces the tools it adds after the handshake.
  const std::string want =
      "Received notification from MCP server every: {Method:notifications/tools/list_changed";
  bool seen = false;
  // Up to 600 rounds of 50 ms, about 30 seconds, since the notification arrives on its own time
  // after the load has returned.
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = capture.Text().find(want) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  capture.Restore();
  std::string logged = capture.Text();
  EXPECT_TRUE(seen) << logged;
  EXPECT_NE(logged.find("Connecting to MCP server: every\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Initialized MCP client for every\n"), std::string::npos) << logged;
}

TEST_F(MCPToolsTest, ANotificationDuringTheHandshakeIsLogged) {
  setServers({fakeServer("early", "notify")});
  StderrCapture capture(file("stderr.txt"));
  auto tools = GetToolsByName("early");
  // Ends the capture before the first assertion, which may return early from the test.
  capture.Restore();
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_NE(capture.Text().find("Received notification from MCP server early: "
                                "{Method:notifications/tools/list_changed"),
            std::string::npos)
      << capture.Text();
}

// ---- one server's tools, for the settings' test --------------------------

TEST_F(MCPToolsTest, ListServerToolsConnectsOneServerAndLeavesTheCacheAlone) {
  // Separate logs keep the cached server's starts apart from those made for listing.
  auto cached_log = file("cached.log");
  setServers({fakeServer("cached", "tools", {"VANTREL_FAKE_MCP_LOG=" + cached_log.string()})});
  ASSERT_TRUE(GetToolsByName("cached"));

  auto listed_log = file("listed.log");
  std::vector<std::string> env = {"VANTREL_FAKE_MCP_LOG=" + listed_log.string()};
  auto disabled = fakeServer("off", "tools", env);
  disabled.Enabled = false;
  auto quiet = fakeServer("quiet", "silent", env);
  // One second in place of the much longer handshake limit, which also shows that the server's own
  // timeout bounds the listing.
  quiet.Timeout = 1;
  auto missing = fakeServer("gone", "tools");
  missing.Command = "/nonexistent/server";
  auto websocket = fakeServer("ws", "tools");
  websocket.TransportType = "websocket";
  struct Case {
    config::MCPServer server;
    std::string want;  // the names and descriptions, or the error
  } cases[] = {
      {disabled,
       "echo: echoes its arguments; fail: always fails; crash: exits without an answer; "
       "pid: its process id; hang: never answers; "},
      {quiet, "failed to initialize MCP client for quiet: context deadline exceeded"},
      {missing,
       "failed to start MCP client for gone: fork/exec /nonexistent/server: No such file or "
       "directory"},
      {websocket, "unsupported MCP transport type for ws: websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.Name);
    auto tools = ListServerTools(Context::Background(), c.server);
    std::string got;
    if (tools) {
      for (const auto& t : *tools) got += t.name + ": " + t.description + "; ";
    } else {
      got = tools.error().Message();
    }
    EXPECT_EQ(got, c.want);
  }
  // Every server it started has ended; the cache still holds only its own.
  auto listed = startedPids(listed_log);
  // Two of the four cases write to this log: the disabled server, which is listed all the same,
  // and the silent one. The other two fail before any server runs.
  EXPECT_EQ(listed.size(), 2u);
  for (int pid : listed) EXPECT_TRUE(vantrel::testing::WaitGone(pid)) << pid;
  auto groups = GetAllToolGroups();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->count("cached"), 1u);
  // Still a single start, so neither the listings nor the lookup above made the cached server
  // connect again.
  EXPECT_EQ(startedPids(cached_log).size(), 1u);
}

TEST_F(MCPToolsTest, HeadersGoOnEveryRequestOfBothHTTPTransports) {
  struct Case {
    const char* transport;
    bool sse;
  } cases[] = {{"http", false}, {"sse", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    vantrel::testing::FakeMCPHTTPServer server;
    config::MCPServer s;
    s.Name = "remote";
    s.Enabled = true;
    s.TransportType = c.transport;
    s.URL = c.sse ? server.SSEURL() : server.URL();
    s.Headers = {{"Authorization", "Bearer secret-1"}, {"X-Team", "甲组"}};
    setServers({s});
    auto tools = GetToolsByName("remote");
    ASSERT_TRUE(tools) << tools.error().Message();
    EXPECT_EQ(call(*tools, "echo", R"({"message":"hi"})"),
              R"({"content":[{"type":"text","text":"{\"message\":\"hi\"}"}]})");
    // Closes the first session. The listing below opens and closes a second one, which makes the
    // two DELETE requests expected over plain HTTP.
    ClearCache();
    auto listed = ListServerTools(Context::Background(), s);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(listed->size(), 5u);
    if (!c.sse) {
      // Each session's end is a request too, sent as its client closes.
      EXPECT_EQ(server.Deletes(), 2u);
    }
    // Taken after both sessions have closed, so the requests that end them are checked for the
    // headers too.
    auto seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      SCOPED_TRACE(r.method + " " + r.target);
      // Names are looked up in lower case, the form in which this server stores them. A missing
      // header becomes "", which fails the comparison without throwing.
      EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "",
                "Bearer secret-1");
      EXPECT_EQ(r.headers.count("x-team") ? r.headers.at("x-team") : "", "甲组");
    }
  }
}

// The numbered names X-H0, X-H1 and so on are distinct, so the map holds exactly n entries.
std::map<std::string, std::string> manyHeaders(size_t n) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < n; ++i) out["X-H" + std::to_string(i)] = "v";
  return out;
}

TEST(MCPHeadersTest, CheckHeaders) {
  // The cases cover both sides of each rule: a tab inside a value passes while CR, LF and NUL do
  // not, and 100 headers pass while 101 do not. The value with a NUL is built with an explicit
  // length of 3, as the plain literal would stop at "a".
  struct Case {
    std::map<std::string, std::string> headers;
    std::string want;  // "" for accepted
  } cases[] = {
      {{}, ""},
      {{{"Authorization", "Bearer a b\tc"}, {"X-Empty", ""}, {"X-Utf8", "值"}}, ""},
      {{{"X-A", "v\r\nX-Injected: 1"}}, "MCP 服务「s」的请求头 X-A 的值不能包含换行等控制字符"},
      {{{"X-A", "line\n"}}, "MCP 服务「s」的请求头 X-A 的值不能包含换行等控制字符"},
      {{{"X-A", std::string("a\0b", 3)}}, "MCP 服务「s」的请求头 X-A 的值不能包含换行等控制字符"},
      {{{"X A", "v"}},
       "MCP 服务「s」的请求头名称 \"X A\" 无效：只能包含字母、数字和 !#$%&'*+-.^_`|~"},
      {{{"X-A:", "v"}},
       "MCP 服务「s」的请求头名称 \"X-A:\" 无效：只能包含字母、数字和 !#$%&'*+-.^_`|~"},
      {{{"", "v"}}, "MCP 服务「s」的请求头名称不能为空"},
      {manyHeaders(kMaxHeaders), ""},
      {manyHeaders(kMaxHeaders + 1), "MCP 服务「s」的请求头太多：最多 100 个"},
  };
  for (const auto& c : cases) {
    config::MCPServer s;
    s.Name = "s";
    s.Headers = c.headers;
    Status st = CheckHeaders(s);
    // Acceptance is mapped to "", so one comparison covers both outcomes, and the whole message is
    // compared, not just its beginning.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.want;
  }
}

}  // namespace
}  // namespace vantrel::tools::mcp
