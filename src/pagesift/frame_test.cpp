// The shared frame: reader choice, error texts, page and line selection as
// the readers apply it, and the text cleaner.
#include <gtest/gtest.h>

#include "pagesift/internal.h"
#include "pagesift/pagesift.h"
#include "pagesift/test_support.h"

namespace vantrel::pagesift {
namespace {

using testsupport::TempDir;

std::vector<int> pageNumbers(const DocumentResult& r) {
  std::vector<int> out;
  for (const auto& p : r.Pages) out.push_back(p.PageNumber);
  return out;
}

TEST(ReaderChoiceTest, ExtensionsPickReadersAndMissingFilesComeFirst) {
  TempDir dir;
  // Extensions match in any case. The "gone.doc" row fixes the order of checks: its extension is
  // unsupported too, but the missing file is reported first.
  struct Case {
    std::string name;  // written in the folder unless missing
    bool missing;
    std::string want;  // error text after "<op>: <path>: ", or "" for a read
  } cases[] = {
      {"notes.TXT", false, ""},
      {"notes.Markdown", false, ""},
      {"report.doc", false, "unsupported file format"},
      {"sheet.xls", false, "unsupported file format"},
      {"slides.ppt", false, "unsupported file format"},
      {"page.html", false, "unsupported file format"},
      {"README", false, "unsupported file format"},
      {"v1.2/README", false, "unsupported file format"},  // a dotted folder gives no extension
      {"gone.doc", true, "file not found"},
      {"gone.txt", true, "file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir.path() / c.name).string();
    if (!c.missing) dir.Write(c.name, "hello\n");
    for (std::string op : {"ReadDocument", "ReadDocumentWithConfig"}) {
      // The two calls return different result types; mapping the value away leaves a Status that
      // one set of checks can serve.
      Status st = op == "ReadDocument"
                      ? Status(ReadDocument(path).map([](auto&&) {}))
                      : Status(ReadDocumentWithConfig(path, nullptr).map([](auto&&) {}));
      if (c.want.empty()) {
        EXPECT_TRUE(st) << st.error().Message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), op + ": " + path + ": " + c.want);
      }
    }
  }
  // A Word document's extension in capitals still reaches the Word reader,
  // which then refuses a file that is no archive.
  std::string docx = dir.Write("LETTER.DOCX", "not a zip");
  auto r = ReadDocument(docx);
  ASSERT_FALSE(r);
  // Once a reader has been chosen, the error carries that reader's operation name instead of
  // ReadDocument.
  EXPECT_EQ(r.error().Message(), "DocxReader.ReadText: " + docx + ": failed to open file");
  // So does a workbook's, to the workbook reader.
  std::string book = dir.Write("BOOK.XLSX", "hello\n");
  r = ReadDocument(book);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "XlsxReader.ReadText: " + book + ": failed to open file");
  EXPECT_TRUE(r.error().Is(kFailedToOpen));
}

TEST(ReaderChoiceTest, ErrorTextsHaveAShortFormWithoutPath) {
  auto r = ReadDocument("");
  ASSERT_FALSE(r);
  // With an empty path the message drops the path together with its separator.
  EXPECT_EQ(r.error().Message(), "ReadDocument: file not found");
  EXPECT_TRUE(r.error().Is(kFileNotFound));
  EXPECT_EQ(NewError("CsvReader.ReadText", "/x.csv", kFailedToOpen).Message(),
            "CsvReader.ReadText: /x.csv: failed to open file");
  // Wrapping no cause gives no error, so a caller can wrap unconditionally.
  EXPECT_FALSE(WrapError("Op", "/x", nullptr));
  EXPECT_EQ(WrapError("Op", "", &kSheetNotFound)->Message(), "Op: sheet not found");
}

TEST(SelectionTest, PagesOfAPagedDocument) {
  TempDir dir;
  std::string pdf = dir.Write("five.pdf", testsupport::MakePdf({"p0", "p1", "p2", "p3", "p4"}));
  // Page numbers start at 0. Indexes and ranges are united, then cut to the pages that exist: -3
  // to 1 leaves 0 and 1. If nothing is left, the whole document is read. Page configs differ: when
  // they name only pages outside the document, no page is read.
  struct Case {
    const char* name;
    ReadConfig cfg;
    std::vector<int> want;
  } cases[] = {
      {"empty config", NewReadConfig(), {0, 1, 2, 3, 4}},
      {"range reaching below zero", NewReadConfig().WithPageRange(-3, 1), {0, 1}},
      {"reversed range adds nothing", NewReadConfig().WithPageRange(4, 2).WithPages({3}), {3}},
      {"only outside pages read all",
       NewReadConfig().WithPages({7, -1}).WithPageRange(9, 12),
       {0, 1, 2, 3, 4}},
      {"indexes and ranges merge once each",
       NewReadConfig().WithPages({4, 1, 1}).WithPageRange(0, 1),
       {0, 1, 4}},
      {"open end", NewReadConfig().WithPageRange(3, 2147483647), {3, 4}},
      {"page configs outside read nothing",
       NewReadConfig().AddPageLines(5, {0}).AddPageLines(-1, {0}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadDocumentWithConfig(pdf, &c.cfg);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(pageNumbers(*r), c.want);
    // The total is that of the document, whatever was selected; TotalLines, in the next test,
    // counts only the selected lines.
    EXPECT_EQ(r->TotalPages, 5);
    if (c.want.empty()) {
      EXPECT_EQ(r->Content, "");
    }
  }
  // A null config reads the same pages as an empty one.
  auto all = ReadDocumentWithConfig(pdf, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(pageNumbers(*all), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SelectionTest, LinesOfASinglePageDocument) {
  TempDir dir;
  std::string txt = dir.Write("five.txt", "l0\nl1\nl2\nl3\nl4");
  // Invalid selectors and valid ones that miss behave differently. Line -2 and the range 3 to 1
  // are discarded, which leaves no selection and reads all, while 9 to 20 is a real selection that
  // matches none of the five lines. A config for page 0 also overrides the general line selection:
  // in the last case its own set is empty, so all lines are read despite WithLines({0}).
  struct Case {
    const char* name;
    ReadConfig cfg;
    std::vector<std::string> want;
  } cases[] = {
      {"range past the end", NewReadConfig().WithLineRange(3, 2147483647), {"l3", "l4"}},
      {"range starting past the end", NewReadConfig().WithLineRange(9, 20), {}},
      {"negative and reversed read all",
       NewReadConfig().WithLines({-2}).WithLineRange(3, 1),
       {"l0", "l1", "l2", "l3", "l4"}},
      {"page order, each once",
       NewReadConfig().WithLines({4, 0, 4}).WithLineRange(0, 1),
       {"l0", "l1", "l4"}},
      {"a page selection never drops the single page",
       NewReadConfig().WithPages({3}).WithLines({2}),
       {"l2"}},
      {"no config for page 0", NewReadConfig().AddPageLines(1, {0}), {}},
      {"first config for page 0 counts",
       NewReadConfig().AddPageLines(0, {1}).AddPageLines(0, {2}),
       {"l1"}},
      {"page config with an empty set reads all",
       NewReadConfig().AddPageConfig(0, {-1}, {}).WithLines({0}),
       {"l0", "l1", "l2", "l3", "l4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadDocumentWithConfig(txt, &c.cfg);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Pages.size(), 1u);  // the page record is there even with no line
    EXPECT_EQ(r->Pages[0].PageNumber, 0);
    EXPECT_EQ(r->Pages[0].Lines, c.want);
    EXPECT_EQ(r->Pages[0].TotalLines, static_cast<int>(c.want.size()));
    EXPECT_EQ(r->TotalLines, static_cast<int>(c.want.size()));
    EXPECT_EQ(r->TotalPages, 1);
    // Line feeds stand between lines only, so the expected content has none at its end.
    std::string joined;
    for (size_t i = 0; i < c.want.size(); ++i) joined += (i ? "\n" : "") + c.want[i];
    EXPECT_EQ(r->Content, joined);
  }
}

TEST(SelectionTest, PagedFormatsTakeTheLastConfigOfAPage) {
  TempDir dir;
  // Each page's text is its line, an empty line (the extractor's paragraph end).
  std::string pdf = dir.Write("two.pdf", testsupport::MakePdf({"alpha", "beta"}));
  ReadConfig cfg = NewReadConfig().AddPageLines(1, {1}).AddPageLines(1, {0});
  auto r = ReadDocumentWithConfig(pdf, &cfg);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Pages.size(), 1u);
  EXPECT_EQ(r->Pages[0].PageNumber, 1);
  EXPECT_EQ(r->Pages[0].Lines, std::vector<std::string>{"beta"});
  // The marker follows the page's text and shows the page number counted from 0.
  EXPECT_EQ(r->Content, "beta\n\n--- 第 1 页 ---\n\n");
}

TEST(SelectionTest, LongRangesStayIntervals) {
  // Adjacent ranges join: 0 to 2 and 3 to 2147483647 become one span, which swallows 5 and 7, and
  // the negative range is dropped. Keeping spans avoids listing some two billion line numbers.
  detail::LineFilter f =
      detail::lineFilterOf(Selector{{5, 7}, {{0, 2}, {3, 2147483647}, {-9, -1}}});
  ASSERT_FALSE(f.readAll);
  // The bounds are 64-bit, so one past the largest int can still be computed without overflow.
  EXPECT_EQ(f.spans, (std::vector<std::pair<int64_t, int64_t>>{{0, 2147483647}}));
  detail::LineFilter g = detail::lineFilterOf(Selector{{9}, {{2, 4}, {4, 6}}});
  EXPECT_EQ(g.spans, (std::vector<std::pair<int64_t, int64_t>>{{2, 6}, {9, 9}}));
  // Both ends of a span are inside it, so the probes sit on the edges and just beyond them.
  for (auto [i, in] :
       {std::pair{1, false}, {2, true}, {6, true}, {7, false}, {9, true}, {10, false}}) {
    EXPECT_EQ(g.contains(i), in) << i;
  }
}

TEST(TextCleanerTest, DefaultAndVariants) {
  // The cleaner's last field is how many empty lines in a row survive between text: 2 cuts three
  // to two, and -1 keeps them all. Empty lines at the start and end go even then. The default
  // keeps one. With the three flags off, blanks, tabs and the control character stay, but the
  // final line feed is still dropped.
  struct Case {
    const char* name;
    TextCleaner cleaner;
    std::string in, want;
  } cases[] = {
      {"CRLF example", DefaultTextCleaner(), "a\r\n\r\n\r\n  b  c\r\n", "a\n\nb c"},
      {"blank lines only", DefaultTextCleaner(), " \n\t\n\r\n", ""},
      {"ideographic space vanishes", DefaultTextCleaner(), "你好\u3000世界", "你好世界"},
      {"tab between words", DefaultTextCleaner(), "one\ttwo", "one two"},
      {"no-break space, zero width and BOM", DefaultTextCleaner(), "\uFEFFa\u00A0b\u200Bc", "abc"},
      {"invalid UTF-8 becomes U+FFFD", DefaultTextCleaner(), "x\xFFy", "x\uFFFDy"},
      {"lone CR is a line end", DefaultTextCleaner(), "a\rb", "a\nb"},
      {"keep every empty line inside", TextCleaner{true, true, true, -1}, "\n\na\n\n\nb\n\n",
       "a\n\n\nb"},
      {"keep none", TextCleaner{true, true, true, 0}, "a\n\n\nb", "a\nb"},
      {"below -1 keeps none", TextCleaner{true, true, true, -5}, "a\n\nb", "a\nb"},
      {"two in a row", TextCleaner{true, true, true, 2}, "a\n\n\n\nb", "a\n\n\nb"},
      {"flags off", TextCleaner{false, false, false, -1}, "  a\t\tb \x01\n", "  a\t\tb \x01"},
      {"empty", DefaultTextCleaner(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cleaner.Clean(c.in), c.want) << c.name;
  }
  // Cleaning a document rewrites its content only; the path and metadata stay as they were.
  Document doc{"p", " x \n\n\n y ", {{"k", "v"}}};
  doc.CleanContent();
  EXPECT_EQ(doc.Content, "x\n\ny");
  EXPECT_EQ(doc.FilePath, "p");
  EXPECT_EQ(doc.Metadata.at("k"), "v");
}

// The size is checked ahead of the format. An unreadable archive such as the LETTER.DOCX above
// fails to open, whereas the oversized docx here, no archive either, fails to read.
TEST(ReaderChoiceTest, FilesPastTheSizeBoundFailToRead) {
  TempDir dir;
  for (const char* name : {"huge.txt", "huge.csv", "huge.pdf", "huge.docx", "huge.pptx"}) {
    std::string path = dir.Write(name, "");
    // Sparse: the size is there without the bytes.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(kMaxFileBytes) + 1);
    auto r = ReadDocument(path);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(kFailedToRead)) << r.error().Message();
  }
}

}  // namespace
}  // namespace vantrel::pagesift
