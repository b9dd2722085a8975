// Gives the memory the allocator holds free back to the system once the
// process has gone quiet after a burst. The allocator keeps what is freed in
// its arena, so without this the peak of a burst of requests would stay
// resident for the process's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Called first in main, before any thread starts. Some of the allocator's
// settings are read only from the environment a process starts with: the
// heap on transparent huge pages (a page fresh from the system then costs
// one fault per 2 MiB instead of one per 4 KiB, most of what loading a large
// history costs on a virtual machine) and one arena for every thread (the
// heap of any other arena gets no huge pages). So the program is started
// again in the same process, with the same arguments, with those settings
// ahead of any the caller gave (the caller's win); the second start puts the
// environment back as the caller gave it, so the commands the program runs
// see the caller's. Does nothing where the settings would change nothing
// (another C library, huge pages switched off), or when the new start fails.
void TuneHeapAtStart(char** argv);
// Whether TuneHeapAtStart starts the program again here.
bool HeapTuningApplies();

namespace detail {
// The settings the program starts again with.
inline constexpr std::string_view kHeapTunables = "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";
// The environment of the second start, made from `env`; empty when the
// program already is that start.
std::vector<std::string> TunedEnvironment(char** env);
// What GLIBC_TUNABLES was before the first start, from the note the first
// start left in the environment of the second (nullopt: it was not set).
std::optional<std::string> TunablesBefore(std::string_view note);
}  // namespace detail

}  // namespace vantrel
