#include "platform/agentkit/tasks.h"
#include "common/thread_name.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::platform::agentkit {

namespace {

struct TaskSet {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> running;
  std::vector<std::thread> finished;  // ended threads still to be joined
};

TaskSet& tasks() {
  static TaskSet* t = new TaskSet();
  return *t;
}

void reapLocked(std::vector<std::thread>& out) {
  auto& t = tasks();
  for (auto& th : t.finished) out.push_back(std::move(th));
  t.finished.clear();
}

}  // namespace

void SpawnTask(std::function<void()> fn) {
  auto& t = tasks();
  std::vector<std::thread> done;
  // The reaped threads are joined on every way out, also when no new thread
  // can be made (that throws): a joinable thread must never be destroyed.
  struct JoinReaped {
    std::vector<std::thread>& threads;
    ~JoinReaped() {
      for (auto& th : threads) {
        if (th.joinable()) th.join();
      }
    }
  } join_reaped{done};
  std::unique_lock lock(t.mu);
  reapLocked(done);
  uint64_t id = t.next_id++;
  // The thread registers itself under the lock, so it can't finish before
  // it is in the set.
  t.running.emplace(id, std::thread([id, fn = std::move(fn)]() mutable {
    SetThreadName("agent-task");
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "agentkit task: uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "agentkit task: uncaught exception\n");
    }
    fn = nullptr;  // release captures before the set is told
    auto& ts = tasks();
    std::lock_guard l(ts.mu);
    auto it = ts.running.find(id);
    if (it != ts.running.end()) {
      ts.finished.push_back(std::move(it->second));
      ts.running.erase(it);
    }
    ts.cv.notify_all();
  }));
}

void JoinAllTasks() {
  auto& t = tasks();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] { return t.running.empty(); });
    reapLocked(done);
  }
  for (auto& th : done) th.join();
}

size_t RunningTasks() {
  auto& t = tasks();
  std::lock_guard lock(t.mu);
  return t.running.size();
}

}  // namespace vantrel::platform::agentkit
