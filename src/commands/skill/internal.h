// Shared by the files of this package only.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace vantrel::commands::skill::internal {

// "invalid path" unless slug names one plain folder directly inside the
// skills folder (dot names are ours: staging folders).
Status CheckSlug(const std::string& slug);

// Held for the length of an install or removal of one slug.
class SlugLock {
 public:
  explicit SlugLock(const std::string& slug);
  ~SlugLock();
  SlugLock(const SlugLock&) = delete;
  SlugLock& operator=(const SlugLock&) = delete;

 private:
  std::string slug_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace vantrel::commands::skill::internal
