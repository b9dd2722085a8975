// The end of a child process as both platforms record it: set once, under
// mu, by the thread that reaps the process, and waited for the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "platform/process/process.h"

namespace vantrel::platform::process {

struct ProcessEnd {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  ExitStatus status;  // set together with done

  // Records the status and wakes every waiter; the caller holds mu.
  void FinishLocked(ExitStatus st);
  ExitStatus WaitEnd();
  std::optional<ExitStatus> WaitEndFor(std::chrono::nanoseconds timeout);
  // nullopt when ctx ends first.
  std::optional<ExitStatus> WaitEndOr(const Context& ctx);
  bool Ended() const;
};

}  // namespace vantrel::platform::process
