// A few threads that take work off a save's own thread: deflating blocks of
// a large part, making a large run of new rows. Jobs run in the order given;
// one set of threads serves the process (Shared), so a save starts none.
#pragma once

#include <condition_variable>
#include <cstddef>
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
    bool done = false;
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

  // One less than the processors, between 1 and 4.
  static size_t DefaultCount();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::platform::ooxml::internal
