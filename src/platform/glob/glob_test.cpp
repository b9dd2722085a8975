/*
 * Checks the glob language through its public calls: a table of pattern, path and expected answer,
 * then malformed patterns, the cap on brace alternatives and a pattern that forces heavy
 * backtracking. The table goes through the one-shot Match, so each row also covers compilation.
 */
#include "platform/glob/glob.h"

#include <gtest/gtest.h>

namespace vantrel::platform::glob {
namespace {

struct Case {
  const char* pattern;
  const char* path;
  bool want;
};

TEST(GlobTest, MatchTable) {
  const Case cases[] = {
      // "**" spans zero or more folders, the top level included.
      {"**/*.go", "a.go", true},
      {"**/*.go", "src/a.go", true},
      {"**/*.go", "src/x/y/a.go", true},
      {"**/*.go", "src/a.gox", false},
      {"src/**/*.go", "src/a.go", true},
      {"src/**/*.go", "other/a.go", false},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/y/c", false},
      // "*" stays inside one segment.
      {"*.go", "a.go", true},
      {"*.go", "src/a.go", false},
      {"src/*", "src/a/b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "", true},
      // Braces, nested and with slashes.
      {"*.{js,ts}", "a.ts", true},
      {"*.{js,ts}", "a.tsx", false},
      {"src/**/*.{js,ts}", "src/x/a.js", true},
      {"{a,b{c,d}}.txt", "bd.txt", true},
      {"{a/x,b}/y", "a/x/y", true},
      {"{a/x,b}/y", "b/y", true},
      // Single characters and classes, UTF-8 aware.
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},
      {"[abc].go", "b.go", true},
      {"[a-c].go", "d.go", false},
      {"[!a-c].go", "d.go", true},
      {"[^a-c].go", "a.go", false},
      {"[]x].go", "].go", true},
      {"[中文]", "文", true},
      // Escapes and case.
      {"\\*.go", "*.go", true},
      {"\\*.go", "a.go", false},
      {"a\\{b\\}", "a{b}", true},
      {"*.GO", "a.go", false},
      // Plain text compares whole.
      {"src/a.go", "src/a.go", true},
      {"src/a.go", "src/a.go.bak", false},
      {"/abs/**/*.c", "/abs/x/y.c", true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.path);
    // Stops the test on a compile error, because reading *got below needs a value; a wrong answer
    // only marks its row and the loop goes on.
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobTest, BadPatternsAreErrors) {
  // In order: an unclosed bracket, a trailing backslash, an unclosed brace, an unclosed bracket
  // inside braces, and a range that runs backwards.
  for (const char* p : {"[abc", "a\\", "{a,b", "*.{js,[ts}", "[z-a]"}) {
    auto got = Pattern::Compile(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(got.error().Is(kBadPattern)) << p;
  }
}

TEST(GlobTest, BraceBlowUpIsRefused) {
  std::string p;
  // 2 to the power of 13 is 8192, twice the cap of 4096, so expansion has to end in an error.
  for (int i = 0; i < 13; ++i) p += "{a,b}";  // 8192 alternatives
  EXPECT_FALSE(Pattern::Compile(p).has_value());
}

TEST(GlobTest, StarBacktrackingStaysLinear) {
  // A pathological pattern for naive recursion must finish at once.
  std::string name(5000, 'a');
  // The name has no "b", so the match can only fail after the last star has tried each remaining
  // position. Trying every split between all nine stars would not finish in practice.
  auto got = Match("*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace vantrel::platform::glob
