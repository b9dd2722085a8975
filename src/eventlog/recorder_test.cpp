/*
 * Feeds hand-made events to a HistoryRecorder and checks the messages that come out, along with
 * the text views of AgentMessage. Most tests record events, call FinalizeCurrent and then read
 * GetMessages, since open messages don't appear there before that. Several run a table of cases
 * with a new recorder for each, so no state passes from one case to the next. The event types are
 * written as plain strings, which ties the tests to the values and not to the constants.
 */
#include "eventlog/recorder.h"

#include <gtest/gtest.h>

#include "agenttool/display.h"
#include "common/text.h"

namespace vantrel::eventlog {
namespace {

using qlevent::Event;

// All events share one run path, so unless a test changes it or sets a member call id, the agent
// name alone decides which message an event goes to.
Event ev(std::string type, std::string agent = "coder") {
  Event e;
  e.Type = std::move(type);
  e.AgentName = std::move(agent);
  e.RunPath = "team > coder";
  return e;
}

// An empty index or id leaves that identity out, which lets a test choose how a result can find
// its call.
qlevent::MessageToolCall call(std::optional<int> index, std::string id, std::string name,
                              std::string args = "") {
  qlevent::MessageToolCall c;
  c.index = index;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

std::vector<std::string> itemTypes(const AgentMessage& m) {
  std::vector<std::string> out;
  for (const auto& e : m.Events) out.push_back(e.Type);
  return out;
}

TEST(RecorderTest, AnnouncedCallAndItsResultShareOneItem) {
  HistoryRecorder r;
  Event msg = ev("message");
  msg.Content = "let me read";
  msg.ToolCalls = {call(0, "call_a", "file_read", R"({"path":"a.txt"})")};
  msg.ToolCallRefs = {{0, "ref_a"}};
  r.RecordEvent(msg);
  Event res = ev("tool_result");
  // The result carries the ref and no call id, so it can only match through the ref that
  // ToolCallRefs gave to index 0.
  res.ToolCallRef = "ref_a";
  res.Content = "file body";
  r.RecordEvent(res);
  r.FinalizeCurrent();

  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(itemTypes(msgs[0]), (std::vector<std::string>{"text", "tool_call"}));
  const auto& rec = *msgs[0].Events[1].ToolCall;
  EXPECT_EQ(rec.Ref, "ref_a");
  EXPECT_EQ(rec.Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(rec.Result, "file body");
  EXPECT_EQ(rec.DisplayName, "file_read");
  EXPECT_EQ(rec.Kind, "tool");
}

// Each result names its call in a single way, leaving the other identities empty, so a row fails
// if that one way of matching breaks.
TEST(RecorderTest, ResultMatching) {
  struct Case {
    const char* name;
    std::vector<qlevent::MessageToolCall> calls;
    Event result;
    std::vector<std::string> want_results;  // per tool_call item
  };
  auto result = [](std::string ref, std::string id, std::optional<int> idx, std::string tool) {
    Event e = ev("tool_result");
    e.ToolCallRef = std::move(ref);
    e.ToolCallID = std::move(id);
    e.ToolCallIndex = idx;
    e.ToolName = std::move(tool);
    e.Content = "R";
    return e;
  };
  // The expected lists have one entry per call, and "" means the call got no result. The two rows
  // marked as not recorded check that an unclear or unknown name leaves all calls unanswered
  // instead of picking one.
  const Case cases[] = {
      {"by id", {call(0, "c1", "a"), call(1, "c2", "b")}, result("", "c2", {}, ""), {"", "R"}},
      {"by index", {call(0, "", "a"), call(1, "", "b")}, result("", "", 1, ""), {"", "R"}},
      {"by the only call of that name", {call({}, "", "a"), call({}, "", "b")},
       result("", "", {}, "b"), {"", "R"}},
      {"two calls of that name: not recorded", {call({}, "", "a"), call({}, "", "a")},
       result("", "", {}, "a"), {"", ""}},
      {"no call of that name: not recorded", {call({}, "", "a")}, result("", "", {}, "z"), {""}},
  };
  for (const auto& c : cases) {
    HistoryRecorder r;
    Event msg = ev("message");
    msg.ToolCalls = c.calls;
    r.RecordEvent(msg);
    r.RecordEvent(c.result);
    r.FinalizeCurrent();
    auto msgs = r.GetMessages();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    std::vector<std::string> got;
    // Reading ToolCall without a check is fine here: the message event has no text, so its items
    // are all tool calls.
    for (const auto& item : msgs[0].Events) got.push_back(item.ToolCall->Result);
    EXPECT_EQ(got, c.want_results) << c.name;
  }
}

// The announcement comes without arguments and the full call follows with the same index, id and
// ref. The second event must fill in the first one's item.
TEST(RecorderTest, StreamedCallsMergeIntoTheirAnnouncement) {
  HistoryRecorder r;
  Event prep = ev("tool_calls_preparing");
  prep.ToolCalls = {call(0, "call_s", "file_write")};
  prep.ToolCallRefs = {{0, "tool|stream|seq:1|coder|team > coder|idx:0"}};
  r.RecordEvent(prep);
  Event done = ev("tool_calls");
  done.ToolCalls = {call(0, "call_s", "file_write", R"({"filepath":"x"})")};
  done.ToolCallRefs = prep.ToolCallRefs;
  r.RecordEvent(done);
  r.FinalizeCurrent();
  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 1u);
  // Two items here would mean that the second event was added as a new call instead of being
  // matched.
  ASSERT_EQ(msgs[0].Events.size(), 1u);
  EXPECT_EQ(msgs[0].Events[0].ToolCall->Arguments, R"({"filepath":"x"})");
  EXPECT_EQ(msgs[0].Events[0].ToolCall->ID, "call_s");
}

TEST(RecorderTest, ChunkedResults) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // No value and an empty string are different cases: the empty string still sends a
    // tool_result, which then takes over the collected chunks.
    std::optional<std::string> final_content;  // nullopt: no tool_result at all
    std::string want;
  };
  // "bc" already lies inside "abcd", so nothing is added; "XY" is not in "ab" and is appended. In
  // the last row no tool_result comes, and finalizeLocked has to hand the chunks to the call.
  const Case cases[] = {
      {"final already contained", {"ab", "cd"}, "bc", "abcd"},
      {"final empty", {"ab", "cd"}, "", "abcd"},
      {"final differs", {"ab"}, "XY", "abXY"},
      {"flushed at finalisation", {"ab", "cd"}, std::nullopt, "abcd"},
  };
  for (const auto& c : cases) {
    HistoryRecorder r;
    Event msg = ev("message");
    msg.ToolCalls = {call(0, "call_c", "execute")};
    r.RecordEvent(msg);
    for (const auto& ch : c.chunks) {
      Event e = ev("tool_result_chunk");
      // Chunks and the final result use the same id, since the buffer is looked up by that key.
      e.ToolCallID = "call_c";
      e.Content = ch;
      r.RecordEvent(e);
    }
    if (c.final_content) {
      Event e = ev("tool_result");
      e.ToolCallID = "call_c";
      e.Content = *c.final_content;
      r.RecordEvent(e);
    }
    r.FinalizeCurrent();
    auto msgs = r.GetMessages();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    ASSERT_EQ(msgs[0].Events.size(), 1u) << c.name;
    EXPECT_EQ(msgs[0].Events[0].ToolCall->Result, c.want) << c.name;
  }
}

// "Hel" and "lo" join, the reasoning ends that item, and "!" has to start a new one because only
// the last item is extended. GetTextContent then joins both text items again.
TEST(RecorderTest, ChunksJoinIntoItems) {
  HistoryRecorder r;
  for (auto [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"stream_chunk", "Hel"}, {"stream_chunk", "lo"}, {"reasoning_chunk", "hmm"},
           {"stream_chunk", "!"}}) {
    Event e = ev(type);
    e.Content = text;
    r.RecordEvent(e);
  }
  r.FinalizeCurrent();
  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(itemTypes(msgs[0]), (std::vector<std::string>{"text", "reasoning", "text"}));
  EXPECT_EQ(msgs[0].GetTextContent(), "Hello!");
  EXPECT_EQ(msgs[0].GetReasoningContent(), "hmm");
}

// Covers the three ways in for an internal call: its name in a message, its result and a result
// chunk. The message event does open a message, but one without items, which is dropped on
// finishing.
TEST(RecorderTest, InternalContinueToolLeavesNoTrace) {
  HistoryRecorder r;
  Event msg = ev("message");
  msg.ToolCalls = {call(0, "call_k", "continue_output")};
  r.RecordEvent(msg);
  Event res = ev("tool_result");
  res.ToolCallID = "call_k";
  res.Content = "Your previous text output was truncated, go on";
  r.RecordEvent(res);
  Event chunk = ev("tool_result_chunk");
  chunk.Content = "Your previous tool call was truncated";
  r.RecordEvent(chunk);
  r.FinalizeCurrent();
  EXPECT_TRUE(r.GetMessages().empty());
}

TEST(RecorderTest, ErrorTextsAreShortenedPastTwelveHundredCharacters) {
  struct Case {
    size_t runes;
    size_t want_runes;
  };
  // 1200 is the last length that stays whole. One character more gives 800, a marker of 19 with
  // its two line breaks, and 400, so 1219 in all.
  for (auto c : {Case{1200, 1200}, Case{1201, 800 + 19 + 400}}) {
    std::string msg;
    // The first 800 characters take 3 bytes each and the rest 1, so cutting by bytes instead of
    // characters would give a different text.
    for (size_t i = 0; i < c.runes; ++i) msg += (i < 800 ? "中" : "x");
    HistoryRecorder r;
    Event e = ev("error");
    e.Error = msg;
    r.RecordEvent(e);
    r.FinalizeCurrent();
    const std::string got = r.GetMessages().at(0).Events.at(0).Content;
    EXPECT_EQ(text::RuneCount(got), c.want_runes) << c.runes;
    if (c.runes > 1200) {
      EXPECT_NE(got.find("\n...(truncated)...\n"), std::string::npos);
      // The tail is all one-byte characters, so 400 bytes are also 400 characters here.
      EXPECT_EQ(got.substr(got.size() - 400), std::string(400, 'x'));
    }
  }
}

TEST(RecorderTest, MemberCallsFormTheirOwnMessagesInCreationOrder) {
  HistoryRecorder r;
  Event parent = ev("stream_chunk", "coordinator");
  parent.RunPath = "team";
  parent.Sequence = 10;
  parent.Content = "delegating";
  r.RecordEvent(parent);
  Event member = ev("stream_chunk", "coordinator");
  member.RunPath = "team";
  member.Sequence = 11;
  // Agent name and run path equal the parent's; this id is all that keeps the two messages apart.
  member.MemberCallID = "call_m";
  member.MemberName = "coder";
  member.Content = "working";
  r.RecordEvent(member);
  // The parent speaks again after the member: still one parent message, and
  // it comes first because it was started first.
  parent.Sequence = 12;
  parent.Content = " again";
  r.RecordEvent(parent);

  // Counted before finishing, so open messages are included.
  EXPECT_EQ(r.GetMessageCount(), 2);
  r.FinalizeCurrent();
  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].GetTextContent(), "delegating again");
  EXPECT_FALSE(msgs[0].IsMemberEvent);
  EXPECT_EQ(msgs[1].MemberCallID, "call_m");
  EXPECT_TRUE(msgs[1].IsMemberEvent);
}

TEST(RecorderTest, CountsSnapshotsAndUserInput) {
  HistoryRecorder r;
  // An event type that records nothing leaves no message behind.
  r.RecordEvent(ev("tool_calls_args_delta"));
  r.RecordEvent(ev("tool_calls_preparing"));  // no calls: a context without items
  EXPECT_EQ(r.GetMessageCount(), 0);
  Event chunk = ev("stream_chunk");
  chunk.Content = "partial";
  r.RecordEvent(chunk);
  EXPECT_EQ(r.GetMessageCount(), 1);
  // The chunk's message is still open: the count and the snapshot include it, the finished list
  // does not.
  EXPECT_TRUE(r.GetMessages().empty());
  ASSERT_EQ(r.GetMessagesSnapshot().size(), 1u);

  // An empty input still makes a message with one text item, unlike an agent message without
  // items, which is dropped.
  r.RecordUserInput("", {});
  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 2u);  // the active message was finished first
  EXPECT_EQ(msgs[1].AgentName, "用户");
  ASSERT_EQ(msgs[1].Events.size(), 1u);
  EXPECT_EQ(msgs[1].Events[0].Type, "text");
  EXPECT_EQ(msgs[1].Events[0].Content, "");
}

// The snapshot shares its tool records with the recorder. If a result were written into the
// existing record, the earlier snapshot would change as well.
TEST(RecorderTest, RecordsAreReplacedNotChanged) {
  HistoryRecorder r;
  Event msg = ev("message");
  msg.ToolCalls = {call(0, "call_x", "file_read")};
  r.RecordEvent(msg);
  auto before = r.GetMessagesSnapshot();
  Event res = ev("tool_result");
  res.ToolCallID = "call_x";
  res.Content = "done";
  r.RecordEvent(res);
  EXPECT_EQ(before.at(0).Events.at(0).ToolCall->Result, "");
  EXPECT_EQ(r.GetMessagesSnapshot().at(0).Events.at(0).ToolCall->Result, "done");
}

// A streamed reply that is taken back leaves the message as it was before the
// reply began: the message itself when the reply opened it, the text the reply
// ran on into, and the calls it announced.
TEST(RecorderTest, ATakenBackReplyLeavesTheMessageAsItWas) {
  auto chunk = [](std::string type, std::string text, std::string agent = "coder") {
    Event e = ev(std::move(type), std::move(agent));
    e.Content = std::move(text);
    return e;
  };
  Event preparing = ev("tool_calls_preparing");
  preparing.ToolCalls = {call(0, "call_b", "file_write")};
  // The events in before come ahead of the mark, those in reply are taken back, and those in after
  // are the new try, whose text must join on as if the reply had never been there.
  struct Case {
    const char* name;
    std::vector<Event> before, reply, after;
    std::vector<std::string> want;  // the message's items, "type content"
  };
  std::vector<Case> cases = {
      {"the reply opened the message",
       {},
       {chunk("stream_chunk", "半截")},
       {chunk("stream_chunk", "答案")},
       {"text 答案"}},
      {"the reply ran on in the last text",
       {chunk("reasoning_chunk", "想"), chunk("stream_chunk", "前文")},
       {chunk("stream_chunk", "半截"), chunk("reasoning_chunk", "再想")},
       {chunk("stream_chunk", "答案")},
       {"reasoning 想", "text 前文答案"}},
      {"the reply announced a call",
       {chunk("stream_chunk", "前文")},
       {chunk("stream_chunk", "半截"), preparing},
       {chunk("stream_chunk", "答案")},
       {"text 前文答案"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRecorder r;
    for (const auto& e : c.before) r.RecordEvent(e);
    // The event passed in is empty, because only its key is used.
    auto mark = r.MarkStream(ev("stream_chunk"));
    // Another agent's message is not this reply's.
    r.RecordEvent(chunk("stream_chunk", "别人的", "writer"));
    for (const auto& e : c.reply) r.RecordEvent(e);
    r.TakeBack(mark);
    for (const auto& e : c.after) r.RecordEvent(e);
    r.FinalizeCurrent();
    auto msgs = r.GetMessages();
    ASSERT_EQ(msgs.size(), 2u);
    std::vector<std::string> items;
    // With nothing recorded before the mark, coder's message is deleted and opened again after
    // writer's, so it comes second. In the other cases it was opened first and stays first.
    for (const auto& e : msgs[c.before.empty() ? 1 : 0].Events)
      items.push_back(e.Type + " " + e.Content);
    EXPECT_EQ(items, c.want);
    EXPECT_EQ(msgs[c.before.empty() ? 0 : 1].GetTextContent(), "别人的");
  }

  // A mark from before the messages were finished takes nothing back.
  HistoryRecorder r;
  auto mark = r.MarkStream(ev("stream_chunk"));
  // Nothing is open at this point, yet the finish still counts. Otherwise the mark, taken when
  // coder had no message, would delete the one opened by the next event.
  r.RecordUserInput("hi", {});
  r.RecordEvent(chunk("stream_chunk", "答案"));
  r.TakeBack(mark);
  r.FinalizeCurrent();
  auto msgs = r.GetMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].GetTextContent(), "答案");
}

TEST(AgentMessageTest, TextViews) {
  AgentMessage m;
  // Builds the record while it can still be changed; it becomes const when put in the
  // MessageEvent.
  auto record = [](std::string name, std::string args, std::string result) {
    auto r = std::make_shared<ToolCallRecord>();
    r->Name = std::move(name);
    r->Arguments = std::move(args);
    r->Result = std::move(result);
    return MessageEvent{"tool_call", "", r, std::nullopt};
  };
  m.Events.push_back({"text", "看一下", nullptr, std::nullopt});
  // The name starts with "doc", so the filtered view gives only the size of the result, while the
  // full view keeps its first 2000 characters.
  m.Events.push_back(record("doc_read", "", std::string(5000, 'r')));
  // Not a noisy name, so its result stays in both views; its 250 characters of arguments are cut
  // to 200 and "...".
  m.Events.push_back(record("file_read", std::string(250, 'a'), "ok"));
  m.Events.push_back({"reasoning", "hidden", nullptr, std::nullopt});

  std::string filtered = m.GetContentWithToolsFiltered();
  // Each call is written with a line break before and after it, which leaves an empty line between
  // two calls. The reasoning item must not appear at all.
  EXPECT_EQ(filtered, "看一下\n[调用工具: doc_read] → [result omitted] (~5000 chars)\n"
                      "\n[调用工具: file_read(" + std::string(200, 'a') + "...)] → ok\n");
  std::string full = m.GetContentWithTools();
  EXPECT_NE(full.find("[调用工具: doc_read] → " + std::string(2000, 'r') + "...\n"),
            std::string::npos);
}

TEST(AgentMessageTest, MemberToolDisplayIsFilledIn) {
  // Has to come before the event, because the display is looked up when the call is recorded.
  agenttool::RegisterAgentToolDisplay("agent_coder_rec", "小码");
  HistoryRecorder r;
  Event msg = ev("message");
  msg.ToolCalls = {call(0, "call_d", "agent_coder_rec", R"({"request":"x"})")};
  r.RecordEvent(msg);
  r.FinalizeCurrent();
  // Copies the record: GetMessages returns a temporary list, and a reference into it could outlive
  // the record.
  const auto rec = *r.GetMessages().at(0).Events.at(0).ToolCall;
  EXPECT_EQ(rec.DisplayName, "指派给 小码");
  EXPECT_EQ(rec.Kind, "agent");
  EXPECT_EQ(rec.Target, "小码");
}

}  // namespace
}  // namespace vantrel::eventlog
