/*
 * Splits spreadsheet formulas into tokens and edits the sheet names and references in them,
 * leaving the text in between as it was. A token's text and prefix point into the formula passed
 * in, so the editing functions get offsets by pointer subtraction and that string must outlive the
 * tokens. Shifting and translating share rewrite: each reference is parsed into an Area, moved,
 * and written back. Renaming instead replaces sheet prefixes, so it also reaches qualified names
 * and error literals. Unreadable formulas are never partly edited.
 */
#include "platform/ooxml/formula.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/ooxml/cells.h"

namespace vantrel::platform::ooxml {

namespace {

using Kind = FormulaToken::Kind;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// True for each byte of a multi-byte UTF-8 character, so names in other scripts stay whole without
// being decoded.
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Characters of an unquoted name, sheet name or cell reference.
bool isWordChar(char c) {
  return isLetter(c) || isDigit(c) || isHigh(c) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         c == '$';
}
bool isWordStart(char c) { return isLetter(c) || isHigh(c) || c == '_' || c == '\\' || c == '$'; }

// Folds ASCII letters only, which is enough for the literals it is compared with here; sheet names
// go through SameSheetName instead.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// No entry is a prefix of another, so the order does not affect which one errorAt finds.
constexpr std::array<std::string_view, 15> kErrors = {
    "#NULL!", "#DIV/0!",       "#VALUE!", "#REF!",  "#NAME?",    "#NUM!",     "#N/A",     "#SPILL!",
    "#CALC!", "#GETTING_DATA", "#FIELD!", "#BUSY!", "#UNKNOWN!", "#BLOCKED!", "#CONNECT!"};

// The length of the error literal at s, 0 for none.
size_t errorAt(std::string_view s) {
  for (std::string_view e : kErrors) {
    if (s.size() >= e.size() && equalsIgnoreCase(s.substr(0, e.size()), e)) return e.size();
  }
  return 0;
}

// What a word is as a reference part: a cell (A1, $B$2), a column (C, $XFD)
// or a row (7, $12), within the sheet's bounds.
enum class Part { None, Cell, Col, Row };

// Reads an optional '$', letters, a second '$' only if letters came before it, then digits, and
// demands that this uses up the whole word. "$B$2" is a Cell, "$12" a Row, and "Q1.x" None because
// of the rest.
Part partOf(std::string_view w) {
  size_t i = 0;
  if (i < w.size() && w[i] == '$') ++i;
  size_t letters = i;
  while (i < w.size() && isLetter(w[i])) ++i;
  std::string_view col = w.substr(letters, i - letters);
  if (i < w.size() && w[i] == '$' && !col.empty()) ++i;
  size_t digits = i;
  while (i < w.size() && isDigit(w[i])) ++i;
  std::string_view row = w.substr(digits, i - digits);
  if (i != w.size() || (col.empty() && row.empty())) return Part::None;
  if (!col.empty()) {
    auto n = ColumnNumber(col);
    if (!n) return Part::None;
  }
  if (!row.empty()) {
    // The length test comes first, so std::stol sees at most seven digits and cannot throw for
    // range.
    if (row.size() > 7 || row[0] == '0') return Part::None;
    if (std::stol(std::string(row)) > kMaxRows) return Part::None;
  }
  if (col.empty()) return Part::Row;
  // A '$' after the letters with no digits behind it, as in "A$", puts digits beyond the end of
  // the letters and is refused.
  if (row.empty()) return digits > letters + col.size() ? Part::None : Part::Col;
  return Part::Cell;
}

size_t wordEnd(std::string_view s, size_t i) {
  while (i < s.size() && isWordChar(s[i])) ++i;
  return i;
}

// The end of a bracketed run from the '[' at i (nested brackets counted), or
// npos when it is never closed.
size_t bracketEnd(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    // The result is one past the closing bracket: for "T[[a]]" from index 1, depth goes 1, 2, 1, 0
    // and the result is 6.
    if (s[i] == ']' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// A reference or a name from i (the part after a sheet prefix, or a bare
// one): its end and kind. A range joins two parts of one sort across ':'.
std::pair<size_t, Kind> readReference(std::string_view s, size_t i) {
  // Lets an error literal stand after a sheet prefix, as in Sheet1!#REF!, which ShiftFormula and
  // TranslateFormula themselves produce.
  if (i < s.size() && s[i] == '#') {
    size_t n = errorAt(s.substr(i));
    if (n) return {i + n, Kind::Error};
  }
  size_t e = wordEnd(s, i);
  if (e == i) return {i, Kind::Name};
  Part first = partOf(s.substr(i, e - i));
  // Both sides must be the same sort: A1:B2, C:D and 3:5 are one token, but A1:C ends after A1 and
  // the ':' is left to the caller.
  if (first != Part::None && e < s.size() && s[e] == ':') {
    size_t e2 = wordEnd(s, e + 1);
    if (e2 > e + 1 && partOf(s.substr(e + 1, e2 - e - 1)) == first) return {e2, Kind::Ref};
  }
  if (first == Part::Cell) return {e, Kind::Ref};
  // A lone column or row is not a reference, so "C" becomes a Name and a bare "7" comes back as a
  // Name that the caller then reads as a number.
  return {e, Kind::Name};
}

}  // namespace

// Each branch looks at the first character and either moves i forward or fails. Whitespace yields
// no token, but callers that copy the gaps from the original formula keep it. The order of the
// word tests matters, since one word can fit several kinds.
Result<std::vector<FormulaToken>> TokenizeFormula(std::string_view s) {
  std::vector<FormulaToken> out;
  size_t i = 0;
  auto push = [&](Kind k, size_t from, size_t to) {
    FormulaToken t;
    t.kind = k;
    t.text = s.substr(from, to - from);
    out.push_back(std::move(t));
  };
  // A sheet prefix ends at the '!' at bang; the reference after it is read
  // and the token pushed with the prefix's sheets.
  auto pushQualified = [&](size_t from, size_t bang, std::string sheet, std::string last,
                           bool external) {
    auto [end, kind] = readReference(s, bang + 1);
    if (kind == Kind::Name && end == bang + 1) kind = Kind::Ref;  // Sheet1! alone: malformed
    push(kind, from, end);
    out.back().prefix = s.substr(from, bang - from);
    out.back().sheet = std::move(sheet);
    out.back().lastSheet = std::move(last);
    out.back().external = external;
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    if (c == '"') {
      size_t j = i + 1;
      for (;;) {
        j = s.find('"', j);
        if (j == std::string_view::npos) return Fail("a string in the formula is not closed");
        // A doubled quote is an escaped one inside the string, so the search resumes after the
        // pair.
        if (j + 1 < s.size() && s[j + 1] == '"') {
          j += 2;
          continue;
        }
        break;
      }
      push(Kind::String, start, j + 1);
      i = j + 1;
    } else if (c == '\'') {
      std::string name;
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) return Fail("a quoted sheet name in the formula is not closed");
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            // The doubled apostrophe is stored once: sheet holds the plain name, while prefix
            // keeps the quoted spelling.
            name += '\'';
            j += 2;
            continue;
          }
          break;
        }
        name += s[j++];
      }
      if (j + 1 >= s.size() || s[j + 1] != '!') {
        return Fail("a quoted sheet name in the formula is not followed by '!'");
      }
      const bool external = name.find('[') != std::string::npos;
      std::string last;
      // One pair of quotes covers both ends of a 3-D range: 'Jan 1:Mar 1'!A1 splits into "Jan 1"
      // and "Mar 1". External names are left whole, as they may hold a colon of their own.
      if (size_t colon = name.find(':'); !external && colon != std::string::npos) {
        last = name.substr(colon + 1);
        name.resize(colon);
      }
      pushQualified(start, j + 1, std::move(name), std::move(last), external);
    } else if (c == '[') {
      size_t j = bracketEnd(s, i);
      if (j == std::string_view::npos) return Fail("a bracket in the formula is not closed");
      size_t e = wordEnd(s, j);
      // A word and '!' right after the brackets make this a workbook prefix, as in [1]Sheet1!A1;
      // otherwise the brackets are a structured reference.
      if (e > j && e < s.size() && s[e] == '!') {
        pushQualified(start, e, std::string(s.substr(j, e - j)), "", true);
      } else {
        push(Kind::StructRef, start, j);
        i = j;
      }
    } else if (c == '#') {
      size_t n = errorAt(s.substr(i));
      // A '#' that starts no known error literal is a one-character operator.
      push(n ? Kind::Error : Kind::Operator, start, i + (n ? n : 1));
      i += n ? n : 1;
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      // Row ranges start with a digit too, so they are tried before the number; otherwise 3:5
      // would fall apart into two numbers and an operator.
      auto [end, kind] = readReference(s, i);
      if (kind == Kind::Ref) {  // a row range, 3:5
        push(Kind::Ref, start, end);
        i = end;
        continue;
      }
      size_t j = i;
      while (j < s.size() && (isDigit(s[j]) || s[j] == '.')) ++j;
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        // The exponent is taken only if a digit follows, so in "2e" the number ends at 2 and the
        // letter starts a new token.
        if (k < s.size() && isDigit(s[k])) {
          j = k;
          while (j < s.size() && isDigit(s[j])) ++j;
        }
      }
      push(Kind::Number, start, j);
      i = j;
    } else if (isWordStart(c)) {
      size_t e = wordEnd(s, i);
      std::string_view word = s.substr(i, e - i);
      if (e < s.size() && s[e] == '!') {
        // The '!' test comes first, so that a sheet named like a cell, a function or TRUE is still
        // read as a sheet.
        pushQualified(start, e, std::string(word), "", false);
      } else if (size_t e2 = e + 1 < s.size() && s[e] == ':' ? wordEnd(s, e + 1) : e;
                 e2 > e + 1 && e2 < s.size() && s[e2] == '!') {
        // An unquoted 3-D range such as Jan:Mar!A1. It must be tried before readReference, which
        // would take A:C in A:C!B2 for a column range.
        pushQualified(start, e2, std::string(word), std::string(s.substr(e + 1, e2 - e - 1)),
                      false);
      } else if (e < s.size() && s[e] == '(') {
        // Tested before references because some function names look like cells: LOG10 is also
        // column LOG, row 10. The parenthesis is left for its own token.
        push(Kind::Function, start, e);
        i = e;
      } else if (e < s.size() && s[e] == '[') {
        size_t j = bracketEnd(s, e);
        if (j == std::string_view::npos) return Fail("a bracket in the formula is not closed");
        push(Kind::StructRef, start, j);
        i = j;
      } else if (equalsIgnoreCase(word, "TRUE") || equalsIgnoreCase(word, "FALSE")) {
        push(Kind::Bool, start, e);
        i = e;
      } else {
        auto [end, kind] = readReference(s, i);
        push(kind, start, end);
        i = end;
      }
    } else if (c == '(' || c == ')') {
      push(c == '(' ? Kind::Open : Kind::Close, start, i + 1);
      ++i;
    } else if (c == '{' || c == '}' || c == ';') {
      push(Kind::Array, start, i + 1);
      ++i;
    } else {
      size_t n = 1;
      if ((c == '<' || c == '>') && i + 1 < s.size() && (s[i + 1] == '=' || s[i + 1] == '>')) {
        // Two characters for <=, <> and >=; for ">>" the condition yields 1, so each '>' stands
        // alone.
        n = c == '<' || s[i + 1] == '=' ? 2 : 1;
      }
      push(Kind::Operator, start, i + n);
      i += n;
    }
  }
  return out;
}

// Returns the name as it is when it can stand before '!' unquoted, else in apostrophes with inner
// ones doubled: Bob's becomes 'Bob''s'. RenameSheetInFormula also compares the result with the
// input to learn whether quoting is needed.
std::string QuoteSheetName(std::string_view name) {
  bool quote = name.empty() || isDigit(name[0]) || name[0] == '.';
  for (char c : name) {
    // Other scripts are quoted too: always valid, and no word-character
    // table is needed to tell their letters from their punctuation.
    if (!(isLetter(c) || isDigit(c) || c == '_' || c == '.')) quote = true;
  }
  if (!quote) {
    // Names a reader would take for a cell, a row-column reference or a value.
    Part p = partOf(name);
    bool rc = false;
    size_t i = 0;
    auto digits = [&] {
      while (i < name.size() && isDigit(name[i])) ++i;
    };
    if (i < name.size() && (name[i] == 'R' || name[i] == 'r')) {
      ++i;
      digits();
    }
    if (i < name.size() && (name[i] == 'C' || name[i] == 'c')) {
      ++i;
      digits();
    }
    // True if the name is used up by an optional R with digits and an optional C with digits, so
    // "R", "C5" and "R1C1" are all quoted.
    rc = i > 0 && i == name.size();
    quote =
        p == Part::Cell || rc || equalsIgnoreCase(name, "TRUE") || equalsIgnoreCase(name, "FALSE");
  }
  if (!quote) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Matches each end of a 3-D range separately and leaves external prefixes alone. The result is
// empty both when the formula cannot be read and when no prefix names the sheet, so callers cannot
// tell the two apart.
std::optional<std::string> RenameSheetInFormula(std::string_view formula, std::string_view from,
                                                std::string_view to) {
  auto tokens = TokenizeFormula(formula);
  if (!tokens) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (const auto& t : *tokens) {
    if (t.prefix.empty() || t.external) continue;
    const bool first = SameSheetName(t.sheet, from);
    const bool last = !t.lastSheet.empty() && SameSheetName(t.lastSheet, from);
    if (!first && !last) continue;
    const std::string a(first ? to : std::string_view(t.sheet));
    std::string prefix;
    if (t.lastSheet.empty()) {
      prefix = QuoteSheetName(a);
    } else {
      // A 3-D range quotes both names together, or neither.
      const std::string b(last ? to : std::string_view(t.lastSheet));
      std::string joined = a + ":" + b;
      // The joined text holds a ':', so QuoteSheetName always quotes it. Renaming Jan to "Jan 1"
      // turns Jan:Mar!A1 into 'Jan 1:Mar'!A1.
      prefix = QuoteSheetName(a) == a && QuoteSheetName(b) == b ? joined : QuoteSheetName(joined);
    }
    // The prefix stops before the '!', so the '!' and the reference behind it are copied with the
    // next stretch.
    const size_t at = static_cast<size_t>(t.prefix.data() - formula.data());
    out.append(formula.substr(copied, at - copied));
    out += prefix;
    copied = at + t.prefix.size();
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(formula.substr(copied));
  return out;
}

namespace {

// One end of an area: a cell, a column or a row, each part maybe absolute.
struct AreaEnd {
  bool hasCol = false, hasRow = false, colAbs = false, rowAbs = false;
  int col = 0, row = 0;
};

std::optional<AreaEnd> parseEnd(std::string_view w) {
  AreaEnd e;
  size_t i = 0;
  if (i < w.size() && w[i] == '$') {
    e.colAbs = true;
    ++i;
  }
  size_t letters = i;
  while (i < w.size() && isLetter(w[i])) ++i;
  if (i > letters) {
    auto n = ColumnNumber(w.substr(letters, i - letters));
    if (!n) return std::nullopt;
    e.hasCol = true;
    e.col = *n;
  } else if (e.colAbs) {
    // With no letters, the leading '$' belonged to the row, so the flag moves over.
    e.colAbs = false;
    e.rowAbs = true;  // $5 of a row range
  }
  if (i < w.size() && w[i] == '$') {
    if (!e.hasCol || e.rowAbs) return std::nullopt;
    e.rowAbs = true;
    ++i;
  }
  size_t digits = i;
  while (i < w.size() && isDigit(w[i])) ++i;
  if (i != w.size()) return std::nullopt;
  if (i > digits) {
    std::string_view r = w.substr(digits, i - digits);
    if (r.size() > 7 || r[0] == '0') return std::nullopt;
    e.row = std::stoi(std::string(r));
    if (e.row > kMaxRows) return std::nullopt;
    e.hasRow = true;
  }
  if (!e.hasCol && !e.hasRow) return std::nullopt;
  if (e.colAbs && !e.hasCol) return std::nullopt;
  return e;
}

std::string endText(const AreaEnd& e) {
  std::string out;
  if (e.hasCol) out += (e.colAbs ? "$" : "") + ColumnName(e.col);
  if (e.hasRow) out += (e.rowAbs ? "$" : "") + std::to_string(e.row);
  return out;
}

struct Area {
  AreaEnd a, b;
  bool range = false;
};

// Both ends must have the same shape, so A1:B2, A:C and 2:5 pass while A1:C does not. A single
// cell is stored as both ends, which lets later steps treat it as a range of one.
std::optional<Area> parseArea(std::string_view text) {
  Area out;
  size_t colon = text.find(':');
  auto a = parseEnd(text.substr(0, colon));
  if (!a) return std::nullopt;
  out.a = *a;
  if (colon == std::string_view::npos) {
    if (!a->hasCol || !a->hasRow) return std::nullopt;  // a lone column or row is no area
    out.b = *a;
    return out;
  }
  auto b = parseEnd(text.substr(colon + 1));
  if (!b || b->hasCol != a->hasCol || b->hasRow != a->hasRow) return std::nullopt;
  out.b = *b;
  out.range = true;
  return out;
}

std::string areaText(const Area& x) {
  return x.range ? endText(x.a) + ":" + endText(x.b) : endText(x.a);
}

// The area moved by the edit; false when it is gone.
bool shiftArea(Area& x, const SheetShift& shift) {
  const bool has = shift.columns ? x.a.hasCol : x.a.hasRow;
  if (!has) return true;  // a row range under a column edit, or the reverse
  int& va = shift.columns ? x.a.col : x.a.row;
  int& vb = shift.columns ? x.b.col : x.b.row;
  const int lo = std::min(va, vb), hi = std::max(va, vb);
  auto span = ShiftSpan(lo, hi, shift);
  if (!span) return false;
  // A range may be written backwards, as in B5:A1. The span is computed in ascending order and
  // then given back so that each end keeps its side.
  if (va <= vb) {
    va = span->first;
    vb = span->second;
  } else {
    va = span->second;
    vb = span->first;
  }
  return true;
}

// The part of a reference token after its sheet prefix.
size_t refStart(const FormulaToken& t) { return t.prefix.empty() ? 0 : t.prefix.size() + 1; }

// The tokens rewritten by fn (a token's new text, or nothing to keep it).
template <class Fn>
std::optional<std::string> rewrite(std::string_view formula, Fn fn) {
  auto tokens = TokenizeFormula(formula);
  if (!tokens) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (const auto& t : *tokens) {
    if (t.kind != Kind::Ref) continue;
    std::optional<std::string> repl = fn(t);
    // The comparison is by exact text and areaText writes capitals, so a reference typed as a1
    // counts as changed even if it did not move.
    if (!repl || *repl == t.text) continue;
    const size_t at = static_cast<size_t>(t.text.data() - formula.data());
    out.append(formula.substr(copied, at - copied));
    out += *repl;
    copied = at + t.text.size();
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(formula.substr(copied));
  return out;
}

// A reference without a prefix belongs to the host sheet, and an empty host means it belongs to
// none. External references and 3-D ranges never match.
bool targets(const FormulaToken& t, std::string_view host, std::string_view sheet) {
  if (t.external || !t.lastSheet.empty()) return false;
  if (t.prefix.empty()) return !host.empty() && SameSheetName(host, sheet);
  return SameSheetName(t.sheet, sheet);
}

}  // namespace

// Moves an ascending span through an insertion (count above 0) or a removal (below 0) at shift.at,
// and returns nothing when no part is left. The sums are done in 64 bits so that they cannot
// overflow before the bounds are applied. A count of 0 leaves the span as it is.
std::optional<std::pair<int, int>> ShiftSpan(int lo, int hi, const SheetShift& shift) {
  const int max = shift.columns ? kMaxColumns : kMaxRows;
  const int64_t at = shift.at;
  if (shift.count > 0) {
    const int64_t n = shift.count;
    // Two rows inserted at 3 turn 2..5 into 2..7, since only ends at or after the position move.
    // An end pushed past the sheet is cut to the last position, but a start pushed past it means
    // the area is gone.
    int64_t l = lo >= at ? lo + n : lo, h = hi >= at ? hi + n : hi;
    if (l > max) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(l), static_cast<int>(std::min<int64_t>(h, max))};
  }
  const int64_t n = -int64_t{shift.count};
  const int64_t end = at + n - 1;  // the last removed position
  if (lo >= at && hi <= end) return std::nullopt;
  // An end inside the removed stretch snaps to its edge. Removing two rows at 3 (3 and 4) turns
  // 2..5 into 2..3, 4..6 into 3..4, and 1..3 into 1..2.
  int64_t l = lo < at ? lo : (lo > end ? lo - n : at);
  int64_t h = hi < at ? hi : (hi > end ? hi - n : at - 1);
  return std::pair<int, int>{static_cast<int>(l), static_cast<int>(h)};
}

// Returns nothing both for an area that was removed and for text that is no area; ShiftAreaList
// parses again to tell them apart.
std::optional<std::string> ShiftArea(std::string_view area, const SheetShift& shift) {
  auto x = parseArea(area);
  if (!x || !shiftArea(*x, shift)) return std::nullopt;
  return areaText(*x);
}

std::string ShiftAreaList(std::string_view areas, const SheetShift& shift) {
  std::string out;
  size_t i = 0;
  while (i < areas.size()) {
    size_t e = areas.find(' ', i);
    if (e == std::string_view::npos) e = areas.size();
    std::string_view one = areas.substr(i, e - i);
    if (!one.empty()) {
      if (auto moved = ShiftArea(one, shift)) {
        if (!out.empty()) out += ' ';
        // A removed area is dropped from the list, so the result may be empty. Separators are
        // written only between kept items, which also collapses repeated spaces.
        out += *moved;
      } else if (!parseArea(one)) {
        if (!out.empty()) out += ' ';
        out += one;  // not ours to judge
      }
    }
    i = e + 1;
  }
  return out;
}

std::optional<std::string> ShiftFormula(std::string_view formula, std::string_view host,
                                        const SheetShift& shift) {
  return rewrite(formula, [&](const FormulaToken& t) -> std::optional<std::string> {
    if (!targets(t, host, shift.sheet)) return std::nullopt;
    const size_t start = refStart(t);
    auto x = parseArea(t.text.substr(start));
    if (!x) return std::nullopt;
    const std::string prefix(t.text.substr(0, start));
    // The sheet prefix stays in front of the error, giving Sheet1!#REF!.
    if (!shiftArea(*x, shift)) return prefix + "#REF!";
    return prefix + areaText(*x);
  });
}

bool FormulaRefersTo(std::string_view formula, std::string_view host, std::string_view sheet) {
  auto tokens = TokenizeFormula(formula);
  // An unreadable formula counts as referring to the sheet, so the caller does not take it for
  // unrelated.
  if (!tokens) return true;
  for (const auto& t : *tokens) {
    if (t.kind == Kind::Ref && targets(t, host, sheet)) return true;
  }
  return false;
}

// Moves relative parts and leaves those marked '$': with dRows 2 and dCols 1, A1 becomes B3 and
// $A1 becomes $A3. Unlike ShiftFormula, it applies to any sheet's references, and an empty result
// means only that the formula could not be read.
std::optional<std::string> TranslateFormula(std::string_view formula, int dRows, int dCols) {
  if (!TokenizeFormula(formula)) return std::nullopt;
  auto r = rewrite(formula, [&](const FormulaToken& t) -> std::optional<std::string> {
    const size_t start = refStart(t);
    auto x = parseArea(t.text.substr(start));
    if (!x) return std::nullopt;
    bool off = false;
    for (AreaEnd* e : {&x->a, &x->b}) {
      if (e->hasCol && !e->colAbs) e->col += dCols;
      if (e->hasRow && !e->rowAbs) e->row += dRows;
      // One end off the sheet makes the whole reference #REF!; positions are not wrapped or cut to
      // the edge.
      if ((e->hasCol && (e->col < 1 || e->col > kMaxColumns)) ||
          (e->hasRow && (e->row < 1 || e->row > kMaxRows))) {
        off = true;
      }
    }
    const std::string prefix(t.text.substr(0, start));
    return off ? prefix + "#REF!" : prefix + areaText(*x);
  });
  return r ? *r : std::string(formula);
}

}  // namespace vantrel::platform::ooxml
