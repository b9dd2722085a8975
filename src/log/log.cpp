/*
 * Turns log calls into finished lines and appends them to one process-wide rotating file. Write
 * formats the entry, gets the shared writer, which is created on first use, and falls back to
 * standard error when the writer reports a failure. The state mutex covers only the choice and
 * creation of the writer; file writes are serialised by the writer itself.
 */
#include "log/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/appdir.h"
#include "log/rotating_writer.h"

namespace vantrel::log {
namespace {

// Never destroyed: entries may be written while the process exits.
struct State {
  std::mutex mu;  // guards the fields below; writes go through the writer's own lock
  std::string file_override;
  int64_t max_size_override = 0;
  std::shared_ptr<RotatingWriter> writer;
  std::mutex stderr_mu;
};

// The function-local static is initialised once even with several threads, and is ready for
// logging from other static initialisers.
State& state() {
  static State* s = new State();
  return *s;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The caller holds state().mu.
std::string resolvePathLocked() {
  if (!state().file_override.empty()) return state().file_override;
  return (std::filesystem::path(AppDir()) / "log" / "vantrel.log").string();
}

std::shared_ptr<RotatingWriter> writer() {
  // The returned shared_ptr keeps the writer alive after the lock is gone, even if ResetForTest
  // drops it meanwhile.
  std::lock_guard lock(state().mu);
  if (!state().writer) {
    RotatingOptions opts;
    opts.path = resolvePathLocked();
    if (state().max_size_override > 0) opts.max_size = state().max_size_override;
    state().writer = std::make_shared<RotatingWriter>(std::move(opts));
  }
  return state().writer;
}

// "router/router.cpp" from "/work/main/src/server/router/router.cpp".
std::string_view shortCaller(std::string_view file) {
  size_t last = file.find_last_of('/');
  // With the last slash at index 0, last - 1 below would wrap to the largest size_t.
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.find_last_of('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

}  // namespace

std::string FormatLine(Level level, std::string_view caller_file, unsigned line,
                       std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Microseconds are cut, not rounded: 250999 gives 250.
  return fmt::format("{}.{:03d}\t{}\t{}:{}\t{}", stamp, static_cast<int>(tv.tv_usec / 1000),
                     levelName(level), shortCaller(caller_file), line, message);
}

namespace detail {

void Write(Level level, const std::source_location& loc, std::string_view message) {
  std::string entry = FormatLine(level, loc.file_name(), loc.line(), message);
  // Added before the write so that entry and line feed go out under one lock.
  entry += '\n';
  if (Status s = writer()->Write(entry); !s) {
    // The log itself cannot be written: keep the entry visible on stderr.
    std::lock_guard lock(state().stderr_mu);
    std::fwrite(entry.data(), 1, entry.size(), stderr);
  }
}

void WriteStderr(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::lock_guard lock(state().stderr_mu);
  // A string_view need not end in a zero byte, hence the explicit length.
  std::fprintf(stderr, "%s %.*s%s", stamp, static_cast<int>(message.size()), message.data(),
               message.ends_with('\n') ? "" : "\n");
}

}  // namespace detail

std::string LogFilePath() {
  std::lock_guard lock(state().mu);
  return resolvePathLocked();
}

void ResetForTest(std::string log_file, int64_t max_size) {
  // Lives outside the block so that the writer's destructor, which joins the clean-up thread, runs
  // without holding mu.
  std::shared_ptr<RotatingWriter> old;
  {
    std::lock_guard lock(state().mu);
    old = std::move(state().writer);
    state().file_override = std::move(log_file);
    state().max_size_override = max_size;
  }
  // `old` is destroyed here, once no writer call holds it.
}

void WaitForCleanupForTest() { writer()->WaitForCleanup(); }

}  // namespace vantrel::log
