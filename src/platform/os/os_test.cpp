/*
 * Checks the host queries against the machine the tests run on, so the expected values hold only
 * for a Linux build with this binary name.
 */
#include "platform/os/os.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantrel::platform::os {
namespace {

TEST(OSTest, ExecutablePathNamesThisTestBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::filesystem::path(*p).is_absolute());
  EXPECT_EQ(std::filesystem::path(*p).filename(), "vantrel_platform_os_test");
}

TEST(OSTest, HomeDirFollowsHomeAndFallsBackToPasswordDatabase) {
  const char* old = std::getenv("HOME");
  // Copied, since setenv and unsetenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(HomeDir().value_or(""), "/tmp/some-home");
  unsetenv("HOME");
  auto fallback = HomeDir();  // from the password database
  ASSERT_TRUE(fallback.has_value());
  EXPECT_FALSE(fallback->empty());
  // With no HOME at the start, it stays unset as the test left it.
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(OSTest, HostReportsTheRealMachine) {
  EXPECT_EQ(HostOS(), "linux");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string m = u.machine;
  if (m == "x86_64") {
    EXPECT_EQ(HostArch(), "amd64");
  } else if (m == "aarch64") {
    EXPECT_EQ(HostArch(), "arm64");
  }
  // For other processors this is the only check.
  EXPECT_NE(HostArch(), "");
}

}  // namespace
}  // namespace vantrel::platform::os
