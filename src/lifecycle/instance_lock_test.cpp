#include "lifecycle/instance_lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fs.h"
#include "platform/process/process.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace vantrel::lifecycle {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.String(); }
  void TearDown() override { UnlockAppDir(); }
  // Whether another open of the lock file (as another process would hold
  // it) can take the lock now.
  bool othersCanLock(const std::string& dir) {
    int fd = ::open((dir + "/" + kInstanceLockFile).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }
  testing::TempDir tmp_{"lock"};
  std::string root_;
};

TEST_F(InstanceLockTest, HoldsTheFolderUntilReleasedAndSwitchesFolders) {
  std::string a = root_ + "/a/nested", b = root_ + "/b";
  ASSERT_TRUE(LockAppDir(a));  // made when missing
  EXPECT_TRUE(HoldsAppDir(a));
  EXPECT_TRUE(HoldsAppDir(a + "/"));
  EXPECT_FALSE(othersCanLock(a));
  EXPECT_EQ(fs::ReadFile(a + "/vantrel.lock").value_or(""), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(LockAppDir(a));  // again in the same process: nothing changes
  EXPECT_FALSE(othersCanLock(a));

  // The descriptor is close-on-exec: no command the backend starts holds it.
  bool found = false;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(e.path(), ec).filename() != kInstanceLockFile) continue;
    found = true;
    int fd = std::atoi(e.path().filename().c_str());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);

  ASSERT_TRUE(LockAppDir(b));  // another folder: the first is let go
  EXPECT_TRUE(othersCanLock(a));
  EXPECT_FALSE(othersCanLock(b));
  EXPECT_FALSE(HoldsAppDir(a));
  UnlockAppDir();
  EXPECT_TRUE(othersCanLock(b));
  EXPECT_FALSE(HoldsAppDir(b));
}

TEST_F(InstanceLockTest, AFolderHeldByAnotherProcessIsRefusedWithItsPid) {
  std::string dir = root_ + "/app";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other backend: holds the folder until told to end.
    char c = LockAppDir(dir) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto st = LockAppDir(dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kAlreadyRunning));
  EXPECT_THAT(st.error().Message(), HasSubstr("is in use by another running instance (pid " +
                                              std::to_string(child) + ")"));
  EXPECT_THAT(st.error().Message(), HasSubstr(dir));
  EXPECT_FALSE(HoldsAppDir(dir));

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its end releases the folder.
  EXPECT_TRUE(LockAppDir(dir));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(InstanceLockTest, TakingTheFolderEndsWhatAKilledHolderLeftAndNotesOurChildren) {
  namespace process = platform::process;
  std::string dir = root_ + "/app", notes = dir + "/" + kChildrenFolder;
  ASSERT_TRUE(fs::MkdirAll(notes));
  // A process an earlier holder noted and never saw end.
  std::vector<std::string> argv = {"sleep", "300." + std::to_string(::getpid() % 1000) + "7"};
  auto left = process::StartDetached(
      {.argv = argv, .stdout_path = root_ + "/out", .stderr_path = root_ + "/err"});
  ASSERT_TRUE(left);
  std::string start = testing::StartTime(*left);
  ASSERT_FALSE(start.empty());
  std::ofstream(fmt::format("{}/{}-{}", notes, *left, start))
      << *left << " " << start << " "
      << testing::ReadFile("/proc/sys/kernel/random/boot_id");

  ASSERT_TRUE(LockAppDir(dir));
  EXPECT_TRUE(testing::WaitGone(*left));
  EXPECT_TRUE(stdfs::is_empty(notes));

  // Our own children are noted while we hold the folder, and only then.
  auto p = process::Process::Start({.argv = {"cat"}, .stdin_pipe = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(testing::FilesMatching(notes, std::to_string((*p)->Pid()) + "-").size(), 1u);
  (*p)->CloseStdin();
  (*p)->Wait();
  EXPECT_TRUE(stdfs::is_empty(notes));
  UnlockAppDir();
  ASSERT_TRUE(process::Run(Context::Background(), {.argv = {"true"}}));
  EXPECT_TRUE(stdfs::is_empty(notes));
}

}  // namespace
}  // namespace vantrel::lifecycle
