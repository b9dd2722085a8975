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

#include <cstdint>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::log {

enum class Level { Debug, Info, Warn, Error };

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
// For what lost or failed to keep a user's data.
template <class... Args>
void Errorf(detail::Fmt<Args...> f, Args&&... args) {
  detail::Write(Level::Error, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}

namespace detail {
template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// The values in their default forms, a blank between two neighbours only
// when neither is a text: ("x", 1, 2) -> "x1 2".
template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool text = kIsText<T>;
    if (!first && !text && !prev_text) out += ' ';
    if constexpr (text) {
      out += std::string_view(v);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}
}  // namespace detail

// The values joined (see detail::Join) at INFO: log::Info("x", 1, 2) writes
// "x1 2"; a single text is written unchanged.
template <class... Args>
struct Info {
  Info(const Args&... args, std::source_location loc = std::source_location::current()) {
    detail::Write(Level::Info, loc, detail::Join(args...));
  }
};
template <class... Args>
Info(const Args&...) -> Info<Args...>;

// The same as Info; no line feed is added.
template <class... Args>
struct Println {
  Println(const Args&... args, std::source_location loc = std::source_location::current()) {
    detail::Write(Level::Info, loc, detail::Join(args...));
  }
};
template <class... Args>
Println(const Args&...) -> Println<Args...>;

// The plain standard-error logger: "2006/01/02 15:04:05 message\n".
template <class... Args>
void Stderrf(fmt::format_string<Args...> f, Args&&... args) {
  detail::WriteStderr(fmt::format(f, std::forward<Args>(args)...));
}

// The file the application log writes to (resolved on first use).
std::string LogFilePath();

// Tests: point the logger at another file (empty: the application log) with
// another size limit (0: 10 MB), rebuilt on next use.
void ResetForTest(std::string log_file = {}, int64_t max_size = 0);
// Tests: wait until the background clean-up of rotated files is idle.
void WaitForCleanupForTest();

// One line of the application log without its line feed:
// "2006-01-02 15:04:05.000\tINFO\tfolder/file.cpp:42\tmessage".
std::string FormatLine(Level level, std::string_view caller_file, unsigned line,
                       std::string_view message);

}  // namespace vantrel::log
