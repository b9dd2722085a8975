/*
 * Drives loops of scripted agents, mostly through an AgentRunner, and checks three things: the
 * drained event lines, the messages each model was given, and how often it was called. The call
 * counts show that a loop really stopped, since an unwanted turn would reach the next model. The
 * cases cover turn order, early endings, interrupt and resume, configuration errors, the default
 * round count and cancellation.
 */
#include "platform/agentkit/prebuilt/loop_agent.h"

#include <gtest/gtest.h>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/prebuilt/test_support.h"
#include "platform/agentkit/runner.h"

namespace vantrel::platform::agentkit::prebuilt_test {
namespace {

using LoopAgentTest = PrebuiltTest;

// Builds the loop under the name Roundtable, which the expected lines and addresses below rely on.
// A failed construction is recorded as a test failure and gives null.
Ptr<Agent> newLoop(std::vector<Ptr<Agent>> subs, int rounds) {
  auto loop = NewLoopAgent(Context{}, {"Roundtable", "discussion", std::move(subs), rounds});
  EXPECT_TRUE(loop.has_value()) << (loop ? "" : loop.error().Message());
  return loop ? *loop : nullptr;
}

TEST_F(LoopAgentTest, RunsRoundsInOrderAndShowsEachSpeakerTheOthersWords) {
  // Must come before newLoop, because a loop takes its header text when it is built.
  SetLanguage(Language::Chinese);
  // Both modes must give the same lines and inputs: splitting a streamed reply may neither take
  // text from the reader nor from the next speaker.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "whole");
    auto ma =
        std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("A1"), ReplyStep("A2")});
    auto mb =
        std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("B1"), ReplyStep("B2")});
    AgentRunner runner(
        {newLoop({MakeAgent("alice", ma), MakeAgent("bob", mb)}, 2), streaming, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("topic")}));
    EXPECT_EQ(d.lines,
              (std::vector<std::string>{
                  "Roundtable > alice | assistant: A1", "Roundtable > bob | assistant: B1",
                  "Roundtable > alice | assistant: A2", "Roundtable > bob | assistant: B2"}));
    ASSERT_EQ(ma->Calls(), 2);
    ASSERT_EQ(mb->Calls(), 2);
    // Own words as the speaker's own, the others' as headed user messages.
    EXPECT_EQ(
        Contents(mb->Inputs()[0]),
        (std::vector<std::string>{"system: be brief", "user: topic", "user: 【alice 发言】\nA1"}));
    // In round two alice finds her own A1 without a header, followed by bob's B1 under his name.
    EXPECT_EQ(Contents(ma->Inputs()[1]),
              (std::vector<std::string>{"system: be brief", "user: topic", "assistant: A1",
                                        "user: 【bob 发言】\nB1"}));
    // Bob's second input keeps the speaking order A1, B1, A2: he hears alice's words from the
    // current round as well as the earlier one.
    EXPECT_EQ(
        Contents(mb->Inputs()[1]),
        (std::vector<std::string>{"system: be brief", "user: topic", "user: 【alice 发言】\nA1",
                                  "assistant: B1", "user: 【alice 发言】\nA2"}));
  }
}

// Each case ends alice's first turn in a different way. Three rounds are allowed, so a silent bob
// can only mean that the loop ended early.
TEST_F(LoopAgentTest, StopsOnBreakExitAndError) {
  struct Case {
    std::string name;
    std::function<void(const Context&)> request;  // what alice's tool does; empty: her model fails
    std::string last;
  };
  const Case cases[] = {
      {"break", [](const Context& ctx) { RequestBreakLoop(ctx); }, "Roundtable > alice | break"},
      {"exit", [](const Context& ctx) { RequestExit(ctx); }, "Roundtable > alice | exit"},
      {"error", nullptr, "Roundtable > alice | error: status code: 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> script;
    if (c.request) {
      script.push_back(ToolCallStep({Call("c1", "stop", "{}")}));
    } else {
      script.push_back(ErrorStep(Error("status code: 400")));
    }
    auto ma = std::make_shared<ScriptedModel>(script);
    auto mb = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("B1")});
    // Capturing the case by reference works because the run is drained within the same iteration.
    // In the error case request is empty and would throw if called, but there the model fails
    // before it can ask for the tool.
    auto stop = MakeTool("stop", [&c](const Context& ctx, const std::string&) {
      c.request(ctx);
      return ToolOutcome<std::string>::Ok("stopping");
    });
    AgentRunner runner(
        {newLoop({MakeAgent("alice", ma, {stop}), MakeAgent("bob", mb)}, 3), false, nullptr});
    Drained d = Drain(runner.Run(Context{}, {UserMessage("topic")}));
    ASSERT_FALSE(d.lines.empty());
    // Only the last line is compared, as the break and exit cases have events before it.
    EXPECT_EQ(d.lines.back(), c.last);
    EXPECT_EQ(mb->Calls(), 0) << "bob must not speak after alice ended the loop";
  }
}

// Walks through one checkpoint: alice interrupts in her second turn, the run ends, and the resume
// finishes her turn before bob gets his.
TEST_F(LoopAgentTest, InterruptInRoundTwoResumesInPlace) {
  // One script spans both runs: A1 in round one, the tool call in round two, and A2 after the
  // resume.
  auto ma = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ReplyStep("A1"), ToolCallStep({Call("c1", "ask", "{}")}), ReplyStep("A2")});
  auto mb =
      std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("B1"), ReplyStep("B2")});
  // Called twice for the same tool call. The first time there is no answer, so it interrupts; on
  // the resume it is the target with data 1 and returns "answer 1".
  auto ask = MakeTool("ask", [](const Context& ctx, const std::string&) {
    auto rc = GetResumeContext<int64_t>(ctx);
    if (rc.is_target && rc.has_data)
      return ToolOutcome<std::string>::Ok("answer " + std::to_string(rc.data));
    return ToolOutcome<std::string>::Err(Interrupt(ctx, AnyValue::Of(std::string("may I?"))));
  });
  // The store carries the checkpoint from Run to Resume under the key "s1".
  AgentRunner runner({newLoop({MakeAgent("alice", ma, {ask}), MakeAgent("bob", mb)}, 2), false,
                      std::make_shared<InMemoryCheckpointStore>()});

  Drained first = Drain(runner.Run(Context{}, {UserMessage("topic")}, "s1"));
  EXPECT_EQ(first.lines, (std::vector<std::string>{"Roundtable > alice | assistant: A1",
                                                   "Roundtable > bob | assistant: B1",
                                                   "Roundtable > alice | assistant:  call ask{}",
                                                   "Roundtable > alice | interrupted(1)"}));
  const InterruptInfo& info = *first.events.back()->action->interrupted;
  ASSERT_EQ(info.points.size(), 1u);
  const InterruptPoint point = info.points[0];
  EXPECT_EQ(point.info.Text(), "may I?");
  // rfind with start position 0 tests for a prefix: the loop's segment must be the outermost one.
  EXPECT_EQ(FormatAddress(point.address).rfind("agent:Roundtable/", 0), 0u)
      << FormatAddress(point.address);
  // Round is zero-based, so 1 is the second round, and index 0 is alice. The two contributions are
  // A1 and B1 from round one.
  EXPECT_EQ(info.state["round"], 1);
  EXPECT_EQ(info.state["index"], 0);
  EXPECT_EQ(info.state["contributions"].size(), 2u);

  auto resumed = runner.Resume(Context{}, "s1", {{point.id, AnyValue::Of(1)}});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  Drained second = Drain(std::move(*resumed));
  // Nothing from round one is repeated; the first new event is the result of the pending tool
  // call.
  EXPECT_EQ(second.lines, (std::vector<std::string>{"Roundtable > alice | tool(ask): answer 1",
                                                    "Roundtable > alice | assistant: A2",
                                                    "Roundtable > bob | assistant: B2"}));
  // Alice went on from her own pending turn; bob heard her round-two words.
  EXPECT_EQ(ma->Calls(), 3);
  // Resume was given no messages, so "topic" here comes from the input saved in the loop's state.
  EXPECT_EQ(Contents(mb->Inputs()[1]),
            (std::vector<std::string>{"system: be brief", "user: topic", "user: [alice says]\nA1",
                                      "assistant: B1", "user: [alice says]\nA2"}));

  // A state of another agent is refused.
  auto other = NewLoopAgent(Context{}, {"Other", "", {MakeAgent("x", ma)}, 1});
  ASSERT_TRUE(other.has_value());
  RunOptions opts;
  // Empty targets are enough, since the name in the state is checked before any member runs.
  opts.resume = ResumeInfo{info.state, std::make_shared<const ResumeTargets>()};
  Drained refused = Drain((*other)->Run(Context{}, {}, opts));
  EXPECT_EQ(refused.lines,
            (std::vector<std::string>{"Other | error: checkpoint does not belong to agent Other"}));
}

TEST_F(LoopAgentTest, ConfigurationErrorsAndDefaultRounds) {
  auto m = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{});
  auto no_name = NewLoopAgent(Context{}, {"", "", {MakeAgent("a", m)}, 1});
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().Message(), "loop agent name is required");
  auto no_subs = NewLoopAgent(Context{}, {"L", "", {}, 1});
  ASSERT_FALSE(no_subs.has_value());
  EXPECT_EQ(no_subs.error().Message(), "loop agent needs at least one sub-agent");

  // 0 rounds means a finite default, not an endless discussion.
  std::vector<ScriptStep> replies;
  // Two replies more than the default (7 for 5 rounds), so a loop that ran on would show up as
  // extra calls rather than as an exhausted script.
  for (int i = 0; i < kDefaultLoopRounds + 2; ++i)
    replies.push_back(ReplyStep("r" + std::to_string(i)));
  auto model = std::make_shared<ScriptedModel>(replies);
  AgentRunner runner({newLoop({MakeAgent("solo", model)}, 0), false, nullptr});
  Drained d = Drain(runner.Run(Context{}, {UserMessage("topic")}));
  EXPECT_EQ(model->Calls(), kDefaultLoopRounds);
  EXPECT_EQ(d.lines.size(), static_cast<size_t>(kDefaultLoopRounds));
}

// Cancels the run once its agent has given its final answer.
class CancelAfterAgent final : public AgentHooks {
 public:
  explicit CancelAfterAgent(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Returns success, so alice's own turn ends normally and the loop is the one to notice the
  // cancellation before bob's turn.
  Status AfterAgent(const Context&, const AgentState&) override {
    cancel_();
    return {};
  }

 private:
  CancelFunc cancel_;
};

TEST_F(LoopAgentTest, CancellationBetweenSpeakersEndsTheLoop) {
  auto [ctx, cancel] = WithCancel(Context{});
  auto ma = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("A1")});
  auto mb = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{ReplyStep("B1")});
  // Only alice has the hook, which places the cancellation exactly between the two speakers.
  auto alice = MakeAgent("alice", ma, {}, {std::make_shared<CancelAfterAgent>(cancel)});
  AgentRunner runner({newLoop({alice, MakeAgent("bob", mb)}, 2), false, nullptr});
  Drained d = Drain(runner.Run(ctx, {UserMessage("topic")}));
  // The error line has no member in its path because the loop itself sent it.
  EXPECT_EQ(d.lines, (std::vector<std::string>{"Roundtable > alice | assistant: A1",
                                               "Roundtable | error: context canceled"}));
  // The error must keep its kind and not just its text, so that callers can tell a cancellation
  // from a failure.
  EXPECT_TRUE(d.events.back()->error->Is(kCanceled));
  EXPECT_EQ(mb->Calls(), 0);
}

}  // namespace
}  // namespace vantrel::platform::agentkit::prebuilt_test
