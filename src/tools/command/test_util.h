// Test helpers of the command tool's tests.
#pragma once

#include "testing/processes.h"

namespace vantrel::tools::command {
namespace testutil = vantrel::testing;
}  // namespace vantrel::tools::command
