// Gives the memory the allocator holds free back to the system once the
// process has gone quiet after a burst. The allocator keeps what is freed in
// its arenas (one for each thread that allocated), so without this the peak
// of a burst of requests would stay resident for the process's life.
#pragma once

#include <chrono>
#include <atomic>
#include <cstddef>
#include <thread>

namespace vantrel {

class FreedMemoryReturner {
 public:
  // Looks every `period`; gives back when the process holds at least
  // `min_drop` bytes more than after the last return and the memory in use
  // did not grow since the last look (the burst is over). Sets the
  // allocator's bounds for the whole process (see the source).
  explicit FreedMemoryReturner(std::chrono::milliseconds period = std::chrono::seconds(2),
                               size_t min_drop = size_t{1} << 20);
  // Stops and joins the thread.
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // Times memory was given back so far.
  size_t Returns() const { return returns_.load(); }

 private:
  std::atomic<size_t> returns_{0};
  std::jthread thread_;
};

}  // namespace vantrel
