#include "platform/archive/zip_extract.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/dl/libarchive.h"

namespace vantrel::platform::archive {

namespace {
namespace extract {

namespace stdfs = std::filesystem;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string libError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

Error illegalPath(std::string_view name) { return Error(fmt::format("非法路径: {}", name)); }

// The entry's name as components below the destination, after a lexical
// clean; nullopt for a name that is absolute, carries a drive, climbs out or
// names the destination itself. Backslashes count as separators: archives
// made on Windows use them.
std::optional<std::vector<std::string>> relativeParts(std::string name) {
  for (char& ch : name) {
    if (ch == '\\') ch = '/';
  }
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Creates dest/parts[0..n) one level at a time, never through a link, so an
// earlier entry can't redirect a later one.
Status makeDirs(const stdfs::path& dest, const std::vector<std::string>& parts, size_t n,
                std::string_view name) {
  stdfs::path at = dest;
  for (size_t i = 0; i < n; ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return tl::unexpected(illegalPath(name));
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(fmt::format("create folder {}: not a folder", at.string()));
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("create folder {}: {}", at.string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace extract
}  // namespace

Status ExtractZip(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                  const ExtractOptions& options) {
  using namespace extract;
  if (auto loaded = platform::dl::libarchive.Load(); !loaded) {
    return FailWrap("打开 zip 失败", loaded.error());
  }
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("打开 zip 失败: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return Fail("打开 zip 失败: " + libError(a.get()));
  }
  if (auto st = fs::MkdirAll(dest); !st) return st;

  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Fail((entries == 0 ? "打开 zip 失败: " : "读取 zip 失败: ") + libError(a.get()));
    }
    if (++entries > options.max_entries) {
      return Fail(fmt::format("zip 条目超过上限 ({})", options.max_entries));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = relativeParts(name);
    if (!parts) return tl::unexpected(illegalPath(name));

    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto st = makeDirs(dest, *parts, parts->size(), name); !st) return st;
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK) {
      return Fail(fmt::format("不支持的 zip 条目类型: {}", name));
    }
    if (auto st = makeDirs(dest, *parts, parts->size() - 1, name); !st) return st;

    stdfs::path target = dest;
    for (const auto& p : *parts) target /= p;
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    FdCloser out{
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0)
      return Fail(fmt::format("create {}: {}", target.string(), std::strerror(errno)));
    ::fchmod(out.fd, mode);

    auto put = [&](std::string_view bytes) -> Status {
      written += bytes.size();
      if (written > options.max_bytes) {
        return Fail(fmt::format("解压内容超过上限 ({} 字节)", options.max_bytes));
      }
      if (!fs::WriteAll(out.fd, bytes)) {
        return Fail(fmt::format("write {}: {}", target.string(), std::strerror(errno)));
      }
      return {};
    };
    if (type == AE_IFLNK) {
      // The link is not made: the file holds what the link would point to.
      const char* link = archive_entry_symlink(entry);
      if (auto st = put(link ? link : ""); !st) return st;
    }
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail(fmt::format("解压 {} 失败: {}", name, libError(a.get())));
      if (auto st = put(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    }
  }
  return {};
}

}  // namespace vantrel::platform::archive
