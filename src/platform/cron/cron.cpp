/*
 * Turns a five-field cron expression into sets of allowed values and searches forward for the next
 * minute that fits them. Parse cuts the text at blanks and hands each field to parseField, which
 * marks values in a vector that copyBits moves into the Schedule. Next then tests a candidate time
 * from month down to minute; on a mismatch it jumps ahead to the next unit and starts again from
 * the month. Zone converts between seconds and wall-clock fields for that search.
 */
#include "platform/cron/cron.h"

#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace vantrel::platform::cron {

namespace {

// parseValue recognises the month table by this array's address, so the month field must point
// here and not at a copy.
constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldSpec {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] stands for min + i; null: none
  int name_count;
};

// Parse pairs fields with these entries by index, so the order matters. The maximum of 7 lets
// Sunday be written as 7, and parseField also uses it to recognise the weekday field.
constexpr FieldSpec kFields[] = {
    {"minute", 0, 59, nullptr, 0},       {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0}, {"month", 1, 12, kMonthNames, 12},
    {"day of week", 0, 7, kDayNames, 7},
};

// Keeps empty pieces so that callers can refuse them: "1,,2" gives "1", "" and "2", and empty text
// gives one empty piece. The pieces are views into s and don't own their text.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

Result<int> parseValue(std::string_view text, const FieldSpec& f) {
  // A three-character text that matches no name goes on to the number parser, which refuses "foo"
  // but reads "007" as 7.
  if (f.names != nullptr && text.size() == 3) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    for (int i = 0; i < f.name_count; i++) {
      if (lower == f.names[i]) return f.names == kMonthNames ? i + 1 : i;
    }
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(Errorf("{}: invalid value {}", f.name, text::Quote(text)));
  }
  if (v < f.min || v > f.max) {
    return Fail(Errorf("{}: value {} out of range {}-{}", f.name, v, f.min, f.max));
  }
  return v;
}

// Sets the bits of one field; bit i stands for the value i.
Status parseField(std::string_view text, const FieldSpec& f, std::vector<bool>& bits) {
  bits.assign(static_cast<size_t>(f.max) + 1, false);
  for (std::string_view item : splitOn(text, ',')) {
    if (item.empty()) return Fail(Errorf("{}: empty list item in {}", f.name, text::Quote(text)));
    auto parts = splitOn(item, '/');
    if (parts.size() > 2) return Fail(Errorf("{}: invalid step in {}", f.name, text::Quote(item)));
    int step = 1;
    if (parts.size() == 2) {
      auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), step);
      if (parts[1].empty() || ec != std::errc() || ptr != parts[1].data() + parts[1].size() ||
          step <= 0) {
        return Fail(Errorf("{}: invalid step in {}", f.name, text::Quote(item)));
      }
    }
    std::string_view base = parts[0];
    int lo = 0, hi = 0;
    if (base == "*") {
      lo = f.min;
      hi = f.max == 7 ? 6 : f.max;  // "*" in weekdays is 0-6; 7 would repeat Sunday
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      ASSIGN_OR_RETURN(lo, parseValue(base.substr(0, dash), f));
      ASSIGN_OR_RETURN(hi, parseValue(base.substr(dash + 1), f));
      // Sunday by name is 0, so "fri-sun" becomes 5-0 and is refused, while "fri-7" is accepted.
      if (lo > hi) return Fail(Errorf("{}: range {} runs backwards", f.name, text::Quote(base)));
    } else {
      ASSIGN_OR_RETURN(lo, parseValue(base, f));
      hi = parts.size() == 2 ? f.max : lo;
    }
    for (int v = lo; v <= hi; v += step) bits[static_cast<size_t>(v)] = true;
  }
  return {};
}

template <size_t N>
void copyBits(const std::vector<bool>& from, std::bitset<N>& to) {
  for (size_t i = 0; i < N && i < from.size(); i++) to[i] = from[i];
}

// Wall-clock fields of a Unix second and back, in the local zone or in a
// fixed offset.
struct Zone {
  bool local;
  int offset;

  struct tm civil(int64_t unix) const {
    struct tm tm {};
    time_t t = static_cast<time_t>(local ? unix : unix + offset);
    if (local) {
      localtime_r(&t, &tm);
    } else {
      gmtime_r(&t, &tm);
    }
    return tm;
  }
  // Midnight (or the first existing minute after it) of the given civil
  // day; fields may overflow and are normalised.
  int64_t startOfDay(int year, int mon, int mday) const {
    struct tm tm {};
    tm.tm_year = year;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    // -1 leaves it to mktime to work out whether DST is in force at that time.
    tm.tm_isdst = -1;
    if (local) return static_cast<int64_t>(mktime(&tm));
    return static_cast<int64_t>(timegm(&tm)) - offset;
  }
  int offsetAt(int64_t unix) const { return local ? LocalOffsetAt(unix) : offset; }
};

}  // namespace

bool Schedule::matchDay(int mday, int wday) const {
  if (dom_star_ || dow_star_) return dom_[static_cast<size_t>(mday)] && dow_[static_cast<size_t>(wday)];
  return dom_[static_cast<size_t>(mday)] || dow_[static_cast<size_t>(wday)];
}

Result<Schedule> Parse(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) i++;
    size_t start = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') i++;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  // Tested before the count, so "@daily" is reported as a descriptor and not as one field out of
  // five.
  if (!fields.empty() && !fields[0].empty() && fields[0][0] == '@') {
    return Fail(Errorf("unsupported descriptor {}", text::Quote(fields[0])));
  }
  if (fields.size() != 5) {
    return Fail(Errorf("expected exactly 5 fields, found {}: {}", fields.size(), text::Quote(expr)));
  }
  Schedule s;
  std::vector<bool> bits;
  TRY(parseField(fields[0], kFields[0], bits));
  copyBits(bits, s.minute_);
  TRY(parseField(fields[1], kFields[1], bits));
  copyBits(bits, s.hour_);
  TRY(parseField(fields[2], kFields[2], bits));
  copyBits(bits, s.dom_);
  TRY(parseField(fields[3], kFields[3], bits));
  copyBits(bits, s.month_);
  TRY(parseField(fields[4], kFields[4], bits));
  // Must come before copyBits, which drops index 7 because dow_ holds seven bits.
  if (bits[7]) bits[0] = true;
  copyBits(bits, s.dow_);
  s.dom_star_ = fields[2][0] == '*';
  s.dow_star_ = fields[4][0] == '*';
  return s;
}

Result<Time> Schedule::Next(const Time& t) const {
  const int64_t start = t.Unix();
  const Zone zone{t.OffsetSeconds() == LocalOffsetAt(start), t.OffsetSeconds()};
  // The double remainder rounds down before 1970 as well: -1 gives -60, where a single % would
  // give 0.
  auto floorMinute = [](int64_t s) { return s - ((s % 60) + 60) % 60; };
  int64_t c = floorMinute(start) + 60;
  // Long enough to reach 29 February across a century year that isn't a leap year, as from 2096 to
  // 2104.
  const int64_t limit = start + int64_t{9} * 366 * 86400;
  while (c <= limit) {
    struct tm tm = zone.civil(c);
    if (!month_[static_cast<size_t>(tm.tm_mon + 1)]) {
      // In December the month passed is 12, which startOfDay normalises to January of the next
      // year. If the result isn't after c, the step of one minute keeps the loop moving.
      int64_t next = zone.startOfDay(tm.tm_year, tm.tm_mon + 1, 1);
      c = next > c ? next : c + 60;
      continue;
    }
    if (!matchDay(tm.tm_mday, tm.tm_wday)) {
      int64_t next = zone.startOfDay(tm.tm_year, tm.tm_mon, tm.tm_mday + 1);
      c = next > c ? next : c + 60;
      continue;
    }
    if (!hour_[static_cast<size_t>(tm.tm_hour)]) {
      // Adds elapsed seconds, so an hour that DST repeats is visited twice and a skipped one is
      // never seen. At 10:16:00 this adds 2640 and lands on 11:00:00.
      c += (60 - tm.tm_min) * 60 - tm.tm_sec;
      continue;
    }
    // Seconds can be non-zero here when the zone's offset isn't a whole number of minutes; c then
    // moves to the next full wall-clock minute.
    if (!minute_[static_cast<size_t>(tm.tm_min)] || tm.tm_sec != 0) {
      c += 60 - tm.tm_sec;
      continue;
    }
    return Time::FromUnix(c).In(zone.offsetAt(c));
  }
  return Fail(Errorf("no occurrence within nine years after {}", t.FormatRFC3339()));
}

}  // namespace vantrel::platform::cron
