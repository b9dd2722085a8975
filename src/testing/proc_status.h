// What a benchmark reports of its own memory: a field of /proc/self/status
// in KiB ("VmRSS:", "VmHWM:"), -1 when the field is missing.
#pragma once

#include <fstream>
#include <string>

namespace vantrel::testing {

inline long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

}  // namespace vantrel::testing
