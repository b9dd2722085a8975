#include "tools/command/groups.h"

#include <gtest/gtest.h>

#include <future>

#include "common/cleaner.h"
#include "tools/command/command.h"
#include "tools/command/test_util.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;

class GroupsTest : public UnconfinedWorkDirTest {};

// One test, since the clean-up registration is once per process.
TEST_F(GroupsTest, NtnLeavesTasksAndFilesAloneAndCommandCleansUpOncePerLife) {
  auto tools = NewCommandTools(dir_.string());
  auto task = std::async(std::launch::async, [&] {
    return tools->SmartExecute(Context::Background(), {.command = "echo $$ > shell.pid; sleep 60"});
  });
  std::ofstream(dir_ / "cmd_output_1.txt") << "x";
  std::ofstream(dir_ / "bg_stdout_2.txt") << "x";

  for (int i = 0; i < 2; ++i) {
    auto ntn = NtnGroupTools(dir_.string());
    ASSERT_TRUE(ntn);
    ASSERT_EQ(ntn->size(), 1u);
    EXPECT_EQ((*(*ntn)[0]->Info(Context::Background()))->name, "execute");
  }
  auto started = task.get();
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->is_background);
  int shell = WaitPidFile(dir_ / "shell.pid");
  ASSERT_GT(shell, 0);
  EXPECT_FALSE(ProcessGone(shell));
  EXPECT_TRUE(stdfs::exists(dir_ / "cmd_output_1.txt"));

  for (int i = 0; i < 2; ++i) {
    auto cmd = CommandGroupTools(dir_.string());
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->size(), 1u);
  }
  EXPECT_FALSE(ProcessGone(shell));

  ASSERT_TRUE(ProcessCleaner().ExecuteAndClear());
  EXPECT_TRUE(WaitGone(shell));
  EXPECT_FALSE(stdfs::exists(dir_ / "cmd_output_1.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ / "bg_stdout_2.txt"));
  EXPECT_TRUE(stdfs::exists(dir_ / "shell.pid"));

  // Once the cleaner ran (the end of one life of the backend), the next
  // life's build registers again, so that life cleans up too.
  ASSERT_TRUE(CommandGroupTools(dir_.string()));
  std::ofstream(dir_ / "cmd_output_3.txt") << "x";
  ASSERT_TRUE(ProcessCleaner().ExecuteAndClear());
  EXPECT_FALSE(stdfs::exists(dir_ / "cmd_output_3.txt"));
  // After that run nothing is registered until the next build.
  std::ofstream(dir_ / "cmd_output_4.txt") << "x";
  ASSERT_TRUE(ProcessCleaner().ExecuteAndClear());
  EXPECT_TRUE(stdfs::exists(dir_ / "cmd_output_4.txt"));
}

}  // namespace
}  // namespace vantrel::tools::command
