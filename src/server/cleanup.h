// Process-wide clean-up at shutdown.
#pragma once

#include "common/cleaner.h"

namespace vantrel::server {

// Runs and empties ProcessCleaner(); an error is logged, not returned.
void RunProcessCleanup();

}  // namespace vantrel::server
