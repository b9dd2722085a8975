// Duration texts as the tools show them to models and users: 0s, 350.5ms,
// 12.25µs, 2.5s, 1m0s, 1h2m3.25s.
#pragma once

#include <chrono>
#include <string>

namespace vantrel {

// Under a second: the largest of ns, µs and ms that keeps the value at 1 or
// more, with its fraction; from a second up: hours and minutes when present,
// every later unit written even when zero. Trailing zeros are left out.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vantrel
