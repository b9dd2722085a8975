// Waiting on a condition in tests: poll until it holds, up to a limit that
// only a broken program reaches (a loaded two-core machine under the
// sanitizers can be slow, never this slow).
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

// `every` spaces the checks of a costly condition (a scan of /proc, a
// request).
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds limit = std::chrono::minutes(1),
             std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vantrel::testing
