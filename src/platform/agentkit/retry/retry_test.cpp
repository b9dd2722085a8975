/*
 * Checks the retry policy against a table of errors and contexts, and the in-memory store for
 * missing, replaced and separate entries.
 */
#include "platform/agentkit/retry/retry.h"

#include <gtest/gtest.h>


namespace vantrel::platform::agentkit::retry {
namespace {

namespace ak = platform::agentkit;

TEST(NewModelRetryConfig, DecidesWithTheRetryRule) {
  auto p = NewModelRetryConfig();
  EXPECT_EQ(p.max_retries, 3);
  EXPECT_FALSE(p.backoff);  // the framework's own back-off applies
  struct Case {
    std::optional<Error> error;
    bool cancelled;
    std::optional<std::string> reason;
  };
  // The 503 row expects a retry with the full error text as its reason. The 404 row, the 429 row
  // under a cancelled context and the row without an error expect none.
  std::vector<Case> cases = {
      {Error("error, status code: 503, status: x, message: busy"), false,
       "error, status code: 503, status: x, message: busy"},
      {Error("error, status code: 404, status: x, message: gone"), false, std::nullopt},
      {Error("error, status code: 429"), true, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithCancel(Context{});
    if (c.cancelled) cancel();
    ak::RetryContext rc;
    rc.attempt = 1;
    // Points into the table row, which outlives the call to decide.
    if (c.error) rc.error = &*c.error;
    EXPECT_EQ(p.decide(ctx, rc), c.reason);
  }
}

TEST(NewInMemoryStore, GetAndSet) {
  auto s = NewInMemoryStore();
  auto none = s->Get(Context{}, "a");
  ASSERT_TRUE(none.has_value());
  // A missing id is a successful Get with a false flag, not an error.
  EXPECT_EQ(*none, (std::pair<std::string, bool>{"", false}));
  ASSERT_TRUE(s->Set(Context{}, "a", "1").has_value());
  // The second Set replaces the first value, so Get below must return "2".
  ASSERT_TRUE(s->Set(Context{}, "a", "2").has_value());
  EXPECT_EQ(*s->Get(Context{}, "a"), (std::pair<std::string, bool>{"2", true}));
  EXPECT_FALSE(NewInMemoryStore()->Get(Context{}, "a")->second);  // stores are separate
}

}  // namespace
}  // namespace vantrel::platform::agentkit::retry
