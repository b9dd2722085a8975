/*
 * Checks the JSON made from run events, the texts for answers and interrupts, and the test for a
 * closed connection. The event cases name keys that must hold exact values and keys that must be
 * missing, which pins down the difference between a value of 0 and a value not set. The text cases
 * cover the fallbacks as well as the normal results. The connection cases share one context, so
 * their order matters.
 */
#include "turn/events.h"

#include <gtest/gtest.h>

namespace vantrel::turn {
namespace {

// The index is optional so that a case can tell index 0 from no index at all.
ak::MessageToolCall call(std::string name, std::optional<int> index, std::string id = "") {
  ak::MessageToolCall c;
  c.function.name = std::move(name);
  c.index = index;
  c.id = std::move(id);
  return c;
}

TEST(ClientEvents, ConvertedRunEvents) {
  struct Case {
    const char* name;
    qlevent::Event ev;
    json want;                        // keys that must hold exactly these values
    std::vector<const char*> absent;  // keys that must not be written
  };
  std::vector<Case> cases;
  {
    qlevent::Event ev;
    ev.Type = "stream_chunk";
    ev.StreamID = "s1";
    ev.ChunkIndex = 0;
    cases.push_back({"stream id with chunk 0", ev, {{"stream_id", "s1"}, {"chunk_index", 0}}, {}});
  }
  {
    qlevent::Event ev;
    ev.Type = "stream_chunk";
    // A chunk index other than 0 shows that it is the missing stream ID, not the value, that keeps
    // the key out.
    ev.ChunkIndex = 5;
    cases.push_back(
        {"no stream id: no chunk index", ev, json::object(), {"stream_id", "chunk_index"}});
  }
  {
    qlevent::Event ev;
    ev.Type = "tool_result";
    // Assigning 0 sets the optional, so the key must appear; the next case leaves it unset and
    // expects no key.
    ev.ToolCallIndex = 0;
    cases.push_back({"tool call index 0 is written", ev, {{"tool_call_index", 0}}, {}});
  }
  {
    qlevent::Event ev;
    ev.Type = "tool_result";
    cases.push_back(
        {"no tool call index", ev, json::object(), {"tool_call_index", "member_order"}});
  }
  {
    qlevent::Event ev;
    ev.Type = "message";
    cases.push_back(
        {"empty agent name and false flags",
         ev,
         {{"type", "message"}, {"agent_name", ""}},
         {"is_partial", "is_final", "is_member_event", "sequence", "tool_calls", "content"}});
  }
  {
    qlevent::Event ev;
    ev.Type = "tool_calls";
    ev.ToolCalls = {call("never_registered_tool", std::nullopt, "c1")};
    // There is a ref for index 0, but the call has no index. The wanted array is compared whole,
    // so a stray "ref" or "index" key would fail the case.
    ev.ToolCallRefs = {{0, "r0"}};
    cases.push_back({"unknown tool without index",
                     ev,
                     {{"tool_calls",
                       {{{"name", "never_registered_tool"},
                         {"display_name", "never_registered_tool"},
                         {"kind", "tool"},
                         {"id", "c1"}}}}},
                     {}});
  }
  {
    qlevent::Event ev;
    ev.Type = "tool_calls";
    ev.ToolCalls = {call("never_registered_tool", 0), call("never_registered_tool", 1)};
    // Both calls have an index with an entry in the map, but only the first entry has text, so
    // only the first call may carry a "ref" key.
    ev.ToolCallRefs = {{0, "r0"}, {1, ""}};
    cases.push_back({"index 0 with its ref, index 1 with an empty one",
                     ev,
                     {{"tool_calls",
                       {{{"name", "never_registered_tool"},
                         {"display_name", "never_registered_tool"},
                         {"kind", "tool"},
                         {"index", 0},
                         {"ref", "r0"}},
                        {{"name", "never_registered_tool"},
                         {"display_name", "never_registered_tool"},
                         {"kind", "tool"},
                         {"index", 1}}}}},
                     {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object is not const because reading a missing key with [] inserts a null. A wanted key
    // that was not written therefore shows up as a mismatch with null.
    json got = convertEventToMap(c.ev);
    EXPECT_EQ(got["type"], c.ev.Type);
    ASSERT_TRUE(got.contains("agent_name"));
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k;
    // This loop uses contains, which inserts nothing. A key must not stand in both lists of a
    // case, since the loop above would already have added it.
    for (const char* k : c.absent) EXPECT_FALSE(got.contains(k)) << k;
  }
}

TEST(ClientEvents, AnswerAndInterruptTexts) {
  using tools::ask::AskResponse;
  struct AskCase {
    const char* name;
    // The map sorts its keys, so the decision case lists i1 before i2 although i2 is given first.
    std::map<std::string, ak::AnyValue> answers;
    const char* want;
  } asks[] = {
      {"two options and a free text",
       {{"i1", ak::AnyValue::Of(AskResponse{{"a", "b"}, "more"})}},
       "a, b | more"},
      {"only a free text", {{"i1", ak::AnyValue::Of(AskResponse{{}, "just this"})}}, "just this"},
      {"neither", {{"i1", ak::AnyValue::Of(AskResponse{})}}, "已回答"},
      {"answered with a decision",
       {{"i2", ak::AnyValue::Of(int64_t{1})}, {"i1", ak::AnyValue::Of(int64_t{1})}},
       "map[i1:1 i2:1]"},
  };
  for (const auto& c : asks) EXPECT_EQ(askResponseText(c.answers), c.want) << c.name;

  struct DecisionCase {
    std::optional<int64_t> decision;  // none: the answer is not a number
    const char* want;
  } decisions[] = {
      {0, "已拒绝"}, {1, "已允许（一次）"}, {2, "已允许（该项）"}, {3, "已全部允许"}, {4, ""},
      {-1, ""},      {std::nullopt, ""}};
  for (const auto& c : decisions) {
    // Without a decision the answer holds an ask response, a value that cannot be read as a
    // number, and the text must be empty.
    std::map<std::string, ak::AnyValue> answers = {
        {"i1",
         c.decision ? ak::AnyValue::Of(*c.decision) : ak::AnyValue::Of(AskResponse{{"x"}, ""})}};
    EXPECT_EQ(approvalDecisionText(answers), c.want);
  }
  EXPECT_EQ(approvalDecisionText({}), "");

  // Builds a point for the tables below; without a text its info stays unset, which is not the
  // same as an empty text.
  auto point = [](std::optional<std::string> info, bool root) {
    ak::InterruptPoint p;
    if (info) p.info = ak::AnyValue::Of(*info);
    p.is_root_cause = root;
    return p;
  };
  struct PointsCase {
    const char* name;
    std::vector<ak::InterruptPoint> points;
    const char* want;
  } texts[] = {
      {"two root causes",
       {point("rm -rf a", true), point("parent", false), point("rm -rf b", true)},
       "rm -rf a\nrm -rf b"},
      {"root causes without info", {point(std::nullopt, true), point("parent", false)}, "需要审批"},
      {"none", {}, "需要审批"},
  };
  // Two root causes are joined by a line break and the "parent" point between them is left out.
  // With no usable root cause the fixed text is expected.
  for (const auto& c : texts) EXPECT_EQ(extractInterruptMessage(c.points), c.want) << c.name;

  ak::InterruptPoint ask;
  ask.is_root_cause = true;
  ask.info = ak::AnyValue::Of(tools::ask::AskInfo{"which?", {}, false});
  // The first point is a root cause too, but its info is a plain string, so the search has to go
  // on to the second.
  auto info = extractAskInfo({point("approve", true), ask});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->question, "which?");
  // The list above took a copy of the point, so this change affects only the next call, where the
  // question is no longer a root cause and nothing may be found.
  ask.is_root_cause = false;
  EXPECT_FALSE(extractAskInfo({point("approve", true), ask}));
}

TEST(ClientEvents, ConnectionClosed) {
  // All rows use this one context. A cancel cannot be undone, so the cancelled row has to stay
  // last; a row after it would count as closed whatever its error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Case {
    const char* error;
    bool cancelled;
    bool want;
  } cases[] = {
      {"write: broken pipe", false, true},
      {"read: connection reset by peer", false, true},
      {"use of closed network connection", false, true},
      {"model refused", false, false},
      {"model refused", true, true},
  };
  for (const auto& c : cases) {
    if (c.cancelled) cancel();
    // "model refused" appears twice with opposite results: the same error counts as a closed
    // connection only once the context is cancelled.
    EXPECT_EQ(isConnectionClosed(ctx, Error(c.error)), c.want) << c.error;
  }
}

}  // namespace
}  // namespace vantrel::turn
