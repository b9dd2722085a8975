// The workbook model on top of a package: the workbook part, its
// relationships and content types are parsed on opening (they are small);
// sheets are edited as trees only when a call changes them, and read through
// the pull scanner otherwise. Saving writes back only the parts that changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/ooxml/package.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace vantrel::platform::ooxml {

struct CoreProperties {
  std::string title, subject, creator, keywords, description, category;
  std::string created, modified;  // W3C date-time text as stored
};

// A value to store: nothing (an empty cell), a boolean, a number or text.
using CellValue = std::variant<std::monostate, bool, double, std::string>;

// Called with each cell that shows a non-empty text, in the order of the
// sheet part; row and col count from 1. Returning false stops the walk.
using CellVisitor = std::function<bool(int row, int col, const std::string& text)>;

// A cell style to add: each part left out takes the workbook's default.
struct FontSpec {
  std::string family;
  double size = 0;  // 0: the default size
  bool bold = false, italic = false;
  std::string color;  // RRGGBB or AARRGGBB
};
struct AlignmentSpec {
  std::string horizontal, vertical;
};
struct FillSpec {
  std::string type;  // "pattern" (also when empty) or "gradient"
  int pattern = 0;   // 0 none, 1 solid, ... 18 gray0625
  std::vector<std::string> colors;
};
struct BorderSpec {
  std::string side;  // left, top, bottom, right
  int style = 0;     // 0 none, 1 thin, ... 13 slantDashDot
  std::string color;
};
struct StyleSpec {
  std::optional<FontSpec> font;
  std::optional<AlignmentSpec> alignment;
  std::optional<FillSpec> fill;
  std::vector<BorderSpec> borders;
};

// One conditional-format rule: type "cell" (criteria > < >= <= = != against
// value), "data_bar", "color_scale", "duplicate", "unique" or "formula"
// (value holds it); format is a cell format number whose font, fill and
// borders the rule shows (0: none).
struct ConditionalRule {
  std::string type, criteria, value;
  int format = 0;
};

// A picture's place beside its anchor cell: offsets in pixels, scales of
// its own size (each above 0).
struct PictureOptions {
  int offsetX = 0, offsetY = 0;
  double scaleX = 1, scaleY = 1;
};

// A chart: kind is one of col, col3D, bar, line, pie, pie3D, doughnut,
// scatter, area, radar; a series needs both ranges (sheet!range). Sizes in
// pixels, 480 x 290 when 0.
struct ChartSeries {
  std::string name, categories, values;
};
struct ChartSpec {
  std::string kind = "col";
  std::optional<ChartSeries> series;
  std::string title;
  int width = 0, height = 0;
};

class Workbook {
 public:
  static Result<std::unique_ptr<Workbook>> Open(const std::string& path, const Limits& limits = {});
  // One empty sheet named "Sheet1", active.
  static std::unique_ptr<Workbook> New();
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  const std::string& Path() const { return path_; }
  std::vector<std::string> SheetList() const;
  int ActiveSheetIndex() const;
  bool SheetHidden(int index) const;

  // Adds a sheet at the end and gives its position; an existing name (any
  // letter case) gives that sheet's position and adds nothing.
  Result<int> NewSheet(std::string_view name);
  // Removes the matching sheet; nothing happens for no match or a single sheet.
  Status DeleteSheet(std::string_view name);
  // Renames the sheet named exactly old; nothing for no match or old == new.
  // A new name that another sheet bears already is refused. References to
  // the sheet in formulas, names, validations, conditional formats, charts
  // and links follow it.
  Status RenameSheet(std::string_view oldName, std::string_view newName);
  // The position of the matching sheet, -1 for none; an invalid name fails.
  Result<int> SheetIndex(std::string_view name) const;
  // The sheet at `to` becomes a copy of the one at `from`, with copies of its
  // drawings, charts, comments, tables and page set-up (pictures are shared)
  // and of the names scoped to it. A part of a kind that can't be copied
  // (pivot tables, threaded comments, controls, ...) fails the copy, and
  // nothing changes.
  Status CopySheet(int from, int to);
  // A negative position counts as 0.
  void SetActiveSheet(int index);
  // Hiding keeps the sheet shown when it is the selected or active sheet or
  // fewer than two sheets are shown.
  Status SetSheetVisible(std::string_view name, bool visible);

  Status SetCellValue(std::string_view sheet, std::string_view cell, const CellValue& value);
  // Many cells of one sheet in one pass, items 0 to count - 1: item(i,
  // value) puts the i-th value in `value` and names its cell (a name that
  // needs to last only until the next ask on that thread). Each item is
  // asked for once as a rule, from several threads at once when the batch
  // is large. The items that failed, by their place, in order.
  using ItemFailures = std::vector<std::pair<size_t, Error>>;
  using CellItem = std::function<std::string_view(size_t, CellValue&)>;
  ItemFailures SetCellValues(std::string_view sheet, size_t count, const CellItem& item);
  // Said before opening a workbook to set `count` cells in it: when that
  // many are shared out to helper threads, those threads are woken now, so
  // that the batch doesn't wait for them.
  static void ExpectCells(size_t count);
  // Stores the formula without a cached result and asks for a full
  // recalculation when the workbook is next loaded.
  Status SetCellFormula(std::string_view sheet, std::string_view cell, std::string_view formula);

  // count rows (columns) inserted before row (col), or removed from there
  // on, in one step. What points into the sheet follows: formulas of every
  // sheet (shared ones are written out cell by cell when touched), merges,
  // the dimension, column widths, conditional formats, validations, defined
  // names, links, filters, tables, drawing anchors and chart series; a
  // reference into a removed area becomes #REF!. An insert that would push
  // a cell past the sheet's end fails, a removal stops at the end. A column
  // inserted inside a table becomes a table column named ColumnN; removing
  // every cell of a table fails. count must be positive.
  Status InsertRows(std::string_view sheet, int row, int count);
  Status RemoveRows(std::string_view sheet, int row, int count);
  Status InsertCols(std::string_view sheet, std::string_view col, int count);
  Status RemoveCols(std::string_view sheet, std::string_view col, int count);

  // The rectangle two cells span, either of them first. A merge replaces
  // the merges it overlaps; one of a single cell adds none. Unmerging
  // removes every merge the rectangle overlaps.
  Status MergeCells(std::string_view sheet, std::string_view first, std::string_view last);
  Status UnmergeCells(std::string_view sheet, std::string_view first, std::string_view last);
  // Gives every cell of the rectangle the cell format `style`; refuses a
  // number the workbook's format table does not hold and a rectangle of more
  // than a million cells.
  Status SetCellStyle(std::string_view sheet, std::string_view first, std::string_view last,
                      int style);
  // A height of 0 to 409 points, or -1 for the default height.
  Status SetRowHeight(std::string_view sheet, int row, double height);
  // A width of 0 to 255 characters for every column from first to last.
  Status SetColWidth(std::string_view sheet, std::string_view first, std::string_view last,
                     double width);
  // The number of a cell format for the description: fonts, fills and
  // borders already in the workbook are reused, and an equal format gives
  // its number instead of a new one. Colours, sizes, patterns and alignment
  // words are checked first.
  Result<int> NewStyle(const StyleSpec& desc);

  // One rule over the areas of range (A1:A10, or several apart by spaces).
  Status SetConditionalFormat(std::string_view sheet, std::string_view range,
                              const ConditionalRule& rule);
  // The picture file (PNG, JPEG or GIF by its bytes, at most 64 MiB) goes
  // into the package and into the sheet's drawing, anchored at cell.
  Status AddPicture(std::string_view sheet, std::string_view cell, const std::string& file,
                    const PictureOptions& options);
  Status AddChart(std::string_view sheet, std::string_view cell, const ChartSpec& chart);

  // The cell's text under its number format; "" for an empty cell.
  Result<std::string> GetCellValue(std::string_view sheet, std::string_view cell) const;
  // Streams the sheet's cells; the sheet's declared dimension is never used.
  Status ScanSheet(std::string_view sheet, const CellVisitor& visit) const;
  Status ScanSheetAt(int index, const CellVisitor& visit) const;

  // Nothing when the workbook has no readable core properties part.
  std::optional<CoreProperties> GetCoreProperties() const;
  // Replaces the six text properties as a whole; the stored times stay.
  Status SetCoreProperties(const CoreProperties& props);

  // Writes to the path opened from (or given to the last SaveAs).
  Status Save();
  // Refuses paths of 208 bytes or more and extensions other than the five
  // workbook ones.
  Status SaveAs(const std::string& path);

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

}  // namespace vantrel::platform::ooxml
