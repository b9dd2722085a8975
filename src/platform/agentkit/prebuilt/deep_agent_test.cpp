/*
 * Runs deep agents built by NewDeepAgent against scripted models and checks what comes out at both
 * ends: the event lines of the run and the messages and tools each model was given. A test builds
 * its agent through newDeep, runs it with AgentRunner, collects the events with Drain and then
 * reads the recorded inputs back from the ScriptedModel. The general-purpose agent draws on the
 * same model as the deep agent, so one script has to hold the replies of both in the order they
 * are asked for.
 */
#include "platform/agentkit/prebuilt/deep_agent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/prebuilt/test_support.h"
#include "platform/agentkit/runner.h"

namespace vantrel::platform::agentkit::prebuilt_test {
namespace {

using DeepAgentTest = PrebuiltTest;

// Fills a complete config first and applies `edit` last, so a test can override any default before
// the config is moved away. A build error is recorded with EXPECT because ASSERT needs a function
// returning void; the caller then gets a null agent.
Ptr<Agent> newDeep(Ptr<ScriptedModel> model, std::vector<Ptr<Agent>> subs,
                   std::vector<Ptr<Tool>> tools = {},
                   std::function<void(DeepAgentConfig&)> edit = nullptr) {
  DeepAgentConfig cfg;
  cfg.name = "deep";
  cfg.description = "plans and delegates";
  cfg.instruction = "own rules";
  cfg.model = std::move(model);
  cfg.sub_agents = std::move(subs);
  cfg.tools = std::move(tools);
  if (edit) edit(cfg);
  auto a = NewDeepAgent(Context{}, std::move(cfg));
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

// Keeps the binding order, so comparing the result with a list also checks the order in which the
// tools were bound.
std::vector<std::string> toolNames(const std::vector<ToolInfo>& infos) {
  std::vector<std::string> out;
  for (const ToolInfo& t : infos) out.push_back(t.name);
  return out;
}

// Each case gives the deep model one first reply with two calls, `write_todos` and `task`, and
// follows the task to its sub-agent and back. In the general-purpose case the script is used up as
// task call (deep), "Y done" (general-purpose), "final" (deep).
TEST_F(DeepAgentTest, DelegatesTasksAndKeepsTheTodoList) {
  struct Case {
    std::string name;
    std::string task_args;
    // Replies of the deep model after its first (the task call), in order;
    // the general-purpose agent shares that model.
    std::vector<ScriptStep> later;
    // Content of the `task` result as the deep model sees it in its last input.
    std::string want_result;
    std::vector<std::string> want_researcher_input;  // empty: researcher not called
    // Event lines of the whole run; when empty, only the last line is checked.
    std::vector<std::string> want_events;
  };
  const Case cases[] = {
      {"named sub-agent",
       R"({"subagent_type":"researcher","description":"find X"})",
       {ReplyStep("final")},
       "X found",
       {"system: be brief", "user: find X"},
       {"deep | assistant:  call write_todos{\"todos\":[{\"content\":\"look up "
        "X\",\"status\":\"in_progress\"}]} "
        "call task{\"subagent_type\":\"researcher\",\"description\":\"find X\"}",
        "deep | tool(write_todos): Updated the todo list to "
        "[{\"content\":\"look up X\",\"status\":\"in_progress\"}]",
        "deep > researcher | assistant: X found", "deep | tool(task): X found",
        "deep | assistant: final"}},
      {"general-purpose",
       R"({"subagent_type":"general-purpose","description":"do Y"})",
       {ReplyStep("Y done"), ReplyStep("final")},
       "Y done",
       {},
       {"deep | assistant:  call write_todos{\"todos\":[{\"content\":\"look up "
        "X\",\"status\":\"in_progress\"}]} "
        "call task{\"subagent_type\":\"general-purpose\",\"description\":\"do Y\"}",
        "deep | tool(write_todos): Updated the todo list to "
        "[{\"content\":\"look up X\",\"status\":\"in_progress\"}]",
        "deep > general-purpose | assistant: Y done", "deep | tool(task): Y done",
        "deep | assistant: final"}},
      {"unknown type",
       R"({"subagent_type":"coder","description":"write Z"})",
       {ReplyStep("final")},
       "Sub-agent type coder does not exist. Available types: general-purpose, researcher",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls sit in one reply, `write_todos` as c1 and `task` as c2; the ids let the test tell
    // the results apart later.
    std::vector<ScriptStep> script = {ToolCallStep(
        {Call("c1", "write_todos", R"({"todos":[{"content":"look up X","status":"in_progress"}]})"),
         Call("c2", "task", c.task_args)})};
    script.insert(script.end(), c.later.begin(), c.later.end());
    auto model = std::make_shared<ScriptedModel>(script);
    auto rm = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("X found")});
    // With one call at a time the shared script stays in order.
    auto deep = newDeep(model, {MakeAgent("researcher", rm)}, {}, nullptr);
    AgentRunner runner({deep, false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("research X")}));
    if (!c.want_events.empty()) {
      // The two calls run at the same time, so their results may come in
      // either order; the member's reply always precedes the task's result.
      ASSERT_EQ(d.lines.size(), c.want_events.size()) << ::testing::PrintToString(d.lines);
      // Only the first and last events have a fixed place. The three between them are compared as
      // a set, after one check of their relative order.
      EXPECT_EQ(d.lines.front(), c.want_events.front());
      std::vector<std::string> got(d.lines.begin() + 1, d.lines.end() - 1);
      std::vector<std::string> want(c.want_events.begin() + 1, c.want_events.end() - 1);
      // want[1] is the sub-agent's reply and want[2] the task result. The search must come before
      // the sorting below, which destroys the order of arrival. A missing reply makes `member`
      // equal to end(), which is not less than any position, so the check fails.
      auto member = std::find(got.begin(), got.end(), want[1]);
      auto result = std::find(got.begin(), got.end(), want[2]);
      EXPECT_LT(member, result);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
    // Holds for the unknown type as well: the wrong name goes back to the model as a tool result,
    // and the run carries on to its final reply.
    EXPECT_EQ(d.lines.back(), "deep | assistant: final");

    auto inputs = model->Inputs();
    // Refers into the local copy `inputs`, which has to outlive it.
    const std::vector<ChatMessage>& last = inputs.back();
    ASSERT_GE(last.size(), 3u);
    EXPECT_EQ(last.back().tool_call_id, "c2");
    EXPECT_EQ(last.back().content, c.want_result);
    // The researcher's input is its own system text and the task description. The user's "research
    // X" is not in it, which shows that the parent conversation is not passed on.
    if (c.want_researcher_input.empty()) {
      EXPECT_EQ(rm->Calls(), 0);
    } else {
      ASSERT_EQ(rm->Calls(), 1);
      EXPECT_EQ(Contents(rm->Inputs()[0]), c.want_researcher_input);
    }
    // Of the three inputs on the shared model, the middle one belongs to the general-purpose
    // agent: its built-in instruction and the task, nothing else. Here rfind with position 0 is a
    // prefix test.
    if (c.name == "general-purpose") {
      ASSERT_EQ(inputs.size(), 3u);
      EXPECT_EQ(inputs[1].size(), 2u);
      EXPECT_EQ(inputs[1][0].content.rfind("You are a general-purpose assistant.", 0), 0u);
      EXPECT_EQ(inputs[1][1].content, "do Y");
    }
  }
}

// Covers how the two switches and the sub-agent list decide both the bound tools and the sections
// of the system text, which have to agree.
TEST_F(DeepAgentTest, InstructionAndToolsFollowTheSwitches) {
  auto echo = MakeTool(
      "echo", [](const Context&, const std::string&) { return ToolOutcome<std::string>::Ok("e"); });
  struct Case {
    std::string name;
    bool without_todos, without_general, with_sub;
    std::vector<std::string> want_tools;
    std::vector<std::string> want_sections;  // headings present in the instruction
    std::vector<std::string> absent;
  };
  // With no sub-agents given, `task` is still offered as long as the general-purpose agent is on.
  // It goes away only when that agent is switched off too, since nobody is left to delegate to.
  const Case cases[] = {
      {"all on",
       false,
       false,
       true,
       {"echo", "write_todos", "task"},
       {"## Todo list", "## Delegating tasks", "own rules"},
       {}},
      {"no todos",
       true,
       false,
       false,
       {"echo", "task"},
       {"## Delegating tasks", "own rules"},
       {"## Todo list"}},
      {"no delegation at all",
       false,
       true,
       false,
       {"echo", "write_todos"},
       {"## Todo list", "own rules"},
       {"## Delegating tasks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One plain reply is enough: no tool is called in this test, so neither `echo` nor a sub-agent
    // runs, and the researcher's script can be empty.
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("ok")});
    std::vector<Ptr<Agent>> subs;
    if (c.with_sub)
      subs.push_back(
          MakeAgent("researcher", std::make_shared<ScriptedModel>(std::vector<ScriptStep>{})));
    // The lambda captures the case by reference, which is fine because newDeep calls it before
    // returning.
    auto deep = newDeep(model, subs, {echo}, [&](DeepAgentConfig& cfg) {
      cfg.without_write_todos = c.without_todos;
      cfg.without_general_sub_agent = c.without_general;
    });
    AgentRunner runner({deep, false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    ASSERT_EQ(d.lines.back(), "deep | assistant: ok");
    const std::string system = model->Inputs()[0][0].content;
    EXPECT_EQ(system.rfind("You are an agent that carries out complex tasks step by step.", 0), 0u);
    // The configured instruction comes last, set off from the built-in text by a blank line.
    EXPECT_TRUE(text::EndsWith(system, "\n\nown rules")) << system;
    for (const std::string& s : c.want_sections) EXPECT_NE(system.find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(system.find(s), std::string::npos) << s;
    // The deep agent binds last, after its general-purpose agent.
    EXPECT_EQ(toolNames(model->BoundTools()), c.want_tools);
  }
}

// The language is switched before the agent is built, so the expected texts do not depend on
// whether they are read while building or while running.
TEST_F(DeepAgentTest, ChineseTextsAndTheTaskSchema) {
  SetLanguage(Language::Chinese);
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ToolCallStep({Call("c1", "task", R"({"subagent_type":"nobody","description":"x"})")}),
      ReplyStep("好")});
  auto deep = newDeep(
      model, {MakeAgent("researcher", std::make_shared<ScriptedModel>(std::vector<ScriptStep>{}))});
  AgentRunner runner({deep, false, nullptr});
  Drained d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
  ASSERT_EQ(d.lines.back(), "deep | assistant: 好");
  // The second input ends with the result of the failed `task` call, here in Chinese; the type
  // names stay as they are.
  EXPECT_EQ(model->Inputs()[1].back().content,
            "子智能体类型 nobody 不存在。可用的类型：general-purpose, researcher");
  EXPECT_EQ(model->Inputs()[0][0].content.rfind("你是一个逐步完成复杂任务的智能体。", 0), 0u);

  for (const ToolInfo& t : model->BoundTools()) {
    if (t.name != "task") continue;
    // Each sub-agent takes one "- name: description" line in the tool's description, built from
    // the agent's own untranslated description.
    EXPECT_NE(t.desc.find("- researcher: test agent researcher\n"), std::string::npos) << t.desc;
    ASSERT_TRUE(t.params.has_value());
    EXPECT_EQ((*t.params)["required"], ojson::array({"subagent_type", "description"}));
  }
}

TEST_F(DeepAgentTest, BadTaskArgumentsEndTheRunAndNestedInterruptsResume) {
  {
    // One scripted step suffices, because the run must end before the model is asked again. The
    // arguments have a number where the type name belongs; unlike an unknown name, this is an
    // error of the run.
    auto model = std::make_shared<ScriptedModel>(
        std::vector<ScriptStep>{ToolCallStep({Call("c1", "task", R"({"subagent_type":7})")})});
    AgentRunner runner({newDeep(model, {}), false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    ASSERT_TRUE(d.events.back()->error.has_value());
    // Only the prefix is compared, so the detail after it may change its wording.
    EXPECT_EQ(d.events.back()->error->Message().rfind(
                  "failed to run tool task: invalid arguments for tool task: ", 0),
              0u)
        << d.events.back()->error->Message();
  }

  // A sub-agent's interrupt surfaces through `task` and resumes inside it.
  auto ask = MakeTool("ask", [](const Context& ctx, const std::string&) {
    // The first call is no resume target and interrupts with a question. When the run resumes with
    // data for this very call, the tool returns "yes " and the data.
    auto rc = GetResumeContext<int64_t>(ctx);
    if (rc.is_target && rc.has_data)
      return ToolOutcome<std::string>::Ok("yes " + std::to_string(rc.data));
    return ToolOutcome<std::string>::Err(Interrupt(ctx, AnyValue::Of(std::string("allow?"))));
  });
  auto rm = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("r1", "ask", "{}")}), ReplyStep("member done")});
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ToolCallStep({Call("c1", "task", R"({"subagent_type":"researcher","description":"go"})")}),
      ReplyStep("all done")});
  // Resuming needs a checkpoint store, which the other tests leave null. The id "s" given to Run
  // is the one Resume looks up.
  AgentRunner runner({newDeep(model, {MakeAgent("researcher", rm, {ask})}), false,
                      std::make_shared<InMemoryCheckpointStore>()});
  Drained first = Drain(runner.Run(Context{}, {UserMessage("hi")}, "s"));
  ASSERT_TRUE(first.events.back()->action && first.events.back()->action->interrupted);
  std::string root;
  // The interrupt may be reported at several levels, from the tool up through the agents around
  // it. The root cause is the point where it arose, and its id is the key for the resume data.
  for (const InterruptPoint& p : first.events.back()->action->interrupted->points) {
    if (p.is_root_cause) root = p.id;
  }
  ASSERT_FALSE(root.empty());
  auto resumed = runner.Resume(Context{}, "s", {{root, AnyValue::Of(1)}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  Drained second = Drain(std::move(*resumed));
  EXPECT_EQ(second.lines.back(), "deep | assistant: all done");
  // The sub-agent finished after the resume, and its final answer reached the deep model as the
  // result of `task`.
  EXPECT_EQ(model->Inputs().back().back().content, "member done");
}

}  // namespace
}  // namespace vantrel::platform::agentkit::prebuilt_test
