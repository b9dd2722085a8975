// What a benchmark reports of its own memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vantrel::testing {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when the
// field is missing.
inline long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The resident memory of this process across a stretch of work: the peak is
// counted from the construction (the kernel's high-water mark is reset, and
// VmRSS sampled every 5 ms besides); Stop ends the sampling.
class RSSWatch {
 public:
  RSSWatch() {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    before_ = StatusKiB("VmRSS:");
    peak_ = before_;
    sampler_ = std::thread([this] {
      while (!done_) {
        long now = StatusKiB("VmRSS:");
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RSSWatch() { Stop(); }
  RSSWatch(const RSSWatch&) = delete;
  RSSWatch& operator=(const RSSWatch&) = delete;

  void Stop() {
    if (done_.exchange(true)) return;
    sampler_.join();
    peak_ = std::max(StatusKiB("VmHWM:"), peak_.load());
    after_ = StatusKiB("VmRSS:");
  }
  // KiB.
  long Before() const { return before_; }
  long Peak() const { return peak_; }
  long After() const { return after_; }

 private:
  long before_ = 0, after_ = 0;
  std::atomic<long> peak_{0};
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace vantrel::testing
