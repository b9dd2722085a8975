/*
 * Checks the note's text and size, its place at the end of each call's input, and how calls reach
 * the callback handlers. ScriptedModel plays its steps in order and records the inputs it was
 * given, which shows what the wrapper passed on. For reporting, countingHandler collects events
 * from wrapped models, one of which, selfReporting, raises its own. Handlers are registered
 * globally, so the reporting test clears them before it starts and again before its checks.
 */
#include "agents/middlewares/inject/chatmodel.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/appdir.h"
#include "platform/agentkit/callbacks.h"
#include "platform/os/os.h"
#include "testing/scripted_model.h"

namespace vantrel::agents::middlewares::inject {
namespace {

using vantrel::testing::ReplyStep;
using vantrel::testing::ScriptedModel;

// Replaces the time in a note so notes of different calls compare.
std::string withoutTime(std::string note) {
  // The cut runs from the label up to the line break, which stays, so only the time itself is
  // lost.
  auto at = note.find("- 当前时间：");
  auto end = note.find('\n', at);
  return note.replace(at, end - at, "- 当前时间：T");
}

TEST(InjectTest, NoteTextIsExact) {
  std::string note = buildDynamicContext();
  std::string want = fmt::format(
      "<system-reminder>\n在回答用户问题时，你可以参考以下背景信息：\n- 当前时间：T\n- 操作系统：{} ({})\n- "
      "工作目录：{{{}}}\n重要提示：此背景信息可能与你的任务相关，也可能不相关。除非与任务高度相关，否则你不应"
      "针对此背景信息进行回应。\n</system-reminder>",
      platform::os::HostOS(), platform::os::HostArch(), WorkspaceDir());
  EXPECT_EQ(withoutTime(note), want);
  // The template is 330 bytes: the note is that less its four %s verbs plus
  // the values.
  size_t values = 19 + platform::os::HostOS().size() + platform::os::HostArch().size() + WorkspaceDir().size();
  EXPECT_EQ(note.size(), 330 - 8 + values);
  // 2026-03-05 09:07:02
  auto at = note.find("- 当前时间：") + std::string("- 当前时间：").size();
  // The stamp is 19 characters, counted from 0: dashes at 4 and 7, the blank at 10, colons at 13
  // and 16.
  std::string stamp = note.substr(at, 19);
  for (size_t i : {4u, 7u}) EXPECT_EQ(stamp[i], '-');
  EXPECT_EQ(stamp[10], ' ');
  for (size_t i : {13u, 16u}) EXPECT_EQ(stamp[i], ':');
}

TEST(InjectTest, EveryCallGetsTheNoteLast) {
  auto inner = std::make_shared<ScriptedModel>(
      std::vector<testing::ScriptStep>{ReplyStep("a"), ReplyStep("b"), ReplyStep("c")});
  auto model = New(inner);
  std::vector<ak::ChatMessage> in = {ak::SystemMessage("s"), ak::UserMessage("u"), ak::AssistantMessage("x")};
  ASSERT_TRUE(model->Generate(Context::Background(), in));
  // The wrapper extends a copy, so the caller's list still has its three messages.
  EXPECT_EQ(in.size(), 3u);

  // The bound model goes on with the same script: its first reply is the second step, "b", and its
  // input is recorded by inner beside that of the first call.
  auto bound = model->WithTools({ak::ToolInfo{"t", "d", json::object(), std::nullopt}});
  ASSERT_TRUE(bound);
  auto s = (*bound)->Stream(Context::Background(), in);
  ASSERT_TRUE(s);
  auto msg = ak::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "b");

  auto inputs = inner->Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  for (const auto& call : inputs) {
    // Three messages plus the note make four, with the note at index 3 and the originals at their
    // old places.
    ASSERT_EQ(call.size(), 4u);
    EXPECT_EQ(call[3].role, ak::Role::User);
    EXPECT_TRUE(call[3].content.starts_with("<system-reminder>"));
    EXPECT_EQ(call[1].content, "u");
  }
  // The tools bound through the wrapper arrived at the inner model.
  EXPECT_EQ(inner->BoundTools().size(), 1u);
  EXPECT_TRUE(model->IsCallbacksEnabled());
  EXPECT_EQ(model->GetType(), "Scripted");
}

TEST(InjectTest, NotesOfTwoCallsDifferOnlyInTime) {
  std::string a = buildDynamicContext();
  // The note shows whole seconds, so a pause of more than one second makes sure that the two
  // stamps differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::string b = buildDynamicContext();
  EXPECT_NE(a, b);
  EXPECT_EQ(withoutTime(a), withoutTime(b));
}

// Records every event as text under one mutex, so that a test can compare whole lists. A start is
// kept as type/component/number of messages, an end as the reply's content, and a streamed end as
// its chunks joined together.
class countingHandler final : public ak::CallbackHandler {
 public:
  Context OnStart(const Context& ctx, const ak::RunInfo& info, const ak::CallbackInput& in) override {
    std::lock_guard l(mu);
    starts.push_back(info.type + "/" + info.component + "/" + std::to_string(in.messages.size()));
    return ctx;
  }
  Context OnEnd(const Context& ctx, const ak::RunInfo&, const ak::CallbackOutput& out) override {
    std::lock_guard l(mu);
    ends.push_back(out.message.content);
    return ctx;
  }
  Context OnError(const Context& ctx, const ak::RunInfo&, const Error& e) override {
    std::lock_guard l(mu);
    errors.push_back(e.Message());
    return ctx;
  }
  Context OnEndWithStream(const Context& ctx, const ak::RunInfo&, ak::StreamReader<ak::CallbackOutput> s) override {
    std::string all;
    // The loop stops when either the received value or what it holds is empty, and the text
    // gathered so far is kept.
    while (auto r = s.Recv()) {
      if (!*r) break;
      all += (*r)->message.content;
    }
    // Locked only after the stream is drained, so other events are not held up while chunks are
    // still arriving.
    std::lock_guard l(mu);
    ends.push_back(all);
    return ctx;
  }
  std::mutex mu;
  std::vector<std::string> starts, ends, errors;
};

// A model that reports its own calls.
class selfReporting final : public ak::ToolChatModel {
 public:
  Result<ak::ChatMessage> Generate(const Context& ctx, const std::vector<ak::ChatMessage>& in,
                                   const ak::ModelCallOptions&) override {
    // Raises its own start and end under the type "Self", so a second report by the wrapper would
    // show up as an extra entry in the handler's lists.
    auto c = ak::OnStart(ak::EnsureRunInfo(ctx, {"", "Self", "ChatModel"}), {in, std::nullopt});
    auto m = ak::AssistantMessage("self");
    ak::OnEnd(c, {m, std::nullopt});
    return m;
  }
  Result<ak::ChatStream> Stream(const Context&, const std::vector<ak::ChatMessage>&,
                                const ak::ModelCallOptions&) override {
    return Fail("no");
  }
  Result<std::shared_ptr<ak::ToolChatModel>> WithTools(std::vector<ak::ToolInfo>) const override {
    return std::make_shared<selfReporting>();
  }
  bool IsCallbacksEnabled() const override { return true; }
};

TEST(InjectTest, ReportsCallsOnceForModelsThatDoNot) {
  auto h = std::make_shared<countingHandler>();
  ak::ClearGlobalHandlers();
  ak::AddGlobalHandler(h);
  // One step for each way a call can end: a whole reply, a streamed reply and an error.
  auto inner = std::make_shared<ScriptedModel>(std::vector<testing::ScriptStep>{
      ReplyStep("whole"), ReplyStep("streamed"), testing::ErrorStep(Error("503"))});
  auto model = New(inner);
  std::vector<ak::ChatMessage> in = {ak::UserMessage("u")};
  ASSERT_TRUE(model->Generate(Context::Background(), in));
  auto s = model->Stream(Context::Background(), in);
  ASSERT_TRUE(s);
  auto msg = ak::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "streamed");  // the caller sees every chunk too
  // The failed call is recorded in errors and not in ends, which is why four starts go with three
  // ends.
  EXPECT_FALSE(model->Generate(Context::Background(), in));

  // A model reporting by itself is not reported again.
  ASSERT_TRUE(New(std::make_shared<selfReporting>())->Generate(Context::Background(), in));
  // Removes the handler before the checks, so it does not stay registered for later tests.
  ak::ClearGlobalHandlers();

  // Each count is 2: the one user message plus the note. Four calls give four starts, the last one
  // raised by the inner model itself.
  EXPECT_EQ(h->starts, (std::vector<std::string>{"Scripted/ChatModel/2", "Scripted/ChatModel/2",
                                                 "Scripted/ChatModel/2", "Self/ChatModel/2"}));
  EXPECT_EQ(h->ends, (std::vector<std::string>{"whole", "streamed", "self"}));
  EXPECT_EQ(h->errors, (std::vector<std::string>{"503"}));
}

}  // namespace
}  // namespace vantrel::agents::middlewares::inject
