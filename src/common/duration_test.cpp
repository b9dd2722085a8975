/*
 * Checks FormatDuration against a table of durations and their exact texts, from zero to hours,
 * with one negative value.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, FormatsEachRange) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // 1001ms keeps its inner zeros as 1.001s, while 65250ms carries 60 s into a minute and reads
  // 1m5.25s.
  const std::vector<Case> cases = {
      {0s, "0s"},
      {15s, "15s"},
      {150ms, "150ms"},
      {nanoseconds(350500000), "350.5ms"},
      {nanoseconds(12250), "12.25\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(999), "999ns"},
      {2500ms, "2.5s"},
      {1001ms, "1.001s"},
      {1min, "1m0s"},
      {65250ms, "1m5.25s"},
      {2h, "2h0m0s"},
      {1h + 5s, "1h0m5s"},
      {1h + 2min + 3250ms, "1h2m3.25s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vantrel
