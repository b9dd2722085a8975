// File helpers used wherever a torn write would cost the user data.
#pragma once

#include <filesystem>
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
