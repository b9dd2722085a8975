#include "log/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantrel::log {
namespace {
std::mutex g_mu;
std::string g_file;
}  // namespace

namespace detail {

void Write(Level level, const std::source_location& loc, std::string_view message) {
  // Minimal writer until the rotating file writer lands: standard error.
  const char* name = level == Level::Debug ? "DEBUG" : level == Level::Info ? "INFO" : "WARN";
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "%s\t%s:%u\t%.*s\n", name, loc.file_name(), loc.line(),
               static_cast<int>(message.size()), message.data());
}

void WriteStderr(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(g_mu);
  std::fprintf(stderr, "%s %.*s%s", stamp, static_cast<int>(message.size()), message.data(),
               message.ends_with('\n') ? "" : "\n");
}

}  // namespace detail

std::string LogFilePath() {
  std::lock_guard lock(g_mu);
  return g_file;
}

void ResetForTest(std::string log_file) {
  std::lock_guard lock(g_mu);
  g_file = std::move(log_file);
}

}  // namespace vantrel::log
