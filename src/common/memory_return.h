// The heap's settings. The programs we ship run on jemalloc, configured from
// inside the program (the `malloc_conf` its library reads before the first
// allocation), so neither a second start nor the caller's environment is
// needed for them. A sanitizer build keeps the sanitizer's allocator.
#pragma once

namespace vantrel {

// What freed memory the heap keeps, and for how long:
// - background threads give back what was freed, a few seconds after it
//   was (the decays), so the peak of a burst never stays resident and no
//   request pays for the giving back;
// - the heap's own bookkeeping sits on huge pages once it has grown, which
//   spares a large history's load most of its page faults.
inline constexpr const char* kHeapSettings =
    "background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:3000,metadata_thp:auto";

}  // namespace vantrel
