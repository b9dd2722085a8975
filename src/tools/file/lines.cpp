/*
 * Reads a file whole through a descriptor and cuts its text into lines. Data goes from
 * readLimited, which enforces the size limit, to a LineScanner that walks the buffer without
 * copying it. The scanner's views point into that buffer, so it must outlive them. Callers loop on
 * Next and then ask Failed, since Next returns false both at the end and on an overlong line.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/file/file.h"
#include "tools/file/internal.h"

namespace vantrel::tools::file {

Error osError(std::string_view op, const stdfs::path& path, int err) {
  return Error(err == ENOENT ? kNotFound : kIO,
               fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

Result<std::string> readLimited(int fd, const stdfs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return tl::unexpected(osError("stat", path, errno));
  if (st.st_size > kMaxFileSize) {
    return Fail(fmt::format("文件过大 ({} bytes)，超过限制 ({} bytes)",
                            static_cast<int64_t>(st.st_size), kMaxFileSize));
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    if (got == data.size()) {
      // The file may have grown since stat; read on up to the limit.
      if (data.size() > static_cast<size_t>(kMaxFileSize)) break;
      // A full buffer doesn't prove the end of the file, only a read of 0 does. For a 10-byte file
      // the buffer grows to 4096, the next read gives 0, and the final resize cuts it back to 10.
      data.resize(std::max<size_t>(data.size() * 2, 4096));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(osError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.size() > static_cast<size_t>(kMaxFileSize)) {
    return Fail(fmt::format("文件过大 ({} bytes)，超过限制 ({} bytes)",
                            static_cast<int64_t>(data.size()), kMaxFileSize));
  }
  return data;
}

Error lineTooLong() {
  return Error(kIO, fmt::format("line too long (more than {} bytes)", kMaxLineLength));
}

bool LineScanner::Next(std::string_view* line) {
  if (pos_ >= data_.size() || failed_) return false;
  const char* base = data_.data() + pos_;
  const void* nl = std::memchr(base, '\n', data_.size() - pos_);
  size_t len = nl ? static_cast<const char*>(nl) - base : data_.size() - pos_;
  // Measured before the CR is dropped, so a CR counts towards the limit.
  if (len > kMaxLineLength) {
    failed_ = true;
    return false;
  }
  std::string_view l(base, len);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  pos_ += len + (nl ? 1 : 0);
  *line = l;
  return true;
}

Result<FileLines> splitFileLines(std::string_view data) {
  FileLines out;
  LineScanner sc(data);
  std::string_view l;
  while (sc.Next(&l)) out.lines.emplace_back(l);
  if (sc.Failed()) return tl::unexpected(lineTooLong());
  out.trailing_newline = !data.empty() && data.back() == '\n';
  return out;
}

Result<FileLines> readFileLines(const stdfs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return tl::unexpected(osError("open", path, errno));
  ASSIGN_OR_RETURN(std::string data, readLimited(fd.get(), path));
  return splitFileLines(data);
}

Result<std::pair<std::vector<std::string>, int>> linesRange(std::string_view data, int start,
                                                            int end) {
  std::vector<std::string> kept;
  LineScanner sc(data);
  std::string_view l;
  int i = 0;
  // Scans on past end because the count returned is of all lines: "a\nb\nc" with start 2 and end 2
  // gives {"b"} and 3. An overlong line outside the range therefore fails the call too.
  while (sc.Next(&l)) {
    ++i;
    if (i >= start && (end == 0 || i <= end)) kept.emplace_back(l);
  }
  if (sc.Failed()) return tl::unexpected(lineTooLong());
  return std::pair{std::move(kept), i};
}

}  // namespace vantrel::tools::file
