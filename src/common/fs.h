// File helpers used wherever a torn write would cost the user data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::fs {

namespace stdfs = std::filesystem;

// Writes data to a uniquely named sibling temporary file, flushes it to disk,
// renames it over path and syncs the folder, so readers see the old or the
// new content, never a mix, and the new name survives a power cut. The file
// gets `mode` (0644 by default). The folder must exist.
Status AtomicWriteFile(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

// A file written under a uniquely named sibling temporary name (the one
// AtomicWriteFile uses) and renamed over its target only by Commit, for
// content streamed in rather than held whole. Dropped uncommitted, it removes
// the temporary file, so a failed write leaves the target as it was; of two
// writers of one target, the later Commit wins whole.
class AtomicFile {
 public:
  // The folder must exist. The file gets `mode` exactly.
  static Result<AtomicFile> Create(const stdfs::path& target, unsigned mode = 0644);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const stdfs::path& temp_path() const { return tmp_; }
  // Flushes the data to disk, renames it over the target and syncs the
  // folder. On failure the temporary file is gone and the target unchanged.
  Status Commit();

 private:
  AtomicFile(stdfs::path target, stdfs::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  void discard();

  stdfs::path target_, tmp_;
  int fd_ = -1;
};

// The process id in a name this program gives a temporary file beside its
// target: "<name>.<pid>.<n>.tmp" or "<name>.<pid>.<n>.<r>.tmp", possibly with
// a leading "."; nullopt for any other name.
std::optional<long> OwnTempFilePid(std::string_view name);

// Stands in for fsync(2) in AtomicWriteFile (the temporary file's data, then
// the folder), so a test can see both syncs, their order, and fail either;
// nullptr restores fsync. Set it only while no write is in flight.
using SyncFn = int (*)(int fd, const char* path);
void SetSyncForTesting(SyncFn fn);

// fsync(2) of fd (a file or folder named path), through the seam above.
int Sync(int fd, const stdfs::path& path);
// Syncs the folder holding file, so a rename into it survives a power cut.
// A file system that cannot sync folders (EINVAL) counts as done.
Status SyncFolderOf(const stdfs::path& file);

Result<std::string> ReadFile(const stdfs::path& path);
// Writes all of data to fd, going on after short and interrupted writes.
// false with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);
// Creates the folder and its missing parents with mode 0755.
Status MkdirAll(const stdfs::path& dir, unsigned mode = 0755);

}  // namespace vantrel::fs
