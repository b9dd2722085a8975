#include "server/engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vantrel::server::engine {
namespace {

using namespace std::chrono_literals;

// Workers start only when work finds none idle, never beyond the bound, and
// the queue bound holds on top of them.
TEST(WorkerPoolTest, StartsWorkersOnDemandWithinBounds) {
  WorkerPool pool(4, 2);
  EXPECT_EQ(pool.Threads(), 0u);

  // A task's own signal comes before its worker is free again: wait for that.
  auto settle = [&pool] {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (pool.Load() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return pool.Load() == 0;
  };
  std::promise<void> done;
  ASSERT_TRUE(pool.TrySubmit([&] { done.set_value(); }));
  done.get_future().wait();
  ASSERT_TRUE(settle());
  EXPECT_EQ(pool.Threads(), 1u);

  // Sequential short tasks reuse the idle worker.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> p;
    auto f = p.get_future();
    ASSERT_TRUE(pool.TrySubmit([&] { p.set_value(); }));
    f.wait();
    ASSERT_TRUE(settle());
  }
  EXPECT_EQ(pool.Threads(), 1u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, gate] {
      started++;
      gate.wait();
    })) << i;
  }
  EXPECT_FALSE(pool.TrySubmit([] {})) << "4 running + 2 waiting is the limit";
  EXPECT_EQ(pool.Threads(), 4u);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, 4);
  release.set_value();
  pool.Stop();
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

// A worker that a Stop left running may hold the last reference to the
// pool's owner (a server whose last WebSocket it drops): ending the pool
// from there waits for the other workers, not for itself.
TEST(WorkerPoolTest, AWorkerLeftRunningMayEndThePool) {
  struct LastHolder {
    std::shared_ptr<WorkerPool> pool;
    std::promise<void>* ended = nullptr;
    ~LastHolder() {
      pool.reset();
      ended->set_value();
    }
  };
  std::promise<void> ended, started, release;
  auto pool = std::make_shared<WorkerPool>(2, 2);
  auto holder = std::make_shared<LastHolder>();
  holder->pool = pool;
  holder->ended = &ended;
  ASSERT_TRUE(pool->TrySubmit(
      [holder = std::move(holder), &started, gate = release.get_future().share()]() mutable {
        started.set_value();
        gate.wait();
      }));
  started.get_future().wait();
  pool->Stop(std::chrono::steady_clock::now());  // the busy worker is left running
  pool.reset();
  release.set_value();
  EXPECT_EQ(ended.get_future().wait_for(1min), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel::server::engine
