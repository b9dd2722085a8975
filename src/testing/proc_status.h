// What a benchmark reports of its own memory.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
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

// The resident memory of another process (VmRSS of /proc/<pid>/status) in
// KiB, -1 when it is gone.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The highest RSS of pid, looked at every `every` while it runs; Stop ends
// the sampling and gives the peak in KiB.
class PeakSampler {
 public:
  PeakSampler(pid_t pid, std::chrono::milliseconds every)
      : thread_([this, pid, every](std::stop_token stop) {
          while (!stop.stop_requested()) {
            long now = RssKiB(pid);
            long seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(every);
          }
        }) {}
  long Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

}  // namespace vantrel::testing
