/*
 * Checks the diff applier from two sides: tables of small patches with hand-written results, and
 * generated or tricky patches whose outcome is compared with that of the installed GNU patch.
 * Patch text first goes through ParseMultiFileDiff; its sections then go either straight to
 * ApplyFileDiff, which turns one text into another, or to ApplyMultiFileDiff, which reads, writes
 * and deletes through an in-memory accessor. In the GNU half the same input is also written to a
 * temporary directory, so both tools start from equal bytes and the results can be compared byte
 * for byte.
 */
#include "tools/mdiff/apply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "testing/temp_dir.h"

namespace vantrel::tools::mdiff {
namespace {

// An in-memory accessor; a listed path fails its writes.
class MemFiles : public FileAccessor {
 public:
  // Whole contents by path. Tests fill and read the map directly, so one comparison of it covers
  // every file the applier wrote, removed or left.
  std::map<std::string, std::string> files;
  // Blocks only WriteFile; reading and deleting a listed path still work, so a test gets past the
  // read and the matching and fails at the write itself.
  std::set<std::string> read_only;

  // erase returns the number of entries removed, so 0 means the path was not there.
  Status DeleteFile(const std::string& path) override {
    if (!files.erase(path)) return Fail("no such file " + path);
    return {};
  }
  // The kNotFound code is part of the FileAccessor contract, while the message is free text that
  // shows up again in FileResult::Error.
  Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Fail(kNotFound, "no such file " + path);
    return it->second;
  }
  // The read-only check comes before the map is touched, so a refused write leaves the old content
  // in place.
  Status WriteFile(const std::string& path, const std::string& content) override {
    if (read_only.count(path)) return Fail("read-only " + path);
    files[path] = content;
    return {};
  }
};

// Both ends are included: numbered(1, 3) gives "line1\nline2\nline3\n". A from above to gives an
// empty string.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

// Takes the direct way, with no accessor: what is tested is the matching of hunks and the text
// built from them, not the rules for creating, deleting or renaming files. The patch must hold
// exactly one file section.
ApplyOutcome<std::string> applyText(const std::string& text, const std::string& patch) {
  auto d = ParseMultiFileDiff(patch);
  EXPECT_TRUE(d.has_value()) << patch;
  EXPECT_EQ(d->Files.size(), 1u);
  return ApplyFileDiff(text, d->Files[0]);
}

TEST(ApplyTest, SingleFileCorpus) {
  const std::string ten = numbered(1, 10);
  // want is compared byte for byte, so it also fixes what is easily overlooked: CR before LF,
  // trailing blanks on context lines and a missing final newline.
  struct Case {
    const char* name;
    std::string text;
    std::string patch;
    std::string want;
  } cases[] = {
      {"exact keeps the file's context", ten,
       "--- f\n+++ f\n@@ -2,3 +2,3 @@\n line2\n-line3\n+LINE3\n line4\n",
       "line1\nline2\nLINE3\nline4\nline5\nline6\nline7\nline8\nline9\nline10\n"},
      {"trailing blanks forgiven, file's own context kept", "a  \nb\nc\t\n",
       "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a  \nB\nc\t\n"},
      {"offset by three lines", ten,
       "--- f\n+++ f\n@@ -5,3 +5,3 @@\n line2\n-line3\n+LINE3\n line4\n",
       "line1\nline2\nLINE3\nline4\nline5\nline6\nline7\nline8\nline9\nline10\n"},
      {"indentation differs: the file's context lines stay as they are",
       "func f() {\n\tx := 1\n\treturn x\n}\n",
       "--- f\n+++ f\n@@ -1,4 +1,4 @@\n func f() {\n-    x := 1\n+    x := 2\n     return x\n }\n",
       "func f() {\n    x := 2\n\treturn x\n}\n"},
      {"no final newline stays so", "a\nb", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nc"},
      {"hunks out of order are sorted", ten,
       "--- f\n+++ f\n@@ -8,1 +8,1 @@\n-line8\n+L8\n@@ -2,1 +2,1 @@\n-line2\n+L2\n",
       "line1\nL2\nline3\nline4\nline5\nline6\nline7\nL8\nline9\nline10\n"},
      {"pure insertion goes after its stated line", ten,
       "--- f\n+++ f\n@@ -3,0 +4,2 @@\n+new1\n+new2\n",
       "line1\nline2\nline3\nnew1\nnew2\nline4\nline5\nline6\nline7\nline8\nline9\nline10\n"},
      {"insertion into an empty file ends with a newline", "",
       "--- f\n+++ f\n@@ -0,0 +1,2 @@\n+a\n+b\n", "a\nb\n"},
      {"insertion past the end lands at the end", "a\n", "--- f\n+++ f\n@@ -40,0 +41,1 @@\n+z\n",
       "a\nz\n"},
      {"header only rewrites unchanged", "x\r\ny\n", "--- f\n+++ f\n", "x\r\ny\n"},
      {"all CRLF: added lines take CRLF", "a\r\nb\r\nc\r\n",
       "--- f\n+++ f\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n+B2\n c\n", "a\r\nB\r\nB2\r\nc\r\n"},
      {"all CRLF without final newline", "a\r\nb", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       "a\r\nc"},
      {"mixed: fuzzy match keeps each line's ending", "x\r\n  a\r\nb\n  c\r\n",
       "--- f\n+++ f\n@@ -2,3 +2,3 @@\n a\n-b\n+B\n c\n", "x\r\n  a\r\nB\n  c\r\n"},
  };
  for (const auto& c : cases) {
    auto got = applyText(c.text, c.patch);
    // ok() is false for a partial apply too, so each hunk of a case has to land. The message takes
    // the failure's text first, then the partial's, as an outcome that is not ok holds at least
    // one of them.
    EXPECT_TRUE(got.ok()) << c.name << ": "
                          << (got.failure   ? got.failure->Text()
                              : got.partial ? got.partial->Text()
                                            : "");
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

// In each case with an error, after equals before: a section that is refused must not leave a
// trace, not even from hunks that would have matched on their own.
TEST(ApplyTest, DeleteAndCreateNeverLoseOtherContent) {
  // error is compared in full, so the wording, the hunk number counted from 1 and the indentation
  // of the quoted lines are all pinned here. A change to a message in the applier needs the same
  // change in this table.
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::string patch;
    std::string error;  // "" when it applies
    std::map<std::string, std::string> after;
  } cases[] = {
      {"delete matching all lines",
       {{"f", "a\nb\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n",
       "",
       {}},
      {"delete whose hunk does not match",
       {{"f", "keep\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-other\n",
       "failed to delete file: patch f hunk #1: context mismatch at line 1 (file has 1 lines, "
       "searched +/-100 lines), expected lines:\n            other, actual lines at 1:\n       "
       "     keep; the file is kept",
       {{"f", "keep\n"}}},
      {"delete of part of the file",
       {{"f", "bye\nmore\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n",
       "failed to delete file: f has content the patch does not delete; the file is kept",
       {{"f", "bye\nmore\n"}}},
      {"create over other content",
       {{"h", "old\n"}},
       "--- /dev/null\n+++ b/h\n@@ -0,0 +1 @@\n+new\n",
       "failed to create file: h already exists with other content",
       {{"h", "old\n"}}},
      {"create over the same content",
       {{"h", "new\n"}},
       "--- /dev/null\n+++ b/h\n@@ -0,0 +1 @@\n+new\n",
       "",
       {{"h", "new\n"}}},
      {"create over an empty file",
       {{"h", ""}},
       "--- /dev/null\n+++ b/h\n@@ -0,0 +1 @@\n+new\n",
       "",
       {{"h", "new\n"}}},
      {"delete without hunks of an empty file", {{"e", ""}}, "--- a/e\n+++ /dev/null\n", "", {}},
      {"delete without hunks of a file with content",
       {{"f", "keep\n"}},
       "--- a/f\n+++ /dev/null\n",
       "failed to delete file: f has content the patch does not delete; the file is kept",
       {{"f", "keep\n"}}},
      {"create whose hunk is cut short",
       {},
       "--- /dev/null\n+++ b/n\n@@ -0,0 +1,3 @@\n+one\n+two\n",
       "failed to apply patch: patch n hunk #1: header \"@@ -0,0 +1,3 @@\" counts 0 old and 3 new "
       "lines but the body has 0 and 2 (it is cut short); the file is not changed",
       {}},
      {"second hunk runs past its counts: the first is not applied either",
       {{"f", "a\nb\nc\nd\n"}},
       "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+A\n@@ -3,1 +3,1 @@\n-c\n+C\n+C2\n",
       "failed to apply patch: patch f hunk #2: header \"@@ -3,1 +3,1 @@\" counts 1 old and 1 new "
       "lines but the body has 1 and 2 (it runs past the counts); the file is not changed",
       {{"f", "a\nb\nc\nd\n"}}},
      {"header without a body",
       {{"f", "a\nb\n"}},
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@ func\n--- a/g\n+++ b/g\n",
       "failed to apply patch: patch f hunk #1: header \"@@ -1,2 +1,2 @@\" counts 2 old and 2 new "
       "lines but the body is missing; the file is not changed",
       {{"f", "a\nb\n"}}},
      {"change section without a hunk",
       {{"f", "a\n"}},
       "--- a/f\n+++ b/f\n",
       "failed to apply patch: f has no hunk; the file is not changed",
       {{"f", "a\n"}}},
      {"git change section without a hunk",
       {{"f", "a\n"}},
       "diff --git a/f b/f\nindex 1111111..2222222 100644\n--- a/f\n+++ b/f\n",
       "failed to apply patch: f has no hunk; the file is not changed",
       {{"f", "a\n"}}},
      {"pure rename without a hunk",
       {{"f", "a\n"}},
       "diff --git a/f b/g\nsimilarity index 100%\nrename from f\nrename to g\n",
       "",
       {{"g", "a\n"}}},
      {"rename onto an existing file",
       {{"f", "a\n"}, {"g", "other\n"}},
       "diff --git a/f b/g\nrename from f\nrename to g\n",
       "failed to rename file: g already exists",
       {{"f", "a\n"}, {"g", "other\n"}}},
      {"rename whose change does not apply",
       {{"f", "a\n"}},
       "diff --git a/f b/g\nrename from f\nrename to g\n--- a/f\n+++ b/g\n@@ -1 +1 @@\n-x\n+y\n",
       "failed to apply patch: patch f hunk #1: context mismatch at line 1 (file has 1 lines, "
       "searched +/-100 lines), expected lines:\n            x, actual lines at 1:\n            a",
       {{"f", "a\n"}}},
  };
  for (const auto& c : cases) {
    // A new accessor for each case, so files written by one case cannot satisfy or disturb the
    // next.
    MemFiles fs;
    fs.files = c.before;
    auto d = ParseMultiFileDiff(c.patch);
    ASSERT_TRUE(d.has_value()) << c.name;
    PatchResult r = ApplyMultiFileDiff(*d, fs);
    // At least one, not exactly one: the case of a header without a body carries a second section,
    // for g. The checks below look only at the first result.
    ASSERT_GE(r.Results.size(), 1u) << c.name;
    EXPECT_EQ(r.Results[0].Error, c.error) << c.name;
    EXPECT_EQ(r.Results[0].Success, c.error.empty()) << c.name;
    // Comparing the whole map also catches stray entries, such as a source left behind by a rename
    // or a file created although its section failed.
    EXPECT_EQ(fs.files, c.after) << c.name;
  }
}

TEST(ApplyTest, NearestMatchWinsAboveOnTie) {
  // "x" stands 5 lines above and 5 below the stated line 8.
  std::string text = "a\nb\nx\nc\nd\ne\nf\ng\nh\ni\nj\nk\nx\nl\n";
  auto got = applyText(text, "--- f\n+++ f\n@@ -8,1 +8,1 @@\n-x\n+Y\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "a\nb\nY\nc\nd\ne\nf\ng\nh\ni\nj\nk\nx\nl\n");
}

TEST(ApplyTest, FarContextFailsWithExpectedAndActualLines) {
  std::string text = numbered(1, 300);
  auto got = applyText(text, "--- f\n+++ f\n@@ -150,2 +150,2 @@\n-line20\n+X\n line21\n");
  ASSERT_TRUE(got.failure.has_value());
  // The expected lines are the hunk's old side, the removed line and the context; the added X is
  // not among them. The actual lines are as many, read from the stated line.
  EXPECT_EQ(got.failure->Text(),
            "patch f hunk #1: context mismatch at line 150 (file has 300 lines, searched +/-100 "
            "lines), expected lines:\n            line20\n            line21, actual lines at "
            "150:\n            line150\n            line151");
  // A failure carries no text, so a caller cannot take a half-patched result for a good one.
  EXPECT_TRUE(got.value.empty());
}

// "nope" occurs nowhere in the file, so the middle hunk fails at any distance. The hunk after it
// must still be applied, which gives 2 of 3.
TEST(ApplyTest, PartialApplyReportsTheFailedHunk) {
  std::string text = numbered(1, 30);
  auto got = applyText(text,
                       "--- f\n+++ f\n@@ -2,1 +2,1 @@\n-line2\n+L2\n@@ -10,1 +10,1 @@\n-nope\n+N\n"
                       "@@ -20,1 +20,1 @@\n-line20\n+L20\n");
  ASSERT_TRUE(got.partial.has_value());
  EXPECT_EQ(got.partial->Applied, 2);
  EXPECT_EQ(got.partial->Total, 3);
  ASSERT_EQ(got.partial->Errors.size(), 1u);
  // Counted from 0, so 1 is the second hunk; messages print it as #2.
  EXPECT_EQ(got.partial->Errors[0].HunkIdx, 1);
  EXPECT_EQ(got.partial->File, "f");
  // The newline in the search text matters: without it "L2" would also be found in "L20", and the
  // first hunk's change would not be proven.
  EXPECT_NE(got.value.find("L2\n"), std::string::npos);
  EXPECT_NE(got.value.find("L20\n"), std::string::npos);
}

// Six sections in one patch, three that succeed and three that fail at different stages: matching,
// reading and writing. A failure must not stop the sections after it.
TEST(ApplyTest, MultiFileCreateDeletePartialAndFailures) {
  MemFiles fs;
  fs.files["keep.txt"] = numbered(1, 30);
  fs.files["gone.txt"] = "bye\n";
  fs.files["bad.txt"] = "unrelated\n";
  fs.files["ro.txt"] = "a\n";
  fs.read_only.insert("ro.txt");
  // Results come in the order of these sections, and the indexes below rely on it: 0 new, 1 gone,
  // 2 keep, 3 bad, 4 missing, 5 ro.
  const std::string patch =
      "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"
      "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n"
      "--- a/keep.txt\n+++ b/keep.txt\n@@ -2,1 +2,1 @@\n-line2\n+L2\n@@ -9,1 +9,1 @@\n-zzz\n+Z\n"
      "--- a/bad.txt\n+++ b/bad.txt\n@@ -1,1 +1,1 @@\n-expected\n+x\n"
      "--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-a\n+b\n"
      "--- a/ro.txt\n+++ b/ro.txt\n@@ -1 +1 @@\n-a\n+b\n";
  auto d = ParseMultiFileDiff(patch);
  ASSERT_TRUE(d.has_value());
  PatchResult r = ApplyMultiFileDiff(*d, fs);
  EXPECT_EQ(r.TotalFiles, 6);
  // new.txt, gone.txt and keep.txt. The last is only partly patched, yet it counts as a success
  // and carries a warning instead of an error.
  EXPECT_EQ(r.Succeeded, 3);
  EXPECT_EQ(r.Failed, 3);
  ASSERT_EQ(r.Results.size(), 6u);
  EXPECT_EQ(fs.files["new.txt"], "one\ntwo\n");
  // count, not operator[], because the latter would insert an empty entry for a path that is
  // missing.
  EXPECT_FALSE(fs.files.count("gone.txt"));
  EXPECT_EQ(r.Results[1].Path, "gone.txt");
  EXPECT_TRUE(r.Results[2].Success);
  EXPECT_EQ(r.Results[2].Warning, "partially applied: 1/2 hunks succeeded, failed: hunk #2");
  EXPECT_EQ(fs.files["keep.txt"].substr(0, 12), "line1\nL2\nlin");
  EXPECT_EQ(fs.files["bad.txt"], "unrelated\n");
  // rfind with position 0 can match only at the start, so a result of 0 means that the error
  // begins with this text.
  EXPECT_EQ(r.Results[3].Error.rfind("failed to apply patch: patch bad.txt hunk #1: context "
                                     "mismatch at line 1 (file has 1 lines",
                                     0),
            0u)
      << r.Results[3].Error;
  EXPECT_EQ(r.Results[4].Error, "failed to read file: no such file missing.txt");
  EXPECT_EQ(r.Results[5].Error, "failed to write file: read-only ro.txt");
  EXPECT_TRUE(ApplyMultiFileDiff(MultiFileDiff{}, fs).Results.empty());
}

// ---- comparison with GNU patch ---------------------------------------------

namespace stdfs = std::filesystem;

// Gives each test a temporary directory and helpers that take names relative to it. Subdirectories
// have to be created before put writes into them, since opening an output stream does not create
// them.
class GnuPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell returns a nonzero status when a tool is missing. A skip in SetUp keeps the test
    // body from running, so no test sees dir_ unset.
    if (std::system("patch --version >/dev/null 2>&1") != 0 ||
        std::system("diff --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "GNU patch or diff missing";
    }
    dir_ = tmp_.Path();
  }
  // Binary mode keeps CR and LF as given. The temporary stream is closed at the end of the
  // statement, so a command started next sees the full content.
  void put(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  // A file that cannot be opened reads as an empty string.
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns standard output only; a caller that needs the exit status has to echo it. The cd takes
  // place in the child shell, so the test's own working directory does not change.
  std::string run(const std::string& cmd) {
    std::string full = "cd '" + dir_.string() + "' && " + cmd;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end, so the files it writes are complete when run returns.
    pclose(p);
    return out;
  }
  vantrel::testing::TempDir tmp_{"mdiff-gnu"};
  stdfs::path dir_;
};

// Lines of random words, so every context is unique in its file.
std::string randomFile(std::mt19937& rng, int lines) {
  // The empty word and those with leading blanks or a tab give lines that differ in whitespace,
  // which is where loose comparison could go wrong.
  static const char* words[] = {"alpha", "beta", "gamma", "delta",    "eps",      "zeta", "eta",
                                "theta", "iota", "kappa", "  indent", "\tfoo();", "",     "}"};
  std::string s;
  // With lines at 0 the result is empty; the offset test relies on this for its unshifted rounds.
  for (int i = 0; i < lines; ++i) {
    int n = 1 + rng() % 4;
    for (int w = 0; w < n; ++w)
      s += words[rng() % std::size(words)] + std::string(w + 1 < n ? " " : "");
    // The number sets lines apart, since the words alone repeat often. Values come straight from
    // the generator with %, not from a standard distribution, whose results may differ between
    // libraries for the same seed.
    s += " #" + std::to_string(rng() % 100000) + "\n";
  }
  return s;
}

// Makes 1 to 5 random edits, each on the result of the one before. They can cancel out, for
// example when an inserted line is deleted again, so the result may equal the input.
std::string mutate(std::mt19937& rng, const std::string& text) {
  auto lines = splitLines(text);
  int edits = 1 + rng() % 5;
  // The check for empty stops the loop once all lines are deleted; the remainder by a size of 0
  // below would be undefined.
  for (int e = 0; e < edits && !lines.empty(); ++e) {
    size_t at = rng() % lines.size();
    switch (rng() % 3) {
      case 0:
        // Deletes 1 to 3 lines, cut off at the end: with 10 lines, at = 9 and a draw of 2, the end
        // would be 12 and is held at 10, so one line goes.
        lines.erase(lines.begin() + at, lines.begin() + std::min(lines.size(), at + 1 + rng() % 3));
        break;
      case 1:
        lines[at] = "changed " + std::to_string(rng());
        break;
      default:
        for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
          lines.insert(lines.begin() + at, "inserted " + std::to_string(rng()));
        }
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(GnuPatchTest, SameBytesAsGnuPatchForExactAndOffsetHunks) {
  // A fixed seed, so a round that fails can be run again with the same files.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; ++round) {
    const std::string before = randomFile(rng, 20 + rng() % 300);
    const std::string after = mutate(rng, before);
    put("a.txt", before);
    put("b.txt", after);
    // Offset variant: lines added above the file shift every hunk. Without
    // context (-U0, pure insertions at their stated line) only unshifted.
    const int offset = round % 2 ? 1 + rng() % 60 : 0;
    // A shifted round needs at least one context line, because a pure insertion without context
    // has nothing to search for. Shifts go up to 60 lines, which stays inside the applier's window
    // of 100.
    const int context = offset ? 1 + rng() % 3 : rng() % 4;
    std::string patch = run("diff -U" + std::to_string(context) + " a.txt b.txt");
    // diff prints nothing for equal files, so there is no patch to compare in this round.
    if (patch.empty()) continue;
    std::string target = randomFile(rng, offset) + before;
    put("t.txt", target);
    put("p.diff", patch);
    // With -o the result goes to its own file and t.txt stays as it was. Naming t.txt on the
    // command line overrides the file names in the patch header.
    run("patch -s -o gnu.txt t.txt < p.diff >/dev/null 2>&1");
    auto d = ParseMultiFileDiff(patch);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->Files.size(), 1u);
    auto ours = ApplyFileDiff(target, d->Files[0]);
    ASSERT_TRUE(ours.ok()) << "round " << round << "\n" << patch;
    EXPECT_EQ(ours.value, get("gnu.txt")) << "round " << round << " offset " << offset << "\n"
                                          << patch;
  }
}

TEST_F(GnuPatchTest, SameBytesAsGnuPatchForMultiFilePatches) {
  std::mt19937 rng(77);
  MemFiles fs;
  std::string patch;
  for (int f = 0; f < 4; ++f) {
    const std::string name = "f" + std::to_string(f) + ".txt";
    const std::string before = randomFile(rng, 50 + rng() % 100);
    const std::string after = mutate(rng, before);
    stdfs::create_directories(dir_ / "a");
    stdfs::create_directories(dir_ / "b");
    stdfs::create_directories(dir_ / "work");
    // a and b are the old and new trees for diff, work is the copy GNU patch changes, and fs gets
    // the same starting bytes for our side.
    put("a/" + name, before);
    put("b/" + name, after);
    put("work/" + name, before);
    fs.files[name] = before;
  }
  patch = run("diff -ru a b");
  put("p.diff", patch);
  // -p1 strips the leading a/ or b/, so the names resolve inside work. The applier has to strip it
  // as well, since the keys in fs are bare names.
  run("cd work && patch -s -p1 < ../p.diff >/dev/null 2>&1");
  auto d = ParseMultiFileDiff(patch);
  ASSERT_TRUE(d.has_value());
  // diff writes no section for equal files, so this also checks that every one of the four was
  // really changed.
  ASSERT_EQ(d->Files.size(), 4u);
  auto r = ApplyMultiFileDiff(*d, fs);
  EXPECT_EQ(r.Succeeded, 4);
  for (const auto& [name, content] : fs.files) {
    EXPECT_EQ(content, get("work/" + name)) << name;
  }
}

// The mended leniencies side by side with GNU patch: where it refuses, so do
// we and the files stay as they were; where it applies, the same bytes. A
// hunk whose body disagrees with its counts is refused even where GNU patch
// guesses (it drops the lines past the counts).
TEST_F(GnuPatchTest, LeniencyCasesAgainstGnuPatch) {
  // In the quoted-name case the octal escapes \346\226\207 stand for the bytes E6 96 87, the name
  // used in before. The file is found only if the quotes and escapes are undone first.
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::string patch;
    // Checked against the real exit status as well, so an installed patch that behaves differently
    // shows up as a failure of its own.
    bool gnu_applies;
    std::optional<bool> we_apply = std::nullopt;  // unset: as GNU patch does
  } cases[] = {
      {"delete whose hunk does not match",
       {{"f", "keep\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-other\n",
       false},
      {"delete of part of the file",
       {{"f", "bye\nmore\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n",
       false},
      {"delete matching the whole file",
       {{"f", "bye\nall\n"}},
       "--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-bye\n-all\n",
       true},
      {"create over other content",
       {{"h", "old\n"}},
       "--- /dev/null\n+++ b/h\n@@ -0,0 +1 @@\n+new\n",
       false},
      {"mixed endings, change on an LF line",
       {{"m", "a\r\nb\nc\r\nd\n"}},
       "--- a/m\n+++ b/m\n@@ -2,1 +2,1 @@\n-b\n+B\n",
       true},
      {"mixed endings, context on CRLF lines",
       {{"m", "a\r\nb\nc\r\nd\n"}},
       "--- a/m\n+++ b/m\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
       true},
      {"git's quoted name",
       {{"\xE6\x96\x87.txt", "x\n"}},
       "diff --git \"a/\\346\\226\\207.txt\" \"b/\\346\\226\\207.txt\"\n"
       "--- \"a/\\346\\226\\207.txt\"\n+++ \"b/\\346\\226\\207.txt\"\n@@ -1 +1 @@\n-x\n+y\n",
       true},
      {"delete without hunks of a file with content",
       {{"f", "x\n"}},
       "--- a/f\n+++ /dev/null\n",
       false},
      {"hunk cut short at the end of the patch",
       {{"f", "a\nb\nc\nd\n"}},
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n",
       true,
       false},
      {"hunk cut short by the next hunk",
       {{"f", "a\nb\nc\nd\ne\nf\ng\n"}},
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n@@ -6,2 +6,2 @@\n-f\n+F\n g\n",
       false},
      {"hunk running past its counts",
       {{"f", "a\nb\nc\nd\n"}},
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n+C\n",
       true,
       false},
      {"header with no body",
       {{"f", "a\nb\nc\nd\n"}},
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n@@ -3,1 +3,1 @@\n-c\n+C\n",
       false},
      {"last empty context line lost its blank",
       {{"f", "a\nb\n\n"}},
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n\n",
       true},
      {"git rename without a change",
       {{"f", "a\n"}},
       "diff --git a/f b/g\nsimilarity index 100%\nrename from f\nrename to g\n",
       true},
      {"git rename with a change",
       {{"f", "a\nb\n"}, {"k", "k\n"}},
       "diff --git a/f b/g\nsimilarity index 50%\nrename from f\nrename to g\nindex 1..2 100644\n"
       "--- a/f\n+++ b/g\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n",
       true},
  };
  for (const auto& c : cases) {
    // Starts from an empty directory, since its listing is compared later and a file left by an
    // earlier case would count as a difference.
    stdfs::remove_all(dir_ / "w");
    stdfs::create_directories(dir_ / "w");
    MemFiles fs;
    for (const auto& [name, data] : c.before) {
      put("w/" + name, data);
      fs.files[name] = data;
    }
    put("p.diff", c.patch);
    // --batch and -N keep patch from asking questions, while --no-backup-if-mismatch and -r - keep
    // backup and reject files out of the directory that is listed below. All of patch's output is
    // discarded, so rc holds just the echoed status and its newline.
    std::string rc = run(
        "cd w && patch -p1 -N --batch --no-backup-if-mismatch -r - < ../p.diff >/dev/null 2>&1; "
        "echo $?");
    auto d = ParseMultiFileDiff(c.patch);
    ASSERT_TRUE(d.has_value()) << c.name;
    PatchResult r = ApplyMultiFileDiff(*d, fs);
    ASSERT_EQ(r.Results.size(), 1u) << c.name;
    EXPECT_EQ(rc == "0\n", c.gnu_applies) << c.name << ": GNU patch exit " << rc;
    const bool we_apply = c.we_apply.value_or(c.gnu_applies);
    EXPECT_EQ(r.Results[0].Success, we_apply) << c.name << ": " << r.Results[0].Error;
    std::map<std::string, std::string> gnu;
    for (const auto& e : stdfs::directory_iterator(dir_ / "w")) {
      gnu[e.path().filename().string()] = get("w/" + e.path().filename().string());
    }
    // Where we refuse, the comparison is with the starting files and not with GNU patch's, because
    // it may have written its own guess, as for the hunk that runs past its counts.
    if (we_apply) {
      EXPECT_EQ(fs.files, gnu) << c.name;
    } else {
      EXPECT_EQ(fs.files, c.before) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::tools::mdiff
