/*
 * Reads environment variables and, through Linux's /proc, the command line of this process.
 */
#include "common/env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantrel::env {

std::string Get(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Fail("read command line: cannot open /proc/self/cmdline");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // A zero byte ends each argument: for a\0b\0 the loop yields a and b, then start equals the
    // size, so no empty argument follows.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace vantrel::env
