// A bounded set of worker threads with a bounded queue: where request handlers
// and the callbacks of long-lived replies run, so the number of threads
// never follows the number of clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::server::engine {

class WorkerPool {
 public:
  // Up to `threads` workers, started when work finds none idle (so an idle
  // backend starts without them; fewer when the system refuses more). At most
  // `queue_limit` tasks wait while every worker is busy.
  WorkerPool(size_t threads, size_t queue_limit, std::string name = "http-worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false when the queue is full, the pool stopped or no
  // worker could be started. Never throws.
  bool TrySubmit(std::function<void()> task) noexcept;
  // Drops the waiting tasks and waits until `until` for the running ones; a
  // worker still busy then is left to finish on its own.
  void Stop(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Workers started so far.
  size_t Threads() const;
  // Tasks waiting plus tasks running.
  size_t Load() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::server::engine
