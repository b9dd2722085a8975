// The main of every test program. After the tests it checks that the process
// is down to its main thread and the process-wide services (threads named
// "~...", see common/thread_name.h, which only wait between their rounds): a
// thread a test left running would still work while statics are destroyed
// and while the leak check stops the process at exit (where a thread ending
// under it can crash the check). A program that still has other threads
// after a grace period names them and fails (VANTREL_TEST_THREADS=warn only
// names them, =off skips the check). Threads that run before main (started
// by a library as it loads) are the library's and not counted.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VANTREL_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_TEST_LEAK_CHECK 1
#endif
#ifdef VANTREL_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::vector<std::string> taskIDs() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid != "." && tid != "..") out.push_back(std::move(tid));
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> otherThreads(const std::vector<std::string>& before) {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const std::string& tid : taskIDs()) {
    if (tid == self || std::find(before.begin(), before.end(), tid) != before.end()) continue;
    std::string comm, stat;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), comm);
    if (comm.starts_with("~")) continue;
    std::getline(std::ifstream("/proc/self/task/" + tid + "/wchan"), stat);
    out.push_back(tid + " (" + comm + ", waiting in " + (stat.empty() ? "-" : stat) + ")");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> before = taskIDs();
  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const char* env = std::getenv("VANTREL_TEST_THREADS");
  const std::string mode = env ? env : "";
  if (mode == "off") return rc;
  // Threads that are on their way out get a moment; one that is still there
  // after it was left behind by a test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto left = otherThreads(before);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = otherThreads(before);
  }
  if (!left.empty()) {
    std::fprintf(stderr, "test program: %zu thread(s) still running after the tests:\n",
                 left.size());
    for (const auto& t : left) std::fprintf(stderr, "  %s\n", t.c_str());
    if (mode != "warn") rc = 1;
  }
#ifdef VANTREL_TEST_LEAK_CHECK
  // The leak check here, on a still process, instead of at exit: there it
  // runs after the statics and the libraries' own exit handlers have torn
  // down their state, and its stop-the-world tracer has been seen to crash
  // there now and then. A leak still ends the program with the sanitizer's
  // report and status.
  __lsan_do_leak_check();
#endif
  return rc;
}
