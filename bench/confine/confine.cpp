// The cost of confinement: a trivial command (`true` through /bin/sh) run
// unconfined, under bubblewrap and under Landlock, with the confinement
// built for a workspace holding a git repository as execute builds it, and
// the building alone.
// Prints milliseconds (median and slowest of the runs); asserts nothing.
#include "platform/process/confine.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace {

namespace process = vantrel::platform::process;
namespace stdfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int kRuns = 100;

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Runs `true` kRuns times; each time includes building the confinement when
// confined (as a tool call does). Prints median and slowest.
void measure(const char* label, const std::string& ws, bool confined) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t = clock_type::now();
    process::Options o{.argv = process::ShellArgv("true"), .dir = ws};
    if (confined) {
      o.confinement = std::make_shared<process::Confinement>(
          process::DefaultConfinement({ws}, std::nullopt, ""));
    }
    auto out = process::Run(vantrel::Context::Background(), o);
    if (!out || !out->status.Success()) ++failed;
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-24s median %7.2f ms   max %7.2f ms   (%d runs, %d failed)\n", label,
              ms[ms.size() / 2], ms.back(), kRuns, failed);
}

// What building the confinement alone costs (the repository scan included).
void measureBuild(const std::string& ws) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t = clock_type::now();
    auto c = process::DefaultConfinement({ws}, std::nullopt, "");
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-24s median %7.2f ms   max %7.2f ms   (%d runs)\n", "building the confinement",
              ms[ms.size() / 2], ms.back(), kRuns);
}

}  // namespace

int main() {
  std::string tmpl = (stdfs::temp_directory_path() / "bench-confine-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string ws = tmpl;
  (void)process::Run(vantrel::Context::Background(), {.argv = {"git", "init", "-q", ws}});
  const process::ConfineSupport found = process::ProbeConfinement();
  std::printf("%s\n", process::ConfinementStatusLine().c_str());
  measureBuild(ws);
  measure("unconfined", ws, false);
  if (found.mechanism == process::ConfineMechanism::kBubblewrap) measure("bubblewrap", ws, true);
  // Landlock as the fallback would run it, where the kernel has it.
  process::ConfineSupport landlock;
  landlock.mechanism = process::ConfineMechanism::kLandlock;
  if (long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U); abi >= 1) {
    landlock.landlock_abi = static_cast<int>(abi);
    process::SetConfinementForTest(landlock);
    measure("landlock", ws, true);
    process::SetConfinementForTest(std::nullopt);
  }
  std::error_code ec;
  stdfs::remove_all(ws, ec);
  return 0;
}
