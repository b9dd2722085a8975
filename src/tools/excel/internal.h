// Shared by the tool files: opening a confined workbook, the per-workbook
// lock of changing calls, and reading a sheet into rows under limits.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/ooxml/workbook.h"

namespace vantrel::tools::excel::detail {

// The lock of one workbook file, by its resolved path; held from opening to
// saving by every changing call so that concurrent edits are not lost.
std::shared_ptr<std::mutex> workbookLock(const std::string& path);

Result<std::unique_ptr<platform::ooxml::Workbook>> openWorkbook(const std::string& path);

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

// Opens the workbook at a confined path, runs act on it and, for a changing
// call, saves it under the workbook's lock. The failure text ("" for none):
// "打开工作簿失败: …", what act gives, or "保存失败: …".
template <class Act>
std::string withWorkbook(const std::string& path, bool change, Act act) {
  std::shared_ptr<std::mutex> lock;
  std::unique_lock<std::mutex> held;
  if (change) {
    lock = workbookLock(path);
    held = std::unique_lock<std::mutex>(*lock);
  }
  auto wb = openWorkbook(path);
  if (!wb) return fmt::format("打开工作簿失败: {}", wb.error().Message());
  std::string failed = act(**wb);
  if (!failed.empty() || !change) return failed;
  if (auto st = (*wb)->Save(); !st) return fmt::format("保存失败: {}", st.error().Message());
  return "";
}

}  // namespace vantrel::tools::excel::detail
