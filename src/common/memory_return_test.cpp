// The heap of the programs we ship: built and run only where it is jemalloc.
#include "common/memory_return.h"

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

bool hugePagesOff() {
  const char* mode = nullptr;
  size_t len = sizeof(mode);
  if (mallctl("opt.thp", &mode, &len, nullptr, 0) == 0 && std::string(mode) == "never") {
    return true;
  }
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return !f || modes.find("[never]") != std::string::npos;
}

unsigned threadArena() {
  unsigned a = 0;
  size_t len = sizeof(a);
  EXPECT_EQ(mallctl("thread.arena", &a, &len, nullptr, 0), 0);
  return a;
}

unsigned arenaOf(void* p) {
  unsigned a = 0;
  size_t len = sizeof(a);
  EXPECT_EQ(mallctl("arenas.lookup", &a, &len, &p, sizeof(p)), 0);
  return a;
}

// AnonHugePages of the mapping that holds `p`, in KiB; -1 where none does.
long hugeKiBAround(const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(f, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
      return std::stol(line.substr(14));
    }
  }
  return -1;
}

bool resident(void* p) {
  auto page = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(::getpagesize() - 1);
  unsigned char v = 0;
  return ::mincore(reinterpret_cast<void*>(page), 1, &v) == 0 && (v & 1) != 0;
}

// About 64 MiB of history-sized objects, written to, as a decode makes them.
std::vector<void*> manySmall() {
  std::vector<void*> blocks;
  for (int i = 0; i < 64 * 4096; ++i) {
    void* p = std::malloc(240);
    std::memset(p, 'x', 240);
    blocks.push_back(p);
  }
  return blocks;
}

TEST(BulkHeapScope, AllocatesOnHugePagesOnlyWhileItLives) {
  if (hugePagesOff()) GTEST_SKIP() << "transparent huge pages are off here";
  const unsigned before = threadArena();
  std::vector<void*> blocks;
  unsigned bulk = 0;
  {
    BulkHeapScope heap;
    bulk = threadArena();
    EXPECT_NE(bulk, before);
    blocks = manySmall();
  }
  EXPECT_EQ(threadArena(), before);
  EXPECT_EQ(arenaOf(blocks.back()), bulk);
  EXPECT_GT(hugeKiBAround(blocks.back()), 0);
  void* after = std::malloc(240);
  EXPECT_EQ(arenaOf(after), before);
  std::free(after);
  // Nested and from another thread: each gets the same heap and is put back.
  std::thread([&] {
    unsigned own = threadArena();
    {
      BulkHeapScope outer;
      EXPECT_EQ(threadArena(), bulk);
      {
        BulkHeapScope inner;
        EXPECT_EQ(threadArena(), bulk);
      }
      EXPECT_EQ(threadArena(), bulk);
    }
    EXPECT_EQ(threadArena(), own);
  }).join();
  for (void* p : blocks) std::free(p);
}

// Freed and purged, its memory leaves the process like the rest of the heap's.
TEST(BulkHeapScope, GivesFreedMemoryBackToTheSystem) {
  if (hugePagesOff()) GTEST_SKIP() << "transparent huge pages are off here";
  std::vector<void*> blocks;
  unsigned bulk = 0;
  {
    BulkHeapScope heap;
    bulk = threadArena();
    blocks = manySmall();
  }
  void* probe = blocks[blocks.size() / 2];
  ASSERT_TRUE(resident(probe));
  for (void* p : blocks) std::free(p);
  ASSERT_EQ(mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0), 0);
  std::string purge = "arena." + std::to_string(bulk) + ".purge";
  ASSERT_EQ(mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(resident(probe));
}

// Loads on several threads at once, each freeing what another made, while
// the heap gives freed memory back.
TEST(BulkHeapScope, ServesLoadsOnManyThreadsAtOnce) {
  const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
  std::vector<std::vector<void*>> made(4);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<void*>> before = std::move(made);
    made.assign(before.size(), {});
    std::vector<std::thread> threads;
    for (size_t t = 0; t < made.size(); ++t) {
      threads.emplace_back([&, t] {
        BulkHeapScope heap;
        made[t] = manySmall();
        for (void* p : before[(t + 1) % before.size()]) std::free(p);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0), 0);
  }
  for (auto& blocks : made) {
    for (void* p : blocks) EXPECT_EQ(*static_cast<char*>(p), 'x');
    for (void* p : blocks) std::free(p);
  }
}

// Run by the next test in a child whose heap is told to keep off huge pages.
TEST(BulkHeapScope, DISABLED_ChangesNothingInThisProcess) {
  const unsigned before = threadArena();
  BulkHeapScope heap;
  EXPECT_EQ(threadArena(), before);
}

TEST(BulkHeapScope, ChangesNothingWhereHugePagesAreOff) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "MALLOC_CONF=thp:never '" + self +
                    "' --gtest_also_run_disabled_tests "
                    "--gtest_filter=BulkHeapScope.DISABLED_ChangesNothingInThisProcess >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace vantrel
