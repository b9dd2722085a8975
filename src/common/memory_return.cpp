#include "common/memory_return.h"

#include <malloc.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace vantrel {

namespace {

// Bytes handed out by the allocator.
size_t inUse() {
#if defined(__GLIBC__)
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

// Resident bytes of the process, 0 where that can't be told.
size_t resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, pages = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &pages);
  std::fclose(f);
  return got == 2 ? static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

constexpr const char* kTunablesName = "GLIBC_TUNABLES";
// Left for the second start: "unset", or "set:" and the caller's value.
constexpr const char* kNoteName = "VANTREL_TUNABLES_BEFORE";
constexpr std::string_view kWasUnset = "unset";
constexpr std::string_view kWasSet = "set:";

// The C library reads the heap settings (from 2.35 on).
bool libraryReadsHeapTunables() {
#if defined(__GLIBC__)
  int major = 0, minor = 0;
  if (std::sscanf(::gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 35);
#else
  return false;
#endif
}

// Transparent huge pages may be asked for (the system's mode is not "never").
bool hugePagesAvailable() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (!f) return false;
  char line[128] = {};
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return read && std::strstr(line, "[never]") == nullptr;
}

void giveBack() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds period, size_t min_drop) {
#if defined(__GLIBC__)
  // The free end of a thread's arena goes back only on a free that leaves
  // more than this at its end, and the giving back below never reaches it.
  // Left alone, the allocator raises the bound after large blocks are
  // freed (up to 64 MiB), and what a burst leaves at those ends stays.
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  // One arena instead of the allocator's default of eight for each core:
  // each keeps its own free memory and its own unreturnable end, while the
  // threads' caches take most of what arenas would spare them. The same as
  // TuneHeapAtStart sets, whose huge pages only that arena's heap gets.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  thread_ = std::jthread([this, period, min_drop](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t last_in_use = inUse();
    size_t base = resident();  // resident after the last return
    std::unique_lock lock(mu);
    while (true) {
      cv.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) break;
      size_t in_use = inUse(), now = resident();
      base = std::min(base, now);
      // A little growth is the idle process's own (timers, logs).
      if (in_use <= last_in_use + min_drop / 16 && now >= base + min_drop) {
        giveBack();
        returns_.fetch_add(1);
        base = resident();
      }
      last_in_use = in_use;
    }
  });
}

namespace detail {

std::vector<std::string> TunedEnvironment(char** env) {
  std::vector<std::string> out;
  std::optional<std::string> before;
  const std::string tunables_key = std::string(kTunablesName) + "=";
  const std::string note_key = std::string(kNoteName) + "=";
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(note_key)) return {};
    if (entry.starts_with(tunables_key)) {
      before = std::string(entry.substr(tunables_key.size()));
      continue;
    }
    out.emplace_back(entry);
  }
  // Later settings win over earlier ones, so the caller's come last.
  std::string tunables = tunables_key + std::string(kHeapTunables);
  if (before && !before->empty()) tunables += ":" + *before;
  out.push_back(std::move(tunables));
  out.push_back(note_key + (before ? std::string(kWasSet) + *before : std::string(kWasUnset)));
  return out;
}

std::optional<std::string> TunablesBefore(std::string_view note) {
  if (!note.starts_with(kWasSet)) return std::nullopt;
  return std::string(note.substr(kWasSet.size()));
}

}  // namespace detail

bool HeapTuningApplies() { return libraryReadsHeapTunables() && hugePagesAvailable(); }

void TuneHeapAtStart(char** argv) {
  if (const char* note = std::getenv(kNoteName)) {
    // The second start: the caller's environment again.
    if (auto before = detail::TunablesBefore(note)) {
      ::setenv(kTunablesName, before->c_str(), 1);
    } else {
      ::unsetenv(kTunablesName);
    }
    ::unsetenv(kNoteName);
    return;
  }
  if (argv == nullptr || argv[0] == nullptr || !HeapTuningApplies()) return;
  std::vector<std::string> env = detail::TunedEnvironment(environ);
  if (env.empty()) return;
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The running program's file by its path, which also names the process
  // (a start through /proc/self/exe would be named "exe").
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof self - 1) return;
  self[n] = '\0';
  ::execve(self, argv, envp.data());
  // Still here: the program goes on with the allocator's defaults, its
  // environment untouched.
}

FreedMemoryReturner::~FreedMemoryReturner() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel
