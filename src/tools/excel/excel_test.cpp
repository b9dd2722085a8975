/*
 * Runs ExcelTools against real workbook files in a temporary workspace and checks both halves of
 * each result: the reply text or JSON, and what ends up on disk. Input files come mostly from
 * openpyxl scripts or from the tools themselves, and results are read back through openpyxl,
 * LibreOffice, the raw zip parts or the tools' own readers. Many tests are tables of cases that
 * share one loop: prepare a file, snapshot its bytes or parts, make the call, compare. The
 * snapshot has to come after setup and before the call, since it is the proof that a refused call
 * wrote nothing. The kill test starts this same test binary again as a child process, with an
 * environment variable selecting the child's role.
 */
#include "tools/excel/excel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ooxml/test_support.h"
#include "platform/process/process.h"
#include "tools/doc/doc.h"
#include "tools/file/file.h"

namespace vantrel::tools::excel {
namespace {

namespace stdfs = std::filesystem;
namespace ts = platform::ooxml::testsupport;
using platform::agentkit::EncodeResult;

// Keeps the allowed folder one level below the temporary directory. Siblings such as outside or
// workspace2 are then beyond the tools' reach but still inside the temporary directory, so escape
// attempts can be tested without touching the real system.
class ExcelToolsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so bodies may dereference tools_ without
  // checking it. No step here creates base_ itself; PathsAreConfined puts a symlink straight into
  // it, so the tests rely on the folder existing once NewExcelTools has returned.
  void SetUp() override {
    base_ = dir_.path() / "workspace";
    auto et = ExcelTools::NewExcelTools(base_.string());
    ASSERT_TRUE(et) << et.error().Message();
    tools_.emplace(std::move(*et));
  }
  // Valid only after SetUp has succeeded, because it dereferences the optional. The const
  // reference is enough for the tests, as the tool calls are all made on a const object.
  const ExcelTools& t() const { return *tools_; }
  // Joins the path only and creates nothing. An absolute argument would replace base_ instead of
  // being appended, which is how the filesystem join operator works.
  std::string at(const std::string& rel) const { return (base_ / rel).string(); }
  // Folds a reply into one string, with the error text winning when there is one, so a test can
  // compare successes and refusals through the same call. The outer result is dereferenced
  // unchecked: refusals are expected inside the reply, in error_message, and not as an error of
  // the call itself.
  std::string setValue(const std::string& path, const std::string& sheet, const std::string& cell,
                       json value) const {
    auto r = t().SetCellValue(Context::Background(), {path, sheet, cell, std::move(value)});
    return r->error_message.empty() ? r->message : r->error_message;
  }

  // Declared first and therefore destroyed last, so tools_ is gone before the directory object it
  // works under.
  ts::TempDir dir_;
  stdfs::path base_;
  // Optional because NewExcelTools can fail, so the value can only be filled in during SetUp.
  std::optional<ExcelTools> tools_;
};

TEST_F(ExcelToolsTest, ToolListAndSchema) {
  auto list = t().GetTools();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& tool : *list) names.push_back((*tool->Info(Context::Background()))->name);
  // The comparison covers order as well as names. A tool that is added, moved or renamed has to be
  // changed here too.
  const std::vector<std::string> want = {"excel_create_workbook",
                                         "excel_open_workbook",
                                         "excel_save_workbook",
                                         "excel_set_workbook_props",
                                         "excel_create_sheet",
                                         "excel_delete_sheet",
                                         "excel_rename_sheet",
                                         "excel_copy_sheet",
                                         "excel_set_active_sheet",
                                         "excel_set_sheet_visible",
                                         "excel_set_cell_value",
                                         "excel_get_cell_value",
                                         "excel_set_cell_formula",
                                         "excel_merge_cells",
                                         "excel_unmerge_cells",
                                         "excel_set_cell_style",
                                         "excel_get_rows",
                                         "excel_get_row",
                                         "excel_get_col",
                                         "excel_get_sheet_data",
                                         "excel_get_all_sheets_data",
                                         "excel_set_row_height",
                                         "excel_set_col_width",
                                         "excel_insert_row",
                                         "excel_remove_row",
                                         "excel_insert_col",
                                         "excel_remove_col",
                                         "excel_create_style",
                                         "excel_set_conditional_format",
                                         "excel_add_picture",
                                         "excel_add_chart",
                                         "excel_batch_create_sheets",
                                         "excel_batch_delete_sheets",
                                         "excel_batch_set_cell_values",
                                         "excel_batch_fill_rows",
                                         "excel_batch_fill_cols",
                                         "excel_batch_insert_rows",
                                         "excel_batch_remove_rows",
                                         "excel_batch_insert_cols",
                                         "excel_batch_remove_cols",
                                         "excel_batch_set_cell_styles"};
  EXPECT_EQ(names, want);
  // value takes any JSON value and is required.
  auto info = *(*list)[10]->Info(Context::Background());
  // Index 10, counted from zero, is excel_set_cell_value. A tool inserted earlier in the list
  // shifts it, and these schema checks would then look at the wrong tool.
  const auto& params = *info->params;
  EXPECT_FALSE(params["properties"]["value"].contains("type"));
  EXPECT_EQ(params["required"].dump(), R"(["path","sheet_name","cell","value"])");
}

// The whole way from an empty folder to a workbook that openpyxl and
// LibreOffice read back.
TEST_F(ExcelToolsTest, CreateFillAndReadBack) {
  const Context ctx = Context::Background();
  // The folders a and b do not exist yet, so this also shows that creating a workbook makes its
  // parent folders. The path goes in relative, and the reply gives it back as an absolute path
  // under the workspace.
  auto created = t().CreateWorkbook(ctx, {"a/b/new.xlsx"});
  ASSERT_EQ(created->error_message, "");
  const std::string file = at("a/b/new.xlsx");
  EXPECT_EQ(created->path, file);
  EXPECT_EQ(created->message, "成功创建工作簿: " + file);
  auto sheet = t().CreateSheet(ctx, {"a/b/new.xlsx", "Data"});
  // Sheet indexes count from zero: Sheet1 is already there at 0, so Data gets 1.
  EXPECT_EQ(EncodeResult(*sheet), R"({"message":"成功创建工作表: Data","sheet_index":1})");
  // An existing name in another letter case adds nothing and has no index.
  sheet = t().CreateSheet(ctx, {"a/b/new.xlsx", "sheet1"});
  EXPECT_EQ(EncodeResult(*sheet), R"({"message":"成功创建工作表: sheet1"})");

  // One cell for each kind of JSON value. Null succeeds and leaves D1 empty, the string "42" in F1
  // stays text while the number 42 in A1 stays a number, and an array is stored as its compact
  // JSON text. B1 goes to "data" in lower case and still lands on the sheet Data.
  EXPECT_EQ(setValue(file, "Data", "A1", 42), "成功设置单元格 A1 的值");
  EXPECT_EQ(setValue(file, "data", "B1", "x"), "成功设置单元格 B1 的值");
  EXPECT_EQ(setValue(file, "Data", "C1", true), "成功设置单元格 C1 的值");
  EXPECT_EQ(setValue(file, "Data", "D1", nullptr), "成功设置单元格 D1 的值");
  EXPECT_EQ(setValue(file, "Data", "F1", "42"), "成功设置单元格 F1 的值");
  EXPECT_EQ(setValue(file, "Data", "G1", json::array({1, "a"})), "成功设置单元格 G1 的值");
  // The formula is given without a leading equals sign. Among A1 to A3 only A1 is filled, so a
  // program that calculates it gets 42.
  auto formula = t().SetCellFormula(ctx, {file, "Data", "E1", "SUM(A1:A3)"});
  EXPECT_EQ(EncodeResult(*formula), R"({"message":"成功设置单元格 E1 的公式"})");

  const std::string before = ts::ReadAll(file);
  // The bad references sit just outside what is allowed: 1A has letter and digit swapped, XFE is
  // the column after XFD, the last one, and row 1048577 is one past the last row. The empty cell
  // is caught by an argument check with its own complete text, so it has no failure prefix.
  struct Bad {
    const char* cell;
    const char* sheet;
    const char* prefix;
  } bad[] = {{"1A", "Data", "设置单元格值失败: "},
             {"A1", "Nope", "设置单元格值失败: "},
             {"XFE1", "Data", "设置单元格值失败: "},
             {"A1048577", "Data", "设置单元格值失败: "},
             {"", "Data", "工作表名称和单元格坐标不能为空"}};
  for (const auto& b : bad) {
    EXPECT_TRUE(setValue(file, b.sheet, b.cell, 1).starts_with(b.prefix)) << b.cell;
  }
  EXPECT_EQ(ts::ReadAll(file), before) << "a refused call leaves the file as it was";

  // The scripts use sys and openpyxl without importing them, so the helper has to supply both.
  // Other modules, such as zipfile or PIL, are imported by the script that needs them.
  const std::string seen = ts::Python(R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Data']
print(wb.sheetnames, wb.active.title)
for c in ['A1', 'B1', 'C1', 'D1', 'E1', 'F1', 'G1']:
    v = ws[c].value
    print(c, type(v).__name__, repr(v))
)",
                                      {file});
  EXPECT_EQ(seen,
            "['Sheet1', 'Data'] Sheet1\n"
            "A1 int 42\n"
            "B1 str 'x'\n"
            "C1 bool True\n"
            "D1 NoneType None\n"
            "E1 str '=SUM(A1:A3)'\n"
            "F1 str '42'\n"
            "G1 str '[1,\"a\"]'\n");

  // LibreOffice recalculates on load: the sum is there, never a stale value.
  stdfs::path out = dir_.path() / "csv";
  stdfs::create_directories(out);
  ts::Soffice(dir_.path(),
              "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
              {file}, out);
  // The fifth field is the formula's result, 42, and the fourth is the cell that was set to null.
  // The inner quotes of the array text are doubled by CSV quoting.
  EXPECT_EQ(ts::ReadAll(out / "new-Data.csv"), "42,x,TRUE,,42,42,\"[1,\"\"a\"\"]\"\n");

  // Our own reader agrees.
  auto row = t().GetRow(ctx, {file, "DATA", 1});
  // The fifth entry is empty although LibreOffice shows 42 there: setting a formula stores no
  // result, and this reader does not calculate one. The sheet is asked for as DATA, so reading
  // ignores letter case too.
  EXPECT_EQ(EncodeResult(*row),
            R"({"row":["42","x","TRUE","","","42","[1,\"a\"]"],"message":"成功获取第 1 行数据"})");
  auto open = t().OpenWorkbook(ctx, {file});
  // The doubled braces are format escapes for single ones. The path is pasted in without JSON
  // escaping, so the comparison holds only while the temporary path has no quote or backslash.
  EXPECT_EQ(EncodeResult(*open),
            fmt::format(R"({{"info":{{"path":"{}","sheet_count":2,"sheet_names":["Sheet1","Data"],)"
                        R"("active_sheet":"Sheet1"}},"message":"成功打开工作簿，共 2 个工作表"}})",
                        file));
}

TEST_F(ExcelToolsTest, PathsAreConfined) {
  const Context ctx = Context::Background();
  // The name workspace2 begins with the allowed folder's own name, so a check that only compared
  // string prefixes would let it through. One symlink leads out of the workspace and must be
  // refused; the other leads to a folder inside it and must work.
  stdfs::create_directories(dir_.path() / "workspace2");
  stdfs::create_directories(dir_.path() / "outside");
  stdfs::create_directory_symlink(dir_.path() / "outside", base_ / "link");
  stdfs::create_directories(base_ / "inner");
  stdfs::create_directory_symlink(base_ / "inner", base_ / "innerlink");
  const std::string denied = "访问被拒绝: 路径 ";
  // Paths are tidied before they are judged: sub/../report.xlsx becomes report.xlsx, though no
  // folder sub was made. For links, the reply names the path through the link and not the link's
  // target. The two .txt names pass the folder check and fail only when saving, which is why their
  // error text is a different one.
  struct Case {
    std::string path;
    std::string want;  // the message, or the start of the error
  } cases[] = {
      {"../x.xlsx", denied + (dir_.path() / "x.xlsx").string()},
      {(dir_.path() / "workspace2/x.xlsx").string(),
       denied + (dir_.path() / "workspace2/x.xlsx").string()},
      {"link/x.xlsx", denied + at("link/x.xlsx")},
      {"innerlink/x.xlsx", "成功创建工作簿: " + at("innerlink/x.xlsx")},
      {"sub/../report.xlsx", "成功创建工作簿: " + at("report.xlsx")},
      {at("abs.xlsx"), "成功创建工作簿: " + at("abs.xlsx")},
      {"notes.txt", "保存工作簿失败: "},
      {"deep/notes.txt", "保存工作簿失败: "},
  };
  for (const auto& c : cases) {
    auto r = t().CreateWorkbook(ctx, {c.path});
    std::string got = r->error_message.empty() ? r->message : r->error_message;
    EXPECT_TRUE(got.starts_with(c.want)) << c.path << ": " << got;
  }
  // A refusal in the reply is not enough, so the targets are checked on disk as well, including
  // the folder that the symlink points to.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "x.xlsx"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "outside/x.xlsx"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "workspace2/x.xlsx"));
  EXPECT_TRUE(stdfs::is_directory(base_ / "deep")) << "the folder is made before the refusal";
  EXPECT_FALSE(stdfs::exists(base_ / "deep/notes.txt"));
  // The denial names the absolute path and the base folder.
  auto r = t().OpenWorkbook(ctx, {"../x.xlsx"});
  EXPECT_EQ(r->error_message, fmt::format("访问被拒绝: 路径 {} 不在允许的目录 {} 内",
                                          (dir_.path() / "x.xlsx").string(), base_.string()));
  // An empty path names the base folder, which is no workbook.
  EXPECT_TRUE(t().OpenWorkbook(ctx, {""})->error_message.starts_with("打开工作簿失败: "));
  // save_as is confined as well, and nothing is written.
  auto s = t().SaveWorkbook(ctx, {"report.xlsx", "../copy.xlsx"});
  // Needs report.xlsx from the case table above as its source, so the refusal can only come from
  // the second path.
  EXPECT_TRUE(s->error_message.starts_with(denied)) << s->error_message;
  // The first 14 characters are the opening brace, the message key and its empty value with the
  // comma. A failed save keeps the empty message in its JSON, whereas a failed GetRow reply, for
  // example, holds error_message alone.
  EXPECT_EQ(EncodeResult(*s).substr(0, 14), R"({"message":"",)");
  EXPECT_FALSE(stdfs::exists(dir_.path() / "copy.xlsx"));
  // The folder c does not exist before this call, so save_as creates parent folders as
  // CreateWorkbook does.
  s = t().SaveWorkbook(ctx, {"report.xlsx", "c/copy.xlsx"});
  EXPECT_EQ(s->message, "成功保存工作簿: " + at("c/copy.xlsx"));
  // This path is inside the workspace, so it is the extension that gets refused. The prefix is
  // that of save_as and differs from the one for saving in place.
  s = t().SaveWorkbook(ctx, {"report.xlsx", "copy.csv"});
  EXPECT_TRUE(s->error_message.starts_with("另存为失败: ")) << s->error_message;
}

// Sheet operations on a workbook openpyxl wrote; after each, openpyxl opens
// the file and every part the operation has no business with is unchanged.
TEST_F(ExcelToolsTest, SheetToolsKeepTheRest) {
  const Context ctx = Context::Background();
  const std::string fixture = (dir_.path() / "fixture.xlsx").string();
  const std::string single = (dir_.path() / "single.xlsx").string();
  const std::string control = (dir_.path() / "control.xlsx").string();
  // The three source workbooks are built outside the workspace and copied in for each case, so no
  // case sees another's edits. The fixture has A active, B plain and C hidden, and A carries a
  // hyperlink, so it has a relationships part that a copy must bring along. The single workbook
  // has one sheet only, for the edge cases of deleting or hiding the last one.
  ts::Python(R"(
wb = openpyxl.Workbook()
a = wb.active
a.title = 'A'
a['A1'] = 'alpha'
a['B2'] = 3.5
a['C3'] = 'http://example.org'
a['C3'].hyperlink = 'http://example.org'
b = wb.create_sheet('B')
b['A1'] = 'beta'
c = wb.create_sheet('C')
c.sheet_state = 'hidden'
wb.properties.title = 'kept'
wb.save(sys.argv[1])
w1 = openpyxl.Workbook()
w1.active.title = 'Only'
w1.save(sys.argv[2])
# The fixture with a form control on A: a part kind a copy can't take along.
import zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[3], 'w') as out:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == 'xl/worksheets/_rels/sheet1.xml.rels':
            data = data.replace(b'</Relationships>', b'<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/ctrlProp" Target="../ctrlProps/ctrlProp1.xml"/></Relationships>')
        out.writestr(item, data)
    out.writestr('xl/ctrlProps/ctrlProp1.xml', '<formControlPr objectType="CheckBox"/>')
)",
             {fixture, single, control});
  const std::string wbPart = "xl/workbook.xml";
  const std::string rels = "xl/_rels/workbook.xml.rels";
  const std::string types = "[Content_Types].xml";
  struct Case {
    std::string name;
    std::string src;
    std::function<std::string(const std::string&)> call;
    std::string want;               // message or error start
    // Listing a part here permits a change and does not demand one. The loop below looks only at
    // parts that existed before the call, so for a newly added part such as sheet4.xml the entry
    // is never looked up.
    std::set<std::string> changes;  // parts that may differ
    // When set, the whole file is compared and the case ends there: changes is not used, and the
    // file is left out of the openpyxl listing at the end.
    bool untouched = false;         // the file stays byte for byte
  };
  // The return type is deduced as a plain string, so the text is copied out and outlives the
  // reply.
  auto msg = [](auto r) { return r->error_message.empty() ? r->message : r->error_message; };
  // A success text does not always mean that something changed. Deleting the only sheet, hiding
  // the active or last visible sheet, renaming with the wrong letter case and activating an
  // unknown sheet all report success, and the listing at the end shows the sheets and the active
  // tab as they were. These replies are part of the expected behaviour, so a change to any of them
  // breaks a case here.
  std::vector<Case> cases = {
      {"create_other_case",
       fixture,
       [&](const std::string& p) {
         return msg(t().CreateSheet(ctx, {p, "a"}));
       },
       "成功创建工作表: a",
       {}},
      {"create_new",
       fixture,
       [&](const std::string& p) {
         return msg(t().CreateSheet(ctx, {p, "Data"}));
       },
       "成功创建工作表: Data",
       {wbPart, rels, types}},
      {"create_invalid",
       fixture,
       [&](const std::string& p) {
         return msg(t().CreateSheet(ctx, {p, "a[1]"}));
       },
       "创建工作表失败: ",
       {},
       true},
      {"delete_only",
       single,
       [&](const std::string& p) {
         // The last sheet cannot go: the reply is a success, yet openpyxl still finds Only in the
         // file.
         return msg(t().DeleteSheet(ctx, {p, "only"}));
       },
       "成功删除工作表: only",
       {}},
      {"delete_b",
       fixture,
       [&](const std::string& p) {
         // The lower-case b removes B. Deleting ignores letter case, unlike renaming, where the
         // old name must match exactly.
         return msg(t().DeleteSheet(ctx, {p, "b"}));
       },
       "成功删除工作表: b",
       {wbPart, rels, types}},
      {"delete_slash",
       fixture,
       [&](const std::string& p) {
         return msg(t().DeleteSheet(ctx, {p, "x/y"}));
       },
       "the sheet name x/y holds",
       {},
       true},
      {"rename_other_case",
       fixture,
       [&](const std::string& p) {
         // The sheet is called A, so the name a finds nothing to rename. The listing still shows
         // A, and no part may differ.
         return msg(t().RenameSheet(ctx, {p, "a", "Z"}));
       },
       "成功将工作表 a 重命名为 Z",
       {}},
      {"rename_invalid",
       fixture,
       [&](const std::string& p) {
         return msg(t().RenameSheet(ctx, {p, "A", "bad:name"}));
       },
       "重命名失败: ",
       {},
       true},
      {"rename_taken",
       fixture,
       [&](const std::string& p) {
         // The new name differs from the existing B only in letter case, which still counts as
         // taken.
         return msg(t().RenameSheet(ctx, {p, "A", "b"}));
       },
       "重命名失败: ",
       {},
       true},
      {"rename",
       fixture,
       [&](const std::string& p) {
         return msg(t().RenameSheet(ctx, {p, "A", "Renamed"}));
       },
       "成功将工作表 A 重命名为 Renamed",
       {wbPart}},
      {"copy_onto_itself",
       fixture,
       [&](const std::string& p) {
         return msg(t().CopySheet(ctx, {p, "A", "a"}));
       },
       "复制工作表失败: ",
       {},
       true},
      {"copy_missing",
       fixture,
       [&](const std::string& p) {
         return msg(t().CopySheet(ctx, {p, "Nope", "New"}));
       },
       "复制工作表失败: ",
       {},
       true},
      {"copy_uncopyable",
       control,
       [&](const std::string& p) {
         // The refusal names the part that stands in the way, and the workbook is left whole
         // instead of gaining a copy that lacks the control.
         return msg(t().CopySheet(ctx, {p, "A", "New"}));
       },
       "复制工作表失败: the sheet's ctrlProp part xl/ctrlProps/ctrlProp1.xml cannot be copied",
       {},
       true},
      {"copy_new",
       fixture,
       [&](const std::string& p) {
         // The fixture has three sheets, so the copy becomes sheet4.xml. It gets a relationships
         // part of its own because the target of the hyperlink in C3 is stored there.
         return msg(t().CopySheet(ctx, {p, "A", "New"}));
       },
       "成功将工作表 A 复制为 New",
       {wbPart, rels, types, "xl/worksheets/sheet4.xml", "xl/worksheets/_rels/sheet4.xml.rels"}},
      {"copy_over_b",
       fixture,
       [&](const std::string& p) {
         // Copying onto an existing sheet replaces its content in place. The workbook part must
         // not change, so B keeps its name and position.
         return msg(t().CopySheet(ctx, {p, "A", "B"}));
       },
       "成功将工作表 A 复制为 B",
       {"xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels"}},
      {"hide_active",
       fixture,
       [&](const std::string& p) {
         return msg(t().SetSheetVisible(ctx, {p, "A", false}));
       },
       "成功设置工作表 A 为隐藏",
       {}},
      {"hide_b",
       fixture,
       [&](const std::string& p) {
         return msg(t().SetSheetVisible(ctx, {p, "B", false}));
       },
       "成功设置工作表 B 为隐藏",
       {wbPart}},
      {"hide_last_visible",
       single,
       [&](const std::string& p) {
         return msg(t().SetSheetVisible(ctx, {p, "Only", false}));
       },
       "成功设置工作表 Only 为隐藏",
       {}},
      {"show_c",
       fixture,
       [&](const std::string& p) {
         return msg(t().SetSheetVisible(ctx, {p, "c", true}));
       },
       "成功设置工作表 c 为显示",
       {wbPart}},
      {"activate_b",
       fixture,
       [&](const std::string& p) {
         // The format records the active tab in the workbook part and a selected flag in each
         // sheet's view, so moving from A to B may touch both sheet parts.
         return msg(t().SetActiveSheet(ctx, {p, "b"}));
       },
       "成功设置活动工作表: b",
       {wbPart, "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}},
      {"activate_missing",
       fixture,
       [&](const std::string& p) {
         // An unknown name is accepted and A is still active afterwards, although the workbook
         // part may be written anew.
         return msg(t().SetActiveSheet(ctx, {p, "Nope"}));
       },
       "成功设置活动工作表: Nope",
       {wbPart}},
      {"activate_empty",
       fixture,
       [&](const std::string& p) {
         return msg(t().SetActiveSheet(ctx, {p, ""}));
       },
       "工作表名称不能为空",
       {},
       true},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) {
    const std::string file = at(c.name + ".xlsx");
    // copy_file throws if the target exists, so the name of each case must be unique.
    stdfs::copy_file(c.src, file);
    const std::string before = ts::ReadAll(file);
    auto partsBefore = ts::ZipParts(file);
    std::string got = c.call(file);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    if (c.untouched) {
      EXPECT_EQ(ts::ReadAll(file), before) << c.name;
      continue;
    }
    files.push_back(file);
    auto partsAfter = ts::ZipParts(file);
    for (const auto& [name, data] : partsBefore) {
      if (c.changes.count(name)) continue;
      auto it = partsAfter.find(name);
      // The removed part is not listed in this case's changes, because listed parts are skipped
      // unseen. Handling it here proves that it is really gone.
      if (c.name == "delete_b" && name == "xl/worksheets/sheet2.xml") {
        EXPECT_EQ(it, partsAfter.end()) << "the deleted sheet's part goes";
        continue;
      }
      // Fatal because the next line dereferences the iterator.
      ASSERT_NE(it, partsAfter.end()) << c.name << " lost " << name;
      EXPECT_EQ(it->second, data) << c.name << " changed " << name;
    }
  }
  // Prints one line per file in case order: the name without its five-character extension, the
  // sheets with a minus after those not visible, and the active sheet. For the two copies it adds
  // a text, a number and the hyperlink target, which shows that the cells and the link came
  // across.
  const std::string seen = ts::Python(R"(
for f in sys.argv[1:]:
    wb = openpyxl.load_workbook(f)
    states = ','.join(ws.title + ('-' if ws.sheet_state != 'visible' else '') for ws in wb)
    extra = ''
    if 'New' in wb.sheetnames or f.endswith('copy_over_b.xlsx'):
        ws = wb['New'] if 'New' in wb.sheetnames else wb['B']
        extra = ' %s %s %s' % (ws['A1'].value, ws['B2'].value, ws['C3'].hyperlink.target)
    print(f.rsplit('/', 1)[1][:-5], states, wb.active.title + extra)
)",
                                      files);
  EXPECT_EQ(seen,
            "create_other_case A,B,C- A\n"
            "create_new A,B,C-,Data A\n"
            "delete_only Only Only\n"
            "delete_b A,C- A\n"
            "rename_other_case A,B,C- A\n"
            "rename Renamed,B,C- Renamed\n"
            "copy_new A,B,C-,New A alpha 3.5 http://example.org\n"
            "copy_over_b A,B,C- A alpha 3.5 http://example.org\n"
            "hide_active A,B,C- A\n"
            "hide_b A,B-,C- A\n"
            "hide_last_visible Only Only\n"
            "show_c A,B,C A\n"
            "activate_b A,B,C- B\n"
            "activate_missing A,B,C- A\n");
}

// Reading fixtures that openpyxl and LibreOffice wrote.
TEST_F(ExcelToolsTest, ReadsFormattedValuesAndCutsToLimits) {
  const Context ctx = Context::Background();
  const std::string made = at("made.xlsx");
  // Each sheet is shaped for one rule. Fmt holds number formats, Big and Wide exceed the default
  // row and column limits, Seven leaves out row 4 and column B, and Empty has no cells. The inline
  // string is spliced in before the first row end only, so it becomes H1, right after G1.
  ts::Python(R"(
import datetime, zipfile, re, shutil
wb = openpyxl.Workbook()
f = wb.active
f.title = 'Fmt'
f['A1'] = 'shared'
f['B1'] = datetime.date(2024, 3, 5)
f['B1'].number_format = 'yyyy-mm-dd'
f['C1'] = 0.256
f['C1'].number_format = '0.0%'
f['D1'] = 1234567.891
f['D1'].number_format = '#,##0.00'
f['E1'] = 'abc'
f['E1'].number_format = '0.00;-0.00;0;"Text: "@'
f['F1'] = datetime.datetime(2024, 3, 5, 18, 30)
f['F1'].number_format = 'mm-dd-yy'
f['G1'] = True
f['A2'] = -1234.5
f['A2'].number_format = '#,##0;(#,##0)'
big = wb.create_sheet('Big')
for r in range(250):
    big.append(['r%d' % (r + 1), r + 1])
wide = wb.create_sheet('Wide')
for r in range(2000):
    wide.append(list(range(80)))
seven = wb.create_sheet('Seven')
for r in (1, 2, 3, 5, 6, 7):
    seven.cell(r, 1, 'a%d' % r)
    seven.cell(r, 3, 'c%d' % r)
wb.create_sheet('Empty')
wb.save(sys.argv[1] + '.tmp')
# An inline string, as some producers write them, beside openpyxl's shared ones.
zin = zipfile.ZipFile(sys.argv[1] + '.tmp')
zout = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'</row>', b'<c r="H1" t="inlineStr"><is><r><t>in</t></r><r><t xml:space="preserve">line </t></r></is></c></row>', 1)
    zout.writestr(item, data)
zout.close()
)",
             {made});
  // LibreOffice writes its own copy of the same workbook, and a workbook from a CSV.
  const std::string csv = at("plain.csv");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // LibreOffice opens the file.
  std::ofstream(csv) << "name,day\nfoo,2024-03-05\n";
  // A folder of its own is needed because the converted workbook is also called made.xlsx and
  // would otherwise land on its source.
  stdfs::path lo = base_ / "lo-out";
  stdfs::create_directories(lo);
  // The results are used in input order: outs[0] is the converted made.xlsx and outs[1] the
  // workbook made from the CSV.
  auto outs = ts::Soffice(dir_.path(), "xlsx", {made, csv}, lo);

  // openpyxl writes inline strings and built-in format 14; LibreOffice
  // shared strings and its own code for that date, m/d/yyyy.
  struct Cell {
    const char* cell;
    const char* want;
    const char* wantLo;
  } cells[] = {{"A1", "shared", "shared"},       {"B1", "2024-03-05", "2024-03-05"},
               {"C1", "25.6%", "25.6%"},         {"D1", "1,234,567.89", "1,234,567.89"},
               {"E1", "Text: abc", "Text: abc"}, {"F1", "03-05-24", "3/5/2024"},
               {"G1", "TRUE", "TRUE"},           {"A2", "(1,235)", "(1,235)"},
               {"H1", "inline ", "inline "}};
  // Both files must show the same texts except for F1. The value 0.256 under a one-decimal percent
  // format gives 25.6%. The value -1234.5 uses the second section of its format, so it is rounded
  // to 1,235 and shown in parentheses without a minus. The sheet is asked for as fmt to cover
  // letter case again.
  for (const std::string& file : {made, outs[0]}) {
    for (const auto& c : cells) {
      auto r = t().GetCellValue(ctx, {file, "fmt", c.cell});
      EXPECT_EQ(r->value, file == made ? c.want : c.wantLo)
          << file << " " << c.cell << " " << r->error_message;
    }
    // An empty cell succeeds without a value.
    EXPECT_EQ(EncodeResult(*t().GetCellValue(ctx, {file, "Fmt", "Z9"})),
              R"({"message":"成功获取单元格 Z9 的值"})");
  }
  auto fromCsv = t().GetRows(ctx, {outs[1], "plain", 0});
  EXPECT_EQ(
      EncodeResult(*fromCsv),
      R"({"rows":[["name","day"],["foo","2024-03-05"]],"row_count":2,"message":"成功获取 2 行数据"})");

  // A limit of 0 selects the default of 100 rows, so 250 rows are cut and the last one returned,
  // at index 99, is r100. A positive limit is taken as given.
  auto rows = t().GetRows(ctx, {made, "Big", 0});
  EXPECT_EQ(rows->row_count, 100);
  ASSERT_EQ(rows->rows.size(), 100u);
  EXPECT_EQ(rows->rows[99], (std::vector<std::string>{"r100", "100"}));
  EXPECT_EQ(t().GetRows(ctx, {made, "Big", 10})->row_count, 10);
  // With no limits given, this call stops at 1000 rows and 50 columns. Each row of Wide counts up
  // from 0, so the fiftieth column holds 49.
  auto data = t().GetSheetData(ctx, {made, "Wide", 0, 0});
  EXPECT_EQ(data->row_count, 1000);
  EXPECT_EQ(data->col_count, 50);
  EXPECT_EQ(data->message, "成功获取工作表数据，1000 行 × 50 列");
  EXPECT_EQ(data->data[999][49], "49");
  // Reading all sheets has tighter defaults, 100 rows and 20 columns per sheet. The column count
  // is that of the widest row: the added H1 makes Fmt 8 wide. The blank row 4 of Seven counts as a
  // row, and a sheet without cells gives 0x0.
  auto all = t().GetAllSheetsData(ctx, {made, 0, 0});
  ASSERT_EQ(all->sheet_count, 5);
  std::vector<std::string> shape;
  for (const auto& s : all->sheets) {
    shape.push_back(fmt::format("{} {}x{}", s.sheet_name, s.row_count, s.col_count));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"Fmt 2x8", "Big 100x2", "Wide 100x20", "Seven 7x3",
                                             "Empty 0x0"}));
  EXPECT_NE(
      EncodeResult(*all).find(R"({"sheet_name":"Empty","data":[],"row_count":0,"col_count":0})"),
      std::string::npos);

  // Seven ends at row 7. The blank row 4 lies inside that range, so it succeeds, with the row key
  // left out. Row 8 is past the end and an error, and row 0 is stopped by the argument check,
  // since rows count from 1.
  struct RowCase {
    int row;
    std::string want;
  } rowCases[] = {
      {7, R"({"row":["a7","","c7"],"message":"成功获取第 7 行数据"})"},
      {4, R"({"message":"成功获取第 4 行数据"})"},
      {8, R"({"error_message":"行号 8 超出范围，工作表只有 7 行"})"},
      {0, R"({"error_message":"工作表名称不能为空，行号必须大于0"})"},
  };
  for (const auto& c : rowCases) {
    EXPECT_EQ(EncodeResult(*t().GetRow(ctx, {made, "Seven", c.row})), c.want) << c.row;
  }
  // Column B is empty but lies within the sheet's width of three, so it succeeds with 0 cells,
  // whereas AB lies beyond the width and does not exist. The reply repeats the letters as they
  // were given. A maximum of 2 cuts the column, and 0 returns all seven entries, including the
  // empty one for row 4.
  struct ColCase {
    std::string col;
    int max;
    std::string want;
  } colCases[] = {
      {"c", 0,
       R"({"col":["c1","c2","c3","","c5","c6","c7"],"message":"成功获取列 c 的数据，共 7 个单元格"})"},
      {"C", 2, R"({"col":["c1","c2"],"message":"成功获取列 C 的数据，共 2 个单元格"})"},
      {"B", 0, R"({"message":"成功获取列 B 的数据，共 0 个单元格"})"},
      {"1", 0, R"({"error_message":"列名无效: invalid column name \"1\""})"},
      {"AB", 0, R"({"error_message":"列 AB 不存在"})"},
  };
  for (const auto& c : colCases) {
    EXPECT_EQ(EncodeResult(*t().GetCol(ctx, {made, "Seven", c.col, c.max})), c.want) << c.col;
  }
  // Only the start of the reply is compared, as the text after an open failure depends on the
  // cause. The counts stay in the JSON as 0 even when the call fails.
  struct Fail {
    std::string got, want;
  } fails[] = {
      {EncodeResult(*t().GetRows(ctx, {made, "Nope", 0})),
       R"({"row_count":0,"error_message":"获取行数据失败: sheet Nope does not exist"})"},
      {EncodeResult(*t().GetSheetData(ctx, {made, "", 0, 0})),
       R"({"row_count":0,"col_count":0,"error_message":"工作表名称不能为空"})"},
      {EncodeResult(*t().GetAllSheetsData(ctx, {"missing.xlsx", 0, 0})),
       R"({"sheet_count":0,"error_message":"打开工作簿失败: )"},
  };
  for (const auto& f : fails) EXPECT_EQ(f.got.substr(0, f.want.size()), f.want);
}

// The document tools see a workbook made here through the workbook reader.
TEST_F(ExcelToolsTest, DocumentInfoListsSheets) {
  const Context ctx = Context::Background();
  // The upper-case extension counts as a workbook both when saving here and in the document tools
  // below.
  ASSERT_EQ(t().CreateWorkbook(ctx, {"Book.XLSX"})->error_message, "");
  ASSERT_EQ(t().CreateSheet(ctx, {"Book.XLSX", "Data"})->error_message, "");
  auto ft = file::FileTools::NewFileToolsWithTrusted(base_.string(), "");
  ASSERT_TRUE(ft);
  // The file tools are moved into a temporary DocTools, so ft must not be used after this line.
  auto info = doc::DocTools(std::move(*ft)).GetDocumentInfo(ctx, {"Book.XLSX"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->error_message, "");
  EXPECT_EQ(info->sheet_names, (std::vector<std::string>{"Sheet1", "Data"}));
  EXPECT_EQ(info->total_sheets, 2);
}

// Any file name opens and reads; only the save insists on a workbook extension.
TEST_F(ExcelToolsTest, OtherExtensionsReadButNeverSave) {
  const Context ctx = Context::Background();
  ASSERT_EQ(t().CreateWorkbook(ctx, {"book.xlsx"})->error_message, "");
  ASSERT_EQ(setValue(at("book.xlsx"), "Sheet1", "A1", "kept"), "成功设置单元格 A1 的值");
  // A plain byte copy, so the content is a real workbook and only the name differs.
  stdfs::copy_file(at("book.xlsx"), at("book.bin"));
  const std::string before = ts::ReadAll(at("book.bin"));
  EXPECT_EQ(t().GetCellValue(ctx, {"book.bin", "Sheet1", "A1"})->value, "kept");
  // The edit itself is accepted, and it is the save that refuses the name. Saving without any edit
  // fails with the same prefix.
  EXPECT_TRUE(setValue(at("book.bin"), "Sheet1", "A1", 1).starts_with("保存失败: "));
  EXPECT_TRUE(t().SaveWorkbook(ctx, {"book.bin", ""})->error_message.starts_with("保存失败: "));
  EXPECT_EQ(ts::ReadAll(at("book.bin")), before);
}

// A sheet whose declared size is the whole grid costs no more than its cells.
TEST_F(ExcelToolsTest, DeclaredDimensionSizesNothing) {
  // The script rewrites only the declared range, from A1:C3 to the full grid of 1,048,576 rows by
  // 16,384 columns, about 17 billion cells. Any allocation based on that figure would fail or
  // stall, while the sheet really holds three cells.
  const std::string file = at("huge.xlsx");
  ts::Python(R"(
import zipfile
wb = openpyxl.Workbook()
ws = wb.active
ws['A1'] = 1
ws['B2'] = 2
ws['C3'] = 3
wb.save(sys.argv[1] + '.tmp')
zin = zipfile.ZipFile(sys.argv[1] + '.tmp')
zout = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'<dimension ref="A1:C3"/>', b'<dimension ref="A1:XFD1048576"/>')
    zout.writestr(item, data)
zout.close()
)",
             {file});
  auto all = t().GetAllSheetsData(Context::Background(), {file, 0, 0});
  // Rows end at their last filled cell, so they have lengths 1, 2 and 3. Both counts come from the
  // cells found and not from the declared range.
  EXPECT_EQ(EncodeResult(*all),
            R"({"sheets":[{"sheet_name":"Sheet","data":[["1"],["","2"],["","","3"]],"row_count":3,)"
            R"("col_count":3}],"sheet_count":1,"message":"成功获取 1 个工作表的数据"})");
}

// The file starts with a title, a subject and a creator, and the call supplies a title and a
// category. Afterwards the old subject and creator are gone, so the call replaces the properties
// instead of merging into them. A creation date is still present.
TEST_F(ExcelToolsTest, PropertiesReplaceTheSet) {
  const Context ctx = Context::Background();
  const std::string file = at("props.xlsx");
  ts::Python(R"(
wb = openpyxl.Workbook()
wb.properties.title = 'old'
wb.properties.subject = 'subj'
wb.properties.creator = 'someone'
wb.save(sys.argv[1])
)",
             {file});
  auto r = t().SetWorkbookProps(ctx, {file, "新标题", "", "", "", "", "cat"});
  EXPECT_EQ(EncodeResult(*r), R"({"message":"成功设置工作簿属性"})");
  EXPECT_EQ(ts::Python(R"(
p = openpyxl.load_workbook(sys.argv[1]).properties
print(p.title, repr(p.subject), repr(p.creator), p.category, p.created is not None)
)",
                       {file}),
            "新标题 None None cat True\n");
}

// The saving child of KilledSaveNeverTearsTheWorkbook; skipped on its own.
TEST(ExcelSaveLoop, Child) {
  // The variable holds the absolute path of the workbook and is also what marks the process as the
  // child. A normal run of the whole suite has no such variable, so it skips the endless loop
  // below.
  const char* loop = std::getenv("VANTREL_EXCEL_SAVE_LOOP");
  if (!loop) GTEST_SKIP() << "runs only as the child of the kill test";
  // The workbook's own folder becomes the allowed folder, so the absolute path passes the
  // confinement check. The fixture is not used, because it would bring a new temporary directory
  // instead of the parent's file.
  auto et = ExcelTools::NewExcelTools(stdfs::path(loop).parent_path().string());
  // There is no way out of this loop; the parent's SIGKILL ends it.
  for (int i = 0;; ++i) {
    // A long text makes each save take a while, so kills land mid-write.
    et->SetCellValue(Context::Background(), {loop, "Sheet1", "A1", i});
    // The text grows by one character per pass, so each save writes different content, and it is
    // at least 200,000 long, which the parent checks for.
    et->SetCellValue(Context::Background(), {loop, "Sheet1", "B1", std::string(200000 + i, 'x')});
    // Printed only after both cells are saved, so one such line tells the parent that A1 and B1
    // both have values. The flush matters because output to a pipe is buffered and the line could
    // otherwise wait for a long time.
    std::printf("saved %d\n", i);
    std::fflush(stdout);
  }
}

// A child saves in a loop and is killed at random moments: the file is
// always a whole workbook, the old one or the new.
TEST_F(ExcelToolsTest, KilledSaveNeverTearsTheWorkbook) {
  // All rounds use this one file, so each child starts from what the previous kill left behind. A
  // torn file would also break the next round.
  const std::string file = at("loop.xlsx");
  ASSERT_EQ(t().CreateWorkbook(Context::Background(), {file})->error_message, "");
  std::vector<std::string> snapshots;
  for (int round = 0; round < 6; ++round) {
    // Guards saves, which the output callback raises while the loop below polls it. The lock
    // allows the callback to run on another thread.
    std::mutex mu;
    int saves = 0;
    platform::process::Options opts;
    // This link names the running test binary on Linux, so no path has to be passed around. The
    // filter selects the saving loop alone; without it, the child would run the whole suite.
    opts.argv = {"/proc/self/exe", "--gtest_filter=ExcelSaveLoop.Child"};
    // Starts from the parent's environment and adds one variable, so the child keeps settings such
    // as its search path.
    opts.env = platform::process::Environ();
    opts.env->push_back("VANTREL_EXCEL_SAVE_LOOP=" + file);
    opts.stdout_sink = [&](std::string_view s) {
      std::lock_guard<std::mutex> g(mu);
      // One piece of output can hold several lines, so every match is counted. A word split
      // between two pieces is missed, which only delays the kill by a save.
      for (size_t p = s.find("saved"); p != std::string_view::npos; p = s.find("saved", p + 1)) {
        ++saves;
      }
    };
    auto child = platform::process::Process::Start(std::move(opts));
    ASSERT_TRUE(child) << child.error().Message();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        // Waits for one more save in each round, from one in the first to six in the last. At
        // least one complete save is needed, or B1 could still be empty and the length check below
        // would fail.
        if (saves >= 1 + round) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child saved nothing";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Moves the kill by 7 ms per round, from 0 to 35 ms, so that it hits different points of a
    // save.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    ::kill((*child)->Pid(), SIGKILL);
    // The signal shows that the child was still saving and had not skipped or crashed. Waiting for
    // its end also makes sure that nobody writes to the file while it is copied.
    EXPECT_EQ((*child)->Wait().signal, SIGKILL);
    // The next child overwrites the workbook, so each round keeps its own copy, and all of them
    // are checked in one Python run.
    const std::string snap = (dir_.path() / fmt::format("snap{}.xlsx", round)).string();
    stdfs::copy_file(file, snap);
    snapshots.push_back(snap);
  }
  // The workbook must open, A1 must be a whole number and B1 must have its full length. An empty
  // B1 is read as a text of length 0, so it prints False instead of stopping the script.
  const std::string seen = ts::Python(R"(
for f in sys.argv[1:]:
    ws = openpyxl.load_workbook(f)['Sheet1']
    print(isinstance(ws['A1'].value, int), len(ws['B1'].value or '') >= 200000)
)",
                                      snapshots);
  std::string want;
  for (size_t i = 0; i < snapshots.size(); ++i) want += "True True\n";
  EXPECT_EQ(seen, want);
}

// Each call reads the workbook, changes one cell and writes it back. If two such calls overlapped,
// the later write would drop the other's cell. The two threads fill separate columns, so a lost
// edit shows up as a missing cell and lowers the count below 200.
TEST_F(ExcelToolsTest, ConcurrentEditsAreAllKept) {
  const std::string file = at("shared.xlsx");
  ASSERT_EQ(t().CreateWorkbook(Context::Background(), {file})->error_message, "");
  auto writer = [&](const char* col) {
    for (int i = 1; i <= 100; ++i) {
      auto r =
          t().SetCellValue(Context::Background(), {file, "Sheet1", fmt::format("{}{}", col, i), i});
      EXPECT_EQ(r->error_message, "");
    }
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  auto data = t().GetSheetData(Context::Background(), {file, "Sheet1", 0, 0});
  int filled = 0;
  for (const auto& row : data->data) {
    // Each cell with text adds one. The default limits of GetSheetData, 1000 rows by 50 columns,
    // leave room for the 100 by 2 cells written here.
    for (const auto& c : row) filled += !c.empty();
  }
  EXPECT_EQ(filled, 200);
  // Counts again with another reader, so an error in the tools' own reading cannot hide a lost
  // cell.
  EXPECT_EQ(ts::Python(R"(
ws = openpyxl.load_workbook(sys.argv[1])['Sheet1']
print(sum(1 for row in ws.iter_rows() for c in row if c.value is not None))
)",
                       {file}),
            "200\n");
}

// Large batches at once share the process's workbook helpers: each workbook
// keeps its own values, none of another's.
TEST_F(ExcelToolsTest, ConcurrentLargeBatchesKeepTheirOwnCells) {
  // The cell names below add the column to the letter A, so kCols must stay within the
  // single-letter columns.
  constexpr int kWorkbooks = 4, kRows = 600, kCols = 10;  // 6,000 cells: pieces on helpers
  auto batch = [&](int w) {
    const std::string file = at(fmt::format("batch{}.xlsx", w));
    // Inside the lambda, a fatal failure leaves only the lambda and so ends this one thread's
    // work; the other threads go on.
    ASSERT_EQ(t().CreateWorkbook(Context::Background(), {file})->error_message, "");
    std::vector<CellValueItem> values;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        // Each value tells which workbook and cell it belongs to. Workbook 2, row 3, column index
        // 4 gives 200000 + 30 + 4 = 200034, in cell E3. The row and column part is at most 6009,
        // so values of different workbooks never coincide and a stray cell is noticed.
        values.push_back(
            {fmt::format("{}{}", static_cast<char>('A' + c), r), json(w * 100000 + r * kCols + c)});
      }
    }
    auto got = t().BatchSetCellValues(Context::Background(), {file, "Sheet1", values});
    EXPECT_EQ(got->error_message, "");
    EXPECT_TRUE(got->failed.empty());
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkbooks; ++w) threads.emplace_back(batch, w);
  for (auto& th : threads) th.join();
  // Checked only after every thread has been joined, so no workbook is read while it is still
  // being written.
  for (int w = 0; w < kWorkbooks; ++w) {
    auto data = t().GetSheetData(Context::Background(),
                                 {at(fmt::format("batch{}.xlsx", w)), "Sheet1", 0, 0});
    ASSERT_EQ(data->error_message, "");
    ASSERT_EQ(data->data.size(), size_t{kRows}) << w;
    std::vector<std::string> wrong;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 0; c < kCols; ++c) {
        const std::string want = std::to_string(w * 100000 + r * kCols + c);
        // A row can come back shorter than the sheet is wide, so the length is tested before
        // indexing. A cell missing that way counts as wrong.
        if (data->data[r - 1].size() <= size_t(c) || data->data[r - 1][c] != want) {
          wrong.push_back(fmt::format("{}{}", static_cast<char>('A' + c), r));
        }
      }
    }
    EXPECT_EQ(wrong.size(), 0u) << "workbook " << w << ", first "
                                << (wrong.empty() ? "" : wrong[0]);
  }
}

// Each edit tool on its own copy of one openpyxl workbook: the check texts
// come before the workbook is opened, a refused call leaves the bytes as
// they were, and openpyxl reads back what the rest did.
TEST_F(ExcelToolsTest, EditToolsCheckActAndReport) {
  const Context ctx = Context::Background();
  const std::string fixture = (dir_.path() / "edit.xlsx").string();
  // Column A holds 1 to 10, column B is empty and column C holds c1 to c10. Moved rows show up in
  // A, and moved columns in where c1 ends up.
  ts::Python(R"(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Sheet1'
for r in range(1, 11):
    ws.cell(r, 1, r)
    ws.cell(r, 3, 'c%d' % r)
wb.save(sys.argv[1])
)",
             {fixture});
  auto msg = [](const auto& r) { return r->error_message.empty() ? r->message : r->error_message; };
  // Given to calls whose arguments are bad. Getting the argument text, and not an open failure,
  // proves that the check runs before the file is opened. The existence check after the loop shows
  // that nothing was created either.
  const std::string missing = at("missing.xlsx");
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> call;
    std::string want;  // the message, or its start for a library failure
    bool untouched = false;
  };
  const std::vector<Case> cases = {
      {"height_row0",
       [&](auto&) {
         return msg(t().SetRowHeight(ctx, {missing, "Sheet1", 0, 20}));
       },
       "工作表名称和行号不能为空，行号必须大于0", true},
      {"height_500",
       [&](auto& p) {
         // Above the 409 points that Excel allows for a row. The width of 300 further down is
         // likewise above the limit of 255 for a column.
         return msg(t().SetRowHeight(ctx, {p, "Sheet1", 2, 500}));
       },
       "设置行高失败: ", true},
      {"height_default",
       [&](auto& p) {
         // A height of -1 takes away the custom height. The reply repeats the number, and openpyxl
         // then reports None for the row.
         return msg(t().SetRowHeight(ctx, {p, "Sheet1", 2, -1}));
       },
       "成功设置第 2 行的行高为 -1.00"},
      {"height_30",
       [&](auto& p) {
         return msg(t().SetRowHeight(ctx, {p, "Sheet1", 3, 30}));
       },
       "成功设置第 3 行的行高为 30.00"},
      {"width_300",
       [&](auto& p) {
         return msg(t().SetColWidth(ctx, {p, "Sheet1", "A", "B", 300}));
       },
       "设置列宽失败: ", true},
      {"width_b_d",
       [&](auto& p) {
         // The columns may come in either order and letter case, and the reply repeats them as
         // given. openpyxl lists a span under its first column, so B to D appears as B alone.
         return msg(t().SetColWidth(ctx, {p, "Sheet1", "D", "b", 20}));
       },
       "成功设置列 D:b 的列宽为 20.00"},
      {"merge_no_end",
       [&](auto&) {
         return msg(t().MergeCells(ctx, {missing, "Sheet1", "A1", ""}));
       },
       "工作表名称、起始单元格和结束单元格不能为空", true},
      {"merge_twice",
       [&](auto& p) {
         // B2 belongs to both ranges. Merged ranges may not overlap, so the second merge displaces
         // the first, and only B2:C3 remains.
         t().MergeCells(ctx, {p, "Sheet1", "A1", "B2"});
         return msg(t().MergeCells(ctx, {p, "Sheet1", "B2", "C3"}));
       },
       "成功合并单元格 B2:C3"},
      {"unmerge_overlap",
       [&](auto& p) {
         // Unmerging removes any merged range that touches the given one, not just an exact match.
         // B2 lies in A1:B2, which goes, while D1:E2 stays.
         t().MergeCells(ctx, {p, "Sheet1", "A1", "B2"});
         t().MergeCells(ctx, {p, "Sheet1", "D1", "E2"});
         return msg(t().UnmergeCells(ctx, {p, "Sheet1", "B2", "B2"}));
       },
       "成功取消合并单元格 B2:B2"},
      {"style_unknown",
       [&](auto& p) {
         return msg(t().SetCellStyle(ctx, {p, "Sheet1", "A1", "B2", 99}));
       },
       "设置样式失败: ", true},
      {"style_too_many",
       [&](auto& p) {
         // The range lies inside the grid, and style 0 is the default one, so what is refused is
         // the amount: 16,384 columns by 100 rows are 1,638,400 cells.
         return msg(t().SetCellStyle(ctx, {p, "Sheet1", "A1", "XFD100", 0}));
       },
       "设置样式失败: ", true},
      {"style_b3_a1",
       [&](auto& p) {
         // The corners come in reverse order and still cover A1 to B3. In the expected text, bb-
         // stands for each of the first three rows and --- for the fourth.
         auto style = t().CreateStyle(ctx, {.path = p, .font_bold = true});
         return msg(t().SetCellStyle(ctx, {p, "Sheet1", "B3", "A1", style->style_id}));
       },
       "成功设置单元格样式 B3:A1"},
      {"insert_row_default",
       [&](auto& p) {
         // The single insert and remove tools turn a count below 1 into 1, so -3 inserts one row,
         // and the 0 given to RemoveCol below removes one column.
         return msg(t().InsertRow(ctx, {p, "Sheet1", 2, -3}));
       },
       "成功在第 2 行插入 1 行"},
      {"insert_row_huge",
       [&](auto& p) {
         // A billion new rows would push existing rows off the end of the grid, so nothing is
         // inserted. Removing that many, in remove_past_end, is allowed: it clears everything from
         // row 9 on, and the reply repeats the number as given.
         return msg(t().InsertRow(ctx, {p, "Sheet1", 2, 1000000000}));
       },
       "插入行失败: ", true},
      {"insert_row_zero",
       [&](auto& p) {
         return msg(t().InsertRow(ctx, {p, "Sheet1", 0, 1}));
       },
       "工作表名称不能为空，行号必须大于0", true},
      {"remove_5_3",
       [&](auto& p) {
         return msg(t().RemoveRow(ctx, {p, "Sheet1", 5, 3}));
       },
       "成功删除第 5 行开始的 3 行"},
      {"remove_past_end",
       [&](auto& p) {
         return msg(t().RemoveRow(ctx, {p, "Sheet1", 9, 1000000000}));
       },
       "成功删除第 9 行开始的 1000000000 行"},
      {"insert_col_c2",
       [&](auto& p) {
         // Two columns go in before C, so c1 moves to E and the five printed cells read 1, three
         // blanks and c1.
         return msg(t().InsertCol(ctx, {p, "Sheet1", "C", 2}));
       },
       "成功在列 C 插入 2 列"},
      {"insert_col_bad",
       [&](auto& p) {
         return msg(t().InsertCol(ctx, {p, "Sheet1", "1A", 2}));
       },
       "插入列失败: ", true},
      {"remove_col_a",
       [&](auto& p) {
         return msg(t().RemoveCol(ctx, {p, "Sheet1", "a", 0}));
       },
       "成功删除列 a 开始的 1 列"},
      {"batch_remove_rows",
       [&](auto& p) {
         return msg(t().BatchRemoveRows(ctx, {p, "Sheet1", 3, 2}));
       },
       "成功从第 3 行删除 2 行"},
      {"batch_remove_zero",
       [&](auto& p) {
         // The batch tools refuse a count of 0, unlike the single ones, which replace it by 1.
         return msg(t().BatchRemoveRows(ctx, {p, "Sheet1", 3, 0}));
       },
       "删除行数必须大于0", true},
      {"batch_insert_row0",
       [&](auto& p) {
         return msg(t().BatchInsertRows(ctx, {p, "Sheet1", 0, 2}));
       },
       "起始行号必须大于0", true},
      {"batch_insert_cols",
       [&](auto& p) {
         // Three columns at B push c1 from C to F, just past the five cells that are printed. This
         // is why only the 1 is left in the expected line.
         return msg(t().BatchInsertCols(ctx, {p, "Sheet1", "B", 3}));
       },
       "成功在列 B 插入 3 列"},
      {"batch_remove_cols_missing",
       [&](auto& p) {
         return msg(t().BatchRemoveCols(ctx, {p, "Nope", "B", 1}));
       },
       "删除列失败: ", true},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) {
    const std::string file = at(c.name + ".xlsx");
    stdfs::copy_file(fixture, file);
    const std::string before = ts::ReadAll(file);
    const std::string got = c.call(file);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // Only a library failure, whose expected text ends in a colon and a space, may be followed by
    // more. The prefix test above therefore works as an exact comparison for all other replies.
    if (got.size() > c.want.size()) {
      EXPECT_TRUE(c.want.ends_with(": ")) << c.name << ": " << got;
    }
    if (c.untouched) {
      EXPECT_EQ(ts::ReadAll(file), before) << c.name;
    } else {
      files.push_back(file);
    }
  }
  EXPECT_FALSE(stdfs::exists(missing));
  // What is printed after the rows depends on the start of the case name, so a new case needs a
  // name that fits one of these branches. Cases that only move rows print an empty last field,
  // hence the space before the line break in their expected text.
  EXPECT_EQ(ts::Python(R"(
for f in sys.argv[1:]:
    ws = openpyxl.load_workbook(f).active
    name = f.rsplit('/', 1)[1][:-5]
    rows = [ws.cell(r, 1).value for r in range(1, 11)]
    extra = ''
    if name.startswith('height'):
        extra = '%s %s' % (ws.row_dimensions[2].height, ws.row_dimensions[3].height)
    elif name.startswith('width'):
        extra = ' '.join('%s=%s' % (k, v.width) for k, v in sorted(ws.column_dimensions.items()) if v.customWidth)
    elif name.startswith(('merge', 'unmerge')):
        extra = ' '.join(sorted(str(m) for m in ws.merged_cells.ranges))
    elif name.startswith('style'):
        extra = ''.join('b' if ws.cell(r, c).font.b else '-' for r in range(1, 5) for c in range(1, 4))
    elif 'col' in name:
        extra = ','.join(str(ws.cell(1, c).value) for c in range(1, 6))
    print(name, rows, extra)
)",
                       files),
            "height_default [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] None None\n"
            "height_30 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] None 30.0\n"
            "width_b_d [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] B=20.0\n"
            "merge_twice [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] B2:C3\n"
            "unmerge_overlap [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] D1:E2\n"
            "style_b3_a1 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] bb-bb-bb----\n"
            "insert_row_default [1, None, 2, 3, 4, 5, 6, 7, 8, 9] \n"
            "remove_5_3 [1, 2, 3, 4, 8, 9, 10, None, None, None] \n"
            "remove_past_end [1, 2, 3, 4, 5, 6, 7, 8, None, None] \n"
            "insert_col_c2 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] 1,None,None,None,c1\n"
            "remove_col_a [None, None, None, None, None, None, None, None, None, None] "
            "None,c1,None,None,None\n"
            "batch_remove_rows [1, 2, 5, 6, 7, 8, 9, 10, None, None] \n"
            "batch_insert_cols [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] 1,None,None,None,None\n");
}

// The batch tools: item lists report each item, fills pass over what they
// cannot write, and one save holds every change.
TEST_F(ExcelToolsTest, BatchToolsReportItems) {
  const Context ctx = Context::Background();
  ASSERT_EQ(t().CreateWorkbook(ctx, {"b.xlsx"})->error_message, "");
  const std::string file = at("b.xlsx");
  // One bad item does not stop the others: the empty cell name is reported, while A1 and B2 are
  // written. They hold the number 42 and the text "42", a difference the read-back at the end
  // confirms.
  auto values = t().BatchSetCellValues(
      ctx, {"b.xlsx", "Sheet1", {{"A1", json(42)}, {"", json("x")}, {"B2", json("42")}}});
  EXPECT_EQ(EncodeResult(*values),
            R"({"message":"批量设置单元格完成：成功 2 个，失败 1 个","success":["A1","B2"],)"
            R"("failed":[{"item":"","error":"单元格坐标不能为空"}]})");
  auto bad = t().BatchSetCellValues(ctx, {"b.xlsx", "Sheet1", {{"1A", json(1)}}});
  EXPECT_EQ(bad->failed.size(), 1u);
  EXPECT_EQ(bad->failed[0].item, "1A");
  // Filling starts at row 5, so the data lands in rows 5 and 6. Rows may differ in length, and the
  // cells missing from the shorter one stay empty.
  auto rows = t().BatchFillRows(ctx, {"b.xlsx", "Sheet1", 5, {{"x", "y", "z"}, {"u"}}});
  EXPECT_EQ(EncodeResult(*rows), R"({"message":"成功填充 2 行数据","rows_filled":2})");
  // Starting at row 2, the column D fills D2 and D3. A1 is no column name, so its data is passed
  // over, though it still counts towards the 2 filled. If the row were simply appended to it, the
  // text would land in A12, which is why that cell is checked at the end.
  auto cols = t().BatchFillCols(ctx, {"b.xlsx", "Sheet1", 2, {{"D", {"x", "y"}}, {"A1", {"no"}}}});
  EXPECT_EQ(EncodeResult(*cols), R"({"message":"成功填充 2 列数据","cols_filled":2})");
  // The name sheet1 already exists in another letter case, so it counts as a success but carries
  // no index. The empty name and a/b fail on their own, and Data is still created at index 1.
  auto sheets = t().BatchCreateSheets(ctx, {"b.xlsx", {"sheet1", "", "Data", "a/b"}});
  EXPECT_EQ(sheets->message, "批量创建工作表完成：成功 2 个，失败 2 个");
  ASSERT_EQ(sheets->success.size(), 2u);
  EXPECT_EQ(EncodeResult(sheets->success[0]), R"({"sheet_name":"sheet1"})");
  EXPECT_EQ(sheets->success[1].sheet_index, 1);
  EXPECT_EQ(sheets->failed[0].error, "工作表名称不能为空");
  EXPECT_EQ(sheets->failed[1].item, "a/b");
  auto style = t().CreateStyle(ctx, {.path = "b.xlsx", .font_italic = true});
  // An item may name a range or a single cell. Italic on A1:B2 and C3 gives ii-, ii- and --i in
  // the grid printed at the end.
  auto styled = t().BatchSetCellStyles(
      ctx, {"b.xlsx", "Sheet1", {{"A1:B2", style->style_id}, {"C3", style->style_id}, {"", 1}}});
  EXPECT_EQ(styled->message, "批量设置单元格样式完成：成功 2 个，失败 1 个");
  // A missing sheet counts as deleted, so Nope is among the successes; data removes Data despite
  // the letter case.
  auto deleted = t().BatchDeleteSheets(ctx, {"b.xlsx", {"data", "Nope"}});
  EXPECT_EQ(EncodeResult(*deleted),
            R"({"message":"批量删除工作表完成：成功 2 个，失败 0 个","success":["data","Nope"]})");

  // Taken after the last successful change. The calls below run while the table is being
  // initialised, so the bytes are compared once after all of them.
  const std::string before = ts::ReadAll(file);
  struct Refused {
    std::string got, want;
  } refused[] = {
      {t().BatchFillRows(ctx, {"b.xlsx", "Sheet1", 0, {{"x"}}})->error_message,
       "起始行号必须大于0"},
      {t().BatchFillRows(ctx, {"b.xlsx", "Nope", 1, {{"x"}}})->error_message,
       "填充失败: sheet \"Nope\" not found"},
      {t().BatchFillCols(ctx, {"b.xlsx", "Nope", 1, {{"A", {"x"}}}})->error_message,
       "填充失败: sheet \"Nope\" not found"},
      {t().BatchFillCols(ctx, {"b.xlsx", "Sheet1", 1, {}})->error_message, "列数据不能为空"},
      {t().BatchSetCellValues(ctx, {"b.xlsx", "", {{"A1", json(1)}}})->error_message,
       "工作表名称不能为空"},
      {t().BatchSetCellStyles(ctx, {"b.xlsx", "Sheet1", {}})->error_message, "样式列表不能为空"},
      {t().BatchCreateSheets(ctx, {"b.xlsx", {}})->error_message, "工作表名称列表不能为空"},
      {t().BatchInsertCols(ctx, {"b.xlsx", "Sheet1", "", 1})->error_message,
       "工作表名称和列名不能为空"},
      {t().BatchInsertCols(ctx, {"b.xlsx", "Sheet1", "A", 0})->error_message, "插入列数必须大于0"},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want);
  EXPECT_EQ(ts::ReadAll(file), before);

  EXPECT_EQ(ts::Python(R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Sheet1']
print(wb.sheetnames, repr(ws['A1'].value), repr(ws['B2'].value))
print([[c.value for c in r] for r in ws['A5:C6']], ws['D2'].value, ws['D3'].value, ws['A12'].value)
print(''.join('i' if ws.cell(r, c).font.i else '-' for r in range(1, 4) for c in range(1, 4)))
)",
                       {file}),
            "['Sheet1'] 42 '42'\n[['x', 'y', 'z'], ['u', None, None]] x y None\nii-ii---i\n");
}

// Styles: each part only when asked for, borders by name, checked values,
// and an equal description giving the same number.
TEST_F(ExcelToolsTest, CreatedStylesAsOpenpyxlReadsThem) {
  const Context ctx = Context::Background();
  ASSERT_EQ(t().CreateWorkbook(ctx, {"s.xlsx"})->error_message, "");
  struct Case {
    std::string name;
    CreateStyleRequest req;
    std::string refused;  // the start of the failure, "" when it works
  } cases[] = {
      {"empty", {.path = "s.xlsx"}, ""},
      {"full",
       {.path = "s.xlsx",
        .font_family = "Arial",
        .font_size = 14,
        .font_bold = true,
        .font_color = "FF0000",
        .horizontal_align = "center",
        .fill_type = "pattern",
        .fill_pattern = 1,
        .fill_color = "ff0000",
        .border_style = "thin",
        .border_color = "0000FF"},
       ""},
      {"thick_capital", {.path = "s.xlsx", .border_style = "Thick"}, ""},
      {"none", {.path = "s.xlsx", .border_style = "none"}, ""},
      {"color_alone", {.path = "s.xlsx", .border_color = "00FF00"}, ""},
      {"size0", {.path = "s.xlsx", .font_size = 0}, ""},
      {"size_negative", {.path = "s.xlsx", .font_size = -2, .font_bold = true}, "创建样式失败: "},
      {"bad_color", {.path = "s.xlsx", .font_color = "red"}, "创建样式失败: "},
      {"bad_pattern", {.path = "s.xlsx", .fill_pattern = 19}, "创建样式失败: "},
      {"bad_align", {.path = "s.xlsx", .vertical_align = "middle"}, "创建样式失败: "},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto r = t().CreateStyle(ctx, c.req);
    if (!c.refused.empty()) {
      EXPECT_TRUE(r->error_message.starts_with(c.refused)) << c.name << r->error_message;
      // 0 is also the number of the default style, so a caller has to look at error_message to
      // tell a failure from a plain style.
      EXPECT_EQ(r->style_id, 0) << c.name;
      continue;
    }
    ASSERT_EQ(r->error_message, "") << c.name;
    EXPECT_EQ(r->message, fmt::format("成功创建样式，ID: {}", r->style_id));
    // Added before the cell name is built, so the list's size is the row number: the first
    // accepted style goes to A1, the next to A2. Refused cases take up no row, and the rows
    // printed below match ids one by one.
    ids.push_back(c.name + "=" + std::to_string(r->style_id));
    ASSERT_EQ(t().SetCellStyle(ctx, {"s.xlsx", "Sheet1", "A" + std::to_string(ids.size()),
                                     "A" + std::to_string(ids.size()), r->style_id})
                  ->error_message,
              "");
  }
  // An equal description is the same format.
  EXPECT_EQ(t().CreateStyle(ctx, cases[1].req)->style_id, 1);
  // An unset description and a font size of 0 both give the default style 0. A border named none
  // looks the same to openpyxl but gets a number of its own.
  EXPECT_EQ(ids, (std::vector<std::string>{"empty=0", "full=1", "thick_capital=2", "none=3",
                                           "color_alone=4", "size0=0"}));
  // Colors come back with a leading FF for opacity and in upper case, so ff0000 reads as FFFF0000.
  // A border color without a style and the capitalised name Thick both come out as thin borders on
  // all four sides.
  EXPECT_EQ(ts::Python(R"(
ws = openpyxl.load_workbook(sys.argv[1]).active
for r in range(1, 7):
    c = ws.cell(r, 1)
    f, b = c.font, c.border
    print(f.name, f.sz, f.b, f.color.rgb if f.color else None, c.alignment.horizontal,
          c.fill.fill_type, c.fill.fgColor.rgb if c.fill.fill_type else None,
          [getattr(b, s).style for s in ('left', 'top', 'bottom', 'right')],
          b.left.color.rgb if b.left.color else None)
)",
                       {at("s.xlsx")}),
            "Calibri 11.0 False None None None None [None, None, None, None] None\n"
            "Arial 14.0 True FFFF0000 center solid FFFF0000 ['thin', 'thin', 'thin', 'thin'] "
            "FF0000FF\n"
            "Calibri 11.0 False None None None None ['thin', 'thin', 'thin', 'thin'] None\n"
            "Calibri 11.0 False None None None None [None, None, None, None] None\n"
            "Calibri 11.0 False None None None None ['thin', 'thin', 'thin', 'thin'] FF00FF00\n"
            "Calibri 11.0 False None None None None [None, None, None, None] None\n");
}

// A styled range, a rule showing that style, a picture and a chart: openpyxl
// reads them back, LibreOffice prints them where they are anchored.
TEST_F(ExcelToolsTest, StylesRulesPicturesAndChartsShow) {
  const Context ctx = Context::Background();
  ASSERT_EQ(t().CreateWorkbook(ctx, {"g.xlsx"})->error_message, "");
  std::vector<CellValueItem> values;
  for (int r = 1; r <= 10; ++r) {
    // Column A gets 1 to 5 and then 11 to 15, so the rule for values above 10 applies to A6 to A10
    // and not to the rest. Column B gets 2, 4, 6, 8 and 10 for the chart.
    values.push_back({"A" + std::to_string(r), json(r <= 5 ? r : r + 5)});
    if (r <= 5) values.push_back({"B" + std::to_string(r), json(2 * r)});
  }
  ASSERT_EQ(t().BatchSetCellValues(ctx, {"g.xlsx", "Sheet1", values})->failed.size(), 0u);
  auto style = t().CreateStyle(ctx, {.path = "g.xlsx",
                                     .font_bold = true,
                                     .fill_type = "pattern",
                                     .fill_pattern = 1,
                                     .fill_color = "FF0000",
                                     .border_style = "thin"});
  ASSERT_EQ(style->error_message, "");
  EXPECT_EQ(t().SetCellStyle(ctx, {"g.xlsx", "Sheet1", "B2", "C3", style->style_id})->message,
            "成功设置单元格样式 B2:C3");
  EXPECT_EQ(t().SetConditionalFormat(
                   ctx, {"g.xlsx", "Sheet1", "A1:A10", "cell", ">", "10", style->style_id})
                ->message,
            "成功设置条件格式: A1:A10");
  ts::Python(R"(
from PIL import Image
Image.new('RGB', (200, 100), (0, 0, 255)).save(sys.argv[1])
open(sys.argv[2], 'w').write('not a picture')
)",
             {at("blue.png"), at("x.png")});
  EXPECT_EQ(t().AddPicture(ctx, {"g.xlsx", "Sheet1", "B2", "blue.png"})->message,
            "成功在单元格 B2 添加图片");
  // The last text contains a tag and an entity. It has to be stored as plain text, or the tag
  // would become an element of the chart's XML.
  EXPECT_EQ(t().AddChart(ctx, {"g.xlsx", "Sheet1", "B12", "line", "Sales", "Sheet1!$A$1:$A$5",
                               "Sheet1!$B$1:$B$5", "Trend <b>&amp;</b>"})
                ->message,
            "成功在单元格 B12 添加line图表");
  const std::string file = at("g.xlsx");
  // The picture's anchor counts from zero, so column 1 and row 1 mean B2. The fill color is read
  // from fgColor for the cell but from bgColor for the rule, because that is where a rule's format
  // keeps the color of a solid fill.
  EXPECT_EQ(ts::Python(R"(
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
c = ws['C3']
print(c.font.b, c.fill.fgColor.rgb, c.border.left.style, ws['D4'].font.b)
for rng in ws.conditional_formatting:
    r = rng.rules[0]
    print(rng.sqref, r.type, r.operator, r.formula, r.dxf.font.b, r.dxf.fill.bgColor.rgb,
          r.dxf.border.left.style)
print(len(ws._images), ws._images[0].anchor._from.col, ws._images[0].anchor._from.row)
print([type(ch).__name__ for ch in ws._charts])
)",
                       {file}),
            "True FFFF0000 thin False\n"
            "A1:A10 cellIs greaterThan ['10'] True FFFF0000 thin\n"
            "1 1 1\n['LineChart']\n");
  // Printed at 50 dots per inch: the picture's box is blue, the chart's box
  // holds more than the page's white.
  ts::Soffice(dir_.path(), "pdf", {file}, dir_.path() / "pdf");
  const std::string pdf = (dir_.path() / "pdf" / "g.pdf").string();
  const std::string png = (dir_.path() / "page").string();
  // Turns only the first page into an image. pdftoppm appends the page number to the given name,
  // so the helper below opens the file ending in -1.png.
  ASSERT_TRUE(ts::Run({"pdftoppm", "-r", "50", "-f", "1", "-l", "1", "-png", pdf, png}).ok);
  // Cuts out a rectangle, given as width, height and offset in pixels, and has ImageMagick reduce
  // it to the text 1 or 0, so the checks need no reference image.
  auto box = [&](const std::string& geometry, const std::string& fx) {
    return ts::Run(
               {"convert", png + "-1.png", "-crop", geometry, "+repage", "-format", fx, "info:"})
        .out;
  };
  // Inner parts of the two boxes, clear of the page margins' uncertainty.
  EXPECT_EQ(box("30x20+90+50", "%[fx:mean.b>0.9 && mean.r<0.1 ? 1 : 0]"), "1");
  // The darkest pixel is enough here, since a chart is mostly white with thin lines. The next
  // check expects an empty area to stay white, so a page that is dark all over cannot pass.
  EXPECT_EQ(box("200x100+80+280", "%[fx:minima.r<0.5 ? 1 : 0]"), "1");
  EXPECT_EQ(box("40x40+400+600", "%[fx:minima.r<0.9 ? 1 : 0]"), "0") << "elsewhere: white";
  // Looks for a listed entry of type image, so the blue area is an embedded picture and not just a
  // colored cell.
  EXPECT_NE(ts::Run({"pdfimages", "-list", pdf}).out.find("image"), std::string::npos);
}

// First come the refusals, all made against an otherwise empty workbook whose bytes must stay the
// same, and then one accepted picture, chart and rule whose XML is checked for exact values.
TEST_F(ExcelToolsTest, PictureChartAndRuleCases) {
  const Context ctx = Context::Background();
  ASSERT_EQ(t().CreateWorkbook(ctx, {"p.xlsx"})->error_message, "");
  ts::Python(R"(
from PIL import Image
Image.new('RGB', (4, 4), (255, 0, 0)).save(sys.argv[1])
open(sys.argv[2], 'w').write('not a picture')
)",
             {at("dot.png"), at("x.png")});
  const std::string outside = (dir_.path() / "outside.png").string();
  // A copy of a valid picture, so only its location can be the reason for the refusal.
  stdfs::copy_file(at("dot.png"), outside);
  auto msg = [](const auto& r) { return r->error_message.empty() ? r->message : r->error_message; };
  const std::string before = ts::ReadAll(at("p.xlsx"));
  // The case with missing.xlsx and gone.png reports the picture, which shows that the picture is
  // looked for before the workbook is opened. The last two numbers of AddPicture are scales, and a
  // negative one is refused.
  struct Refused {
    std::string got, want;  // want: the whole text, or its start when it ends in ": "
  } refused[] = {
      {msg(t().AddPicture(ctx, {"p.xlsx", "Sheet1", "A1", outside})), "访问被拒绝: 路径 "},
      {msg(t().AddPicture(ctx, {"missing.xlsx", "Sheet1", "A1", "gone.png"})),
       "图片文件不存在: " + at("gone.png")},
      {msg(t().AddPicture(ctx, {"p.xlsx", "Sheet1", "A1", "x.png"})), "添加图片失败: "},
      {msg(t().AddPicture(ctx, {"p.xlsx", "Sheet1", "A1", "dot.png", 0, 0, -1, 1})),
       "添加图片失败: "},
      {msg(t().AddPicture(ctx, {"p.xlsx", "Sheet1", "", "dot.png"})),
       "工作表名称、单元格位置和图片路径不能为空"},
      {msg(t().AddChart(ctx, {"p.xlsx", "Sheet1", "A1", "line", "", "A1:A5", "B1:B5"})),
       "添加图表失败: "},
      {msg(t().AddChart(ctx, {"p.xlsx", "Sheet1", "A1", ""})),
       "工作表名称、单元格位置和图表类型不能为空"},
      {msg(t().SetConditionalFormat(ctx, {"p.xlsx", "Sheet1", "A1:A3", "top10"})),
       "设置条件格式失败: unsupported type \"top10\""},
      {msg(t().SetConditionalFormat(ctx, {"p.xlsx", "Sheet1", "A1:A3", "cell", ">", "1", 7})),
       "设置条件格式失败: "},
      {msg(t().SetConditionalFormat(ctx, {"p.xlsx", "Sheet1", "A1:A3", "cell", "~", "1"})),
       "设置条件格式失败: "},
      {msg(t().SetConditionalFormat(ctx, {"p.xlsx", "Sheet1", "", "cell"})),
       "工作表名称、范围和类型不能为空"},
  };
  for (const auto& r : refused) {
    // The denial text goes on with a path and does not end in a colon, so it needs its own test to
    // count as a prefix.
    if (r.want.ends_with(": ") || r.want.ends_with("路径 ")) {
      EXPECT_TRUE(r.got.starts_with(r.want)) << r.got;
    } else {
      EXPECT_EQ(r.got, r.want);
    }
  }
  EXPECT_EQ(ts::ReadAll(at("p.xlsx")), before);
  EXPECT_FALSE(stdfs::exists(at("missing.xlsx")));

  // The numbers are an offset of 2 and 3 pixels, then a horizontal scale of 0, which stands for
  // full size, and a vertical scale of one half.
  EXPECT_EQ(msg(t().AddPicture(ctx, {"p.xlsx", "Sheet1", "C3", "dot.png", 2, 3, 0, 0.5})),
            "成功在单元格 C3 添加图片");
  // The capitalised Pie is not recognised and yields a column chart, although the reply repeats
  // the name as given. With the series name and categories left empty, the chart is written
  // without a series.
  EXPECT_EQ(msg(t().AddChart(ctx, {"p.xlsx", "Sheet1", "E5", "Pie", "", "", "Sheet1!$B$1:$B$5"})),
            "成功在单元格 E5 添加Pie图表");
  // A rule without a style still gets a format entry, an empty one, which is checked in the styles
  // part below.
  EXPECT_EQ(msg(t().SetConditionalFormat(ctx, {"p.xlsx", "Sheet1", "A1:A3", "duplicate"})),
            "成功设置条件格式: A1:A3");
  auto parts = ts::ZipParts(at("p.xlsx"));
  const std::string& drawing = parts["xl/drawings/drawing1.xml"];
  // One pixel is 9525 units at 96 dots per inch. The picture is 4 by 4 pixels: full width gives 4
  // × 9525 = 38100, half height gives 2 × 9525 = 19050, and the column offset of 2 pixels is also
  // 19050.
  EXPECT_NE(drawing.find("<xdr:ext cx=\"38100\" cy=\"19050\"/>"), std::string::npos) << drawing;
  EXPECT_NE(drawing.find("<xdr:colOff>19050</xdr:colOff>"), std::string::npos);
  const std::string& chart = parts["xl/charts/chart1.xml"];
  EXPECT_NE(chart.find("<c:barChart><c:barDir val=\"col\"/>"), std::string::npos) << chart;
  EXPECT_EQ(chart.find("<c:ser>"), std::string::npos);
  EXPECT_NE(parts["xl/styles.xml"].find("<dxf/>"), std::string::npos);
  EXPECT_EQ(ts::Python(R"(
ws = openpyxl.load_workbook(sys.argv[1]).active
print(len(ws._images), len(ws._charts), [r.type for rng in ws.conditional_formatting for r in rng.rules])
)",
                       {at("p.xlsx")}),
            "1 1 ['duplicateValues']\n");
}

// Hostile workbooks: each call answers in error_message or does its work,
// and a refused call changes no byte of the file.
TEST_F(ExcelToolsTest, HostileWorkbooksAnswerOrWork) {
  const Context ctx = Context::Background();
  // Each variant spoils one thing in the same small workbook. The first declares a billion cell
  // formats but holds one, the second really has a million extra fonts, the third pads the styles
  // with 40 MiB of blanks that compress to very little, and the last refers to a drawing part that
  // does not exist. The namespace is added only if absent, since declaring it twice would make the
  // XML invalid.
  ts::Python(R"(
import zipfile, shutil
base = sys.argv[1]
wb = openpyxl.Workbook()
wb.active.title = 'Sheet1'
wb.active['A1'] = 1
wb.save(base + '/base.xlsx')
def variant(name, change):
    with zipfile.ZipFile(base + '/base.xlsx') as src, zipfile.ZipFile(base + '/' + name, 'w', zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            data, extra = change(item.filename, data)
            dst.writestr(item.filename, data)
            for n, d in extra:
                dst.writestr(n, d)
def xfs(name, data):
    if name == 'xl/styles.xml':
        data = data.replace(b'<cellXfs count="1">', b'<cellXfs count="1000000000">')
    return data, []
def fonts(name, data):
    if name == 'xl/styles.xml':
        data = data.replace(b'</fonts>', b'<font><sz val="9"/></font>' * 1000000 + b'</fonts>')
    return data, []
def bomb(name, data):
    if name == 'xl/styles.xml':
        data = data.replace(b'</styleSheet>', b' ' * (40 << 20) + b'</styleSheet>')
    return data, []
def drawing(name, data):
    extra = []
    if name == 'xl/worksheets/sheet1.xml':
        data = data.replace(b'</worksheet>', b'<drawing r:id="rId9"/></worksheet>')
        if b'xmlns:r=' not in data:
            data = data.replace(b'<worksheet ', b'<worksheet xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ', 1)
        extra.append(('xl/worksheets/_rels/sheet1.xml.rels', b'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing" Target="../../x"/></Relationships>'))
    return data, extra
variant('xfs.xlsx', xfs)
variant('fonts.xlsx', fonts)
variant('bomb.xlsx', bomb)
variant('drawing.xlsx', drawing)
from PIL import Image
Image.new('RGB', (4, 4), (255, 0, 0)).save(base + '/dot.png')
)",
             {base_.string()});
  auto msg = [](const auto& r) { return r->error_message.empty() ? r->message : r->error_message; };
  struct Case {
    std::string file;
    std::function<std::string(const std::string&)> call;
    std::string want;  // the message, or the start of the failure (ending in ": ")
  };
  // The entries that exist count, not the declared number: the new style gets ID 1, and style 5 is
  // refused despite the declared billion. With too many fonts, adding one fails while applying
  // style 0 works. Oversized styles stop the calls that need them but not a row insert, and the
  // broken drawing stops a picture or chart but not a row removal.
  const std::vector<Case> cases = {
      {"xfs.xlsx",
       [&](auto& p) { return msg(t().CreateStyle(ctx, {.path = p, .font_bold = true})); },
       "成功创建样式，ID: 1"},
      {"xfs.xlsx",
       [&](auto& p) {
         return msg(t().SetCellStyle(ctx, {p, "Sheet1", "A1", "A1", 5}));
       },
       "设置样式失败: "},
      {"fonts.xlsx",
       [&](auto& p) { return msg(t().CreateStyle(ctx, {.path = p, .font_italic = true})); },
       "创建样式失败: "},
      {"fonts.xlsx",
       [&](auto& p) {
         return msg(t().SetCellStyle(ctx, {p, "Sheet1", "A1", "B2", 0}));
       },
       "成功设置单元格样式 A1:B2"},
      {"bomb.xlsx",
       [&](auto& p) { return msg(t().CreateStyle(ctx, {.path = p, .font_bold = true})); },
       "创建样式失败: "},
      {"bomb.xlsx",
       [&](auto& p) {
         return msg(t().SetConditionalFormat(ctx, {p, "Sheet1", "A1:A3", "cell", ">", "1", 0}));
       },
       "设置条件格式失败: "},
      {"bomb.xlsx",
       [&](auto& p) {
         return msg(t().InsertRow(ctx, {p, "Sheet1", 1, 2}));
       },
       "成功在第 1 行插入 2 行"},
      {"drawing.xlsx",
       [&](auto& p) {
         return msg(t().AddPicture(ctx, {p, "Sheet1", "A1", "dot.png"}));
       },
       "添加图片失败: "},
      {"drawing.xlsx",
       [&](auto& p) {
         return msg(t().AddChart(ctx, {p, "Sheet1", "A1", "col"}));
       },
       "添加图表失败: "},
      {"drawing.xlsx",
       [&](auto& p) {
         return msg(t().RemoveRow(ctx, {p, "Sheet1", 1, 1}));
       },
       "成功删除第 1 行开始的 1 行"},
  };
  for (const auto& c : cases) {
    const std::string file = at(c.file);
    // Read again for each case, because cases share files and an earlier success has already
    // changed them: the new style in xfs.xlsx is there before style 5 is tried.
    const std::string before = ts::ReadAll(file);
    const std::string got = c.call(c.file);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.file << ": " << got;
      EXPECT_EQ(ts::ReadAll(file), before) << c.file << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.file;
    }
  }
}

// Each edit writes the parts it changes and copies every other part of an
// openpyxl workbook as it was.
TEST_F(ExcelToolsTest, EditsWriteOnlyTheirParts) {
  const Context ctx = Context::Background();
  const std::string fixture = (dir_.path() / "parts.xlsx").string();
  ts::Python(R"(
from PIL import Image
wb = openpyxl.Workbook()
wb.active.title = 'Sheet1'
wb.active['A1'] = 1
wb.create_sheet('Other')['A1'] = 'x'
wb.save(sys.argv[1])
Image.new('RGB', (4, 4), (255, 0, 0)).save(sys.argv[2])
)",
             {fixture, at("dot.png")});
  const std::string sheet = "xl/worksheets/sheet1.xml";
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> call;
    // Compared exactly, unlike the changes of SheetToolsKeepTheRest: a part listed here that stays
    // the same fails the test just as an unlisted change does.
    std::set<std::string> changed;  // parts written anew or added
  };
  // Returns only the error, so an empty string means success.
  auto msg = [](const auto& r) { return r->error_message; };
  const std::vector<Case> cases = {
      {"merge",
       [&](auto& p) {
         return msg(t().MergeCells(ctx, {p, "Sheet1", "A1", "B2"}));
       },
       {sheet}},
      {"style",
       [&](auto& p) { return msg(t().CreateStyle(ctx, {.path = p, .font_bold = true})); },
       {"xl/styles.xml"}},
      {"height",
       [&](auto& p) {
         return msg(t().SetRowHeight(ctx, {p, "Sheet1", 3, 20}));
       },
       {sheet}},
      {"insert",
       [&](auto& p) {
         return msg(t().InsertRow(ctx, {p, "Sheet1", 1, 2}));
       },
       {sheet, "xl/workbook.xml"}},
      {"picture",
       [&](auto& p) {
         // The workbook has no drawing before this, so the first picture needs a drawing, the
         // image itself, the relationships linking sheet, drawing and image, and new entries in
         // the content types.
         return msg(t().AddPicture(ctx, {p, "Sheet1", "B2", "dot.png"}));
       },
       {sheet, "xl/worksheets/_rels/sheet1.xml.rels", "xl/drawings/drawing1.xml",
        "xl/drawings/_rels/drawing1.xml.rels", "xl/media/image1.png", "[Content_Types].xml"}},
  };
  for (const auto& c : cases) {
    const std::string file = at(c.name + ".xlsx");
    stdfs::copy_file(fixture, file);
    auto before = ts::ZipParts(file);
    ASSERT_EQ(c.call(file), "") << c.name;
    auto after = ts::ZipParts(file);
    // Collects parts that are new or differ. A part that vanished is not met in this loop, so the
    // second loop looks for those from the other side.
    std::set<std::string> changed;
    for (const auto& [name, data] : after) {
      auto it = before.find(name);
      if (it == before.end() || it->second != data) changed.insert(name);
    }
    for (const auto& [name, data] : before) {
      EXPECT_TRUE(after.count(name)) << c.name << " lost " << name;
    }
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::tools::excel
