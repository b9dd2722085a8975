/*
 * Reads whole files, creates folder chains and replaces files by rename, so a reader opening the
 * target finds the old contents or the new. A replacement is written to a temporary file beside
 * the target, synced, renamed over it, and then the folder is synced. AtomicFile owns the
 * temporary file while fd_ is not negative, and destroying it in that state closes and removes the
 * file.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace vantrel::fs {
namespace {

Error errnoError(std::string_view what, const stdfs::path& path) {
  // Copied first, since building the message may change errno. Callers build the error before
  // close() or unlink() for the same reason.
  int e = errno;
  return Error(kIO, std::string(what) + " " + path.string() + ": " + std::strerror(e));
}

// The pid has to stay the first number, because OwnTempFilePid reads it back from there.
std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() % 1000000);
}

std::atomic<SyncFn> sync_override{nullptr};

}  // namespace

// A replacement function must follow fsync's convention, returning 0 or else setting errno,
// because callers build their errors from errno.
int Sync(int fd, const stdfs::path& path) {
  SyncFn fn = sync_override.load();
  return fn ? fn(fd, path.c_str()) : ::fsync(fd);
}

// A rename is durable only once its folder is synced.
Status SyncFolderOf(const stdfs::path& file) {
  stdfs::path folder = file.parent_path();
  // A bare name such as notes.txt has no parent path, and its folder is the current one.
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

// write() may take just part of the data, so the loop goes on with the rest. On false, errno is
// still that of the failed write and some bytes may already be in the file.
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

Result<AtomicFile> AtomicFile::Create(const stdfs::path& target, unsigned mode) {
  // The temporary name extends the target's, which keeps both in one folder, as a rename can't
  // cross file systems.
  stdfs::path tmp = target;
  tmp += "." + uniqueSuffix() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return Fail(errnoError("create", tmp));
  AtomicFile f(target, std::move(tmp), fd);
  // open() applies the umask; set the exact mode asked for.
  if (::fchmod(fd, mode) != 0) {
    Error e = errnoError("chmod", f.tmp_);
    f.discard();
    return Fail(std::move(e));
  }
  return f;
}

// Taking fd_ and leaving -1 makes the source's destructor do nothing; otherwise it would remove
// the file that now belongs here.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    discard();
    target_ = std::move(o.target_);
    tmp_ = std::move(o.tmp_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(Error(kIO, "commit " + target_.string() + ": already done"));
  if (Sync(fd_, tmp_) != 0) {
    Error e = errnoError("sync", tmp_);
    discard();
    return Fail(std::move(e));
  }
  // Ownership ends before close(), so discard() won't close the descriptor a second time. From
  // here on each failing step has to unlink the temporary file itself.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    Error e = errnoError("close", tmp_);
    ::unlink(tmp_.c_str());
    return Fail(std::move(e));
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    Error e = errnoError("rename", target_);
    ::unlink(tmp_.c_str());
    return Fail(std::move(e));
  }
  // An error from this step comes after the rename, so the target already has the new contents.
  return SyncFolderOf(target_);
}

Status AtomicWriteFile(const stdfs::path& path, std::string_view data, unsigned mode) {
  ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path, mode));
  // Returning early destroys f, which removes the partly written file.
  if (!WriteAll(f.fd(), data)) return Fail(errnoError("write", f.temp_path()));
  return f.Commit();
}

std::optional<long> OwnTempFilePid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  name.remove_suffix(kSuffix.size());
  // Two or three runs of digits, each after a ".", end the name; the
  // earliest of them is the pid. A target name that itself ends in ".<digits>"
  // makes a two-run name read as three: such a pid is then wrong, and at worst
  // a dead writer's file is kept.
  std::string_view runs[3];
  size_t n = 0, end = name.size();
  while (n < 3) {
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == end || start < 2 || name[start - 1] != '.') break;
    runs[n++] = name.substr(start, end - start);
    end = start - 1;
  }
  // For a.json.12.0.345.tmp the runs are 345, 0 and 12, so the pid is 12. The limit of nine digits
  // keeps std::stol within range.
  if (n < 2 || runs[n - 1].size() > 9) return std::nullopt;
  return std::stol(std::string(runs[n - 1]));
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
  // The size is just a first guess for the buffer; the loop reads until read() returns 0, so a
  // file that reports size 0 or grows meanwhile is still read to its end.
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
    // EEXIST is accepted because another process may create the folder between the check and this
    // call.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(errnoError("mkdir", partial));
    }
  }
  return {};
}

}  // namespace vantrel::fs
