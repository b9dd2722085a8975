/*
 * Builds agents and chat models through the builder and runs them against a local fake server,
 * then judges them by the requests that arrived and the events the run gave. The fixture's setup
 * saves a "default" model entry pointing at that server, so a plain Build finds a model without
 * further steps. A test scripts the conversation by queueing replies before the run, one for each
 * model request it expects. The requests are read back through sent(), where the reminder stands
 * last and the newest message of the real conversation just before it. The BuilderEnvTest cases
 * use no server or saved configuration of their own.
 */
#include "agents/common/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/agentcall/error_safe.h"
#include "agents/middlewares/autocontinue/autocontinue.h"
#include "agents/middlewares/tools/buildguard/buildguard.h"
#include "common/appdir.h"
#include "platform/agentkit/tasks.h"
#include "platform/os/os.h"
#include "storage/db.h"
#include "testing/app_dir.h"
#include "testing/builder_support.h"
#include "testing/fake_openai_server.h"

namespace vantrel::agents::common {
namespace {

namespace stdfs = std::filesystem;
namespace fo = vantrel::testing::fake_openai;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using vantrel::testing::NewFuncTool;

// Spelled out here instead of taken from kLanguageBlock, so that an accidental edit of the
// constant fails a test.
const std::string kBlock =
    "## 语言要求（最高优先级）\n\n你的所有思考过程（reasoning / thinking）、内部推理、分析步骤和自我质疑都必须使用中文。\n"
    "你的最终回复也必须使用中文。\n所有工具调用的参数、说明和结果解读也必须使用中文。";

// Only the fields a call needs are set; the others, such as MaxTokens, keep the defaults of
// ModelConfig.
config::ModelConfig model(std::string name, std::string base_url, std::string model_name) {
  config::ModelConfig m;
  m.Name = std::move(name);
  m.Provider = "openai";
  m.BaseURL = std::move(base_url);
  m.APIKey = "sk-test";
  m.Model = std::move(model_name);
  return m;
}

// Each test gets its own server and app directory, so queued replies and saved models do not carry
// over to the next test.
class BuilderTest : public ::testing::Test {
 protected:
  // The directory has to be open before setModels saves the configuration. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(app_.Open("builder"));
    setModels({model("default", server_.BaseURL(), "gpt-test")});
  }
  // Tasks are joined first, so none of them is still working when the app directory is closed
  // beneath it.
  void TearDown() override {
    platform::agentkit::JoinAllTasks();
    app_.Close();
  }
  // Replaces the whole model list and the agents section but keeps the other settings as
  // config::Get returned them. Leaving out agents resets that section, so a test that wants to
  // keep its choices must pass them again, as ModelChoice does. The return type must stay void
  // because ASSERT_TRUE returns from the function.
  void setModels(std::vector<config::ModelConfig> models, config::Agents agents = {}) {
    auto cfg = config::Get();
    cfg.Models = {};
    for (auto& m : models) cfg.Models.push_back(m);
    cfg.Agents = agents;
    ASSERT_TRUE(config::Save(cfg));
  }
  // The messages of request i as (role, content) pairs.
  std::vector<std::pair<std::string, std::string>> sent(size_t i) {
    // An index past the last request gives an empty list, so check the size before using front()
    // or size() - 2. Content that is not a string, such as null, is reported as "".
    std::vector<std::pair<std::string, std::string>> out;
    auto reqs = server_.Requests();
    if (i >= reqs.size()) return out;
    const json body = reqs[i].JSON();
    for (const auto& m : body["messages"]) {
      out.emplace_back(m.value("role", ""), m["content"].is_string() ? m["content"].get<std::string>() : "");
    }
    return out;
  }
  // The finish reason steers the run: "tool_calls" goes with replies that call tools, while
  // "length" marks a reply cut off by the token limit.
  static FakeReply reply(const std::string& content, const std::vector<fo::ToolCall>& calls = {},
                         const std::string& finish = "stop") {
    return FakeOpenAIServer::JSONReply(fo::Completion(content, "", calls, finish));
  }

  FakeOpenAIServer server_;
  testing::TempAppDir app_;
};

// The two queued replies give two requests, and both must start with the system message and end
// with the reminder.
TEST_F(BuilderTest, LanguageBlockFirstReminderLast) {
  EXPECT_EQ(std::string(kLanguageBlock), kBlock);
  // The size is in UTF-8 bytes: 83 Chinese characters and punctuation marks of three bytes each
  // make 249, and 27 ASCII characters bring it to 276.
  EXPECT_EQ(std::string(kLanguageBlock).size(), 276u);

  server_.Enqueue(reply("", {{"c1", "probe", "{}"}}, "tool_calls"));
  server_.Enqueue(reply("好的"));
  auto probe = NewFuncTool("probe", [](const Context&, const std::string&) {
    return platform::agentkit::ToolOutcome<std::string>::Ok("ok");
  });
  auto agent = NewAgentBuilder("helper", "d")
                   .WithTemplate(platform::agentkit::PromptTemplate(
                       {platform::agentkit::SystemMessage("系统 {os_type} ({os_arch}) 于 {workspace_dir}")}))
                   .WithTools({probe})
                   .Build(Context::Background());
  ASSERT_TRUE(agent) << agent.error().Message();
  testing::CollectRun(**agent, Context::Background(), {platform::agentkit::UserMessage("你好")});
  ASSERT_EQ(server_.RequestCount(), 2u);
  const std::string host = platform::os::HostOS() + " (" + platform::os::HostArch() + ")";
  for (size_t i = 0; i < 2; ++i) {
    auto msgs = sent(i);
    ASSERT_GE(msgs.size(), 3u);
    // The language block comes first, then a blank line, then the template with its three
    // placeholders filled in.
    EXPECT_EQ(msgs.front(), (std::pair<std::string, std::string>{
                                "system", kBlock + "\n\n系统 " + host + " 于 " + WorkspaceDir()}));
    EXPECT_EQ(msgs.back().first, "user");
    EXPECT_TRUE(msgs.back().second.starts_with("<system-reminder>\n")) << msgs.back().second;
    EXPECT_NE(msgs.back().second.find("- 操作系统：" + host + "\n"), std::string::npos);
  }
  // Five and not six: the reminder of the first request is not kept in the history, but made anew
  // for the second.
  EXPECT_EQ(sent(1).size(), 5u);  // system, user, call, result, reminder
}

// With no template the system message is the language block alone, without a trailing blank line.
// A call of a tool the agent lacks does not end the run: its answer goes back as a tool message
// and the model is asked again.
TEST_F(BuilderTest, NoTemplateNoTools) {
  server_.Enqueue(reply("", {{"c1", "nope", "{\"x\":1}"}}, "tool_calls"));
  server_.Enqueue(reply("完成"));
  auto agent = NewAgentBuilder("x", "d").Build(Context::Background());
  ASSERT_TRUE(agent) << agent.error().Message();
  testing::CollectRun(**agent, Context::Background(), {platform::agentkit::UserMessage("u")});
  auto msgs = sent(1);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front().second, kBlock);
  EXPECT_EQ(msgs[msgs.size() - 2],
            (std::pair<std::string, std::string>{
                "tool", "Tool 'nope' does not exist. Please check the available tools and try again."}));
}

// Neither a failing tool nor a refused command ends the run; both become tool results that the
// model sees in its next request. Three replies therefore give three requests.
TEST_F(BuilderTest, FailingToolAndBuildRefusalReachTheModel) {
  std::atomic<int> executed{0};
  auto broken = NewFuncTool("broken", [](const Context&, const std::string&) {
    // The outcome carries an error and the output produced before it, and the message checked
    // below must show both.
    return platform::agentkit::ToolOutcome<std::string>::Err(Error("exit status 1"), "partial out");
  });
  // The counter shows whether the tool itself ran, since a refusal text alone would not prove that
  // the command was held back.
  auto exec = NewFuncTool("execute", [&](const Context&, const std::string&) {
    ++executed;
    return platform::agentkit::ToolOutcome<std::string>::Ok("ran");
  });
  server_.Enqueue(reply("", {{"c1", "broken", "{}"}}, "tool_calls"));
  server_.Enqueue(reply("", {{"c2", "execute", "{\"command\":\"cd app && go build -o x.exe\"}"}}, "tool_calls"));
  server_.Enqueue(reply("结束"));
  auto agent = NewAgentBuilder("go_builder", "d")
                   .WithTools({broken, exec})
                   .WithToolMiddleware(middlewares::tools::buildguard::New())
                   .Build(Context::Background());
  ASSERT_TRUE(agent) << agent.error().Message();
  testing::CollectRun(**agent, Context::Background(), {platform::agentkit::UserMessage("build")});
  ASSERT_EQ(server_.RequestCount(), 3u);
  auto second = sent(1);
  EXPECT_EQ(second[second.size() - 2].second,
            "工具调用失败 'broken'，错误信息: 'exit status 1'\n工具输出:\npartial out");
  auto third = sent(2);
  // The middleware's refusal takes the place of the tool's own result, so "ran" never appears and
  // the counter stays at 0.
  EXPECT_EQ(third[third.size() - 2].second, middlewares::tools::buildguard::kRefusal);
  EXPECT_EQ(executed.load(), 0);
}

// Trace: the cut call leads to request 2, the cut text "第0段" to request 3 and "第1段" to request 4.
// "第2段" is then the fourth cut in a row and ends the run as its last message.
TEST_F(BuilderTest, LengthCutsAreContinuedAndCutCallsNotRun) {
  std::atomic<int> writes{0};
  auto writer = NewFuncTool("file_write", [&](const Context&, const std::string&) {
    ++writes;
    return platform::agentkit::ToolOutcome<std::string>::Ok("written");
  });
  // The arguments stop in the middle of a JSON string, as they do when the reply limit falls
  // inside a call. Running such a call could write half a file.
  server_.Enqueue(reply("", {{"c1", "file_write", "{\"filepath\":\"a.go\",\"content\":\"package ma"}}, "length"));
  // Together with the cut call this queues five replies, one more than the run may use, so a
  // continue too many would show up as a fifth request.
  for (int i = 0; i < 4; ++i) server_.Enqueue(reply("第" + std::to_string(i) + "段", {}, "length"));
  auto agent = NewAgentBuilder("x", "d").WithTools({writer}).Build(Context::Background());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto events = testing::CollectRun(**agent, Context::Background(), {platform::agentkit::UserMessage("写")});
  EXPECT_EQ(writes.load(), 0);
  // The cut call and the cut texts share one count: three continues in a
  // row, then the third cut text ends the run.
  ASSERT_EQ(server_.RequestCount(), 4u);
  // The prompt after a cut call names the tool, while the prompt after a cut text is fixed; each
  // stands just before the reminder.
  auto second = sent(1);
  EXPECT_EQ(second[second.size() - 2].second,
            fmt::format(fmt::runtime(middlewares::autocontinue::kToolCallsTruncatedPrompt), "file_write"));
  for (size_t i = 2; i < 4; ++i) {
    auto m = sent(i);
    EXPECT_EQ(m[m.size() - 2].second, middlewares::autocontinue::kTextTruncatedPrompt) << i;
  }
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().message);
  EXPECT_EQ(events.back().message->content, "第2段");
}

// The long fetch result lies in an earlier turn, already followed by an assistant answer and a new
// user message.
TEST_F(BuilderTest, OldFetchResultsAreTrimmed) {
  namespace ak = platform::agentkit;
  server_.Enqueue(reply("好"));
  auto agent = NewAgentBuilder("x", "d").Build(Context::Background());
  ASSERT_TRUE(agent);
  std::vector<ak::ChatMessage> history = {
      ak::UserMessage("查"),
      ak::AssistantMessage("", {ak::MessageToolCall{0, "f1", "function", {"fetch", "{}"}, nullptr}}),
      ak::ToolMessage(std::string(1200, 'p'), "f1", "fetch"),
      ak::AssistantMessage("页面讲的是……"),
      ak::UserMessage("再来"),
  };
  testing::CollectRun(**agent, Context::Background(), history);
  auto msgs = sent(0);
  // The five history messages plus the system message and the reminder make seven. The system
  // message moves the tool result from index 2 of the history to index 3.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[3], (std::pair<std::string, std::string>{"tool", "[result omitted] (~1200 chars)"}));
}

// The first reply has both text and a call, and the second request fails. The wrapper must turn
// that failure into an ordinary last message with no error on the event, keeping what was gathered
// before.
TEST_F(BuilderTest, ErrorSafeMemberKeepsPartialText) {
  server_.Enqueue(reply("已查到一半", {{"c1", "probe", "{}"}}, "tool_calls"));
  server_.Enqueue(FakeOpenAIServer::Error(400, "content filtered", "invalid_request_error"));
  auto probe = NewFuncTool("probe", [](const Context&, const std::string&) {
    return platform::agentkit::ToolOutcome<std::string>::Ok("，数据A");
  });
  auto agent = NewAgentBuilder("researcher", "d").WithTools({probe}).Build(Context::Background());
  ASSERT_TRUE(agent);
  auto safe = agentcall::WrapErrorSafe(*agent);
  auto events = testing::CollectRun(*safe, Context::Background(), {platform::agentkit::UserMessage("查")});
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_FALSE(last.event->error);
  ASSERT_TRUE(last.message);
  EXPECT_TRUE(last.message->content.starts_with("[执行出错] researcher 执行任务时遇到错误，任务未完整完成。\n\n"))
      << last.message->content;
  EXPECT_NE(last.message->content.find("## 错误信息\n"), std::string::npos);
  EXPECT_NE(last.message->content.find("content filtered"), std::string::npos);
  // The reply's text and the tool result, in the order they came.
  EXPECT_NE(last.message->content.find("## 已产生的可用内容\n已查到一半，数据A\n\n"), std::string::npos)
      << last.message->content;
}

// The folder is "weekly" but the front matter says "weekly-report", so finding the latter shows
// that the name is read from SKILL.md.
TEST_F(BuilderTest, SkillsAreListedFromTheSkillsFolder) {
  stdfs::create_directories(AppDir() + "/skills/weekly");
  // The temporary stream closes at the end of this statement, so the file is complete before Build
  // runs.
  std::ofstream(AppDir() + "/skills/weekly/SKILL.md") << "---\nname: weekly-report\ndescription: 写周报\n---\n步骤";
  server_.Enqueue(reply("好"));
  auto agent = NewAgentBuilder("x", "d").WithSkills().Build(Context::Background());
  ASSERT_TRUE(agent) << agent.error().Message();
  testing::CollectRun(**agent, Context::Background(), {platform::agentkit::UserMessage("u")});
  auto msgs = sent(0);
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(msgs.front().second.find("weekly-report"), std::string::npos) << msgs.front().second;
  EXPECT_NE(msgs.front().second.find("写周报"), std::string::npos);
}

// Both mistakes are accepted by the With methods and come out only at Build, with a prefix naming
// the failed step.
TEST_F(BuilderTest, BuildFailures) {
  struct Case {
    std::string name;
    // Returns by value: the With methods give a reference to the temporary builder, and the lambda
    // copies it before that temporary is gone.
    std::function<AgentBuilder()> make;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"bad template",
       [] {
         // Braces in a template mark placeholders, so JSON pasted into a prompt as it stands fails
         // to format.
         return NewAgentBuilder("x", "d").WithTemplate(
             platform::agentkit::PromptTemplate({platform::agentkit::SystemMessage("示例 {\"a\":1}")}));
       },
       "format prompt: "},
      {"unknown group", [] { return NewAgentBuilder("x", "d").WithToolNames({"nosuch"}); },
       "init tool nosuch: tool nosuch not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.make();
    auto agent = b.Build(Context::Background());
    ASSERT_FALSE(agent);
    EXPECT_TRUE(agent.error().Message().starts_with(c.want_prefix)) << agent.error().Message();
  }
}

// A model named for the agent wins, and agents without one fall back to "default", as do an
// unknown and an empty name.
TEST_F(BuilderTest, ModelChoice) {
  config::Agents agents;
  agents.VisitorModel = "missing";
  agents.CoderModel = "fast";
  // "default" is listed second, so the fallback has to go by name and not by position.
  setModels({model("fast", server_.BaseURL(), "fast-model"), model("default", server_.BaseURL(), "gpt-default")},
            agents);
  struct Case {
    std::string agent;
    std::string want_model;
  };
  for (const auto& c : std::vector<Case>{{"coder", "fast-model"}, {"remote", "gpt-default"},
                                         {"analyst", "gpt-default"}, {"other", "gpt-default"}, {"", "gpt-default"}}) {
    SCOPED_TRACE(c.agent);
    server_.Enqueue(reply("ok"));
    auto m = NewChatModelForAgent(c.agent);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_TRUE((*m)->Generate(Context::Background(), {platform::agentkit::UserMessage("u")}));
    EXPECT_EQ(server_.Requests().back().JSON().value("model", ""), c.want_model);
  }

  // With "default" gone, "remote" has nothing to fall back to, although another model is still
  // configured.
  setModels({model("fast", server_.BaseURL(), "fast-model")}, agents);
  const std::string none = "未配置默认模型，请运行 vantrel generate config 生成配置文件";
  auto m = NewChatModelForAgent("remote");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), none);
  EXPECT_EQ(NewChatModel().error().Message(), none);
  auto agent = NewAgentBuilder("remote", "d").Build(Context::Background());
  ASSERT_FALSE(agent);
  // Build adds its own prefix to the error of the model choice.
  EXPECT_EQ(agent.error().Message(), "create chat model: " + none);
}

// The Messages API requires a reply limit: the call's, else the entry's,
// else the model's default; custom agents give no entry limit.
TEST_F(BuilderTest, ReplyLimitOfTheAnthropicModel) {
  // A handler answers each request in the Messages API format, so no replies need to be queued per
  // row.
  server_.SetHandler([](const testing::FakeRequest&) -> std::optional<FakeReply> {
    return FakeOpenAIServer::JSONReply(
        json{{"type", "message"},
             {"role", "assistant"},
             {"content", {{{"type", "text"}, {"text", "ok"}}}},
             {"stop_reason", "end_turn"},
             {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
  });
  // A max_tokens of 0 counts as no limit given. The provider is "claude" here and "anthropic" in
  // the custom row, and both must reach the same API.
  auto entry = [&](int64_t max_tokens) {
    config::ModelConfig m = model("default", server_.URL(), "claude-test");
    m.Provider = "claude";
    m.MaxTokens = max_tokens;
    return NewChatModelWithModelConfig(m);
  };
  struct Row {
    const char* name;
    Result<platform::agentkit::Ptr<platform::agentkit::ToolChatModel>> model;
    std::optional<int> option;
    int want;
  };
  std::vector<Row> rows;
  rows.push_back({"the call's option", entry(2048), 100, 100});
  rows.push_back({"the entry's max_tokens", entry(2048), std::nullopt, 2048});
  rows.push_back({"neither", entry(0), std::nullopt, 4096});
  rows.push_back({"a custom agent",
                  NewChatModelWithConfig("anthropic", "claude-test", "sk-test", server_.URL()),
                  std::nullopt, 4096});
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.model) << row.model.error().Message();
    platform::agentkit::ModelCallOptions opts;
    opts.max_tokens = row.option;
    auto r =
        (*row.model)->Generate(Context::Background(), {platform::agentkit::UserMessage("u")}, opts);
    ASSERT_TRUE(r) << r.error().Message();
    auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().JSON()["max_tokens"], row.want);
  }
}

// The entire text has to be an integer: "12abc" and " 5" give the default, while "+7" is read as
// 7. A null value stands for an unset variable.
TEST(BuilderEnvTest, SummaryThreshold) {
  struct Case {
    const char* value;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 819200}, {"0", 819200}, {"-5", 819200}, {"word", 819200},
                                         {"12abc", 819200}, {" 5", 819200}, {"2048", 2048}, {"+7", 7}}) {
    if (c.value) setenv("VANTREL_MAX_TOKENS_BEFORE_SUMMARY", c.value, 1);
    else unsetenv("VANTREL_MAX_TOKENS_BEFORE_SUMMARY");
    EXPECT_EQ(maxTokensBeforeSummary(), c.want) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("VANTREL_MAX_TOKENS_BEFORE_SUMMARY");
}

TEST(BuilderEnvTest, NewAgentBuilderDefaults) {
  auto b = NewAgentBuilder("n", "d");
  EXPECT_EQ(b.TemplateVars.at("os_type"), platform::os::HostOS());
  EXPECT_EQ(b.TemplateVars.at("os_arch"), platform::os::HostArch());
  // The leading :: picks the function outside this namespace; the plain name would find the one
  // declared in builder.h.
  EXPECT_EQ(b.TemplateVars.at("workspace_dir"), ::vantrel::WorkspaceDir());
  EXPECT_FALSE(b.EnableSummary || b.EnableSkills || b.EnableDispatch || b.EnableEvolution);
  // Setting a variable that already exists replaces its value.
  b.WithTemplateVar("os_type", "x").WithDispatch().WithEvolution();
  EXPECT_EQ(b.TemplateVars.at("os_type"), "x");
  EXPECT_TRUE(b.EnableDispatch && b.EnableEvolution);
}

// Destructive calls of one agent run one at a time; others run beside them.
TEST(BuilderEnvTest, DestructiveGuardSerialises) {
  namespace ak = platform::agentkit;
  auto guard = newDestructiveGuard();
  // Only plain calls are guarded, so the streaming side of the wrapper stays empty.
  EXPECT_FALSE(guard.streamable);
  std::atomic<int> inside{0}, most{0};
  // Counts how many calls are inside at once and keeps the highest count in most. The sleep holds
  // each call long enough for the others to overlap with it.
  ak::InvokableEndpoint slow = [&](const Context&, const std::string&, const ak::ToolOptions&) {
    int now = ++inside;
    int prev = most.load();
    // A failed exchange reloads prev, so the loop ends once the value is stored or another thread
    // has stored one at least as high.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    return ak::ToolOutcome<std::string>::Ok("ok");
  };
  // The n threads share one wrapped endpoint. The endpoint beneath is the same for both tools, so
  // only the name in the ToolContext can make the guard treat them differently.
  auto run = [&](const std::string& tool, int n) {
    auto ep = guard.invokable(slow, ak::ToolContext{tool, "c"});
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) ts.emplace_back([&] { ep(Context::Background(), "{}", {}); });
    for (auto& t : ts) t.join();
  };
  run("file_write", 3);
  EXPECT_EQ(most.load(), 1);
  most = 0;
  run("file_read", 3);
  // Overlap depends on the scheduler, so more than one at a time is asked for, not exactly three.
  EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace vantrel::agents::common
