#include "common/memory_return.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace vantrel {

namespace {

// Bytes handed out by the allocator.
size_t inUse() {
#if defined(__GLIBC__)
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

// Resident bytes of the process, 0 where that can't be told.
size_t resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, pages = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &pages);
  std::fclose(f);
  return got == 2 ? static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void giveBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds period, size_t min_drop) {
#if defined(__GLIBC__)
  // The free end of a thread's arena goes back only on a free that leaves
  // more than this at its end, and the giving back below never reaches it.
  // Left alone, the allocator raises the bound after large blocks are
  // freed (up to 64 MiB), and what a burst leaves at those ends stays.
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  // Fewer arenas than the allocator's default of eight for each core: each
  // keeps its own free memory and its own unreturnable end, while the
  // threads' caches take most of what arenas would spare them.
  ::mallopt(M_ARENA_MAX, 2);
#endif
  thread_ = std::jthread([this, period, min_drop](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t last_in_use = inUse();
    size_t base = resident();  // resident after the last return
    std::unique_lock lock(mu);
    while (true) {
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      size_t in_use = inUse(), now = resident();
      base = std::min(base, now);
      // A little growth is the idle process's own (timers, logs).
      if (in_use <= last_in_use + min_drop / 16 && now >= base + min_drop) {
        giveBack();
        returns_.fetch_add(1);
        base = resident();
      }
      last_in_use = in_use;
    }
  });
}

FreedMemoryReturner::~FreedMemoryReturner() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel
