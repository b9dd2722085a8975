#include "platform/dl/dl.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::platform::dl {

Status Library::Load() {
  std::call_once(once_, [this] {
    // RTLD_NOW: a library whose own needs can't be met fails here, as an
    // error value, rather than at some later call.
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      std::snprintf(error_, sizeof error_, "%s", why != nullptr ? why : "unknown error");
    }
  });
  if (handle_ == nullptr) return Fail(fmt::format("cannot load {}: {}", soname_, error_));
  return {};
}

void* Library::Symbol(const char* name) {
  if (auto loaded = Load(); !loaded) {
    std::fprintf(stderr, "vantrel: %s (needed for %s)\n", loaded.error().Message().c_str(), name);
    std::abort();
  }
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    std::fprintf(stderr, "vantrel: %s has no function %s\n", soname_, name);
    std::abort();
  }
  return p;
}

}  // namespace vantrel::platform::dl
