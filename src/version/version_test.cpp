/*
 * Checks the stamp by its length and separators, since its value changes with the build, and the
 * JSON by records with fixed values.
 */
#include "version/version.h"

#include <gtest/gtest.h>


namespace vantrel::version {
namespace {

TEST(VersionTest, InfoTextAndJSON) {
  Info info = Get();
  // Has to change together with kVersion.
  EXPECT_EQ(info.Version, "1.1.7");
  // "YYYY-MM-DD HH:MM:SS"
  ASSERT_EQ(info.BuildTime.size(), 19u);
  for (size_t i : {4, 7}) EXPECT_EQ(info.BuildTime[i], '-');
  EXPECT_EQ(info.BuildTime[10], ' ');
  for (size_t i : {13, 16}) EXPECT_EQ(info.BuildTime[i], ':');
  EXPECT_EQ(info.String(), "1.1.7 (" + info.BuildTime + ")");

  // The wanted strings also fix the key order: version before buildDate.
  struct Case {
    Info info;
    const char* want;
  } cases[] = {
      {{"1.1.7", "2026-10-27 11:33:19"}, R"({"version":"1.1.7","buildDate":"2026-10-27 11:33:19"})"},
      {{"1.1.7", ""}, R"({"version":"1.1.7"})"},
      {{"", ""}, "{}"},
  };
  for (const auto& c : cases) {
    ojson j = c.info;
    EXPECT_EQ(ToJSON(j), c.want);
  }
}

}  // namespace
}  // namespace vantrel::version
