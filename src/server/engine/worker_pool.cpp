#include "server/engine/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "common/thread_name.h"

namespace vantrel::server::engine {

// Shared with the threads, so a worker left to finish after Stop never
// touches a destroyed pool.
struct WorkerPool::State {
  std::string name;
  size_t max_threads = 0;
  size_t queue_limit = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable exited_cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  // Kept past Stop, which hands the threads out: a worker that an earlier
  // Stop left running may still end the pool's owner.
  std::vector<std::thread::id> ids;
  std::vector<bool> exited;
  size_t running = 0;
  size_t idle = 0;  // workers waiting for a task
  bool stopping = false;
  bool refused = false;  // the system refused a thread: work with what we have

  void run(size_t index) {
    std::unique_lock lock(mu);
    while (true) {
      // Idle again in the same hold of the lock that ended the last task, so
      // work submitted once a task is done finds this worker rather than
      // starting another.
      idle++;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      idle--;
      if (stopping) break;
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      running++;
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::Stderrf("[http] worker task failed: {}", e.what());
      } catch (...) {
        log::Stderrf("[http] worker task failed: {}", "unknown exception");
      }
      task = nullptr;
      lock.lock();
      running--;
    }
    exited[index] = true;
    exited_cv.notify_all();
  }

  // Under mu: starts one more worker when the queued tasks outnumber the idle
  // workers. Thread creation failing is not an error while one worker runs.
  void growLocked(const std::shared_ptr<State>& self) {
    if (refused || threads.size() >= max_threads || queue.size() <= idle) return;
    size_t index = threads.size();
    try {
      exited.push_back(false);
      threads.emplace_back([self, index] {
        SetThreadName("http-worker");
        self->run(index);
      });
      ids.push_back(threads.back().get_id());
    } catch (const std::exception& e) {
      exited.resize(threads.size());
      refused = true;
      log::Stderrf("[http] {}: started {} of {} threads: {}", name, threads.size(), max_threads,
                   e.what());
    }
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue_limit, std::string name)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = threads;
  state_->queue_limit = queue_limit;
  state_->threads.reserve(threads);
  state_->exited.reserve(threads);
  state_->ids.reserve(threads);
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) noexcept {
  auto& st = *state_;
  try {
    std::lock_guard lock(st.mu);
    // At most queue_limit tasks wait while every worker is busy.
    size_t capacity = st.refused ? st.threads.size() : st.max_threads;
    if (st.stopping || capacity == 0 || st.queue.size() + st.running >= capacity + st.queue_limit) {
      return false;
    }
    st.queue.push_back(std::move(task));
    st.growLocked(state_);
    if (st.threads.empty()) {
      st.queue.pop_back();
      return false;
    }
  } catch (...) {
    return false;
  }
  st.cv.notify_one();
  return true;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

size_t WorkerPool::Load() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

void WorkerPool::Stop(std::chrono::steady_clock::time_point until) {
  auto& st = *state_;
  std::deque<std::function<void()>> dropped;
  std::vector<bool> exited;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(st.mu);
    st.stopping = true;
    dropped.swap(st.queue);
    st.cv.notify_all();
    auto all = [&] {
      for (bool e : st.exited) {
        if (!e) return false;
      }
      return true;
    };
    if (until == std::chrono::steady_clock::time_point::max()) {
      // A worker that ends the pool's owner cannot wait for itself.
      bool self = false;
      for (auto id : st.ids) self = self || id == std::this_thread::get_id();
      if (!self) st.exited_cv.wait(lock, all);
    } else {
      st.exited_cv.wait_until(lock, until, all);
    }
    exited = st.exited;
    threads.swap(st.threads);  // no worker starts once stopping is set
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].joinable()) continue;
    if (exited[i] && threads[i].get_id() != std::this_thread::get_id()) {
      threads[i].join();
    } else {
      threads[i].detach();
    }
  }
  // Destroyed outside the lock: a task's captures may run code of their own.
  dropped.clear();
}

}  // namespace vantrel::server::engine
