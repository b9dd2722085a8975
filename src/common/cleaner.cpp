/*
 * Collects clean-up functions and runs them in reverse order, turning exceptions into errors so
 * that one failing function doesn't stop the rest. A run empties both the list and the keys, which
 * makes the cleaner ready for another round.
 */
#include "common/cleaner.h"

#include <exception>
#include <optional>

namespace vantrel {
namespace {

Status safeExecute(const CleanupFunc& fn) {
  try {
    // An empty function counts as success; calling it would throw.
    return fn ? fn() : Status{};
  } catch (const std::exception& e) {
    return Fail(fmt::format("panic during cleanup: {}", e.what()));
  } catch (const Error& e) {
    return Fail(fmt::format("panic during cleanup: {}", e.Message()));
  } catch (const char* s) {
    return Fail(fmt::format("panic during cleanup: {}", s));
  } catch (...) {
    return Fail("panic during cleanup: unknown exception");
  }
}

}  // namespace

void ResourceCleaner::Add(CleanupFunc fn) {
  std::lock_guard lock(mu_);
  funcs_.push_back(std::move(fn));
}

void ResourceCleaner::AddOnce(const std::string& key, CleanupFunc fn) {
  std::lock_guard lock(mu_);
  // When the key is already there, fn is dropped and the earlier function stays.
  if (!once_keys_.insert(key).second) return;
  funcs_.push_back(std::move(fn));
}

Status ResourceCleaner::ExecuteAndClear() {
  std::lock_guard lock(mu_);
  std::optional<Error> first;
  for (auto it = funcs_.rbegin(); it != funcs_.rend(); ++it) {
    Status s = safeExecute(*it);
    // Later failures are discarded, but the loop goes on.
    if (!s && !first) first = std::move(s).error();
  }
  funcs_.clear();
  once_keys_.clear();
  if (first) return Fail(std::move(*first));
  return {};
}

ResourceCleaner& ProcessCleaner() {
  static ResourceCleaner* cleaner = new ResourceCleaner();  // never destroyed: used at exit
  return *cleaner;
}

}  // namespace vantrel
