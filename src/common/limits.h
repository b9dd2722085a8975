// Limits that the environment can tune.
#pragma once

namespace vantrel {

// The agents' iteration limit from VANTREL_MAX_ITERATIONS: 60 when unset or
// not a decimal integer, 2147483647 (no practical limit) for 0 or less.
// Read on every call.
int MaxIterations();

}  // namespace vantrel
