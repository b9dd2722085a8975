/*
 * Checks the settings New accepts and what OnSummarized does with a compressed state. The second
 * test calls OnSummarized directly, with recording callbacks placed in the context, so no model
 * has to run.
 */
#include "agents/middlewares/summary/summary.h"

#include <gtest/gtest.h>

#include "qlevent/event.h"
#include "testing/scripted_model.h"

namespace vantrel::agents::middlewares::summary {
namespace {

TEST(SummaryTest, NewChecksItsSettings) {
  EXPECT_EQ(New(Context{}, nullptr).error().Message(), "config is nil");
  Config empty;
  EXPECT_EQ(New(Context{}, &empty).error().Message(), "model is nil");
  // A negative limit is accepted, since New replaces it with the default.
  Config ok{.MaxTokensBeforeSummary = -5,
            .Model = std::make_shared<testing::ScriptedModel>(std::vector<testing::ScriptStep>{})};
  EXPECT_TRUE(New(Context{}, &ok));
}

TEST(SummaryTest, CompressionStoresTheSummaryAndTellsTheUser) {
  struct Case {
    const char* name;
    std::vector<std::string> contents;  // of the state after compression
    bool with_persist;
    bool callback_fails;
    std::string want_summary;
  };
  const Case cases[] = {
      {"last non-empty message", {"old", "摘要", ""}, true, false, "摘要"},
      {"all empty", {"", ""}, true, false, ""},
      {"no recorder", {"摘要"}, false, false, "摘要"},
      {"failing event callback", {"摘要"}, true, true, "摘要"},
  };
  for (const auto& c : cases) {
    std::vector<qlevent::Event> seen;
    Context ctx = qlevent::WithCallback(Context{}, [&](const qlevent::Event& ev) -> Status {
      seen.push_back(ev);
      // The event is recorded before the failure is returned, so the case shows that it was
      // delivered and that OnSummarized still succeeds.
      if (c.callback_fails) return Fail("consumer gone");
      return Ok();
    });
    // Optional, so that a callback that never ran differs from one that was given an empty
    // summary.
    std::optional<std::string> persisted;
    if (c.with_persist) {
      ctx = qlevent::WithSummaryPersistCallback(ctx, [&](const std::string& s) { persisted = s; });
    }
    ak::AgentState after;
    for (const auto& t : c.contents) after.messages.push_back(ak::UserMessage(t));
    EXPECT_TRUE(OnSummarized(ctx, after)) << c.name;
    if (c.with_persist) {
      EXPECT_EQ(persisted, c.want_summary) << c.name;
    }
    // One event is expected in each case, even with no summary text or no recorder.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].Type, "action");
    EXPECT_EQ(seen[0].ActionType, "context_compress");
    EXPECT_EQ(seen[0].AgentName, "系统");
    EXPECT_EQ(seen[0].Content, "对话上下文已压缩，旧消息已被总结摘要替代");
    EXPECT_EQ(seen[0].Detail, c.want_summary);
    // OnSummarized sets neither Phase nor RunPath; these checks fix what the event carries without
    // them.
    EXPECT_EQ(seen[0].Phase, "info");
    EXPECT_EQ(seen[0].RunPath, "");
  }
}

}  // namespace
}  // namespace vantrel::agents::middlewares::summary
