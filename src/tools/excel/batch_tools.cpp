/*
 * Applies many edits to one workbook in a single round: adding and deleting sheets, setting cell
 * values and styles, filling rows or columns. Each method validates the path, checks the request
 * with Require and then runs its loop inside the callback given to detail::changeWorkbook, so a
 * malformed request never gets that far. The list methods answer item by item: a refused item goes
 * to failed with its message, the loop goes on and the callback still returns Ok. The two fill
 * methods check the sheet once and do not list refused writes.
 */
#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "platform/ooxml/cells.h"
#include "tools/excel/excel.h"
#include "tools/excel/internal.h"

namespace vantrel::tools::excel {

namespace ooxml = vantrel::platform::ooxml;
using platform::agentkit::Require;

namespace {

// A fill writes into one sheet: one that does not exist ends the call
// before anything is written.
Status requireSheet(const ooxml::Workbook& wb, const std::string& name) {
  auto idx = wb.SheetIndex(name);
  // SheetIndex can answer with an error or with a negative number; both give the same message, and
  // the order of the tests keeps *idx from being read when there is an error.
  if (!idx || *idx < 0) return Fail("填充失败: sheet " + text::Quote(name) + " not found");
  return Ok();
}

}  // namespace

Reply<BatchCreateSheetsResponse> ExcelTools::BatchCreateSheets(
    const Context&, const BatchCreateSheetsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_names.empty(), "工作表名称列表不能为空"));
  BatchCreateSheetsResponse out;
  // The callback fills out by reference, but out is returned only after changeWorkbook has
  // succeeded; if that fails, TRY leaves with the error and the lists collected so far are
  // dropped.
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    for (const auto& name : req.sheet_names) {
      if (name.empty()) {
        out.failed.push_back({"", "工作表名称不能为空"});
        continue;
      }
      auto idx = wb.NewSheet(name);
      if (!idx) {
        out.failed.push_back({name, idx.error().Message()});
      } else {
        out.success.push_back({name, *idx});
      }
    }
    return Ok();
  }));
  out.message = fmt::format("批量创建工作表完成：成功 {} 个，失败 {} 个", out.success.size(),
                            out.failed.size());
  return out;
}

Reply<BatchItemsResponse> ExcelTools::BatchDeleteSheets(const Context&,
                                                        const BatchDeleteSheetsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_names.empty(), "工作表名称列表不能为空"));
  BatchItemsResponse out;
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    for (const auto& name : req.sheet_names) {
      if (name.empty()) {
        out.failed.push_back({"", "工作表名称不能为空"});
        continue;
      }
      if (auto st = wb.DeleteSheet(name); !st) {
        out.failed.push_back({name, st.error().Message()});
      } else {
        out.success.push_back(name);
      }
    }
    return Ok();
  }));
  out.message = fmt::format("批量删除工作表完成：成功 {} 个，失败 {} 个", out.success.size(),
                            out.failed.size());
  return out;
}

Reply<BatchItemsResponse> ExcelTools::BatchSetCellValues(
    const Context&, const BatchSetCellValuesRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(!req.values.empty(), "单元格值列表不能为空"));
  BatchItemsResponse out;
  // Takes the size of the whole request before the workbook is opened; items with an empty cell
  // count too, so the number is an upper bound on the cells handed to SetCellValues.
  ooxml::Workbook::ExpectCells(req.values.size());
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    // The cells go in one pass over the sheet; an empty cell text is its
    // own failure and never reaches the sheet.
    const auto& items = req.values;
    // When some item has no cell, named lists the positions of the others: cells A1, empty, B2
    // give named = {0, 2} and count = 2, so k = 1 reads items[2]. Without gaps it stays empty and
    // k is the position itself.
    std::vector<uint32_t> named;
    const bool gaps =
        std::any_of(items.begin(), items.end(), [](const auto& it) { return it.cell.empty(); });
    for (size_t i = 0; gaps && i < items.size(); ++i) {
      if (!items[i].cell.empty()) named.push_back(static_cast<uint32_t>(i));
    }
    const size_t count = gaps ? named.size() : items.size();
    const auto failed =
        wb.SetCellValues(req.sheet_name, count, [&](size_t k, ooxml::CellValue& value) {
          const auto& item = items[gaps ? named[k] : k];
          detail::storeCellValue(item.value, value);
          // The view points into req, which outlives the call, so the cell text needs no copy
          // here.
          return std::string_view(item.cell);
        });
    out.success.reserve(req.values.size() - failed.size());
    // Walks the request again to give the results in its order. k counts only items with a cell,
    // as in the callback, and f moves through failed, which has to be sorted by that k. With A1,
    // empty, B2 and a failure at k = 1, A1 succeeds, the empty item fails without moving k, and B2
    // gets the message.
    size_t k = 0, f = 0;
    for (const auto& item : req.values) {
      if (item.cell.empty()) {
        out.failed.push_back({"", "单元格坐标不能为空"});
        continue;
      }
      if (f < failed.size() && failed[f].first == k) {
        out.failed.push_back({item.cell, failed[f].second.Message()});
        ++f;
      } else {
        out.success.push_back(item.cell);
      }
      ++k;
    }
    return Ok();
  }));
  out.message = fmt::format("批量设置单元格完成：成功 {} 个，失败 {} 个", out.success.size(),
                            out.failed.size());
  return out;
}

Reply<BatchItemsResponse> ExcelTools::BatchSetCellStyles(
    const Context&, const BatchSetCellStylesRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(!req.styles.empty(), "样式列表不能为空"));
  BatchItemsResponse out;
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    for (const auto& item : req.styles) {
      if (item.cell.empty()) {
        out.failed.push_back({"", "单元格坐标不能为空"});
        continue;
      }
      // A range styles its rectangle, a cell itself.
      const size_t colon = item.cell.find(':');
      // Without a colon, substr(0, npos) is the whole text and last repeats it; A1:B2 splits into
      // A1 and B2.
      const std::string first = item.cell.substr(0, colon);
      const std::string last = colon == std::string::npos ? first : item.cell.substr(colon + 1);
      if (auto st = wb.SetCellStyle(req.sheet_name, first, last, item.style_id); !st) {
        out.failed.push_back({item.cell, st.error().Message()});
      } else {
        out.success.push_back(item.cell);
      }
    }
    return Ok();
  }));
  out.message = fmt::format("批量设置单元格样式完成：成功 {} 个，失败 {} 个", out.success.size(),
                            out.failed.size());
  return out;
}

Reply<BatchFillRowsResponse> ExcelTools::BatchFillRows(const Context&,
                                                       const BatchFillRowsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(req.start_row >= 1, "起始行号必须大于0"));
  TRY(Require(!req.data.empty(), "数据不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    TRY(requireSheet(wb, req.sheet_name));
    for (size_t i = 0; i < req.data.size(); ++i) {
      // Summed in 64 bits, since a start_row near the top of int plus i would overflow; the cast
      // to int below comes only after the check against kMaxRows. With start_row 3, data[1][2]
      // lands in row 4, column 3, which is C4.
      const int64_t row = int64_t{req.start_row} + static_cast<int64_t>(i);
      if (row > ooxml::kMaxRows) break;
      const auto& values = req.data[i];
      for (size_t j = 0; j < values.size() && j < static_cast<size_t>(ooxml::kMaxColumns); ++j) {
        // A refused write is passed over.
        (void)wb.SetCellValue(req.sheet_name,
                              ooxml::CellName(static_cast<int>(j) + 1, static_cast<int>(row)),
                              values[j]);
      }
    }
    return Ok();
  }));
  BatchFillRowsResponse out;
  out.rows_filled = static_cast<int>(req.data.size());
  out.message = fmt::format("成功填充 {} 行数据", out.rows_filled);
  return out;
}

Reply<BatchFillColsResponse> ExcelTools::BatchFillCols(const Context&,
                                                       const BatchFillColsRequest& req) const {
  ASSIGN_OR_RETURN(const std::string path, validatePath(req.path));
  TRY(Require(!req.sheet_name.empty(), "工作表名称不能为空"));
  TRY(Require(req.start_row >= 1, "起始行号必须大于0"));
  TRY(Require(!req.columns.empty(), "列数据不能为空"));
  TRY(detail::changeWorkbook(path, [&](ooxml::Workbook& wb) -> Status {
    TRY(requireSheet(wb, req.sheet_name));
    // The keys of a std::map come in text order (A, AA, B), not in sheet order. An unusable key
    // skips its own column and the others are still written; a column that runs past the last row
    // is cut there.
    for (const auto& [key, values] : req.columns) {
      // A key that is no column name ("A1") would name other cells.
      auto col = ooxml::ColumnNumber(key);
      if (!col) continue;
      for (size_t i = 0; i < values.size(); ++i) {
        const int64_t row = int64_t{req.start_row} + static_cast<int64_t>(i);
        if (row > ooxml::kMaxRows) break;
        (void)wb.SetCellValue(req.sheet_name, ooxml::CellName(*col, static_cast<int>(row)),
                              values[i]);
      }
    }
    return Ok();
  }));
  BatchFillColsResponse out;
  out.cols_filled = static_cast<int>(req.columns.size());
  out.message = fmt::format("成功填充 {} 列数据", out.cols_filled);
  return out;
}

}  // namespace vantrel::tools::excel
