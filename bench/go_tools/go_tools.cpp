// go_build's log stream and go_run against the shell. A fake go prints
// 200,000 lines of 100 bytes; go_build's lines per second into the line
// callback stand beside `cat` of the same lines into a pipe. go_run of a
// hello program (warm caches) stands beside `go run .` of the same module
// from the shell, with the same environment.
//
//   bench_go_tools [lines=200000] [runs=5]
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/appdir.h"
#include "tools/golang/golang.h"

namespace stdfs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const stdfs::path root = stdfs::temp_directory_path() / ("bench_go_tools_" + std::to_string(::getpid()));
  stdfs::create_directories(root / "proj");
  ::setenv("VANTREL_APP_DIR", (root / "app").c_str(), 1);
  ResetAppDirForTest();

  // The lines, made once; the fake go prints them.
  const stdfs::path data = root / "lines.txt";
  {
    std::ofstream f(data, std::ios::binary);
    const std::string line(99, 'x');
    for (long i = 0; i < lines; ++i) f << line << '\n';
  }
  const stdfs::path fake = root / "go";
  std::ofstream(fake) << "#!/bin/sh\nexec cat '" << data.string() << "'\n";
  ::chmod(fake.c_str(), 0755);

  std::atomic<long> seen{0};
  tools::golang::GoTools build(fake.string(), std::nullopt);
  build.SetBuildLineHook([&](std::string_view) { ++seen; });
  tools::golang::GoBuildRequest req;
  req.work_dir = (root / "proj").string();
  double best = 1e9, bestCat = 1e9;
  for (int r = 0; r < runs; ++r) {
    seen = 0;
    auto a = Clock::now();
    (void)build.GoBuild(Context::Background(), req);
    auto b = Clock::now();
    if (seen != lines) std::fprintf(stderr, "lines seen: %ld of %ld\n", seen.load(), lines);
    best = std::min(best, seconds(a, b));
    a = Clock::now();
    shell("cat '" + data.string() + "' | cat > /dev/null");
    b = Clock::now();
    bestCat = std::min(bestCat, seconds(a, b));
  }
  std::printf("go_build log: %ld lines in %.3f s = %.0f lines/s (target >= 50000)\n", lines, best,
              lines / best);
  std::printf("cat to a pipe: %ld lines in %.3f s = %.0f lines/s\n", lines, bestCat, lines / bestCat);

  // go_run of hello against `go run .` with the same environment.
  const std::string go = "/usr/bin/go";
  if (!stdfs::exists(go)) {
    std::printf("go_run: skipped (no %s)\n", go.c_str());
    return 0;
  }
  const std::string code = "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello\") }\n";
  tools::golang::GoTools run(go, std::nullopt);
  const stdfs::path mod = root / "hello";
  stdfs::create_directories(mod);
  std::ofstream(mod / "main.go") << code;
  std::ofstream(mod / "go.mod") << "module temp\n\ngo 1.19\n";
  std::string env;
  for (const auto& e : tools::golang::goEnv()) {
    if (e.rfind("GO", 0) == 0) env += "'" + e + "' ";
  }
  (void)run.GoRun(Context::Background(), code, {});  // warm the caches
  shell("cd '" + mod.string() + "' && env " + env + go + " run . > /dev/null");
  double bestRun = 1e9, bestShell = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto a = Clock::now();
    (void)run.GoRun(Context::Background(), code, {});
    auto b = Clock::now();
    bestRun = std::min(bestRun, seconds(a, b));
    a = Clock::now();
    shell("cd '" + mod.string() + "' && env " + env + go + " run . > /dev/null");
    b = Clock::now();
    bestShell = std::min(bestShell, seconds(a, b));
  }
  std::printf("go_run hello: %.3f s; go run . from the shell: %.3f s; ratio %.2f (target <= 1.2)\n",
              bestRun, bestShell, bestRun / bestShell);
  stdfs::remove_all(root);
  return 0;
}
