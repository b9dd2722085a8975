// A few threads that take work off a save's own thread: deflating blocks of
// a large part, making a large run of new rows, reading a large batch of
// cells. Jobs run in the order given; one set of threads serves the process
// (Shared), so a save starts none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::platform::ooxml::internal {

class Helpers {
 public:
  struct Job {
    std::function<void()> run;
    std::atomic<bool> done{false};
    bool failed = false;  // run threw (out of memory)
  };

  // Up to `count` threads; with none (none could start) a job runs on the
  // caller's thread as it is handed in.
  explicit Helpers(size_t count = DefaultCount());
  // Lets running jobs finish; jobs not begun are dropped.
  ~Helpers();

  // The process's helpers, started on first use; whoever hands in a job
  // waits for it before its job goes away.
  static Helpers& Shared();
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  size_t Count() const { return threads_.size(); }
  void Submit(Job* job);
  // Until job is done, running queued jobs meanwhile.
  void Wait(Job* job);
  // Jobs are coming soon (the save of a large batch): the helpers look out
  // for them a while instead of sleeping, so that none waits to be woken.
  void Wake();

  // One less than the processors, between 1 and 4.
  static size_t DefaultCount();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;
  // The queue's length, for looking without the lock.
  std::atomic<size_t> queued_{0};
  // Until when the helpers look out for jobs (Wake), in steady-clock ticks.
  std::atomic<int64_t> warmUntil_{0};
  std::chrono::steady_clock::time_point warmUntil() const;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::platform::ooxml::internal
