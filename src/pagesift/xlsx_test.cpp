/*
 * Checks the workbook reader against real files that a Python script writes once for the whole
 * suite. The tests share those files through a static folder and read them as plain text, as pages
 * chosen by a config, as metadata and as cell grids. A second workbook without core properties
 * shows which metadata keys depend on them. Expected values follow directly from the cells in the
 * script, so a change there has to be carried through the tests.
 */
#include <gtest/gtest.h>

#include "pagesift/pagesift.h"
#include "platform/ooxml/test_support.h"

namespace vantrel::pagesift {
namespace {

namespace ts = platform::ooxml::testsupport;

// Three sheets written by openpyxl: Sheet1 with rows 1 and 3 (row 2 empty,
// row 3 with a gap and a line break), Data with four rows, Last with one;
// Data is active. A copy without core properties beside it.
class XlsxReaderTest : public ::testing::Test {
 protected:
  // Runs once before the first test, and dir_ has to be set first because book() and bare() build
  // their paths from it. The script saves the workbook to the first path, then copies its zip
  // entries to the second, leaving out docProps/core.xml. Setting wb.active to 1 picks the second
  // sheet, as openpyxl counts from 0.
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir();
    ts::Python(R"(
import zipfile
wb = openpyxl.Workbook()
s = wb.active
s['A1'] = 'a'
s['B1'] = 1
s['A3'] = 'x'
s['C3'] = 'two\nlines'
d = wb.create_sheet('Data')
for r in range(4):
    d.append(['d%d' % r])
wb.create_sheet('Last')['B1'] = 'z'
wb.active = 1
wb.properties.title = 'Book'
wb.properties.creator = 'me'
wb.save(sys.argv[1])
zin = zipfile.ZipFile(sys.argv[1])
zout = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    if item.filename != 'docProps/core.xml':
        zout.writestr(item, zin.read(item.filename))
zout.close()
)",
               {book(), bare()});
  }
  // Frees the folder object once the last test is done; the tests themselves share it and must not
  // delete it.
  static void TearDownTestSuite() { delete dir_; }
  static std::string book() { return (dir_->path() / "book.xlsx").string(); }
  static std::string bare() { return (dir_->path() / "bare.xlsx").string(); }
  // Static because the suite's set-up and tear-down are static and gtest builds a new fixture
  // object for each test.
  static ts::TempDir* dir_;
  const XlsxReader reader_;
};
ts::TempDir* XlsxReaderTest::dir_ = nullptr;

// Sheet has no line for its empty row 2, and the label jumps from 1 to 3. The gaps at B3 and at A1
// of Last show up as empty text beside a separator.
TEST_F(XlsxReaderTest, TextLabelsCountFromOne) {
  auto text = reader_.ReadText(book());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "\n=== 工作表: Sheet ===\n\n第 1 行: a | 1\n第 3 行: x |  | two\nlines\n\n"
            "\n=== 工作表: Data ===\n\n第 1 行: d0\n第 2 行: d1\n第 3 行: d2\n第 4 行: d3\n\n"
            "\n=== 工作表: Last ===\n\n第 1 行:  | z\n\n");
}

TEST_F(XlsxReaderTest, PagesAreSheetsAndLinesRows) {
  auto all = reader_.ReadWithConfig(book(), nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->TotalPages, 3);
  // Two filled rows in Sheet, four in Data and one in Last make 7; the empty row isn't counted.
  EXPECT_EQ(all->TotalLines, 7);
  ASSERT_EQ(all->Pages.size(), 3u);
  EXPECT_EQ(all->Pages[0].Lines,
            (std::vector<std::string>{"Row 0: a | 1", "Row 2: x |  | two\nlines"}));
  EXPECT_EQ(all->Pages[1].PageName, "Data");
  // A cell's line break stays inside its line.
  EXPECT_GT(std::count(all->Content.begin(), all->Content.end(), '\n'), all->TotalLines);
  ASSERT_TRUE(all->Metadata);
  EXPECT_EQ(all->Metadata->at("sheets"), "Sheet, Data, Last");

  struct Case {
    const char* name;
    ReadConfig config;
    std::vector<int> pages;
    std::vector<std::vector<std::string>> lines;
  } cases[] = {
      {"configs keep their order",
       NewReadConfig().AddPageLines(2, {0}).AddPageLines(0, {1}),
       {2, 0},
       {{"Row 0:  | z"}, {"Row 2: x |  | two\nlines"}}},
      {"a repeated config reads twice with the later lines",
       NewReadConfig().AddPageLines(1, {0}).AddPageLineRange(1, 2, 3),
       {1, 1},
       {{"Row 2: d2", "Row 3: d3"}, {"Row 2: d2", "Row 3: d3"}}},
      {"a config past the last sheet", NewReadConfig().AddPageLines(5, {0}), {}, {}},
      {"a reversed range reads every line",
       NewReadConfig().WithPages({1}).WithLineRange(3, 1),
       {1},
       {{"Row 0: d0", "Row 1: d1", "Row 2: d2", "Row 3: d3"}}},
      {"sheet names in workbook order",
       NewReadConfig().WithSheetNames({"Last", "Sheet"}),
       {0, 2},
       {{"Row 0: a | 1", "Row 2: x |  | two\nlines"}, {"Row 0:  | z"}}},
      {"a page range with a line choice",
       NewReadConfig().WithPageRange(1, 9).WithLines({1}),
       {1, 2},
       {{"Row 1: d1"}, {}}},
  };
  for (const auto& c : cases) {
    auto r = reader_.ReadWithConfig(book(), &c.config);
    ASSERT_TRUE(r) << c.name;
    std::vector<int> pages;
    std::vector<std::vector<std::string>> lines;
    // Summed from the pages returned, so the document's total must follow the line choice as well
    // as the page choice.
    int total = 0;
    for (const auto& p : r->Pages) {
      pages.push_back(p.PageNumber);
      lines.push_back(p.Lines);
      total += p.TotalLines;
    }
    EXPECT_EQ(pages, c.pages) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(r->TotalLines, total) << c.name;
    // With no page chosen not even a sheet heading may be written.
    if (c.pages.empty()) {
      EXPECT_EQ(r->Content, "") << c.name;
    }
  }
}

TEST_F(XlsxReaderTest, MetadataAndErrors) {
  auto meta = reader_.GetMetadata(book());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("title"), "Book");
  EXPECT_EQ(meta->at("creator"), "me");
  // The script sets no subject, yet the key is there with an empty value because the core
  // properties exist.
  EXPECT_EQ(meta->at("subject"), "");
  EXPECT_FALSE(meta->at("created").empty());
  EXPECT_EQ(meta->at("sheet_count"), "3");
  EXPECT_EQ(meta->at("active_sheet"), "Data");
  // Eight core properties plus the sheet names, their count and the active sheet make 11.
  EXPECT_EQ(meta->size(), 11u);
  auto bareMeta = reader_.GetMetadata(bare());
  ASSERT_TRUE(bareMeta);
  EXPECT_EQ(
      *bareMeta,
      (Metadata{{"active_sheet", "Data"}, {"sheet_count", "3"}, {"sheets", "Sheet, Data, Last"}}));

  // The name is given in lowercase and still finds Sheet. The grid keeps row positions, so the
  // empty row 2 appears as {}, and rows aren't padded to equal length.
  auto grid = reader_.GetSheetData(book(), "sheet");
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid,
            (std::vector<std::vector<std::string>>{{"a", "1"}, {}, {"x", "", "two\nlines"}}));
  auto missing = reader_.GetSheetData(book(), "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "XlsxReader.GetSheetData: " + book() + ": sheet not found");
  // Last has text in B1 alone, so its row starts with an empty string for column A.
  auto every = reader_.GetAllSheetsData(book());
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 3u);
  EXPECT_EQ(every->at("Last"), (std::vector<std::vector<std::string>>{{"", "z"}}));

  // The file has the right extension but isn't a zip archive, so the failure comes from opening
  // the workbook and not from reading a sheet.
  const std::string junk = dir_->Write("junk.xlsx", "not a zip");
  auto r = reader_.ReadWithConfig(junk, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "XlsxReader.ReadWithConfig: " + junk + ": failed to open file");
  EXPECT_TRUE(r.error().Is(kFailedToOpen));

  // The entry points reach this reader for any letter case of the extension.
  const std::string upper = (dir_->path() / "UPPER.XLSX").string();
  std::filesystem::copy_file(book(), upper);
  auto doc = ReadDocument(upper);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Metadata.at("sheets"), "Sheet, Data, Last");
}

}  // namespace
}  // namespace vantrel::pagesift
