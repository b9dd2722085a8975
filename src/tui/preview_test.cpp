/*
 * Checks folding, cutting and row counting as plain functions first, and then the whole preview
 * through StreamBuf on a fakeScreen. The fake clock moves only when a test sets it, so the redraw
 * interval is tested without waiting. Preview writes and the final answer land in separate lists,
 * which shows what was drawn for the moment and what was printed to stay. Several checks rebuild
 * the expected erase sequence from the view drawn before.
 */
#include "tui/preview.h"

#include <gtest/gtest.h>

#include "platform/term/term.h"
#include "tui/markdown.h"

namespace vantrel::tui {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Builds the expected note uncut, so it fits only where the terminal is wide enough for it.
std::string note(int chars, int lines) {
  return "> **代码生成中** · " + std::to_string(chars) + " 字 · " + std::to_string(lines) + " 行\n";
}

TEST(Folding, EveryFencedBlockBecomesOneProgressLine) {
  struct tc {
    std::string in, want;
  };
  // The count covers the code between the fences with its inner line breaks. In the ~~~ case the
  // lines x, ``` and y make 1 + 1 + 3 + 1 + 1 = 7 characters on 3 lines, as the other kind of
  // fence is plain code there.
  const tc cases[] = {
      {"text\n```py\na\nb\nc\n```\nafter", "text\n" + note(5, 3) + "after"},
      {"```\na\nb\nc\n```", note(5, 3)},  // no line break after the closing fence
      {"```\na\nb\nc\n```\n", note(5, 3)},
      {"lead\n```go\nfunc 中文", "lead\n" + note(7, 1)},  // still streaming
      {"~~~\nx\n```\ny\n~~~\nz", note(7, 3) + "z"},       // only its own fence closes it
      {"```\n```\n", note(0, 0)},
      {"``\nnot a fence", "``\nnot a fence"},
      {"a\n```", "a\n" + note(0, 0)},
      {"  ```js\n  x\n  ```\n", note(3, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCodeBlocksForStream(c.in), c.want) << c.in;
  EXPECT_EQ(StreamPreviewMarkdown(" \n\t "), "");
  EXPECT_EQ(StreamPreviewMarkdown("x\n```\n1"), "x\n" + note(1, 1));
}

TEST(Folding, TheNoteIsCutToTheTerminal) {
  struct tc {
    std::string text;
    int w;
    std::string want;
  };
  const tc cases[] = {
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abcdef", 3, "..."},
      {"abcdef", 5, "ab..."},
      {"中文字符", 6, "中..."},
      {"中文字符", 7, "中文..."},
      {"中文字符", 8, "中文字符"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TruncateVisible(c.text, c.w), c.want) << c.text << " " << c.w;

  // A note over 40 columns wide: 1 000 000 characters on 100 000 lines.
  std::string code;
  // The first line has 10 characters and the other 99,999 have 9 each. With 99,999 line breaks
  // that is 10 + 899,991 + 99,999 = 1,000,000.
  for (int i = 0; i < 100000; ++i)
    code += std::string(i ? 9 : 10, 'x') + (i + 1 < 100000 ? "\n" : "");
  std::string full = note(1000000, 100000);
  // Without its line break the note can be measured and cut like the text inside
  // ResponseStatusView.
  full.pop_back();
  int w = platform::term::DisplayWidth(full);
  ASSERT_GE(w, 40);
  // The note is cut to one column less than the width, so w + 1 is the narrowest width that shows
  // it whole and w already shortens it.
  EXPECT_EQ(ResponseStatusView(code, w + 1), full + "\n");
  EXPECT_EQ(ResponseStatusView(code, w), TruncateVisible(full, w - 1) + "\n");
  EXPECT_NE(ResponseStatusView(code, w).find("..."), std::string::npos);
  // Below 40 columns the note is cut to 79, so here not at all.
  EXPECT_EQ(ResponseStatusView(code, 39), full + "\n");
  EXPECT_EQ(ResponseStatusView(code + "\n\n", w + 1), full + "\n");  // trailing breaks don't count
}

TEST(Rows, CountedAtTheTerminalWidth) {
  struct tc {
    std::string text;
    int width, rows;
  };
  // Escapes and the title sequence add no columns. 25 columns take one row at width 10, which
  // counts as 80, but two at width 20. Eleven wide characters are 22 columns and wrap as well.
  const tc cases[] = {
      {"", 80, 0},
      {"a\n", 80, 1},
      {"a\nb", 80, 2},
      {"\n\n", 80, 2},
      {std::string(80, 'x') + "\n", 80, 1},
      {std::string(81, 'x') + "\n", 80, 2},
      {"\x1b[1;38;2;1;2;3m" + std::string(80, 'x') + "\x1b[0m\n", 80, 1},
      {"\x1b]0;title\x07"
       "ab\n",
       80, 1},
      {std::string(25, 'x') + "\n", 10, 1},  // below 20 counts at 80
      {std::string(25, 'x') + "\n", 20, 2},
      {"中中中中中中中中中中中\n", 20, 2},  // 22 columns
  };
  for (const auto& c : cases) EXPECT_EQ(RenderedScreenLines(c.text, c.width), c.rows) << c.text;
}

// A preview on a fake terminal with a clock the test moves.
struct fakeScreen {
  std::vector<std::string> direct, colored;
  clock_type::time_point now{};
  bool terminal = true;
  int height = 40;

  PreviewOutput output() {
    PreviewOutput o;
    o.direct = [this](std::string_view s) { direct.emplace_back(s); };
    o.colored = [this](std::string_view s) { colored.emplace_back(s); };
    o.is_terminal = [this] { return terminal; };
    o.width = [] { return 80; };
    o.height = [this] { return height; };
    o.now = [this] { return now; };
    return o;
  }
};

TEST(Preview, RedrawsAtMostEveryHundredMillisecondsInPlace) {
  fakeScreen screen;
  StreamBuf buf(screen.output());
  struct step {
    std::chrono::milliseconds at;
    const char* chunk;
    bool redraws;
  };
  // Renders happen at 0, 100, 250 and 400 ms. The chunks at 50, 99 and 150 ms come less than 100
  // ms after a render and wait. At 400 ms a render is due, but the added spaces leave the view as
  // it was.
  const step steps[] = {
      {0ms, "Hello", true},    {50ms, " there", false}, {99ms, ",", false},
      {100ms, " world", true}, {150ms, ".", false},     {250ms, "\n\nmore", true},
      {400ms, "   ", false},  // renders the same view: nothing drawn
  };
  size_t writes = 0;
  std::string shown;
  for (const auto& s : steps) {
    screen.now = clock_type::time_point{} + s.at;
    buf.AddChunk(s.chunk);
    EXPECT_EQ(screen.direct.size() > writes, s.redraws) << s.at.count();
    if (screen.direct.size() > writes) {
      // Back over the rows the last view took, then the new one.
      const std::string& w = screen.direct.back();
      if (!shown.empty()) {
        std::string erase = EraseRows(RenderedScreenLines(shown, 80));
        EXPECT_EQ(w.rfind(erase, 0), 0u) << s.at.count();
      }
      // Keeps only the view, without the erase sequence in front, because its rows decide what the
      // next write must erase.
      shown = shown.empty() ? w : w.substr(EraseRows(RenderedScreenLines(shown, 80)).size());
      writes = screen.direct.size();
    }
  }
  EXPECT_TRUE(buf.status().active());
  // Copied now, since Flush empties the buffer.
  std::string all = buf.Content();
  buf.Flush();
  // Flush adds two direct writes, the erase and the closing line break; the answer itself goes to
  // colored.
  ASSERT_EQ(screen.direct.size(), writes + 2);
  EXPECT_EQ(screen.direct[writes], EraseRows(RenderedScreenLines(shown, 80)));
  EXPECT_EQ(screen.direct[writes + 1], "\n");
  ASSERT_EQ(screen.colored.size(), 1u);
  EXPECT_EQ(screen.colored[0], RenderMarkdown(all));
  EXPECT_FALSE(buf.status().active());
  EXPECT_EQ(buf.Content(), "");
  // The next stream starts drawing at once, below the answer.
  screen.now += 10ms;
  // Only 10 ms have passed on the clock, yet this chunk is drawn, because Flush also reset the
  // record of the last render.
  buf.AddChunk("next");
  EXPECT_EQ(screen.direct.size(), writes + 3);
  // This piece occurs in every erase sequence, so its absence shows that the printed answer is
  // left alone.
  EXPECT_EQ(screen.direct.back().find("F\x1b[K"), std::string::npos);
}

TEST(Preview, DiscardErasesAndPrintsNothing) {
  fakeScreen screen;
  StreamBuf buf(screen.output());
  buf.AddChunk("an answer the final message repeats");
  ASSERT_EQ(screen.direct.size(), 1u);
  buf.Discard();
  ASSERT_EQ(screen.direct.size(), 2u);
  // The view took one row, so the sequence has no part for rows below it.
  EXPECT_EQ(screen.direct[1], "\x1b[1F\x1b[K");
  EXPECT_TRUE(screen.colored.empty());
  buf.Discard();  // nothing on screen: nothing to erase
  EXPECT_EQ(screen.direct.size(), 2u);
}

TEST(Preview, WithoutATerminalOnlyTheFlushPrints) {
  fakeScreen screen;
  screen.terminal = false;
  StreamBuf buf(screen.output());
  for (int i = 0; i < 5; ++i) {
    // Each chunk comes after the interval, so it is the missing terminal and not the timing that
    // keeps the preview silent.
    screen.now += 200ms;
    buf.AddChunk("chunk " + std::to_string(i) + "\n");
  }
  EXPECT_TRUE(screen.direct.empty());
  std::string all = buf.Content();
  buf.Flush();
  // The line break goes through direct even without a terminal, because Flush does not ask whether
  // the preview is enabled.
  EXPECT_EQ(screen.direct, std::vector<std::string>{"\n"});
  EXPECT_EQ(screen.colored, std::vector<std::string>{RenderMarkdown(all)});
  buf.Flush();  // an empty buffer prints nothing
  EXPECT_EQ(screen.colored.size(), 1u);
}

TEST(Preview, AViewTallerThanTheScreenShowsItsLastRows) {
  fakeScreen screen;
  screen.height = 10;
  StreamBuf buf(screen.output());
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "- item " + std::to_string(i) + "\n";
  buf.AddChunk(text);
  ASSERT_EQ(screen.direct.size(), 1u);
  const std::string& view = screen.direct[0];
  // The 30 items take a row each and a screen of 10 rows leaves 9, so items 22 to 30 remain.
  EXPECT_EQ(RenderedScreenLines(view, 80), 9);
  EXPECT_EQ(buf.status().last_lines(), 9);
  EXPECT_NE(view.find("item 30"), std::string::npos);
  EXPECT_EQ(view.find("item 21\x1b"), std::string::npos);
  EXPECT_NE(view.find("item 22"), std::string::npos);
  // One line taller than the screen keeps its beginning, cut to the rows.
  screen.now += 1s;
  // Clears the text but not the view on screen, so the next draw still erases the nine rows.
  buf.Reset();
  // 2000 columns need at least 25 rows at width 80, far more than the nine allowed.
  buf.AddChunk(std::string(2000, 'y'));
  EXPECT_LE(buf.status().last_lines(), 9);
}

}  // namespace
}  // namespace vantrel::tui
