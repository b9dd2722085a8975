/*
 * Sets and reads cells, rows, columns and whole sheets. Writers run inside detail::changeWorkbook
 * and readers inside detail::readWorkbook, and an error returned from the callback becomes the
 * reply's failure through TRY. The methods that read rows, columns or sheets turn the sparse
 * stream of ScanSheetAt into dense vectors: cells are gathered in ordered maps keyed by 1-based
 * row or column and then laid out from index 0, with empty strings in the gaps. GetCellValue asks
 * the workbook for its one cell instead.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/ooxml/cells.h"
#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;
using platform::agentkit::OrDefault;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

namespace detail {

// Returns rows 1 to min(last row seen, maxRows); total holds the last row seen even when it lies
// past the limit. A maxCols of 0 or less means no column limit. With cells in B2 and A5 and
// maxRows 3, total is 5 and rows has three entries: an empty one, one with an empty string and the
// text of B2, and an empty one.
Result<SheetRows> readRows(const ooxml::Workbook& wb, int index, int maxRows, int maxCols) {
  // Only the kept rows are held; the declared dimension sizes nothing.
  std::map<int, std::map<int, std::string>> kept;
  SheetRows out;
  TRY(wb.ScanSheetAt(index, [&](int row, int col, const std::string& text) {
    // Updated before the limits are tested, so rows that are not kept still count.
    out.total = std::max(out.total, row);
    if (row <= maxRows && (maxCols <= 0 || col <= maxCols)) kept[row][col] = text;
    return true;
  }));
  const int n = std::min(out.total, maxRows);
  out.rows.resize(static_cast<size_t>(std::max(n, 0)));
  for (auto& [row, cells] : kept) {
    // A kept row is at most maxRows and at most total, so row - 1 lies inside rows; this relies on
    // the scan numbering rows and columns from 1. Each row ends at its last kept cell, which
    // rbegin gives because the map is ordered.
    auto& r = out.rows[static_cast<size_t>(row - 1)];
    r.resize(static_cast<size_t>(cells.rbegin()->first));
    for (auto& [col, text] : cells) r[static_cast<size_t>(col - 1)] = std::move(text);
  }
  return out;
}

// Maps a JSON value to the cell's variant. Null becomes the empty alternative; a number of
// whatever JSON kind becomes a double, so integers beyond 2^53 may be rounded; an array or object
// is stored as its JSON text, so the array of 1 and 2 becomes the string [1,2].
void storeCellValue(const json& v, ooxml::CellValue& out) {
  if (v.is_null()) {
    out = std::monostate{};
  } else if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    out.emplace<std::string>(v.get_ref<const std::string&>());
  } else {
    out = v.dump();
  }
}

}  // namespace detail

namespace {

// A sheet's position, or the text of why there is none.
Result<int> sheetPosition(const ooxml::Workbook& wb, const std::string& name) {
  // Passes on the error of SheetIndex as it is and turns a negative position into an error of its
  // own, so a caller that gets a value can hand it straight to ScanSheetAt or readRows.
  auto idx = wb.SheetIndex(name);
  if (!idx) return Fail(idx.error());
  if (*idx < 0) return Fail(fmt::format("sheet {} does not exist", name));
  return *idx;
}

// The rows of a sheet by name, from row 1 under the limits of readRows.
Result<std::vector<std::vector<std::string>>> sheetRows(const ooxml::Workbook& wb,
                                                        const std::string& name, int maxRows,
                                                        int maxCols) {
  ASSIGN_OR_RETURN(const int idx, sheetPosition(wb, name));
  ASSIGN_OR_RETURN(detail::SheetRows rows, detail::readRows(wb, idx, maxRows, maxCols));
  // A plain return does not move a member out of a local, so the move is spelled out to avoid
  // copying all the rows.
  return std::move(rows.rows);
}

int longestRow(const std::vector<std::vector<std::string>>& rows) {
  size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<int>(n);
}

}  // namespace

Reply<MessageResponse> ExcelTools::SetCellValue(const Context&,
                                                const SetCellValueRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.cell.empty(), "工作表名称和单元格坐标不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    // Set as a batch of one, so a large sheet streams to the saved archive
    // instead of being built as a tree.
    auto failed = wb.SetCellValues(req.sheet_name, 1, [&](size_t, ooxml::CellValue& value) {
      detail::storeCellValue(req.value, value);
      return std::string_view(req.cell);
    });
    if (failed.empty()) return Ok();
    // Only one item was given, so the first failure is the one to report. WrapError returns a
    // function, called directly here and passed to map_error elsewhere.
    return Fail(WrapError("设置单元格值失败")(std::move(failed.front().second)));
  }));
  return MessageResponse{fmt::format("成功设置单元格 {} 的值", req.cell)};
}

Reply<MessageResponse> ExcelTools::SetCellFormula(const Context&,
                                                  const SetCellFormulaRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.cell.empty() && !req.formula.empty(),
              "工作表名称、单元格坐标和公式不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) {
    return wb.SetCellFormula(req.sheet_name, req.cell, req.formula)
        .map_error(WrapError("设置公式失败"));
  }));
  return MessageResponse{fmt::format("成功设置单元格 {} 的公式", req.cell)};
}

Reply<GetCellValueResponse> ExcelTools::GetCellValue(const Context&,
                                                     const GetCellValueRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.cell.empty(), "工作表名称和单元格坐标不能为空"));
  GetCellValueResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(
        out.value,
        wb.GetCellValue(req.sheet_name, req.cell).map_error(WrapError("获取单元格值失败")));
    return Ok();
  }));
  out.message = fmt::format("成功获取单元格 {} 的值", req.cell);
  return out;
}

Reply<GetRowsResponse> ExcelTools::GetRows(const Context&, const GetRowsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  GetRowsResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(out.rows, sheetRows(wb, req.sheet_name, OrDefault(req.max_rows, 100), 0)
                                   .map_error(WrapError("获取行数据失败")));
    return Ok();
  }));
  out.row_count = static_cast<int>(out.rows.size());
  out.message = fmt::format("成功获取 {} 行数据", out.row_count);
  return out;
}

// Scans the sheet and keeps only the asked row. A row past the last one seen is an error, while a
// blank row before it succeeds with an empty result. A row whose only cell is in column C gives
// two empty strings and then its text.
Reply<GetRowResponse> ExcelTools::GetRow(const Context&, const GetRowRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && req.row > 0, "工作表名称不能为空，行号必须大于0"));
  GetRowResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return FailWrap("获取行数据失败", std::move(idx).error());
    std::map<int, std::string> cells;
    int total = 0;
    auto st = wb.ScanSheetAt(*idx, [&](int row, int col, const std::string& text) {
      total = std::max(total, row);
      if (row == req.row) cells[col] = text;
      return true;
    });
    if (!st) return FailWrap("获取行数据失败", std::move(st).error());
    if (total < req.row)
      return Fail(fmt::format("行号 {} 超出范围，工作表只有 {} 行", req.row, total));
    if (!cells.empty()) {
      out.row.resize(static_cast<size_t>(cells.rbegin()->first));
      for (auto& [col, text] : cells) out.row[static_cast<size_t>(col - 1)] = std::move(text);
    }
    return Ok();
  }));
  out.message = fmt::format("成功获取第 {} 行数据", req.row);
  return out;
}

// The limit is a row number, not a count of filled cells. The result runs from row 1 to the last
// kept row, so cells in rows 1 and 4 give four entries, two of them empty, and the message says
// four.
Reply<GetColResponse> ExcelTools::GetCol(const Context&, const GetColRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.col.empty(), "工作表名称和列名不能为空"));
  const int limit = OrDefault(req.max_rows, 100);
  GetColResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    auto idx = sheetPosition(wb, req.sheet_name);
    if (!idx) return FailWrap("获取列数据失败", std::move(idx).error());
    auto colNum = ooxml::ColumnNumber(req.col);
    int lastCol = 0;
    std::map<int, std::string> cells;
    auto st = wb.ScanSheetAt(*idx, [&](int row, int col, const std::string& text) {
      // Taken over all rows, also those past limit, so a column whose cells lie further down
      // counts as existing and gives an empty result rather than an error.
      lastCol = std::max(lastCol, col);
      // colNum is tested first because an invalid column name is reported only after the scan,
      // once the errors of the sheet itself have had their turn.
      if (colNum && col == *colNum && row <= limit) cells[row] = text;
      return true;
    });
    if (!st) return FailWrap("获取列数据失败", std::move(st).error());
    if (!colNum) return FailWrap("列名无效", std::move(colNum).error());
    if (lastCol < *colNum) return Fail(fmt::format("列 {} 不存在", req.col));
    if (!cells.empty()) {
      out.col.resize(static_cast<size_t>(cells.rbegin()->first));
      for (auto& [row, text] : cells) out.col[static_cast<size_t>(row - 1)] = std::move(text);
    }
    return Ok();
  }));
  out.message = fmt::format("成功获取列 {} 的数据，共 {} 个单元格", req.col, out.col.size());
  return out;
}

Reply<GetSheetDataResponse> ExcelTools::GetSheetData(const Context&,
                                                     const GetSheetDataRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  const int maxRows = OrDefault(req.max_rows, 1000);
  const int maxCols = OrDefault(req.max_cols, 50);
  GetSheetDataResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    ASSIGN_OR_RETURN(
        out.data,
        sheetRows(wb, req.sheet_name, maxRows, maxCols).map_error(WrapError("获取工作表数据失败")));
    return Ok();
  }));
  out.row_count = static_cast<int>(out.data.size());
  out.col_count = longestRow(out.data);
  out.message = fmt::format("成功获取工作表数据，{} 行 × {} 列", out.row_count, out.col_count);
  return out;
}

Reply<GetAllSheetsDataResponse> ExcelTools::GetAllSheetsData(
    const Context&, const GetAllSheetsDataRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  const int maxRows = OrDefault(req.max_rows, 100);
  const int maxCols = OrDefault(req.max_cols, 20);
  GetAllSheetsDataResponse out;
  TRY(detail::readWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    auto names = wb.SheetList();
    for (size_t i = 0; i < names.size(); ++i) {
      // The place of a name in SheetList serves as the index for readRows, so no lookup by name is
      // needed. The limits apply to each sheet anew.
      auto rows = detail::readRows(wb, static_cast<int>(i), maxRows, maxCols);
      if (!rows) continue;  // an unreadable sheet is left out
      SheetData sd;
      sd.sheet_name = names[i];
      sd.data = std::move(rows->rows);
      sd.row_count = static_cast<int>(sd.data.size());
      sd.col_count = longestRow(sd.data);
      out.sheets.push_back(std::move(sd));
    }
    return Ok();
  }));
  out.sheet_count = static_cast<int>(out.sheets.size());
  out.message = fmt::format("成功获取 {} 个工作表的数据", out.sheet_count);
  return out;
}

}  // namespace vantrel::tools::excel
