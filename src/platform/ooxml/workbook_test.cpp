#include "platform/ooxml/workbook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <functional>
#include <limits>
#include <pugixml.hpp>
#include <sstream>
#include <variant>

#include "platform/ooxml/cells.h"
#include "platform/ooxml/test_support.h"

namespace vantrel::platform::ooxml {
namespace {

namespace ts = testsupport;
namespace stdfs = std::filesystem;

std::map<std::string, std::string> storedBytes(const std::string& file);

TEST(Names, CellsColumnsAndSheets) {
  struct Cell {
    const char* name;
    int col, row;  // 0 0: refused
  } cells[] = {{"A1", 1, 1},   {"b7", 2, 7},       {"$C$3", 3, 3},  {"XFD1048576", 16384, 1048576},
               {"XFE1", 0, 0}, {"A1048577", 0, 0}, {"1A", 0, 0},    {"A0", 0, 0},
               {"A01", 0, 0},  {"", 0, 0},         {"AAAA1", 0, 0}, {"A1B", 0, 0}};
  for (const auto& c : cells) {
    auto r = ParseCellName(c.name);
    if (c.col == 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->col, c.col) << c.name;
      EXPECT_EQ(r->row, c.row) << c.name;
    }
  }
  EXPECT_EQ(*ColumnNumber("aa"), 27);
  EXPECT_EQ(ColumnName(16384), "XFD");
  EXPECT_FALSE(ColumnNumber("1"));

  struct Sheet {
    std::string name;
    bool ok;
  } sheets[] = {
      {std::string(31, 'a'), true},
      {std::string(32, 'a'), false},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一", true},  // 31 units
      {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", false},  // 16 characters, 32 units
      {"'quoted", false},
      {"end'", false},
      {"mid'dle", true},
      {"", false},
  };
  for (const auto& s : sheets) EXPECT_EQ(static_cast<bool>(CheckSheetName(s.name)), s.ok) << s.name;
  for (char c : std::string(":\\/?*[]")) {
    EXPECT_FALSE(CheckSheetName(std::string("a") + c + "b")) << c;
  }
  struct Same {
    const char* a;
    const char* b;
    bool same;
  } same[] = {{"Data", "dATA", true},     {"Data", "Data2", false}, {"ÄRGER", "ärger", true},
              {"ΣΥΝΟΛΟ", "συνολο", true}, {"Отчёт", "ОТЧЁТ", true}, {"Łódź", "ŁÓDŹ", true},
              {"数据", "数据", true},     {"A", "a ", false}};
  for (const auto& c : same) EXPECT_EQ(SameSheetName(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(Package, BoundsAndBrokenArchives) {
  ts::TempDir dir;
  // A part of 4 MiB of zeros deflates to a few KiB: past a ratio of 100.
  const std::string bomb = (dir.path() / "bomb.xlsx").string();
  {
    int err = 0;
    zip_t* z = zip_open(bomb.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    static const std::string zeros(4 << 20, '\0');
    zip_file_add(z, "xl/big.xml", zip_source_buffer(z, zeros.data(), zeros.size(), 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  Limits small;
  small.ratioCheckBytes = 1 << 20;
  auto pkg = Package::Open(bomb, small);
  ASSERT_TRUE(pkg);
  auto part = (*pkg)->Read("xl/big.xml");
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().Is(kTooLarge));
  // Streamed, the part is held piece by piece and has a bound of its own.
  Limits streamed;
  streamed.maxStreamBytes = 1 << 20;
  auto pkg2 = Package::Open(bomb, streamed);
  ASSERT_TRUE(pkg2);
  auto src = (*pkg2)->Stream("xl/big.xml");
  ASSERT_TRUE(src);
  std::vector<char> buf(1 << 16);
  Result<size_t> got = size_t{1};
  while (got && *got > 0) got = (*src)(buf.data(), buf.size());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kTooLarge));
  small.maxFileBytes = 100;
  auto big = Package::Open(bomb, small);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kTooLarge));

  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"text.xlsx", "not a zip"}, {"empty.xlsx", ""}};
  for (const auto& c : cases) {
    auto wb = Workbook::Open(dir.Write(c.name, c.data));
    EXPECT_FALSE(wb) << c.name;
  }
  // A ZIP without a workbook part is no workbook.
  auto noWb = Workbook::Open(bomb);
  ASSERT_FALSE(noWb);
  EXPECT_NE(noWb.error().Message().find("not a workbook"), std::string::npos);
  EXPECT_FALSE(Workbook::Open(dir.path().string()));
}

// A saved archive holds every part as it was given: one set whole, one
// made piece by piece past the size deflated in one call (so it streams
// through zlib), one made from another part's present content, and the
// stored bytes of an untouched part copied as they were.
TEST(Package, SavedArchiveHoldsMadeParts) {
  ts::TempDir dir;
  auto pkg = Package::New();
  pkg->Set("a.xml", "<a>small</a>");
  std::string big;
  for (int64_t i = 0; big.size() < (size_t{6} << 20); ++i)
    big += fmt::format("<r n=\"{}\"/>", i * 7919);
  auto made = [](std::string text) -> SourceFactory {
    auto held = std::make_shared<const std::string>(std::move(text));
    return [held]() -> Result<ChunkSource> {
      auto pos = std::make_shared<size_t>(0);
      return ChunkSource([held, pos](char* buf, size_t cap) -> Result<size_t> {
        // Odd pieces, so no piece lines up with a buffer.
        const size_t n = std::min({cap, size_t{777}, held->size() - *pos});
        std::memcpy(buf, held->data() + *pos, n);
        *pos += n;
        return n;
      });
    };
  };
  pkg->SetSource("big.xml", made(big));
  auto before = pkg->Source("a.xml");
  ASSERT_TRUE(before);
  pkg->SetSource("b.xml", [before = *before]() -> Result<ChunkSource> { return before(); });
  const std::string first = (dir.path() / "first.zip").string();
  ASSERT_TRUE(pkg->SaveTo(first));
  auto parts = ts::ZipParts(first);
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["a.xml"], "<a>small</a>");
  EXPECT_EQ(parts["b.xml"], "<a>small</a>");
  EXPECT_EQ(parts["big.xml"], big);
  auto again = Package::Open(first);
  ASSERT_TRUE(again);
  (*again)->Set("a.xml", "<a>new</a>");
  const std::string second = (dir.path() / "second.zip").string();
  ASSERT_TRUE((*again)->SaveTo(second));
  auto was = storedBytes(first), now = storedBytes(second);
  EXPECT_EQ(now["big.xml"], was["big.xml"]);
  EXPECT_NE(now["a.xml"], was["a.xml"]);
  EXPECT_EQ(*(*again)->Read("big.xml"), big);
  // A maker that fails fails the save, and the file stays as it was.
  (*again)->SetSource("big.xml", []() -> Result<ChunkSource> {
    return ChunkSource([](char*, size_t) -> Result<size_t> { return Fail("broken"); });
  });
  const std::string kept = ts::ReadAll(second);
  EXPECT_FALSE((*again)->SaveTo(second));
  EXPECT_EQ(ts::ReadAll(second), kept);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator{}), 2)
      << "no temporary file left";
}

TEST(Workbook, SavedPartsAndFormulaRecalculation) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "w.xlsx").string();
  auto wb = Workbook::New();
  ASSERT_TRUE(wb->SetCellValue("Sheet1", "A1", 2.5));
  ASSERT_TRUE(wb->SetCellFormula("Sheet1", "B1", "=A1*2"));
  ASSERT_TRUE(wb->SaveAs(file));
  // The same model reads back what it holds before and after opening anew.
  EXPECT_EQ(*wb->GetCellValue("sheet1", "A1"), "2.5");
  auto again = Workbook::Open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->GetCellValue("Sheet1", "A1"), "2.5");
  EXPECT_EQ(*(*again)->GetCellValue("Sheet1", "B1"), "") << "no cached result to go stale";
  auto parts = ts::ZipParts(file);
  EXPECT_NE(parts["xl/workbook.xml"].find("fullCalcOnLoad=\"1\""), std::string::npos);
  EXPECT_NE(parts["xl/worksheets/sheet1.xml"].find("<c r=\"B1\"><f>A1*2</f></c>"),
            std::string::npos);
  // A value over the formula replaces it.
  ASSERT_TRUE((*again)->SetCellValue("Sheet1", "B1", std::string(" x ")));
  ASSERT_TRUE((*again)->Save());
  EXPECT_EQ(*(*again)->GetCellValue("Sheet1", "B1"), " x ");
  struct Refused {
    std::string path;
  } refused[] = {{(dir.path() / "w.csv").string()},
                 {(dir.path() / "noext").string()},
                 {(dir.path() / (std::string(200, 'a') + ".xlsx")).string()}};
  for (const auto& r : refused) EXPECT_FALSE(wb->SaveAs(r.path)) << r.path;
  EXPECT_TRUE(wb->SaveAs((dir.path() / "upper.XLSM").string()));

  // Saving through a link writes the file it names and keeps that file's mode.
  const std::filesystem::path real = dir.path() / "real.xlsx", link = dir.path() / "link.xlsx";
  ASSERT_TRUE(wb->SaveAs(real.string()));
  std::filesystem::permissions(
      real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(wb->SaveAs(link.string()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The csv LibreOffice makes of every sheet of the files after recalculating,
// by file stem and sheet name ("book-Sheet1").
std::map<std::string, std::string> recalculated(const ts::TempDir& dir,
                                                const std::vector<stdfs::path>& files) {
  const stdfs::path out = dir.path() / "csv";
  stdfs::create_directories(out);
  ts::Soffice(dir.path(),
              "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
              files, out);
  std::map<std::string, std::string> sheets;
  for (const auto& e : stdfs::directory_iterator(out)) {
    sheets[e.path().stem().string()] = ts::ReadAll(e.path());
  }
  return sheets;
}

TEST(Workbook, RenamedSheetKeepsEveryReference) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "refs.xlsx").string();
  ts::Python(R"(
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.formatting.rule import FormulaRule
wb = openpyxl.Workbook()
rep = wb.active
rep.title = 'Report'
data = wb.create_sheet('Data')
other = wb.create_sheet('Other')
for i, v in enumerate([2, 3, 5], 1):
    data.cell(i, 1, v)
data['B1'] = 'x'
other['A1'] = 10
rep['A1'] = '=Data!A1*2'
rep['A2'] = '=SUM(data!A1:A3)'
rep['A3'] = '=SUM(Data:Other!A1)'
rep['A4'] = '="Data!A1"'
rep['A5'] = '=SUM(Total)'
rep['A6'] = "='Data'!B1"
rep['A7'] = '=Other!A1'
wb.defined_names.append(DefinedName('Total', attr_text='Data!$A$1:$A$3'))
dv = DataValidation(type='list', formula1='Data!$A$1:$A$3')
rep.add_data_validation(dv)
dv.add('B1')
rep.conditional_formatting.add('A1', FormulaRule(formula=['Data!$A$1>1']))
wb.save(sys.argv[1])
)",
             {file});
  const std::string plain = (dir.path() / "plain.xlsx").string();
  stdfs::copy_file(file, plain);
  for (const auto& [path, name] :
       {std::pair{file, std::string("Bob's Data")}, std::pair{plain, std::string("Facts")}}) {
    auto wb = Workbook::Open(path);
    ASSERT_TRUE(wb) << wb.error().Message();
    auto renamed = (*wb)->RenameSheet("Data", name);
    ASSERT_TRUE(renamed) << renamed.error().Message();
    ASSERT_TRUE((*wb)->Save());
  }
  // Formulas elsewhere, the name, the validation and the format follow the
  // sheet; the string literal and other sheets' references stay.
  EXPECT_EQ(ts::Python(R"(
wb = openpyxl.load_workbook(sys.argv[1])
rep = wb['Report']
for r in range(1, 8):
    print(rep.cell(r, 1).value)
print(wb.defined_names['Total'].attr_text)
print(rep.data_validations.dataValidation[0].formula1)
for rng in rep.conditional_formatting:
    print(rng.rules[0].formula[0])
)",
                       {file}),
            "='Bob''s Data'!A1*2\n=SUM('Bob''s Data'!A1:A3)\n=SUM('Bob''s Data:Other'!A1)\n"
            "=\"Data!A1\"\n=SUM(Total)\n='Bob''s Data'!B1\n=Other!A1\n"
            "'Bob''s Data'!$A$1:$A$3\n'Bob''s Data'!$A$1:$A$3\n'Bob''s Data'!$A$1>1\n");
  // LibreOffice (7.4) reads no 3-D reference whose names are quoted, as
  // 'Bob''s Data:Other'!A1 is written: its #NAME? there is its own.
  auto sheets = recalculated(dir, {file, plain});
  EXPECT_EQ(sheets["refs-Report"], "4\n10\n#NAME?\nData!A1\n10\nx\n10\n");
  EXPECT_EQ(sheets["plain-Report"], "4\n10\n12\nData!A1\n10\nx\n10\n");
}

TEST(Workbook, CopiedSheetTakesItsPartsAlong) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "parts.xlsx").string();
  ts::Python(R"(
from openpyxl.comments import Comment
from openpyxl.drawing.image import Image
from openpyxl.chart import BarChart, Reference
from openpyxl.worksheet.table import Table
from PIL import Image as Pil
src = sys.argv[1].replace('parts.xlsx', 'dot.png')
Pil.new('RGB', (4, 4), 'red').save(src)
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Src'
ws.append(['Item', 'Qty'])
for row in [['a', 2], ['b', 3], ['c', 5]]:
    ws.append(row)
ws['D1'] = '=SUM(B2:B4)'
ws['A1'].comment = Comment('check this', 'Ann')
ws.add_image(Image(src), 'F2')
chart = BarChart()
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4), titles_from_data=True)
ws.add_chart(chart, 'F8')
ws.add_table(Table(displayName='Sales', ref='A1:B4'))
ws.page_setup.orientation = 'landscape'
ws.print_area = 'A1:B4'
wb.save(sys.argv[1])
)",
             {file});
  auto wb = Workbook::Open(file);
  ASSERT_TRUE(wb) << wb.error().Message();
  auto to = (*wb)->NewSheet("Dup");
  ASSERT_TRUE(to);
  auto copied = (*wb)->CopySheet(0, *to);
  ASSERT_TRUE(copied) << copied.error().Message();
  const auto before = ts::ZipParts(file);
  ASSERT_TRUE((*wb)->Save());

  // What openpyxl finds on each sheet, in the saved file and in the copy
  // LibreOffice writes of it.
  const std::string report = R"(
wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    tables = sorted((t.name, t.ref) for t in ws.tables.values())
    series = [s.val.numRef.f for c in ws._charts for s in c.series]
    print(ws.title, ws['A1'].comment.text.strip() if ws['A1'].comment else None, len(ws._images),
          series, tables, ws.page_setup.orientation, ws.print_area)
)";
  const std::string want =
      "Src check this 1 [\"'Src'!$B$2:$B$4\"] [('Sales', 'A1:B4')] landscape ['$A$1:$B$4']\n"
      "Dup check this 1 ['Dup!$B$2:$B$4'] [('Sales1', 'A1:B4')] landscape ['$A$1:$B$4']\n";
  EXPECT_EQ(ts::Python(report, {file}), want);
  // New parts beside the source's, each with its content type.
  auto parts = ts::ZipParts(file);
  std::vector<std::string> added;
  for (const auto& [name, data] : parts) {
    if (!before.count(name)) added.push_back(name);
  }
  // The picture is shared, not copied.
  EXPECT_EQ(added, (std::vector<std::string>{
                       "xl/charts/chart2.xml", "xl/comments/comment2.xml",
                       "xl/drawings/_rels/drawing2.xml.rels", "xl/drawings/commentsDrawing2.vml",
                       "xl/drawings/drawing2.xml", "xl/tables/table2.xml",
                       "xl/worksheets/_rels/sheet2.xml.rels", "xl/worksheets/sheet2.xml"}));
  for (const auto& part : added) {
    if (part.ends_with(".rels") || part.ends_with(".vml")) continue;
    EXPECT_NE(parts["[Content_Types].xml"].find("/" + part), std::string::npos) << part;
  }
  auto sheets = recalculated(dir, {file});
  EXPECT_EQ(sheets["parts-Dup"], sheets["parts-Src"]);
  EXPECT_EQ(sheets["parts-Dup"], "Item,Qty,,10\na,2,,\nb,3,,\nc,5,,\n");
  ts::Soffice(dir.path(), "xlsx", {file}, dir.path() / "lo");
  std::string lo = ts::Python(report, {(dir.path() / "lo" / "parts.xlsx").string()});
  EXPECT_NE(lo.find("Dup check this 1 ["), std::string::npos) << lo;

  // A part it can't copy (a form control here) stops the copy: nothing of
  // the source's parts is added.
  const std::string control = (dir.path() / "control.xlsx").string();
  auto in = ts::ZipParts(file);
  std::string& rels = in["xl/worksheets/_rels/sheet1.xml.rels"];
  rels.insert(
      rels.find("</Relationships>"),
      "<Relationship Id=\"rId99\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/ctrlProp\" Target=\"../ctrlProps/ctrlProp1.xml\"/>");
  in["xl/ctrlProps/ctrlProp1.xml"] = "<formControlPr objectType=\"CheckBox\"/>";
  ASSERT_TRUE(ts::WriteZipParts(control, in));
  auto cwb = Workbook::Open(control);
  ASSERT_TRUE(cwb) << cwb.error().Message();
  auto refused = (*cwb)->CopySheet(0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the sheet's ctrlProp part xl/ctrlProps/ctrlProp1.xml cannot be copied");
  ASSERT_TRUE((*cwb)->SaveAs((dir.path() / "after.xlsx").string()));
  auto after = ts::ZipParts(dir.path() / "after.xlsx");
  EXPECT_EQ(after.size(), in.size());
  EXPECT_EQ(after["xl/worksheets/sheet2.xml"], in["xl/worksheets/sheet2.xml"]);
}

// The stored (compressed) bytes of every entry, by name.
std::map<std::string, std::string> storedBytes(const std::string& file) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(static_cast<size_t>(st.comp_size), '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED)) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out[st.name] = std::move(data);
  }
  zip_close(z);
  return out;
}

// A part as a tree reader sees it: markup and comments aside, the same text.
std::string canonical(const std::string& xml) {
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// A sheet opened fresh is edited as a stream; one already held as a tree
// (a cell set to the value it has) is edited in the tree. Both give the
// same parts, for edits alone and in pairs, on a sheet with rows and cells
// that leave out their positions, a shared formula, comments, escaped text
// and every kind of part beside the cells. Untouched entries keep their
// stored bytes.
TEST(Workbook, StreamedAndTreeEditsAgree) {
  ts::TempDir dir;
  std::string data;
  for (int r = 1; r <= 12; ++r) {
    // Row 1 has no spans hint: setting A1 to hold the sheet as a tree drops it.
    const std::string row = r == 2   ? "<row>"
                            : r == 1 ? "<row r=\"1\">"
                                     : fmt::format("<row r=\"{}\" spans=\"1:6\">", r);
    std::string cells = fmt::format("<c r=\"A{0}\"><v>{0}</v></c>", r);
    cells += r == 1 ? "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B12\" si=\"0\">A1*2</f><v>2</v></c>"
                    : fmt::format("<c r=\"B{}\" t=\"n\"><f t=\"shared\" si=\"0\"/><v>0</v></c>", r);
    if (r == 3)
      cells += "<c t=\"inlineStr\"><is><t xml:space=\"preserve\"> a &amp; &lt;b&gt; </t></is></c>";
    if (r == 10) cells += "<c r=\"C10\" t=\"str\"><f>SUM(A8:A9)&amp;\"A5\"</f><v>17A5</v></c>";
    if (r == 11) cells += "<!-- a note --><c r=\"C11\"><f>A6+Other!A1</f></c><c r=\"F11\"/>";
    data += row + cells + "</row>\n";
  }
  const std::string sheet = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<dimension ref=\"A1:F12\"/><sheetViews><sheetView workbookViewId=\"0\">"
      "<selection activeCell=\"B9\" sqref=\"B9:C10\"/></sheetView></sheetViews>"
      "<cols><col min=\"2\" max=\"4\" width=\"12\" customWidth=\"1\"/></cols>\n"
      "<sheetData>\n{}</sheetData><autoFilter ref=\"A1:F12\"/>"
      "<mergeCells count=\"2\"><mergeCell ref=\"D8:E9\"/><mergeCell ref=\"A5:B6\"/></mergeCells>"
      "<conditionalFormatting sqref=\"A8:A10 C1\"><cfRule type=\"expression\" priority=\"1\">"
      "<formula>A8&gt;5</formula></cfRule></conditionalFormatting>"
      "<dataValidations count=\"1\"><dataValidation type=\"whole\" sqref=\"F2:F12\">"
      "<formula1>A1</formula1></dataValidation></dataValidations>"
      "<hyperlinks><hyperlink ref=\"F11\" location=\"Sheet1!A9\" display=\"x\"/></hyperlinks>"
      "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
      "footer=\"0.3\"/></worksheet>",
      data);
  const std::string base = (dir.path() / "base.xlsx").string();
  {
    auto wb = Workbook::New();
    ASSERT_TRUE(wb->NewSheet("Other"));
    ASSERT_TRUE(wb->SetCellFormula("Other", "A1", "SUM(Sheet1!A8:A9)"));
    ASSERT_TRUE(wb->SaveAs(base));
  }
  auto parts = ts::ZipParts(base);
  ASSERT_TRUE(parts.count("xl/worksheets/sheet1.xml"));
  parts["xl/worksheets/sheet1.xml"] = sheet;
  ASSERT_TRUE(ts::WriteZipParts(base, parts));
  struct Edit {
    bool columns;
    std::variant<int, std::string> at;
    int count;  // negative: removed
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  } cases[] = {
      {"rows 5-7 removed", {{false, 5, -3}}},
      {"4 rows at 2", {{false, 2, 4}}},
      {"2 columns at B", {{true, "B", 2}}},
      {"column A removed", {{true, "A", -1}}},
      {"columns C-E removed", {{true, "C", -3}}},
      {"every row removed", {{false, 1, -20}}},
      {"rows then columns", {{false, 3, 2}, {true, "B", -1}}},
      {"rows twice", {{false, 9, -2}, {false, 1, 1}}},
  };
  auto apply = [](Workbook& wb, const Edit& e) -> Status {
    if (!e.columns) {
      const int row = std::get<int>(e.at);
      return e.count > 0 ? wb.InsertRows("Sheet1", row, e.count)
                         : wb.RemoveRows("Sheet1", row, -e.count);
    }
    const std::string& col = std::get<std::string>(e.at);
    return e.count > 0 ? wb.InsertCols("Sheet1", col, e.count)
                       : wb.RemoveCols("Sheet1", col, -e.count);
  };
  const auto before = storedBytes(base);
  for (const auto& c : cases) {
    std::map<std::string, std::string> saved[2];
    for (int tree = 0; tree < 2; ++tree) {
      const std::string file = (dir.path() / fmt::format("{}.xlsx", tree)).string();
      stdfs::copy_file(base, file, stdfs::copy_options::overwrite_existing);
      auto wb = Workbook::Open(file);
      ASSERT_TRUE(wb);
      if (tree) {
        ASSERT_TRUE((*wb)->SetCellValue("Sheet1", "A1", 1.0));
      }
      for (const auto& e : c.edits) {
        auto st = apply(**wb, e);
        ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      }
      ASSERT_TRUE((*wb)->Save()) << c.name;
      saved[tree] = ts::ZipParts(file);
      if (!tree && &c == &cases[0]) {
        EXPECT_NE(saved[0]["xl/worksheets/sheet1.xml"].find("<!-- a note -->"), std::string::npos)
            << "streamed as written";
      }
      if (!tree) {
        auto after = storedBytes(file);
        for (const char* untouched : {"xl/styles.xml", "docProps/app.xml"}) {
          if (before.count(untouched)) {
            EXPECT_EQ(after[untouched], before.at(untouched)) << untouched;
          }
        }
      }
    }
    ASSERT_EQ(saved[0].size(), saved[1].size()) << c.name;
    for (const auto& [name, bytes] : saved[1]) {
      EXPECT_EQ(canonical(saved[0][name]), canonical(bytes)) << c.name << ": " << name;
    }
  }
  // The streamed sheet reads back at once, before and after saving.
  auto wb = Workbook::Open(base);
  ASSERT_TRUE(wb);
  ASSERT_TRUE((*wb)->RemoveRows("Sheet1", 1, 2));
  EXPECT_EQ(*(*wb)->GetCellValue("Sheet1", "A1"), "3");
  ASSERT_TRUE((*wb)->SetCellValue("Sheet1", "A2", std::string("x")));
  ASSERT_TRUE((*wb)->SaveAs((dir.path() / "mixed.xlsx").string()));
  auto mixed = Workbook::Open((dir.path() / "mixed.xlsx").string());
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*(*mixed)->GetCellValue("Sheet1", "A1"), "3");
  EXPECT_EQ(*(*mixed)->GetCellValue("Sheet1", "A2"), "x");
  EXPECT_EQ(*(*mixed)->GetCellValue("Sheet1", "A3"), "5");
}

// Many cells set on a sheet opened fresh go in as the part streams; on a
// sheet held as a tree, in the tree. Both give the same parts: new rows
// before, between and after the old ones, cells replaced keeping their
// style, a formula overwritten, the last of two writes to one place, every
// kind of value; a sheet whose data is one empty tag fills it.
// The cells of (name, value) items set in one call.
Workbook::ItemFailures setCells(Workbook& wb, std::string_view sheet,
                                const std::vector<std::pair<std::string, CellValue>>& items) {
  return wb.SetCellValues(sheet, items.size(), [&](size_t i, CellValue& value) {
    value = items[i].second;
    return std::string_view(items[i].first);
  });
}

TEST(Workbook, StreamedAndTreeCellWritesAgree) {
  ts::TempDir dir;
  const std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<dimension ref=\"B2:D6\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
      "<row r=\"3\" spans=\"2:4\"><c r=\"B3\" s=\"1\"><v>5</v></c><!-- x -->"
      "<c r=\"D3\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"4\" spans=\"2:4\" ht=\"20\" customHeight=\"1\"/>"
      "<row r=\"6\"><c r=\"C6\" t=\"str\"><f>B3*2</f><v>10</v></c><c r=\"D6\" s=\"1\"/></row>"
      "<row r=\"5000\"><c r=\"A5000\"><v>9</v></c></row>"
      "</sheetData></worksheet>";
  const std::string base = (dir.path() / "base.xlsx").string();
  {
    auto wb = Workbook::New();
    ASSERT_TRUE(wb->NewSheet("Empty"));
    ASSERT_TRUE(wb->SaveAs(base));
  }
  auto parts = ts::ZipParts(base);
  parts["xl/worksheets/sheet1.xml"] = sheet;
  std::string& empty = parts["xl/worksheets/sheet2.xml"];
  const size_t data = empty.find("<sheetData");
  ASSERT_NE(data, std::string::npos);
  empty.replace(data, empty.find('>', data) + 1 - data, "<sheetData/>");
  ASSERT_TRUE(ts::WriteZipParts(base, parts));
  std::vector<std::pair<std::string, CellValue>> items = {
      {"C3", 2.5},
      {"B3", std::string(" a & <b> ")},
      {"E9", true},
      {"A2", std::string("first")},
      {"C6", 7.0},
      {"B4", std::monostate{}},
      {"D3", std::string("x\ny\x01")},
      {"C3", 3.5},
      {"B5", false},
      {"bad", 1.0},
      {"F1", std::string("")},
      // New cells of every form: escaped, long and blank-edged text, numbers
      // written plainly, with an exponent or negative.
      {"B8", std::string("1 < 2 & 3")},
      {"D8", std::string(300, 'w')},
      {"E8", std::string(" edged\t")},
      {"F8", 1e-7},
      {"B10", 1e20},
      {"D10", -2.25},
  };
  // Enough new rows before the last old one, and in a sheet with no rows,
  // that they come out piece by piece (rows of two or three cells, so the
  // pieces made ahead end where a row does not); the latter given last row
  // first.
  // A batch this large is read in pieces side by side: the failures of
  // every piece come back, in the order of the items.
  for (int r = 7; r < 2200; ++r) {
    items.emplace_back(fmt::format("A{}", r), r * 0.5);
    items.emplace_back(fmt::format("C{}", r), fmt::format("row {}", r));
    if (r % 3 == 0) items.emplace_back(fmt::format("E{}", r), true);
    if (r == 1500) items.emplace_back("C0", 1.0);
  }
  items.emplace_back("G3", std::numeric_limits<double>::infinity());
  std::vector<std::pair<std::string, CellValue>> many;
  for (int r = 2000; r > 0; --r) many.emplace_back(fmt::format("B{}", r), static_cast<double>(r));
  many.emplace_back("A1", std::string("a"));
  std::map<std::string, std::string> saved[2];
  for (int tree = 0; tree < 2; ++tree) {
    const std::string file = (dir.path() / fmt::format("{}.xlsx", tree)).string();
    stdfs::copy_file(base, file, stdfs::copy_options::overwrite_existing);
    auto wb = Workbook::Open(file);
    ASSERT_TRUE(wb);
    if (tree) {
      ASSERT_TRUE((*wb)->SetCellValue("Sheet1", "A1", 1.0));
      ASSERT_TRUE((*wb)->SetCellValue("Empty", "A1", std::monostate{}));
    }
    auto failed = setCells(**wb, "Sheet1", items);
    ASSERT_EQ(failed.size(), 3u) << tree;
    EXPECT_EQ(items[failed[0].first].first, "bad");
    EXPECT_EQ(failed[0].second.Message(), "invalid cell name \"bad\"");
    EXPECT_EQ(items[failed[1].first].first, "C0");
    EXPECT_EQ(failed[1].second.Message(), "invalid cell name \"C0\"");
    EXPECT_EQ(failed[2].first, items.size() - 1);
    EXPECT_EQ(failed[2].second.Message(), "a cell cannot hold an infinite or undefined number");
    EXPECT_TRUE(setCells(**wb, "Empty", many).empty());
    EXPECT_EQ(*(*wb)->GetCellValue("Sheet1", "C3"), "3.5") << tree;
    ASSERT_TRUE((*wb)->Save());
    saved[tree] = ts::ZipParts(file);
  }
  ASSERT_EQ(saved[0].size(), saved[1].size());
  for (const auto& [name, bytes] : saved[1]) {
    EXPECT_EQ(canonical(saved[0][name]), canonical(bytes)) << name;
  }
  EXPECT_NE(saved[0]["xl/worksheets/sheet1.xml"].find("<!-- x -->"), std::string::npos)
      << "streamed as written";
  // A sheet without a dimension streams too and gets the one a tree edit
  // gives it: covering the cells already there (row 5000) as well as the
  // new ones, so a reader that trusts it misses none.
  {
    auto bare = parts;
    std::string& text = bare["xl/worksheets/sheet1.xml"];
    text.erase(text.find("<dimension"), std::string("<dimension ref=\"B2:D6\"/>").size());
    std::string written[2];
    for (int tree = 0; tree < 2; ++tree) {
      const std::string file = (dir.path() / fmt::format("bare{}.xlsx", tree)).string();
      ASSERT_TRUE(ts::WriteZipParts(file, bare));
      auto wb = Workbook::Open(file);
      ASSERT_TRUE(wb);
      if (tree) {
        ASSERT_TRUE((*wb)->SetCellValue("Sheet1", "A1", 1.0));
      }
      setCells(**wb, "Sheet1", items);
      ASSERT_TRUE((*wb)->Save());
      written[tree] = ts::ZipParts(file)["xl/worksheets/sheet1.xml"];
      EXPECT_NE(written[tree].find("<dimension ref=\"A1:F5000\"/>"), std::string::npos) << tree;
    }
    EXPECT_EQ(canonical(written[0]), canonical(written[1]));
    EXPECT_NE(written[0].find("<!-- x -->"), std::string::npos) << "streamed as written";
  }
  auto wb = Workbook::Open((dir.path() / "0.xlsx").string());
  ASSERT_TRUE(wb);
  const std::pair<const char*, const char*> want[] = {
      {"A1", "1"},           {"A2", "first"}, {"B3", " a & <b> "}, {"C3", "3.5"},
      {"C6", "7"},           {"E9", "TRUE"},  {"B5", "FALSE"},     {"B4", ""},
      {"C2199", "row 2199"}, {"A5000", "9"},  {"A2199", "1099.5"}};
  for (const auto& [cell, text] : want)
    EXPECT_EQ(*(*wb)->GetCellValue("Sheet1", cell), text) << cell;
}

// Rows 5 to 7 removed from fixtures that openpyxl and LibreOffice wrote (the
// latter stores the filled-down column as one shared formula); columns
// inserted at C. What pointed below or right of the edit follows it.
TEST(Workbook, RowsAndColumnsMoveWithEveryReference) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "shift.xlsx").string();
  ts::Python(R"(
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.formatting.rule import CellIsRule
from openpyxl.styles import PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
for r in range(1, 13):
    ws.cell(r, 1, r)
    ws.cell(r, 2, '=A%d*2' % r)
ws['C10'] = '=SUM(A8:A9)'
ws['C11'] = '=A6'
ws.merge_cells('D8:E9')
ws.conditional_formatting.add('A8:A10', CellIsRule(operator='greaterThan', formula=['5'],
                              fill=PatternFill('solid', start_color='FFFF0000')))
wb.defined_names.append(DefinedName('Total', attr_text='Data!$A$8:$A$9'))
other = wb.create_sheet('Other')
other['A1'] = '=SUM(Data!A8:A9)'
other['A2'] = '=Data!B10'
other['A3'] = '=Data!A2'
wb.save(sys.argv[1])
# Column B as one shared formula, as spreadsheet programs store a fill-down.
import re, shutil, zipfile
shutil.move(sys.argv[1], sys.argv[1] + '.tmp')
with zipfile.ZipFile(sys.argv[1] + '.tmp') as src, zipfile.ZipFile(sys.argv[1], 'w') as dst:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == 'xl/worksheets/sheet1.xml':
            text = data.decode()
            text = text.replace('<f>A1*2</f>', '<f t="shared" ref="B1:B12" si="0">A1*2</f>')
            text = re.sub(r'<f>A([0-9]+)\*2</f>', '<f t="shared" si="0"/>', text)
            data = text.encode()
        dst.writestr(item, data)
)",
             {file});
  ts::Soffice(dir.path(), "xlsx", {file}, dir.path() / "lo");
  const std::string lo = (dir.path() / "lo" / "shift.xlsx").string();
  ASSERT_NE(ts::ZipParts(file)["xl/worksheets/sheet1.xml"].find("t=\"shared\""), std::string::npos);
  const std::string cols = (dir.path() / "cols.xlsx").string();
  stdfs::copy_file(file, cols);
  for (const auto& path : {file, lo}) {
    auto wb = Workbook::Open(path);
    ASSERT_TRUE(wb) << wb.error().Message();
    auto st = (*wb)->RemoveRows("data", 5, 3);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*wb)->Save());
  }
  const std::string report = R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Data']
print([ws.cell(r, 1).value for r in range(1, 10)])
print(ws['B5'].value, ws['B9'].value, ws['C7'].value, ws['C8'].value)
print([str(m) for m in ws.merged_cells.ranges])
print([str(r.sqref) for r in ws.conditional_formatting])
print(wb.defined_names['Total'].attr_text)
print([wb['Other'].cell(r, 1).value for r in range(1, 4)])
)";
  const std::string want =
      "[1, 2, 3, 4, 8, 9, 10, 11, 12]\n=A5*2 =A9*2 =SUM(A5:A6) =#REF!\n['D5:E6']\n['A5:A7']\n"
      "Data!$A$5:$A$6\n['=SUM(Data!A5:A6)', '=Data!B7', '=Data!A2']\n";
  EXPECT_EQ(ts::Python(report, {file}), want);
  EXPECT_EQ(ts::Python(report, {lo}), want);
  auto sheets = recalculated(dir, {file});
  EXPECT_EQ(sheets["shift-Data"],
            "1,2,\n2,4,\n3,6,\n4,8,\n8,16,\n9,18,\n10,20,17\n11,22,#REF!\n12,24,\n");
  EXPECT_EQ(sheets["shift-Other"], "17\n20\n2\n");

  auto wb = Workbook::Open(cols);
  ASSERT_TRUE(wb);
  ASSERT_TRUE((*wb)->InsertCols("Data", "C", 2));
  ASSERT_TRUE((*wb)->Save());
  EXPECT_EQ(ts::Python(R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Data']
print(ws['E10'].value, ws['C10'].value, ws['B10'].value, [str(m) for m in ws.merged_cells.ranges])
)",
                       {cols}),
            "=SUM(A8:A9) None =A10*2 ['F8:G9']\n");
}

// The other sheets follow a row edit as they stream: a sheet larger than a
// part may be when read whole still has its formulas, shared groups,
// validations and rule formulas moved, and a sheet that never names the
// edited one is copied through as stored.
TEST(Workbook, OtherSheetsFollowAnEditAsTheyStream) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "others.xlsx").string();
  ts::Python(R"(
from openpyxl.formatting.rule import FormulaRule
from openpyxl.styles import PatternFill
from openpyxl.worksheet.datavalidation import DataValidation
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
for r in range(1, 21):
    ws.cell(r, 1, r)
other = wb.create_sheet('Other')
other['A1'] = '=Data!A10'
for r in range(1, 4):
    other.cell(r, 2, '=Data!A%d*2' % (r + 4))
other['C1'] = '=SUM(A1:A2)'
for r in range(5, 6005):
    other.cell(r, 1, 'filler %d' % r)
dv = DataValidation(type='list', formula1='Data!$A$1:$A$20')
other.add_data_validation(dv)
dv.add('D1')
other.conditional_formatting.add('E1', FormulaRule(formula=['Data!A10>5'],
                                 fill=PatternFill('solid', start_color='FFFF0000')))
third = wb.create_sheet('Third')
third['A1'] = '=Other!A1'
wb.save(sys.argv[1])
import re, shutil, zipfile
shutil.move(sys.argv[1], sys.argv[1] + '.tmp')
with zipfile.ZipFile(sys.argv[1] + '.tmp') as src, zipfile.ZipFile(sys.argv[1], 'w',
                                                                  zipfile.ZIP_DEFLATED) as dst:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == 'xl/worksheets/sheet2.xml':
            text = data.decode()
            text = text.replace('<f>Data!A5*2</f>', '<f t="shared" ref="B1:B3" si="0">Data!A5*2</f>')
            text = re.sub(r'<f>Data!A[67]\*2</f>', '<f t="shared" si="0"/>', text)
            data = text.encode()
        dst.writestr(item, data)
)",
             {file});
  const auto parts = ts::ZipParts(file);
  ASSERT_NE(parts.at("xl/worksheets/sheet2.xml").find("t=\"shared\""), std::string::npos);
  Limits limits;
  limits.maxPartBytes = 64 << 10;
  ASSERT_GT(static_cast<int64_t>(parts.at("xl/worksheets/sheet2.xml").size()), limits.maxPartBytes);
  const auto before = storedBytes(file);

  const std::string report = R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Other']
print(ws['A1'].value, ws['B1'].value, ws['B2'].value, ws['B3'].value, ws['C1'].value)
print(ws['A5'].value, ws['A6004'].value, ws.max_row)
print([v.formula1 for v in ws.data_validations.dataValidation])
print([r.formula for cf in ws.conditional_formatting for r in cf.rules])
print(wb['Third']['A1'].value)
)";
  struct Case {
    const char* name;
    std::function<Status(Workbook&)> edit;
    std::string want;
  } cases[] = {
      {"rows removed", [](Workbook& wb) { return wb.RemoveRows("Data", 2, 3); },
       "=Data!A7 =Data!A2*2 =Data!A3*2 =Data!A4*2 =SUM(A1:A2)\n"
       "filler 5 filler 6004 6004\n['Data!$A$1:$A$17']\n[['Data!A7>5']]\n=Other!A1\n"},
      {"column inserted", [](Workbook& wb) { return wb.InsertCols("Data", "A", 1); },
       "=Data!B10 =Data!B5*2 =Data!B6*2 =Data!B7*2 =SUM(A1:A2)\n"
       "filler 5 filler 6004 6004\n['Data!$B$1:$B$20']\n[['Data!B10>5']]\n=Other!A1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = (dir.path() / "edited.xlsx").string();
    stdfs::copy_file(file, edited, stdfs::copy_options::overwrite_existing);
    auto wb = Workbook::Open(edited, limits);
    ASSERT_TRUE(wb) << wb.error().Message();
    auto st = c.edit(**wb);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*wb)->Save());
    EXPECT_EQ(ts::Python(report, {edited}), c.want);
    const auto after = storedBytes(edited);
    EXPECT_EQ(after.at("xl/worksheets/sheet3.xml"), before.at("xl/worksheets/sheet3.xml"));
    EXPECT_NE(after.at("xl/worksheets/sheet2.xml"), before.at("xl/worksheets/sheet2.xml"));
  }
}

// A table takes a column inserted inside it as a column of its own, lets a
// removed one go, and a removal of all its cells is refused.
TEST(Workbook, TablesFollowColumnEdits) {
  ts::TempDir dir;
  const std::string file = (dir.path() / "table.xlsx").string();
  ts::Python(R"(
from openpyxl.worksheet.table import Table
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
for row in [['Item', 'Qty', 'Price'], ['a', 2, 1.5], ['b', 3, 2.5], ['c', 5, 4]]:
    ws.append(row)
ws.add_table(Table(displayName='Sales', ref='A1:C4'))
wb.save(sys.argv[1]))",
             {file});
  struct Case {
    std::string name;
    std::function<Status(Workbook&)> edit;
    std::string want;  // openpyxl's view, "" when refused
  };
  const std::vector<Case> cases = {
      {"insert_b", [](Workbook& wb) { return wb.InsertCols("Data", "B", 2); },
       "A1:E4 Item,Column1,Column2,Qty,Price Column1"},
      {"insert_a", [](Workbook& wb) { return wb.InsertCols("Data", "A", 1); },
       "B1:D4 Item,Qty,Price None"},
      {"remove_b", [](Workbook& wb) { return wb.RemoveCols("Data", "B", 1); },
       "A1:B4 Item,Price 1.5"},
      {"remove_rows", [](Workbook& wb) { return wb.RemoveRows("Data", 3, 1); },
       "A1:C3 Item,Qty,Price Qty"},
      {"remove_all", [](Workbook& wb) { return wb.RemoveRows("Data", 1, 4); }, ""},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) {
    const std::string copy = (dir.path() / (c.name + ".xlsx")).string();
    stdfs::copy_file(file, copy);
    auto wb = Workbook::Open(copy);
    ASSERT_TRUE(wb);
    auto st = c.edit(**wb);
    EXPECT_EQ(static_cast<bool>(st), !c.want.empty()) << c.name;
    if (!st) continue;
    ASSERT_TRUE((*wb)->Save());
    files.push_back(copy);
  }
  std::string want;
  for (const auto& c : cases) {
    if (!c.want.empty()) want += c.name + " " + c.want + "\n";
  }
  EXPECT_EQ(ts::Python(R"(
for f in sys.argv[1:]:
    ws = openpyxl.load_workbook(f)['Data']
    t = ws.tables['Sales']
    name = f.rsplit('/', 1)[1][:-5]
    cell = {'insert_b': 'B1', 'insert_a': 'A1', 'remove_b': 'B2', 'remove_rows': 'B1'}[name]
    print(name, t.ref, ','.join(c.name for c in t.tableColumns), ws[cell].value)
)",
                       files),
            want);
  // LibreOffice reads the widened table.
  auto sheets = recalculated(dir, {(dir.path() / "insert_b.xlsx").string()});
  EXPECT_EQ(sheets["insert_b-Data"].substr(0, 32), "Item,Column1,Column2,Qty,Price\na");
}

}  // namespace
}  // namespace vantrel::platform::ooxml
