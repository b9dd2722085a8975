// Environment settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::env {

// The process environment variable `key`; empty when unset. Not trimmed.
std::string Get(std::string_view key);

// This process's own command line (program and arguments) as it was started,
// for starting it again.
Result<std::vector<std::string>> OwnArguments();

}  // namespace vantrel::env
