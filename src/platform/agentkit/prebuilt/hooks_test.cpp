/*
 * Checks three hooks that change what a model sees: one answers tool calls left without a result,
 * one replaces a long conversation with a summary, and one adds a skill list and a `skill` tool.
 * The patcher is called directly on an AgentState, which it edits in place. The summariser and the
 * skill loader are mainly run inside an agent under AgentRunner, where the inputs recorded by
 * ScriptedModel show the effect. Failures are tested along with successes, since some end the run
 * and others must leave it going.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/agentkit/prebuilt/context_summarizer.h"
#include "platform/agentkit/prebuilt/skill_loader.h"
#include "platform/agentkit/prebuilt/test_support.h"
#include "platform/agentkit/prebuilt/tool_call_patcher.h"
#include "platform/agentkit/runner.h"

namespace vantrel::platform::agentkit::prebuilt_test {
namespace {

using HooksTest = PrebuiltTest;

// Derives each tool name from the id, so id "b" calls tool "t_b"; the expected placeholder text
// relies on this.
ChatMessage assistantCalls(std::vector<std::string> ids) {
  std::vector<MessageToolCall> calls;
  for (const std::string& id : ids) calls.push_back(Call(id, "t_" + id, "{}"));
  return AssistantMessage("", std::move(calls));
}

// "role:content" or "tool(id):content" per message.
std::vector<std::string> shape(const std::vector<ChatMessage>& messages) {
  // A message with tool calls shows only its call ids, as in "calls(a,b)", and its text is left
  // out. Tool results are tested for first because they are identified by the call they answer.
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) {
    if (m.role == Role::Tool) {
      out.push_back("tool(" + m.tool_call_id + "):" + m.content);
    } else if (!m.tool_calls.empty()) {
      std::string ids;
      for (const MessageToolCall& c : m.tool_calls) ids += (ids.empty() ? "" : ",") + c.id;
      out.push_back("calls(" + ids + ")");
    } else {
      out.push_back(std::string(RoleName(m.role)) + ":" + m.content);
    }
  }
  return out;
}

// Feeds whole conversations to the patcher and compares their shape afterwards. Conversations
// without a gap must come out unchanged.
TEST_F(HooksTest, PatcherAnswersOnlyCallsWithoutALaterResult) {
  // The English placeholder with the tool name filled in first and the call id second.
  const std::string gap = "Tool call t_b (id b) was cancelled before it returned a result.";
  struct Case {
    std::string name;
    std::vector<ChatMessage> in;
    std::vector<std::string> want;
  };
  // In the third case calls a and b are made and only a is answered. The placeholder for b goes
  // after a's result and before "next", so the results stay together behind the message that asked
  // for them. In the last case the result comes after a user message and still counts, so nothing
  // is added.
  const Case cases[] = {
      {"no calls", {UserMessage("hi"), AssistantMessage("hello")}, {"user:hi", "assistant:hello"}},
      {"all answered",
       {UserMessage("q"), assistantCalls({"a"}), ToolMessage("r", "a")},
       {"user:q", "calls(a)", "tool(a):r"}},
      {"second of two missing, before the next user message",
       {UserMessage("q"), assistantCalls({"a", "b"}), ToolMessage("ra", "a"), UserMessage("next")},
       {"user:q", "calls(a,b)", "tool(a):ra", "tool(b):" + gap, "user:next"}},
      {"missing at the end of the conversation",
       {UserMessage("q"), assistantCalls({"b"})},
       {"user:q", "calls(b)", "tool(b):" + gap}},
      {"a result further on counts",
       {assistantCalls({"a"}), UserMessage("x"), ToolMessage("late", "a")},
       {"calls(a)", "user:x", "tool(a):late"}},
  };
  // One patcher serves all the cases, so nothing it does for one conversation may depend on an
  // earlier one.
  auto patcher = NewToolCallPatcher();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the case's messages, because the hook rewrites the state it is given.
    AgentState state{c.in};
    ASSERT_TRUE(patcher->BeforeModelRewriteState(Context{}, state, ModelCallContext{}));
    EXPECT_EQ(shape(state.messages), c.want);
  }
}

// A configured callback builds the replacement message itself, and an error from it is returned as
// it is.
TEST_F(HooksTest, PatcherUsesTheConfiguredMessageAndItsErrors) {
  // Counts the messages built successfully; one gap must lead to exactly one.
  int made = 0;
  auto patcher =
      NewToolCallPatcher({[&](const Context&, const MessageToolCall& call) -> Result<ChatMessage> {
        if (call.id == "bad") return Fail("cannot patch");
        ++made;
        return ToolMessage("custom", call.id, call.function.name);
      }});
  AgentState state{{assistantCalls({"a"})}};
  ASSERT_TRUE(patcher->BeforeModelRewriteState(Context{}, state, ModelCallContext{}));
  EXPECT_EQ(shape(state.messages), (std::vector<std::string>{"calls(a)", "tool(a):custom"}));
  // The tool name comes from the callback's message, so the patcher has to insert that message
  // whole.
  EXPECT_EQ(state.messages[1].tool_name, "t_a");
  EXPECT_EQ(made, 1);

  AgentState broken{{assistantCalls({"bad"})}};
  auto st = patcher->BeforeModelRewriteState(Context{}, broken, ModelCallContext{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot patch");
  EXPECT_EQ(broken.messages.size(), 1u);  // unchanged
}

// The summariser inside a real run: after one tool round the conversation
// counts three messages, which is over the budget of two.
TEST_F(HooksTest, SummarizerReplacesTheConversationOrKeepsItOnFailure) {
  // Each case makes the same two model calls with a tool round between them and differs only in
  // what the summary model answers. A failed summary must not stop the agent, which goes on with
  // the full conversation.
  struct Case {
    std::string name;
    ScriptStep summary_step;
    bool replaced;
  };
  // The success text has blanks around it to show that the summary is trimmed. The last case is
  // nothing but blanks, so trimming leaves it empty and it counts as a failure.
  const Case cases[] = {
      {"success", ReplyStep("  the summary  "), true},
      {"model error", ErrorStep(Error("status code: 400")), false},
      {"empty summary", ReplyStep("   "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate from the agent's model, so summary calls can be counted on their own. It has a
    // single step, and the count of one checked below also means that a failed summary is not
    // asked for again.
    auto summary_model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{c.summary_step});
    std::vector<AgentState> befores, afters;
    ContextSummarizerConfig cfg;
    cfg.model = summary_model;
    cfg.max_tokens_before_summary = 2;
    // Counts messages instead of bytes to make the limit easy to follow: the first call has one
    // message, the user's, and the second has three, with the tool call and its result. The system
    // text is not part of the count.
    cfg.count_tokens = [](const std::vector<ChatMessage>& m) {
      return static_cast<int64_t>(m.size());
    };
    // Keeps copies of both states for the checks below, and returns an error on purpose to show
    // that the run goes on regardless.
    cfg.on_summarized = [&](const Context&, const AgentState& before,
                            const AgentState& after) -> Status {
      befores.push_back(before);
      afters.push_back(after);
      return Fail("callback errors are ignored");
    };
    auto hook = NewContextSummarizer(Context{}, cfg);
    ASSERT_TRUE(hook.has_value());

    auto model = std::make_shared<ScriptedModel>(
        std::vector<ScriptStep>{ToolCallStep({Call("c1", "echo", "{}")}), ReplyStep("done")});
    auto echo = MakeTool("echo", [](const Context&, const std::string&) {
      return ToolOutcome<std::string>::Ok("echo result");
    });
    AgentRunner runner({MakeAgent("main", model, {echo}, {*hook}), false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("question")}));
    EXPECT_EQ(d.lines.back(), "main | assistant: done");

    auto inputs = model->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    // The first call was under budget: no summary call before it.
    ASSERT_EQ(summary_model->Calls(), 1);
    // The summary request has two messages: the instruction as the system message and the
    // conversation, written out as text, as the user message.
    auto summary_input = summary_model->Inputs()[0];
    ASSERT_EQ(summary_input.size(), 2u);
    EXPECT_EQ(summary_input[0].role, Role::System);
    // "Open steps" is a heading in the built-in English instruction, so finding it shows that this
    // text was sent.
    EXPECT_NE(summary_input[0].content.find("Open steps"), std::string::npos);
    // The transcript covers the pending tool result too.
    EXPECT_NE(summary_input[1].content.find("question"), std::string::npos);
    // A tool call appears in the transcript as its name and raw arguments.
    EXPECT_NE(summary_input[1].content.find("[tool call: echo] {}"), std::string::npos);
    EXPECT_NE(summary_input[1].content.find("echo result"), std::string::npos);

    // The system text survives because it is not part of the state that gets replaced; the three
    // messages after it shrink to one user message with the summary.
    if (c.replaced) {
      EXPECT_EQ(Contents(inputs[1]),
                (std::vector<std::string>{"system: be brief", "user: the summary"}));
      ASSERT_EQ(befores.size(), 1u);
      EXPECT_EQ(befores[0].messages.size(), 3u);
      EXPECT_EQ(Contents(afters[0].messages), (std::vector<std::string>{"user: the summary"}));
    } else {
      EXPECT_EQ(Contents(inputs[1]),
                (std::vector<std::string>{"system: be brief", "user: question",
                                          "assistant: ", "tool: echo result"}));
      // The callback belongs to a successful replacement and is not called when the conversation
      // is kept.
      EXPECT_TRUE(befores.empty());
    }
  }
}

TEST_F(HooksTest, SummarizerDefaults) {
  // A config without a model is refused when the hook is built, before any run.
  auto missing = NewContextSummarizer(Context{}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "model is required");

  // ceil(bytes / 3): a Chinese character is three bytes, so about one token.
  EXPECT_EQ(CountTokensByBytes({UserMessage("你好")}), 2);
  // Four bytes make ceil(4 / 3) = 2 tokens.
  EXPECT_EQ(CountTokensByBytes({UserMessage("abcd")}), 2);
  // The name "ab", the arguments "{}" and the result "xy" make 6 bytes, so 2 tokens. The call ids
  // do not count, and the rounding is done once on the sum: message by message it would give 2 + 1
  // = 3.
  ChatMessage call = AssistantMessage("", {Call("c", "ab", "{}")});
  EXPECT_EQ(CountTokensByBytes({call, ToolMessage("xy", "c")}), 2);

  // A budget of 0 means the default, so a short conversation is not summarised.
  auto summary_model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{});
  auto hook = NewContextSummarizer(Context{}, {summary_model, 0});
  ASSERT_TRUE(hook.has_value());
  // With the default byte count this is ceil(1000 / 3) = 334 tokens. A budget taken literally as 0
  // would be exceeded, and the summary model has no reply to give.
  AgentState state{{UserMessage(std::string(1000, 'x'))}};
  ASSERT_TRUE((*hook)->BeforeModelRewriteState(Context{}, state, ModelCallContext{}));
  EXPECT_EQ(summary_model->Calls(), 0);
  EXPECT_EQ(state.messages.size(), 1u);
}

// Skills held in memory. `list` and `skills` are independent, so a skill can be loaded by name
// without being listed, which the case with no listed skills needs.
class FakeSkills final : public SkillBackend {
 public:
  std::vector<SkillFrontMatter> list;
  std::map<std::string, Skill> skills;
  // When set, List fails with it; Get is not affected.
  std::optional<Error> list_error;
  Result<std::vector<SkillFrontMatter>> List(const Context&) override {
    if (list_error) return Fail(*list_error);
    return list;
  }
  Result<Skill> Get(const Context&, const std::string& name) override {
    auto it = skills.find(name);
    // This text reaches the model as the tail of the "Failed to load skill" result.
    if (it == skills.end()) return Fail("skill not found: " + name);
    return it->second;
  }
};

// Follows a skill from the list in the system text to its body in the tool result. A skill that
// cannot be loaded is reported to the model and the run continues, while a list that cannot be
// read ends the run.
TEST_F(HooksTest, SkillLoaderListsSkillsAndLoadsOneByName) {
  auto backend = std::make_shared<FakeSkills>();
  backend->list = {{"report", "Write reports"}, {"zeta", "Last one"}};
  backend->skills["report"] = Skill{{"report", "Write reports"}, "# Report body", "/skills/report"};

  struct Case {
    std::string name;
    std::optional<Language> language;
    bool empty_list;
    std::string skill_arg;
    // Compared exactly when set; an empty value skips the comparison.
    std::string want_system;
    std::string want_result;
  };
  const Case cases[] = {
      {"english", Language::English, false, "report",
       "be brief\n\n## Skills\nThe skills below are available. Each skill holds instructions for "
       "one "
       "kind of task: when a task matches a skill, first call the `skill` tool with the skill's "
       "name "
       "to load its instructions, then follow them.\n- report: Write reports\n- zeta: Last one\n",
       "Base directory of this skill: /skills/report\n\n# Report body"},
      {"unknown skill", Language::English, false, "nope", "",
       "Failed to load skill nope: skill not found: nope"},
      {"chinese", Language::Chinese, false, "report", "",
       "该技能的基础目录：/skills/report\n\n# Report body"},
      {"no skills: the instruction stays, the tool is still offered", Language::English, true,
       "report", "be brief", "Base directory of this skill: /skills/report\n\n# Report body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->list = c.empty_list ? std::vector<SkillFrontMatter>{}
                                 : std::vector<SkillFrontMatter>{{"report", "Write reports"},
                                                                 {"zeta", "Last one"}};
    // The language goes in through the hook's own config, so the test does not touch the
    // process-wide setting.
    auto hook = NewSkillLoader(Context{}, {backend, c.language});
    ASSERT_TRUE(hook.has_value());
    // The model calls `skill` whatever the list says, then ends with "ok", so each case has
    // exactly two inputs.
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
        ToolCallStep({Call("c1", "skill", "{\"skill\":\"" + c.skill_arg + "\"}")}),
        ReplyStep("ok")});
    AgentRunner runner({MakeAgent("main", model, {}, {*hook}), false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("go")}));
    ASSERT_EQ(d.lines.back(), "main | assistant: ok");

    auto inputs = model->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    if (!c.want_system.empty()) {
      EXPECT_EQ(inputs[0][0].content, c.want_system);
    }
    if (c.language == Language::Chinese) {
      EXPECT_NE(inputs[0][0].content.find("## 技能\n"), std::string::npos);
    }
    // The last message of the second input is the result of the `skill` call, be it the skill's
    // text or the reason it failed.
    EXPECT_EQ(inputs[1].back().content, c.want_result);
    bool bound = false;
    for (const ToolInfo& t : model->BoundTools()) bound = bound || t.name == "skill";
    EXPECT_TRUE(bound);
  }

  // A folder that cannot be listed ends the run with why, before any model
  // call: without the list the agent would answer as if it had no skills.
  backend->list_error = Error("list skills dir /skills: Too many open files");
  // Building the hook succeeds although listing would fail; the error appears only in the run,
  // with "list skills: " put before the backend's own message.
  auto hook = NewSkillLoader(Context{}, {backend, Language::English});
  ASSERT_TRUE(hook.has_value());
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("ok")});
  AgentRunner runner({MakeAgent("main", model, {}, {*hook}), false, nullptr});
  Drained d = Drain(runner.Run(Context{}, {UserMessage("go")}));
  ASSERT_FALSE(d.lines.empty());
  EXPECT_NE(d.lines.back().find("list skills: list skills dir /skills: Too many open files"),
            std::string::npos)
      << d.lines.back();
  EXPECT_TRUE(model->Inputs().empty());

  // A missing backend, in contrast, is refused right at construction.
  auto no_backend = NewSkillLoader(Context{}, {});
  ASSERT_FALSE(no_backend.has_value());
  EXPECT_EQ(no_backend.error().Message(), "skill backend is required");
}

}  // namespace
}  // namespace vantrel::platform::agentkit::prebuilt_test
