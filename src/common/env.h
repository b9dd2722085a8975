// Environment settings.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::env {

// The process environment variable `key`; empty when unset. Not trimmed.
std::string Get(std::string_view key);

}  // namespace vantrel::env
