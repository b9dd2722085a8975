#include "server/engine/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "log/log.h"

namespace vantrel::server::engine {

// Shared with the threads, so a worker left to finish after Stop never
// touches a destroyed pool.
struct WorkerPool::State {
  size_t queue_limit = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable exited_cv;
  std::deque<std::function<void()>> queue;
  std::vector<bool> exited;
  size_t running = 0;
  bool stopping = false;

  void run(size_t index) {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        task = std::move(queue.front());
        queue.pop_front();
        running++;
      }
      try {
        task();
        task = nullptr;
      } catch (const std::exception& e) {
        log::Stderrf("[http] worker task failed: {}", e.what());
      } catch (...) {
        log::Stderrf("[http] worker task failed: {}", "unknown exception");
      }
      task = nullptr;
      std::lock_guard lock(mu);
      running--;
    }
    std::lock_guard lock(mu);
    exited[index] = true;
    exited_cv.notify_all();
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue_limit, std::string name)
    : state_(std::make_shared<State>()) {
  state_->queue_limit = queue_limit;
  state_->exited.assign(threads, false);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([st = state_, i] { st->run(i); });
    } catch (const std::exception& e) {
      // Under a thread limit the pool works with what it got.
      log::Stderrf("[http] {}: started {} of {} threads: {}", name, threads_.size(), threads,
                   e.what());
      std::lock_guard lock(state_->mu);
      state_->exited.resize(threads_.size());
      break;
    }
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> task) noexcept {
  try {
    std::lock_guard lock(state_->mu);
    // At most queue_limit tasks wait while every worker is busy.
    if (state_->stopping || threads_.empty() ||
        state_->queue.size() + state_->running >= threads_.size() + state_->queue_limit) {
      return false;
    }
    state_->queue.push_back(std::move(task));
  } catch (...) {
    return false;
  }
  state_->cv.notify_one();
  return true;
}

size_t WorkerPool::Load() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

void WorkerPool::Stop(std::chrono::steady_clock::time_point until) {
  std::deque<std::function<void()>> dropped;
  std::vector<bool> exited;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
    auto all = [&] {
      for (bool e : state_->exited) {
        if (!e) return false;
      }
      return true;
    };
    if (until == std::chrono::steady_clock::time_point::max()) {
      // A worker that ends the pool's owner cannot wait for itself.
      bool self = false;
      for (auto& t : threads_) self = self || t.get_id() == std::this_thread::get_id();
      if (!self) state_->exited_cv.wait(lock, all);
    } else {
      state_->exited_cv.wait_until(lock, until, all);
    }
    exited = state_->exited;
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (exited[i] && threads_[i].get_id() != std::this_thread::get_id()) {
      threads_[i].join();
    } else {
      threads_[i].detach();
    }
  }
  // Destroyed outside the lock: a task's captures may run code of their own.
  dropped.clear();
}

}  // namespace vantrel::server::engine
