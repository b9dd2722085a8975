#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/ooxml/cells.h"
#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;

namespace detail {

Result<SheetRows> readRows(const ooxml::Workbook& wb, int index, int maxRows, int maxCols) {
  // Only the kept rows are held; the declared dimension sizes nothing.
  std::map<int, std::map<int, std::string>> kept;
  SheetRows out;
  TRY(wb.ScanSheetAt(index, [&](int row, int col, const std::string& text) {
    out.total = std::max(out.total, row);
    if (row <= maxRows && (maxCols <= 0 || col <= maxCols)) kept[row][col] = text;
    return true;
  }));
  const int n = std::min(out.total, maxRows);
  out.rows.resize(static_cast<size_t>(std::max(n, 0)));
  for (auto& [row, cells] : kept) {
    auto& r = out.rows[static_cast<size_t>(row - 1)];
    r.resize(static_cast<size_t>(cells.rbegin()->first));
    for (auto& [col, text] : cells) r[static_cast<size_t>(col - 1)] = std::move(text);
  }
  return out;
}

}  // namespace detail

namespace {

// A sheet's position, or the text of why there is none.
Result<int> sheetPosition(const ooxml::Workbook& wb, const std::string& name) {
  auto idx = wb.SheetIndex(name);
  if (!idx) return Fail(idx.error());
  if (*idx < 0) return Fail(fmt::format("sheet {} does not exist", name));
  return *idx;
}

ooxml::CellValue cellValueOf(const json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  // Lists and objects are stored as their JSON text.
  return v.dump();
}

}  // namespace

Result<MessageResponse> ExcelTools::SetCellValue(const Context&,
                                                 const SetCellValueRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty() || req.cell.empty()) {
    return out.error_message = "工作表名称和单元格坐标不能为空", out;
  }
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto st = wb.SetCellValue(req.sheet_name, req.cell, cellValueOf(req.value));
    return st ? "" : fmt::format("设置单元格值失败: {}", st.error().Message());
  });
  if (out.error_message.empty()) out.message = fmt::format("成功设置单元格 {} 的值", req.cell);
  return out;
}

Result<MessageResponse> ExcelTools::SetCellFormula(const Context&,
                                                   const SetCellFormulaRequest& req) const {
  MessageResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty() || req.cell.empty() || req.formula.empty()) {
    return out.error_message = "工作表名称、单元格坐标和公式不能为空", out;
  }
  out.error_message = detail::withWorkbook(*path, true, [&](ooxml::Workbook& wb) -> std::string {
    auto st = wb.SetCellFormula(req.sheet_name, req.cell, req.formula);
    return st ? "" : fmt::format("设置公式失败: {}", st.error().Message());
  });
  if (out.error_message.empty()) out.message = fmt::format("成功设置单元格 {} 的公式", req.cell);
  return out;
}

Result<GetCellValueResponse> ExcelTools::GetCellValue(const Context&,
                                                      const GetCellValueRequest& req) const {
  GetCellValueResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty() || req.cell.empty()) {
    return out.error_message = "工作表名称和单元格坐标不能为空", out;
  }
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto v = wb.GetCellValue(req.sheet_name, req.cell);
    if (!v) return fmt::format("获取单元格值失败: {}", v.error().Message());
    out.value = std::move(*v);
    return "";
  });
  if (out.error_message.empty()) {
    out.message = fmt::format("成功获取单元格 {} 的值", req.cell);
  } else {
    out.value.clear();
  }
  return out;
}

Result<GetRowsResponse> ExcelTools::GetRows(const Context&, const GetRowsRequest& req) const {
  GetRowsResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  const int limit = req.max_rows > 0 ? req.max_rows : 100;
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return fmt::format("获取行数据失败: {}", idx.error().Message());
    auto rows = detail::readRows(wb, *idx, limit, 0);
    if (!rows) return fmt::format("获取行数据失败: {}", rows.error().Message());
    out.rows = std::move(rows->rows);
    return "";
  });
  if (!out.error_message.empty()) {
    out.rows.clear();
    return out;
  }
  out.row_count = static_cast<int>(out.rows.size());
  out.message = fmt::format("成功获取 {} 行数据", out.row_count);
  return out;
}

Result<GetRowResponse> ExcelTools::GetRow(const Context&, const GetRowRequest& req) const {
  GetRowResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty() || req.row <= 0) {
    return out.error_message = "工作表名称不能为空，行号必须大于0", out;
  }
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return fmt::format("获取行数据失败: {}", idx.error().Message());
    std::map<int, std::string> cells;
    int total = 0;
    auto st = wb.ScanSheetAt(*idx, [&](int row, int col, const std::string& text) {
      total = std::max(total, row);
      if (row == req.row) cells[col] = text;
      return true;
    });
    if (!st) return fmt::format("获取行数据失败: {}", st.error().Message());
    if (total < req.row) return fmt::format("行号 {} 超出范围，工作表只有 {} 行", req.row, total);
    if (!cells.empty()) {
      out.row.resize(static_cast<size_t>(cells.rbegin()->first));
      for (auto& [col, text] : cells) out.row[static_cast<size_t>(col - 1)] = std::move(text);
    }
    return "";
  });
  if (!out.error_message.empty()) {
    out.row.clear();
    return out;
  }
  out.message = fmt::format("成功获取第 {} 行数据", req.row);
  return out;
}

Result<GetColResponse> ExcelTools::GetCol(const Context&, const GetColRequest& req) const {
  GetColResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty() || req.col.empty()) {
    return out.error_message = "工作表名称和列名不能为空", out;
  }
  const int limit = req.max_rows > 0 ? req.max_rows : 100;
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return fmt::format("获取列数据失败: {}", idx.error().Message());
    auto colNum = ooxml::ColumnNumber(req.col);
    int lastCol = 0;
    std::map<int, std::string> cells;
    auto st = wb.ScanSheetAt(*idx, [&](int row, int col, const std::string& text) {
      lastCol = std::max(lastCol, col);
      if (colNum && col == *colNum && row <= limit) cells[row] = text;
      return true;
    });
    if (!st) return fmt::format("获取列数据失败: {}", st.error().Message());
    if (!colNum) return fmt::format("列名无效: {}", colNum.error().Message());
    if (lastCol < *colNum) return fmt::format("列 {} 不存在", req.col);
    if (!cells.empty()) {
      out.col.resize(static_cast<size_t>(cells.rbegin()->first));
      for (auto& [row, text] : cells) out.col[static_cast<size_t>(row - 1)] = std::move(text);
    }
    return "";
  });
  if (!out.error_message.empty()) {
    out.col.clear();
    return out;
  }
  out.message = fmt::format("成功获取列 {} 的数据，共 {} 个单元格", req.col, out.col.size());
  return out;
}

namespace {

int longestRow(const std::vector<std::vector<std::string>>& rows) {
  size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<int>(n);
}

}  // namespace

Result<GetSheetDataResponse> ExcelTools::GetSheetData(const Context&,
                                                      const GetSheetDataRequest& req) const {
  GetSheetDataResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  if (req.sheet_name.empty()) return out.error_message = "工作表名称不能为空", out;
  const int maxRows = req.max_rows > 0 ? req.max_rows : 1000;
  const int maxCols = req.max_cols > 0 ? req.max_cols : 50;
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return fmt::format("获取工作表数据失败: {}", idx.error().Message());
    auto rows = detail::readRows(wb, *idx, maxRows, maxCols);
    if (!rows) return fmt::format("获取工作表数据失败: {}", rows.error().Message());
    out.data = std::move(rows->rows);
    return "";
  });
  if (!out.error_message.empty()) {
    out.data.clear();
    return out;
  }
  out.row_count = static_cast<int>(out.data.size());
  out.col_count = longestRow(out.data);
  out.message = fmt::format("成功获取工作表数据，{} 行 × {} 列", out.row_count, out.col_count);
  return out;
}

Result<GetAllSheetsDataResponse> ExcelTools::GetAllSheetsData(
    const Context&, const GetAllSheetsDataRequest& req) const {
  GetAllSheetsDataResponse out;
  auto path = validatePath(req.path);
  if (!path) return out.error_message = path.error().Message(), out;
  const int maxRows = req.max_rows > 0 ? req.max_rows : 100;
  const int maxCols = req.max_cols > 0 ? req.max_cols : 20;
  out.error_message = detail::withWorkbook(*path, false, [&](ooxml::Workbook& wb) -> std::string {
    auto names = wb.SheetList();
    for (size_t i = 0; i < names.size(); ++i) {
      auto rows = detail::readRows(wb, static_cast<int>(i), maxRows, maxCols);
      if (!rows) continue;  // an unreadable sheet is left out
      SheetData sd;
      sd.sheet_name = names[i];
      sd.data = std::move(rows->rows);
      sd.row_count = static_cast<int>(sd.data.size());
      sd.col_count = longestRow(sd.data);
      out.sheets.push_back(std::move(sd));
    }
    return "";
  });
  if (!out.error_message.empty()) {
    out.sheets.clear();
    return out;
  }
  out.sheet_count = static_cast<int>(out.sheets.size());
  out.message = fmt::format("成功获取 {} 个工作表的数据", out.sheet_count);
  return out;
}

}  // namespace vantrel::tools::excel
