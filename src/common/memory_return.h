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
//   the memory.
inline constexpr const char* kHeapSettings =
    "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0,metadata_thp:auto";

}  // namespace vantrel
