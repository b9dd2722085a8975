/*
 * Checks how events are normalised, numbered, delivered and written as JSON, and how tool call
 * references outlive or end with a turn. NormalizeEvent returns an event with its gaps filled, and
 * DispatchEvent hands events to the callback held by the context. The sequence counter and the
 * registration pools are shared across contexts, so the tests compare with counts taken beforehand
 * or with relative numbers instead of fixed totals. Ids registered by one test can still be
 * present in another, which is why each test uses ids of its own.
 */
#include "qlevent/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace vantrel::qlevent {
namespace {

TEST(NormalizeEventTest, TypeDefaults) {
  struct Case {
    std::string type, phase, preset_phase;
    bool preset_final;
    std::string want_phase, want_kind;
    bool want_partial, want_final;
  };
  // The flags follow the phase in these rows: start and delta are partial, complete and error are
  // final, info is neither. So "stream_chunk" gets delta and is partial, while an unknown type
  // such as "something_new" falls back to info with no content kind.
  const Case cases[] = {
      {"message", "", "", false, "complete", "output", false, true},
      {"tool_result", "", "", false, "complete", "tool_result", false, true},
      {"error", "", "", false, "error", "error", false, true},
      {"stream_chunk", "", "", false, "delta", "output", true, false},
      {"reasoning_chunk", "", "", false, "delta", "reasoning", true, false},
      {"tool_result_chunk", "", "", false, "delta", "tool_result", true, false},
      {"tool_calls_preparing", "", "", false, "start", "", true, false},
      {"tool_calls_args_delta", "", "", false, "delta", "tool_args", true, false},
      {"tool_calls", "", "", false, "complete", "", false, true},
      {"action", "", "", false, "info", "", false, false},
      {"dispatch_progress", "", "", false, "info", "", false, false},
      {"artifacts_updated", "", "", false, "info", "", false, false},
      {"something_new", "", "", false, "info", "", false, false},
      // The exit action keeps what its producer set.
      {"action", "", "complete", true, "complete", "", false, true},
  };
  for (const auto& c : cases) {
    Event ev;
    ev.Type = c.type;
    ev.Phase = c.preset_phase;
    // True only in the last row, where "action" would otherwise get info and no final flag.
    ev.IsFinal = c.preset_final;
    Event n = NormalizeEvent(ev);
    EXPECT_EQ(n.Phase, c.want_phase) << c.type;
    EXPECT_EQ(n.ContentKind, c.want_kind) << c.type;
    EXPECT_EQ(n.IsPartial, c.want_partial) << c.type;
    EXPECT_EQ(n.IsFinal, c.want_final) << c.type;
    // A Sequence of 0 counts as unset, so a number above zero is drawn from the counter. Its value
    // depends on what ran before, hence no fixed expectation.
    EXPECT_GT(n.Sequence, 0);
    EXPECT_EQ(n.EventID, "evt_" + std::to_string(n.Sequence));
  }
}

TEST(NormalizeEventTest, KeepsPresetNumbersAndStamps) {
  Event ev;
  ev.Type = "message";
  // A preset number is kept and the id is built from it: 7 gives "evt_7".
  ev.Sequence = 7;
  Event n = NormalizeEvent(ev);
  EXPECT_EQ(n.Sequence, 7);
  EXPECT_EQ(n.EventID, "evt_7");

  // An explicit id wins over the one that would be derived from Sequence.
  ev.EventID = "custom";
  EXPECT_EQ(NormalizeEvent(ev).EventID, "custom");

  // UTC, trailing zeros of the fraction dropped, "Z".
  Event t = NormalizeEvent(Event{.Type = "message"});
  // Must stop here on failure, because back() and the index below need a non-empty string.
  ASSERT_FALSE(t.CreatedAt.empty());
  EXPECT_EQ(t.CreatedAt.back(), 'Z');
  // The date part YYYY-MM-DD takes indexes 0 to 9, so the separator sits at 10.
  EXPECT_EQ(t.CreatedAt[10], 'T');
  // A time on a whole second may carry no fraction at all, so the digit check applies only when
  // there is a dot. The last digit is at size() - 2, just before the "Z".
  auto dot = t.CreatedAt.find('.');
  if (dot != std::string::npos) {
    EXPECT_NE(t.CreatedAt[t.CreatedAt.size() - 2], '0');
  }

  // The member flag is derived from a MemberCallID being present; the caller need not set it.
  Event m = NormalizeEvent(Event{.Type = "message", .MemberCallID = "call_m"});
  EXPECT_TRUE(m.IsMemberEvent);
}

TEST(NormalizeEventTest, FillsReferenceAndMemberOrderFromRegistrations) {
  // Kept in a local so that the turn, and with it both registrations, lasts until the end of the
  // test.
  auto turn = std::make_shared<Turn>();
  Context ctx = WithTurn(Context::Background(), turn);
  RegisterToolCallRef(ctx, "call_ref_1", "tool|msg:1|coder||idx:0");
  RegisterToolCallOrder(ctx, "call_member_1", 2);

  // NormalizeEvent gets no context here: the call id alone leads to the registered text.
  Event result{.Type = "tool_result", .ToolCallID = "call_ref_1"};
  EXPECT_EQ(NormalizeEvent(result).ToolCallRef, "tool|msg:1|coder||idx:0");

  Event member{.Type = "message", .MemberCallID = "call_member_1",
               .ParentToolCallID = "call_member_1"};
  EXPECT_EQ(NormalizeEvent(member).MemberOrder, 2);

  // Already set fields stay.
  Event preset{.Type = "tool_result", .ToolCallRef = "mine", .ToolCallID = "call_ref_1"};
  // call_ref_1 is registered with another text, so this shows that the lookup does not overwrite a
  // set field.
  EXPECT_EQ(NormalizeEvent(preset).ToolCallRef, "mine");

  // Empty texts register nothing.
  RegisterToolCallRef(ctx, "", "x");
  RegisterToolCallRef(ctx, "call_empty", "");
  EXPECT_FALSE(LookupToolCallRef("call_empty"));
}

TEST(TurnTest, RegistrationsEndWithTheirTurn) {
  // Baselines, since earlier tests may have left entries in the shared pools.
  size_t refs_before = ToolCallRefCount();
  size_t orders_before = ToolCallOrderCount();
  {
    // turn and ctx both go out of scope at the closing brace, which ends the turn and must remove
    // all 100 references and 100 orders.
    auto turn = std::make_shared<Turn>();
    Context ctx = WithTurn(Context::Background(), turn);
    for (int i = 0; i < 100; ++i) {
      RegisterToolCallRef(ctx, "turn_call_" + std::to_string(i), "ref");
      RegisterToolCallOrder(ctx, "turn_call_" + std::to_string(i), i);
    }
    EXPECT_EQ(ToolCallRefCount(), refs_before + 100);
    EXPECT_EQ(LookupToolCallOrder("turn_call_42"), 42);
  }
  EXPECT_EQ(ToolCallRefCount(), refs_before);
  EXPECT_EQ(ToolCallOrderCount(), orders_before);
  EXPECT_FALSE(LookupToolCallRef("turn_call_42"));

  // An id taken over by a later turn survives the end of the earlier one.
  auto second = std::make_shared<Turn>();
  {
    auto first = std::make_shared<Turn>();
    // Both turns register the same id, and the later one replaces the text. When first ends, its
    // clean-up has to notice that the entry now belongs to second and leave it alone.
    RegisterToolCallRef(WithTurn(Context::Background(), first), "shared_id", "old");
    RegisterToolCallRef(WithTurn(Context::Background(), second), "shared_id", "new");
  }
  EXPECT_EQ(LookupToolCallRef("shared_id"), "new");

  // Outside any turn the pool is bounded.
  for (int i = 0; i < 10000; ++i) {
    RegisterToolCallRef(Context::Background(), "loose_" + std::to_string(i), "ref");
  }
  // The 1 is "shared_id", still held by second; 4096 is the most that registrations without a turn
  // may add. Of the 10000 ids the newest is still found and the first has been dropped.
  EXPECT_LE(ToolCallRefCount(), refs_before + 1 + 4096);
  EXPECT_TRUE(LookupToolCallRef("loose_9999"));
  EXPECT_FALSE(LookupToolCallRef("loose_0"));
}

TEST(DispatchEventTest, WithoutCallbackTheNumberIsUsedUp) {
  std::vector<int64_t> seen;
  Context ctx = WithCallback(Context::Background(), [&](const Event& ev) -> Status {
    seen.push_back(ev.Sequence);
    return Ok();
  });
  ASSERT_TRUE(DispatchEvent(ctx, Event{.Type = "message"}));
  // This context has no callback, yet the dispatch succeeds and takes a number. If the first event
  // gets n, this one takes n+1 and the next n+2, hence the gap of 2 below.
  ASSERT_TRUE(DispatchEvent(Context::Background(), Event{.Type = "message"}));
  ASSERT_TRUE(DispatchEvent(ctx, Event{.Type = "message"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], seen[0] + 2);
}

TEST(DispatchEventTest, ReturnsTheCallbackError) {
  Context ctx = WithCallback(Context::Background(),
                             [](const Event&) -> Status { return Fail("consumer gone"); });
  auto st = DispatchEvent(ctx, Event{.Type = "message"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "consumer gone");
}

// One run's callback never overlaps itself and sees increasing numbers, even
// when its events come from several tasks; a slow consumer of one run does
// not hold up another run.
TEST(DispatchEventTest, PerRunSerialisationWithoutGlobalStall) {
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlapped{false};
  // A plain vector without a lock: it relies on DispatchEvent never running two callbacks of one
  // run at once.
  std::vector<int64_t> run_a;
  std::latch b_done(1);
  std::atomic<bool> a_waited_for_b{false};
  Context a = WithCallback(Context::Background(), [&](const Event& ev) -> Status {
    // fetch_add returns the count before the increment, so anything but 0 means another call is
    // still inside the callback.
    if (in_callback.fetch_add(1) != 0) overlapped = true;
    // Still empty until the push_back after the wait, so only the first event blocks.
    if (run_a.empty()) {
      // The first event of run A blocks until run B has delivered everything.
      b_done.wait();
      a_waited_for_b = true;
    }
    run_a.push_back(ev.Sequence);
    in_callback.fetch_sub(1);
    return Ok();
  });
  std::vector<int64_t> run_b;
  Context b = WithCallback(Context::Background(), [&](const Event& ev) -> Status {
    run_b.push_back(ev.Sequence);
    return Ok();
  });

  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(DispatchEvent(a, Event{.Type = "stream_chunk"}));
    });
  }
  // Run B has to finish while run A is stuck in its callback. A lock shared by all runs would
  // leave the latch closed, and the test would hang instead of failing a check.
  std::jthread runner_b([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(DispatchEvent(b, Event{.Type = "message"}));
    b_done.count_down();
  });
  runner_b.join();
  // Destroying a jthread joins it, so run_a is complete before it is read. Joining B first is in
  // order, as the producers need its count_down to go on.
  producers.clear();

  EXPECT_TRUE(a_waited_for_b);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(run_a.size(), 200u);
  ASSERT_EQ(run_b.size(), 50u);
  // Sorted and without equal neighbours means strictly increasing. Gaps are fine, because run B
  // draws from the same counter.
  EXPECT_TRUE(std::is_sorted(run_a.begin(), run_a.end()));
  EXPECT_TRUE(std::adjacent_find(run_a.begin(), run_a.end()) == run_a.end());
  EXPECT_TRUE(std::is_sorted(run_b.begin(), run_b.end()));
}

TEST(ContextValuesTest, MarksAndSessionID) {
  Context bg;
  EXPECT_FALSE(IsNonInteractive(bg));
  EXPECT_TRUE(IsNonInteractive(WithNonInteractive(bg)));
  EXPECT_EQ(SessionIDFromContext(bg), "");
  EXPECT_EQ(SessionIDFromContext(WithSessionID(bg, "s-1")), "s-1");
}

TEST(NamesTest, InternalToolAndContinuePrompts) {
  EXPECT_TRUE(IsInternalToolName("continue_output"));
  // The match is exact and case-sensitive; neither a prefix nor a longer name counts.
  for (const char* n : {"Continue_Output", "continue_output2", "continue", ""}) {
    EXPECT_FALSE(IsInternalToolName(n)) << n;
  }
  // The phrase may stand anywhere in the text, but its case matters.
  EXPECT_TRUE(IsInternalContinueContent("note: Your previous text output was truncated."));
  EXPECT_TRUE(IsInternalContinueContent("Your previous tool call was truncated"));
  EXPECT_FALSE(IsInternalContinueContent("your previous text output was truncated"));
}

TEST(ReferencesTest, Formats) {
  // Names are trimmed and blank ones dropped before joining.
  EXPECT_EQ(FormatRunPathNames({"team", "  ", " coder "}), "team > coder");
  EXPECT_EQ(FormatRunPathNames({}), "");
  EXPECT_EQ(ToolCallRef(3, "coder", "team > coder", 0, ""), "tool|msg:3|coder|team > coder|idx:0");
  // An empty path keeps its place between the bars, so later parts do not shift; the member part
  // appears only with a non-empty id.
  EXPECT_EQ(ToolCallRef(3, "coder", "", 1, "call_9"), "tool|msg:3|coder||idx:1|member:call_9");
  std::string base = StreamBaseID(4, "coder", "team", "call_9");
  EXPECT_EQ(base, "stream|seq:4|coder|team|member:call_9");
  EXPECT_EQ(StreamToolCallRef(StreamBaseID(4, "a", "p", ""), 2), "tool|stream|seq:4|a|p|idx:2");
  EXPECT_EQ(StreamChunkID("stream|seq:4|a|p", 1, "output", ""), "stream|seq:4|a|p|seg:1|output");
  EXPECT_EQ(StreamChunkID("b", 2, "tool_result", "call_1"), "b|seg:2|tool_result|call_1");
}

TEST(EventJSONTest, OmitsEmptyFieldsButKeepsTypeAndPresentZeros) {
  EXPECT_EQ(ToJSON(EventToJSON(Event{})), R"({"type":""})");

  Event ev{.Sequence = 5, .Type = "tool_calls_preparing", .Content = "<a&b>"};
  ev.ToolCalls.push_back({.index = 0, .id = "c1", .function = {.name = "file_read"}});
  // Integer keys become JSON strings and sort as text, so "10" comes before "2".
  ev.ToolCallRefs = {{2, "r2"}, {10, "r10"}};
  // Zero is a real index here. The optional fields are left out when unset, not when zero.
  ev.ToolCallIndex = 0;
  ev.MemberOrder = 0;
  EXPECT_EQ(ToJSON(EventToJSON(ev)),
            R"({"sequence":5,"type":"tool_calls_preparing","content":"\u003ca\u0026b\u003e",)"
            R"("tool_calls":[{"index":0,"id":"c1","type":"","function":{"name":"file_read"}}],)"
            R"("tool_call_refs":{"10":"r10","2":"r2"},"tool_call_index":0,"member_order":0})");
}

}  // namespace
}  // namespace vantrel::qlevent
