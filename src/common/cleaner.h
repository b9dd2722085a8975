// Clean-up functions run at shutdown, newest first.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantrel {

using CleanupFunc = std::function<Status()>;

class ResourceCleaner {
 public:
  void Add(CleanupFunc fn);
  // Add, unless a function under key was added since the cleaner last ran:
  // a registration made once per life of the backend, not once per process.
  void AddOnce(const std::string& key, CleanupFunc fn);
  // Runs every registered function from the newest to the oldest, each under
  // exception recovery ("panic during cleanup: ..."), forgets them all and
  // returns the first error met (the newest failing function's). Holds the
  // lock while the functions run: they must not call Add or ExecuteAndClear
  // on the same cleaner.
  Status ExecuteAndClear();

 private:
  std::mutex mu_;
  std::vector<CleanupFunc> funcs_;
  std::set<std::string> once_keys_;
};

// The process-wide cleaner: process resources (background commands, their
// output files, SSH connections) register here; RunProcessCleanup (server/) runs
// it at the Cleanup phase.
ResourceCleaner& ProcessCleaner();

}  // namespace vantrel
