#include "common/memory_return.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>

namespace vantrel {

namespace {

struct Usage {
  size_t in_use = 0;  // handed out
  size_t free = 0;    // held free in the arenas
};

Usage usage() {
#if defined(__GLIBC__)
  struct mallinfo2 mi = ::mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.fordblks};
#else
  return {};
#endif
}

void giveBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds period, size_t min_drop) {
  thread_ = std::jthread([this, period, min_drop](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    Usage last = usage();
    // What was held free after the last return: what it holds beyond that
    // was freed since. Memory given back stays on the free lists, counted.
    size_t returned_free = 0;
    std::unique_lock lock(mu);
    while (true) {
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      Usage now = usage();
      returned_free = std::min(returned_free, now.free);
      if (now.in_use <= last.in_use && now.free >= returned_free + min_drop) {
        giveBack();
        returns_.fetch_add(1);
        returned_free = usage().free;
      }
      last = now;
    }
  });
}

FreedMemoryReturner::~FreedMemoryReturner() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel
