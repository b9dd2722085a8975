#include "lifecycle/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/fs.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/process/process.h"

namespace vantrel::lifecycle {

namespace {

std::mutex g_mu;
int g_fd = -1;
std::string g_dir;

// The folder as one spelling, so "a/" and "a" are the same folder.
std::string canonicalDir(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(dir, ec);
  return ec ? std::filesystem::path(dir).lexically_normal().string() : p.string();
}

void unlockLocked() {
  if (g_fd >= 0) {
    (void)platform::process::RecordChildrenIn("");
    ::close(g_fd);  // closing the only descriptor drops the flock
  }
  g_fd = -1;
  g_dir.clear();
}

// The folder is ours alone now: what the last backend on it started and left
// running when it was killed goes before this one starts anything, and this
// one's children are noted in turn.
void takeOverChildren(const std::string& dir) {
  std::string notes = (std::filesystem::path(dir) / kChildrenFolder).string();
  if (int ended = platform::process::EndRecordedChildren(notes); ended > 0) {
    log::Printf("[lifecycle] ended {} processes left running by an earlier backend", ended);
  }
  if (auto st = platform::process::RecordChildrenIn(notes); !st) {
    log::Printf("[lifecycle] noting child processes: {}", st.error());
  }
}

}  // namespace

Status LockAppDir(const std::string& dir) {
  std::lock_guard lock(g_mu);
  TRY(fs::MkdirAll(dir));
  std::string key = canonicalDir(dir);
  if (g_fd >= 0 && g_dir == key) return Ok();
  unlockLocked();

  std::string path = (std::filesystem::path(dir) / kInstanceLockFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", text::Quote(path), std::strerror(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      std::string pid = n > 0 ? std::string(text::TrimSpace(std::string_view(buf, n))) : "";
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
        holder = fmt::format(" (pid {})", pid);
      }
    }
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(kAlreadyRunning,
                  fmt::format("the application folder {} is in use by another running "
                              "instance{}: stop it first or set VANTREL_APP_DIR to another folder",
                              text::Quote(dir), holder));
    }
    return Fail(fmt::format("lock {}: {}", text::Quote(path), std::strerror(err)));
  }
  // The holder's process id, for the message a second instance shows.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Without it only the message lacks the id; the lock itself holds.
  if (::ftruncate(fd, 0) == 0) (void)fs::WriteAll(fd, pid);
  g_fd = fd;
  g_dir = key;
  takeOverChildren(dir);
  return Ok();
}

bool HoldsAppDir(const std::string& dir) {
  std::lock_guard lock(g_mu);
  return g_fd >= 0 && g_dir == canonicalDir(dir);
}

void UnlockAppDir() {
  std::lock_guard lock(g_mu);
  unlockLocked();
}

}  // namespace vantrel::lifecycle
