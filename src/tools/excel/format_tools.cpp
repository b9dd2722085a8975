/*
 * Turns formatting requests for a spreadsheet file into single workbook changes: merges, styles,
 * row and column sizes, conditional formats, pictures and charts. A handler first resolves the
 * path, then checks its required fields, and only then enters the shared edit helper, so a
 * rejected request never opens the workbook. Inside edit, a lambda makes one workbook call, and
 * its error travels back through TRY as the reply. The success message is built after edit
 * returns, so it is sent only once the change has gone through. CreateStyle and SetCellStyle form
 * a pair: the ID returned by the first is what the second applies to a range.
 */
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

namespace {

constexpr const char* kRangeMissing = "工作表名称、起始单元格和结束单元格不能为空";

// One change of the workbook under its lock; a failure carries the action's
// text and saves nothing.
template <class Edit>
Status edit(const std::string& path, const char* failure, Edit act) {
  // Only an error returned by act gets the failure text. An error that changeWorkbook raises on
  // its own passes through without that prefix.
  return detail::changeWorkbook(
      path, [&](ooxml::Workbook& wb) { return act(wb).map_error(WrapError(failure)); });
}

}  // namespace

// Maps a border style name to its numeric index. The match is exact and case-sensitive, and a name
// not in the table falls back to 1, the same as "thin". So "double" gives 6, while "Double" and an
// empty name both give 1.
int getBorderStyle(const std::string& name) {
  static const std::map<std::string, int, std::less<>> kStyles = {{"none", 0},
                                                                  {"thin", 1},
                                                                  {"medium", 2},
                                                                  {"dashed", 3},
                                                                  {"dotted", 4},
                                                                  {"thick", 5},
                                                                  {"double", 6},
                                                                  {"hair", 7},
                                                                  {"mediumDashed", 8},
                                                                  {"dashDot", 9},
                                                                  {"mediumDashDot", 10},
                                                                  {"dashDotDot", 11},
                                                                  {"mediumDashDotDot", 12},
                                                                  {"slantDashDot", 13}};
  auto it = kStyles.find(name);
  return it == kStyles.end() ? 1 : it->second;
}

Reply<MessageResponse> ExcelTools::MergeCells(const Context&, const MergeCellsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  // The three fields are tested only for being present. Whether the sheet exists and the cell
  // references parse is left to the workbook call, whose error comes back under the failure text.
  TRY(Require(!req.sheet_name.empty() && !req.start_cell.empty() && !req.end_cell.empty(),
              kRangeMissing));
  TRY(edit(path, "合并单元格失败", [&](ooxml::Workbook& wb) {
    return wb.MergeCells(req.sheet_name, req.start_cell, req.end_cell);
  }));
  return MessageResponse{fmt::format("成功合并单元格 {}:{}", req.start_cell, req.end_cell)};
}

Reply<MessageResponse> ExcelTools::UnmergeCells(const Context&,
                                                const UnmergeCellsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.start_cell.empty() && !req.end_cell.empty(),
              kRangeMissing));
  TRY(edit(path, "取消合并失败", [&](ooxml::Workbook& wb) {
    return wb.UnmergeCells(req.sheet_name, req.start_cell, req.end_cell);
  }));
  return MessageResponse{fmt::format("成功取消合并单元格 {}:{}", req.start_cell, req.end_cell)};
}

Reply<MessageResponse> ExcelTools::SetCellStyle(const Context&,
                                                const SetCellStyleRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.start_cell.empty() && !req.end_cell.empty(),
              kRangeMissing));
  // The lambda captures req by reference, which is fine because edit runs it before returning. The
  // style_id goes to the workbook unchecked here, and it should come from CreateStyle on the same
  // workbook, since style IDs are local to a file.
  TRY(edit(path, "设置样式失败", [&](ooxml::Workbook& wb) {
    return wb.SetCellStyle(req.sheet_name, req.start_cell, req.end_cell, req.style_id);
  }));
  return MessageResponse{fmt::format("成功设置单元格样式 {}:{}", req.start_cell, req.end_cell)};
}

Reply<MessageResponse> ExcelTools::SetRowHeight(const Context&,
                                                const SetRowHeightRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  // Rows count from 1, so 0, which is also what an unset number would look like, is refused
  // together with negative values.
  TRY(Require(!req.sheet_name.empty() && req.row > 0, "工作表名称和行号不能为空，行号必须大于0"));
  TRY(edit(path, "设置行高失败", [&](ooxml::Workbook& wb) {
    return wb.SetRowHeight(req.sheet_name, req.row, req.height);
  }));
  // Rounding affects the message only: a height of 15.456 is reported as 15.46, but the workbook
  // receives the full value.
  return MessageResponse{fmt::format("成功设置第 {} 行的行高为 {:.2f}", req.row, req.height)};
}

Reply<MessageResponse> ExcelTools::SetColWidth(const Context&,
                                               const SetColWidthRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.start_col.empty() && !req.end_col.empty(),
              "工作表名称、起始列和结束列不能为空"));
  TRY(edit(path, "设置列宽失败", [&](ooxml::Workbook& wb) {
    return wb.SetColWidth(req.sheet_name, req.start_col, req.end_col, req.width);
  }));
  return MessageResponse{
      fmt::format("成功设置列 {}:{} 的列宽为 {:.2f}", req.start_col, req.end_col, req.width)};
}

namespace {

// The style description of the request: each part only when one of its
// parameters is given.
ooxml::StyleSpec styleSpecOf(const CreateStyleRequest& req) {
  // A part left unset here stays absent from the spec, so a request with no style parameters
  // yields a default StyleSpec.
  ooxml::StyleSpec desc;
  // One given parameter is enough to create the whole font part, and the others go along as they
  // are. With only font_bold set, the spec also carries an empty family and the request's size.
  if (!req.font_family.empty() || !req.font_color.empty() || req.font_size > 0 || req.font_bold ||
      req.font_italic) {
    desc.font = ooxml::FontSpec{req.font_family, req.font_size, req.font_bold, req.font_italic,
                                req.font_color};
  }
  if (!req.horizontal_align.empty() || !req.vertical_align.empty()) {
    desc.alignment = ooxml::AlignmentSpec{req.horizontal_align, req.vertical_align};
  }
  if (!req.fill_type.empty() || !req.fill_color.empty() || req.fill_pattern > 0) {
    desc.fill = ooxml::FillSpec{req.fill_type, req.fill_pattern, {req.fill_color}};
  }
  if (!req.border_style.empty() || !req.border_color.empty()) {
    // A colour without a style still draws a border, because the empty name resolves to 1. The
    // name "none" resolves to 0, yet four entries are still added.
    const int style = getBorderStyle(req.border_style);
    for (const char* side : {"left", "top", "bottom", "right"}) {
      desc.borders.push_back(ooxml::BorderSpec{side, style, req.border_color});
    }
  }
  return desc;
}

}  // namespace

// There is no required-field check, as a style belongs to the workbook and not to a sheet or
// range.
Reply<CreateStyleResponse> ExcelTools::CreateStyle(const Context&,
                                                   const CreateStyleRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  CreateStyleResponse out;
  TRY(edit(path, "创建样式失败", [&](ooxml::Workbook& wb) -> Status {
    // The ID is written to out from inside the lambda, so it must not be read until edit has
    // succeeded. On failure TRY returns first and out is dropped.
    ASSIGN_OR_RETURN(out.style_id, wb.NewStyle(styleSpecOf(req)));
    return Ok();
  }));
  out.message = fmt::format("成功创建样式，ID: {}", out.style_id);
  return out;
}

Reply<MessageResponse> ExcelTools::SetConditionalFormat(
    const Context&, const SetConditionalFormatRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.range.empty() && !req.type.empty(),
              "工作表名称、范围和类型不能为空"));
  TRY(edit(path, "设置条件格式失败", [&](ooxml::Workbook& wb) {
    return wb.SetConditionalFormat(
        req.sheet_name, req.range,
        ooxml::ConditionalRule{req.type, req.criteria, req.value, req.format});
  }));
  return MessageResponse{fmt::format("成功设置条件格式: {}", req.range)};
}

Reply<MessageResponse> ExcelTools::AddPicture(const Context&, const AddPictureRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.cell.empty() && !req.picture_path.empty(),
              "工作表名称、单元格位置和图片路径不能为空"));
  // The picture path goes through the same validation as the workbook path, and the validated
  // result is what gets used from here on. It comes after the field check so that an empty path
  // gets the missing-field message.
  ASSIGN_OR_RETURN(const std::string picture, validatePath(req.picture_path));
  std::error_code ec;
  // Stops here only when the file is known to be absent. If the lookup itself fails, ec is set and
  // the request goes on, leaving AddPicture to report any problem.
  if (!std::filesystem::exists(picture, ec) && !ec) {
    return Fail(fmt::format("图片文件不存在: {}", picture));
  }
  ooxml::PictureOptions options;
  options.offsetX = req.offset_x;
  options.offsetY = req.offset_y;
  // Zero counts as not given and means original size, so scale_x 0 with scale_y 0.5 becomes 1.0 by
  // 0.5. Other values pass unchanged.
  options.scaleX = req.scale_x == 0 ? 1.0 : req.scale_x;
  options.scaleY = req.scale_y == 0 ? 1.0 : req.scale_y;
  TRY(edit(path, "添加图片失败", [&](ooxml::Workbook& wb) {
    return wb.AddPicture(req.sheet_name, req.cell, picture, options);
  }));
  return MessageResponse{fmt::format("成功在单元格 {} 添加图片", req.cell)};
}

Reply<MessageResponse> ExcelTools::AddChart(const Context&, const AddChartRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.cell.empty() && !req.type.empty(),
              "工作表名称、单元格位置和图表类型不能为空"));
  static const std::set<std::string, std::less<>> kKinds = {
      "col", "col3D", "bar", "line", "pie", "pie3D", "doughnut", "scatter", "area", "radar"};
  ooxml::ChartSpec chart;
  // Names are case-sensitive, and one outside the set draws as "col" instead of failing: "radar"
  // is kept, "Radar" becomes "col".
  chart.kind = kKinds.count(req.type) ? req.type : "col";
  // A series needs both ranges. With only one of them, the chart is added without a series and
  // series_name is ignored.
  if (!req.categories.empty() && !req.values.empty()) {
    chart.series = ooxml::ChartSeries{req.series_name, req.categories, req.values};
  }
  chart.title = req.title;
  // Negative sizes are folded into 0, so the workbook code sees a single value for a size not
  // given.
  chart.width = req.width > 0 ? req.width : 0;
  chart.height = req.height > 0 ? req.height : 0;
  TRY(edit(path, "添加图表失败",
           [&](ooxml::Workbook& wb) { return wb.AddChart(req.sheet_name, req.cell, chart); }));
  return MessageResponse{fmt::format("成功在单元格 {} 添加{}图表", req.cell, req.type)};
}

}  // namespace vantrel::tools::excel
