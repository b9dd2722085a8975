#include "platform/ooxml/helpers.h"

#include <algorithm>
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
  job->done = false;
  job->failed = false;
  if (threads_.empty()) {
    runJob(*job);
    job->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
  }
  work_.notify_one();
}

void Helpers::Wait(Job* job) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!job->done) {
    // Rather than sleep, the caller takes on work still queued (its own
    // job, as a rule): every job is short and waits on nothing.
    if (!queue_.empty()) {
      Job* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      runJob(*next);
      lock.lock();
      next->done = true;
      done_.notify_all();
      continue;
    }
    done_.wait(lock);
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
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    runJob(*job);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job->done = true;
    }
    done_.notify_all();
  }
}

}  // namespace vantrel::platform::ooxml::internal
