/*
 * Checks the terminal toolkit against literal inputs and exact expected output, byte for byte
 * where escape sequences matter. Most tests loop over a table of cases and stream the input into
 * each assertion, so a failure names its row. The cases share no state and need no real terminal:
 * keys are decoded from strings, and a pipe stands in for output that is not a terminal.
 */
#include "platform/term/term.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vantrel::platform::term {
namespace {

TEST(Text, ControlCharactersAreRemovedAndWidthsCounted) {
  struct tc {
    std::string in, stripped;
    int width;
  };
  // An ESC that is removed leaves the rest of its sequence as visible text: [31m, red and [0m
  // count 4 + 3 + 3 = 10 columns.
  const tc cases[] = {
      {"plain", "plain", 5},
      {"两行\n文字", "两行\n文字", 8},
      {"\x1b[31mred\x1b[0m", "[31mred[0m", 10},
      {"a\rb\tc\bd\x7f", "abcd", 4},
      {"c1:\xc2\x9b"
       "2J",
       "c1:2J", 5},                                 // U+009B, the one-byte CSI
      {"bad\xff!", "bad\xEF\xBF\xBD!", 5},          // malformed byte shown as U+FFFD
      {"e\xcc\x81", "e\xcc\x81", 1},                // combining acute takes no column
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 2},  // emoji, wide
  };
  for (const auto& c : cases) {
    std::string s = StripControl(c.in);
    EXPECT_EQ(s, c.stripped) << c.in;
    // DisplayWidth must not be given control characters, and StripControl keeps the line feed, so
    // the width of the two-line row goes unchecked.
    if (s.find('\n') == std::string::npos) {
      EXPECT_EQ(DisplayWidth(s), c.width) << c.in;
    }
  }
}

TEST(Text, LayoutCutsBetweenCharactersByWidth) {
  Line spans = {{{}, "ab字字"}, {{1, false}, "字c\nd"}};
  auto lines = Layout(spans, 5);
  // "ab字" is 4 columns; the next wide character would need 6.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Render(lines[0]), "ab字");
  // One line can join pieces of two spans: the unstyled wide character left from the first, then
  // the red text, 2 + 2 + 1 = 5 columns, an exact fit.
  EXPECT_EQ(Render(lines[1]), "字\x1b[31m字c\x1b[0m");
  EXPECT_EQ(Render(lines[2]), "\x1b[31md\x1b[0m");
  for (const auto& l : lines) EXPECT_LE(DisplayWidth(l), 5);
  // A window narrower than one wide character still makes progress.
  EXPECT_EQ(Layout({{{}, "字字"}}, 1).size(), 2u);
}

TEST(Text, BordersAreRoundedAndExactlyAsWide) {
  auto rows = Border({{{}, "字 x\ny"}}, 10, {});
  // Of the 10 columns, two go to the frame and two to padding, leaving 6. The first row's text
  // takes 4 of them, so 2 filler spaces and the padding precede the right bar.
  const std::vector<std::string> want = {"╭────────╮", "│ 字 x   │", "│ y      │", "╰────────╯"};
  EXPECT_EQ(rows, want);
  auto coloured = Border({{{}, "a"}}, 6, {6, false});
  EXPECT_EQ(coloured.front(), "\x1b[36m╭────╮\x1b[0m");
  // Each bar carries its own colour and reset, so the border colour does not spill into the
  // content.
  EXPECT_EQ(coloured[1], "\x1b[36m│\x1b[0m a  \x1b[36m│\x1b[0m");
  // The palette's bright half and bold.
  EXPECT_EQ((Style{8, false}.Render("d")), "\x1b[90md\x1b[0m");
  EXPECT_EQ((Style{6, true}.Render("t")), "\x1b[1;36mt\x1b[0m");
  EXPECT_EQ((Style{}.Render("n")), "n");
}

TEST(Keys, DecodesTextControlsAndEscapeSequences) {
  struct tc {
    std::string in;
    bool flush;
    std::vector<std::string> names;
    std::string left;
  };
  // Literals such as "\xff" "a" are split because a hex escape swallows every hex digit after it.
  const tc cases[] = {
      {"jk", false, {"j", "k"}, ""},
      {"\x1b[A\x1b[B\x1bOC\x1b[D", false, {"up", "down", "right", "left"}, ""},
      {"\r\n\x03\x7f\t ", false, {"enter", "enter", "ctrl+c", "backspace", "tab", "space"}, ""},
      {"\x1b", false, {}, "\x1b"},  // maybe the start of a sequence
      {"\x1b", true, {"esc"}, ""},
      {"\x1b[", false, {}, "\x1b["},
      {"\x1b[5~\x1b[6~\x1b[3~", false, {"pgup", "pgdown", "delete"}, ""},
      {"\x1b[1;5Z"
       "q",
       false,
       {"q"},
       ""},  // unknown sequence dropped
      {"\x1bq", false, {"esc", "q"}, ""},
      {"字\xe5", false, {"字"}, "\xe5"},  // half a character waits
      {"\xff"
       "a",
       true,
       {"a"},
       ""},
  };
  for (const auto& c : cases) {
    // DecodeKeys removes what it decodes, so it works on a copy, and what stays behind is compared
    // with left.
    std::string buf = c.in;
    std::vector<std::string> names;
    for (const auto& k : DecodeKeys(buf, c.flush)) names.push_back(k.name);
    EXPECT_EQ(names, c.names) << c.in;
    EXPECT_EQ(buf, c.left) << c.in;
  }
  std::string buf = "q";
  auto keys = DecodeKeys(buf, false);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].text, "q");
}

TEST(Text, ReplaceControlKeepsLayoutButNoControls) {
  struct tc {
    std::string in, want;
  };
  // In the third row, BEL, the real space and the second ESC give the three spaces before [2J.
  const tc cases[] = {
      {"a\tb\nc", "a\tb\nc"},
      {"crlf\r\nlone\rcr", "crlf\nlone\ncr"},
      {"\x1b]0;x\x07 \x1b[2J", " ]0;x   [2J"},
      {"c1\xc2\x9b"
       "2J del\x7f",
       "c1 2J del "},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceControl(c.in), c.want) << c.in;
}

TEST(Text, WidthsSkipEscapeSequences) {
  struct tc {
    std::string in;
    int width;
    std::string stripped;
  };
  const tc cases[] = {
      {"\x1b[1;38;2;1;2;3m中文\x1b[0m", 4, "中文"},
      {"a\x1b]0;title\x07"
       "b",
       2, "ab"},
      {"a\x1b]8;;http://x\x1b\\b", 2, "ab"},  // OSC ended by ESC backslash
      {"\x1b[", 1, "\x1b["},                  // unfinished: kept, ESC takes no column
      {"plain", 5, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringWidth(c.in), c.width) << c.in;
    EXPECT_EQ(StripEscapes(c.in), c.stripped) << c.in;
  }
  EXPECT_EQ(BlockWidth("ab\n\x1b[1m中文字\x1b[0m\nc"), 6);
  // ESC, [, 3, 1 and m make 5 bytes, counted from index 1; index 0 holds a plain x.
  EXPECT_EQ(EscapeLength("x\x1b[31m", 1), 5u);
  EXPECT_EQ(EscapeLength("x\x1b[31m", 0), 0u);
}

TEST(Text, WrapTextBreaksAtSpacesAndWideCharacters) {
  struct tc {
    std::string in;
    int width;
    std::vector<std::string> want;
  };
  // Spaces at a break are dropped, even two in a row, while an empty line, or an empty text, still
  // yields one empty string.
  const tc cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"one  two", 4, {"one", "two"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"中文字符串", 4, {"中文", "字符", "串"}},
      {"ab 中文", 4, {"ab", "中文"}},
      {"a\n\nb", 5, {"a", "", "b"}},
      {"", 5, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapText(c.in, c.width), c.want) << c.in;
}

TEST(Terminal, PipesAreNotTerminals) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[1]));
  EXPECT_EQ(Width(fds[1]), 0);
  EXPECT_EQ(Height(fds[1]), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace vantrel::platform::term
