/*
 * Creates body files that have no name in the file system and copies byte ranges out of them.
 * Opening tries an unnamed file first and falls back to a named one that is unlinked at once, so
 * the storage goes away when the last descriptor closes. Copying starts in the kernel and moves to
 * a user-space buffer where that is refused. Both copy paths read at explicit offsets, leaving the
 * source's file position alone, and append at the target's current position.
 */
#include "server/engine/spool_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/engine/engine.h"

namespace vantrel::server::engine {

SpooledBody::~SpooledBody() {
  if (fd >= 0) ::close(fd);
}

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

namespace detail {

Result<int> OpenNamedSpoolFile(const std::string& dir) {
  // mkostemp overwrites the X's in place, so this must be a writable string; unlink then uses the
  // resulting name.
  std::string name = dir + "/vantrel-body-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("create body file in {}: {}", dir, errnoText(errno)));
  // Nameless from here on, as an O_TMPFILE file would be.
  if (::unlink(name.c_str()) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("create body file in {}: {}", dir, errnoText(err)));
  }
  return fd;
}

Status CopyWithReadWrite(int from, uint64_t offset, uint64_t length, int to) {
  // Capped at 1 MiB: a 2.5 MiB range needs at least three reads.
  std::vector<char> buf(std::min<uint64_t>(length, 1 << 20));
  while (length > 0) {
    ssize_t n = ::pread(from, buf.data(), std::min<uint64_t>(length, buf.size()),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read body file: {}", errnoText(errno)));
    if (n == 0) return Fail("read body file: unexpected end");
    // write may accept fewer bytes than asked, so loop until this chunk is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(fmt::format("write: {}", errnoText(errno)));
      done += w;
    }
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return Ok();
}

}  // namespace detail

Result<int> OpenSpoolFile(const std::string& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
    // Refused by the file system (or an older kernel): a named file instead.
#endif
  return detail::OpenNamedSpoolFile(dir);
}

std::string DefaultSpoolDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls through to /tmp.
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

Status CopyFileRange(int from, uint64_t offset, uint64_t length, int to) {
  auto in_off = static_cast<off_t>(offset);
  while (length > 0) {
    // Advances in_off and the target's position by n, so after a partial copy the fallback resumes
    // at the right place in both files.
    ssize_t n = ::copy_file_range(from, &in_off, to, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Not between these files (another file system, an old kernel): copy
      // through a buffer, from where the kernel stopped.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        return detail::CopyWithReadWrite(from, static_cast<uint64_t>(in_off), length, to);
      }
      return Fail(fmt::format("copy body file: {}", errnoText(errno)));
    }
    if (n == 0) return Fail("copy body file: unexpected end");
    length -= static_cast<uint64_t>(n);
  }
  return Ok();
}

}  // namespace vantrel::server::engine
