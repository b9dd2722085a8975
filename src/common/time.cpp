/*
 * Converts between an instant, held as Unix seconds and nanoseconds, and calendar fields, RFC 3339
 * text, the database form and JSON. Parsing checks the fields, and Date turns them into a day
 * count and then seconds; ToCivil goes the other way and feeds the formatters. The offset only
 * affects display: ToCivil adds it to the stored UTC seconds, and changing it leaves the instant
 * alone. Floor division keeps times before 1970 on the right day and second.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // An era is 400 years or 146097 days; the 399 makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0. January has mp =
  // 10, so 1 January gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01: y = 1969, era = 4, yoe =
  // 369, doe = 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives 145999 /
  // 365 = 399; uncorrected it would give 400, a year outside the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which fall in the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division rounds toward zero, so one is taken off when a remainder is left and the signs
// differ: floorDiv(-1, 86400) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatOffset(int offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  // Seconds below a whole minute are dropped. -19800 gives "-05:30".
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // On failure out may be untouched or hold part of the number, so it may be used only after a
  // true result.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  // m must be 1 to 12; the parsers test the month before they call this.
  return days[m - 1];
}

}  // namespace

int LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A time that the C library cannot convert gets offset 0.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()).Local(); }

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Carries whole seconds out of nanos, leaving 0 to 999999999: -1 ns becomes second -1 with
  // 999999999. Comparison by seconds and then nanos relies on this range.
  seconds += floorDiv(nanos, 1000000000);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromUnixNano(int64_t nanos) {
  return FromUnix(floorDiv(nanos, 1000000000),
                  static_cast<int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000));
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int32_t nanos) {
  // The fields are not checked here. A day past the month's end runs on into the next month, but
  // the month must be 1 to 12.
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

int64_t Time::UnixMilli() const { return seconds_ * 1000 + nanos_ / 1000000; }
// Fits int64_t only for years of about 1677 to 2262; the zero time lies outside.
int64_t Time::UnixNano() const { return seconds_ * 1000000000 + nanos_; }

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(seconds_) + nanoseconds(nanos_)));
}

// The offset is looked up for this instant, so daylight saving follows the date held, not today's.
Time Time::Local() const { return In(LocalOffsetAt(seconds_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t total = d.count();
  // Both nanosecond parts are below 1000000000, so their sum fits int32_t; FromUnix carries the
  // extra second.
  Time t = FromUnix(seconds_ + floorDiv(total, 1000000000),
                    nanos_ + static_cast<int32_t>(total - floorDiv(total, 1000000000) * 1000000000));
  // FromUnix yields UTC, so the offset is copied back. It is not looked up again, even if the sum
  // crosses a daylight saving change.
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  return std::chrono::nanoseconds((seconds_ - other.seconds_) * 1000000000 + (nanos_ - other.nanos_));
}

Time::Civil Time::ToCivil() const {
  // Shifting by the offset first lets the UTC calendar arithmetic yield local fields.
  int64_t local = seconds_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  Civil c{};
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  // Day 0 gives 11 % 7 = 4, Thursday. The 11 also keeps the sum positive, as days % 7 can be as
  // low as -6.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - daysFromCivil(y, 1, 1) + 1);
  return c;
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos_ != 0) {
    // Nine digits keep the leading zeros: 50000000 ns becomes "050000000" and then "05".
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += formatOffset(offset_);
  return out;
}

std::string Time::FormatRFC3339() const {
  Civil c = ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, formatOffset(offset_));
}

std::string Time::FormatDB() const { return UTC().Format("%Y-%m-%d %H:%M:%S"); }

std::string Time::Format(std::string_view layout) const {
  Civil c = ToCivil();
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A lone '%' at the end of the layout is copied like any other character.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y': out += fmt::format("{:04}", c.year); break;
      case 'm': out += fmt::format("{:02}", c.month); break;
      case 'd': out += fmt::format("{:02}", c.day); break;
      case 'H': out += fmt::format("{:02}", c.hour); break;
      case 'M': out += fmt::format("{:02}", c.minute); break;
      case 'S': out += fmt::format("{:02}", c.second); break;
      case '%': out += '%'; break;
      default: out += '%'; out += layout[i];
    }
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(kInvalidArgument, "invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, sec;
  // The length test must come first: it makes the fixed positions below readable. Twenty
  // characters is the shortest form, seconds followed by "Z".
  if (s.size() < 20 || !parseDigits(s, 0, 4, y) || s[4] != '-' || !parseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !parseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !parseDigits(s, 11, 2, h) || s[13] != ':' || !parseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !parseDigits(s, 17, 2, sec)) {
    return bad();
  }
  // The month is tested before daysInMonth uses it as an index. A leap second, 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit counts 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0,
    // and further digits are read but dropped.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!parseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the offset makes the whole input invalid.
  if (pos != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, sec, nanos);
  // The fields were read as if UTC, so the offset comes off: 12:00+05:30 is 06:30Z.
  t.seconds_ -= offset;
  t.offset_ = offset;
  return t;
}

Time Time::ParseDB(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || !parseDigits(s, 0, 4, y) || s[4] != '-' || !parseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !parseDigits(s, 8, 2, d) || s[10] != ' ' || !parseDigits(s, 11, 2, h) ||
      s[13] != ':' || !parseDigits(s, 14, 2, mi) || s[16] != ':' || !parseDigits(s, 17, 2, sec)) {
    return Time();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return Time();
  return Date(y, mo, d, h, mi, sec);
}

void to_json(nlohmann::json& j, const Time& t) { j = t.FormatRFC3339Nano(); }
void to_json(nlohmann::ordered_json& j, const Time& t) { j = t.FormatRFC3339Nano(); }

template <class J>
static void fromJSON(const J& j, Time& t) {
  if (!j.is_string()) throw std::invalid_argument("time must be a string");
  auto parsed = Time::ParseRFC3339(j.template get<std::string>());
  if (!parsed) throw std::invalid_argument(parsed.error().Message());
  // Reached only after a good parse, so a throw leaves t as it was.
  t = *parsed;
}
void from_json(const nlohmann::json& j, Time& t) { fromJSON(j, t); }
void from_json(const nlohmann::ordered_json& j, Time& t) { fromJSON(j, t); }

}  // namespace vantrel
