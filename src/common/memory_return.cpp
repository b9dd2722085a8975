// Linked only into programs that run on jemalloc (see src/common/CMakeLists.txt).
#include "common/memory_return.h"

#include <jemalloc/jemalloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

// jemalloc reads this before its first allocation; settings the caller puts
// in MALLOC_CONF come after it and win.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = vantrel::kHeapSettings;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

extent_hooks_t* default_hooks = nullptr;
extent_hooks_t bulk_hooks;
std::atomic<unsigned> bulk_arena{vantrel::BulkHeapScope::kNone};

// The heap's own mapping, aligned to a huge page so that all of it can be
// one, and marked for huge pages. Only the bulk arena's extents: the ones
// made while it is created hold its bookkeeping, which stays as it was.
void* bulkAlloc(extent_hooks_t*, void* new_addr, size_t size, size_t alignment, bool* zero,
                bool* commit, unsigned arena_ind) {
  bool bulk = arena_ind == bulk_arena.load(std::memory_order_relaxed);
  if (bulk && new_addr == nullptr && size >= kHugePage && alignment < kHugePage) {
    alignment = kHugePage;
  }
  void* p = default_hooks->alloc(default_hooks, new_addr, size, alignment, zero, commit, arena_ind);
  if (p != nullptr && bulk) (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

// Off in the kernel, or for this heap by the caller's MALLOC_CONF (thp:never).
bool hugePagesOff() {
  const char* mode = nullptr;
  size_t len = sizeof(mode);
  if (mallctl("opt.thp", &mode, &len, nullptr, 0) == 0 && mode != nullptr &&
      std::string_view(mode) == "never") {
    return true;
  }
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return !f || modes.find("[never]") != std::string::npos;
}

// Made on first use; kNone when it can't be (huge pages off, a heap
// without these controls).
unsigned bulkArena() {
  static const unsigned arena = [] {
    if (hugePagesOff()) return vantrel::BulkHeapScope::kNone;
    size_t len = sizeof(default_hooks);
    if (mallctl("arena.0.extent_hooks", &default_hooks, &len, nullptr, 0) != 0 ||
        default_hooks == nullptr) {
      return vantrel::BulkHeapScope::kNone;
    }
    bulk_hooks = *default_hooks;
    bulk_hooks.alloc = bulkAlloc;
    // Its index is known only once made; extents asked for before then
    // are its bookkeeping, left on small pages by bulkAlloc.
    unsigned index = 0;
    len = sizeof(index);
    extent_hooks_t* hooks = &bulk_hooks;
    if (mallctl("arenas.create", &index, &len, &hooks, sizeof(hooks)) != 0) {
      return vantrel::BulkHeapScope::kNone;
    }
    bulk_arena.store(index, std::memory_order_relaxed);
    return index;
  }();
  return arena;
}

// The thread's cache keeps freed objects of either heap for the next
// allocations; emptied at each switch, so none of the bulk heap's outlives
// a decode there and none of the idle heap's goes into one.
void flushThreadCache() { (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

}  // namespace

extern "C" unsigned VantrelEnterBulkHeap() {
  unsigned arena = bulkArena();
  if (arena == vantrel::BulkHeapScope::kNone) return arena;
  unsigned previous = 0;
  size_t len = sizeof(previous);
  flushThreadCache();
  if (mallctl("thread.arena", &previous, &len, &arena, sizeof(arena)) != 0) {
    return vantrel::BulkHeapScope::kNone;
  }
  return previous;
}

extern "C" void VantrelLeaveBulkHeap(unsigned previous) {
  flushThreadCache();
  (void)mallctl("thread.arena", nullptr, nullptr, &previous, sizeof(previous));
}
