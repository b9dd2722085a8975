/*
 * Checks the small helpers of the command tool against fixed inputs and expected values:
 * durations, exit code messages, capped output, task IDs and the clean-up of output files.
 * Table-driven tests print the failing input next to the mismatch, so one run can report several
 * bad rows. The wait test changes the environment of the whole process, and the clean-up tests
 * work on real files in the fixture's folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "tools/command/command.h"
#include "tools/command/internal.h"
#include "tools/command/test_util.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;
using std::chrono::nanoseconds;

// Halves round away from zero, on the negative side too: 1499999 ns gives 1 ms, 1500000 ns gives 2
// ms and -1500000 ns gives -2 ms.
TEST(DurationTest, RoundsToMilliseconds) {
  EXPECT_EQ(roundToMillis(nanoseconds(1499999)), 1ms);
  EXPECT_EQ(roundToMillis(nanoseconds(1500000)), 2ms);
  EXPECT_EQ(roundToMillis(nanoseconds(-1500000)), -2ms);
  EXPECT_EQ(roundToMillis(nanoseconds(2000000)), 2ms);
}

TEST(DurationTest, ParsesGoSyntax) {
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  // A number needs a unit, so "10" and the tail of "1s2" are refused, while a bare "0" is
  // accepted. The bytes c2 b5 are the UTF-8 micro sign.
  const std::vector<Case> cases = {
      {"10s", 10s},      {"300ms", 300ms}, {"1.5h", 90min},   {"2m30s", 150s},   {"0", 0s},
      {"-5s", -5s},      {".5s", 500ms},   {"1us", nanoseconds(1000)},          {"1\xc2\xb5s", nanoseconds(1000)},
      {"", std::nullopt}, {"abc", std::nullopt}, {"10", std::nullopt}, {"5x", std::nullopt},
      {".s", std::nullopt}, {"1s2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

TEST(DurationTest, StatusWaitFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    nanoseconds want;
  };
  // Zero and negative values parse as durations but still give the 60 s default, as do unreadable
  // text and an unset variable.
  for (auto c : {Case{"10s", 10s}, Case{"0", 60s}, Case{"-5s", 60s}, Case{"soon", 60s},
                 Case{"1m30s", 90s}, Case{nullptr, 60s}}) {
    // The null case must remove the variable, because setenv needs a real string and the previous
    // row's "1m30s" would still be set.
    if (c.value) {
      ::setenv("VANTREL_BG_STATUS_WAIT", c.value, 1);
    } else {
      ::unsetenv("VANTREL_BG_STATUS_WAIT");
    }
    EXPECT_EQ(bgStatusWait(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("VANTREL_BG_STATUS_WAIT");
}

TEST(ExitCodeTest, ExplainsWellKnownCodes) {
  struct Case {
    std::string command;
    int code;
    std::string want;
  };
  // Codes above 128 are read as 128 plus a signal even for a known program: curl with 130 gives
  // signal 2, not a curl message.
  const std::vector<Case> cases = {
      {"grep x f", 1, "grep: 未找到匹配项（此为退出码 1，非错误）"},
      {"  GREP x f", 1, "grep: 未找到匹配项（此为退出码 1，非错误）"},
      {"grep x f", 2, ""},
      {"cd src && grep x", 1, ""},
      {"diff a b", 1, "diff: 文件存在差异（此为退出码 1，非错误）"},
      {"curl http://x", 6, "curl: DNS 解析失败"},
      {"curl http://x", 7, "curl: 连接被拒绝"},
      {"curl http://x", 28, "curl: 连接超时"},
      {"curl http://x", 35, "curl: TLS 握手失败"},
      {"curl http://x", 22, "curl: 错误码 22"},
      {"curl http://x", 3, ""},
      {"curl http://x", 130, "命令被信号 2 终止"},
      {"git diff", 1, "git diff: 文件存在差异（此为退出码 1，非错误）"},
      {"go test ./...", 1, "go test: 测试失败"},
      {"go build ./...", 2, "go build: 编译失败，请检查错误输出"},
      {"git grep x", 1, "git grep: 未找到匹配项"},
      {"x", 126, "命令无法执行（退出码 126：命令不可执行（权限问题））"},
      {"x", 127, "命令无法执行（退出码 127：命令未找到）"},
      {"x", 128, "命令无法执行（退出码 128：exit 参数无效）"},
      {"x", 137, "命令被信号 9 终止"},
      {"x", 1, ""},
      {"x", -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(interpretExitCode(c.command, c.code), c.want) << c.command << " " << c.code;
}

// With a limit of 5, "abc" fits, "def" adds only "de" and "g" is dropped. The written count is the
// 5 bytes kept, not the 7 offered.
TEST(LimitedWriterTest, KeepsTheLimitAndFlagsTheRest) {
  limitedWriter w;
  w.limit = 5;
  w.write("abc");
  EXPECT_FALSE(w.truncated);
  w.write("def");
  w.write("g");
  EXPECT_EQ(w.buf, "abcde");
  EXPECT_EQ(w.written, 5);
  EXPECT_TRUE(w.truncated);
}

TEST(TaskIDTest, StrictlyIncreasingAcrossThreads) {
  std::vector<std::string> ids[4];
  {
    // Leaving this block joins the threads, so the lists are complete before they are read. Each
    // thread fills its own list and needs no lock.
    std::vector<std::jthread> threads;
    for (auto& list : ids) {
      threads.emplace_back([&list] {
        for (int i = 0; i < 2000; ++i) list.push_back(newTaskID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i].rfind("bg_", 0), 0u);
      if (i) {
        // Compared as numbers, since as text "bg_10" would sort before "bg_9".
        EXPECT_LT(std::stoll(list[i - 1].substr(3)), std::stoll(list[i].substr(3)));
      }
      all.insert(list[i]);
    }
  }
  EXPECT_EQ(all.size(), 8000u);
}

class CleanupTest : public WorkDirTest {};

TEST_F(CleanupTest, DeletesOnlyTheToolsOutputFilesAtTopLevel) {
  const std::vector<std::string> ours = {"cmd_output_1.txt", "bg_stdout_22.txt", "bg_stderr_3.txt"};
  const std::vector<std::string> others = {"cmd_output_1.log", "notes.txt", "xcmd_output_1.txt"};
  for (const auto& n : ours) std::ofstream(dir_ / n) << "x";
  for (const auto& n : others) std::ofstream(dir_ / n) << "x";
  stdfs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "cmd_output_9.txt") << "x";
  // A folder whose name fits the pattern must survive, as only files are to be deleted.
  stdfs::create_directories(dir_ / "cmd_output_dir.txt");
  CleanupTempFiles(dir_.string());
  for (const auto& n : ours) EXPECT_FALSE(stdfs::exists(dir_ / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(stdfs::exists(dir_ / n)) << n;
  EXPECT_TRUE(stdfs::exists(dir_ / "sub" / "cmd_output_9.txt"));
  EXPECT_TRUE(stdfs::exists(dir_ / "cmd_output_dir.txt"));
  CleanupTempFiles((dir_ / "missing").string());  // no folder: nothing happens
}

TEST_F(CleanupTest, SaveOutputFailureReturnsTheError) {
  auto saved = saveOutputToFile("data", (dir_ / "missing").string());
  EXPECT_FALSE(saved);
}

}  // namespace
}  // namespace vantrel::tools::command
