/*
 * Finds the Markdown pages of a wiki, reads files piece by piece and answers whether one path lies
 * inside another. The walk recurses folder by folder and only marks links; whether a link leads
 * out of a root is for resolvesInside to tell, which resolves both paths and compares them with
 * within.
 */
#include "wiki/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.h"

namespace vantrel::wiki {

namespace {

namespace stdfs = std::filesystem;

Error walkError(const std::error_code& ec, const stdfs::path& p) {
  std::string msg = fmt::format("{}: {}", p.string(), ec.message());
  if (ec == std::errc::no_such_file_or_directory) return Error(kNotFound, std::move(msg));
  return Error(kIO, std::move(msg));
}

Status walkDir(const stdfs::path& dir, const std::string& rel, std::vector<PageFile>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return Fail(walkError(ec, dir));
  std::vector<stdfs::directory_entry> entries;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up after it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(walkError(ec, dir));
  // Directory order is unspecified, so sorting makes results repeatable. Bytes decide: "B.md"
  // comes before "a.md".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string child = rel.empty() ? name : rel + "/" + name;
    // Looks at the link itself, so a linked folder is never entered and cannot cause a cycle.
    auto st = e.symlink_status(ec);
    if (ec) return Fail(walkError(ec, e.path()));
    if (stdfs::is_directory(st)) {
      TRY(walkDir(e.path(), child, out));
      continue;
    }
    if (!text::EndsWith(text::ToLower(name), ".md")) continue;
    if (stdfs::is_symlink(st)) {
      // A dangling link sets ec and is still listed, marked as a link.
      auto target = stdfs::status(e.path(), ec);
      // A link to a folder is not followed, and counts as no page.
      if (!ec && stdfs::is_directory(target)) continue;
      out.push_back({child, e.path(), true});
    } else if (stdfs::is_regular_file(st)) {
      out.push_back({child, e.path(), false});
    }
  }
  return Ok();
}

}  // namespace

Status walkPages(const stdfs::path& pages_dir, std::vector<PageFile>& out) {
  return walkDir(pages_dir, "", out);
}

// buf must not be empty, or the first read returns 0 and looks like end of file. The view passed
// to fn is overwritten by the next read.
Status readPieces(const stdfs::path& path, std::string& buf,
                  const std::function<void(std::string_view)>& fn) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error(kIO, fmt::format("{}: {}", path.string(), std::strerror(errno))));
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(Error(kIO, fmt::format("{}: {}", path.string(), std::strerror(err))));
    }
    if (n == 0) break;
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return Ok();
}

// Purely lexical: "a/b/../c/" gives "a/c", and "/" stays.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = stdfs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// "/a/bc" is not in "/a/b", though a text prefix would match; equal paths count as inside.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

stdfs::path resolved(const stdfs::path& p) {
  std::error_code ec;
  auto r = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool resolvesInside(const stdfs::path& file, const stdfs::path& root) {
  std::error_code ec;
  auto target = stdfs::canonical(file, ec);
  // A missing file or dangling link cannot be resolved and counts as outside.
  if (ec) return false;
  return within(target, resolved(root));
}

}  // namespace vantrel::wiki
