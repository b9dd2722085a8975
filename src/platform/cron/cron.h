// Five-field cron expressions (minute, hour, day of month, month, day of
// week) and their next occurrence.
//
//   ASSIGN_OR_RETURN(auto s, cron::Parse("*/5 9-17 * * mon-fri"));
//   ASSIGN_OR_RETURN(Time next, s.Next(Time::Now()));
#pragma once

#include <bitset>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace vantrel::platform::cron {

class Schedule {
 public:
  // The first whole minute strictly after t whose wall-clock fields match,
  // computed in t's zone: the local zone (with its DST changes) when t's
  // offset is the local one at t, else t's fixed offset. The result carries
  // the zone's offset at that minute. A wall-clock minute that a DST change
  // skips never occurs; one that it repeats occurs twice. Fails when nothing
  // matches within nine years (for example "0 0 30 2 *").
  Result<Time> Next(const Time& t) const;

 private:
  friend Result<Schedule> Parse(std::string_view expr);
  bool matchDay(int mday, int wday) const;

  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<7> dow_;     // 0 = Sunday
  bool dom_star_ = false;
  bool dow_star_ = false;
};

// Exactly five fields separated by blanks. Each field is a comma list of
// "*", "N", "N-M", each optionally followed by "/step" ("N/step" runs from N
// to the field's end). Months accept jan..dec, weekdays sun..sat (any case);
// weekday 7 is Sunday. "@" forms and a sixth field are refused. When both the
// day of month and the day of week are restricted (neither begins with "*"),
// a day matching either one is enough.
Result<Schedule> Parse(std::string_view expr);

}  // namespace vantrel::platform::cron
