// The live preview in a real terminal: the driver streams an answer into a
// tmux pane, and the pane's screen and scrollback are read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process/process.h"
#include "platform/term/term.h"
#include "tui/markdown.h"
#include "tui/tmux_pane_test_support.h"

namespace vantrel::tui {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace tmuxtest;

// exec puts the driver in the shell's place, so the pane's process is the driver itself. The parts
// are joined unquoted: a space in text_file or in the report path would split it into two
// arguments.
std::string driverCommand(const scratch& files, const std::string& text_file,
                          const std::string& extra) {
  return std::string("exec ") + VANTREL_PREVIEW_DRIVER + " --text " + text_file + " --report " +
         files.path("report") + " " + extra;
}

// "chunks N", "writes N", "redraws t1 t2 ..." of a report.
struct report {
  int chunks = 0, writes = 0;
  std::vector<long> redraws;
};
// Each line is picked by its first word, and unknown words are skipped. "redraws 0 120 260" yields
// {0, 120, 260}; a key that is absent leaves its zero or empty default, so an empty report also
// parses.
report parseReport(const std::string& s) {
  report r;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "chunks") ls >> r.chunks;
    if (key == "writes") ls >> r.writes;
    if (key == "redraws")
      for (long t; ls >> t;) r.redraws.push_back(t);
  }
  return r;
}

// Two readings of one run: the screen before the hold file is written, with the block still open,
// and the history after the driver has reported.
TEST(PreviewInTerminal, AnOpenCodeBlockIsOneNoteUntilTheAnswerStandsOnce) {
  scratch files;
  // The fence is left unclosed on purpose, so the block is still open when the text runs out.
  std::string text = "Intro paragraph here.\n\n```python\nprint(1)\nprint(2)\n";
  tmuxPane pane(
      driverCommand(files, files.write("answer.md", text),
                    "--chunk 3 --delay-ms 5 --settle-ms 150 --hold " + files.path("hold")));
  ASSERT_TRUE(pane.started());
  // "print(1)\nprint(2)": 17 characters on 2 lines.
  const std::string want_note = "  ┃ 代码生成中 · 17 字 · 2 行";
  std::string during =
      pane.waitScreen([&](const std::string& s) { return s.find(want_note) != std::string::npos; });
  // Every line with the note's wording is gathered, so a leftover note with an older count would
  // show up as a second entry.
  std::vector<std::string> notes;
  for (const auto& l : screenLines(during))
    if (l.find("代码生成中") != std::string::npos) notes.push_back(l);
  EXPECT_EQ(notes, std::vector<std::string>{want_note}) << during;
  EXPECT_EQ(during.find("print("), std::string::npos) << during;
  EXPECT_EQ(countOf(during, "Intro paragraph here."), 1u) << during;

  files.write("hold", "go");
  std::string rep = files.waitReport();
  ASSERT_FALSE(rep.empty());
  std::string after =
      pane.waitScreen([](const std::string& s) { return s.find("print(2)") != std::string::npos; });
  std::string all = pane.history();
  EXPECT_EQ(countOf(all, "Intro paragraph here."), 1u) << all;
  EXPECT_EQ(countOf(all, "print(1)"), 1u) << all;
  EXPECT_EQ(countOf(all, "代码生成中"), 0u) << all;

  // One write per redraw, and never two within 100 ms: later chunks were
  // only buffered.
  report r = parseReport(rep);
  // Division rounded up: the text is 51 bytes, and (51 + 2) / 3 gives 17 chunks of 3.
  EXPECT_EQ(r.chunks, static_cast<int>((text.size() + 2) / 3));
  EXPECT_EQ(static_cast<size_t>(r.writes), r.redraws.size());
  ASSERT_GE(r.redraws.size(), 1u);
  EXPECT_LT(r.redraws.size(), static_cast<size_t>(r.chunks));
  // Gaps are taken between neighbours, starting at index 1; a run with a single redraw has no gap
  // to check.
  for (size_t i = 1; i < r.redraws.size(); ++i)
    EXPECT_GE(r.redraws[i] - r.redraws[i - 1], 100) << rep;
}

// Sixty rows outgrow the pane, so the early ones end up in the scrollback, where a redraw could
// leave a second copy behind.
TEST(PreviewInTerminal, AnAnswerTallerThanThePaneLeavesNoCopiesInTheScrollback) {
  scratch files;
  std::string text;
  // Numbers run from 101 to 160, all three digits, so no row's text is the beginning of another's.
  for (int i = 1; i <= 60; ++i) text += "- row " + std::to_string(100 + i) + "\n";
  tmuxPane pane(driverCommand(files, files.write("answer.md", text),
                              "--chunk 24 --delay-ms 10 --settle-ms 150"));
  ASSERT_TRUE(pane.started());
  ASSERT_FALSE(files.waitReport().empty());
  pane.waitScreen([](const std::string& s) { return s.find("row 160") != std::string::npos; });
  std::string all = pane.history();
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(countOf(all, "• row " + std::to_string(100 + i) + "\n"), 1u) << i << "\n" << all;
  // A wider net than the row check: any non-blank line that occurs twice fails, whatever it says.
  std::map<std::string, int> seen;
  for (const auto& l : screenLines(all))
    if (!l.empty()) {
      EXPECT_EQ(++seen[l], 1) << l;
    }
}

// The text holds title-setting and screen-clearing sequences, both in a paragraph and in a code
// block. Chunks of 5 bytes also cut them apart: the second chunk ends after "]0;" and the third
// begins with the "x".
TEST(PreviewInTerminal, EscapesInTheAnswerChangeNeitherTitleNorScreen) {
  scratch files;
  std::string text =
      "Title \x1b]0;x\x07 and clear \x1b[2J done.\n\n```\ncode \x1b]0;y\x07 here\n```\n";
  tmuxPane pane(driverCommand(files, files.write("answer.md", text),
                              "--chunk 5 --delay-ms 5 --settle-ms 150 --header MARKER-BEFORE"));
  ASSERT_TRUE(pane.started());
  // A control: the same sequence from a plain program does retitle a pane.
  pane.tmux({"new-window", "-d", "-n", "control", "printf '\\033]0;retitled\\007'; sleep 600"});
  std::string before = pane.title("0");
  ASSERT_FALSE(files.waitReport().empty());
  std::string shown =
      pane.waitScreen([](const std::string& s) { return s.find("done.") != std::string::npos; });
  // The header was on the screen before the answer, so finding it shows that the clear sequence
  // had no effect.
  EXPECT_NE(shown.find("MARKER-BEFORE"), std::string::npos) << shown;
  // Each control byte turns into one space and the rest stays readable, hence the double spaces
  // around "]0;x".
  EXPECT_NE(shown.find("Title  ]0;x  and clear  [2J done."), std::string::npos) << shown;
  EXPECT_NE(shown.find("code  ]0;y  here"), std::string::npos) << shown;
  // Read before the answer may have arrived, so also compared with the titles it holds.
  EXPECT_EQ(pane.title("0"), before);
  EXPECT_NE(before, "x\n");
  EXPECT_NE(before, "y\n");
  // The control window's shell starts in its own time, so its title is polled for up to 30
  // seconds; the check after the loop reports a timeout.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (pane.title("control") != "retitled\n" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pane.title("control"), "retitled\n");
}

TEST(PreviewInTerminal, ToAPipeNothingIsDrawnAndTheFlushPrintsTheAnswer) {
  scratch files;
  std::string text =
      "# Answer\n\nSome **bold** text.\n\n```python\nx = 1\n```\n\n| a | b |\n|---|---|\n| 1 | 2 "
      "|\n";
  auto r = spawnCapture({VANTREL_PREVIEW_DRIVER, "--text", files.write("answer.md", text),
                         "--chunk", "4", "--delay-ms", "1", "--report", files.path("report")});
  ASSERT_EQ(r.code, 0);
  // Not a terminal: standard output's width is unknown, and no colours.
  std::string want = platform::term::StripEscapes(RenderMarkdownWithWidth(text, 96)) + "\n";
  // The whole output is compared, so a single byte of preview drawing ahead of the answer would
  // fail here.
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(parseReport(files.waitReport()).writes, 0);
}

}  // namespace
}  // namespace vantrel::tui
