/*
 * Checks the cron parser's refusals and the times that Next computes, mostly through tables of
 * expression, starting time and expected text. Fixed-offset cases and local-zone cases are kept
 * apart because Next takes a different path through its zone handling for each. The local cases
 * depend on ZoneGuard, which changes TZ for the whole process, so they must not run beside other
 * threads that read the environment or local time.
 */
#include "platform/cron/cron.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vantrel::platform::cron {
namespace {

// Runs a test body in a named zone and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r isn't required to reread TZ by itself, so the change is made effective here.
    tzset();
  }
  ~ZoneGuard() {
    // An empty optional means TZ was not set at all, which differs from TZ set to an empty string;
    // unsetenv brings back the first state.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

Time mustParse(const char* rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and can't be used in
  // a function that returns one.
  EXPECT_TRUE(t) << rfc3339;
  return *t;
}

// Matches part of each message, so a case fails if the expression is refused for a different
// reason. "-1" is refused because its dash makes it a range with an empty left end.
TEST(CronParse, RefusedExpressions) {
  struct Case {
    const char* expr;
    const char* want;  // part of the message
  } cases[] = {
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"0 * * * * *", "expected exactly 5 fields, found 6"},
      {"@daily", "unsupported descriptor \"@daily\""},
      {"@every 5m", "unsupported descriptor"},
      {"", "found 0"},
      {"60 * * * *", "minute: value 60 out of range 0-59"},
      {"* 24 * * *", "hour: value 24 out of range"},
      {"* * 0 * *", "day of month: value 0 out of range 1-31"},
      {"* * * 13 *", "month: value 13"},
      {"* * * * 8", "day of week: value 8"},
      {"5-1 * * * *", "runs backwards"},
      {"*/0 * * * *", "invalid step"},
      {"*/x * * * *", "invalid step"},
      {"1/2/3 * * * *", "invalid step"},
      {"1,,2 * * * *", "empty list item"},
      {"? * * * *", "invalid value \"?\""},
      {"* * * foo *", "month: invalid value \"foo\""},
      {"-1 * * * *", "invalid value"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    // Leaves the test before error() is read from a result that holds a schedule.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos)
        << c.expr << " -> " << s.error().Message();
  }
}

// The "10/20" row starts at 10:31 with minutes 10, 30 and 50 allowed, so the answer is 10:50. The
// 29 February row passes over 2026 and 2027 and stops in 2028. In the last row 23:30 at -05:00 is
// already the 16th in UTC, yet the search must still count it as the 15th.
TEST(CronNext, FixedOffset) {
  struct Case {
    const char* expr;
    const char* from;
    const char* want;
  } cases[] = {
      {"* * * * *", "2025-01-15T10:00:40+08:00", "2025-01-15T10:01:00+08:00"},
      {"* * * * *", "2025-01-15T10:01:00+08:00", "2025-01-15T10:02:00+08:00"},  // strictly after
      {"* * * * *", "2025-01-15T10:00:59.999+08:00", "2025-01-15T10:01:00+08:00"},
      {"*/5 * * * *", "2025-01-15T10:04:35+08:00", "2025-01-15T10:05:00+08:00"},
      {"0 9 * * *", "2025-01-15T08:59:45+08:00", "2025-01-15T09:00:00+08:00"},
      {"0 9 * * *", "2025-01-15T09:00:00+08:00", "2025-01-16T09:00:00+08:00"},
      // 2025-01-17 is a Friday: next weekday 09:00 is Monday.
      {"0 9 * * 1-5", "2025-01-17T10:00:00+08:00", "2025-01-20T09:00:00+08:00"},
      {"0 9 * * MON-fri", "2025-01-18T10:00:00+08:00", "2025-01-20T09:00:00+08:00"},
      {"0 0 * * 7", "2025-01-15T00:00:00Z", "2025-01-19T00:00:00Z"},  // 7 is Sunday
      {"30 4 1,15 * *", "2025-01-02T00:00:00Z", "2025-01-15T04:30:00Z"},
      {"10-20/5 * * * *", "2025-01-15T10:16:00Z", "2025-01-15T10:20:00Z"},
      {"10/20 * * * *", "2025-01-15T10:31:00Z", "2025-01-15T10:50:00Z"},
      {"0 0 1 jan,Jul *", "2025-02-01T00:00:00Z", "2025-07-01T00:00:00Z"},
      {"59 23 31 12 *", "2025-01-01T00:00:00Z", "2025-12-31T23:59:00Z"},
      {"0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      // Both days restricted: either matches (the 13th, or any Friday).
      {"0 0 13 * 5", "2025-01-11T00:00:00Z", "2025-01-13T00:00:00Z"},
      {"0 0 13 * 5", "2025-01-14T00:00:00Z", "2025-01-17T00:00:00Z"},
      // Day of week "*": only the day of month counts, and the other way round.
      {"0 0 13 * *", "2025-01-14T00:00:00Z", "2025-02-13T00:00:00Z"},
      {"0 0 * * 5", "2025-01-11T00:00:00Z", "2025-01-17T00:00:00Z"},
      // A negative offset keeps its own civil day.
      {"0 23 * * *", "2025-01-15T23:30:00-05:00", "2025-01-16T23:00:00-05:00"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s) << c.expr << ": " << s.error().Message();
    auto next = s->Next(mustParse(c.from));
    ASSERT_TRUE(next) << c.expr;
    // Comparing the formatted text checks the offset as well as the instant.
    EXPECT_EQ(next->FormatRFC3339(), c.want) << c.expr << " after " << c.from;
  }
}

TEST(CronNext, NeverMatchingFails) {
  // Parse accepts 30 February because it checks each field on its own; the impossible pair shows
  // up in Next, which runs to its limit.
  auto s = Parse("0 0 30 2 *");
  ASSERT_TRUE(s);
  auto next = s->Next(mustParse("2025-01-01T00:00:00Z"));
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Message().find("no occurrence within nine years"), std::string::npos);
}

TEST(CronNext, LocalZoneAcrossDaylightSaving) {
  // Stays in scope to the end of the test, so both the offset check and Next see New York time.
  ZoneGuard zone("America/New_York");
  // 2025-03-09 02:00 EST jumps to 03:00 EDT; 2025-11-02 02:00 EDT falls back to 01:00 EST.
  struct Case {
    const char* expr;
    const char* from;  // in the zone's own offset, so computed as local time
    const char* want;
  } cases[] = {
      {"0 3 * * *", "2025-03-08T12:00:00-05:00", "2025-03-09T03:00:00-04:00"},
      {"0 9 * * *", "2025-03-08T10:00:00-05:00", "2025-03-09T09:00:00-04:00"},
      {"* * * * *", "2025-03-09T01:59:00-05:00", "2025-03-09T03:00:00-04:00"},
      // 02:30 does not exist on the 9th.
      {"30 2 * * *", "2025-03-08T12:00:00-05:00", "2025-03-10T02:30:00-04:00"},
      {"0 * * * *", "2025-03-09T01:30:00-05:00", "2025-03-09T03:00:00-04:00"},
      // 01:30 happens twice on 2 November: both count.
      {"30 1 * * *", "2025-11-02T00:00:00-04:00", "2025-11-02T01:30:00-04:00"},
      {"30 1 * * *", "2025-11-02T01:30:00-04:00", "2025-11-02T01:30:00-05:00"},
      {"30 1 * * *", "2025-11-02T01:30:00-05:00", "2025-11-03T01:30:00-05:00"},
      {"0 9 * * *", "2025-11-01T10:00:00-04:00", "2025-11-02T09:00:00-05:00"},
      {"0 0 1 * *", "2025-10-15T00:00:00-04:00", "2025-11-01T00:00:00-04:00"},
  };
  // In the "30 2" row the hour after 01:59 on 9 March reads as 3, so hour 2 is first met on the
  // 10th. From 01:30 at -04:00 on 2 November, the search reaches 01:30 again one hour later, at
  // -05:00.
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    Time from = mustParse(c.from);
    // With any other offset Next would treat the time as fixed-offset and the row would no longer
    // test DST.
    ASSERT_EQ(from.OffsetSeconds(), LocalOffsetAt(from.Unix())) << c.from << " is not local";
    auto next = s->Next(from);
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(next->FormatRFC3339(), c.want) << c.expr << " after " << c.from;
  }
}

}  // namespace
}  // namespace vantrel::platform::cron
