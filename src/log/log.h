// The application log: one process-wide leveled logger writing
// log/vantrel.log under the application directory (rotated), and the plain
// standard-error logger some components use instead.
//
//   log::Printf("[db] opened {}", path);
//   log::Warnf("[http] {} failed: {}", route, err);
//
// Formats are fmt formats; %q-style quoting is text::Quote.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::log {

enum class Level { Debug, Info, Warn };

namespace detail {

template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location location;
  template <class S>
  consteval FormatWithLocation(const S& s,
                               std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

template <class... Args>
using Fmt = FormatWithLocation<std::type_identity_t<Args>...>;

void Write(Level level, const std::source_location& loc, std::string_view message);
void WriteStderr(std::string_view message);

}  // namespace detail

template <class... Args>
void Debugf(detail::Fmt<Args...> f, Args&&... args) {
  detail::Write(Level::Debug, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(detail::Fmt<Args...> f, Args&&... args) {
  detail::Write(Level::Info, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Printf(detail::Fmt<Args...> f, Args&&... args) {
  detail::Write(Level::Info, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(detail::Fmt<Args...> f, Args&&... args) {
  detail::Write(Level::Warn, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}

// A ready-made message, written unchanged.
inline void Info(std::string_view message,
                 std::source_location loc = std::source_location::current()) {
  detail::Write(Level::Info, loc, message);
}

// The plain standard-error logger: "2006/01/02 15:04:05 message\n".
template <class... Args>
void Stderrf(fmt::format_string<Args...> f, Args&&... args) {
  detail::WriteStderr(fmt::format(f, std::forward<Args>(args)...));
}

// The file the application log writes to (resolved on first use).
std::string LogFilePath();

// Tests: point the logger at another file and rebuild it on next use.
void ResetForTest(std::string log_file = {});

}  // namespace vantrel::log
