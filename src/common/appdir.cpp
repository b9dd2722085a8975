/*
 * Decides where the application's files live and builds the paths under that folder. The decision
 * is kept in g_app_dir behind a mutex: the first AppDir() call takes the environment value or
 * probes, and later calls return the stored string. The folder and runtime helpers ask AppDir()
 * each time, so they follow the same decision. LookPath works from PATH alone.
 */
#include "common/appdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "common/env.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/os/os.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kDirName = ".vantrel";

// Held during the probe too, so callers racing on the first call get one answer. It isn't
// recursive: nothing run under it may call AppDir().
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
    // O_EXCL refuses an existing name, so the probe can't open, and then delete, somebody else's
    // file. A name already taken leads to another random one, up to four tries in all; any other
    // error means not writable.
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
    // Resolves symbolic links, so a program started through a link gets the folder beside the real
    // file. If that fails, the path is used as given.
    stdfs::path exe = stdfs::canonical(*executable, ec);
    if (ec) exe = *executable;
    stdfs::path dir = exe.parent_path() / kDirName;
    // The folder must exist before a file can be tried in it.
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

namespace {
bool isExecutableFile(const stdfs::path& p) {
  std::error_code ec;
  // The file type is checked because folders commonly pass the X_OK test as well.
  return stdfs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string RuntimeBinPath(const std::string& name) {
#ifdef _WIN32
  const std::string file = name + ".exe";
#else
  const std::string& file = name;
#endif
  return (stdfs::path(AppDir()) / "runtime" / "bin" / file).string();
}

std::string RuntimeBinFile(const std::string& name) {
  std::string candidate = RuntimeBinPath(name);
  return isExecutableFile(candidate) ? candidate : "";
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const auto& dir : text::Split(path, ":")) {
    // An empty PATH element, as in "/bin::/usr/bin", means the current folder.
    stdfs::path p = stdfs::path(dir.empty() ? "." : dir) / name;
    if (isExecutableFile(p)) return p.string();
  }
  return "";
}

}  // namespace vantrel
