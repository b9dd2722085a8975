/*
 * Checks that process clean-up runs a registered step once and reports its failure as one info
 * line in the log.
 */
#include "server/cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vantrel::server {
namespace {

TEST(ProcessCleanupTest, RunsOnceAndLogsTheError) {
  testing::TempDir tmp("cleanup");
  std::string file = tmp / "cleanup.log";
  // Sends the log to a file in the temporary folder, where the test can read it back.
  log::ResetForTest(file);
  int runs = 0;
  ProcessCleaner().Add([&]() -> Status {
    ++runs;
    return Fail("B failed");
  });
  RunProcessCleanup();
  RunProcessCleanup();  // emptied: nothing runs, nothing logged
  EXPECT_EQ(runs, 1);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("\tINFO\t"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\t[cleanup] 进程资源清理出错: B failed\n")) << text;
  // One newline means one line, so the second run logged nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  log::ResetForTest();
}

}  // namespace
}  // namespace vantrel::server
