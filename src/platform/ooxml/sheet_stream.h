// Editing a sheet part as it streams past: the helpers the streamed edits
// share, and the streamed setting of many cells at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ooxml/cells.h"
#include "platform/ooxml/package.h"
#include "platform/ooxml/workbook.h"
#include "platform/ooxml/xml_scan.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace vantrel::platform::ooxml::internal {

// The integer an attribute starts with, as a tree reader takes it (0 for none).
int leadingInt(std::string_view v);

// Positions as the sheet data gives them: a row or cell without its r
// attribute stands right after the one before it.
struct DataCursor {
  int row = 0, col = 0;
  int enterRow(const XmlScanner& sc);
  int enterCell(const XmlScanner& sc);
};

// A scan that checks what a tree reader would and reads text as it does.
XmlScanOptions streamScan();

// Character data as a tree writer escapes it.
void appendTextEscaped(std::string& out, std::string_view s);

// A start tag as written with one attribute (by local name) set to value,
// or dropped when value is null; the rest stays byte for byte.
std::string editTag(std::string_view tag, std::string_view local, const std::string* value);
// The qualified name of a tag ("<x:row r='1'>" -> "x:row") and its prefix with the colon.
std::string_view tagName(std::string_view tag);
std::string_view tagPrefix(std::string_view tag);

void printNode(const pugi::xml_node& n, std::string& out);

// Stores the value in the cell element, by its kind (workbook.cpp).
Status writeCellValue(pugi::xml_node c, const CellValue& value, bool* hadFormula);

// Cells to set: the values as given, the place of each, and those to write
// in sheet order, one per place (the last write of a place).
struct CellWrites {
  std::vector<CellValue> values;
  std::vector<CellRef> at;      // by item; unused for one that failed
  std::vector<uint32_t> order;  // items to write
  size_t size() const { return order.size(); }
  const CellRef& place(size_t k) const { return at[order[k]]; }
  const CellValue& value(size_t k) const { return values[order[k]]; }
};

// What setting cells needs to know of a sheet before a byte is written.
struct CellFacts {
  bool hasDimension = false, hasData = false;
  bool hadFormula = false;  // a cell being set holds a formula
  std::string used;         // the range of the cells the sheet holds ("" for none)
};
Result<CellFacts> cellFacts(ChunkSource src, const CellWrites& writes);

// The sheet with the cells set as a tree edit would set them: content and
// type replaced, style and the rest kept, missing rows and cells made in
// order, the dimension widened to cover lo and hi; a sheet that has none is
// given `newDimension` when that is not empty.
ChunkSource setCellsStream(ChunkSource src, std::shared_ptr<const CellWrites> writes, CellRef lo,
                           CellRef hi, std::string newDimension);

// A declared range widened to cover ref, as growDimension widens it.
std::string grownRange(std::string_view cur, const CellRef& ref);

}  // namespace vantrel::platform::ooxml::internal
