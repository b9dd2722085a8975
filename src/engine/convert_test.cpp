/*
 * Feeds hand-built raw agent events to ProcessAgentEvent and compares what reaches the callback
 * with exact lists of run events. Small builders make whole or streamed input, a collector holds
 * the output, and a formatter flattens it into short strings, so that order, segment numbers and
 * chunk indexes are checked together. The cases cover text, reasoning, tool calls, results,
 * actions, errors, member calls and cancellation. Some state outlives one call: a tool-call
 * reference made in one context is found by call id from another, so the call must be processed
 * before its result.
 */
#include "engine/convert.h"

#include <gtest/gtest.h>

#include <thread>

#include "agenttool/display.h"
#include "engine/engine.h"
#include "platform/agentkit/model_agent.h"

namespace vantrel::engine {
namespace {

using qlevent::Event;

// The callback holds a pointer to this object, so a Collector must stay where it was built: a
// copy's context would still append to the original's events.
struct Collector {
  std::vector<Event> events;
  Context ctx = qlevent::WithCallback(Context{}, [this](const Event& ev) -> Status {
    events.push_back(ev);
    return Ok();
  });
};

// The run path has a blank step and a padded one on purpose. Events are expected to show "team >
// coder": the blank step is dropped and " coder " is trimmed.
ak::Ptr<ak::RawAgentEvent> raw(std::string agent = "coder") {
  auto r = std::make_shared<ak::RawAgentEvent>();
  r->agent_name = std::move(agent);
  r->run_path = {{"team"}, {" "}, {" coder "}};
  return r;
}

ak::Ptr<ak::RawAgentEvent> whole(ak::ChatMessage m) {
  auto r = raw();
  r->output = ak::MessageVariant{.message = std::move(m)};
  return r;
}

// The optional error ends the stream after the given chunks, so events for the chunks are still
// expected ahead of whatever the error causes. Role and tool name are set on the variant,
// separately from those in each chunk.
ak::Ptr<ak::RawAgentEvent> streamed(std::vector<ak::ChatMessage> chunks,
                                    std::optional<Error> error = std::nullopt,
                                    ak::Role role = ak::Role::Assistant, std::string tool = "") {
  auto r = raw();
  ak::MessageVariant v;
  v.is_streaming = true;
  v.stream = ak::ChatStream::FromVector(std::move(chunks), std::move(error));
  v.role = role;
  v.tool_name = std::move(tool);
  r->output = std::move(v);
  return r;
}

ak::ChatMessage chunk(std::string content, std::string reasoning = "") {
  ak::ChatMessage c;
  c.role = ak::Role::Assistant;
  c.content = std::move(content);
  c.reasoning_content = std::move(reasoning);
  return c;
}

// One piece of a streamed tool call. The index ties pieces together: later pieces of a call pass
// an empty id and name and add only argument text.
ak::ChatMessage fragment(int index, std::string id, std::string name, std::string args) {
  ak::ChatMessage c;
  c.role = ak::Role::Assistant;
  ak::MessageToolCall f;
  f.index = index;
  f.id = std::move(id);
  f.function.name = std::move(name);
  f.function.arguments = std::move(args);
  c.tool_calls = {f};
  return c;
}

// "type kind seg:chunk content" of each event, with the stream base cut off.
std::vector<std::string> shape(const std::vector<Event>& events) {
  // An id holding "|seg:2|output" gives "seg:2": the cut starts after the first bar and stops
  // before the next one, or at the end of the id if no bar follows. An event without a stream id
  // leaves the segment empty, which is why some expected strings read "tool_calls_preparing  :0 "
  // with two spaces.
  std::vector<std::string> out;
  for (const auto& ev : events) {
    std::string seg;
    if (auto p = ev.StreamID.find("|seg:"); p != std::string::npos) {
      seg = ev.StreamID.substr(p + 1, ev.StreamID.find('|', p + 1) - p - 1);
    }
    out.push_back(ev.Type + " " + ev.ContentKind + " " + seg + ":" +
                  std::to_string(ev.ChunkIndex) + " " + ev.Content);
  }
  return out;
}

// A change between reasoning and text opens a new segment and restarts the chunk index at 0. The
// last reasoning chunk therefore gets seg:3 and does not go back to seg:1.
TEST(ConvertTest, StreamedTextAndReasoningSegments) {
  Collector c;
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, streamed({chunk("", "想"), chunk("", "法"), chunk("答"),
                                                 chunk("案"), chunk("", "再想")})));
  EXPECT_EQ(shape(c.events), (std::vector<std::string>{
                                 "reasoning_chunk reasoning seg:1:0 想",
                                 "reasoning_chunk reasoning seg:1:1 法",
                                 "stream_chunk output seg:2:0 答",
                                 "stream_chunk output seg:2:1 案",
                                 "reasoning_chunk reasoning seg:3:0 再想",
                             }));
  const Event& first = c.events[0];
  EXPECT_EQ(first.AgentName, "coder");
  // Built from the three steps "team", " " and " coder ".
  EXPECT_EQ(first.RunPath, "team > coder");
  EXPECT_TRUE(first.IsPartial);
  EXPECT_EQ(first.StreamID.rfind("stream|seq:", 0), 0u);
  EXPECT_NE(first.StreamID.find("|coder|team > coder|seg:1|reasoning"), std::string::npos);
  // Chunks of one segment share the stream id; only ChunkIndex tells them apart.
  EXPECT_EQ(c.events[2].StreamID, c.events[3].StreamID);
}

// The closing chunk of a stream that carries only token counts adds nothing;
// counts that come with text stay on its event.
TEST(ConvertTest, UsageOnlyChunkMakesNoEvent) {
  auto withUsage = [](ak::ChatMessage m) {
    m.response_meta = ak::ResponseMeta{"", ak::TokenUsage{.prompt_tokens = 12, .completion_tokens = 3, .total_tokens = 15}};
    return m;
  };
  Collector c;
  // Two of the four chunks have text. The other two carry counts alone, one with an explicitly
  // empty content and one with no content set, and neither may produce an event or advance the
  // chunk index.
  ASSERT_TRUE(ProcessAgentEvent(
      c.ctx, streamed({chunk("答"), withUsage(chunk("案")), withUsage(chunk("")),
                       withUsage(ak::ChatMessage{.role = ak::Role::Assistant})})));
  EXPECT_EQ(shape(c.events), (std::vector<std::string>{
                                 "stream_chunk output seg:1:0 答",
                                 "stream_chunk output seg:1:1 案",
                             }));
  ASSERT_EQ(c.events.size(), 2u);
  // The counts belong to the second event because they arrived on the same chunk as its text.
  EXPECT_EQ(c.events[1].PromptTokens, 12);
  EXPECT_EQ(c.events[1].TotalTokens, 15);
}

// Follows one call from its first fragment to its result. The reference given out when the call is
// first seen must come back on the merged call and on the later result, since that is what links
// the three.
TEST(ConvertTest, StreamedToolCallFragments) {
  Collector c;
  // The arguments of call 0 arrive as {"file, then path":"a.txt", and then "content":"x"}, which
  // join to {"filepath":"a.txt","content":"x"}. Call 1 is a continue_output call, which must leave
  // no trace in the events.
  ASSERT_TRUE(ProcessAgentEvent(
      c.ctx, streamed({chunk("先写文件"), fragment(0, "call_w", "file_write", R"({"file)"),
                       fragment(0, "", "", R"(path":"a.txt",)"),
                       fragment(0, "", "", R"("content":"x"})"),
                       fragment(1, "call_k", "continue_output", "{}")})));
  // One text event, one preparing event, two argument deltas and one merged event. The
  // continue_output fragment adds none.
  ASSERT_EQ(c.events.size(), 5u);
  EXPECT_EQ(shape(c.events)[0], "stream_chunk output seg:1:0 先写文件");

  const Event& prep = c.events[1];
  EXPECT_EQ(prep.Type, "tool_calls_preparing");
  EXPECT_EQ(prep.Phase, "start");
  EXPECT_EQ(prep.ToolName, "file_write");
  EXPECT_EQ(prep.ToolCallIndex, 0);
  // The preparing event belongs to no stream segment; it is tied to the later events by
  // ToolCallRef instead.
  EXPECT_TRUE(prep.StreamID.empty());
  std::string ref = prep.ToolCallRef;
  EXPECT_EQ(ref.rfind("tool|stream|seq:", 0), 0u);
  EXPECT_EQ(ref.substr(ref.size() - 6), "|idx:0");
  ASSERT_EQ(prep.ToolCalls.size(), 1u);
  // The first fragment already held argument text, but the preparing event leaves it out and the
  // delta after it delivers it, so a reader who appends deltas does not count it twice.
  EXPECT_EQ(prep.ToolCalls[0].function.arguments, "");

  // Within 100 ms: the first argument text at once, the rest at the end.
  EXPECT_EQ(c.events[2].Type, "tool_calls_args_delta");
  EXPECT_EQ(c.events[2].Content, R"({"file)");
  EXPECT_EQ(c.events[2].Detail, "0");
  EXPECT_EQ(c.events[2].ToolCallID, "call_w");
  EXPECT_EQ(c.events[3].Type, "tool_calls_args_delta");
  // Fragments two and three are joined into a single delta, so the two deltas together spell the
  // full arguments.
  EXPECT_EQ(c.events[3].Content, R"(path":"a.txt","content":"x"})");
  EXPECT_EQ(c.events[2].StreamID, c.events[3].StreamID);
  EXPECT_EQ(c.events[3].ChunkIndex, 1);
  // The text before the call took segment 1, so the argument deltas are in segment 2, with the
  // call's reference at the end of their id.
  EXPECT_NE(c.events[2].StreamID.find("|seg:2|tool_args|" + ref), std::string::npos);

  const Event& merged = c.events[4];
  EXPECT_EQ(merged.Type, "tool_calls");
  ASSERT_EQ(merged.ToolCalls.size(), 1u);  // continue_output stays hidden
  EXPECT_EQ(merged.ToolCalls[0].id, "call_w");
  EXPECT_EQ(merged.ToolCalls[0].function.arguments, R"({"filepath":"a.txt","content":"x"})");
  EXPECT_EQ(merged.ToolCallRefs.at(0), ref);

  // The result, whole, finds the reference through the call id.
  Collector r;
  // The result is processed through a fresh Collector and so a different context; only "call_w"
  // connects it to the stream above. The list in "result" becomes one line per item.
  ASSERT_TRUE(ProcessAgentEvent(r.ctx, whole(ak::ToolMessage(R"({"result":["a","b"]})", "call_w",
                                                             "file_write"))));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Type, "tool_result");
  EXPECT_EQ(r.events[0].ToolCallRef, ref);
  EXPECT_EQ(r.events[0].Content, "a\nb");
}

// How a streamed try of a model call ends: a try that is retried and the
// call's last try (whose failure the run's error event reports) end without an
// error event and without their cut tool calls; only a try retried is taken
// back where the turn keeps its events. Another stream error is one event.
TEST(ConvertTest, AFailedModelTryEndsItsStreamWithoutAnErrorEvent) {
  // The wrapped errors below keep this same message, so the kind alone decides which of the three
  // endings is taken.
  Error cut("model stream ended before the answer was complete");
  struct Case {
    const char* name;
    Error end;
    std::vector<std::string> want;
    int want_undone;
  } cases[] = {
      {"retried",
       Error::WrapAs(cut.Message(), cut).WithKind(ak::kRetriedCall),
       {"stream_chunk output seg:1:0 半截", "tool_calls_preparing  :0 ",
        "action  :0 model stream ended before the answer was complete"},
       1},
      {"last try",
       Error::WrapAs(cut.Message(), cut).WithKind(ak::kFailedCall),
       {"stream_chunk output seg:1:0 半截", "tool_calls_preparing  :0 "},
       0},
      {"another stream error",
       cut,
       {"stream_chunk output seg:1:0 半截", "tool_calls_preparing  :0 ", "error error :0 "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    int marked = 0, undone = 0;
    // The mark function is called once per stream, whatever its end, and returns the undo step.
    // The undo step runs only for the retried case, so marking has to happen before the outcome is
    // known.
    Context ctx = WithRetriedReplyMark(col.ctx, [&](const Event& like) -> std::function<void()> {
      ++marked;
      EXPECT_EQ(like.AgentName, "coder");
      EXPECT_EQ(like.RunPath, "team > coder");
      return [&] { ++undone; };
    });
    // The call's status is Ok in all three cases: a broken stream is reported through events, or
    // left to the run, and does not fail the conversion. The fragment has no argument text, so no
    // delta is expected, and no merged tool_calls event follows because the call was cut.
    ASSERT_TRUE(ProcessAgentEvent(
        ctx, streamed({chunk("半截"), fragment(0, "call_w", "file_write", "")}, c.end)));
    EXPECT_EQ(shape(col.events), c.want);
    // The retried try names its stream: the base of its chunks' ids.
    for (const auto& ev : col.events) {
      if (ev.Type != "action") continue;
      EXPECT_EQ(ev.ActionType, "retry");
      // The action's id is the part before "|seg:", so it names the whole stream with all its
      // segments, not a single one.
      EXPECT_EQ(col.events[0].StreamID.rfind(ev.StreamID + "|seg:", 0), 0u) << ev.StreamID;
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(undone, c.want_undone);
  }
}

// Six whole messages go in and three events come out; the others are hidden or dropped.
TEST(ConvertTest, WholeMessages) {
  Collector c;
  ak::MessageToolCall read;
  read.index = 0;
  read.id = "call_r1";
  read.function.name = "file_read";
  ak::MessageToolCall cont = read;
  cont.index = 1;
  cont.id = "call_c1";
  cont.function.name = "continue_output";
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, whole(ak::AssistantMessage("", {read, cont}))));
  // A message whose only call is hidden gives nothing, while the next one, empty but without
  // calls, still gives a message event. The two must not be treated alike.
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, whole(ak::AssistantMessage("", {cont}))));  // nothing
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, whole(ak::AssistantMessage(""))));  // empty message event
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, whole(ak::ToolMessage("x", "call_c1", "continue_output"))));
  // Neither the call id nor the tool name is special here, so it is the text of the result that
  // gets it dropped.
  ASSERT_TRUE(ProcessAgentEvent(
      c.ctx, whole(ak::ToolMessage("Your previous text output was truncated", "c", "t"))));
  // Outer blanks are trimmed, but a JSON array at the top level stays as written, inner space
  // included.
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, whole(ak::ToolMessage("  [1, 2]  ", "call_r1", "file_read"))));
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].Type, "message");
  ASSERT_EQ(c.events[0].ToolCalls.size(), 1u);
  std::string ref = c.events[0].ToolCallRefs.at(0);
  EXPECT_EQ(ref.rfind("tool|msg:", 0), 0u);
  // A call from a whole message has a "tool|msg:" reference, not the "tool|stream|seq:" form of a
  // streamed one, with the same agent, path and index at its end.
  EXPECT_EQ(ref.substr(ref.find("|coder|")), "|coder|team > coder|idx:0");
  EXPECT_EQ(c.events[1].Type, "message");
  EXPECT_EQ(c.events[1].Content, "");
  EXPECT_EQ(c.events[2].Type, "tool_result");
  EXPECT_EQ(c.events[2].Content, "[1, 2]");
  EXPECT_EQ(c.events[2].ToolCallRef, ref);
}

TEST(ConvertTest, ActionsAndErrors) {
  Collector c;
  auto transfer = raw();
  // Both exit and transfer_to are set, and only the transfer event is expected: a transfer takes
  // precedence over the exit.
  transfer->action = ak::AgentAction{.exit = true, .transfer_to = "planner"};
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, transfer));
  auto interrupt = raw();
  ak::InterruptInfo info;
  // Each interrupt point gets its own event, in order, including the second, which is not a root
  // cause.
  info.points = {{.id = "p1", .info = ak::AnyValue::Of(std::string("允许执行 rm 吗？")),
                  .is_root_cause = true},
                 {.id = "p2", .info = ak::AnyValue::Of(std::string("第二个"))}};
  interrupt->action = ak::AgentAction{.interrupted = info};
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, interrupt));
  auto exit = raw();
  exit->action = ak::AgentAction{.exit = true};
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, exit));
  auto canceled = raw();
  // A cancellation gives no event at all, unlike the plain error after it, so the expected list
  // goes straight from the exit to "model exploded".
  canceled->error = Error("call model: context canceled");
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, canceled));
  auto failed = raw();
  failed->error = Error("model exploded");
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, failed));
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, streamed({fragment(0, "call_z", "file_read", "{")},
                                                Error("connection reset"))));

  std::vector<std::string> got;
  for (const auto& ev : c.events) {
    // Content and Error share the last field, as no event expected here fills both.
    got.push_back(ev.Type + "/" + ev.ActionType + "/" + ev.Phase + "/" + ev.Content + ev.Error);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "action/transfer/info/Transfer to agent: planner",
                     "action/interrupted/info/允许执行 rm 吗？",
                     "action/interrupted/info/第二个",
                     "action/exit/complete/Agent execution completed",
                     "error//error/model exploded",
                     "tool_calls_preparing//start/",
                     "tool_calls_args_delta//delta/{",
                     "error//error/stream error: connection reset",
                 }));
  EXPECT_TRUE(c.events[3].IsFinal);
}

TEST(ConvertTest, MemberScopesAndHiddenMemberResults) {
  // The parent's call of the member registers its order.
  Collector parent;
  // The index is what the member's events later report: call 2 of the parent message becomes
  // MemberOrder 2, looked up by call id.
  ak::MessageToolCall call;
  call.index = 2;
  call.id = "call_member_x";
  call.function.name = "agent_coder_conv";
  ASSERT_TRUE(ProcessAgentEvent(parent.ctx, whole(ak::AssistantMessage("", {call}))));

  agenttool::RegisterAgentToolDisplay("agent_coder_conv", "小码");
  Collector c;
  auto ev = streamed({chunk("成员说话")});
  RegisterAgentEventScope(ev, "call_member_x", "agent_coder_conv", "小码");
  // A mark with an empty call id is ignored and must not replace the one just set.
  RegisterAgentEventScope(ev, "", "ignored", "ignored");
  ASSERT_TRUE(ProcessAgentEvent(c.ctx, ev));
  ASSERT_EQ(c.events.size(), 1u);
  const Event& m = c.events[0];
  EXPECT_TRUE(m.IsMemberEvent);
  EXPECT_EQ(m.MemberCallID, "call_member_x");
  EXPECT_EQ(m.MemberName, "小码");
  EXPECT_EQ(m.ParentToolName, "agent_coder_conv");
  EXPECT_EQ(m.MemberOrder, 2);
  EXPECT_NE(m.StreamID.find("|member:call_member_x|seg:1"), std::string::npos);

  // The mark ends with the processing; one never processed goes with its event.
  auto w = whole(chunk("再说"));
  RegisterAgentEventScope(w, "call_member_x", "agent_coder_conv", "小码");
  Collector once, again;
  // The same event is processed twice: the first pass uses up the mark, so the second yields an
  // ordinary event.
  ASSERT_TRUE(ProcessAgentEvent(once.ctx, w));
  ASSERT_TRUE(ProcessAgentEvent(again.ctx, w));
  ASSERT_EQ(once.events.size(), 1u);
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_TRUE(once.events[0].IsMemberEvent);
  EXPECT_FALSE(again.events[0].IsMemberEvent);
  size_t before = AgentEventScopeCount();
  // Each raw() is destroyed at the end of its iteration, so its mark can go too. If marks outlived
  // their events, the count would reach before + 200 and the check below would fail.
  for (int i = 0; i < 200; ++i) RegisterAgentEventScope(raw(), "call_lost", "t", "n");
  EXPECT_LT(AgentEventScopeCount(), before + 200);

  // A member tool's raw result chunks are not shown.
  Collector hidden;
  ak::ChatMessage result;
  result.role = ak::Role::Tool;
  result.content = "成员的最终回答";
  result.tool_name = "agent_coder_conv";
  ASSERT_TRUE(ProcessAgentEvent(hidden.ctx, streamed({result}, std::nullopt, ak::Role::Tool,
                                                     "agent_coder_conv")));
  EXPECT_TRUE(hidden.events.empty());
}

// The callback fails on "a", so "b" is never dispatched, and its error comes back with the message
// unchanged.
TEST(ConvertTest, CallbackErrorStopsTheConversion) {
  int calls = 0;
  Context ctx = qlevent::WithCallback(Context{}, [&](const Event&) -> Status {
    ++calls;
    return Fail("socket gone");
  });
  auto st = ProcessAgentEvent(ctx, streamed({chunk("a"), chunk("b")}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "socket gone");
  EXPECT_EQ(calls, 1);
}

// Chunks are read and dispatched on the caller's thread; a turn cancelled
// while its stream waits for the producer stops waiting at once and closes
// the stream, so the producer hears of it and no reader is left behind.
TEST(ConvertTest, AStreamIsReadHereAndACancelEndsAStalledRead) {
  auto [base, cancel] = WithCancel(Context{});
  const auto here = std::this_thread::get_id();
  std::vector<std::string> got;
  bool elsewhere = false;
  // The cancel happens inside the callback for "b", while the conversion is still running, so its
  // next step is a read that no data will satisfy.
  Context ctx = qlevent::WithCallback(base, [&, cancel = cancel](const Event& ev) -> Status {
    elsewhere = elsewhere || std::this_thread::get_id() != here;
    got.push_back(ev.Content);
    if (ev.Content == "b") cancel();
    return Ok();
  });
  // Room for two chunks lets both sends finish before anyone reads, so the test needs no producer
  // thread. Send returns true once the stream is closed, hence the false results expected here.
  auto [reader, writer] = ak::Pipe<ak::ChatMessage>(2);
  ASSERT_FALSE(writer.Send(chunk("a")));
  ASSERT_FALSE(writer.Send(chunk("b")));
  auto r = raw();
  ak::MessageVariant v;
  v.is_streaming = true;
  v.stream = std::move(reader);
  v.role = ak::Role::Assistant;
  r->output = std::move(v);
  // The writer stays open: only the cancel can end the wait for a third chunk.
  ASSERT_TRUE(ProcessAgentEvent(ctx, r));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(elsewhere);
  // The event r is still alive at this point, so the close came from the conversion and not from
  // the event's destruction.
  EXPECT_TRUE(writer.Send(chunk("c")));  // the stream is closed
}

TEST(ConvertTest, NormalizeToolResultContent) {
  struct Case {
    std::string in, want;
  };
  // Keys whose value yields no text are passed over: an empty "content" leads on to "output",
  // whose own "text" gives "deep". With {"text":5} nothing usable is found and the input comes
  // back whole. In a list under a key, objects are unwrapped in turn and the number 3 is skipped,
  // giving "x\ny".
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"", ""},
      {R"({"result":["one","two"]})", "one\ntwo"},
      {R"({"content":"", "output":{"text":"deep"}})", "deep"},
      {R"({"text":5})", R"({"text":5})"},
      {R"( [1,2] )", "[1,2]"},
      {R"({"output":[{"content":"x"},{"result":"y"},3]})", "x\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeToolResultContent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vantrel::engine
