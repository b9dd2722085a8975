#include "common/env.h"

#include <cstdlib>

namespace vantrel::env {

std::string Get(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace vantrel::env
