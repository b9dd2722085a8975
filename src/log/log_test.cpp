/*
 * Checks the log through the files it leaves behind, first through the public logging calls and
 * then on RotatingWriter alone. The logger tests share a fixture that points the process-wide
 * logger at a temporary directory and puts it back afterwards. The writer tests set the time
 * themselves, so backup names and ages are exact. Where background clean-up matters, the tests
 * wait for it before reading the directory.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/text.h"
#include "log/rotating_writer.h"
#include "testing/temp_dir.h"

namespace vantrel::log {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string gunzip(const std::string& path) {
  // gzread passes an uncompressed file through unchanged, so the tests check the .gz name as well.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Text ending in a line feed gives no extra empty element, so the count equals the lines written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool isDigits(std::string_view s) {
  // all_of is true for an empty range, hence the separate check.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2006-01-02 15:04:05.000"
bool isLocalStamp(std::string_view s) {
  // The size is tested first, since the indexing and substr calls rely on it. Only the shape is
  // checked: month 99 would pass.
  return s.size() == 23 && isDigits(s.substr(0, 4)) && s[4] == '-' && isDigits(s.substr(5, 2)) &&
         s[7] == '-' && isDigits(s.substr(8, 2)) && s[10] == ' ' && isDigits(s.substr(11, 2)) &&
         s[13] == ':' && isDigits(s.substr(14, 2)) && s[16] == ':' && isDigits(s.substr(17, 2)) &&
         s[19] == '.' && isDigits(s.substr(20, 3));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(dir_.String() + "/log/vantrel.log"); }
  // Drops the writer, and with it the open file and clean-up thread, while dir_ still exists.
  void TearDown() override { ResetForTest(); }
  std::vector<std::string> logLines() { return lines(readAll(dir_.String() + "/log/vantrel.log")); }
  testing::TempDir dir_{"log"};
};

TEST_F(LoggerTest, LineLayoutAndMessages) {
  // Must stay directly above the first Printf, whose line number it predicts.
  const unsigned line = __LINE__ + 1;
  Printf("a {}", 5);
  Printf("100% done");
  Info("x", 1, 2);
  Info(std::string("plain"));
  Println("a", "b", 3, 4.5);
  Debugf("debug {}", "on");
  Warnf("[db] {}", text::Quote("q"));
  Errorf("[save] {} lost", 3);
  Infof("two\nlines");

  auto got = logLines();
  // Nine calls, but the last message holds a line break, which gives ten lines.
  ASSERT_EQ(got.size(), 10u);
  // A blank is written only between two non-texts: in "ab3 4.5" the 3 follows a text and 4.5
  // follows a number.
  struct Want {
    const char* level;
    const char* message;
  } want[] = {
      {"INFO", "a 5"},        {"INFO", "100% done"},      {"INFO", "x1 2"},
      {"INFO", "plain"},      {"INFO", "ab3 4.5"},        {"DEBUG", "debug on"},
      {"WARN", "[db] \"q\""}, {"ERROR", "[save] 3 lost"}, {"INFO", "two"},
  };
  // Covers the nine lines that begin with a stamp; the tenth is a bare continuation and is checked
  // on its own.
  for (size_t i = 0; i < std::size(want); ++i) {
    auto fields = text::Split(got[i], "\t");
    ASSERT_EQ(fields.size(), 4u) << got[i];
    EXPECT_TRUE(isLocalStamp(fields[0])) << fields[0];
    EXPECT_EQ(fields[1], want[i].level);
    EXPECT_EQ(fields[3], want[i].message);
    EXPECT_TRUE(fields[2].starts_with("log/log_test.cpp:")) << fields[2];
  }
  EXPECT_EQ(text::Split(got[0], "\t")[2], "log/log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(got[9], "lines");  // line breaks inside a message are written as they are
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Printf("[test] thread {} entry {} {}", t, i, std::string(50, 'x'));
    });
  }
  // Destroying a jthread joins it, so all 800 entries are written before the file is read.
  threads.clear();
  auto got = logLines();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& l : got) {
    // A torn or mixed line would change the number of tabs or lose the 50 closing x.
    auto fields = text::Split(l, "\t");
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_TRUE(fields[3].ends_with(std::string(50, 'x')));
  }
}

TEST_F(LoggerTest, SmallLimitRotatesAndCompresses) {
  // Each entry takes about 114 bytes here, so two fit into 300 and the third rotates. Twelve
  // entries thus leave about five backups.
  ResetForTest(dir_.String() + "/log/vantrel.log", 300);
  for (int i = 0; i < 12; ++i) Printf("[test] entry number {:02d} {}", i, std::string(40, 'y'));
  // Compression runs on the clean-up thread; without the wait a backup could still have its plain
  // .log name.
  WaitForCleanupForTest();
  std::string all;
  int rotated = 0;
  for (const auto& name : listDir(dir_.String() + "/log")) {
    if (name == "vantrel.log") continue;
    ASSERT_TRUE(name.starts_with("vantrel-") && name.ends_with(".log.gz")) << name;
    ++rotated;
    all += gunzip(dir_.String() + "/log/" + name);
  }
  EXPECT_GE(rotated, 3);
  all += readAll(dir_.String() + "/log/vantrel.log");
  // Nothing lost, nothing duplicated, even with several rotations per millisecond.
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(all.find(fmt::format("entry number {:02d}", i)), std::string::npos) << i;
  }
  // Every number was found above, so exactly 12 lines also rules out duplicates.
  EXPECT_EQ(lines(all).size(), 12u);
}

TEST(RotatingWriterTest, BackupNamesUseUTCWithMilliseconds) {
  Clock::time_point t = Clock::from_time_t(1772352930) + 250ms;  // 2026-03-01 08:15:30.250 UTC
  EXPECT_EQ(RotatingWriter::BackupName("/x/log/vantrel.log", t),
            "/x/log/vantrel-2026-03-01T08-15-30.250.log");
  EXPECT_EQ(RotatingWriter::BackupName("/x/log/vantrel.log", Clock::from_time_t(1772352930) + 5ms),
            "/x/log/vantrel-2026-03-01T08-15-30.005.log");
}

TEST(RotatingWriterTest, AppendsRotatesBeforeOverflowAndRefusesHugeEntries) {
  testing::TempDir dir{"log"};
  std::string path = dir.String() + "/vantrel.log";
  { std::ofstream(path) << std::string(60, 'o'); }
  Clock::time_point now = Clock::from_time_t(1772352930);
  // The clock stands still, so two rotations ask for the same backup name. Without compression the
  // backups can be compared as plain text.
  RotatingOptions opts{
      .path = path, .max_size = 100, .compress = false, .now = [&] { return now; }};
  RotatingWriter w(opts);
  ASSERT_TRUE(w.Write(std::string(30, 'a')));  // 90 bytes: still appended
  EXPECT_EQ(readAll(path), std::string(60, 'o') + std::string(30, 'a'));
  ASSERT_TRUE(w.Write(std::string(20, 'b')));  // would be 110: rotated first
  EXPECT_EQ(readAll(path), std::string(20, 'b'));
  std::string backup = RotatingWriter::BackupName(path, now);
  EXPECT_EQ(readAll(backup), std::string(60, 'o') + std::string(30, 'a'));

  // Same millisecond again: the stamp steps on instead of replacing the file.
  ASSERT_TRUE(w.Write(std::string(90, 'c')));
  // 20 + 90 is over 100, so the b file was moved too, to the stamp one millisecond later.
  EXPECT_EQ(readAll(backup), std::string(60, 'o') + std::string(30, 'a'));
  EXPECT_EQ(readAll(RotatingWriter::BackupName(path, now + 1ms)), std::string(20, 'b'));

  // Refused before any rotation, so the current file keeps its 90 bytes.
  Status s = w.Write(std::string(101, 'z'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(readAll(path), std::string(90, 'c'));
}

TEST(RotatingWriterTest, RetentionByCountAndAgeThenCompression) {
  testing::TempDir dir{"log"};
  std::string path = dir.String() + "/vantrel.log";
  Clock::time_point now = Clock::from_time_t(1772352930);
  std::set<std::string> young, old;
  // 40 rotated files, one per hour back from now: all within 7 days, so only
  // the count limit applies: the 30 newest stay. One of them exists both
  // plain and compressed (counts once).
  for (int h = 1; h <= 40; ++h) {
    std::string name = RotatingWriter::BackupName(path, now - std::chrono::hours(h));
    std::ofstream(name) << "hour " << h;
    (h <= 30 ? young : old).insert(stdfs::path(name).filename().string());
  }
  {
    // Counted twice, this hour would push hour 30 out of the 30 kept.
    std::string twin = RotatingWriter::BackupName(path, now - 2h) + ".gz";
    gzFile f = gzopen(twin.c_str(), "wb");
    gzputs(f, "hour 2");
    gzclose(f);
  }
  // Files that are not rotated files of this log are never touched.
  std::ofstream(dir.String() + "/vantrel-not-a-time.log") << "kept";
  // The name before has no valid stamp, and this one lacks the prefix.
  std::ofstream(dir.String() + "/other-2026-03-01T08-15-30.250.log") << "kept";

  RotatingOptions opts{.path = path, .max_size = 1000, .now = [&] { return now; }};
  {
    RotatingWriter w(opts);
    ASSERT_TRUE(w.Write("first\n"));  // first open runs the clean-up
    w.WaitForCleanup();
  }
  std::set<std::string> got;
  for (const auto& n : listDir(dir.String())) got.insert(n);
  for (const auto& n : young) {
    EXPECT_TRUE(got.count(n + ".gz")) << n;
    EXPECT_FALSE(got.count(n)) << n << " left uncompressed";
  }
  for (const auto& n : old) {
    EXPECT_FALSE(got.count(n) || got.count(n + ".gz")) << n << " kept beyond 30";
  }
  EXPECT_EQ(gunzip(RotatingWriter::BackupName(path, now - 5h) + ".gz"), "hour 5");
  EXPECT_TRUE(got.count("vantrel-not-a-time.log"));
  EXPECT_TRUE(got.count("other-2026-03-01T08-15-30.250.log"));

  // Nearly a week later only the files of the last 9.5 hours before `now`
  // are younger than 7 days.
  Clock::time_point later = now + std::chrono::hours(7 * 24) - 570min;
  // The 6 bytes left by the first writer plus 7 new ones exceed 10, so opening the file rotates it
  // at once.
  RotatingOptions opts2{.path = path, .max_size = 10, .now = [&] { return later; }};
  {
    RotatingWriter w(opts2);
    ASSERT_TRUE(w.Write("second\n"));  // the existing file is too big: rotate first
    w.WaitForCleanup();
  }
  std::vector<std::string> left;
  for (const auto& n : listDir(dir.String())) {
    if (n.starts_with("vantrel-2026")) left.push_back(n);
  }
  // The hours 1..9, plus the file just rotated.
  EXPECT_EQ(left.size(), 10u);
  // The file rotated at `later` carries that time in its name and has been compressed as well.
  EXPECT_TRUE(std::find(left.begin(), left.end(),
                        stdfs::path(RotatingWriter::BackupName(path, later)).filename().string() +
                            ".gz") != left.end());
  EXPECT_EQ(readAll(path), "second\n");
}

}  // namespace
}  // namespace vantrel::log
