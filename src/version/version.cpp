/*
 * Rewrites the compiler's date and time macros as one sortable stamp and hands it out with the
 * version number, as text or as JSON.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <cstring>

namespace vantrel::version {
namespace {

constexpr const char* kVersion = "1.1.7";

// __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss": rewritten as
// "yyyy-mm-dd hh:mm:ss".
std::string buildTime() {
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  int month = 1;
  if (const char* at = std::strstr(kMonths, std::string(date, 3).c_str())) {
    // "May" is found at offset 12, so 12 / 3 + 1 gives month 5.
    month = static_cast<int>(at - kMonths) / 3 + 1;
  }
  // A day below 10 is padded with a blank in __DATE__: "Jan  5 2026" gives 0 * 10 + 5.
  int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  return fmt::format("{}-{:02d}-{:02d} {}", std::string(date + 7, 4), month, day, __TIME__);
}

}  // namespace

std::string Info::String() const { return fmt::format("{} ({})", Version, BuildTime); }

Info Get() {
  // Built once, on the first call; callers get a copy.
  static const Info info{kVersion, buildTime()};
  return info;
}

void to_json(ojson& j, const Info& info) {
  j = ojson::object();
  jsonw::PutOmitEmpty(j, "version", info.Version);
  jsonw::PutOmitEmpty(j, "buildDate", info.BuildTime);
}

}  // namespace vantrel::version
