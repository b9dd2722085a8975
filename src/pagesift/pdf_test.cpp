// The PDF reader over hand-written files and over a paper made by LibreOffice,
// checked against poppler's own command-line tools.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pagesift/internal.h"
#include "pagesift/pagesift.h"
#include "pagesift/test_support.h"

namespace vantrel::pagesift {
namespace {

using testsupport::TempDir;

// Runs of white space as one blank, none at the ends.
std::string normalized(std::string_view s) {
  std::string out;
  // A blank is only noted here and written once a later character needs it, so runs collapse and a
  // trailing run is dropped. " a \n b " comes out as "a b".
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // The empty check keeps a leading run from turning into a blank at the front.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

TEST(PdfReaderTest, BrokenPageIsSkippedAndInfoIsPrinted) {
  TempDir dir;
  // The last argument makes page 2 the broken one: its /Contents is the number 5 instead of a
  // reference. The info strings cover a UTF-16 hex string with a byte order mark, escaped
  // parentheses, octal 200 (byte 0x80, a bullet in PDFDocEncoding) and octal 237, a byte that
  // encoding leaves undefined.
  std::string path = dir.Write(
      "broken.pdf",
      testsupport::MakePdf({"First page", "Second page", "Third page"},
                           {{"Title", "<FEFF00510075006100720074006500720020201C0052201D>"},
                            {"Author", "(Ann \\(x\\) \"q\")"},
                            {"Subject", "(\\200 dot)"},
                            {"Creator", "(\\237\\001)"}},
                           2));
  // poppler builds no page once one of the tree fails, so pages 2 and 3 are
  // both left out; each skipped page leaves no marker and no record.
  auto text = PdfReader().ReadText(path);
  ASSERT_TRUE(text) << text.error().Message();
  // ReadText numbers its markers from 1, while ReadWithConfig below numbers the same page 0.
  EXPECT_EQ(*text, "First page\n\n\n\n--- 第 1 页 ---\n\n");
  auto r = PdfReader().ReadWithConfig(path, nullptr);
  ASSERT_TRUE(r);
  // The total is the document's own page count, so it stays 3 although only one page yields a
  // record.
  EXPECT_EQ(r->TotalPages, 3);
  ASSERT_EQ(r->Pages.size(), 1u);
  EXPECT_EQ(r->Pages[0].PageNumber, 0);
  EXPECT_EQ(r->Pages[0].Lines, (std::vector<std::string>{"First page", "", ""}));
  // Each of the three lines ends in a newline, and the marker brings one more in front, which
  // makes the four newlines before the dashes.
  EXPECT_EQ(r->Content, "First page\n\n\n\n--- 第 0 页 ---\n\n");
  EXPECT_EQ(r->TotalLines, 3);
  ASSERT_TRUE(r->Metadata);
  // Values are compared in printed form, with quotes and escapes. The undefined byte in the
  // creator makes the whole string print as its bytes, while the page count is a bare number.
  EXPECT_EQ(*r->Metadata, (Metadata{{"title", "\"Quarter “R”\""},
                                    {"author", "\"Ann (x) \\\"q\\\"\""},
                                    {"subject", "\"• dot\""},
                                    {"creator", "\"\\x9f\\x01\""},
                                    {"pages", "3"}}));
}

TEST(PdfReaderTest, PagesAndMarkersCountFromOneAndFromZero) {
  TempDir dir;
  std::string path = dir.Write("three.pdf", testsupport::MakePdf({"One", "Two", "Three"}));
  auto text = ReadDocument(path);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Content,
            "One\n\n\n\n--- 第 1 页 ---\n\nTwo\n\n\n\n--- 第 2 页 ---\n\nThree\n\n\n\n--- 第 3 页 "
            "---\n\n");
  EXPECT_EQ(text->Metadata, (Metadata{{"pages", "3"}}));  // no information dictionary
  // Page numbers in a config count from zero, so the range 1 to 1 picks "Two".
  ReadConfig second = NewReadConfig().WithPageRange(1, 1);
  auto r = ReadDocumentWithConfig(path, &second);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Pages.size(), 1u);
  EXPECT_EQ(r->Pages[0].PageNumber, 1);
  EXPECT_EQ(r->Content, "Two\n\n\n\n--- 第 1 页 ---\n\n");
  // The marker stays when no line of the page is chosen.
  ReadConfig none = NewReadConfig().AddPageLineRange(2, 50, 60);
  // Naming page 2 in a page config also limits the result to that page: the markers of pages 0 and
  // 1 are absent.
  r = ReadDocumentWithConfig(path, &none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "\n--- 第 2 页 ---\n\n");
  EXPECT_EQ(r->TotalLines, 0);
}

TEST(PdfReaderTest, FilesThatAreNoPdfFailToOpen) {
  TempDir dir;
  for (const char* name : {"junk.pdf", "gone.pdf"}) {
    std::string path = (dir.path() / name).string();
    // Only junk.pdf is written; gone.pdf stays missing. The readers are called directly, so the
    // file check in ReadDocument doesn't run and both names must give the same open error.
    if (std::string(name) == "junk.pdf") dir.Write(name, "%PDF-1.4 but nothing else");
    // The map to nothing drops each result's value, so three calls with different result types fit
    // in one list of Status.
    for (auto [op, st] :
         {std::pair{"PdfReader.ReadText", Status(PdfReader().ReadText(path).map([](auto&&) {}))},
          {"PdfReader.GetMetadata", Status(PdfReader().GetMetadata(path).map([](auto&&) {}))},
          {"PdfReader.ReadWithConfig",
           Status(PdfReader().ReadWithConfig(path, nullptr).map([](auto&&) {}))}}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), std::string(op) + ": " + path + ": failed to open file");
    }
  }
}

TEST(PdfReaderTest, PrintedFormOfInfoStrings) {
  struct Case {
    std::u16string units;
    std::string want;
  } cases[] = {
      {u"Quarterly report", "\"Quarterly report\""},
      {u"\u4E2D\u6587\U0001F600", "\"中文😀\""},          // UTF-16 with a surrogate pair
      {u"tab\there \\ \"", "\"tab\\there \\\\ \\\"\""},  // escapes
      {{0x8D, 0x41, 0x8E, 0xA0}, "\"“A”€\""},            // PDFDocEncoding
      {{0x41, 0x7F}, "\"A\\x7f\""},                      // not PDFDocEncoding: the bytes
      {{0x2013, 0x00A0}, "\"–\u00A0\""},                 // a unit above 0xFF: UTF-16
  };
  // The units decide the decoding. With all of them at or below 0xFF they are read as
  // PDFDocEncoding, where 0xA0 is the euro sign; next to 0x2013 the same 0xA0 stays a no-break
  // space.
  for (const auto& c : cases) EXPECT_EQ(detail::printedInfoString(c.units), c.want);
}

TEST(PdfReaderTest, LibreOfficePaperMatchesPdftotext) {
  TempDir dir;
  std::string body;
  // 140 lines are meant to overflow one page, which the check for at least two pages below
  // confirms.
  for (int i = 1; i <= 140; ++i)
    body += "Line " + std::to_string(i) + " of the paper, with some words.\n";
  std::string txt = dir.Write("paper.txt", body);
  std::string pdf = testsupport::Soffice(dir.path(), "pdf", txt, dir.path() / "out");
  auto info = testsupport::Run({"pdfinfo", pdf});
  ASSERT_TRUE(info.ok) << info.err;
  size_t at = info.out.find("Pages:");
  ASSERT_NE(at, std::string::npos);
  // The offset 6 is the length of "Pages:"; stoi skips the padding that follows it.
  const int pages = std::stoi(info.out.substr(at + 6));
  ASSERT_GE(pages, 2);

  auto r = ReadDocumentWithConfig(pdf, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TotalPages, pages);
  // This must stop the test on a mismatch, because the loop below indexes Pages up to this count.
  ASSERT_EQ(static_cast<int>(r->Pages.size()), pages);
  ASSERT_TRUE(r->Metadata);
  EXPECT_EQ(r->Metadata->at("pages"), std::to_string(pages));
  EXPECT_EQ(r->Metadata->count("producer"), 1u);
  // pdftotext counts pages from 1 and Pages is indexed from 0, hence n - 1 below.
  for (int n = 1; n <= pages; ++n) {
    auto want = testsupport::Run(
        {"pdftotext", "-f", std::to_string(n), "-l", std::to_string(n), "-enc", "UTF-8", pdf, "-"});
    ASSERT_TRUE(want.ok) << want.err;
    std::string got;
    for (const auto& l : r->Pages[n - 1].Lines) got += l + "\n";
    // Line breaks and spacing may differ between the two, so only the words and their order are
    // compared.
    EXPECT_EQ(normalized(got), normalized(want.out)) << "page " << n;
  }
  EXPECT_NE(r->Pages[0].Lines.at(0).find("Line 1 of the paper"), std::string::npos);
}

// The module is looked for in order; the first file present decides, and
// every failure says what was wrong with which file.
TEST(PdfModuleTest, FirstPresentCandidateDecides) {
  TempDir dir;
  const std::string missing = (dir.path() / "none" / detail::kPdfModuleFile).string();
  const std::string text = dir.Write("text.so", "not a shared object");
  Dl_info info{};
  // dladdr names the library that holds dlerror, which gives a loadable file on any system without
  // a fixed path.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlerror), &info), 0);
  const std::string other_library = info.dli_fname;  // a real library, not ours
  struct Case {
    std::vector<std::string> candidates;
    std::string error_holds;  // empty: loads
  } cases[] = {
      {{missing}, "vantrel_pdf.so not found (looked at " + missing + ")"},
      {{}, "vantrel_pdf.so not found"},
      {{text, VANTREL_PDF_MODULE_BUILD_PATH}, "PDF support unavailable: " + text},
      {{other_library}, other_library + " is not a matching vantrel_pdf module"},
      {{missing, VANTREL_PDF_MODULE_BUILD_PATH}, ""},
  };
  // In the third case the real module stands second, yet the load must fail: a present but
  // unloadable file ends the search. In the last case the first path doesn't exist, so the search
  // goes on and succeeds.
  for (const auto& c : cases) {
    auto api = detail::LoadPdfModule(c.candidates);
    if (c.error_holds.empty()) {
      ASSERT_TRUE(api) << api.error().Message();
      EXPECT_EQ((*api)->version, VANTREL_PDF_API_VERSION);
    } else {
      ASSERT_FALSE(api) << c.error_holds;
      // A substring is enough, since the loader's own wording may follow the file name.
      EXPECT_NE(api.error().Message().find(c.error_holds), std::string::npos)
          << api.error().Message();
    }
  }
}

}  // namespace
}  // namespace vantrel::pagesift
