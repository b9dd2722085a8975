// A table drawn with box-drawing pieces: a header row and data rows of text
// cells, cell text wrapped to the column widths, an optional total width
// that narrows the columns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/term/term.h"

namespace vantrel::platform::term {

struct BoxBorder {
  std::string top = "─", bottom = "─", left = "│", right = "│";
  std::string top_left = "┌", top_right = "┐", bottom_left = "└", bottom_right = "┘";
  std::string middle_left = "├", middle_right = "┤", middle = "┼";
  std::string middle_top = "┬", middle_bottom = "┴";
};

struct CellStyle {
  int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
  double align = 0;  // 0 left, 0.5 centre, 1 right
  Style text;        // foreground and bold of the cell's text
};

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  BoxBorder border;
  Style border_style;
  bool border_top = true, border_bottom = true, border_left = true, border_right = true;
  bool border_header = true;  // the line under the header
  bool border_column = true;  // lines between columns
  bool border_row = false;    // lines between data rows
  bool wrap = true;           // wrap cell text, else cut it at the column width
  // Style of a cell, given its row (-1 for the header) and column.
  std::function<CellStyle(int row, int col)> cell_style;
  // When above 0 and the table is wider, its columns are narrowed to fit.
  int width = 0;
};

// The table, one line per screen row, without a final line break. Every line
// has the same display width.
std::string RenderTable(const Table& table);

}  // namespace vantrel::platform::term
