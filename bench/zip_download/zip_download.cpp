// A folder downloaded as a zip from the backend, beside `zip -qr` of the same
// folder: wall time, MB/s and peak resident memory. The backend streams the
// archive while it walks, so its memory should stay flat whatever the size.
//
//   bench_zip_download [MiB of files, default 2048]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/appdir.h"
#include "config/config.h"
#include "platform/process/process.h"
#include "server/engine/server.h"
#include "server/router.h"
#include "testing/app_dir.h"
#include "testing/free_port.h"
#include "testing/proc_status.h"

using namespace vantrel;
namespace stdfs = std::filesystem;
namespace process = vantrel::platform::process;

namespace {

// Half the files are text (deflate shrinks them), half noise (it cannot).
void generateTree(const stdfs::path& root, int64_t total_mib) {
  constexpr int64_t kFileMiB = 8;
  // The draw below takes x % 12, so that divisor has to follow the number of words here.
  static const char* kWords[] = {"alpha ",  "workspace ", "share ", "link ", "zip ", "stream ",
                                 "folder ", "file ",      "agent ", "tool ", "\n",   "deflate "};
  std::string block(1 << 20, '\0');
  // A fixed seed gives the same files on each run. It must not be zero: the shifts and xors below
  // would then yield zero for ever.
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i * kFileMiB < total_mib; ++i) {
    // 16 and 5 share no factor, so the files spread over 80 folders before one repeats: file 80
    // joins file 0 in d0/e0.
    stdfs::path dir = root / ("d" + std::to_string(i % 16)) / ("e" + std::to_string(i % 5));
    stdfs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt")),
                      std::ios::binary);
    for (int64_t m = 0; m < kFileMiB; ++m) {
      size_t n = 0;
      while (n < block.size()) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        if (i % 2) {
          // Each draw gives eight bytes of noise, lowest byte first.
          for (int b = 0; b < 8 && n < block.size(); ++b)
            block[n++] = static_cast<char>(x >> (8 * b));
        } else {
          // A word that meets the end of the block is cut there, so each block is exactly 1 MiB.
          for (const char* w = kWords[x % 12]; *w && n < block.size(); ++w) block[n++] = *w;
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::stoll(argv[1]) : 2048;
  server::engine::SetReleaseMode(true);
  vantrel::testing::TempAppDir app;
  if (!app.Open("bench-zip")) return 1;
  // The tree lies directly in the workspace, so path=tree in the request and "tree" in the zip
  // command name the same folder.
  stdfs::path tree = stdfs::path(WorkspaceDir()) / "tree";
  generateTree(tree, mib);
  std::printf("tree: %lld MiB in %s\n", static_cast<long long>(mib), tree.c_str());

  int port = vantrel::testing::FreeLoopbackPort();
  server::api::AccessOptions access;
  access.port = port;
  auto e = server::Init(access, config::Get());
  if (!e) return 1;
  server::engine::Server srv(*e);
  if (!srv.Listen("127.0.0.1", port)) return 1;
  // The download is requested from this same thread, so Serve has to return while the server goes
  // on answering.
  srv.Serve();

  // The peak is counted from here: the tree's generation is not the server's.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The server runs in this process, so its own status file shows the server's memory; curl is a
  // separate process and stays out of it.
  long rss_before = testing::StatusKiB("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  // The archive is thrown away and -w prints only its size, so standard output is a bare number
  // for stod below.
  auto got = process::Run(Context::Background(),
                          {.argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                                    "http://127.0.0.1:" + std::to_string(port) +
                                        "/api/vantrel/files/download?path=tree"}});
  double ours = seconds(start);
  // Read before zip starts, so the figure covers the download alone.
  long peak = testing::StatusKiB("VmHWM:");
  if (!got || !got->status.Success()) {
    std::fprintf(stderr, "download failed: %s\n", got ? got->stderr_text.c_str() : "");
    return 1;
  }
  double zip_bytes = std::stod(got->stdout_text);

  start = std::chrono::steady_clock::now();
  // zip writes the archive to standard output and the shell drops it, so neither side pays for
  // storing it.
  auto zip = process::Run(
      Context::Background(),
      {.argv = {"/bin/sh", "-c", "zip -qr - tree > /dev/null"}, .dir = WorkspaceDir()});
  double theirs = seconds(start);
  rusage ru{};
  // For children, ru_maxrss is the largest single process waited for so far, not a sum. curl has
  // ended by now and counts too, hence "a child" in the printed line.
  getrusage(RUSAGE_CHILDREN, &ru);
  (void)srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!zip || !zip->status.Success()) {
    std::fprintf(stderr, "zip -qr failed (is zip installed?)\n");
    return 1;
  }

  // Both rates are over the size of the files, not of the archive: 2048 MiB is 2147.5 MB, so 10 s
  // gives 214.7 MB/s.
  double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
  std::printf(
      "backend zip download: %.1f s, %.1f MB/s of files, archive %.1f MB, "
      "peak RSS %.1f MB (%.1f MB before the download)\n",
      ours, mb / ours, zip_bytes / 1e6, peak / 1024.0, rss_before / 1024.0);
  std::printf("zip -qr:              %.1f s, %.1f MB/s of files, peak RSS of a child %.1f MB\n",
              theirs, mb / theirs, ru.ru_maxrss / 1024.0);
  // Below 1 the backend was faster; 12 s against 10 s prints 1.20.
  std::printf("time ratio backend / zip -qr: %.2f\n", ours / theirs);
  return 0;
}
