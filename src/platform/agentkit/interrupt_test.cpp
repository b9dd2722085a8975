/*
 * Drives agents with scripted models through run, interrupt and resume, and checks the events, the
 * model inputs and how often each tool ran. The usual path is to drain a run until it is
 * interrupted, take the point's id from the last event, and resume with a map from that id to a
 * value. The fixture's in-memory store carries the checkpoint from one step to the next. The last
 * test calls the interrupt functions with no agent at all.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/agentkit/agent_tool.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/test_util.h"

namespace vantrel::platform::agentkit::test {
namespace {

using vantrel::testing::Call;
using vantrel::testing::ReplyStep;
using vantrel::testing::ToolCallStep;

// A record used as a resume value, to show that a target's value need not be a plain number or
// text.
struct Answer {
  std::string free_text;
};
void to_json(json& j, const Answer& a) { j = json{{"free_text", a.free_text}}; }
void from_json(const json& j, Answer& a) { a.free_text = j.value("free_text", ""); }

// Asks first; on the re-run reports what the resume context says, or raises
// again (with no info) when it is not a target.
Ptr<Tool> Approver(std::string name, std::shared_ptr<std::atomic<int>> runs = nullptr) {
  // The lambda copies name and runs because the tool outlives this function. The counter is atomic
  // since calls of one reply run in parallel.
  return std::make_shared<LambdaTool>(name, [name, runs](const Context& ctx, const std::string&) {
    if (runs) ++*runs;
    if (!GetInterruptState(ctx).was_interrupted) {
      return ToolOutcome<std::string>::Err(Interrupt(ctx, AnyValue::Of("approve " + name + "?")));
    }
    auto num = GetResumeContext<int64_t>(ctx);
    // An interrupted call that is not a target must raise again, or the run would go on without a
    // decision. ResumeValues checks that the first question survives the empty info.
    if (!num.is_target) return ToolOutcome<std::string>::Err(Interrupt(ctx, AnyValue{}));
    if (num.has_data) return ToolOutcome<std::string>::Ok("decision " + std::to_string(num.data));
    // The same value is asked for again as another type; a failed lookup changes nothing, so types
    // can be tried in turn.
    auto ans = GetResumeContext<Answer>(ctx);
    if (ans.has_data) return ToolOutcome<std::string>::Ok("answer " + ans.data.free_text);
    return ToolOutcome<std::string>::Ok("target without a decision");
  });
}

class InterruptTest : public AgentTest {
 protected:
  // Runs before each test of the fixture, so the same name is registered several times in one
  // process.
  void SetUp() override { RegisterValueType<Answer>("test.Answer"); }
  // The fixture is built anew for each test, so tests can share the id "s" without seeing each
  // other's checkpoints.
  std::shared_ptr<InMemoryCheckpointStore> store_ = std::make_shared<InMemoryCheckpointStore>();
};

TEST_F(InterruptTest, InterruptThenResumeReRunsTheTool) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("c1", "rm", "{}")}), ReplyStep("done")});
  AgentRunner runner(RunnerConfig{MakeAgent(model, {Approver("rm")}), false, store_});
  auto first = Drain(runner.Run(Context{}, {UserMessage("hi")}, "s1"));
  // The two spaces after "assistant:" surround the reply's empty text; the nested test has
  // "checking" in that place.
  ASSERT_EQ(first.lines, (std::vector<std::string>{"assistant:  call rm{}", "interrupted(1)"}));
  const auto& pts = first.last()->action->interrupted->points;
  // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(pts[0].id.size(), 36u);
  EXPECT_EQ(FormatAddress(pts[0].address), "agent:helper/tool:c1");
  EXPECT_EQ(pts[0].info.Text(), "approve rm?");
  EXPECT_TRUE(pts[0].is_root_cause);
  EXPECT_EQ(pts[0].parent_id, "");
  auto saved = store_->Get(Context{}, "s1");
  ASSERT_TRUE(saved && saved->second);

  auto resumed = runner.Resume(Context{}, "s1", {{pts[0].id, AnyValue::Of(1)}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  auto second = Drain(std::move(*resumed));
  // The reply that made the call is not sent again; the resumed stream begins with the tool's
  // result.
  EXPECT_EQ(second.lines, (std::vector<std::string>{"tool(rm): decision 1", "assistant: done"}));
  auto in = model->Inputs().back();
  // The system message, the user's text and the assistant's call come before the tool result at
  // index 3.
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[3].content, "decision 1");

  // An unknown id and a checkpoint that does not parse both fail in Resume itself, before there is
  // a stream to drain.
  auto missing = runner.Resume(Context{}, "nope", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "checkpoint nope not found");
  ASSERT_TRUE(store_->Set(Context{}, "junk", "{not json").has_value());
  auto junk = runner.Resume(Context{}, "junk", {});
  ASSERT_FALSE(junk.has_value());
  // rfind with position 0 tests for a prefix; the rest is the parser's own wording and is left
  // unchecked.
  EXPECT_EQ(junk.error().Message().rfind("decode checkpoint: ", 0), 0u);
}

TEST_F(InterruptTest, ResumeValues) {
  struct Case {
    const char* name;
    // A function rather than a fixed map, because the point's id is not known until the first run
    // has been interrupted.
    std::function<ResumeTargets(const std::string& id)> targets;
    std::string line;  // the tool's result, or "" when it raises again
  };
  // The first three cases name the point, so the tool finishes even when the text "2" matches
  // neither type it asks for. The last two do not name it, so the tool raises again.
  std::vector<Case> cases = {
      {"integer 2", [](const std::string& id) { return ResumeTargets{{id, AnyValue::Of(2)}}; }, "tool(rm): decision 2"},
      {"text \"2\" is no decision", [](const std::string& id) { return ResumeTargets{{id, AnyValue::Of("2")}}; },
       "tool(rm): target without a decision"},
      {"an answer record", [](const std::string& id) { return ResumeTargets{{id, AnyValue::Of(Answer{"yes"})}}; },
       "tool(rm): answer yes"},
      {"no value", [](const std::string&) { return ResumeTargets{}; }, ""},
      {"another id", [](const std::string&) { return ResumeTargets{{"other", AnyValue::Of(1)}}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(
        std::vector<ScriptStep>{ToolCallStep({Call("c1", "rm", "{}")}), ReplyStep("done")});
    // Each case gets a fresh script and agent, but all write to id "s" in the same store, each run
    // replacing the checkpoint left by the case before.
    AgentRunner runner(RunnerConfig{MakeAgent(model, {Approver("rm")}), false, store_});
    auto first = Drain(runner.Run(Context{}, {UserMessage("hi")}, "s"));
    auto point = first.last()->action->interrupted->points.at(0);
    auto resumed = runner.Resume(Context{}, "s", c.targets(point.id));
    ASSERT_TRUE(resumed.has_value());
    auto second = Drain(std::move(*resumed));
    if (!c.line.empty()) {
      EXPECT_EQ(second.lines, (std::vector<std::string>{c.line, "assistant: done"}));
      continue;
    }
    // Raised again: same id, and the open question is kept.
    ASSERT_EQ(second.lines, (std::vector<std::string>{"interrupted(1)"}));
    auto again = second.last()->action->interrupted->points.at(0);
    EXPECT_EQ(again.id, point.id);
    EXPECT_EQ(again.info.Text(), "approve rm?");
    // And it still resumes from the new checkpoint.
    auto third = runner.Resume(Context{}, "s", {{point.id, AnyValue::Of(1)}});
    ASSERT_TRUE(third.has_value());
    // The resume before this one stopped ahead of the model call, so the script's "done" step is
    // still unused.
    EXPECT_EQ(Drain(std::move(*third)).lines, (std::vector<std::string>{"tool(rm): decision 1", "assistant: done"}));
  }
}

TEST_F(InterruptTest, ConcurrentCallsRunOnceAndKeepCallOrder) {
  auto runs = std::make_shared<std::map<std::string, std::shared_ptr<std::atomic<int>>>>();
  auto counted = [&](const std::string& name) {
    auto n = std::make_shared<std::atomic<int>>(0);
    (*runs)[name] = n;
    // The tool and the map share one counter through n, so the count can be read after the run.
    return std::make_shared<LambdaTool>(name, [name, n](const Context&, const std::string&) {
      ++*n;
      return ToolOutcome<std::string>::Ok(name + " done");
    });
  };
  auto b_runs = std::make_shared<std::atomic<int>>(0);
  auto d_runs = std::make_shared<std::atomic<int>>(0);
  // One script serves two runs: the first run and its resume use the first two steps, the "again"
  // run and its resume the last two.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ToolCallStep({Call("a", "A", "{}"), Call("b", "B", "{}"), Call("c", "C", "{}")}), ReplyStep("next"),
      ToolCallStep({Call("b2", "B", "{}"), Call("d", "D", "{}")}), ReplyStep("all done")});
  AgentRunner runner(RunnerConfig{
      MakeAgent(model, {counted("A"), Approver("B", b_runs), counted("C"), Approver("D", d_runs)}), false, store_});
  auto first = Drain(runner.Run(Context{}, {UserMessage("hi")}, "s"));
  // Just the last line is compared, because A and C run in parallel and their results may come in
  // either order.
  ASSERT_EQ(first.lines.back(), "interrupted(1)");
  auto b = first.last()->action->interrupted->points.at(0);
  EXPECT_EQ(FormatAddress(b.address), "agent:helper/tool:b");
  auto resumed = runner.Resume(Context{}, "s", {{b.id, AnyValue::Of(1)}});
  ASSERT_TRUE(resumed.has_value());
  auto second = Drain(std::move(*resumed));
  // A and C finished before the interrupt, so their results are not sent again.
  EXPECT_EQ(second.lines, (std::vector<std::string>{"tool(B): decision 1", "assistant: next"}));
  EXPECT_EQ(*(*runs)["A"], 1);
  EXPECT_EQ(*(*runs)["C"], 1);
  // B ran once to ask and once to answer, while A and C stayed at 1 because the resume reused
  // their results.
  EXPECT_EQ(*b_runs, 2);
  // Index 1 is the model call after the resume. The results stand in the order of the calls a, b,
  // c, although B finished last.
  auto in = model->Inputs().at(1);
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[3].tool_call_id, "a");
  EXPECT_EQ(in[4].tool_call_id, "b");
  EXPECT_EQ(in[5].tool_call_id, "c");

  // Two interrupts in one reply: one map resumes both.
  auto third = Drain(runner.Run(Context{}, {UserMessage("again")}, "s2"));
  // The script's next steps serve this run.
  ASSERT_EQ(third.lines.back(), "interrupted(2)");
  const auto& pts = third.last()->action->interrupted->points;
  ResumeTargets both;
  for (const auto& p : pts) both[p.id] = AnyValue::Of(3);
  auto fourth = runner.Resume(Context{}, "s2", both);
  ASSERT_TRUE(fourth.has_value());
  auto lines = Drain(std::move(*fourth)).lines;
  // Two tool results and the final reply; the order of the two results is left open, as they run
  // in parallel.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "assistant: all done");
  // D is called in the second run alone: once to raise, once when resumed.
  EXPECT_EQ(*d_runs, 2);
}

TEST_F(InterruptTest, NestedAgentToolInterruptResumesInsideTheMember) {
  // The member's script has its own two steps, so the resume must continue this conversation and
  // not start the member over.
  auto coder_model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("call_7", "rm", "{}")}, "checking"), ReplyStep("fixed it")});
  auto coder = MakeAgent(coder_model, {Approver("rm")}, "coder");
  auto lead_model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ToolCallStep({Call("call_1", "coder", R"({"request":"fix the bug"})")}), ReplyStep("all done")});
  // The member's events have to appear in the lead's stream for the line checks below.
  auto lead = MakeAgent(lead_model, {AgentAsTool(Context{}, coder)}, "coordinator",
                        [](ModelAgentConfig& cfg) { cfg.tools.emit_internal_events = true; });
  AgentRunner runner(RunnerConfig{lead, false, store_});
  auto first = Drain(runner.Run(Context{}, {UserMessage("go")}, "s"));
  // One question gives two points: the lead's call of the member and the member's own tool call.
  ASSERT_EQ(first.lines, (std::vector<std::string>{"assistant:  call coder{\"request\":\"fix the bug\"}",
                                                   "assistant: checking call rm{}", "interrupted(2)"}));
  // The member's event is the member's, seen through the parent's path.
  EXPECT_EQ(first.events[1]->agent_name, "coder");
  EXPECT_EQ(first.events[1]->run_path, (std::vector<RunStep>{{"coordinator"}, {"coder"}}));
  // The "request" argument of the call becomes the member's user message.
  EXPECT_EQ(coder_model->Inputs().at(0).back().content, "fix the bug");
  const auto& pts = first.last()->action->interrupted->points;
  const auto& p1 = pts[0];
  const auto& p7 = pts[1];
  EXPECT_EQ(FormatAddress(p1.address), "agent:coordinator/tool:call_1");
  // The parent point asks nothing itself; it ties the member's point to the lead's call.
  EXPECT_FALSE(p1.info.has_value());
  EXPECT_FALSE(p1.is_root_cause);
  EXPECT_EQ(FormatAddress(p7.address), "agent:coordinator/tool:call_1/agent:coder/tool:call_7");
  EXPECT_EQ(p7.info.Text(), "approve rm?");
  EXPECT_TRUE(p7.is_root_cause);
  EXPECT_EQ(p7.parent_id, p1.id);

  // Naming the inner point is enough. The parent call runs again without being a target and passes
  // the value down to the member.
  auto resumed = runner.Resume(Context{}, "s", {{p7.id, AnyValue::Of(1)}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  auto second = Drain(std::move(*resumed));
  // Results travel outwards: the inner tool, the member's reply, that reply as the lead's tool
  // result, then the lead's own reply.
  EXPECT_EQ(second.lines, (std::vector<std::string>{"tool(rm): decision 1", "assistant: fixed it",
                                                    "tool(coder): fixed it", "assistant: all done"}));
  EXPECT_EQ(second.events[0]->run_path, (std::vector<RunStep>{{"coordinator"}, {"coder"}}));
  // The member resumed in place: its model saw the tool's result.
  EXPECT_EQ(coder_model->Inputs().back().back().content, "decision 1");
  EXPECT_EQ(lead_model->Inputs().back().back().content, "fixed it");
}

TEST_F(InterruptTest, UnregisteredInfoTypeFailsTheSave) {
  // Left unregistered on purpose, so that encoding the point's info for the checkpoint fails.
  struct Opaque {
    int x = 1;
  };
  auto odd = std::make_shared<LambdaTool>("odd", [](const Context& ctx, const std::string&) {
    return ToolOutcome<std::string>::Err(Interrupt(ctx, AnyValue::Of(Opaque{})));
  });
  // One step is enough, as the run ends before a second model call.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ToolCallStep({Call("c1", "odd", "{}")})});
  AgentRunner runner(RunnerConfig{MakeAgent(model, {odd}), false, store_});
  auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}, "s"));
  ASSERT_EQ(d.lines.size(), 3u);
  // The interrupt event goes out before the save, so the failed save shows up as a further error
  // line after it.
  EXPECT_EQ(d.lines[1], "interrupted(1)");
  EXPECT_EQ(d.lines[2].rfind("error: save checkpoint: ", 0), 0u) << d.lines[2];
}

TEST(InterruptOutsideATool, IsAnOrdinaryFailure) {
  Error e = Interrupt(Context{}, AnyValue::Of("q"));
  // The error keeps its interrupt code even without a scope; what is missing is the stored signal.
  EXPECT_TRUE(IsInterruptSignal(e));
  // A default Context has no scope, so the lookups return their defaults instead of failing.
  EXPECT_FALSE(GetInterruptState(Context{}).was_interrupted);
  EXPECT_FALSE(GetResumeContext<int64_t>(Context{}).is_target);
  EXPECT_EQ(GetToolCallID(Context{}), "");
}

}  // namespace
}  // namespace vantrel::platform::agentkit::test
