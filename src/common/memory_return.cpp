// Linked only into programs that run on jemalloc (see src/common/CMakeLists.txt).
#include "common/memory_return.h"

// jemalloc reads this before its first allocation; settings the caller puts
// in MALLOC_CONF come after it and win.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = vantrel::kHeapSettings;
}
