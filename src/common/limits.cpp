#include "common/limits.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "common/env.h"

namespace vantrel {

int MaxIterations() {
  constexpr int kDefault = 60;
  std::string v = env::Get("VANTREL_MAX_ITERATIONS");
  if (v.empty()) return kDefault;
  // An optional sign and digits only: no blanks, no fraction.
  const char* begin = v.data();
  const char* end = v.data() + v.size();
  bool negative = false;  // a value too large for 64 bits is not an integer either
  if (*begin == '+' || *begin == '-') {
    negative = *begin == '-';
    ++begin;
  }
  if (begin == end) return kDefault;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return kDefault;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) return kDefault;
  if (negative || n == 0) return std::numeric_limits<int32_t>::max();
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int>(n);
}

}  // namespace vantrel
