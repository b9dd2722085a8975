// The desktop program's own log lines: standard error with a date and time
// prefix, apart from the backend's application log.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vantrel::desktop {

void WriteStderrLine(const std::string& line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  WriteStderrLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vantrel::desktop
