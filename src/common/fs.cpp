#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace vantrel::fs {
namespace {

Error errnoError(std::string_view what, const stdfs::path& path) {
  int e = errno;
  return Error(kIO, std::string(what) + " " + path.string() + ": " + std::strerror(e));
}

std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() % 1000000);
}

std::atomic<SyncFn> sync_override{nullptr};

}  // namespace

int Sync(int fd, const stdfs::path& path) {
  SyncFn fn = sync_override.load();
  return fn ? fn(fd, path.c_str()) : ::fsync(fd);
}

// A rename is durable only once its folder is synced.
Status SyncFolderOf(const stdfs::path& file) {
  stdfs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", folder));
  // Some file systems can't sync a folder (EINVAL); what they keep is theirs.
  if (Sync(fd, folder) != 0 && errno != EINVAL) {
    Error e = errnoError("sync", folder);
    ::close(fd);
    return Fail(std::move(e));
  }
  ::close(fd);
  return {};
}

void SetSyncForTesting(SyncFn fn) { sync_override.store(fn); }

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status AtomicWriteFile(const stdfs::path& path, std::string_view data, unsigned mode) {
  stdfs::path tmp = path;
  tmp += "." + uniqueSuffix() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(errnoError("create", tmp));
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // open() applies the umask; set the exact mode asked for.
  if (::fchmod(fd, mode) != 0) return cleanup(errnoError("chmod", tmp));
  if (!WriteAll(fd, data)) return cleanup(errnoError("write", tmp));
  if (Sync(fd, tmp) != 0) return cleanup(errnoError("sync", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(errnoError("close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError("rename", path);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  return SyncFolderOf(path);
}

Result<std::string> ReadFile(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = errnoError("open", path);
    if (errno == ENOENT) e = std::move(e).WithKind(kNotFound);
    return Fail(std::move(e));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  // A read that fails part way is an error, never a shorter file.
  size_t have = 0;
  while (true) {
    if (out.size() - have < 4096) out.resize(std::max<size_t>(out.capacity(), have + 65536));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("read", path);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

Status MkdirAll(const stdfs::path& dir, unsigned mode) {
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return {};
  stdfs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || stdfs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(errnoError("mkdir", partial));
    }
  }
  return {};
}

}  // namespace vantrel::fs
