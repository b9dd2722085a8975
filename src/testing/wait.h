// Waiting on a condition in tests: poll until it holds, up to a limit that
// only a broken program reaches (a loaded two-core machine under the
// sanitizers can be slow, never this slow).
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantrel::testing
