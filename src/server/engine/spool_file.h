// Unnamed temporary files for request bodies that go to disk, and the copy
// out of them.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vantrel::server::engine {

// Opens an unnamed file in `dir` for reading and writing (mode 0600,
// close-on-exec): O_TMPFILE where the file system takes it, else a named file
// removed at once. Either way the folder holds no name for it, and the space
// is freed when the descriptor is closed.
Result<int> OpenSpoolFile(const std::string& dir);

// The folder spooled bodies go to when the server options name none: TMPDIR
// when set, else /tmp.
std::string DefaultSpoolDir();

// Copies `length` bytes at `offset` of `from` to the current position of
// `to` without holding them in memory (copy_file_range, or a bounded
// pread/write loop where the kernel refuses). Fails on a short copy.
Status CopyFileRange(int from, uint64_t offset, uint64_t length, int to);

namespace detail {
// The fallback of OpenSpoolFile: mkostemp, then unlink.
Result<int> OpenNamedSpoolFile(const std::string& dir);
// CopyFileRange without copy_file_range.
Status CopyWithReadWrite(int from, uint64_t offset, uint64_t length, int to);
}  // namespace detail

}  // namespace vantrel::server::engine
