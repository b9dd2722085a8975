/*
 * Turns a cell's value and its number-format code into the text a spreadsheet would show.
 * FormatNumber and FormatText cut the code at its semicolons, parse sections into tokens, choose
 * the section that fits the value and render it. Numbers go through renderSection to the date,
 * fraction or decimal renderer, which receive the magnitude; FormatNumber deals with the sign
 * around that call. GeneralNumber is the fallback wherever a code does not apply. Nothing is kept
 * between calls: each call parses its code anew, and the tables are constant.
 */
#include "platform/ooxml/numfmt.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vantrel::platform::ooxml {

namespace {

// What a section is made of after parsing. In a date section parseSection turns number
// placeholders and punctuation into Lit or SubSec, so renderDate has no cases for them.
enum class Kind {
  Lit,
  Zero,
  Hash,
  Quest,
  Dot,
  Comma,
  Percent,
  Exp,
  Slash,
  At,
  General,
  Year,
  Month,  // m runs: month or minute, decided when rendering
  Day,
  Hour,
  Second,
  SubSec,
  AmPm,
  ElapsedH,
  ElapsedM,
  ElapsedS,
};

// Placeholders carry an empty text because their kind says it all; Exp keeps only its sign, + or
// -.
struct Tok {
  Kind kind;
  std::string text;  // literal text, AM/PM spelling, E sign
  int count = 1;     // letters in a date run, digits of a fraction of a second
};

// The bracketed test of a section, such as [>=100]. An operator outside the list holds for every
// number.
struct Condition {
  std::string op;
  double value = 0;
  bool holds(double v) const {
    if (op == "<") return v < value;
    if (op == "<=") return v <= value;
    if (op == ">") return v > value;
    if (op == ">=") return v >= value;
    if (op == "=") return v == value;
    if (op == "<>") return v != value;
    return true;
  }
};

// One semicolon-separated part of a code. The flags steer the choice of section and of renderer.
struct Section {
  std::vector<Tok> toks;
  std::optional<Condition> cond;
  // Set by any date or time token, and checked before digits, so a date with .00 seconds still
  // goes to renderDate.
  bool date = false;
  bool text = false;
  // Set when a 0, # or ? was parsed, counted before a date section folds its placeholders into
  // literals.
  bool digits = false;
};

// ASCII only, so the bytes of UTF-8 characters pass unchanged and the locale has no say.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Cuts at semicolons that stand outside quotes, brackets and escapes: 0;"a;b" gives two sections.
// The views point into code, which must outlive them.
std::vector<std::string_view> splitSections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skipping one byte is enough for longer UTF-8 characters too: their later bytes are 0x80 or
      // above and match none of the tests here.
      ++i;  // the next character is taken as it is
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']' && bracket > 0) {
      --bracket;
    } else if (c == ';' && bracket == 0) {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last section has no semicolon after it. Adding it unconditionally means the result is
  // never empty, which lets callers take the first element unchecked, even for an empty code.
  out.push_back(code.substr(start));
  return out;
}

// Joins neighbouring literals into one token. renderFraction needs this: the 16 of # ?/16 arrives
// as two characters and must be read as one number.
void addLit(std::vector<Tok>& toks, std::string_view s) {
  if (s.empty()) return;
  if (!toks.empty() && toks.back().kind == Kind::Lit) {
    toks.back().text += s;
  } else {
    toks.push_back(Tok{Kind::Lit, std::string(s)});
  }
}

// The UTF-8 sequence length of a lead byte.
size_t utf8Len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  // A stray continuation byte counts as one, so a parser stepping by this length moves forward on
  // malformed text too.
  return 1;
}

// Reads the section left to right, each branch consuming its characters and going round again. The
// order matters: quotes, escapes and brackets come first, and AM/PM is tried before single
// letters, or its M would be taken for a month. For example #,##0.0 becomes Hash, Comma, Hash,
// Hash, Zero, Dot, Zero.
Section parseSection(std::string_view s) {
  Section sec;
  auto& toks = sec.toks;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      // A quote that is never closed takes the rest of the section.
      if (end == std::string_view::npos) end = s.size();
      addLit(toks, s.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size()) {
        size_t n = utf8Len(static_cast<unsigned char>(s[i + 1]));
        addLit(toks, s.substr(i + 1, n));
        i += 1 + n;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '_') {
      // Room as wide as the next character: a space.
      addLit(toks, " ");
      i += i + 1 < s.size() ? 1 + utf8Len(static_cast<unsigned char>(s[i + 1])) : 1;
      continue;
    }
    // A fill character would be repeated to the width of the cell; no width is known here, so it
    // and the star show nothing.
    if (c == '*') {
      i += i + 1 < s.size() ? 1 + utf8Len(static_cast<unsigned char>(s[i + 1])) : 1;
      continue;
    }
    if (c == '[') {
      size_t end = s.find(']', i);
      if (end == std::string_view::npos) end = s.size();
      std::string_view in = s.substr(i + 1, end - i - 1);
      i = end + 1;
      if (in.empty()) continue;
      char f = lower(in[0]);
      if (in[0] == '$') {
        // [$sym-locale]: the currency symbol shows, the locale does not.
        std::string_view sym = in.substr(1);
        size_t dash = sym.find('-');
        // Without a dash the whole symbol is taken, as substr accepts npos for its length.
        // [$€-407] gives €, and [$-409] gives nothing, which addLit ignores.
        addLit(toks, sym.substr(0, dash));
      } else if (in[0] == '<' || in[0] == '>' || in[0] == '=') {
        Condition cond;
        size_t k = 0;
        while (k < in.size() && (in[k] == '<' || in[k] == '>' || in[k] == '=')) ++k;
        cond.op = std::string(in.substr(0, k));
        // strtod needs a terminated string, hence the copy; with no number after the operator it
        // gives 0.
        cond.value = std::strtod(std::string(in.substr(k)).c_str(), nullptr);
        sec.cond = cond;
      } else if ((f == 'h' || f == 'm' || f == 's') &&
                 in.find_first_not_of(in[0]) == std::string_view::npos) {
        // Only a run of one letter gets here, so a colour such as [Magenta] is not taken for
        // minutes. The run's length becomes the least number of digits: [hh] shows 5 hours as 05.
        Kind k = f == 'h' ? Kind::ElapsedH : f == 'm' ? Kind::ElapsedM : Kind::ElapsedS;
        toks.push_back(Tok{k, "", static_cast<int>(in.size())});
        sec.date = true;
      }
      // Colours and anything else in brackets show nothing.
      continue;
    }
    std::string_view rest = s.substr(i);
    if (startsWithNoCase(rest, "General")) {
      toks.push_back(Tok{Kind::General, ""});
      i += 7;
      continue;
    }
    if (startsWithNoCase(rest, "AM/PM")) {
      // The spelling is kept as written, so renderDate can cut the shown half out of it in the
      // same case.
      toks.push_back(Tok{Kind::AmPm, std::string(rest.substr(0, 5))});
      sec.date = true;
      i += 5;
      continue;
    }
    if (startsWithNoCase(rest, "A/P")) {
      toks.push_back(Tok{Kind::AmPm, std::string(rest.substr(0, 3))});
      sec.date = true;
      i += 3;
      continue;
    }
    if (rest.starts_with("上午/下午")) {
      toks.push_back(Tok{Kind::AmPm, "上午/下午"});
      sec.date = true;
      i += std::string_view("上午/下午").size();
      continue;
    }
    char l = lower(c);
    if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') {
      size_t j = i;
      while (j < s.size() && lower(s[j]) == l) ++j;
      Kind k = l == 'y'   ? Kind::Year
               : l == 'm' ? Kind::Month
               : l == 'd' ? Kind::Day
               : l == 'h' ? Kind::Hour
                          : Kind::Second;
      // The count keeps the length of the run, which picks the form when rendering: d gives 5, dd
      // 05, ddd a short weekday.
      toks.push_back(Tok{k, "", static_cast<int>(j - i)});
      sec.date = true;
      i = j;
      continue;
    }
    if (c == '0' || c == '#' || c == '?') {
      toks.push_back(Tok{c == '0' ? Kind::Zero : c == '#' ? Kind::Hash : Kind::Quest, ""});
      ++i;
      continue;
    }
    if (c == '.') {
      toks.push_back(Tok{Kind::Dot, "."});
      ++i;
      continue;
    }
    if (c == ',') {
      toks.push_back(Tok{Kind::Comma, ","});
      ++i;
      continue;
    }
    if (c == '%') {
      toks.push_back(Tok{Kind::Percent, "%"});
      ++i;
      continue;
    }
    // An E counts as an exponent only with a sign behind it; otherwise it falls through to the
    // literals.
    if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      toks.push_back(Tok{Kind::Exp, std::string(1, s[i + 1])});
      i += 2;
      continue;
    }
    if (c == '/') {
      // Makes a fraction of a number section, but in a date it is turned into a plain literal
      // below.
      toks.push_back(Tok{Kind::Slash, "/"});
      ++i;
      continue;
    }
    if (c == '@') {
      toks.push_back(Tok{Kind::At, ""});
      sec.text = true;
      ++i;
      continue;
    }
    // Everything else shows as itself, a whole UTF-8 character at a time. The digits 1 to 9 come
    // this way too, which is how a fixed denominator reaches renderFraction.
    size_t n = utf8Len(static_cast<unsigned char>(c));
    addLit(toks, s.substr(i, n));
    i += n;
  }
  for (const auto& t : toks) {
    if (t.kind == Kind::Zero || t.kind == Kind::Hash || t.kind == Kind::Quest) sec.digits = true;
  }
  if (sec.date) {
    // In a date a full stop followed by zeros after seconds is a fraction of a second.
    std::vector<Tok> merged;
    for (size_t k = 0; k < toks.size(); ++k) {
      if (toks[k].kind == Kind::Dot && k + 1 < toks.size() && toks[k + 1].kind == Kind::Zero) {
        int n = 0;
        while (k + 1 < toks.size() && toks[k + 1].kind == Kind::Zero) {
          ++n;
          ++k;
        }
        // The inner loop leaves k on the last zero, and the outer step moves past it. So ss.00
        // becomes Second and a SubSec of count 2.
        merged.push_back(Tok{Kind::SubSec, "", n});
        continue;
      }
      Tok t = toks[k];
      if (t.kind == Kind::Dot || t.kind == Kind::Comma || t.kind == Kind::Slash ||
          t.kind == Kind::Percent || t.kind == Kind::Zero || t.kind == Kind::Hash ||
          t.kind == Kind::Quest) {
        // Placeholders have no text of their own, so their character is put back here. This must
        // happen before the kind is overwritten, as the kind tells which character it was.
        t.text = t.kind == Kind::Zero    ? "0"
                 : t.kind == Kind::Hash  ? "#"
                 : t.kind == Kind::Quest ? "?"
                                         : t.text;
        t.kind = Kind::Lit;
      }
      if (t.kind == Kind::Lit) {
        addLit(merged, t.text);
      } else {
        merged.push_back(std::move(t));
      }
    }
    toks = std::move(merged);
  }
  return sec;
}

// ---- dates ---------------------------------------------------------------

struct Civil {
  int64_t y;
  int m, d;
};

// Counts from 1 March of year 0, so that a leap day falls at the end of a year, and works in
// 400-year eras of 146097 days. Day 0 becomes 719468: era 4, day 135080 of it, year 369 of the
// era, day 306 of that year, hence 1 January 1970.
Civil civilFromDays(int64_t z) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  z += 719468;
  // Division truncates towards zero, so negative days are shifted first to round down: -1 belongs
  // to era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five months from there have 153 days together, which gives both
  // the month and its first day without a table.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to a year that began the March before, so they take the next
  // year's number.
  return Civil{y + (m <= 2), m, d};
}

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
// Starts with Sunday, to match the weekday numbers worked out in renderDate.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Takes a day serial whose fraction is the time of day. It is rounded once, as a whole, to the
// finest unit the section shows, so a carry runs through every field: 0.999999 under h:mm:ss is
// 86399.91 seconds, rounds to 86400 and shows 0:00:00 of the next day.
std::string renderDate(double v, const Section& sec, bool date1904) {
  int sub = 0;
  for (const auto& t : sec.toks) {
    // The longest fraction sets the unit, capped at milliseconds.
    if (t.kind == Kind::SubSec) sub = std::max(sub, std::min(t.count, 3));
  }
  const double scale = std::pow(10.0, sub);
  const double ticksD = std::round(v * 86400.0 * scale);
  // Must come before the cast below: converting a double that does not fit into int64_t is
  // undefined.
  if (!std::isfinite(ticksD) || ticksD < 0 || ticksD > 2958466.0 * 86400.0 * scale) {
    return GeneralNumber(v);
  }
  const int64_t ticks = static_cast<int64_t>(ticksD);
  const int64_t perDay = static_cast<int64_t>(86400 * scale);
  const int64_t serial = ticks / perDay;
  const int64_t dayTicks = ticks % perDay;
  const int64_t secs = dayTicks / static_cast<int64_t>(scale);
  const int64_t frac = dayTicks % static_cast<int64_t>(scale);
  int64_t y;
  int mo, d;
  int weekday;
  if (date1904) {
    Civil c = civilFromDays(serial - 24107);  // 1904-01-01 is day -24107 of 1970
    y = c.y, mo = c.m, d = c.d;
    // Day 0 of 1970 is a Thursday: (0 + 11) % 7 = 4. The remainder of a negative day can be as low
    // as -6, and adding 11 keeps the sum positive. Serial 0 here gives -6 + 11 = 5, a Friday.
    weekday = static_cast<int>(((serial - 24107) % 7 + 11) % 7);
  } else if (serial == 0) {
    y = 1900, mo = 1, d = 0;  // the serial of "no date"
    weekday = 6;
  } else if (serial == 60) {
    y = 1900, mo = 2, d = 29;  // the leap day that 1900 never had, kept for compatibility
    weekday = 3;
  } else {
    // Serials before the extra leap day are one closer to 1970 than those after it: 1 becomes
    // -25567, 1 January 1900, and 61 becomes -25508, 1 March 1900.
    int64_t days = serial < 60 ? serial - 25568 : serial - 25569;
    Civil c = civilFromDays(days);
    y = c.y, mo = c.m, d = c.d;
    weekday = static_cast<int>((days % 7 + 11) % 7);
  }
  bool twelve = false;
  // An AM/PM token anywhere in the section changes the hours, even those before it, so it is
  // looked for before rendering starts.
  for (const auto& t : sec.toks) twelve |= t.kind == Kind::AmPm;
  const int64_t hour = secs / 3600, minute = (secs / 60) % 60, second = secs % 60;
  std::string out;
  auto pad = [](int64_t n, int width) { return fmt::format("{:0{}d}", n, width); };
  for (size_t k = 0; k < sec.toks.size(); ++k) {
    const Tok& t = sec.toks[k];
    switch (t.kind) {
      case Kind::Lit:
        out += t.text;
        break;
      case Kind::Year:
        out += t.count <= 2 ? pad(((y % 100) + 100) % 100, 2) : pad(y, 4);
        break;
      case Kind::Month: {
        // Minutes when right after hours or right before seconds.
        bool minute_ = false;
        // The nearest token that is not a literal decides, so the colon in between does not
        // matter. In yyyy-mm-dd hh:mm the first mm lies between Year and Day and is the month; the
        // second follows Hour and is minutes.
        for (size_t b = k; b-- > 0;) {
          Kind bk = sec.toks[b].kind;
          if (bk == Kind::Lit) continue;
          minute_ = bk == Kind::Hour || bk == Kind::ElapsedH;
          break;
        }
        for (size_t a = k + 1; !minute_ && a < sec.toks.size(); ++a) {
          Kind ak = sec.toks[a].kind;
          if (ak == Kind::Lit) continue;
          minute_ = ak == Kind::Second || ak == Kind::ElapsedS;
          break;
        }
        if (minute_) {
          out += t.count == 1 ? std::to_string(minute) : pad(minute, 2);
        } else if (t.count == 1) {
          out += std::to_string(mo);
        } else if (t.count == 2) {
          out += pad(mo, 2);
        } else if (t.count == 3) {
          out += std::string(kMonths[mo - 1]).substr(0, 3);
        } else if (t.count == 5) {
          // Five letters show only the month's initial.
          out += kMonths[mo - 1][0];
        } else {
          out += kMonths[mo - 1];
        }
        break;
      }
      case Kind::Day:
        if (t.count == 1) {
          out += std::to_string(d);
        } else if (t.count == 2) {
          out += pad(d, 2);
        } else if (t.count == 3) {
          out += std::string(kDays[weekday]).substr(0, 3);
        } else {
          out += kDays[weekday];
        }
        break;
      case Kind::Hour: {
        int64_t h = hour;
        if (twelve) {
          h = hour % 12;
          // Midnight and noon both show as 12; the AM or PM half is chosen from the 24-hour value,
          // which stays untouched.
          if (h == 0) h = 12;
        }
        out += t.count == 1 ? std::to_string(h) : pad(h, 2);
        break;
      }
      case Kind::Second:
        out += t.count == 1 ? std::to_string(second) : pad(second, 2);
        break;
      case Kind::SubSec: {
        // Padded to the full width first, or 50 milliseconds would read as .50 rather than .050. A
        // shorter fraction in the same section then cuts digits off without rounding.
        std::string digits = pad(frac, sub);
        out += "." + digits.substr(0, static_cast<size_t>(std::min(t.count, sub)));
        break;
      }
      case Kind::AmPm: {
        const bool pm = hour >= 12;
        if (t.text == "上午/下午") {
          out += pm ? "下午" : "上午";
        } else if (t.text.size() == 3) {
          out += pm ? t.text[2] : t.text[0];
        } else {
          out += pm ? t.text.substr(3, 2) : t.text.substr(0, 2);
        }
        break;
      }
      case Kind::ElapsedH:
        // Elapsed units divide the whole value, not the part within the day: 1.5 under [h] shows
        // 36.
        out += pad(ticks / (3600 * static_cast<int64_t>(scale)), t.count);
        break;
      case Kind::ElapsedM:
        out += pad(ticks / (60 * static_cast<int64_t>(scale)), t.count);
        break;
      case Kind::ElapsedS:
        out += pad(ticks / static_cast<int64_t>(scale), t.count);
        break;
      case Kind::General:
        out += GeneralNumber(v);
        break;
      default:
        break;
    }
  }
  return out;
}

// ---- numbers -------------------------------------------------------------

// v >= 0 with `decimals` places, rounded half away from zero on the 15
// significant digits a spreadsheet keeps (1.005 shows as 1.01, 2.5 as 3).
std::string fixedDecimal(double v, int decimals) {
  char buf[64];
  // One digit and 14 decimals make the 15 significant digits. They hide the binary error: 1.005
  // prints as 1.00500000000000e+00, so with two decimals the first dropped digit is a true 5 and
  // the result is 1.01.
  std::snprintf(buf, sizeof buf, "%.14e", v);
  std::string_view s = buf;
  size_t e = s.find('e');
  std::string digits;
  // Keeping only digits skips the decimal mark, whichever one the C locale uses.
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp10 = std::atoi(buf + e + 1);
  // digits d0.d1d2... times 10^exp10: digits before the point = exp10 + 1.
  int keep = exp10 + 1 + decimals;
  // The first significant digit lies more than one place below the last decimal, so it cannot
  // round up: 0.004 with one decimal has keep = -3 + 1 + 1 = -1 and gives 0.0.
  if (keep < 0) return decimals > 0 ? "0." + std::string(static_cast<size_t>(decimals), '0') : "0";
  if (keep < static_cast<int>(digits.size())) {
    bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      int i = keep - 1;
      while (i >= 0 && digits[static_cast<size_t>(i)] == '9')
        digits[static_cast<size_t>(i--)] = '0';
      if (i >= 0) {
        ++digits[static_cast<size_t>(i)];
      } else {
        // The carry ran out at the front, so the number gains a digit: 9.99 with one decimal keeps
        // 99, turns it into 00, then 100 with the exponent raised to 1, which reads 10.0. With
        // keep at 0, as for 0.05 and one decimal, the new 1 is the only digit: 0.1.
        digits.insert(digits.begin(), '1');
        ++exp10;
        ++keep;
      }
    }
  } else {
    // Places beyond the 15 known digits are filled with zeros.
    digits.append(static_cast<size_t>(keep) - digits.size(), '0');
  }
  int intLen = exp10 + 1;
  std::string intPart, frac;
  if (intLen <= 0) {
    intPart = "0";
    // The zeros between the point and the first significant digit are restored: 0.05 has digits 5
    // and intLen -1, giving 05.
    frac = std::string(static_cast<size_t>(-intLen), '0') + digits;
  } else {
    intPart = digits.substr(0, static_cast<size_t>(intLen));
    frac = digits.substr(static_cast<size_t>(intLen));
  }
  frac.resize(static_cast<size_t>(decimals), '0');
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  return decimals > 0 ? intPart + "." + frac : intPart;
}

bool isDigitTok(Kind k) { return k == Kind::Zero || k == Kind::Hash || k == Kind::Quest; }

// A comma goes before a digit when the count from it to the end is a multiple of three: in 1234567
// before the 2, with six left, and the 5, with three.
std::string groupThousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0 && digits[i - 1] != ' ') out += ',';
    out += digits[i];
  }
  return out;
}

// Integer digits into the placeholders, right to left; extra digits go to the first.
void fillInteger(std::string& out, const std::vector<Tok>& toks, size_t begin, size_t end,
                 std::string digits, bool group) {
  std::vector<size_t> slots;
  int zeros = 0;
  for (size_t k = begin; k < end; ++k) {
    if (isDigitTok(toks[k].kind)) {
      slots.push_back(k);
      // A ? counts with the zeros here, so a grouped number is padded with 0 for it.
      if (toks[k].kind != Kind::Hash) ++zeros;
    }
  }
  if (digits == "0") {
    // A zero integer shows only where a 0 or ? placeholder asks for it.
    bool wants = false;
    for (size_t s : slots) wants |= toks[s].kind != Kind::Hash;
    // So #.## shows 0.5 as .5, while 0.## shows 0.5.
    if (!wants) digits.clear();
  }
  if (group) {
    // Padding comes before grouping so that commas fall among the added zeros as well: 5 under
    // 0,000 becomes 0005, then 0,005. The whole group is written at the first placeholder and the
    // others add nothing.
    std::string padded = digits;
    while (static_cast<int>(padded.size()) < zeros) padded.insert(padded.begin(), '0');
    std::string grouped = groupThousands(padded);
    bool placed = false;
    for (size_t k = begin; k < end; ++k) {
      if (isDigitTok(toks[k].kind)) {
        if (!placed) out += grouped;
        placed = true;
      } else if (toks[k].kind == Kind::Lit || toks[k].kind == Kind::Percent) {
        out += toks[k].text;
      }
    }
    return;
  }
  std::vector<std::string> fills(slots.size());
  size_t left = digits.size();
  // The last digit goes to the last placeholder, and literals keep their places: 5551234 under
  // 000-0000 shows 555-1234. Placeholders left over show 0, a space or nothing, by kind.
  for (size_t si = slots.size(); si-- > 0;) {
    Kind kd = toks[slots[si]].kind;
    if (left > 0) {
      fills[si] = digits.substr(left - 1, 1);
      --left;
    } else {
      fills[si] = kd == Kind::Zero ? "0" : kd == Kind::Quest ? " " : "";
    }
  }
  // A number longer than its placeholders is never cut: 123 under a single 0 puts 3 in the slot
  // and 12 before it.
  if (!slots.empty() && left > 0) fills[0] = digits.substr(0, left) + fills[0];
  size_t si = 0;
  for (size_t k = begin; k < end; ++k) {
    if (isDigitTok(toks[k].kind)) {
      out += fills[si++];
    } else if (toks[k].kind == Kind::Lit || toks[k].kind == Kind::Percent) {
      out += toks[k].text;
    }
  }
  // A code such as .00 has no integer placeholder, yet 12.5 must still show its 12.
  if (slots.empty() && !digits.empty()) out += digits;
}

// Shows v as a whole part and a fraction, or as a fraction alone if no placeholder stands before
// the numerator. 2.5 under # ?/? splits into 2 and 0.5, the search finds 1/2, and the result is 2
// 1/2.
std::string renderFraction(double v, const Section& sec) {
  const auto& toks = sec.toks;
  size_t slash = 0;
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind == Kind::Slash) slash = k;
  }
  // Numerator placeholders run back from the slash; a whole part comes before them.
  size_t numStart = slash;
  while (numStart > 0 && isDigitTok(toks[numStart - 1].kind)) --numStart;
  bool whole = false;
  for (size_t k = 0; k < numStart; ++k) whole |= isDigitTok(toks[k].kind);
  int denDigits = 0;
  int64_t fixedDen = 0;
  size_t k = slash + 1;
  std::string tail;
  for (; k < toks.size(); ++k) {
    if (isDigitTok(toks[k].kind)) {
      ++denDigits;
    } else if (toks[k].kind == Kind::Lit && denDigits == 0 && fixedDen == 0 &&
               !toks[k].text.empty() && toks[k].text[0] >= '1' && toks[k].text[0] <= '9') {
      fixedDen = std::atoll(toks[k].text.c_str());
    } else if (toks[k].kind == Kind::Lit) {
      tail += toks[k].text;
    }
  }
  double intPart = whole ? std::floor(v) : 0;
  double fracPart = v - intPart;
  int64_t bestN = 0, bestD = 1;
  if (fixedDen > 0) {
    bestD = fixedDen;
    // A fixed denominator is kept as it is and never reduced: 0.5 under ?/16 shows 8/16.
    bestN = static_cast<int64_t>(std::llround(fracPart * static_cast<double>(fixedDen)));
  } else {
    int64_t maxD = 1;
    for (int i = 0; i < std::max(denDigits, 1); ++i) maxD *= 10;
    // The largest denominator that fits the placeholders: 9 for one, 99 for two.
    maxD -= 1;
    double bestErr = 2;
    for (int64_t dd = 1; dd <= maxD; ++dd) {
      int64_t nn = std::llround(fracPart * static_cast<double>(dd));
      double err = std::fabs(fracPart - static_cast<double>(nn) / static_cast<double>(dd));
      // A later denominator must be better by a clear margin, so the smallest of equal fractions
      // wins, 1/2 and not 2/4, and rounding noise cannot tip the choice.
      if (err < bestErr - 1e-12) {
        bestErr = err, bestN = nn, bestD = dd;
      }
    }
  }
  // The fraction may round up to a whole: 2.96 under # ?/? finds 1/1 and must show 3.
  if (whole && bestN == bestD) {
    intPart += 1;
    bestN = 0;
  }
  std::string out;
  bool placed = false;
  for (size_t t = 0; t < numStart; ++t) {
    if (isDigitTok(toks[t].kind) && !placed) {
      placed = true;
      // A whole part of 0 is left out beside a fraction, but shown when there is no fraction, or
      // zero would show nothing.
      if (intPart != 0 || bestN == 0) out += fmt::format("{:.0f}", intPart);
    } else if (toks[t].kind == Kind::Lit) {
      out += toks[t].text;
    }
  }
  if (bestN != 0 || !whole) out += fmt::format("{}/{}", bestN, bestD);
  out += tail;
  // Blanks around a part that was left out would remain at the ends, as in 3 followed by the space
  // before its missing fraction.
  size_t b = out.find_first_not_of(' '), e = out.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Expects v >= 0. The order counts: percent signs and trailing commas scale v first, then the
// exponent is taken out, and only then are digits rounded and laid into the placeholders.
std::string renderNumber(double v, const Section& sec) {
  const auto& toks = sec.toks;
  for (const auto& t : toks) {
    if (t.kind == Kind::Percent) v *= 100;
  }
  bool hasSlash = false;
  for (const auto& t : toks) hasSlash |= t.kind == Kind::Slash;
  if (hasSlash && sec.digits) return renderFraction(v, sec);
  // Where the integer part, the decimals and an exponent sit.
  size_t dot = toks.size(), exp = toks.size();
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind == Kind::Dot && dot == toks.size() && exp == toks.size()) dot = k;
    if (toks[k].kind == Kind::Exp && exp == toks.size()) exp = k;
  }
  const size_t intEnd = std::min(dot, exp);
  // Commas after the number's last placeholder scale by a thousand each;
  // commas between integer placeholders group.
  size_t lastDigit = toks.size(), lastIntDigit = toks.size();
  for (size_t k = 0; k < exp; ++k) {
    if (isDigitTok(toks[k].kind)) {
      lastDigit = k;
      if (k < intEnd) lastIntDigit = k;
    }
  }
  bool group = false;
  int scaleCommas = 0;
  // Under #,##0, the first comma lies between integer placeholders and groups, the last follows
  // them all and scales: 1234567 becomes 1234.567 and shows 1,235.
  for (size_t k = 0; k < exp && lastDigit != toks.size(); ++k) {
    if (toks[k].kind != Kind::Comma) continue;
    if (k > lastDigit) {
      ++scaleCommas;
    } else if (k < intEnd && lastIntDigit != toks.size() && k < lastIntDigit) {
      group = true;
    }
  }
  for (int c = 0; c < scaleCommas; ++c) v /= 1000;
  int decimals = 0;
  std::vector<Kind> decKinds;
  for (size_t k = dot + 1; k < exp && dot < toks.size(); ++k) {
    if (isDigitTok(toks[k].kind)) {
      ++decimals;
      decKinds.push_back(toks[k].kind);
    }
  }
  std::string expText;
  if (exp < toks.size()) {
    int intSlots = 0;
    bool leadHash = false;
    for (size_t k = 0; k < intEnd; ++k) {
      if (isDigitTok(toks[k].kind)) {
        if (intSlots == 0) leadHash = toks[k].kind == Kind::Hash;
        ++intSlots;
      }
    }
    // Zero has no logarithm, so its exponent is set to 0.
    int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(v)));
    if (leadHash && intSlots > 1) {
      // With a leading # the exponent goes in steps of the number of integer placeholders: 12345
      // under ##0.0E+0 has e = 4, lowered to 3, and shows 12.3E+3. The floor is needed below one,
      // where integer division would round up: 0.012 goes from -2 to -3 and shows 12.0E-3.
      e = static_cast<int>(std::floor(static_cast<double>(e) / intSlots)) * intSlots;
    } else if (intSlots > 1) {
      e -= intSlots - 1;
    }
    double mant = v / std::pow(10.0, e);
    std::string m = fixedDecimal(mant, decimals);
    // Rounding may carry into another digit: move the point once more.
    if (!leadHash && intSlots <= 1 && std::atof(m.c_str()) >= 10) {
      // 9.996 under 0.00E+00 rounds to 10.00, so the exponent becomes 1 and the mantissa 1.00.
      ++e;
      m = fixedDecimal(v / std::pow(10.0, e), decimals);
    }
    int expDigits = 0;
    for (size_t k = exp + 1; k < toks.size(); ++k) expDigits += isDigitTok(toks[k].kind);
    // E+ shows the sign both ways, E- only when the exponent is negative.
    std::string sign = e < 0 ? "-" : (toks[exp].text == "+" ? "+" : "");
    expText = "E" + sign + fmt::format("{:0{}d}", std::abs(e), std::max(expDigits, 1));
    // The mantissa takes the place of the value, so the integer and decimal steps below serve both
    // notations.
    v = std::atof(m.c_str());
  }
  std::string fixed = fixedDecimal(v, decimals);
  std::string intDigits = fixed, fracDigits;
  if (size_t p = fixed.find('.'); p != std::string::npos) {
    intDigits = fixed.substr(0, p);
    fracDigits = fixed.substr(p + 1);
  }
  std::string out;
  fillInteger(out, toks, 0, intEnd, intDigits, group);
  if (dot < toks.size() && dot < exp) {
    size_t lastNonZero = 0;
    for (size_t i = 0; i < fracDigits.size(); ++i) {
      // Marks where trailing zeros begin. From there a # shows nothing, a ? a space and a 0 its
      // zero: 1.5 under 0.0## shows 1.5.
      if (fracDigits[i] != '0') lastNonZero = i + 1;
    }
    size_t di = 0;
    for (size_t k = dot; k < exp; ++k) {
      Kind kd = toks[k].kind;
      if (kd == Kind::Dot) {
        out += '.';
      } else if (isDigitTok(kd)) {
        if (di < lastNonZero || kd == Kind::Zero) {
          // di stays in range because fracDigits has one digit for each placeholder between the
          // point and the exponent.
          out += fracDigits[di];
        } else if (kd == Kind::Quest) {
          out += ' ';
        }
        ++di;
      } else if (kd == Kind::Lit || kd == Kind::Percent) {
        out += toks[k].text;
      }
    }
  }
  if (exp < toks.size()) {
    out += expText;
    for (size_t k = exp + 1; k < toks.size(); ++k) {
      // The placeholders here were already used up as the width of expText, so only literals are
      // left to write.
      if (toks[k].kind == Kind::Lit || toks[k].kind == Kind::Percent) out += toks[k].text;
    }
  }
  return out;
}

// Dates go first, as their sections may have digits set as well. A section of literals alone shows
// just those: "-" as the third section makes zero a dash.
std::string renderSection(double v, const Section& sec, bool date1904) {
  if (sec.date) return renderDate(v, sec, date1904);
  bool general = false;
  for (const auto& t : sec.toks) general |= t.kind == Kind::General;
  if (!sec.digits) {
    std::string out;
    for (const auto& t : sec.toks) {
      if (t.kind == Kind::Lit || t.kind == Kind::Percent) out += t.text;
      if (t.kind == Kind::General) out += GeneralNumber(v);
    }
    if (general || !out.empty() || sec.toks.empty())
      return sec.toks.empty() ? GeneralNumber(v) : out;
    return out;
  }
  return renderNumber(v, sec);
}

// Matches only when General is the whole code; with anything around it the code goes through the
// parser.
bool isGeneralCode(std::string_view code) {
  return code.empty() || (code.size() == 7 && startsWithNoCase(code, "General"));
}

}  // namespace

// The codes a file may refer to by number without spelling them out. Numbers not listed, such as
// 23, give General. The views are of string literals and stay valid throughout.
std::string_view BuiltinNumFmt(int id) {
  switch (id) {
    case 0:
      return "General";
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 5:
      return "$#,##0_);($#,##0)";
    case 6:
      return "$#,##0_);[Red]($#,##0)";
    case 7:
      return "$#,##0.00_);($#,##0.00)";
    case 8:
      return "$#,##0.00_);[Red]($#,##0.00)";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?\?/?\?";
    case 14:
      return "mm-dd-yy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yy h:mm";
    case 27:
      return "yyyy\"年\"m\"月\"";
    case 28:
      return "m\"月\"d\"日\"";
    case 29:
      return "m\"月\"d\"日\"";
    case 30:
      return "m-d-yy";
    case 31:
      return "yyyy\"年\"m\"月\"d\"日\"";
    case 32:
      return "h\"时\"mm\"分\"";
    case 33:
      return "h\"时\"mm\"分\"ss\"秒\"";
    case 34:
      return "上午/下午h\"时\"mm\"分\"";
    case 35:
      return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 36:
      return "yyyy\"年\"m\"月\"";
    case 37:
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;[Red](#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;[Red](#,##0.00)";
    case 41:
      // Sections for positive, negative, zero and text. 1234 takes the first: a space for _( ,
      // nothing for the fill, then the grouped digits and a space for _) .
      return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42:
      return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43:
      return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44:
      return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mmss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      return "General";
  }
}

std::string GeneralNumber(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  // Whole numbers below 1e15 show in full, without point or exponent. The test for zero drops the
  // sign of -0.0, which would print as -0.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v == 0 ? 0.0 : v);
  char buf[64];
  // 15 significant digits hide binary noise: 0.1 + 0.2 shows 0.3.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  if (size_t e = s.find('e'); e != std::string::npos) {
    // 1e+20 as a spreadsheet writes it: 1E+20.
    std::string mant = s.substr(0, e);
    int ex = std::atoi(s.c_str() + e + 1);
    s = mant + (ex < 0 ? "E-" : "E+") + fmt::format("{:02d}", std::abs(ex));
  }
  return s;
}

// Chooses a section by its condition or by the sign of v, renders the magnitude and then puts the
// minus back unless the section shows it itself.
std::string FormatNumber(double v, std::string_view code, bool date1904) {
  if (isGeneralCode(code)) return GeneralNumber(v);
  if (!std::isfinite(v)) return GeneralNumber(v);
  std::vector<Section> secs;
  for (auto s : splitSections(code)) secs.push_back(parseSection(s));
  // The text section takes no numbers.
  std::vector<const Section*> num;
  // Only the first three sections are for numbers. The pointers refer into secs, which is complete
  // by now; adding to it later would leave them dangling.
  for (size_t i = 0; i < secs.size() && i < 3; ++i) {
    if (!(secs[i].text && i == 3)) num.push_back(&secs[i]);
  }
  // A lone text section such as @ says nothing about digits, so the number shows as General.
  if (secs.size() == 1 && secs[0].text && !secs[0].digits && !secs[0].date) return GeneralNumber(v);
  bool conditional = false;
  for (const auto* s : num) conditional |= s->cond.has_value();
  const Section* pick = num[0];
  bool signless = false;  // the section shows the sign itself
  if (conditional) {
    pick = nullptr;
    for (const auto* s : num) {
      // The first section that fits wins, and one without a condition fits every value: 5 under
      // [>=1000]#,##0;0.00 falls to the second.
      if (!s->cond || s->cond->holds(v)) {
        pick = s;
        break;
      }
    }
    if (!pick) return GeneralNumber(v);
    // Such a section is written for negative values, and like a second section it brings its own
    // sign: -5 under [<0](0);0 shows (5). op has at least one character, as the parser makes a
    // condition only from an operator.
    signless = pick->cond && pick->cond->op[0] == '<' && pick->cond->value <= 0;
  } else if (num.size() >= 3 && v == 0) {
    // With fewer than three sections zero stays with the first.
    pick = num[2];
  } else if (num.size() >= 2 && v < 0) {
    pick = num[1];
    signless = true;
  }
  std::string body = renderSection(std::fabs(v), *pick, date1904);
  if (v < 0 && !signless && !pick->date) {
    // A value that rounds to zero shows no sign.
    bool nonzero = body.find_first_of("123456789") != std::string::npos;
    // The minus goes before everything, literals included: -5 under "$"0 shows -$5. Under 0.00 the
    // value -0.001 renders as 0.00 and gets none.
    if (nonzero) body = "-" + body;
  }
  // There is no date before serial 0, so a negative value shows as a plain number.
  if (pick->date && v < 0) return GeneralNumber(v);
  return body;
}

// Text takes the fourth section if there is one, or a single section that contains @. Under other
// codes it shows unchanged.
std::string FormatText(std::string_view text, std::string_view code) {
  if (isGeneralCode(code)) return std::string(text);
  auto parts = splitSections(code);
  std::optional<Section> sec;
  if (parts.size() >= 4) {
    sec = parseSection(parts[3]);
  } else {
    Section only = parseSection(parts[0]);
    if (parts.size() == 1 && only.text) sec = std::move(only);
  }
  if (!sec) return std::string(text);
  std::string out;
  for (const auto& t : sec->toks) {
    if (t.kind == Kind::At) {
      // Each @ inserts the whole text, so "Mr "@ puts the literal before it.
      out += text;
    } else if (t.kind == Kind::Lit) {
      out += t.text;
    }
  }
  // A text section without @ shows its literals in place of the text; if it has none either, the
  // text itself shows.
  if (!sec->text) return out.empty() ? std::string(text) : out;
  return out;
}

}  // namespace vantrel::platform::ooxml
