/*
 * Runs whole turns of each kind of runner against a fake model server inside a temporary app
 * directory. A test first calls configure, which saves a configuration pointing at the server,
 * then queues replies with script, builds a runner and drives it with runTurn. The server's
 * handler picks the queue by a marker found in the system prompt and records each matched request,
 * so a test can check afterwards what an agent was sent. Configuration has to be saved before a
 * runner is built, and replies queued before the turn starts.
 */
#include "runner/runner.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "agents/registry.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "config/config.h"
#include "engine/engine.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/tasks.h"
#include "testing/app_dir.h"
#include "testing/approval_turn.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"
#include "tools/approval/approval.h"

namespace vantrel::runner {
namespace {

namespace fo = vantrel::testing::fake_openai;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using vantrel::testing::fake_openai::StreamedReply;

config::CustomAgent entry(std::string name, std::string prompt, std::vector<std::string> tools = {}) {
  config::CustomAgent a;
  a.Name = std::move(name);
  // Built from a.Name, as name has already been moved from.
  a.Desc = "成员 " + a.Name;
  a.SystemPrompt = std::move(prompt);
  a.Tools = config::List<std::string>(std::move(tools));
  return a;
}

// Gives each test its own server, app directory and empty script. The registry is reset on both
// sides of a test, so agents built under one test's configuration do not reach the next.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("runner"));
    ASSERT_TRUE(fs::MkdirAll(WorkspaceDir()));
    agents::ResetRegistryForTest();
    // Each agent's requests are told apart by a marker in its system prompt.
    server_.SetHandler([this](const testing::FakeRequest& req) -> std::optional<FakeReply> {
      json body = req.JSON();
      // Relies on the system prompt being the first message of the request.
      std::string system = body["messages"][0].value("content", "");
      // The handler serves requests while the test may be reading or adding to the same maps.
      std::lock_guard lock(mu_);
      // Markers are tried in key order and the first hit wins, so a marker must not occur in the
      // prompt of an agent meant for another queue.
      for (auto& [marker, queue] : routes_) {
        if (system.find(marker) == std::string::npos) continue;
        // Recorded before the queue is checked, so that a request beyond the script still counts
        // in requests().
        requests_[marker].push_back(body);
        if (queue.empty()) return FakeOpenAIServer::Error(500, "script exhausted");
        FakeReply r = queue.front();
        queue.pop_front();
        return r;
      }
      // No marker matched: the request is not recorded and gets no scripted reply.
      return std::nullopt;
    });
  }
  void TearDown() override {
    agents::ResetRegistryForTest();
    // Tasks may still be using the app directory, so they are joined before it is closed.
    platform::agentkit::JoinAllTasks();
    app_.Close();
  }
  // Starts from empty teams and a single model, then applies edit, so a test names only what it
  // needs. Calling it again drops the teams of the call before.
  void configure(const std::function<void(config::Config&)>& edit) {
    auto cfg = config::Get();
    cfg.Models = {testing::DefaultModelConfig(server_.BaseURL())};
    cfg.Roundtable = {};  // the seeded example has members and agents of its own
    cfg.Custom = {};
    edit(cfg);
    ASSERT_TRUE(config::Save(cfg));
  }
  // Adds to the end of the queue and creates the route. A marker that was never scripted has no
  // route, and its requests are not recorded.
  void script(const std::string& marker, std::vector<FakeReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) routes_[marker].push_back(std::move(r));
  }
  // Returns a copy taken under the lock; an unknown marker gives an empty list.
  std::vector<json> requests(const std::string& marker) {
    std::lock_guard lock(mu_);
    return requests_[marker];
  }
  // The tool messages of the last request for marker.
  std::vector<std::string> lastToolResults(const std::string& marker) {
    std::vector<std::string> out;
    auto reqs = requests(marker);
    if (reqs.empty()) return out;
    // Each request carries the conversation so far, so the last one holds the tool results the
    // agent had seen by then, in order.
    for (const auto& m : reqs.back()["messages"]) {
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    }
    return out;
  }
  // A custom team: member "coder" (prompt MEMBER) under moderator "主持" (prompt MOD).
  void customTeam(std::vector<std::string> member_tools = {}) {
    configure([&](config::Config& cfg) {
      cfg.Custom.Agents = {entry("coder", "MEMBER", member_tools)};
      cfg.Custom.Moderator = entry("主持", "MOD");
    });
  }

  // What one turn left behind. result.second is the status, and interrupts counts how often the
  // turn stopped to ask.
  struct Turn {
    engine::RunResult result;
    std::vector<qlevent::Event> events;
    std::shared_ptr<eventlog::HistoryRecorder> rec;
    int interrupts = 0;
  };
  // Runs one turn to its end and answers each interrupt by itself. The callbacks capture t by
  // reference, which holds because Run returns before t does.
  Turn runTurn(const RunnerPtr& r, const std::string& input) {
    Turn t;
    t.rec = std::make_shared<eventlog::HistoryRecorder>();
    // Room for one value lets the interrupt handler send the decision and then receive it in the
    // same call; without the buffer, Send would wait for a receiver that has not started.
    auto decisions = std::make_shared<Channel<ak::AnyValue>>(1);
    engine::RunConfig cfg;
    cfg.Messages = {ak::UserMessage(input)};
    cfg.Recorder = t.rec;
    cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
      t.events.push_back(ev);
      // Events go to the recorder in the order they arrive, so history and event list can be
      // compared.
      t.rec->RecordEvent(ev);
      return {};
    };
    auto approve = engine::ChannelHandler(decisions);
    cfg.OnInterrupt = [&](const Context& ctx, const std::vector<ak::InterruptPoint>& points) {
      ++t.interrupts;
      decisions->Send(ak::AnyValue::Of(1));
      return approve(ctx, points);
    };
    cfg.ApprovalReg = tools::approval::NewRegistry();
    t.result = engine::New(r, "sess-runner").Run(Context::Background(), std::move(cfg));
    // Comes after the last event, so that tests read a finished history.
    t.rec->FinalizeCurrent();
    return t;
  }

  FakeOpenAIServer server_;
  testing::TempAppDir app_;
  // Guards routes_ and requests_.
  std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> routes_;
  std::map<std::string, std::vector<json>> requests_;
};

// The tool name is "agent_" plus the member's name, and the call id returns as MemberCallID on the
// member's events.
const fo::ToolCall kDelegate{"call_m1", "agent_coder", R"({"request":"写一个函数"})"};

TEST_F(RunnerTest, CustomTeamDelegatesToAMemberWhoseEventsAreMarked) {
  customTeam();
  // The moderator speaks twice, first to delegate and then to sum up; the member answers in
  // between.
  script("MOD", {StreamedReply("", {kDelegate}), StreamedReply("总结：完成")});
  script("MEMBER", {StreamedReply("函数写好了")});
  auto r = CreateCustomRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();

  auto t = runTurn(*r, "请安排");
  ASSERT_TRUE(t.result.second) << t.result.second.error().Message();
  // The moderator's tools are the member tools; the fixed tools section follows its prompt.
  auto mod = requests("MOD");
  // One request produces the tool call, the second carries its result back.
  ASSERT_EQ(mod.size(), 2u);
  EXPECT_EQ(mod[0]["tools"][0]["function"]["name"], "agent_coder");
  EXPECT_NE(mod[0]["messages"][0]["content"].get<std::string>().find(
                "MOD\n\n---\n\n## 子智能体工具\n可用的成员已经作为工具提供。"),
            std::string::npos);
  // The member's final text becomes the tool result unchanged.
  EXPECT_EQ(lastToolResults("MOD"), std::vector<std::string>{"函数写好了"});

  int member_events = 0;
  for (const auto& ev : t.events) {
    if (!ev.IsMemberEvent) continue;
    ++member_events;
    EXPECT_EQ(ev.MemberCallID, "call_m1");
    EXPECT_EQ(ev.MemberToolName, "agent_coder");
    EXPECT_EQ(ev.MemberName, "coder");
  }
  // Without this the loop above would pass on a turn with no member events at all.
  EXPECT_GT(member_events, 0);

  bool member_in_history = false, final_in_history = false;
  for (const auto& m : t.rec->GetMessages()) {
    // The member's own words must be stored under its call id, apart from the moderator's closing
    // text.
    if (m.MemberCallID == "call_m1" && m.GetTextContent().find("函数写好了") != std::string::npos) {
      member_in_history = true;
    }
    if (m.GetTextContent().find("总结：完成") != std::string::npos) final_in_history = true;
  }
  EXPECT_TRUE(member_in_history);
  EXPECT_TRUE(final_in_history);
}

TEST_F(RunnerTest, TeamTurnDelegatesFromTheCoordinatorToTheCoder) {
  configure([](config::Config&) {});
  // These markers are phrases from the built-in system prompts. Rewording those prompts breaks the
  // routing here, not only the expectations.
  script("Molvane核心智能体", {StreamedReply("", {kDelegate}), StreamedReply("已交付")});
  script("Molvane资深软件工程师", {StreamedReply("函数写好了")});
  auto r = CreateTeamRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();

  auto t = runTurn(*r, "写个函数");
  ASSERT_TRUE(t.result.second) << t.result.second.error().Message();
  EXPECT_EQ(lastToolResults("Molvane核心智能体"), std::vector<std::string>{"函数写好了"});
  bool marked = false;
  for (const auto& ev : t.events) {
    if (ev.IsMemberEvent && ev.MemberCallID == "call_m1" && ev.MemberToolName == "agent_coder") marked = true;
  }
  EXPECT_TRUE(marked);
  bool call_in_history = false, result_in_history = false;
  for (const auto& m : t.rec->GetMessages()) {
    for (const auto& e : m.Events) {
      // The history holds the member's answer twice: here as the result of the coordinator's call,
      // and below as a message of the member itself.
      if (e.ToolCall && e.ToolCall->Name == "agent_coder" && e.ToolCall->Result == "函数写好了") {
        call_in_history = true;
      }
    }
    if (m.MemberCallID == "call_m1" && m.GetTextContent().find("函数写好了") != std::string::npos) {
      result_in_history = true;
    }
  }
  EXPECT_TRUE(call_in_history);
  EXPECT_TRUE(result_in_history);
}

TEST_F(RunnerTest, AFailingMemberGivesItsParentAReport) {
  customTeam();
  script("MOD", {StreamedReply("", {kDelegate}), StreamedReply("已处理失败")});
  // Only the member's model call fails. The turn still succeeds, because the moderator receives
  // the report as a tool result and goes on to its second reply.
  script("MEMBER", {FakeOpenAIServer::Error(400, "invalid model name")});
  auto r = CreateCustomRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  auto t = runTurn(*r, "请安排");
  ASSERT_TRUE(t.result.second) << t.result.second.error().Message();
  auto results = lastToolResults("MOD");
  ASSERT_EQ(results.size(), 1u);
  // Compares the start only; the error text that follows is left open.
  EXPECT_TRUE(results[0].starts_with("[执行出错] coder 执行任务时遇到错误，任务未完整完成。\n\n## 错误信息\n"))
      << results[0];
}

TEST_F(RunnerTest, AMembersDangerousCommandAsksOnceAndResumesInsideTheMember) {
  // The tool group "command" provides the tool that the scripted call names "execute".
  customTeam({"command"});
  const std::string marker = WorkspaceDir() + "/marker.txt";
  const std::string args = json{{"command", "echo hi > " + marker}, {"reason", "写标记"}}.dump();
  script("MOD", {StreamedReply("", {kDelegate}), StreamedReply("都完成了")});
  // The member's first reply asks for the command, which stops the turn for a decision; the second
  // reply is used after the resume.
  script("MEMBER", {StreamedReply("", {{"call_x1", "execute", args}}), StreamedReply("标记写好了")});
  auto r = CreateCustomRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();

  auto t = runTurn(*r, "写个标记");
  ASSERT_TRUE(t.result.second) << t.result.second.error().Message();
  EXPECT_EQ(t.interrupts, 1);
  auto content = fs::ReadFile(marker);
  ASSERT_TRUE(content) << "the approved command did not run";
  // The newline comes from echo, and the file proves that the command ran.
  EXPECT_EQ(*content, "hi\n");
  // The member asked its model twice in all: the resume re-ran only the
  // interrupted call, not the member's first step.
  EXPECT_EQ(requests("MEMBER").size(), 2u);
  // Neither did the moderator repeat its delegating step.
  EXPECT_EQ(requests("MOD").size(), 2u);
  EXPECT_EQ(lastToolResults("MOD"), std::vector<std::string>{"标记写好了"});
}

TEST_F(RunnerTest, TheSeededExampleTeamsBuildOnceTheModelIsSet) {
  // What the set-up leaves: the example as seeded, with its model set.
  auto cfg = config::Get();
  // Sets only the models. Calling configure instead would empty the very teams this test is about.
  cfg.Models = {testing::DefaultModelConfig(server_.BaseURL())};
  ASSERT_TRUE(config::Save(cfg));
  auto roundtable = CreateLoopAgentRunner(Context::Background());
  EXPECT_TRUE(roundtable) << roundtable.error().Message();
  auto custom = CreateCustomRunner(Context::Background());
  EXPECT_TRUE(custom) << custom.error().Message();
}

TEST_F(RunnerTest, RoundtableRunsItsRoundsAndStops) {
  configure([](config::Config& cfg) {
    // One member leaves its model empty and the other names it, so both ways of choosing a model
    // are covered.
    config::TeamMember a{1, "甲", "正方", ""};
    config::TeamMember b{2, "乙", "反方", "default"};
    cfg.Roundtable.Members = {a, b};
    cfg.Roundtable.MaxIterations = 2;
  });
  // Both discussants share this marker and so draw from one queue in speaking order: 甲, 乙, 甲, 乙.
  // The fifth reply is a spare that a third round would take.
  script("圆桌讨论者", {StreamedReply("甲一"), StreamedReply("乙一"), StreamedReply("甲二"),
                        StreamedReply("乙二"), StreamedReply("多余")});
  auto r = CreateLoopAgentRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->agent()->Name(Context::Background()), "Roundtable");
  EXPECT_EQ((*r)->agent()->Description(Context::Background()), "多智能体共同讨论并解决问题");
  auto t = runTurn(*r, "讨论一下");
  ASSERT_TRUE(t.result.second) << t.result.second.error().Message();
  // 2 members times 2 iterations; a fifth request would mean that the loop ran past its limit.
  EXPECT_EQ(requests("圆桌讨论者").size(), 4u);
}

TEST_F(RunnerTest, ConstructorFailuresNameWhatFailed) {
  // Each row breaks one step of a build and gives the start of the expected message: the step with
  // its name, then the cause.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::function<Result<RunnerPtr>(const Context&)> make;
    std::string prefix;
  } cases[] = {
      {"roundtable member with an unknown model",
       [](config::Config& c) {
         // The first member builds with an empty model name, so the error has to name the second
         // one, whose model is not configured.
         c.Roundtable.Members = {config::TeamMember{1, "甲", "", ""}, config::TeamMember{2, "乙", "", "nope"}};
       },
       CreateLoopAgentRunner, "创建讨论智能体 乙 失败: 模型 \"nope\" 未在配置文件中定义"},
      {"roundtable without members", [](config::Config&) {}, CreateLoopAgentRunner,
       "创建 LoopAgent 失败: loop agent needs at least one sub-agent"},
      {"custom agent whose prompt cannot be formatted",
       [](config::Config& c) { c.Custom.Agents = {entry("ok", "x"), entry("bad", "{\"k\": 1}")}; },
       CreateCustomRunner, "创建自定义智能体 bad 失败: format prompt: "},
      {"custom agent with an unknown tool group",
       [](config::Config& c) { c.Custom.Agents = {entry("t", "x", {"no_such_group"})}; }, CreateCustomRunner,
       "创建自定义智能体 t 失败: init tool no_such_group: tool no_such_group not found"},
      {"custom moderator that cannot be built",
       [](config::Config& c) { c.Custom.Moderator = entry("主持", "{oops}"); }, CreateCustomRunner,
       "创建自定义主持人失败: format prompt: "},
  };
  for (const auto& c : cases) {
    configure(c.edit);
    auto r = c.make(Context::Background());
    ASSERT_FALSE(r) << c.name;
    // Compares the prefix, since some causes end in text that comes from the prompt formatter.
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.name << ": " << r.error().Message();
    configure([](config::Config& cfg) {
      cfg.Roundtable = {};
      cfg.Custom = {};
    });
  }
}

// Every mode builds with the tool groups of today, each under its top agent.
TEST_F(RunnerTest, ModesBuildWithTheirToolGroups) {
  // No custom or roundtable members are needed, as these three modes do not take their agents from
  // those lists.
  configure([](config::Config&) {});
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* mode;
    std::function<Result<RunnerPtr>(const Context&)> make;
    std::string top;
  } cases[] = {
      {"team", CreateTeamRunner, "coordinator"},
      {"deep", CreateDeepAgentsRunner, "deep_researcher"},
      {"background", CreateBackgroundTaskRunner, "tasker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = c.make(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    // The runner must hold the mode's top agent, not one of its members.
    EXPECT_EQ((*r)->agent()->Name(Context::Background()), c.top);
  }
  ::testing::internal::GetCapturedStderr();
}

// Runs many sessions through one runner and its one store, each stopping once for approval. A
// checkpoint that outlived its turn would pile up here.
TEST_F(RunnerTest, TurnsStoppedAtAnApprovalLeaveNoCheckpointBehind) {
  auto tool = std::make_shared<testing::ApprovalTool>();
  ak::ModelAgentConfig mc;
  mc.name = "coder";
  mc.model = std::make_shared<testing::TurnModel>();
  mc.tools.tools = {tool};
  auto agent = ak::NewModelAgent(Context::Background(), std::move(mc));
  ASSERT_TRUE(agent);
  // The runner a chat mode keeps for every session it serves.
  RunnerPtr runner = CreateAgentRunner(*agent);
  // The size can be read only through the concrete store type, so the test stops if the runner
  // holds another kind.
  auto store = std::dynamic_pointer_cast<ak::InMemoryCheckpointStore>(runner->store());
  ASSERT_TRUE(store);
  constexpr int kSessions = 100;
  for (int i = 0; i < kSessions; ++i) {
    engine::RunConfig cfg;
    cfg.Messages = {ak::UserMessage(fmt::format("q{}", i))};
    // Starts at 0, so a turn that never asked fails the check for 1 below.
    size_t stored_at_ask = 0;
    cfg.OnInterrupt = [&](const Context&, const std::vector<ak::InterruptPoint>& points)
        -> Result<std::map<std::string, ak::AnyValue>> {
      stored_at_ask = store->Size();
      std::map<std::string, ak::AnyValue> out;
      // Answers each open point under its own id, which is how the resume matches answers to
      // points.
      for (const auto& p : points) out[p.id] = ak::AnyValue::Of(1);
      return out;
    };
    auto [last, st] =
        engine::New(runner, fmt::format("sess-{}", i)).Run(Context::Background(), std::move(cfg));
    ASSERT_TRUE(st) << st.error().Message();
    // Exactly 1 also shows that the earlier sessions have left nothing: in session 50, leftovers
    // would make it 51.
    EXPECT_EQ(stored_at_ask, 1u);  // the turn's own checkpoint, while it waited
  }
  // Each session asks once and runs the tool once, so the resume neither skips the call nor
  // repeats it.
  EXPECT_EQ(tool->asked, kSessions);
  EXPECT_EQ(tool->ran, kSessions);
  EXPECT_EQ(store->Size(), 0u);
}

TEST_F(RunnerTest, CustomModeStartsWithoutAgentsUnderTheBuiltInModerator) {
  // configure leaves both the agent list and the moderator's name empty, which leads
  // CreateCustomRunner to the built-in moderator with no member tools.
  configure([](config::Config&) {});
  auto r = CreateCustomRunner(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->agent()->Name(Context::Background()), "moderator");
}

}  // namespace
}  // namespace vantrel::runner
