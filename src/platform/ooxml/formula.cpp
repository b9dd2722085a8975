#include "platform/ooxml/formula.h"

#include <fmt/format.h>

#include <array>

#include "platform/ooxml/cells.h"

namespace vantrel::platform::ooxml {

namespace {

using Kind = FormulaToken::Kind;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Characters of an unquoted name, sheet name or cell reference.
bool isWordChar(char c) {
  return isLetter(c) || isDigit(c) || isHigh(c) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         c == '$';
}
bool isWordStart(char c) { return isLetter(c) || isHigh(c) || c == '_' || c == '\\' || c == '$'; }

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
    if (row.size() > 7 || row[0] == '0') return Part::None;
    if (std::stol(std::string(row)) > kMaxRows) return Part::None;
  }
  if (col.empty()) return Part::Row;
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
    if (s[i] == ']' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// A reference or a name from i (the part after a sheet prefix, or a bare
// one): its end and kind. A range joins two parts of one sort across ':'.
std::pair<size_t, Kind> readReference(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '#') {
    size_t n = errorAt(s.substr(i));
    if (n) return {i + n, Kind::Error};
  }
  size_t e = wordEnd(s, i);
  if (e == i) return {i, Kind::Name};
  Part first = partOf(s.substr(i, e - i));
  if (first != Part::None && e < s.size() && s[e] == ':') {
    size_t e2 = wordEnd(s, e + 1);
    if (e2 > e + 1 && partOf(s.substr(e + 1, e2 - e - 1)) == first) return {e2, Kind::Ref};
  }
  if (first == Part::Cell) return {e, Kind::Ref};
  return {e, Kind::Name};
}

}  // namespace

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
      if (size_t colon = name.find(':'); !external && colon != std::string::npos) {
        last = name.substr(colon + 1);
        name.resize(colon);
      }
      pushQualified(start, j + 1, std::move(name), std::move(last), external);
    } else if (c == '[') {
      size_t j = bracketEnd(s, i);
      if (j == std::string_view::npos) return Fail("a bracket in the formula is not closed");
      size_t e = wordEnd(s, j);
      if (e > j && e < s.size() && s[e] == '!') {
        pushQualified(start, e, std::string(s.substr(j, e - j)), "", true);
      } else {
        push(Kind::StructRef, start, j);
        i = j;
      }
    } else if (c == '#') {
      size_t n = errorAt(s.substr(i));
      push(n ? Kind::Error : Kind::Operator, start, i + (n ? n : 1));
      i += n ? n : 1;
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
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
        pushQualified(start, e, std::string(word), "", false);
      } else if (size_t e2 = e + 1 < s.size() && s[e] == ':' ? wordEnd(s, e + 1) : e;
                 e2 > e + 1 && e2 < s.size() && s[e2] == '!') {
        pushQualified(start, e2, std::string(word), std::string(s.substr(e + 1, e2 - e - 1)),
                      false);
      } else if (e < s.size() && s[e] == '(') {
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
        n = c == '<' || s[i + 1] == '=' ? 2 : 1;
      }
      push(Kind::Operator, start, i + n);
      i += n;
    }
  }
  return out;
}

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
      prefix = QuoteSheetName(a) == a && QuoteSheetName(b) == b ? joined : QuoteSheetName(joined);
    }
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

}  // namespace vantrel::platform::ooxml
