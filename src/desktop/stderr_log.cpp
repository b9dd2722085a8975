/*
 * Writes a line to standard error behind a local time stamp, in one fprintf call, and flushes it
 * at once.
 */
#include "desktop/stderr_log.h"

#include <cstdio>
#include <ctime>

namespace vantrel::desktop {

void WriteStderrLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

}  // namespace vantrel::desktop
