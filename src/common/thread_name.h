// Names the calling thread as tools show it (ps -L, top -H, gdb, /proc).
// A name that starts with '~' marks a process-wide service: a thread that
// lives as long as the process and only waits between its rounds; the test
// programs let those be at exit and require every other thread to have ended.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace vantrel {

inline void SetThreadName(std::string_view name) {
  // The system keeps 15 bytes of a name.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace vantrel
