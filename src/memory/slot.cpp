/*
 * Holds the process's one memory manager behind a mutex; readers get their own shared_ptr, so a
 * replaced manager lives until they finish.
 */
#include "memory/slot.h"

#include <mutex>

namespace vantrel::memory {

namespace {
std::mutex g_mu;
std::shared_ptr<MemoryManager> g_manager;
}  // namespace

std::shared_ptr<MemoryManager> ActiveMemoryManager() {
  std::lock_guard lock(g_mu);
  return g_manager;
}

void SetActiveMemoryManager(std::shared_ptr<MemoryManager> manager) {
  std::lock_guard lock(g_mu);
  g_manager = std::move(manager);
}

}  // namespace vantrel::memory
