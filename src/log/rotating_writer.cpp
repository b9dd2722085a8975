/*
 * Appends log entries to one file and, when the next entry would exceed the size limit, renames
 * that file to a UTC-stamped backup and starts a new one. Writers run under mu_, which covers the
 * descriptor and the byte count. Opening and rotating raise a flag for the clean-up thread, which
 * deletes surplus or old backups and can compress the rest. That thread learns about backups only
 * from the directory, by parsing the stamps in their names, so stamp and parseStamp must agree.
 */
#include "log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/thread_name.h"

namespace vantrel::log {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

Error errnoError(std::string_view what, const std::string& path) {
  return Error(kIO, fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// "2026-03-01T08-15-30.250" in UTC.
std::string stamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Before 1970 the remainder is negative: -250 ms becomes second -1 and 750 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03d}", buf, millis);
}

std::optional<Clock::time_point> parseStamp(std::string_view s) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
      se = num(17, 2), ms = num(20, 3);
  // num returns -1 for a non-digit, which fails these tests. Second 60 is let through, and timegm
  // carries a day such as 31 February over into March.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 60 || ms < 0) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t secs = timegm(&tm);
  return Clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

struct NameParts {
  std::string dir, prefix, ext;  // "<dir>", "vantrel-", ".log"
};

NameParts split(const std::string& path) {
  stdfs::path p(path);
  NameParts parts;
  parts.dir = p.parent_path().string();
  if (parts.dir.empty()) parts.dir = ".";
  parts.ext = p.extension().string();
  parts.prefix = p.stem().string() + "-";
  return parts;
}

// Compresses src to dst (written beside it first, then renamed), then
// removes src. On failure src stays and dst is removed.
bool gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The name ends in .tmp, so a half-written file is not taken for a backup by cleanupOnce.
  std::string tmp = dst + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wbe");  // "e": close-on-exec
  if (out == nullptr) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes what is still buffered, so a full disk may show up only here.
  if (gzclose(out) != Z_OK) ok = false;
  if (ok) ::chmod(tmp.c_str(), 0644);
  // src is removed only after the rename. Should the process end in between, both files remain and
  // the next clean-up treats them as one backup.
  if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  // Started last, because the thread uses options_, including the clock set above.
  cleanup_thread_ = std::jthread([this](std::stop_token st) {
    SetThreadName("~log-cleanup");
    cleanupLoop(st);
  });
}

RotatingWriter::~RotatingWriter() {
  // Wakes the waiting thread. A clean-up already requested still runs before the join returns.
  cleanup_thread_.request_stop();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::BackupName(const std::string& path, Clock::time_point t) {
  NameParts parts = split(path);
  return (stdfs::path(parts.dir) / (parts.prefix + stamp(t) + parts.ext)).string();
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Checked before opening or rotating, so an entry that can never fit changes nothing.
  if (static_cast<int64_t>(data.size()) > options_.max_size) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", data.size(),
                            options_.max_size));
  }
  // fd_ is also negative after a failed reopen, so the next entry tries again. With a limit of 100
  // and 90 bytes written, 10 more still fit and 11 rotate.
  if (fd_ < 0) {
    TRY(openLocked(data.size()));
  } else if (size_ + static_cast<int64_t>(data.size()) > options_.max_size) {
    TRY(rotateLocked());
  }
  if (!fs::WriteAll(fd_, data)) return Fail(errnoError("write", options_.path));
  size_ += static_cast<int64_t>(data.size());
  return {};
}

Status RotatingWriter::openLocked(size_t incoming) {
  TRY(fs::MkdirAll(stdfs::path(options_.path).parent_path().empty()
                       ? stdfs::path(".")
                       : stdfs::path(options_.path).parent_path()));
  // Asked for on opening too, so backups from an earlier run are handled without waiting for a
  // rotation.
  requestCleanup();
  struct stat st{};
  if (::stat(options_.path.c_str(), &st) == 0 &&
      st.st_size + static_cast<int64_t>(incoming) > options_.max_size) {
    return rotateLocked();
  }
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(errnoError("open", options_.path));
  // Entries are appended, so bytes already in the file count towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return {};
}

Status RotatingWriter::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Two rotations within one millisecond must not overwrite each other's
  // file: step the stamp until the name is free.
  Clock::time_point t = options_.now();
  std::string backup = BackupName(options_.path, t);
  std::error_code ec;
  // A backup may already be compressed, so both names must be free.
  while (stdfs::exists(backup, ec) || stdfs::exists(backup + ".gz", ec)) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(options_.path, t);
  }
  // ENOENT means there is no current file to keep; a new one is simply created.
  if (::rename(options_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    // Saved before the open below can overwrite errno.
    Error e = errnoError("rotate", options_.path);
    // Keep logging into the old file rather than losing entries.
    fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st{};
    size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? st.st_size : 0;
    if (fd_ < 0) return Fail(std::move(e));
    // The file may now grow past the limit; size_ stays large, so the next write tries to rotate
    // again.
    return {};
  }
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(errnoError("open", options_.path));
  size_ = 0;
  requestCleanup();
  return {};
}

void RotatingWriter::requestCleanup() {
  {
    // Set under the lock, so a waiter cannot miss it between its check and its sleep.
    std::lock_guard lock(cleanup_mu_);
    cleanup_pending_ = true;
  }
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [&] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::cleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    if (!cleanup_cv_.wait(lock, stop, [&] { return cleanup_pending_; })) return;
    // Cleared before the work, so a request that arrives during cleanupOnce leads to another
    // round.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::cleanupOnce() {
  NameParts parts = split(options_.path);
  struct Backup {
    Clock::time_point time;
    std::string plain;  // path without .gz
    bool has_plain = false;
    bool has_gz = false;
  };
  // Keyed by the plain name, so a backup present both plain and as .gz takes one place.
  std::map<std::string, Backup> byName;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(parts.dir, ec)) {
    std::string name = entry.path().filename().string();
    bool gz = name.ends_with(parts.ext + ".gz");
    if (!name.starts_with(parts.prefix) || !(gz || name.ends_with(parts.ext))) continue;
    std::string plain = gz ? name.substr(0, name.size() - 3) : name;
    std::string_view middle(plain);
    middle.remove_prefix(parts.prefix.size());
    if (middle.size() < parts.ext.size()) continue;
    middle.remove_suffix(parts.ext.size());
    auto t = parseStamp(middle);
    if (!t) continue;
    Backup& b = byName[plain];
    b.time = *t;
    b.plain = (stdfs::path(parts.dir) / plain).string();
    (gz ? b.has_gz : b.has_plain) = true;
  }
  std::vector<Backup> backups;
  for (auto& [_, b] : byName) backups.push_back(b);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  auto remove = [&](const Backup& b) {
    if (b.has_plain) stdfs::remove(b.plain, ec);
    if (b.has_gz) stdfs::remove(b.plain + ".gz", ec);
  };
  std::vector<Backup> keep;
  for (size_t i = 0; i < backups.size(); ++i) {
    // Newest come first: with a limit of 30 and 40 backups, indexes 30 to 39 go. A limit of 0
    // keeps them regardless of number.
    if (options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups)) {
      remove(backups[i]);
    } else {
      keep.push_back(backups[i]);
    }
  }
  if (options_.max_age.count() > 0) {
    // Runs on the clean-up thread while a rotation may read the same clock, so options_.now must
    // bear concurrent calls.
    Clock::time_point cutoff = options_.now() - options_.max_age;
    std::vector<Backup> young;
    for (const auto& b : keep) {
      if (b.time < cutoff) {
        remove(b);
      } else {
        young.push_back(b);
      }
    }
    keep = std::move(young);
  }
  if (options_.compress) {
    for (const auto& b : keep) {
      // The result is ignored: on failure the plain file stays and the next clean-up tries again.
      if (b.has_plain) gzipFile(b.plain, b.plain + ".gz");
    }
  }
}

}  // namespace vantrel::log
