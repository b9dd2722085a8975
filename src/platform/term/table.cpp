/*
 * Draws a table in two passes over its cells. The first measures what width a column wants and the
 * least it can take; if the total exceeds the limit, fitWidths narrows the columns. The second
 * wraps or cuts the cells to the final widths and appends the lines to one string. Both passes ask
 * for a cell's style, so cell_style must give the same padding each time for the measured widths
 * to hold.
 */
#include "platform/term/table.h"

#include <algorithm>

namespace vantrel::platform::term {

namespace {

// Empty text gives one empty line and a final line feed gives a last empty one, so the result has
// at least one entry.
std::vector<std::string> splitCellLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The longest prefix of whole characters at most width columns wide.
std::string cutToWidth(const std::string& s, int width) {
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // The length comes from the lead byte, so a character cut off at the end of the string has to
    // be limited to the bytes present.
    n = std::min(n, s.size() - i);
    int w = DisplayWidth(s.substr(i, n));
    // A wide character that would straddle the edge is left out whole, so the result can be a
    // column short. Zero-width marks still fit when the width is used up.
    if (used + w > width) break;
    out.append(s, i, n);
    used += w;
    i += n;
  }
  return out;
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Shares avail columns among columns that want `want`, never below `floor`:
// the widest give way first.
std::vector<int> fitWidths(const std::vector<int>& want, const std::vector<int>& floor, int avail) {
  // The total cannot shrink as the cap grows, which is what makes the binary search valid. With
  // wants 10, 4, 20, floors of 3 and 21 columns, cap 8 gives 20 and cap 9 gives 22, so 8 is chosen
  // and the first column gets the spare one.
  auto total = [&](int cap) {
    int sum = 0;
    for (size_t i = 0; i < want.size(); ++i) sum += std::max(floor[i], std::min(want[i], cap));
    return sum;
  };
  // Needs at least one column; RenderTable returns earlier when there are none.
  int hi = *std::max_element(want.begin(), want.end());
  int lo = 0;
  // Largest cap whose total fits.
  while (lo < hi) {
    // Rounded up so that mid is above lo. Rounded down, lo = mid would repeat for ever once hi is
    // lo + 1.
    int mid = (lo + hi + 1) / 2;
    if (total(mid) <= avail)
      lo = mid;
    else
      hi = mid - 1;
  }
  // If even the floors exceed avail, lo ends at 0 and the floors are used, so the table stays
  // wider than asked.
  std::vector<int> out(want.size());
  int sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    out[i] = std::max(floor[i], std::min(want[i], lo));
    sum += out[i];
  }
  // Columns cut to the cap share what is left, left to right.
  for (size_t i = 0; i < want.size() && sum < avail; ++i) {
    // One pass uses up the rest, because one more column for each of those at the cap would
    // already exceed avail.
    if (out[i] < want[i]) {
      ++out[i];
      ++sum;
    }
  }
  return out;
}

}  // namespace

std::string RenderTable(const Table& t) {
  size_t ncols = t.headers.size();
  // Rows may differ in length. The longest sets the column count and cellText supplies empty text
  // for missing cells.
  for (const auto& r : t.rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return "";
  // Row -1 is the header.
  int nrows = static_cast<int>(t.rows.size());
  auto cellText = [&](int row, size_t col) -> const std::string& {
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    const auto& r = row < 0 ? t.headers : t.rows[static_cast<size_t>(row)];
    return col < r.size() ? r[col] : empty;
  };
  auto styleOf = [&](int row, size_t col) {
    return t.cell_style ? t.cell_style(row, static_cast<int>(col)) : CellStyle{};
  };

  std::vector<int> want(ncols, 1), floor(ncols, 1);
  for (int row = -1; row < nrows; ++row) {
    for (size_t c = 0; c < ncols; ++c) {
      CellStyle st = styleOf(row, c);
      int pad = std::max(0, st.pad_left) + std::max(0, st.pad_right);
      int w = BlockWidth(cellText(row, c));
      want[c] = std::max(want[c], w + pad);
      // Room for one wide character, so no line of a cell outgrows it.
      floor[c] = std::max(floor[c], pad + std::clamp(w, 1, 2));
    }
  }
  std::vector<int> widths = want;
  // Columns are separated by the left border piece, here and in drawRow, so the two must change
  // together.
  int frame = (t.border_left ? StringWidth(t.border.left) : 0) +
              (t.border_right ? StringWidth(t.border.right) : 0) +
              (t.border_column ? static_cast<int>(ncols - 1) * StringWidth(t.border.left) : 0);
  int natural = frame;
  for (int w : want) natural += w;
  // The limit is a ceiling: a narrower table is not stretched.
  if (t.width > 0 && natural > t.width) widths = fitWidths(want, floor, t.width - frame);

  auto bs = [&](const std::string& s) { return t.border_style.Render(s); };
  auto rule = [&](const std::string& l, const std::string& fill, const std::string& mid,
                  const std::string& r) {
    std::string line;
    if (t.border_left) line += l;
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0 && t.border_column) line += mid;
      // The fill is repeated once per column of width, so it has to be one column wide for rules
      // to line up with rows.
      line += repeat(fill, widths[c]);
    }
    if (t.border_right) line += r;
    return bs(line);
  };

  // The lines go straight into one text, a line feed between each two.
  std::string out;
  bool first_line = true;
  auto startLine = [&] {
    if (!first_line) out += '\n';
    first_line = false;
  };
  auto addLine = [&](const std::string& line) {
    startLine();
    out += line;
  };
  const std::string side = bs(t.border.left), right_side = bs(t.border.right);
  std::vector<std::vector<std::string>> cells(ncols);
  std::vector<CellStyle> styles(ncols);
  auto drawRow = [&](int row) {
    size_t height = 0;
    for (size_t c = 0; c < ncols; ++c) {
      styles[c] = styleOf(row, c);
      const CellStyle& st = styles[c];
      int inner = widths[c] - std::max(0, st.pad_left) - std::max(0, st.pad_right);
      if (inner < 1) inner = 1;
      std::vector<std::string>& lines = cells[c];
      lines.clear();
      const std::string& text = cellText(row, c);
      // Text without a line feed skips the splitting step, with the same result.
      if (t.wrap && text.find('\n') == std::string::npos) {
        lines = WrapText(text, inner);
      } else {
        for (const auto& l : splitCellLines(text)) {
          if (t.wrap) {
            for (auto& w : WrapText(l, inner)) lines.push_back(std::move(w));
          } else {
            lines.push_back(cutToWidth(l, inner));
          }
        }
      }
      for (int i = 0; i < std::max(0, st.pad_top); ++i) lines.insert(lines.begin(), "");
      for (int i = 0; i < std::max(0, st.pad_bottom); ++i) lines.push_back("");
      height = std::max(height, lines.size());
    }
    for (size_t li = 0; li < height; ++li) {
      startLine();
      std::string& line = out;
      if (t.border_left) line += side;
      for (size_t c = 0; c < ncols; ++c) {
        if (c > 0 && t.border_column) line += side;
        const CellStyle& st = styles[c];
        int pl = std::max(0, st.pad_left), pr = std::max(0, st.pad_right);
        int inner = std::max(1, widths[c] - pl - pr);
        static const std::string none;
        const std::string& text = li < cells[c].size() ? cells[c][li] : none;
        int w = StringWidth(text);
        int room = std::max(0, inner - w);
        // Truncation puts an odd spare column after the text: 5 spare columns at 0.5 give 2 before
        // and 3 after.
        int before = static_cast<int>(room * std::clamp(st.align, 0.0, 1.0));
        int after = room - before;
        // The excess is taken from the right padding: a character of width 2 in an inner width of
        // 1 uses up one padding column.
        int spill = std::max(0, w - inner);  // a character wider than the column
        line.append(static_cast<size_t>(pl + before), ' ');
        if (!text.empty()) st.text.RenderTo(line, text);
        line.append(static_cast<size_t>(std::max(0, pr + after - spill)), ' ');
      }
      if (t.border_right) line += right_side;
    }
  };

  const BoxBorder& b = t.border;
  if (t.border_top) addLine(rule(b.top_left, b.top, b.middle_top, b.top_right));
  drawRow(-1);
  // One rule serves below the header and between data rows, so it is built once, and just when one
  // of them is drawn.
  const std::string middle_rule =
      t.border_header || (t.border_row && nrows > 1)
          ? rule(b.middle_left, b.top, b.middle, b.middle_right)
          : std::string();
  if (t.border_header) addLine(middle_rule);
  for (int r = 0; r < nrows; ++r) {
    if (r > 0 && t.border_row) addLine(middle_rule);
    drawRow(r);
  }
  if (t.border_bottom) addLine(rule(b.bottom_left, b.bottom, b.middle_bottom, b.bottom_right));
  return out;
}

}  // namespace vantrel::platform::term
