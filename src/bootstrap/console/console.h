// The installers' lines on standard output: a level before each line, and a
// spinner whose states are printed as lines. Neither reaches the log file.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace vantrel::bootstrap::console {

enum class Level { kInfo, kWarning, kSuccess, kError };

void Print(Level level, std::string_view line);

template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Print(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
  Print(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Success(fmt::format_string<Args...> f, Args&&... args) {
  Print(Level::kSuccess, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Failure(fmt::format_string<Args...> f, Args&&... args) {
  Print(Level::kError, fmt::format(f, std::forward<Args>(args)...));
}

// A long step: its text when it starts and changes, then how it ended. A
// spinner dropped without an end is taken as failed.
class Spinner {
 public:
  explicit Spinner(std::string text);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  void SetText(std::string text);
  void Succeed(std::string_view text);
  void Fail(std::string_view text);

 private:
  bool ended_ = false;
};

// Tests and benchmarks: no lines at all.
void SetQuiet(bool quiet);

}  // namespace vantrel::bootstrap::console
