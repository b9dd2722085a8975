// Installing the Go SDK from a download host on loopback (download, SHA-256,
// extraction, the version check and the settings), beside `curl -s -o`,
// `sha256sum` and `tar -xzf` of the same archive: wall time of each and the
// installer's growth of resident memory. The archive is packed from the
// system's Go tree (Debian's golang-go) the way the release lays it out.
//
//   bench_go_install [Go tree, default the newest /usr/lib/go-*]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bootstrap/console/console.h"
#include "bootstrap/go.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "platform/process/process.h"
#include "testing/loopback_http_server.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

using namespace vantrel;
namespace stdfs = std::filesystem;
namespace process = vantrel::platform::process;

namespace {

// Packs a Go tree into one gzip archive, serves it from a loopback host inside this process, and
// times the same job done twice: by curl, sha256sum and tar as child processes, then by the
// installer called in process. The archive's sum, taken right after packing, becomes the checksum
// the installer is given, and that and the environment are set before Install is called. The
// memory figures are this process's own, so the children's memory is not in them.
double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Waits for the command and turns both kinds of failure, one that could not be run and one that
// ended badly, into false with the message on standard error. out is written only on success.
bool run(std::vector<std::string> argv, std::string* out = nullptr) {
  auto r = process::Run(Context::Background(), {.argv = std::move(argv)});
  if (!r || !r->status.Success()) {
    std::fprintf(stderr, "%s\n", r ? r->stderr_text.c_str() : r.error().Message().c_str());
    return false;
  }
  if (out) *out = r->stdout_text;
  return true;
}

// Paths are compared as text, so go-1.22 beats go-1.21, and the empty starting path loses to the
// first match. If /usr/lib cannot be opened, ec takes the error, the loop has nothing to visit and
// main gets an empty path.
stdfs::path newestGoTree() {
  stdfs::path best;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/usr/lib", ec)) {
    if (e.path().filename().string().starts_with("go-") && stdfs::exists(e.path() / "bin/go") &&
        e.path() > best) {
      best = e.path();
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path tree = argc > 1 ? stdfs::path(argv[1]) : newestGoTree();
  if (tree.empty()) {
    std::fprintf(stderr, "no Go tree (install golang-go)\n");
    return 1;
  }
  bootstrap::console::SetQuiet(true);
  testing::TempDir tmp("bench-go-install");
  auto archive = tmp / "sdk.tar.gz";
  // -h and --hard-dereference store linked files as full copies, so the archive does not lean on
  // files outside the tree. The transform turns ./bin/go into go/bin/go.
  if (!run({"tar", "-C", tree.string(), "-h", "--hard-dereference", "--exclude=./test",
            "--exclude=./misc", "--exclude=./api", "--exclude=./src/cmd", "--transform",
            "s,^\\.,go,", "-I", "gzip -1", "-cf", archive.string(), "."})) {
    return 1;
  }
  std::string sum;
  if (!run({"sha256sum", archive.string()}, &sum)) return 1;
  const auto size = stdfs::file_size(archive);
  std::printf("archive: %.1f MB from %s\n", static_cast<double>(size) / 1e6, tree.c_str());

  // The host streams the file from disk, so its memory stays out of the figure.
  const std::string name = bootstrap::GoArchiveName();
  testing::LoopbackHTTPServer host([&](const testing::RawRequest& req, testing::RawConn& conn) {
    if (req.target != "/golang/" + name) {
      return conn.Write(testing::LoopbackHTTPServer::Reply(404, ""));
    }
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                         std::to_string(size) + "\r\n\r\n");
    std::string buf(1 << 20, '\0');
    // Ends at the end of the file, on a read error or after a failed write, with at most 1 MiB of
    // the archive in memory.
    for (ssize_t n; ok && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      ok = conn.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return ok;
  });
  const std::string url = host.URL() + "/golang/" + name;

  // Theirs.
  auto t = std::chrono::steady_clock::now();
  if (!run({"curl", "-s", "-o", (tmp / "curl.tar.gz").string(), url})) return 1;
  double curl = since(t);
  t = std::chrono::steady_clock::now();
  if (!run({"sha256sum", (tmp / "curl.tar.gz").string()})) return 1;
  double sha = since(t);
  // tar -C needs an existing folder; it is made before the clock starts.
  stdfs::create_directories(tmp / "tar");
  t = std::chrono::steady_clock::now();
  if (!run({"tar", "-xzf", (tmp / "curl.tar.gz").string(), "-C", (tmp / "tar").string()})) return 1;
  double untar = since(t);
  stdfs::remove_all(tmp / "tar");
  stdfs::remove(tmp / "curl.tar.gz");

  // Ours.
  ::setenv("VANTREL_APP_DIR", (tmp / "app").c_str(), 1);
  ResetAppDirForTest();
  ::setenv("VANTREL_GO_MIRROR_HOST", host.URL().c_str(), 1);
  // sha256sum prints the digest and then the file name, so the first 64 characters are the 32
  // bytes in hex.
  bootstrap::SetGoArchiveChecksumsForTest(
      std::map<std::string, std::string>{{name, sum.substr(0, 64)}});
  long rss_before = testing::StatusKiB("VmRSS:");
  t = std::chrono::steady_clock::now();
  auto st = bootstrap::GoInitializer().Install(bootstrap::GetRuntimeDir());
  double ours = since(t);
  // The kernel's high-water mark covers the whole life of the process, not the install alone. With
  // 20480 KiB before and a peak of 51200 KiB the growth prints as 30.0 MiB.
  long hwm = testing::StatusKiB("VmHWM:");
  if (!st) {
    std::fprintf(stderr, "install failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  // The peers ran one after another, so their times add up: 0.5 + 0.3 + 2.2 = 3.0 s, against which
  // an install of 2.4 s prints a ratio of 0.80.
  double theirs = curl + sha + untar;
  std::printf("curl -s -o %.2f s + sha256sum %.2f s + tar -xzf %.2f s = %.2f s\n", curl, sha, untar,
              theirs);
  std::printf("installer (download, SHA-256, extraction, go version, go env -w): %.2f s\n", ours);
  std::printf("time ratio installer / their sum: %.2f\n", ours / theirs);
  std::printf("installer RSS growth: %.1f MiB (peak %.1f MiB, before %.1f MiB)\n",
              static_cast<double>(hwm - rss_before) / 1024.0, static_cast<double>(hwm) / 1024.0,
              static_cast<double>(rss_before) / 1024.0);
  return 0;
}
