/*
 * Checks the choice of a profile, the reduction of sequences under each profile, and the joining
 * of a sequence split over several writes. The first two need no terminal, since the environment
 * lookup is passed in and conversion works on strings. The writer is tested through a pipe.
 */
#include "platform/term/color.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace vantrel::platform::term {
namespace {

TEST(ColorProfile, ChosenFromTheOutputAndTheEnvironment) {
  struct tc {
    bool terminal;
    std::map<std::string, std::string> env;
    ColorProfile want;
  };
  const tc cases[] = {
      {true, {{"TERM", "xterm-256color"}}, ColorProfile::Ansi256},
      {true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, ColorProfile::TrueColor},
      {true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, ColorProfile::TrueColor},
      {true, {{"TERM", "xterm"}}, ColorProfile::Ansi16},
      {true, {}, ColorProfile::Ansi16},
      {true,
       {{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
       ColorProfile::Ascii},
      {true,
       {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}},
       ColorProfile::Ansi256},  // empty: unset
      {true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, ColorProfile::None},
      {false, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, ColorProfile::None},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // A null pointer stands for an unset variable, as with the real getenv.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DetectColorProfile(c.terminal, get), c.want)
        << c.terminal << " " << (c.env.count("TERM") ? c.env.at("TERM") : "");
  }
}

TEST(ColorProfile, ColoursAreReducedToWhatTheProfileShows) {
  const std::string fg = "\x1b[1;38;2;92;156;245mX\x1b[0m";  // bold #5c9cf5
  const std::string bg = "\x1b[48;2;31;35;41m y \x1b[0m";    // background #1f2329
  const std::string other = "\x1b[2K\x1b]0;title\x07z";      // erase line, set title
  struct tc {
    ColorProfile profile;
    std::string fg, bg, other;
  };
  // In 256 colours the foreground becomes cube colour 75, and the background, near (38, 38, 38),
  // becomes grey 235. Among the basic 16 the nearest are (92, 92, 255), number 12 and so code 94,
  // and black, code 40.
  const tc cases[] = {
      {ColorProfile::TrueColor, fg, bg, other},
      {ColorProfile::Ansi256, "\x1b[1;38;5;75mX\x1b[0m", "\x1b[48;5;235m y \x1b[0m", other},
      {ColorProfile::Ansi16, "\x1b[1;94mX\x1b[0m", "\x1b[40m y \x1b[0m", other},
      {ColorProfile::Ascii, "X", " y ", other},
      {ColorProfile::None, "X", " y ", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertColors(fg, c.profile), c.fg) << static_cast<int>(c.profile);
    EXPECT_EQ(ConvertColors(bg, c.profile), c.bg) << static_cast<int>(c.profile);
    EXPECT_EQ(ConvertColors(other, c.profile), c.other) << static_cast<int>(c.profile);
  }
  // Palette colours: kept in 256, mapped to the basic 16 in 16.
  EXPECT_EQ(ConvertColors("\x1b[38;5;196ma\x1b[90mb", ColorProfile::Ansi256),
            "\x1b[38;5;196ma\x1b[90mb");
  // 196 is pure red, which equals basic colour 9 and gives 91. Index 4 is already basic and gives
  // 34.
  EXPECT_EQ(ConvertColors("\x1b[38;5;196ma\x1b[38;5;4mb", ColorProfile::Ansi16),
            "\x1b[91ma\x1b[34mb");
}

TEST(ColorWriter, ASequenceCutBetweenWritesIsConvertedWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ColorWriter w(fds[1], ColorProfile::Ansi256);
    // This write sends just the a and holds the rest. The second completes 255;0;0 and holds its
    // closing ESC, which the third turns into a reset.
    w.Write("a\x1b[38;2;2");
    w.Write("55;0;0mred\x1b");
    w.Write("[0m\n");
  }
  close(fds[1]);
  char buf[256];
  // One read is enough: the few bytes of the three writes already wait in the pipe.
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "a\x1b[38;5;196mred\x1b[0m\n");
}

}  // namespace
}  // namespace vantrel::platform::term
