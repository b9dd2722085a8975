// The heap's settings. The programs we ship run on jemalloc, configured from
// inside the program (the `malloc_conf` its library reads before the first
// allocation), so neither a second start nor the caller's environment is
// needed for them. A sanitizer build keeps the sanitizer's allocator.
#pragma once

namespace vantrel {

// What freed memory the heap keeps, and for how long:
// - background threads give back what was freed about two seconds after it
//   was (at once, not first marked as reclaimable, which would still count
//   as resident), so the peak of a burst never stays and no request pays
//   for the giving back;
// - the heap's own bookkeeping sits on huge pages once it has grown. The
//   heap itself stays on small pages: on huge ones a large history loads
//   with a twentieth of the page faults, but the idle process holds twice
//   the memory (a whole history's decode is the exception, below).
inline constexpr const char* kHeapSettings =
    "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0,metadata_thp:auto";

}  // namespace vantrel

// Whole-history decodes: a 100 MB history is ~120 MB of small objects made at
// once, and on small pages every one of its 4 KiB pages costs a fault. While a
// BulkHeapScope lives, the thread allocates from a heap of its own whose
// memory sits on transparent huge pages; the rest of the process, idle most
// of the time, stays on small pages. A no-op without jemalloc (the sanitizer
// build) and where huge pages are off.
extern "C" {
// Defined only where the program runs on jemalloc (memory_return.cpp), so
// code below it links either way; a null address means there is none.
__attribute__((weak)) unsigned VantrelEnterBulkHeap();
__attribute__((weak)) void VantrelLeaveBulkHeap(unsigned previous);
}

namespace vantrel {

class BulkHeapScope {
 public:
  static constexpr unsigned kNone = ~0u;
  BulkHeapScope() : previous_(VantrelEnterBulkHeap ? VantrelEnterBulkHeap() : kNone) {}
  ~BulkHeapScope() {
    if (previous_ != kNone && VantrelLeaveBulkHeap) VantrelLeaveBulkHeap(previous_);
  }
  BulkHeapScope(const BulkHeapScope&) = delete;
  BulkHeapScope& operator=(const BulkHeapScope&) = delete;

 private:
  unsigned previous_;
};

}  // namespace vantrel
