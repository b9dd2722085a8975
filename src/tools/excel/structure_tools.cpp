/*
 * Inserts and removes rows and columns of a sheet, for single and batch requests. Each method
 * checks its input, then passes editStructure the failure text and a lambda with the one workbook
 * call to make; editStructure runs it through detail::changeWorkbook, so locking, opening and
 * saving are the same for all of them. The single forms fill in a missing count, while the batch
 * forms refuse one below 1. Rows are addressed by number from 1, columns by the text in col.
 */
#include <fmt/format.h>

#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;
using platform::agentkit::Require;
using platform::agentkit::WrapError;

namespace {

// Rows or columns inserted or removed in one step under the workbook's lock;
// a failure carries the action's text and saves nothing.
template <class Edit>
Status editStructure(const std::string& path, const char* failure, Edit edit) {
  // Only the edit's own error gets the failure text here. Errors from opening or saving are
  // produced inside changeWorkbook with their own prefixes, so the two are not mixed. The failure
  // pointer is used before this returns, and the callers pass string literals.
  return detail::changeWorkbook(
      path, [&](ooxml::Workbook& wb) { return edit(wb).map_error(WrapError(failure)); });
}

}  // namespace

Reply<MessageResponse> ExcelTools::InsertRow(const Context&, const InsertRowRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && req.row > 0, "工作表名称不能为空，行号必须大于0"));
  // A count of 0 or below means one row: count 0 or -3 gives 1, count 4 stays 4. The success
  // message prints this adjusted value, not the one requested.
  const int count = req.count > 0 ? req.count : 1;
  TRY(editStructure(path, "插入行失败", [&](ooxml::Workbook& wb) {
    return wb.InsertRows(req.sheet_name, req.row, count);
  }));
  return MessageResponse{fmt::format("成功在第 {} 行插入 {} 行", req.row, count)};
}

Reply<MessageResponse> ExcelTools::RemoveRow(const Context&, const RemoveRowRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && req.row > 0, "工作表名称不能为空，行号必须大于0"));
  // The same default as for inserting: a request without a positive count removes a single row,
  // the one at req.row.
  const int count = req.count > 0 ? req.count : 1;
  TRY(editStructure(path, "删除行失败", [&](ooxml::Workbook& wb) {
    return wb.RemoveRows(req.sheet_name, req.row, count);
  }));
  return MessageResponse{fmt::format("成功删除第 {} 行开始的 {} 行", req.row, count)};
}

Reply<MessageResponse> ExcelTools::InsertCol(const Context&, const InsertColRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.col.empty(), "工作表名称和列名不能为空"));
  // Zero and negative counts become 1 here too, so the workbook call gets a count of at least 1.
  const int count = req.count > 0 ? req.count : 1;
  TRY(editStructure(path, "插入列失败", [&](ooxml::Workbook& wb) {
    return wb.InsertCols(req.sheet_name, req.col, count);
  }));
  return MessageResponse{fmt::format("成功在列 {} 插入 {} 列", req.col, count)};
}

Reply<MessageResponse> ExcelTools::RemoveCol(const Context&, const RemoveColRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.col.empty(), "工作表名称和列名不能为空"));
  // Falls back to one column, so a request that names only sheet and column removes just that
  // column.
  const int count = req.count > 0 ? req.count : 1;
  TRY(editStructure(path, "删除列失败", [&](ooxml::Workbook& wb) {
    return wb.RemoveCols(req.sheet_name, req.col, count);
  }));
  return MessageResponse{fmt::format("成功删除列 {} 开始的 {} 列", req.col, count)};
}

Reply<MessageResponse> ExcelTools::BatchInsertRows(const Context&,
                                                   const BatchInsertRowsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  // Each condition has its own check and message, so the caller learns which value was wrong.
  // Unlike InsertRow, a count of 0 is refused here instead of being read as 1, so req.count can be
  // passed on unchanged.
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(req.start_row >= 1, "起始行号必须大于0"));
  TRY(Require(req.count >= 1, "插入行数必须大于0"));
  TRY(editStructure(path, "插入行失败", [&](ooxml::Workbook& wb) {
    return wb.InsertRows(req.sheet_name, req.start_row, req.count);
  }));
  return MessageResponse{fmt::format("成功在第 {} 行插入 {} 行", req.start_row, req.count)};
}

Reply<MessageResponse> ExcelTools::BatchRemoveRows(const Context&,
                                                   const BatchRemoveRowsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  // The checks stand before editStructure, so a refused batch never opens the workbook. A
  // start_row of 1 is the lowest accepted.
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(req.start_row >= 1, "起始行号必须大于0"));
  TRY(Require(req.count >= 1, "删除行数必须大于0"));
  TRY(editStructure(path, "删除行失败", [&](ooxml::Workbook& wb) {
    return wb.RemoveRows(req.sheet_name, req.start_row, req.count);
  }));
  return MessageResponse{fmt::format("成功从第 {} 行删除 {} 行", req.start_row, req.count)};
}

Reply<MessageResponse> ExcelTools::BatchInsertCols(const Context&,
                                                   const BatchInsertColsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.col.empty(), "工作表名称和列名不能为空"));
  // No default applies: count 0 fails with this message, where InsertCol would insert one column.
  TRY(Require(req.count >= 1, "插入列数必须大于0"));
  TRY(editStructure(path, "插入列失败", [&](ooxml::Workbook& wb) {
    return wb.InsertCols(req.sheet_name, req.col, req.count);
  }));
  return MessageResponse{fmt::format("成功在列 {} 插入 {} 列", req.col, req.count)};
}

Reply<MessageResponse> ExcelTools::BatchRemoveCols(const Context&,
                                                   const BatchRemoveColsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty() && !req.col.empty(), "工作表名称和列名不能为空"));
  // Keeps the batch rule that the count must be stated, so a request lacking it removes nothing.
  TRY(Require(req.count >= 1, "删除列数必须大于0"));
  TRY(editStructure(path, "删除列失败", [&](ooxml::Workbook& wb) {
    return wb.RemoveCols(req.sheet_name, req.col, req.count);
  }));
  return MessageResponse{fmt::format("成功从列 {} 删除 {} 列", req.col, req.count)};
}

}  // namespace vantrel::tools::excel
