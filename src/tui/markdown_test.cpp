/*
 * Tests the Markdown drawing through its public functions. Golden files fix the exact bytes for a
 * range of inputs, while other tests check properties that must hold whatever the colours: line
 * widths, no foreign escapes, footnotes and links shown as expected, equal output from concurrent
 * calls. The last two check the cutting into segments and the unfolding of one-line tables
 * directly. Most comparisons go through plain, which removes colour sequences, and lines, which
 * splits the output.
 */
#include "tui/markdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/term/term.h"
#include "testing/source_dir.h"

namespace vantrel::tui {
namespace {

namespace term = platform::term;

// Unlike splitLines in the renderer, this gives nothing for empty text and no empty piece after a
// final line feed. That is why tests assert a minimum count before they index the result.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Rendered text with its SGR sequences removed: what the screen shows.
std::string plain(const std::string& s) {
  // Removes only sequences that end in "m". Any other escape stays in the result, and
  // TextCannotSteerTheTerminal relies on that to find it.
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

std::string goldenPath(const std::string& name) {
  return (vantrel::testing::SourceDir() / "testdata" / "golden" / (name + ".ans")).string();
}

// Byte-for-byte against testdata/golden/<name>.ans; VANTREL_UPDATE_GOLDEN=1
// writes the files instead (check a new one by eye: cat it in a terminal).
TEST(RenderMarkdown, MatchesGoldenFiles) {
  struct tc {
    const char* name;
    const char* markdown;
    int width;
  };
  const tc cases[] = {
      {"headings", "# One\n## Two\n### Three\n#### Four\n##### Five\n###### Six", 60},
      {"lists",
       "- first\n  - nested\n    - deeper\n- second\n\n1. one\n2. two\n   - inside\n\n- [x] "
       "done\n- [ ] "
       "to do",
       60},
      {"inline",
       "Plain *emphasis*, **strong**, ~~struck~~ and `code` :rocket:.\n\n> A quoted line long "
       "enough to wrap at forty columns.\n\nA [link](https://example.com/a) and "
       "![a cat](https://example.com/cat.png).\n\n---\n\nAfter the rule.",
       40},
      {"compact_table", "Before.\n| A | B | --- | --- | 1 | 2 | 3 | 4 |\nAfter.", 60},
      {"narrowed_table",
       "| Name | Description |\n|---|---|\n| alpha | a description far too long to fit into "
       "thirty columns |",
       30},
      {"alignments",
       "| Left | Centre | Right |\n|:---|:---:|---:|\n| a | b | c |\n| longer | x | 12345 |", 60},
      {"long_row", "| A | B |\n|---|---|\n| 1 | 2 | 3 | 4 |", 60},
      {"one_column", "| Only |\n|---|\n| 1 |\n| 2 |", 60},
      {"python_code", "```python\nab\tc = 1  # note\nprint(\"s\", 42)\n```", 40},
      {"unknown_language", "```brainfog\n+[>.<-]\n```", 30},
      {"blank_block", "```\n   \n```", 24},
      {"unclosed_fence", "Start.\n\n```go\nfunc main() {\n\tprintln(1)", 40},
      {"footnote", "A claim[^1] stays as written.\n\n[^1]: The note.", 60},
  };
  // Being set is what counts: an empty value or 0 also switches to writing.
  bool update = std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    std::string got = RenderMarkdownWithWidth(c.markdown, c.width);
    std::string path = goldenPath(c.name);
    if (update) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // Binary mode keeps the bytes as they are on every platform. The temporary stream is flushed
      // and closed at the end of the statement.
      std::ofstream(path, std::ios::binary) << got;
      // Nothing is compared in this mode, so a passing run says nothing about the output.
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file ends the test at once, while a differing one is reported and the remaining
    // cases still run.
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << c.name;
  }
}

TEST(RenderMarkdown, WidthRuleAndBlankText) {
  const char* text =
      "Some words that wrap differently at different widths, as long as the line is.";
  // 10 is raised to the minimum of 20, so both must give the same text; the next line shows that
  // width matters at all.
  EXPECT_EQ(RenderMarkdownWithWidth(text, 10), RenderMarkdownWithWidth(text, 20));
  EXPECT_NE(RenderMarkdownWithWidth(text, 20), RenderMarkdownWithWidth(text, 40));
  // When output is not a terminal, as in most automated runs, the width is taken as 100, less 4.
  int terminal = term::IsTerminal(STDOUT_FILENO) ? TermWidth() - 4 : 96;
  EXPECT_EQ(RenderMarkdownWithWidth(text, 0), RenderMarkdownWithWidth(text, terminal));
  if (!term::IsTerminal(STDOUT_FILENO)) {
    EXPECT_EQ(TermWidth(), 100);
  }
  for (const char* blank : {"", " \n\t \n", "\r\n"})
    EXPECT_EQ(RenderMarkdownWithWidth(blank, 40), "") << blank;
}

TEST(RenderMarkdown, CodeBlockLinesAreExactlyTheBlockWidth) {
  struct tc {
    const char* markdown;
    // block is the expected line width: four less than width, and at least 20.
    int width, block;
  };
  const tc cases[] = {
      {"```python\ndef f(x):\n\treturn x  # 注释\n```", 40, 36},
      {"```\n中文代码\ta\n```", 24, 20},
      {"~~~sql\nSELECT 1; -- one\n~~~", 10, 20},  // below 20 counts as 20
      {"```\n\n```", 96, 92},
  };
  for (const auto& c : cases) {
    std::string out = RenderMarkdownWithWidth(c.markdown, c.width);
    auto ls = lines(out);
    ASSERT_GE(ls.size(), 3u) << c.markdown;
    // The output is a single block, so each line must be painted to full width, including the
    // empty ones above and below the code.
    for (const auto& l : ls) {
      // Measured in columns, not bytes. "中文代码" takes 8, the tab fills up to 12, "a" makes 13 and
      // the indent 15, so five spaces of padding bring the line to 20.
      EXPECT_EQ(term::StringWidth(l), c.block) << c.markdown << "\n" << plain(l);
      EXPECT_EQ(l.rfind("\x1b[48;2;31;35;41m", 0), 0u) << "painted from its first column";
    }
  }
}

TEST(RenderMarkdown, BoxTableLinesShareOneWidthWithinTheWidth) {
  const char* tables[] = {
      "| 名字 | 说明 |\n|---|---|\n| 张三 | 这是一个很长很长的说明文字需要换行显示在窄表格里 |",
      ("| a | b | c |\n|---|:---:|---:|\n| 一二三四五六七八九十 | word word word word word word | "
       "3 |"),
      "| k | v |\n|---|---|\n| x | supercalifragilisticexpialidocious-and-more |",
  };
  for (const char* t : tables) {
    // Reaches from the smallest width allowed, where cells must wrap, to one with ample room.
    for (int width : {20, 30, 45, 96}) {
      std::string out = RenderMarkdownWithWidth(t, width);
      auto ls = lines(out);
      // Top border, header, line between, one row and bottom border make five.
      ASSERT_GE(ls.size(), 5u) << t;
      int w0 = term::StringWidth(ls[0]);
      // Checking the first line is enough, because the loop below holds every other line to the
      // same width.
      EXPECT_LE(w0, width) << t << " at " << width;
      for (const auto& l : ls)
        EXPECT_EQ(term::StringWidth(l), w0) << t << " at " << width << "\n" << plain(out);
      // The corner shows that a box was drawn and the text did not come back unrendered.
      EXPECT_EQ(plain(ls[0]).rfind("┌", 0), 0u) << plain(out);
    }
  }
}

// Some literals are split in two because a hex escape takes in every hex digit that follows: in
// one piece, "\x1b" followed by "b" would be read as a single, longer number.
TEST(RenderMarkdown, TextCannotSteerTheTerminal) {
  // Whatever the answer holds, the only escapes left are our own SGR ones.
  const char* texts[] = {
      "title \x1b]0;x\x07 clear \x1b[2J home \x1b[H c1 \xc2\x9b"
      "2J end",
      "```\na\x1b"
      "b\x1b[31mc\n```",
      "| a\x1b[2J | b |\n|---|---|\n| \x1b]0;t\x07 | 1 |",
  };
  for (const char* t : texts) {
    std::string out = RenderMarkdownWithWidth(t, 60);
    // Our own colour sequences are gone after this, so an escape still found must have come from
    // the input.
    std::string rest = plain(out);
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
    EXPECT_EQ(rest.find('\x07'), std::string::npos) << rest;
    EXPECT_EQ(rest.find("\xc2\x9b"), std::string::npos) << rest;
  }
  // Inside code an escape becomes one space, so columns stay where they were.
  std::string code =
      plain(RenderMarkdownWithWidth("```\na\x1b"
                                    "b\n```",
                                    40));
  EXPECT_NE(code.find("a b"), std::string::npos) << code;
}

TEST(RenderMarkdown, FootnoteMarksPrintAsWrittenInTextAndInCode) {
  struct tc {
    const char* markdown;
    // Text that must appear somewhere in the output once the colours are removed.
    const char* shown;
  };
  const tc cases[] = {
      {"A claim[^1].\n\n[^1]: The note.", "A claim[^1]."},
      {"A claim[^1].\n\n[^1]: The note.", "[^1]: The note."},
      {"Match `[^a-z]+` here.", "Match [^a-z]+ here."},
      {"Match ``a`[^b]`` and [^2].", "Match a`[^b] and [^2]."},
      {"```python\nre.compile(r\"[^a-z]\")\n```", "re.compile(r\"[^a-z]\")"},
      {"Unclosed ` tick [^3].", "Unclosed ` tick [^3]."},
  };
  for (const auto& c : cases) {
    std::string out = plain(RenderMarkdownWithWidth(c.markdown, 60));
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.markdown << "\n" << out;
    // The backslash put before "[^" must never show. In text the renderer consumes it; in code it
    // must not be added at all.
    EXPECT_EQ(out.find("\\["), std::string::npos) << c.markdown << "\n" << out;
  }
}

// Each segment is rendered apart; references still find their definitions
// anywhere in the text, as they would were there no table or code between.
TEST(RenderMarkdown, ReferenceLinksResolveAcrossTablesAndCode) {
  // Both separators begin and end with a blank line, so the text around them forms paragraphs of
  // its own.
  const std::string table = "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  const std::string code = "\n\n```sh\nls\n```\n\n";
  struct tc {
    std::string markdown;
    // A reference that was not resolved keeps its brackets in the output, so hidden lists the
    // bracketed forms that must be gone.
    std::vector<std::string> shown, hidden;
  };
  const tc cases[] = {
      {"See [site][] and [docs][d]." + table +
           "[site]: https://example.com/site\n[d]: https://example.com/docs",
       {"See site https://example.com/site and docs https://example.com/docs."},
       {"[site]", "[docs]", "[d]"}},
      {"[site]: https://example.com/site \"Title\"" + code + "Back to [the site][SITE].",
       {"Back to the site https://example.com/site."},
       {"[the site]", "[site]:"}},
      // The first definition of a label holds, as in one text.
      {"[a]: https://example.com/first" + table + "[a]: https://example.com/second" + code +
           "Go [there][a].",
       {"Go there https://example.com/first."},
       {"second", "[there]"}},
      {"# Links\n[img]: https://example.com/cat.png" + table + "A cat: ![cat][img]",
       {"https://example.com/cat.png"},
       {"[img]", "[cat]"}},
      // Not definitions: a paragraph's second line, a code block's text, a
      // heading-like line without its space.
      {"Some text\n[b]: https://example.com/b" + table + "A [b][] here.",
       {"[b]: https://example.com/b", "A [b][] here."},
       {}},
      {"```\n[c]: https://example.com/c\n```" + table + "A [c][] here.",
       {"[c]: https://example.com/c", "A [c][] here."},
       {}},
      {"#x\n[e]: https://example.com/e" + table + "An [e][] here.", {"An [e][] here."}, {}},
      // Footnotes print as written on both sides.
      {"A claim[^1]." + table + "[^1]: https://example.com/note",
       {"A claim[^1].", "[^1]: https://example.com/note"},
       {"\\["}},
  };
  for (const auto& c : cases) {
    // Wide enough that no expected sentence is wrapped, which would break the substring search.
    std::string out = plain(RenderMarkdownWithWidth(c.markdown, 100));
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    for (const auto& s : c.hidden) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
  }
  // Definitions left alone after a table add no blank lines.
  std::string out = RenderMarkdownWithWidth(
      "See [site][]." + table + "[site]: https://example.com/site\n\n[x]: /x", 60);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back(), '\n');
  // The last line must be the table's bottom border: the segment after it holds only definitions
  // and must leave no trace.
  EXPECT_EQ(plain(out).substr(plain(out).rfind('\n') + 1).rfind("└", 0), 0u) << plain(out);
}

TEST(RenderMarkdown, ConcurrentCallersShareTheCachedRenderers) {
  const std::string text =
      "# Title\n\nA paragraph with **bold** and a list:\n\n- one\n- two\n\n| a | b |\n|---|---|\n"
      "| 1 | 2 |\n\n```go\nfunc f() {}\n```";
  // Widths new to the cache, asked for by every thread at once.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // t is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (int w = 141; w < 149; ++w) got[t].push_back(RenderMarkdownWithWidth(text, w));
    });
  }
  // All threads must end before their results are read below.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    // Five rounds of eight widths.
    ASSERT_EQ(got[t].size(), 40u);
    // The position gives the width back: entry 11 is the fourth width of the second round, 141 +
    // 11 % 8 = 144. The expected text is rendered on this thread, now from the filled cache.
    for (size_t i = 0; i < got[t].size(); ++i)
      EXPECT_EQ(got[t][i], RenderMarkdownWithWidth(text, 141 + static_cast<int>(i % 8)))
          << t << " " << i;
  }
}

TEST(Segments, TablesCodeAndPlainTextAreCutApart) {
  struct tc {
    const char* text;
    std::vector<std::string> kinds;  // "t" table, "c" code, "p" plain
  };
  const tc cases[] = {
      {"intro\n| a | b |\n|---|---|\n| 1 | 2 |\noutro", {"p", "t", "p"}},
      {"| a |\n|---|\n| 1 |", {"p"}},            // one column: the renderer's
      {"| a | b |\n|--|--|\n| 1 | 2 |", {"p"}},  // two dashes are no separator
      {"text\n```py\nx\n```\nmore", {"p", "c", "p"}},
      {"~~~\nopen to the end\n| a | b |\n|---|---|", {"c"}},
      {"  ```\n  indented fence\n  ```", {"c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kinds;
    for (const auto& s : SplitMarkdownSegments(c.text))
      kinds.push_back(s.table ? "t" : s.code ? "c" : "p");
    // Compares kinds in order, so a segment that is missing, added or out of place fails the case.
    EXPECT_EQ(kinds, c.kinds) << c.text;
  }
  // A table and paragraphs are drawn apart, one blank line between.
  auto out =
      lines(plain(RenderMarkdownWithWidth("intro\n| a | b |\n|---|---|\n| 1 | 2 |\noutro", 40)));
  // One line of text, a blank, five lines of table, a blank and one line of text make nine.
  ASSERT_GE(out.size(), 9u);
  // The two spaces are the document margin of CustomDarkStyle; the table below starts at the first
  // column.
  EXPECT_EQ(out[0], "  intro");
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2].rfind("┌", 0), 0u);
  EXPECT_EQ(out[out.size() - 2], "");
  EXPECT_EQ(out.back(), "  outro");
}

TEST(Segments, CompactTablesAreUnfoldedOnlyWhenTheyAddUp) {
  struct tc {
    const char* line;
    const char* want;
  };
  // The first line has eight cells, two headers, two separators and four values, which make two
  // body rows. The refused lines must come back exactly as given: too few pipes, three values for
  // two columns, one header for two separators, or text before the first pipe.
  const tc cases[] = {
      {"| A | B | --- | --- | 1 | 2 | 3 | 4 |", "| A | B |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |"},
      {"| A | B | --- | --- |", "| A | B | --- | --- |"},                          // five pipes
      {"| A | B | --- | --- | 1 | 2 | 3 |", "| A | B | --- | --- | 1 | 2 | 3 |"},  // 3 by 2
      {"| A | --- | --- | 1 | 2 | 3 |",
       "| A | --- | --- | 1 | 2 | 3 |"},  // one header, two separators
      {"| A | B | C | :--- | :---: | ---: | x | y | z |",
       "| A | B | C |\n| :--- | :---: | ---: |\n| x | y | z |"},
      {"text | A | B | --- | --- | 1 | 2 |",
       "text | A | B | --- | --- | 1 | 2 |"},  // no leading pipe
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCompactMarkdownTables(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace vantrel::tui
