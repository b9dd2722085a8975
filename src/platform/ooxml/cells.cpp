/*
 * Converts between column letters and numbers, parses and writes cell names, and checks and
 * compares sheet names. Columns count in base 26 with digits 1 to 26, so there is no zero digit
 * and both directions must allow for that. The sheet-name functions share decode, which turns
 * UTF-8 into code points for counting length and for folding case. Parsers report bad input as a
 * failed Result, while ColumnName and CellName do no checking.
 */
#include "platform/ooxml/cells.h"

#include <fmt/format.h>

namespace vantrel::platform::ooxml {

Result<int> ColumnNumber(std::string_view name) {
  if (name.empty() || name.size() > 3) return Fail(fmt::format("invalid column name {:?}", name));
  int n = 0;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return Fail(fmt::format("invalid column name {:?}", name));
    // A is 1 and Z is 26, so "XFD" gives 24 * 676 + 6 * 26 + 4 = 16384. The three-letter limit
    // above keeps n small.
    n = n * 26 + (c - 'A' + 1);
  }
  if (n > kMaxColumns) return Fail(fmt::format("column {} is past XFD", name));
  return n;
}

std::string ColumnName(int col) {
  std::string out;
  while (col > 0) {
    // Subtracting 1 makes up for the missing zero digit: 28 gives remainder 1 (B), then 27 / 26 =
    // 1 gives A, so "AB". A column of 0 or less yields an empty string.
    int r = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    col = (col - 1) / 26;
  }
  return out;
}

std::string CellName(int col, int row) { return ColumnName(col) + std::to_string(row); }

Result<CellRef> ParseCellName(std::string_view name) {
  // Large batches parse a name per cell: one pass, no error made until one
  // is needed.
  std::string_view s = name;
  auto bad = [&] { return Fail(fmt::format("invalid cell name {:?}", name)); };
  if (!s.empty() && s[0] == '$') s.remove_prefix(1);
  size_t i = 0;
  int col = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = 0;
    if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 1;
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 1;
    } else {
      break;
    }
    // Letters past the third are counted but not added, so a long word cannot overflow col; the
    // check on i then refuses it.
    if (i < 3) col = col * 26 + d;
  }
  if (i == 0 || i > 3) return bad();
  if (col > kMaxColumns) return Fail(fmt::format("column {} is past XFD", s.substr(0, i)));
  std::string_view digits = s.substr(i);
  if (!digits.empty() && digits[0] == '$') digits.remove_prefix(1);
  // Seven digits are enough for kMaxRows and fit an int, so the bound can be tested after the
  // loop.
  if (digits.empty() || digits.size() > 7 || digits[0] == '0') return bad();
  int row = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    row = row * 10 + (c - '0');
  }
  if (row > kMaxRows) return Fail(fmt::format("row {} is past {}", row, kMaxRows));
  return CellRef{col, row};
}

namespace {

// UTF-8 to code points; a broken sequence counts as one unit per byte.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Lower case for the letters of Latin, Greek and Cyrillic, where upper and
// lower case sit at fixed distances; other characters compare as they are.
char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs: upper even, lower odd, except a stretch in the middle.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  return c;
}

}  // namespace

Status CheckSheetName(std::string_view name) {
  size_t units = 0;
  // Code points from 0x10000 up take a surrogate pair in UTF-16, hence two units.
  for (char32_t c : decode(name)) units += c >= 0x10000 ? 2 : 1;
  if (units == 0) return Fail("the sheet name is empty");
  if (units > 31) return Fail(fmt::format("the sheet name {} is longer than 31 characters", name));
  // The empty name has already been refused, so front() and back() are valid here.
  if (name.front() == '\'' || name.back() == '\'') {
    return Fail(fmt::format("the sheet name {} begins or ends with an apostrophe", name));
  }
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos) {
    return Fail(fmt::format("the sheet name {} holds one of : \\ / ? * [ ]", name));
  }
  return {};
}

bool SameSheetName(std::string_view a, std::string_view b) {
  std::u32string x = decode(a), y = decode(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (foldCase(x[i]) != foldCase(y[i])) return false;
  }
  return true;
}

}  // namespace vantrel::platform::ooxml
