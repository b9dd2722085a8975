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

}  // namespace
}  // namespace vantrel::server::engine
