/*
 * Runs whole turns through Run and checks what reaches the event callback, the interrupt handler,
 * the recorder and OnFinish. Fixture joins a scripted model, two tools and a runner with an
 * in-memory checkpoint store. In an approval turn the model calls the guarded tool, the tool's
 * approval request stops the run, and the handler's answers, keyed by interrupt point id, resume
 * it, which enters the tool a second time. An answer of 1 lets the command run and 0 rejects it.
 * Model steps are used up in order, so a script needs one for every model call its turns make. The
 * built-in handlers and LastUserMessage are also called directly.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/session.h"
#include "platform/agentkit/model_agent.h"
#include "testing/approval_turn.h"
#include "testing/scripted_model.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
namespace ts = vantrel::testing;

// A tool that asks for approval before it runs, the way workspace tools do.
class GuardedTool : public ak::InvokableTool {
 public:
  Result<ak::Ptr<ak::ToolInfo>> Info(const Context&) override { return info_; }
  // An approved call comes through here twice. The first time Require fails with an error that is
  // not a rejection, and passing it on unchanged is what stops the run; after the resume Require
  // succeeds and the call answers.
  ak::ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string&,
                                            const ak::ToolOptions&) override {
    // Counted ahead of the approval, so this is the number of entries, not of approved commands.
    ++runs;
    auto st = tools::approval::Require(ctx, tools::approval::kKindCommand, "rm -rf build",
                                       "允许执行 rm -rf build 吗？");
    if (!st) {
      // A rejection becomes an ordinary tool result, so the model gets to see it and the turn goes
      // on. Treating other errors this way would swallow the one that interrupts the run.
      if (tools::approval::IsUserRejected(st.error())) {
        return ak::ToolOutcome<std::string>::Ok("用户拒绝");
      }
      return ak::ToolOutcome<std::string>::Err(st.error());
    }
    return ak::ToolOutcome<std::string>::Ok("已执行");
  }
  std::atomic<int> runs{0};

 private:
  // Built once per tool object; Info hands out the same pointer on each call.
  ak::Ptr<ak::ToolInfo> info_ = [] {
    auto i = std::make_shared<ak::ToolInfo>();
    i->name = "guarded";
    i->desc = "runs a command after approval";
    return i;
  }();
};

// A tool that just answers.
class EchoTool : public ak::InvokableTool {
 public:
  Result<ak::Ptr<ak::ToolInfo>> Info(const Context&) override { return info_; }
  ak::ToolOutcome<std::string> InvokableRun(const Context&, const std::string& args,
                                            const ak::ToolOptions&) override {
    return ak::ToolOutcome<std::string>::Ok("echo " + args);
  }

 private:
  ak::Ptr<ak::ToolInfo> info_ = [] {
    auto i = std::make_shared<ak::ToolInfo>();
    i->name = "echo";
    i->desc = "echoes";
    return i;
  }();
};

// The guarded call goes with a plain one, as models often batch calls.
ts::ScriptStep guardedStep(std::string content = {}) {
  // The two calls have ids of their own, which keep their results apart. Only the guarded one
  // interrupts.
  return ts::ToolCallStep({ts::Call("call_g", "guarded", "{}"), ts::Call("call_e", "echo", "{}")},
                          std::move(content));
}

struct Fixture {
  // Kept so that a test can push further steps after a first run has used up the script.
  std::shared_ptr<ts::ScriptedModel> model;
  std::shared_ptr<GuardedTool> tool = std::make_shared<GuardedTool>();
  std::shared_ptr<ak::AgentRunner> runner;

  Fixture(std::vector<ts::ScriptStep> script, bool streaming) {
    model = std::make_shared<ts::ScriptedModel>(std::move(script));
    ak::ModelAgentConfig cfg;
    cfg.name = "coder";
    cfg.description = "writes code";
    cfg.model = model;
    cfg.tools.tools = {tool, std::make_shared<EchoTool>()};
    auto agent = ak::NewModelAgent(Context{}, std::move(cfg));
    EXPECT_TRUE(agent);
    // Resuming after an approval starts from a checkpoint, so the runner gets a store here even in
    // tests that never look at it.
    runner = std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{*agent, streaming, std::make_shared<ak::InMemoryCheckpointStore>()});
  }
};

// The system message stands first, so a recorder that took the first message instead of the last
// user one would show it.
std::vector<ak::ChatMessage> input(std::string text) {
  return {ak::SystemMessage("记忆"), ak::UserMessage(std::move(text))};
}

TEST(EngineTest, RunRecordsDeliversAndResumesThroughTheChannel) {
  for (bool streaming : {false, true}) {
    Fixture f({guardedStep("我来执行"), ts::ReplyStep("完成了")}, streaming);
    auto rec = std::make_shared<eventlog::HistoryRecorder>();
    // Room for one value lets the callback leave its answer before the handler starts to wait for
    // it.
    auto decisions = std::make_shared<Channel<ak::AnyValue>>(1);
    std::vector<qlevent::Event> events;
    std::vector<std::vector<ak::InterruptPoint>> asked;
    int started = 0, finished = 0;
    RunConfig cfg;
    cfg.Messages = input("清理构建目录");
    cfg.Recorder = rec;
    cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
      events.push_back(ev);
      // Events get into the history through this callback, while the user's input gets there
      // through cfg.Recorder.
      rec->RecordEvent(ev);
      if (ev.ActionType == "interrupted") decisions->Send(ak::AnyValue::Of(1));
      return Ok();
    };
    // OnStart must see a context that is already prepared, with the session id and the approval
    // registry in it.
    cfg.OnStart = [&](const Context& ctx) {
      ++started;
      EXPECT_EQ(SessionIDFromCtx(ctx), "sess-1");
      EXPECT_NE(tools::approval::FromContext(ctx), nullptr);
    };
    // The real channel handler is wrapped only to note which points it was asked about. It is
    // captured by reference, which holds because Run returns before this scope ends.
    auto channel = ChannelHandler(decisions);
    cfg.OnInterrupt = [&](const Context& ctx, const std::vector<ak::InterruptPoint>& points) {
      asked.push_back(points);
      return channel(ctx, points);
    };
    cfg.ApprovalReg = tools::approval::NewRegistry();
    cfg.OnFinish = [&](const Context&, const ak::Ptr<ak::RawAgentEvent>& last, const Status& st) {
      ++finished;
      EXPECT_TRUE(st);
      EXPECT_NE(last, nullptr);
    };
    auto [last, st] = New(f.runner, "sess-1").Run(Context{}, std::move(cfg));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(asked.size(), 1u);
    // The model made two calls, but the plain one has nothing to approve, so a single point
    // arrives.
    ASSERT_EQ(asked[0].size(), 1u);
    EXPECT_TRUE(asked[0][0].is_root_cause);
    // One call, two entries: the first stopped at the approval, the second ran after the resume.
    EXPECT_EQ(f.tool->runs, 2);

    // Increasing numbers, the interrupt announced, the result delivered.
    for (size_t i = 1; i < events.size(); ++i)
      EXPECT_LT(events[i - 1].Sequence, events[i].Sequence);
    bool interrupted = false, result = false;
    for (const auto& ev : events) {
      if (ev.ActionType == "interrupted") {
        interrupted = true;
        EXPECT_EQ(ev.Content, "允许执行 rm -rf build 吗？");
      }
      if (ev.Type == "tool_result" && ev.ToolName == "guarded") {
        result = true;
        EXPECT_EQ(ev.Content, "已执行");
        // Whole replies of this model carry calls without an index, which
        // get no reference; streamed fragments always have one.
        EXPECT_EQ(ev.ToolCallRef.empty(), !streaming);
      }
    }
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(result);

    rec->FinalizeCurrent();
    auto msgs = rec->GetMessages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].AgentName, "用户");
    EXPECT_EQ(msgs[0].GetTextContent(), "清理构建目录");
    // The texts are joined before searching, so the checks don't depend on how many messages the
    // turn is split into.
    std::string all;
    for (const auto& m : msgs) all += m.GetContentWithTools();
    EXPECT_NE(all.find("[调用工具: guarded({})] → 已执行"), std::string::npos) << all;
    EXPECT_NE(all.find("完成了"), std::string::npos) << all;
  }
}

// The second approval comes up in a run that was itself resumed, so it needs a new checkpoint and
// a new round with the handler.
TEST(EngineTest, TwoInterruptsInOneTurnResumeTwice) {
  Fixture f({guardedStep(), guardedStep(), ts::ReplyStep("都做完了")}, false);
  int asked = 0;
  RunConfig cfg;
  cfg.Messages = input("做两次");
  cfg.OnInterrupt = [&](const Context&, const std::vector<ak::InterruptPoint>& points)
      -> Result<std::map<std::string, ak::AnyValue>> {
    ++asked;
    std::map<std::string, ak::AnyValue> out;
    for (const auto& p : points) out[p.id] = ak::AnyValue::Of(1);  // allow once
    return out;
  };
  std::string final_text;
  cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
    // A message with tool calls is not a final answer and is skipped; of the others the last one
    // stays.
    if (ev.Type == "message" && ev.ToolCalls.empty()) final_text = ev.Content;
    return Ok();
  };
  auto [last, st] = New(f.runner, "sess-twice").Run(Context{}, std::move(cfg));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(final_text, "都做完了");
}

// Both turns share the session id, the runner and the store. If checkpoints were kept by session
// id alone, one turn would overwrite the other's and resume with the wrong state.
TEST(EngineTest, ConcurrentTurnsOfOneSessionEachResumeTheirOwnState) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "whole");
    auto tool = std::make_shared<ts::ApprovalTool>();
    ak::ModelAgentConfig mc;
    mc.name = "coder";
    mc.model = std::make_shared<ts::TurnModel>();
    mc.tools.tools = {tool};
    auto agent = ak::NewModelAgent(Context{}, std::move(mc));
    ASSERT_TRUE(agent);
    // Held here as well as in the runner, so the test can count the checkpoints.
    auto store = std::make_shared<ak::InMemoryCheckpointStore>();
    auto runner = std::make_shared<ak::AgentRunner>(ak::RunnerConfig{*agent, streaming, store});

    // Both turns wait at their approval until the other one stopped too, so
    // both checkpoints are stored at once when they resume.
    std::mutex mu;
    std::condition_variable cv;
    int stopped = 0;
    std::vector<std::string> asked;
    // Called on two threads: the results go through each caller's own pointers, while asked and
    // stopped are shared and touched under mu.
    auto run = [&](std::string question, std::string* final_text, Status* status) {
      RunConfig cfg;
      cfg.Messages = input(question);
      cfg.OnInterrupt = [&](const Context&, const std::vector<ak::InterruptPoint>& points)
          -> Result<std::map<std::string, ak::AnyValue>> {
        std::unique_lock lock(mu);
        for (const auto& p : points) asked.push_back(p.info.Text());
        // Only the second turn to arrive checks the store. The first is still waiting then, so
        // neither has resumed and there must be two checkpoints.
        if (++stopped == 2) {
          EXPECT_EQ(store->Size(), 2u);
        }
        cv.notify_all();
        // Waiting releases mu, which lets the other turn in. The time limit keeps the test from
        // hanging when the other turn ends before its approval.
        cv.wait_for(lock, 30s, [&] { return stopped >= 2; });
        std::map<std::string, ak::AnyValue> out;
        for (const auto& p : points) out[p.id] = ak::AnyValue::Of(1);
        return out;
      };
      cfg.EventCallback = [final_text](const qlevent::Event& ev) -> Status {
        // Takes whole replies and streamed pieces alike. A streamed reply that also came as a
        // whole message would show up twice in the text and fail the comparison.
        if ((ev.Type == "message" || ev.Type == "stream_chunk") && ev.ToolCalls.empty()) {
          *final_text += ev.Content;
        }
        return Ok();
      };
      *status = New(runner, "sess-shared").Run(Context{}, std::move(cfg)).second;
    };
    std::string text_a, text_b;
    Status st_a, st_b;
    std::thread a([&] { run("alpha", &text_a, &st_a); });
    std::thread b([&] { run("beta", &text_b, &st_b); });
    a.join();
    b.join();
    ASSERT_TRUE(st_a) << st_a.error().Message();
    ASSERT_TRUE(st_b) << st_b.error().Message();
    // The turn's name appears in the reply and in the tool's arguments, so state taken from the
    // other turn would show as "beta" in here.
    EXPECT_EQ(text_a, "done alpha: ran {\"turn\":\"alpha\"}");
    EXPECT_EQ(text_b, "done beta: ran {\"turn\":\"beta\"}");
    // Either thread may ask first, so the order is made fixed before comparing.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"approve {\"turn\":\"alpha\"}?",
                                               "approve {\"turn\":\"beta\"}?"}));
    EXPECT_EQ(tool->ran, 2);
    // Ended turns leave no checkpoint behind.
    EXPECT_EQ(store->Size(), 0u);
  }
}

TEST(EngineTest, AutoRejectAnswersRootCausesWithZero) {
  // Points a and b are root causes and c is not, so two answers are expected and c gets none.
  std::vector<ak::InterruptPoint> points = {
      {.id = "a", .is_root_cause = true}, {.id = "b", .is_root_cause = true}, {.id = "c"}};
  auto answers = AutoRejectHandler()(Context{}, points);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ(answers->at("a").AsInt(), 0);
  EXPECT_EQ(answers->at("b").AsInt(), 0);

  // The default handler rejects, and the tool reports the rejection.
  Fixture f({guardedStep(), ts::ReplyStep("好的")}, false);
  std::string result;
  RunConfig cfg;
  cfg.Messages = input("清理");
  cfg.EventCallback = [&](const qlevent::Event& ev) -> Status {
    if (ev.Type == "tool_result" && ev.ToolName == "guarded") result = ev.Content;
    return Ok();
  };
  auto [last, st] = New(f.runner, "sess-2").Run(Context{}, std::move(cfg));
  // A rejection doesn't fail the run: the tool reports it as its result and the model goes on to
  // its second step.
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(result, "用户拒绝");
}

TEST(EngineTest, ChannelHandlerEndsWithTheContextOrAClosedQueue) {
  std::vector<ak::InterruptPoint> points = {{.id = "a", .is_root_cause = true}, {.id = "b"}};
  auto q = std::make_shared<Channel<ak::AnyValue>>(1);
  auto [ctx, cancel] = WithCancel(Context{});
  // Cancels while the handler waits on a queue that never gets a value. Being declared last, the
  // thread is joined before the queue and context it runs beside go away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto failed = ChannelHandler(q)(ctx, points);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kCanceled));

  q->Close();
  // Needs a fresh context, since the one above is already cancelled and would end the wait with an
  // error.
  auto closed = ChannelHandler(q)(Context{}, points);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 1u);
  // The answer for a is present but holds no value, which differs from b, which has no entry at
  // all.
  EXPECT_FALSE(closed->at("a").has_value());
}

TEST(EngineTest, CancellationAndCallbackErrorsStillFinish) {
  struct Case {
    const char* name;
    bool cancel;  // else the callback fails
    std::string want_error;
  };
  for (const auto& c : {Case{"cancelled", true, "context canceled"},
                        Case{"callback error", false, "socket gone"}}) {
    Fixture f({ts::ReplyStep("第一段很长的回答")}, true);
    auto [ctx, cancel] = WithCancel(Context{});
    ak::Ptr<ak::RawAgentEvent> finished_last;
    // Stays unset if OnFinish never runs, which the empty string of a successful finish could not
    // be told from.
    std::optional<std::string> finished_error;
    RunConfig cfg;
    cfg.Messages = input("讲讲");
    cfg.EventCallback = [&, cancel = cancel](const qlevent::Event&) -> Status {
      // The callback itself succeeds here, so the error the run ends with has to come from the
      // context.
      if (c.cancel) {
        cancel();
        return Ok();
      }
      return Fail("socket gone");
    };
    cfg.OnFinish = [&](const Context&, const ak::Ptr<ak::RawAgentEvent>& last, const Status& st) {
      finished_last = last;
      finished_error = st ? "" : st.error().Message();
    };
    auto [last, st] = New(f.runner, "sess-3").Run(ctx, std::move(cfg));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
    EXPECT_EQ(finished_error, c.want_error) << c.name;
    // OnFinish and the caller must be given the very same last event, compared by pointer.
    EXPECT_EQ(finished_last, last) << c.name;
  }
}

TEST(EngineTest, WhatTheRecorderGets) {
  auto image = [](ak::MediaRef ref) {
    ak::ChatInputPart p;
    p.type = ak::PartType::ImageURL;
    p.image = std::move(ref);
    return p;
  };
  auto multi = [](std::vector<ak::ChatInputPart> parts) {
    ak::ChatMessage m;
    m.role = ak::Role::User;
    m.user_input_multi_content = std::move(parts);
    return m;
  };
  ak::ChatInputPart text{.type = ak::PartType::Text, .text = "看图"};
  ak::ChatInputPart file{.type = ak::PartType::FileURL};
  file.file = ak::MediaRef{.url = "https://x/f.pdf"};

  // Three parts go in: the text comes back as the string, the image as the only part, and the file
  // is left out.
  auto [t1, p1] = LastUserMessage({multi({text, image({.url = "https://x/a.png"}), file})});
  EXPECT_EQ(t1, "看图");
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].Type, "image_url");
  EXPECT_EQ(p1[0].URL, "https://x/a.png");

  // An image given as inline data keeps its data and MIME type and gets a type of its own, unlike
  // one given by URL.
  auto [t2, p2] =
      LastUserMessage({multi({image({.base64_data = "QUJD", .mime_type = "image/png"})})});
  EXPECT_EQ(t2, "");
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0].Type, "image_base64");
  EXPECT_EQ(p2[0].Base64Data, "QUJD");
  EXPECT_EQ(p2[0].MIMEType, "image/png");

  auto [t3, p3] = LastUserMessage({ak::SystemMessage("s"), ak::AssistantMessage("a")});
  EXPECT_EQ(t3, "");
  EXPECT_TRUE(p3.empty());

  // No user message: nothing recorded. A summary stored during the turn
  // carries the count from before this turn's input.
  Fixture f({ts::ReplyStep("好")}, false);
  auto rec = std::make_shared<eventlog::HistoryRecorder>();
  rec->RecordUserInput("早先", {});
  RunConfig none;
  none.Messages = {ak::SystemMessage("only system")};
  none.Recorder = rec;
  ASSERT_TRUE(New(f.runner, "sess-4").Run(Context{}, std::move(none)).second);
  // Still the one earlier input: a turn with only a system message adds nothing.
  EXPECT_EQ(rec->GetMessageCount(), 1);

  // The first turn used up the script's only step, so the second needs another.
  f.model->Push(ts::ReplyStep("再好"));
  RunConfig turn;
  turn.Messages = input("新问题");
  turn.Recorder = rec;
  turn.OnStart = [](const Context& ctx) { qlevent::PersistSummary(ctx, "压缩后的摘要"); };
  ASSERT_TRUE(New(f.runner, "sess-4").Run(Context{}, std::move(turn)).second);
  // The count is 1, for the earlier input alone, although this turn's input is in the history too
  // by now.
  EXPECT_EQ(rec->GetSummary(), (std::pair<std::string, int>{"压缩后的摘要", 1}));
  // The user's input is last because this turn has no event callback that would record the reply.
  EXPECT_EQ(rec->GetMessages().back().GetTextContent(), "新问题");
}

}  // namespace
}  // namespace vantrel::engine
