// Two costs of the skills and maintenance routes:
//   - resident memory while GET /api/vantrel/system/logs streams a log folder
//     of 300 MB to a loopback client that reads it as it comes (the archive
//     must never be held whole);
//   - unpacking a 200 MiB ZIP (half incompressible, half text) with our
//     extraction, beside `unzip -q` on the same archive.
//
//   bench_skills [log-MB] [zip-MiB]
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/appdir.h"
#include "platform/archive/zip_extract.h"
#include "platform/http/client.h"
#include "server/engine/server.h"
#include "server/handler/setup.h"
#include "testing/zip_maker.h"

// Handed to posix_spawnp in runUnzip so that unzip runs with this process's environment. POSIX
// leaves this declaration to the program.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;

// Finds the VmRSS line that Linux keeps in /proc/self/status. The offset 6 skips the label, and
// strtol passes over the padding and stops before the unit. Returns -1 if there is no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Log-like lines: a time, a level, a few words and a hex id, so Deflate has
// about the work it has on real logs.
void writeLogs(const stdfs::path& dir, size_t total_bytes) {
  stdfs::create_directories(dir);
  const char* words[] = {"request", "session", "agent", "tool",  "stream", "closed",
                         "opened",  "model",   "reply", "token", "chunk",  "user"};
  // A fixed seed gives the same random sequence on each run, so results can be compared.
  std::mt19937_64 rng(42);
  const size_t files = 6;
  for (size_t f = 0; f < files; ++f) {
    // The first file is the plain vantrel.log, the other five carry the dates 2026-10-01 to
    // 2026-10-05.
    std::string name = f == 0 ? "vantrel.log" : "vantrel-2026-10-0" + std::to_string(f) + ".log";
    std::ofstream out(dir / name, std::ios::binary);
    std::string line;
    // Each file gets a sixth of the total and may run over by part of a line: 300 MB makes six
    // files of about 50 MB.
    for (size_t written = 0; written < total_bytes / files;) {
      line = "2026/10/27 11:33:" + std::to_string(10 + rng() % 50) + " INFO [" + words[rng() % 12] +
             "] " + words[rng() % 12] + " " + words[rng() % 12] + " id=" + std::to_string(rng()) +
             "\n";
      out << line;
      written += line.size();
    }
  }
}

void benchLogDownload(size_t log_mb, const stdfs::path& root) {
  // main points VANTREL_APP_DIR at root/app, so the logs must go below that folder.
  writeLogs(root / "app" / "log", log_mb * 1000 * 1000);
  auto engine = std::make_shared<server::engine::Engine>();
  server::handler::RegisterSetupRoutes(*engine);
  server::engine::Server srv(engine);
  if (auto st = srv.Listen("127.0.0.1", 0); !st) {
    std::printf("listen: %s\n", st.error().Message().c_str());
    return;
  }
  srv.Serve();

  platform::http::Client client;
  platform::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/api/vantrel/system/logs";
  // Taken after the logs are written and the server is up, so that neither counts as growth.
  // Server and client share this process, so the figures cover both ends of the download.
  long before = rssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  // Polls every 5 ms, so a shorter spike can be missed. Only this thread changes peak, which is
  // why a plain compare and store is enough.
  std::thread sampler([&] {
    while (!done) {
      long now = rssKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  uint64_t bytes = 0;
  auto resp = client.Send(Context::Background(), req);
  if (resp) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = resp->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      // The bytes are counted and dropped; keeping them would add the archive's size to the very
      // memory being measured.
      bytes += *n;
    }
  }
  double ms = msSince(start);
  // The sampler must be stopped and joined before peak is printed, or it could still change.
  done = true;
  sampler.join();
  // The rate is based on the unpacked logs, not the archive: 300 MB in 6000 ms is 50 MB/s. Status
  // 0 means that the request got no reply.
  std::printf(
      "logs zip: %zu MB of logs -> %.1f MB archive in %.0f ms (%.0f MB/s of logs), status %d\n",
      log_mb, bytes / 1e6, ms, log_mb / (ms / 1000), resp ? resp->StatusCode() : 0);
  std::printf("logs zip: RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB (target < 32)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
  (void)srv.Shutdown(Clock::now() + std::chrono::seconds(5));
}

// The pointers in argv refer to the strings in args, which must stay unchanged until the spawn. -o
// stops unzip from asking before it overwrites. The && chain waits only for a child that was
// started, and the result is true only for a normal exit with code 0.
bool runUnzip(const stdfs::path& zip, const stdfs::path& dest) {
  std::vector<std::string> args = {"unzip", "-q", "-o", zip.string(), "-d", dest.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  return ::posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) == 0 &&
         ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void benchExtract(size_t zip_mib, const stdfs::path& root) {
  testing::ZipPlan plan;
  const size_t mib = 1 << 20;
  // Entries of 1 MiB alternate between random bytes at even numbers and text at odd ones, so 200
  // MiB gives 100 of each.
  for (size_t i = 0; i < zip_mib; ++i) {
    testing::ZipEntry e;
    e.name = (i % 2 ? "text/" : "bin/") + std::to_string(i);
    (i % 2 ? e.text : e.random) = mib;
    plan.entries.push_back(std::move(e));
  }
  stdfs::path zip = root / "big.zip";
  if (!testing::MakeZip(zip, plan)) {
    std::printf("extract: python3 could not write the archive\n");
    return;
  }
  std::printf("extract: archive of %zu MiB unpacked, %.1f MiB on disk\n", zip_mib,
              stdfs::file_size(zip) / double(mib));
  platform::archive::ExtractOptions opts;
  // The limit is one MiB above the unpacked size, so the archive fits: 200 MiB is allowed 201 *
  // 1048576 = 210763776 bytes.
  opts.max_bytes = uint64_t{zip_mib + 1} * mib;
  std::vector<double> ours, theirs;
  // Both target folders are removed before the clock starts, so each round writes a fresh tree and
  // the removal is not timed.
  for (int round = 0; round < 3; ++round) {
    stdfs::remove_all(root / "ours");
    stdfs::remove_all(root / "theirs");
    auto t = Clock::now();
    auto st = platform::archive::ExtractZip(zip, root / "ours", opts);
    ours.push_back(msSince(t));
    if (!st) std::printf("extract: ours failed: %s\n", st.error().Message().c_str());
    t = Clock::now();
    if (!runUnzip(zip, root / "theirs")) std::printf("extract: unzip failed\n");
    theirs.push_back(msSince(t));
  }
  // Both trees must hold the same bytes, or the times mean nothing.
  auto treeBytes = [](const stdfs::path& dir) {
    uint64_t sum = 0;
    size_t files = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) sum += e.file_size(), ++files;
    }
    return std::pair{sum, files};
  };
  // Each round replaces the trees of the one before, so this compares the output of the third.
  auto [our_bytes, our_files] = treeBytes(root / "ours");
  auto [their_bytes, their_files] = treeBytes(root / "theirs");
  std::printf("extract: ours wrote %zu files, %.1f MiB; unzip %zu files, %.1f MiB\n", our_files,
              our_bytes / double(mib), their_files, their_bytes / double(mib));
  // Of three sorted times, index 0 is the best and index 1 the median. Medians of 900 and 600 ms
  // would give a ratio of 1.50.
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf(
      "extract: ours median %.0f ms (best %.0f), unzip -q median %.0f ms (best %.0f), "
      "ratio %.2f (target <= 1.5)\n",
      ours[1], ours[0], theirs[1], theirs[0], ours[1] / theirs[1]);
}

}  // namespace

int main(int argc, char** argv) {
  size_t log_mb = argc > 1 ? std::stoul(argv[1]) : 300;
  size_t zip_mib = argc > 2 ? std::stoul(argv[2]) : 200;
  std::string tmpl = (stdfs::temp_directory_path() / "vantrel-bench-skills-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name from here on.
  if (!mkdtemp(tmpl.data())) return 1;
  stdfs::path root = tmpl;
  ::setenv("VANTREL_APP_DIR", (root / "app").c_str(), 1);
  // Comes after the variable is set and before the server and its routes exist, so they start with
  // the temporary folder.
  ResetAppDirForTest();
  // The memory test runs first, so the ZIP test's allocations cannot blur its starting value.
  benchLogDownload(log_mb, root);
  benchExtract(zip_mib, root);
  // With an error code, a failed cleanup does not throw.
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
