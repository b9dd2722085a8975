// Shared by the tool files: opening a confined workbook, the per-workbook
// lock of changing calls, and reading a sheet into rows under limits.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/ooxml/workbook.h"

namespace vantrel::tools::excel::detail {

// The lock of one workbook file, by its resolved path; held from opening to
// saving by every changing call so that concurrent edits are not lost.
std::shared_ptr<std::mutex> workbookLock(const std::string& path);

Result<std::unique_ptr<platform::ooxml::Workbook>> openWorkbook(const std::string& path);

// What a cell stores for a value given as JSON: text, a number, true or
// false, nothing for null; lists and objects as their JSON text.
void storeCellValue(const json& v, platform::ooxml::CellValue& out);

// The sheet's rows from row 1 to the last row that holds a value, each from
// column A to its last value; only the first maxRows rows (each cut to
// maxCols cells, 0 for no cut) are kept, the count covers all.
struct SheetRows {
  std::vector<std::vector<std::string>> rows;  // at most maxRows
  int total = 0;                               // rows up to the last with a value
};
Result<SheetRows> readRows(const platform::ooxml::Workbook& wb, int index, int maxRows,
                           int maxCols);

}  // namespace vantrel::tools::excel::detail

namespace vantrel::tools::excel::detail {

// Opens the workbook at a confined path and runs act on it (a Status);
// "打开工作簿失败: …" when it does not open.
template <class Act>
Status readWorkbook(const std::string& path, Act act) {
  auto wb = openWorkbook(path);
  if (!wb) return FailWrap("打开工作簿失败", std::move(wb).error());
  return act(**wb);
}

// The same for a changing call: under the workbook's lock, saved after act
// succeeds ("保存失败: …").
template <class Act>
Status changeWorkbook(const std::string& path, Act act) {
  auto lock = workbookLock(path);
  std::lock_guard<std::mutex> held(*lock);
  return readWorkbook(path, [&](platform::ooxml::Workbook& wb) -> Status {
    TRY(act(wb));
    if (auto st = wb.Save(); !st) return FailWrap("保存失败", std::move(st).error());
    return Ok();
  });
}

}  // namespace vantrel::tools::excel::detail
