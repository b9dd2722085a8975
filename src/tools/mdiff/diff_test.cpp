/*
 * Checks the diff parser from the outside, mostly with tables of small patches and the result each
 * must give. File names and hunk headers are tested through the detail functions; hunk bodies,
 * sections, count mismatches and renames go through ParseMultiFileDiff. Error and Malformed texts
 * are compared word for word, so a change of wording in the parser has to be made here too.
 */
#include "tools/mdiff/diff.h"

#include <gtest/gtest.h>

namespace vantrel::tools::mdiff {
namespace {

// The blank inputs return before any splitting; the other two are walked line by line and find no
// "--- " line with a "+++ " line right after it.
TEST(ParseTest, EmptyAndJunkGiveNoFiles) {
  for (const char* text :
       {"", "  \n\t\n", "just prose\n--- only one header line", "--- a\nnot plus"}) {
    auto d = ParseMultiFileDiff(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_TRUE(d->Files.empty()) << text;
  }
}

// Names are not trimmed: after the four-character prefix a further blank belongs to the name. The
// last two rows are not valid quoted strings, one for want of a closing quote and one because 9 is
// no octal digit, so they come back raw. They keep their a/ too, as the raw name starts with the
// quote.
TEST(ParseTest, FileNames) {
  struct Case {
    const char* line;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"--- a/x.go", "--- ", "x.go"},
      {"+++ b/x.go", "+++ ", "x.go"},
      {"+++ a/x.go", "+++ ", "a/x.go"},  // only the side's own prefix goes
      {"--- x.go\t2024-01-01 10:00:00", "--- ", "x.go"},
      {"--- /dev/null", "--- ", "/dev/null"},
      {"--- a/", "--- ", ""},
      {"---  spaced name ", "--- ", " spaced name "},
      // Git's C-quoted names.
      {"--- \"a/\\346\\226\\207.txt\"", "--- ", "\xE6\x96\x87.txt"},
      {"+++ \"b/tab\\there \\\"q\\\\\"\t2024-01-01", "+++ ", "tab\there \"q\\"},
      {"--- \"a/unclosed", "--- ", "\"a/unclosed"},
      {"--- \"a/bad\\9\"", "--- ", "\"a/bad\\9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseFileName(c.line, c.prefix), c.want) << c.line;
  }
}

// In the row with two blanks the split is at the first, so the second stays in front of "+1" and
// makes the number invalid.
TEST(ParseTest, HunkHeaders) {
  struct Case {
    const char* line;
    int os, oc, ns, nc;
    const char* err;  // expected error text, or null
  } cases[] = {
      {"@@ -1 +1 @@", 1, 1, 1, 1, nullptr},
      {"@@ -0,0 +1,3 @@", 0, 0, 1, 3, nullptr},
      {"@@ -10,4 +12,5 @@ func main() {", 10, 4, 12, 5, nullptr},
      {"@@ -1,2+1,2 @@", 0, 0, 0, 0, "invalid hunk header format: \"-1,2+1,2\""},
      {"@@ -x,2 +1,2 @@", 0, 0, 0, 0,
       "invalid old range: invalid start: parsing \"x\": invalid syntax"},
      {"@@ -1,2 +1,y @@", 0, 0, 0, 0,
       "invalid new range: invalid count: parsing \"y\": invalid syntax"},
      {"@@ -1,2  +1,2 @@", 0, 0, 0, 0,
       "invalid new range: invalid start: parsing \" +1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto h = detail::parseHunkHeader(c.line);
    // Rows with an error text are checked for that text alone; their four zeros are not compared.
    if (c.err) {
      ASSERT_FALSE(h.has_value()) << c.line;
      EXPECT_EQ(h.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << c.line << ": " << h.error().Message();
    EXPECT_EQ(h->old_range.start, c.os);
    EXPECT_EQ(h->old_range.count, c.oc);
    EXPECT_EQ(h->new_range.start, c.ns);
    EXPECT_EQ(h->new_range.count, c.nc);
  }
}

TEST(ParseTest, ErrorChainNamesBothLines) {
  auto d = ParseMultiFileDiff("--- a\n+++ b\n@@ -z +1 @@\n x\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(),
            "parse error at line 1: invalid hunk header at line 3: invalid old range: invalid "
            "start: parsing \"z\": invalid syntax");
}

// Indexes the string by OpKind, so its order must follow the enum values: 0 context, 1 add, 2
// delete.
std::string kinds(const Hunk& h) {
  std::string s;
  for (const auto& l : h.Lines) s += "c+-"[l.Kind];
  return s;
}

// The counts decide how a line is read. With "-1,2 +1,1" the line " a" leaves one old line and no
// new one, so the empty line can only be a deletion, and "prose" is then outside the hunk. In the
// first row "c" uses up the last count, so " d" and " e" are not parsed into it.
TEST(ParseTest, HunkBodies) {
  struct Case {
    const char* name;
    const char* patch;
    const char* kinds;      // one letter per parsed line
    const char* last_text;  // text of the last parsed line
  } cases[] = {
      {"counts cut the hunk", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n d\n e\n", "c-+", "c"},
      {"lost leading blank is context", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\nmid\n-b\n+c\n", "cc-+",
       "c"},
      {"empty line in the middle is context", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n",
       "cc-+", "c"},
      {"empty line after new count is a deletion", "--- f\n+++ f\n@@ -1,2 +1,1 @@\n a\n\nprose\n",
       "c-", ""},
      {"no-newline note changes nothing",
       "--- f\n+++ f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n", "-+", "b"},
      {"CR line ends", "--- f\r\n+++ f\r\n@@ -1 +1 @@\r\n-a\r+b\r\n", "-+", "b"},
  };
  for (const auto& c : cases) {
    auto d = ParseMultiFileDiff(c.patch);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    ASSERT_EQ(d->Files.size(), 1u) << c.name;
    ASSERT_EQ(d->Files[0].Hunks.size(), 1u) << c.name;
    const Hunk& h = d->Files[0].Hunks[0];
    EXPECT_EQ(kinds(h), c.kinds) << c.name;
    EXPECT_EQ(h.Lines.back().Text, c.last_text) << c.name;
  }
}

// After "-old" the first hunk still has room for 4 old and 5 new lines, so it is the header pair
// and not the counts that ends it. The closing pair for z has no hunks and still gives a file.
TEST(ParseTest, SectionsAndHeadersInsideHunks) {
  // A "--- "/"+++ " pair inside a hunk's counted extent starts the next file.
  const char* patch =
      "diff --git a/x b/x\nindex 123..456\n--- a/x\n+++ b/x\n@@ -1,5 +1,5 @@\n-old\n"
      "--- y\n+++ y\n@@ -1 +1 @@\n-1\n+2\n--- z\n+++ z\n";
  auto d = ParseMultiFileDiff(patch);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->Files.size(), 3u);
  EXPECT_EQ(d->Files[0].OldName, "x");
  EXPECT_EQ(kinds(d->Files[0].Hunks[0]), "-");
  EXPECT_EQ(d->Files[1].NewName, "y");
  EXPECT_EQ(kinds(d->Files[1].Hunks[0]), "-+");
  EXPECT_EQ(d->Files[2].OldName, "z");
  EXPECT_TRUE(d->Files[2].Hunks.empty());
}

// The first hunk is still short of 7 old and 8 new lines when the second header comes. That header
// must open a hunk of its own, hence the check of its start.
TEST(ParseTest, TwoHunksAndTooLargeCounts) {
  // Counts that are too large run on to the next "@@".
  auto d = ParseMultiFileDiff("--- f\n+++ f\n@@ -1,9 +1,9 @@\n a\n-b\n@@ -20,1 +20,1 @@\n-x\n+y\n");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->Files[0].Hunks.size(), 2u);
  EXPECT_EQ(kinds(d->Files[0].Hunks[0]), "c-");
  EXPECT_EQ(d->Files[0].Hunks[1].OldStart, 20);
}

// A mismatch is no parse error, so each row must still parse. In the row that runs past, " a",
// "-b" and "+c" meet both counts, and " d" and "+e" bring the body to 3 old and 4 new. The
// signature row would be marked as well if "-- " were taken for a deletion. In the last row two
// empty lines were cut from the end, and one of them completes the count of 3 on both sides.
TEST(ParseTest, BodiesThatDisagreeWithTheirCountsAreMarked) {
  struct Case {
    const char* name;
    const char* patch;
    const char* malformed;  // of the first hunk; "" when the body fits
  } cases[] = {
      {"fits", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n", ""},
      {"prose after the counts is junk", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+b\nthanks\n", ""},
      {"mail signature after the counts", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+b\n-- \n2.39.2\n", ""},
      {"cut short by the end", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n+c\n",
       "header \"@@ -1,3 +1,3 @@\" counts 3 old and 3 new lines but the body has 2 and 2 (it is "
       "cut short)"},
      {"cut short by the next file", "--- f\n+++ f\n@@ -1,2 +1,2 @@ ctx\n-a\n--- g\n+++ g\n",
       "header \"@@ -1,2 +1,2 @@\" counts 2 old and 2 new lines but the body has 1 and 0 (it is "
       "cut short)"},
      {"runs past the counts", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n d\n+e\n",
       "header \"@@ -1,2 +1,2 @@\" counts 2 old and 2 new lines but the body has 3 and 4 (it runs "
       "past the counts)"},
      {"no body", "--- f\n+++ f\n@@ -4 +4 @@\n",
       "header \"@@ -4 +4 @@\" counts 1 old and 1 new lines but the body is missing"},
      {"empty lines cut from the end are taken back",
       "--- f\n+++ f\n@@ -1,3 +1,3 @@\n-a\n+b\n x\n\n\n", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseMultiFileDiff(c.patch);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    // Guards the two [0] lookups in the next check.
    ASSERT_FALSE(d->Files.empty() || d->Files[0].Hunks.empty()) << c.name;
    EXPECT_EQ(d->Files[0].Hunks[0].Malformed, c.malformed) << c.name;
  }
}

// The first rename has no header pair and is put out when the next "diff --git" line comes. The
// second matches its pair and becomes one entry with a hunk. The third is still pending when the
// pair for p arrives with other names, so it becomes an entry of its own ahead of p, which is no
// rename.
TEST(ParseTest, GitRenamesWithAndWithoutChanges) {
  auto d = ParseMultiFileDiff(
      "diff --git a/old b/new\nsimilarity index 100%\nrename from old\nrename to new\n"
      "diff --git a/x b/y\nsimilarity index 90%\nrename from x\nrename to y\nindex 1..2\n"
      "--- a/x\n+++ b/y\n@@ -1 +1 @@\n-1\n+2\n"
      "diff --git \"a/\\346\" \"b/q\"\nrename from \"\\346\"\nrename to q\n"
      "--- a/p\n+++ b/p\n");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->Files.size(), 4u);
  struct Want {
    const char* old_name;
    const char* new_name;
    bool rename;
    size_t hunks;
  } want[] = {
      {"old", "new", true, 0}, {"x", "y", true, 1}, {"\346", "q", true, 0}, {"p", "p", false, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d->Files[i].OldName, want[i].old_name) << i;
    EXPECT_EQ(d->Files[i].NewName, want[i].new_name) << i;
    EXPECT_EQ(d->Files[i].Rename, want[i].rename) << i;
    EXPECT_EQ(d->Files[i].Hunks.size(), want[i].hunks) << i;
  }
}

}  // namespace
}  // namespace vantrel::tools::mdiff
