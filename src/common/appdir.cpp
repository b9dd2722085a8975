#include "common/appdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "common/env.h"
#include "common/fs.h"
#include "platform/os/os.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kDirName = ".vantrel";

std::mutex g_mu;
std::optional<std::string> g_app_dir;

std::string joinClean(const std::string& base, const char* name) {
  return (stdfs::path(base) / name).lexically_normal().string();
}

}  // namespace

namespace detail {

bool IsWritable(const std::string& dir) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> dist;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string probe =
        (stdfs::path(dir) / (".vantrel-write-test-" + std::to_string(dist(rd)))).string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }
  return false;
}

std::string ProbeAppDir(const std::optional<std::string>& executable,
                        const std::optional<std::string>& home) {
  if (executable && !executable->empty()) {
    std::error_code ec;
    stdfs::path exe = stdfs::canonical(*executable, ec);
    if (ec) exe = *executable;
    stdfs::path dir = exe.parent_path() / kDirName;
    if (fs::MkdirAll(dir) && IsWritable(dir.string())) return dir.string();
  }
  if (home && !home->empty()) return (stdfs::path(*home) / kDirName).string();
  return kDirName;
}

}  // namespace detail

std::string AppDir() {
  std::lock_guard lock(g_mu);
  if (!g_app_dir) {
    std::string fromEnv = env::Get("VANTREL_APP_DIR");
    g_app_dir = !fromEnv.empty() ? fromEnv
                                 : detail::ProbeAppDir(platform::os::ExecutablePath(),
                                                       platform::os::HomeDir());
  }
  return *g_app_dir;
}

std::string WorkspaceDir() { return joinClean(AppDir(), "workspace"); }
std::string SessionsDir() { return joinClean(AppDir(), "sessions"); }
std::string SchedulerDir() { return joinClean(AppDir(), "scheduler"); }

void ResetAppDirForTest() {
  std::lock_guard lock(g_mu);
  g_app_dir.reset();
}

}  // namespace vantrel
