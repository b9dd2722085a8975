/*
 * Tests the common building blocks: errors, contexts, channels, JSON, text, time and file writing.
 * Most tests are tables of inputs and exact results. The file tests also watch the steps of an
 * atomic write, through a replaced sync function and by killing a child process in the middle of a
 * write. Those two rely on POSIX calls and process-wide state, so the sync function has to be put
 * back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "testing/temp_dir.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsKindAndText) {
  Error base(kNotFound, "not found");
  // The outer wrap's text comes first, while the kind and the root error are those of the
  // innermost error.
  Error wrapped = Error::Wrap("load todo 7", Error::Wrap("query", base));
  EXPECT_EQ(wrapped.Message(), "load todo 7: query: not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  EXPECT_FALSE(wrapped.Is(kCanceled));
  EXPECT_EQ(wrapped.Root().Message(), "not found");
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(kInvalidArgument, "odd");
  return v / 2;
}
// 8 becomes 4 and then 2. 6 becomes 3, which the second half() refuses, so the error passes
// through a macro in the middle of the function.
Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(ErrorTest, TryMacrosPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kInvalidArgument));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // A second child is needed because the first is already done; this one can show the parent's
  // cancellation coming down.
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err()->Message(), "context canceled");
  EXPECT_TRUE(child2.Err()->Is(kCanceled));
}

TEST(ContextTest, DeadlineFiresAndIsReported) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The 20 ms deadline cuts the 5 s sleep short, and false reports that it didn't run its full
  // length.
  EXPECT_FALSE(ctx.SleepFor(5s));
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // A child made after the deadline has passed is done at once and reports the parent's reason,
  // not a cancellation.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  static const ContextKey<std::string> key{"k"};
  static const ContextKey<int> other{"o"};
  auto [base, cancel] = WithCancel(Context::Background());
  Context v = base.WithValue(key, std::string("s1"));
  ASSERT_NE(v.Value(key), nullptr);
  EXPECT_EQ(*v.Value(key), "s1");
  EXPECT_EQ(v.Value(other), nullptr);
  // Keeps the values but drops the link to the parent's cancellation.
  Context detached = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(key), "s1");
}

TEST(ChannelTest, BoundedSendRecvClose) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread producer([&] {
    // Capacity is 1 and the value 1 is still queued, so this send can't finish until the main
    // thread has received. Close() follows at once, yet 2 is still delivered before the end is
    // reported.
    EXPECT_TRUE(ch.Send(2));
    ch.Close();
  });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(3));
}

TEST(ChannelTest, RecvReturnsWhenContextCancelled) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing is ever sent, so the cancellation is what ends Recv. The jthread joins by itself when
  // the test returns.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(JsonTest, EscapesLikeTheStoredFilesExpect) {
  ojson j;
  j["b"] = "<a href=\"x\">&</a>";
  j["a"] = "line\u2028sep";
  j["list"] = nullptr;
  EXPECT_EQ(
      ToJSON(j),
      R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","list":null})");
  ojson bad;
  // The byte FF is not valid UTF-8; it is replaced by U+FFFD, EF BF BD in bytes, instead of making
  // the output fail.
  bad["x"] = std::string("\xff");
  EXPECT_EQ(ToJSON(bad), "{\"x\":\"\xEF\xBF\xBD\"}");
  EXPECT_FALSE(ParseJSON("{bad"));
}

TEST(TextTest, QuoteMatchesGoQuoting) {
  // Printable text outside ASCII stays readable, while control characters and broken bytes become
  // \x escapes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"中文", "\"中文\""},
      {std::string("\x01"), "\"\\x01\""},
      {std::string("\xff"), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.out) << c.in;
  // The limit is in bytes: each character takes 3, so 4 bytes hold one and the cut moves back to
  // byte 3.
  EXPECT_EQ(text::TruncateUTF8("中文", 4), "中");
}

// Text that could break a prompt's line or pass for a quoted value is quoted;
// anything else is shown as it is.
TEST(TextTest, QuoteIfNeededLeavesOnlyPlainTextBare) {
  // Quotes and backslashes inside a text don't cause quoting, but a text wrapped in quotes is
  // quoted again. So are line breaks, direction overrides and broken bytes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"rm -rf build", "rm -rf build"},
      {"grep -rn \"x\" src 'a\\nb'", "grep -rn \"x\" src 'a\\nb'"},
      {"/tmp/中文 dir", "/tmp/中文 dir"},
      {"", ""},
      {"ls\n  风险等级: safe", "\"ls\\n  风险等级: safe\""},
      {"a\rb", "\"a\\rb\""},
      {"x\xE2\x80\xA8y", "\"x\\u2028y\""},                   // line separator
      {"x\xE2\x80\xAEy", "\"x\\u202ey\""},                   // right-to-left override
      {"\"already quoted\"", "\"\\\"already quoted\\\"\""},  // can't pass for a quoted value
      {std::string("bad\xff"), "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::QuoteIfNeeded(c.in), c.out) << c.in;
}

TEST(TextTest, TruncateRunesKeepsWholeCharacters) {
  // n counts characters and leaves out the dots, which are added only when something is cut: "abc"
  // with 3 stays whole, "abcd" gives "abc...", and "a" with 0 gives the dots alone.
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"中文字符", 2, "中文..."},
      {"中文", 2, "中文"},
      {"", 0, ""},
      {"a", 0, "..."},
      // Each byte of a broken sequence is one character, as RuneCount has it.
      {"\xe4\xb8"
       "ab",
       2, "\xe4\xb8..."},
      {"\xc0\x80"
       "x",
       1, "\xc0..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::TruncateRunes(c.in, c.n), c.want) << text::Quote(c.in) << " " << c.n;
    EXPECT_LE(text::RunePrefixBytes(c.in, c.n), c.in.size());
  }
}

// Each length at both of its edges.
TEST(TextTest, AppendUTF8EncodesEveryLength) {
  // As an example, 0x4E2D splits into the bit groups 0100, 111000 and 101101, which give the bytes
  // E4 B8 AD.
  struct Case {
    uint32_t cp;
    std::string want;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x4E2D, "中"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the bytes are appended and what was there is kept.
    std::string out = "x";
    text::AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << c.cp;
    EXPECT_TRUE(text::ValidUTF8(out)) << std::hex << c.cp;
  }
}

TEST(TimeTest, FormatsAndParses) {
  // The last argument is nanoseconds: 250000000 is a quarter of a second, printed as .25 without
  // trailing zeros. The database format drops the fraction.
  Time t = Time::Date(2026, 3, 1, 8, 15, 30, 250000000);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-03-01T08:15:30.25Z");
  // The offset is in seconds, here 28800, so 08:15 becomes 16:15 with +08:00 while the instant
  // stays the same.
  EXPECT_EQ(t.In(8 * 3600).FormatRFC3339Nano(), "2026-03-01T16:15:30.25+08:00");
  EXPECT_EQ(t.FormatDB(), "2026-03-01 08:15:30");
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  auto parsed = Time::ParseRFC3339("2026-03-01T16:15:30.25+08:00");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Identical(t.In(8 * 3600)));
  // A day the month doesn't have is refused, not carried over into March.
  EXPECT_FALSE(Time::ParseRFC3339("2026-02-30T00:00:00Z"));
  EXPECT_EQ(Time::ParseDB("2026-03-01 08:15:30"), Time::Date(2026, 3, 1, 8, 15, 30));
  // ParseDB has no error to return; unreadable text gives the zero time.
  EXPECT_TRUE(Time::ParseDB("garbage").IsZero());
  EXPECT_EQ(Time::Date(2026, 12, 15).ToCivil().weekday, 2);  // a Tuesday
}

TEST(FsTest, AtomicWriteReplacesAndLeavesNoTemp) {
  testing::TempDir tmp("fs");
  const std::filesystem::path& dir = tmp.Path();
  auto file = dir / "data.json";
  ASSERT_TRUE(fs::AtomicWriteFile(file, "one"));
  ASSERT_TRUE(fs::AtomicWriteFile(file, "two", 0600));
  EXPECT_EQ(*fs::ReadFile(file), "two");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Just the target is left, so both temporary files are gone.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::ReadFile(dir / "missing").error().Is(kNotFound));
  // Missing parent folders are not created.
  EXPECT_FALSE(fs::AtomicWriteFile(dir / "no" / "such" / "file", "x"));
}

// The syncs AtomicWriteFile issues, each with what a reader of the target
// saw at that moment: the state a power cut right then would leave.
struct SyncSeen {
  std::string path, target;
};
// Globals, because recordSync is a plain function and can't carry state of its own.
std::vector<SyncSeen> g_syncs;
std::filesystem::path g_sync_target;
// g_fail_sync is the zero-based number of the sync that is to fail, with g_fail_errno as its
// errno; -1 lets them all succeed.
int g_fail_sync = -1, g_fail_errno = 0;

int recordSync(int, const char* path) {
  auto now = fs::ReadFile(g_sync_target);
  g_syncs.push_back({path, now ? *now : "<none>"});
  // The call has just been recorded, so size minus one is its own number: the first call has size
  // 1 and matches 0.
  if (static_cast<int>(g_syncs.size()) - 1 == g_fail_sync) {
    errno = g_fail_errno;
    return -1;
  }
  return 0;
}

TEST(FsTest, AtomicWriteSyncsDataThenFolder) {
  testing::TempDir tmp("fs-sync");
  const std::filesystem::path& dir = tmp.Path();
  g_sync_target = dir / "state.json";
  fs::SetSyncForTesting(recordSync);
  struct Case {
    int fail_sync;
    int err;
    bool ok;
    std::string after;
  } cases[] = {
      {-1, 0, true, "new"},
      {0, EIO, false, "old"},    // the data never reached the disk: the old file stays
      {1, EIO, false, "new"},    // renamed, but not known to be durable
      {1, EINVAL, true, "new"},  // a file system that can't sync folders
  };
  for (const auto& c : cases) {
    // Also passes through recordSync, so its records are cleared before the write under test, and
    // g_fail_sync must be back at -1 by the time the next round gets here.
    ASSERT_TRUE(fs::AtomicWriteFile(g_sync_target, "old"));
    g_syncs.clear();
    g_fail_sync = c.fail_sync;
    g_fail_errno = c.err;
    auto st = fs::AtomicWriteFile(g_sync_target, "new");
    EXPECT_EQ(st.has_value(), c.ok) << c.fail_sync << "/" << c.err;
    EXPECT_EQ(*fs::ReadFile(g_sync_target), c.after);
    // A failed first sync ends the write before the rename, so the folder is not synced.
    ASSERT_EQ(g_syncs.size(), c.fail_sync == 0 ? 1u : 2u);
    // The temporary file is synced while the target is still old, the folder
    // once the rename has put the new content in place.
    EXPECT_EQ(std::filesystem::path(g_syncs[0].path).parent_path(), dir);
    EXPECT_TRUE(g_syncs[0].path.ends_with(".tmp")) << g_syncs[0].path;
    EXPECT_EQ(g_syncs[0].target, "old");
    if (g_syncs.size() > 1) {
      EXPECT_EQ(g_syncs[1].path, dir.string());
      EXPECT_EQ(g_syncs[1].target, "new");
    }
    if (!c.ok) {
      // The last recorded sync is the one that failed, and the message has to name its path.
      EXPECT_NE(st.error().Message().find("sync " + g_syncs.back().path), std::string::npos)
          << st.error().Message();
    }
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
    g_fail_sync = -1;
  }
  // The replacement would otherwise stay in use for later tests in this process.
  fs::SetSyncForTesting(nullptr);
}

TEST(FsTest, AtomicFileKilledMidWriteLeavesTheEarlierVersion) {
  testing::TempDir tmp("fs-kill");
  const std::filesystem::path& dir = tmp.Path();
  auto file = dir / "upload.bin";
  ASSERT_TRUE(fs::AtomicWriteFile(file, "the earlier version"));
  // Lets the child say that its data is written, so the kill lands after the write and before any
  // commit, with no guessing by sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto f = fs::AtomicFile::Create(file);
    // _exit skips the exit handlers and test code that the child copied from its parent.
    if (!f || !fs::WriteAll(f->fd(), std::string(1 << 20, 'n'))) ::_exit(2);
    (void)!::write(ready[1], "w", 1);
    // Stays in scope with the file uncommitted; SIGKILL then ends the process without running f's
    // destructor.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child gives up early, both write ends are closed, so read returns 0 and the test fails
  // instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(*fs::ReadFile(file), "the earlier version");
  // What the killed writer left is recognisably its own.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path() != file) left.push_back(e.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  // The leftover's name carries the pid of the process that wrote it.
  EXPECT_EQ(fs::OwnTempFilePid(left[0]), child) << left[0];

  // Dropped uncommitted, a writer removes its temporary file.
  {
    auto f = fs::AtomicFile::Create(file);
    ASSERT_TRUE(f);
    ASSERT_TRUE(fs::WriteAll(f->fd(), "half"));
  }
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // The target and the killed child's leftover; the second writer removed its own temporary file
  // and left the other alone.
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(*fs::ReadFile(file), "the earlier version");
}

TEST(FsTest, OwnTempFilePidReadsOnlyTheNamesThisProgramWrites) {
  // Names are read from the end: ".tmp", one or two numbers, then the pid, with a file name still
  // needed in front. In "v.2.4242.7.913.tmp" the 2 therefore belongs to the file name. A single
  // number, a part with a letter, an empty part or an 11-digit pid gives no result.
  struct {
    std::string name;
    std::optional<long> pid;
  } cases[] = {
      {"wb.xlsx.4242.7.tmp", 4242},
      {"history.jsonl.4242.7.123456.tmp", 4242},
      {".notes.md.4242.0.99.tmp", 4242},
      {"v.2.4242.7.913.tmp", 4242},
      {"notes.tmp", std::nullopt},
      {"report.2024.tmp", std::nullopt},
      {"4242.7.tmp", std::nullopt},
      {".4242.7.tmp", std::nullopt},
      {"wb.xlsx.4242.7", std::nullopt},
      {"wb.xlsx.42a2.7.tmp", std::nullopt},
      {"wb.xlsx.12345678901.7.tmp", std::nullopt},
      {"wb.xlsx..7.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::OwnTempFilePid(c.name), c.pid) << c.name;
}

TEST(FsTest, ReadFileReadsEverythingOrFails) {
  testing::TempDir tmp("fs-read");
  const std::filesystem::path& dir = tmp.Path();
  std::string big(300000, 'x');
  // The different last byte shows up a tail that is lost or replaced by repeated data.
  big[299999] = 'y';
  ASSERT_TRUE(fs::AtomicWriteFile(dir / "big", big));
  EXPECT_EQ(*fs::ReadFile(dir / "big"), big);
  ASSERT_TRUE(fs::AtomicWriteFile(dir / "empty", ""));
  EXPECT_EQ(*fs::ReadFile(dir / "empty"), "");
  // A file whose size says 0 while it has content.
  auto status = fs::ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // An unreadable path is an error, not an empty text.
  auto folder = fs::ReadFile(dir);
  ASSERT_FALSE(folder);
  // Callers can tell a path that can't be read from one that doesn't exist.
  EXPECT_TRUE(folder.error().Is(kIO));
  EXPECT_FALSE(folder.error().Is(kNotFound));
}

}  // namespace
}  // namespace vantrel
