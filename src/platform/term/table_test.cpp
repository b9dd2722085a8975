/*
 * Compares small tables with their exact drawing, then checks per-cell styles and the narrowing to
 * a total width. Widths are measured in display columns and not bytes, since the cells hold
 * Chinese text and box-drawing characters.
 */
#include "platform/term/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace vantrel::platform::term {
namespace {

std::vector<std::string> rowsOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

CellStyle padded(int, int) {
  CellStyle c;
  c.pad_left = c.pad_right = 1;
  return c;
}

TEST(BoxTable, DrawsBordersAndSwitchesThemOff) {
  Table t;
  t.headers = {"k", "值"};
  // The second row is one cell short, and the gap must be drawn as a blank cell.
  t.rows = {{"a", "1"}, {"bb"}};
  // One column of padding on both sides makes both columns four wide: bb and the Chinese character
  // take two columns each.
  t.cell_style = padded;
  t.border_row = true;
  EXPECT_EQ(RenderTable(t),
            "┌────┬────┐\n"
            "│ k  │ 值 │\n"
            "├────┼────┤\n"
            "│ a  │ 1  │\n"
            "├────┼────┤\n"
            "│ bb │    │\n"
            "└────┴────┘");
  t.border_top = t.border_bottom = t.border_left = t.border_right = false;
  t.border_row = false;
  EXPECT_EQ(RenderTable(t),
            " k  │ 值 \n"
            "────┼────\n"
            " a  │ 1  \n"
            " bb │    ");
  t.border_column = t.border_header = false;
  EXPECT_EQ(RenderTable(t), " k   值 \n a   1  \n bb     ");
  t.border_style = Style{8, false};
  t.border_column = true;
  EXPECT_EQ(rowsOf(RenderTable(t))[0], " k  \x1b[90m│\x1b[0m 值 ");
}

TEST(BoxTable, CellStyleAlignsAndColoursEachCell) {
  Table t;
  t.headers = {"left", "centre", "right"};
  t.rows = {{"a", "b", "c"}};
  std::vector<std::pair<int, int>> asked;
  t.cell_style = [&](int row, int col) {
    asked.emplace_back(row, col);
    CellStyle c = padded(row, col);
    // Columns 0, 1 and 2 get alignments 0, 0.5 and 1: left, centre and right.
    c.align = col * 0.5;
    if (row < 0) c.text = Style{12, true};
    return c;
  };
  auto rows = rowsOf(RenderTable(t));
  // Top border, header, rule, one data row and bottom border.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1],
            "│ \x1b[1;94mleft\x1b[0m │ \x1b[1;94mcentre\x1b[0m │ \x1b[1;94mright\x1b[0m │");
  EXPECT_EQ(rows[3], "│ a    │   b    │     c │");
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(-1, 2)), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(0, 1)), asked.end());
}

TEST(BoxTable, ATotalWidthNarrowsAndWrapsTheColumns) {
  Table t;
  t.headers = {"id", "说明", "note"};
  t.rows = {{"1", "一段很长的中文说明，需要在窄的列里换行", "short words wrap here too"},
            {"2", "x", "supercalifragilistic"}};
  t.cell_style = padded;
  t.border_row = true;
  std::string natural = RenderTable(t);
  int natural_width = BlockWidth(natural);
  // 16 is the narrowest this table can be: three columns of two text and two padding columns make
  // 12, and the four vertical lines make 16. The first width is above the natural one and must not
  // stretch the table.
  for (int width : {natural_width + 10, natural_width, 40, 25, 16}) {
    t.width = width;
    std::string out = RenderTable(t);
    auto rows = rowsOf(out);
    int w0 = StringWidth(rows[0]);
    EXPECT_EQ(w0, std::min(width, natural_width)) << width << "\n" << out;
    for (const auto& r : rows) EXPECT_EQ(StringWidth(r), w0) << width << "\n" << out;
    // Nothing is lost: every character of the cells is still there.
    std::string flat;
    for (const auto& r : rows) flat += r;
    for (const char* piece : {"中", "换", "w", "2"})
      EXPECT_NE(flat.find(piece), std::string::npos) << width;
  }
  // Without wrapping, cells are cut at the column.
  t.width = 25;
  t.wrap = false;
  // Three rows of one line each, two rules between them, and the top and bottom borders.
  EXPECT_EQ(rowsOf(RenderTable(t)).size(), 7u);
}

}  // namespace
}  // namespace vantrel::platform::term
