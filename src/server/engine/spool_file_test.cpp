/*
 * Runs the spool file functions against a real temporary folder. Each test puts the main function
 * and its fallback through one table of cases, so both paths are held to the same results
 * whichever one the kernel would pick. The fixture's folder starts empty, which lets a plain
 * emptiness check show that no name was left behind.
 */
#include "server/engine/spool_file.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace vantrel::server::engine {
namespace {

namespace stdfs = std::filesystem;

class SpoolFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"spool-file"};
  // Initialised from `tmp_`, so it has to stay declared after it.
  stdfs::path dir_ = tmp_.Path();
};

// A xorshift generator with a fixed, nonzero seed (zero would yield only zeros): the bytes are the
// same on every run, yet irregular enough that a copy from a wrong offset shows up.
std::string spoolNoise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return s;
}

// Both ways to open a body file leave no name behind and give a private,
// close-on-exec file that reads back what was written.
TEST_F(SpoolFileTest, BodyFilesAreNamelessPrivateAndCloseOnExec) {
  struct Case {
    const char* name;
    std::function<Result<int>(const std::string&)> open;
  } cases[] = {
      {"unnamed file", OpenSpoolFile},
      {"named file, removed at once", detail::OpenNamedSpoolFile},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fd = tc.open(dir_.string());
    ASSERT_TRUE(fd) << fd.error().Message();
    // Checked while the descriptor is still open: the name must be gone by the time the call
    // returns, not at close.
    EXPECT_TRUE(stdfs::is_empty(dir_));
    struct stat st {};
    ASSERT_EQ(::fstat(*fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(*fd, "spooled", 7), 7);
    // One byte more than is read, so the text stays null-terminated. The read names offset 0
    // because the write left the file position at 7.
    char back[8] = {};
    EXPECT_EQ(::pread(*fd, back, 7, 0), 7);
    EXPECT_STREQ(back, "spooled");
    ::close(*fd);

    auto missing = tc.open((dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "create body file in " + (dir_ / "missing").string() + ": No such file or directory");
  }
  EXPECT_TRUE(stdfs::is_empty(dir_));
}

// A range of the body file lands in the target byte for byte, by the kernel's
// copy and by the buffer loop alike; a range past the end is a failed copy.
TEST_F(SpoolFileTest, RangesCopyExactlyAndShortRangesFail) {
  const std::string bytes = spoolNoise((3 << 20) + 123);
  auto src = OpenSpoolFile(dir_.string());
  ASSERT_TRUE(src);
  ASSERT_EQ(::pwrite(*src, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  struct Copier {
    const char* name;
    std::function<Status(int, uint64_t, uint64_t, int)> copy;
    std::string short_error;
  } copiers[] = {{"copy_file_range", CopyFileRange, "copy body file: unexpected end"},
                 {"read and write", detail::CopyWithReadWrite, "read body file: unexpected end"}};
  // The whole file, an empty range, an unaligned start with a length just over 1 MiB, and the last
  // five bytes up to the exact end.
  struct Range {
    uint64_t offset, length;
  } ranges[] = {{0, bytes.size()}, {1, 0}, {4097, (1 << 20) + 1}, {bytes.size() - 5, 5}};
  for (const auto& copier : copiers) {
    for (const auto& range : ranges) {
      SCOPED_TRACE(::testing::Message() << copier.name << " " << range.offset << "+" << range.length);
      stdfs::path target = dir_ / "target";
      int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(out, 0);
      // Moves the target's position to 5, so a copy that wrote at offset 0 would overwrite the
      // prefix and fail the comparison.
      ASSERT_EQ(::write(out, "head:", 5), 5);
      auto st = copier.copy(*src, range.offset, range.length, out);
      ::close(out);
      ASSERT_TRUE(st) << st.error().Message();
      std::string got(stdfs::file_size(target), '\0');
      int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::read(in, got.data(), got.size()), static_cast<ssize_t>(got.size()));
      ::close(in);
      EXPECT_TRUE(got == "head:" + bytes.substr(range.offset, range.length));
      stdfs::remove(target);
    }
    int out = ::open((dir_ / "short").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Only 10 of the 20 bytes asked for exist, so the copy starts well and then meets the end of
    // the source.
    auto st = copier.copy(*src, bytes.size() - 10, 20, out);
    ::close(out);
    ASSERT_FALSE(st) << copier.name;
    EXPECT_EQ(st.error().Message(), copier.short_error);
    stdfs::remove(dir_ / "short");
  }
  ::close(*src);
}

}  // namespace
}  // namespace vantrel::server::engine
