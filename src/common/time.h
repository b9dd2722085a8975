// Time: an instant with the zone offset it is shown in, able to hold the zero
// time (year 1) that stored records use for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // in the local zone
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);  // in UTC
  static Time FromUnixNano(int64_t nanos);                   // in UTC
  static Time FromSys(std::chrono::system_clock::time_point tp);  // in UTC
  // year, month 1-12, day 1-31 ... in UTC.
  static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int32_t nanos = 0);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanos() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time UTC() const { return In(0); }
  Time Local() const;  // the local zone's offset at this instant
  Time In(int offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // 2006-01-02T15:04:05.999999999Z07:00: fraction trimmed of zeros, "Z" for
  // a zero offset.
  std::string FormatRFC3339Nano() const;
  // 2006-01-02T15:04:05Z07:00.
  std::string FormatRFC3339() const;
  // The database form "2006-01-02 15:04:05", always in UTC.
  std::string FormatDB() const;
  // Any strftime-like layout over the civil fields in this time's offset:
  // %Y %m %d %H %M %S; other characters are copied.
  std::string Format(std::string_view layout) const;

  // RFC 3339 with optional fraction; keeps the text's offset.
  static Result<Time> ParseRFC3339(std::string_view text);
  // The database form, read as UTC; the zero time when it does not parse.
  static Time ParseDB(std::string_view text);

  struct Civil {
    int year, month, day, hour, minute, second, weekday /* 0 = Sunday */, yearday /* 1.. */;
  };
  Civil ToCivil() const;  // in this time's offset

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The local zone's offset from UTC at the given Unix second.
int LocalOffsetAt(int64_t unix_seconds);

// JSON: RFC 3339 with nanoseconds; the zero time is "0001-01-01T00:00:00Z".
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
void from_json(const nlohmann::ordered_json& j, Time& t);

}  // namespace vantrel
