#include "platform/ooxml/helpers.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/thread_name.h"

namespace vantrel::platform::ooxml::internal {

Helpers::Helpers(size_t count) {
  try {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer helpers, or none.
  }
}

Helpers::~Helpers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

namespace {

// Jobs come in bursts, each a fraction of a millisecond, and waking a thread
// that sleeps takes 40 µs as a rule and past 150 µs one time in ten on a
// virtual machine: as long as a job. So a helper that finished a job looks
// for the next one a little while before it sleeps; helpers told that a
// burst is coming (Wake) look out for it longer, and a caller waits as long
// for its job before it sleeps.
constexpr auto kAfterJob = std::chrono::microseconds(100);
constexpr auto kSpin = std::chrono::milliseconds(2);

using SteadyClock = std::chrono::steady_clock;

template <class Ready>
bool spinUntil(SteadyClock::time_point until, Ready ready) {
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 0 && SteadyClock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// No exception leaves a helper thread: it marks the job failed instead.
void runJob(Helpers::Job& job) {
  try {
    job.run();
  } catch (...) {
    job.failed = true;
  }
}

}  // namespace

void Helpers::Submit(Job* job) {
  job->done.store(false);
  job->failed = false;
  if (threads_.empty()) {
    runJob(*job);
    job->done.store(true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  work_.notify_one();
}

void Helpers::Wait(Job* job) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!job->done.load(std::memory_order_acquire)) {
    // Rather than sleep, the caller takes on work still queued (its own
    // job, as a rule): every job is short and waits on nothing.
    if (!queue_.empty()) {
      Job* next = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      runJob(*next);
      lock.lock();
      next->done.store(true, std::memory_order_release);
      done_.notify_all();
      continue;
    }
    lock.unlock();
    const bool done = spinUntil(SteadyClock::now() + kSpin, [&] {
      return job->done.load(std::memory_order_acquire) ||
             queued_.load(std::memory_order_relaxed) > 0;
    });
    lock.lock();
    if (!done) done_.wait(lock, [&] { return job->done.load() || !queue_.empty(); });
  }
}

Helpers& Helpers::Shared() {
  // Never destroyed: a save still running while the process ends must
  // find it whole.
  static Helpers* helpers = new Helpers();
  return *helpers;
}

size_t Helpers::DefaultCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n > 1 ? n - 1 : 1, 1, 4);
}

void Helpers::run() {
  // The shared helpers live as long as the process, waiting between jobs.
  SetThreadName("~ooxml-helper");
  SteadyClock::time_point lastJob;
  // Until when this helper looks out for a burst it was told of: the look-out
  // ends with the first job it takes.
  auto lookOut = [&] {
    const SteadyClock::time_point until = warmUntil();
    return lastJob < until - kSpin ? until : SteadyClock::time_point();
  };
  for (;;) {
    spinUntil(std::max(lastJob + kAfterJob, lookOut()),
              [this] { return queued_.load(std::memory_order_relaxed) > 0; });
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty() || SteadyClock::now() < lookOut(); });
      if (stop_) return;
      // Woken to look out for a burst.
      if (queue_.empty()) continue;
      job = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    runJob(*job);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job->done.store(true, std::memory_order_release);
    }
    done_.notify_all();
    lastJob = SteadyClock::now();
  }
}

SteadyClock::time_point Helpers::warmUntil() const {
  return SteadyClock::time_point(SteadyClock::duration(warmUntil_.load(std::memory_order_relaxed)));
}

void Helpers::Wake() {
  if (threads_.empty()) return;
  warmUntil_.store((SteadyClock::now() + kSpin).time_since_epoch().count(),
                   std::memory_order_relaxed);
  // Taken so that no helper is between its look and its sleep.
  { std::lock_guard<std::mutex> lock(mu_); }
  work_.notify_all();
}

}  // namespace vantrel::platform::ooxml::internal
