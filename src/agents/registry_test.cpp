/*
 * Checks the agent list end to end: a test saves switches and custom agents through configure,
 * triggers the build with GetRegistry, GetAgentByName or ReloadRegistry, then compares names,
 * aliases, order, warnings and instances. The list is forgotten before and after a test, so a
 * build starts from that test's own configuration. Warnings reach stderr while the list is being
 * built, so a capture has to open before the first use. Models point at a fake server owned by the
 * fixture, and one test drives a whole turn through a local sshd.
 */
#include "agents/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_uv.h"
#include "testing/loopback_sshd.h"

namespace vantrel::agents {
namespace {

// The description starts with "自定义 ", which lets a later test tell a custom entry from a built-in
// of the same name. The default prompt has no braces, so it passes template formatting.
config::CustomAgent customAgent(std::string name, std::string prompt = "你是助手。", std::string model = "") {
  config::CustomAgent a;
  a.Name = std::move(name);
  a.Desc = "自定义 " + a.Name;
  a.SystemPrompt = std::move(prompt);
  a.Model = std::move(model);
  a.Tools = {"file"};
  return a;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("registry"));
    // Drops whatever list an earlier test in the same process may have built, so the next use
    // reads this test's configuration.
    ResetRegistryForTest();
  }
  void TearDown() override {
    // Order matters: the agents go first, then JoinAllTasks runs, and the directory closes last,
    // so tasks joined here can still reach its files.
    ResetRegistryForTest();
    platform::agentkit::JoinAllTasks();
    app_.Close();
  }
  // A default model, the given switches and custom agents.
  void configure(config::Agents agents, std::vector<config::CustomAgent> custom) {
    // Starts from the stored configuration and replaces only models, switches and custom agents.
    // Nothing is rebuilt here: a list that already exists stays as it is until ReloadRegistry.
    auto cfg = config::Get();
    cfg.Models = {testing::DefaultModelConfig(server_.BaseURL())};
    cfg.Agents = agents;
    // Cleared so that a second call in one test replaces the first: after "helper" and then
    // "other", only "other" is configured.
    cfg.Custom.Agents = {};
    for (auto& c : custom) cfg.Custom.Agents.push_back(c);
    ASSERT_TRUE(config::Save(cfg));
  }
  // Builds the list if there is none yet, so build warnings appear during this call and stderr is
  // captured around it.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : GetRegistry()) out.push_back(e->Name);
    return out;
  }

  // As a fixture member it is constructed before SetUp and destroyed after TearDown, so its URL is
  // ready for configure and it outlives the registry's agents.
  testing::FakeOpenAIServer server_;
  testing::TempAppDir app_;
};

TEST_F(RegistryTest, SwitchesOffGiveTheAlwaysPresentPersonasOnly) {
  configure({}, {});
  ::testing::internal::CaptureStderr();
  auto list = names();
  std::string err = ::testing::internal::GetCapturedStderr();
  // go_builder is always asked for; Debian's go and gopls are installed here.
  EXPECT_EQ(list, (std::vector<std::string>{"coder", "go_builder"}));
  EXPECT_EQ(err.find("go_builder"), std::string::npos) << err;
  // The lookup goes through an alias, yet the entry still reports its own name.
  auto builder = GetAgentByName("Tolbi");
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->Name, "go_builder");

  auto coder = GetAgentByName("小码");
  ASSERT_TRUE(coder);
  EXPECT_EQ(coder->Name, "coder");
  EXPECT_EQ(coder->Description, "软件工程师，负责代码实现、调试、重构和工程验证。");
  EXPECT_EQ(coder->Aliases, std::vector<std::string>{"小码"});
  // Compares pointers: alias and name lead to the same shared entry, not to equal copies.
  EXPECT_EQ(coder, GetAgentByName("coder"));
  EXPECT_FALSE(GetAgentByName("searcher"));
  EXPECT_FALSE(GetAgentByName("Coder"));  // exact, case-sensitive
  auto ctx = Context::Background();
  EXPECT_EQ(coder->Creator(ctx), coder->Creator(ctx));  // one shared instance
}

// Which personas build with the tool groups that exist today; the others
// are left out with a warning naming the first missing group. The issue that
// brings a group moves its personas into the built list.
TEST_F(RegistryTest, PersonasWhoseToolGroupsAreMissingAreLeftOutWithTheGroup) {
  config::Agents all;
  all.Researcher = true;
  all.Assistant = true;
  all.Analyst = true;
  configure(all, {});
  // The analyst's Python group finds the fake uv in the runtime folder.
  testing::InstallFakeUV(std::filesystem::path(app_.Path()) / "runtime" / "bin");
  ::testing::internal::CaptureStderr();
  // First use, so the build runs here, with the fake uv already in place; installing it after this
  // call would not change the built list.
  auto list = names();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, (std::vector<std::string>{"coder", "go_builder", "researcher", "analyst", "generalist"}));
  EXPECT_EQ(err.find("generalist"), std::string::npos) << err;
  EXPECT_EQ(err.find("analyst"), std::string::npos) << err;
  EXPECT_EQ(err.find("go_builder"), std::string::npos) << err;
  auto analyst = GetAgentByName("小析");
  ASSERT_TRUE(analyst);
  EXPECT_EQ(analyst->Name, "analyst");
}

// Without uv the analyst is left out with the group's own words.
TEST_F(RegistryTest, AnalystWithoutUVIsLeftOut) {
  config::Agents analyst;
  analyst.Analyst = true;
  configure(analyst, {});
  ::testing::internal::CaptureStderr();
  auto list = names();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A built-in that fails removes only itself; the others keep their order.
  EXPECT_EQ(list, (std::vector<std::string>{"coder", "go_builder"}));
  // The message nests from the outside in: the agent that failed, the tool group being set up,
  // then the group's own cause.
  EXPECT_NE(err.find("初始化智能体 analyst 失败: init tool uv: 初始化 uv 工具失败: 未找到 uv 命令"),
            std::string::npos)
      << err;
}

// Without a go toolchain go_builder is left out with the warning.
TEST_F(RegistryTest, GoBuilderNeedsTheGoToolchain) {
  configure({}, {});
  const char* path = std::getenv("PATH");
  // Copied before setenv runs, because setenv may invalidate the pointer that getenv returned.
  const std::string old = path ? path : "";
  ::setenv("PATH", "/nonexistent-vantrel-path", 1);
  ::testing::internal::CaptureStderr();
  // The toolchain is looked up during this build, so PATH is replaced just around it and restored
  // before the checks.
  auto list = names();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(list, std::vector<std::string>{"coder"});
  EXPECT_NE(err.find("初始化智能体 go_builder 失败: init tool "), std::string::npos) << err;
  EXPECT_NE(err.find("未找到 go 命令"), std::string::npos) << err;
}

// Switch and entry have different names: Assistant turns on "generalist", and "assistant" is one
// of its aliases beside "小助".
TEST_F(RegistryTest, AssistantSwitchBringsTheGeneralist) {
  config::Agents assistant;
  assistant.Assistant = true;
  configure(assistant, {});
  ::testing::internal::CaptureStderr();
  auto list = names();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, (std::vector<std::string>{"coder", "go_builder", "generalist"}));
  auto byAlias = GetAgentByName("小助");
  ASSERT_TRUE(byAlias);
  EXPECT_EQ(byAlias->Name, "generalist");
  EXPECT_EQ(byAlias, GetAgentByName("assistant"));
}

TEST_F(RegistryTest, CustomAgentsFollowTheBuiltinsWithWarningsAndErrors) {
  // Seven inputs: "coder" clashes with a built-in, "twin" comes twice, one has no name, the JSON
  // braces in the prompt of "bad" break template formatting, and "lost" asks for a model that is
  // not configured.
  configure({}, {customAgent("coder"), customAgent("searcher"), customAgent("twin"), customAgent("twin"),
                 customAgent(""), customAgent("bad", "示例：{\"a\": 1}"), customAgent("lost", "x", "nope")});
  ::testing::internal::CaptureStderr();
  auto st = ReloadRegistry();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("自定义智能体 \"coder\" 与已有智能体名称重复，不建议使用相同名称"), std::string::npos) << err;
  EXPECT_EQ(err.find("自定义智能体 \"searcher\""), std::string::npos) << err;  // an alias, not a name
  // The duplicate warning is about built-in names; two custom agents sharing a name do not cause
  // it.
  EXPECT_EQ(err.find("自定义智能体 \"twin\" 与"), std::string::npos) << err;
  EXPECT_NE(err.find("初始化自定义智能体 \"bad\" 失败: format prompt: "), std::string::npos) << err;

  // A failed status does not mean the reload was dropped: the checks below find the agents that
  // did build in the list.
  ASSERT_FALSE(st);
  std::string msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("智能体 \"bad\": format prompt: ")) << msg;
  // "lost" names no configured model, so it falls back to its own name's
  // model, the default one, and builds.
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;

  auto list = GetRegistry();
  std::vector<std::string> custom;
  for (const auto& e : list) {
    // Filters by description because the name "coder" occurs twice in the list.
    if (e->Description.starts_with("自定义 ")) custom.push_back(e->Name);
  }
  // The nameless agent and "bad" are absent; the rest keep their configured order, both twins
  // included.
  EXPECT_EQ(custom, (std::vector<std::string>{"coder", "searcher", "twin", "twin", "lost"}));
  // The built-in comes earlier in the list and the first match wins, so it hides the custom
  // "coder" from lookup by name.
  EXPECT_EQ(GetAgentByName("coder")->Description, "软件工程师，负责代码实现、调试、重构和工程验证。");
  EXPECT_EQ(GetAgentByName("searcher")->Description, "自定义 searcher");
  // The list ends in twin, twin, lost, so size - 3 is the first twin; with seven entries that is
  // index 4.
  EXPECT_EQ(GetAgentByName("twin"), list[list.size() - 3]);
  EXPECT_TRUE(GetAgentByName("twin")->Aliases.empty());
  // Team mode counts entries, not distinct names, so the hidden "coder" and the second twin are
  // members too.
  EXPECT_EQ(GetTeamAgents(Context::Background()).size(), list.size());
}

TEST_F(RegistryTest, SeveralFailingCustomAgentsJoinTheirErrorsByLines) {
  // "{" is never closed and "{x}" names a variable that has no value. The good agent between them
  // shows that one failure does not stop the builds after it.
  configure({}, {customAgent("a", "{"), customAgent("ok"), customAgent("b", "{x}")});
  ::testing::internal::CaptureStderr();
  auto st = ReloadRegistry();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  auto lines = st.error().Message();
  EXPECT_TRUE(lines.starts_with("智能体 \"a\": format prompt: ")) << lines;
  EXPECT_NE(lines.find("\n智能体 \"b\": format prompt: "), std::string::npos) << lines;
  EXPECT_TRUE(GetAgentByName("ok"));
}

TEST_F(RegistryTest, VisitorWithoutCredentialsIsLeftOutWithItsReason) {
  config::Agents agents;
  // The password is left empty, which alone is enough for the visitor's NewAgent to refuse.
  agents.SSHVisitor.Enabled = true;
  agents.SSHVisitor.Host = "10.0.0.1";
  agents.SSHVisitor.Username = "ops";
  configure(agents, {});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto st = ReloadRegistry();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_NE(err.find("初始化智能体 remote 失败: SSH 连接信息未配置，请在配置文件 [agents.ssh_visitor] 中设置 "
                     "host, username, password"),
            std::string::npos)
      << err;
  // The credential check returns before the tip is printed.
  EXPECT_EQ(out.find("[tips]"), std::string::npos);
  EXPECT_FALSE(GetAgentByName("visitor"));
  EXPECT_FALSE(GetAgentByName("remote"));
}

// With its host configured the visitor is built, and a turn runs its
// commands on that host.
TEST_F(RegistryTest, VisitorRunsItsCommandsOnTheConfiguredHost) {
  if (auto why = testing::LoopbackSshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.Start()) << sshd.Failure();
  config::Agents agents;
  agents.SSHVisitor = {true, sshd.Addr(), sshd.User(), sshd.Password()};
  configure(agents, {});
  namespace fake = testing::fake_openai;
  // Queued in the order of the model's turns: first a tool call, then the closing text.
  server_.Enqueue(testing::FakeOpenAIServer::JSONReply(fake::Completion(
      "", "", {{"call_1", "ssh_execute", R"j({"command":"echo visited from $(whoami)"})j"}},
      "tool_calls")));
  server_.Enqueue(testing::FakeOpenAIServer::JSONReply(fake::Completion("done")));

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto st = ReloadRegistry();
  std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out.find("[tips] SSH 访问者智能体已初始化，连接到: " + sshd.Addr()), std::string::npos)
      << out;
  EXPECT_EQ(out.find(sshd.Password()), std::string::npos);
  auto visitor = GetAgentByName("小访");
  ASSERT_TRUE(visitor);
  EXPECT_EQ(visitor->Name, "remote");
  EXPECT_EQ(visitor, GetAgentByName("visitor"));

  ak::AgentRunner runner({.agent = visitor->Creator(Context::Background())});
  auto it = runner.Run(Context::Background(), {ak::UserMessage("who are you there?")});
  std::string final_text;
  while (auto ev = it.Next()) {
    const auto& e = **ev;
    ASSERT_FALSE(e.error) << e.error->Message();
    // Tool results arrive as events too. Skipping them leaves the last other message, so the empty
    // text sent with the tool call is overwritten by "done".
    if (e.output && e.output->message && e.output->role != ak::Role::Tool) {
      final_text = e.output->message->content;
    }
  }
  EXPECT_EQ(final_text, "done");
  auto requests = server_.Requests();
  // The first request brings back the tool call; the second carries its result to the model.
  ASSERT_EQ(requests.size(), 2u);
  const json body = requests[1].JSON();
  json tool_msg;
  for (const auto& m : body.at("messages")) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_1") tool_msg = m;
  }
  ASSERT_TRUE(tool_msg.is_object()) << body.dump();
  // The tool's content is JSON text held as a string inside the JSON body, so it is parsed a
  // second time.
  auto result = ParseJSON(tool_msg.at("content").get<std::string>());
  ASSERT_TRUE(result) << tool_msg.dump();
  // The account name comes from whoami, which shows the command ran under the sshd login; the line
  // break is echo's.
  EXPECT_EQ(result->at("output"), "visited from " + sshd.User() + "\n");
  // Its connection ends with the agents, before the server and the account.
  ResetRegistryForTest();
}

TEST_F(RegistryTest, ReloadSwapsTheAgentsAndKeepsOldEntriesUsable) {
  configure({}, {customAgent("helper")});
  auto before = GetAgentByName("helper");
  ASSERT_TRUE(before);
  // Kept across the reload to compare instances at the end.
  auto old_agent = before->Creator(Context::Background());

  configure({}, {customAgent("other")});
  EXPECT_TRUE(GetAgentByName("helper"));  // no change until the reload
  ASSERT_TRUE(ReloadRegistry());
  EXPECT_FALSE(GetAgentByName("helper"));
  ASSERT_TRUE(GetAgentByName("other"));
  EXPECT_NE(GetAgentByName("coder")->Creator(Context::Background()), nullptr);
  // What a caller still holds is unchanged.
  EXPECT_EQ(before->Name, "helper");
  // The old entry's Creator still returns the instance built with it, although the entry has left
  // the list.
  EXPECT_EQ(before->Creator(Context::Background()), old_agent);
}

}  // namespace
}  // namespace vantrel::agents
