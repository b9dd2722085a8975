// Puts the soft descriptor limit of this process below every free number
// while it lives, so no descriptor can be opened (not even one that a closed
// connection gives back); those already open stay usable.
#pragma once

#include <sys/resource.h>

namespace vantrel::testing {

class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = 3;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

 private:
  rlimit old_{};
};

}  // namespace vantrel::testing
