// Cell and column names (A1 .. XFD1048576) and the sheet-name rule.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::platform::ooxml {

inline constexpr int kMaxColumns = 16384;
inline constexpr int kMaxRows = 1048576;

struct CellRef {
  int col = 0;  // from 1
  int row = 0;  // from 1
};

// "A1", "b7", "$C$3": letters in either case, then the row number.
Result<CellRef> ParseCellName(std::string_view name);
// "A" is 1, "XFD" 16384; letters in either case; anything else is refused.
Result<int> ColumnNumber(std::string_view name);
std::string ColumnName(int col);
std::string CellName(int col, int row);

// 1 to 31 UTF-16 units, no apostrophe at either end, none of : \ / ? * [ ].
Status CheckSheetName(std::string_view name);
// Sheet names compared without regard to letter case (Latin, Greek and
// Cyrillic letters; other characters compare as they are).
bool SameSheetName(std::string_view a, std::string_view b);

}  // namespace vantrel::platform::ooxml
