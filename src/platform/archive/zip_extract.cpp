/*
 * Unpacks zip and tar.gz archives through libarchive, either whole into a folder or as a single
 * executable. Both ways open the archive and then walk its entries, and the walk checks name, type
 * and entry count before a callback sees an entry. The callback must read the entry's data at
 * once, since the walk then moves on to the next header. A running byte total, owned by the
 * extraction and shared by its entries, caps what is written. Errors come back as a Status and end
 * the walk.
 */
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
#include <utility>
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

// Owns fd and closes it on every way out of the scope; -1 means there is nothing to close.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// libarchive gives null when it has recorded no error text. The string belongs to the archive, so
// it is copied here.
std::string libError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Go-style quoting of an entry name for an error text.
std::string goQuoted(std::string_view name) {
  // Only quotes and backslashes are escaped: a"b becomes "a\"b", other bytes pass as they are.
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

enum class Refusal { kUnsafe, kEscapes };

// The reason matters for the quoted style only; kShort gives one text for both.
Error illegalPath(std::string_view name, const ExtractOptions& options,
                  Refusal why = Refusal::kUnsafe) {
  if (options.path_errors == PathErrors::kShort) {
    return Error(fmt::format("非法路径: {}", name));
  }
  if (why == Refusal::kEscapes) {
    return Error("archive path escapes destination: " + goQuoted(name));
  }
  return Error("unsafe archive path " + goQuoted(name));
}

// The entry's name as components below the destination, after a lexical
// clean; a refusal for a name that is absolute, carries a drive, climbs out
// or names the destination itself. Backslashes count as separators: archives
// made on Windows use them.
tl::expected<std::vector<std::string>, Refusal> relativeParts(std::string name) {
  // Done before the checks below, so that "\x" counts as absolute and "..\x" as climbing out.
  for (char& ch : name) {
    if (ch == '\\') ch = '/';
  }
  if (name.empty() || name.front() == '/') return tl::unexpected(Refusal::kUnsafe);
  // Refuses "C:/x" and "C:x" alike. The cast is needed because isalpha is undefined for negative
  // char values.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return tl::unexpected(Refusal::kUnsafe);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // start may equal size, as after "a/": substr then gives an empty part, which is skipped, and
  // start moves past the end. "a/b" yields a, then b, and stops at start 4.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Works on the text alone: "a/../b" becomes b, while "a/../../b" finds nothing left to drop
    // and is refused.
    if (part == "..") {
      if (parts.empty()) return tl::unexpected(Refusal::kEscapes);
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  // Names such as "." or "a/.." end up here. Callers rely on parts never being empty, for
  // parts.size() - 1 and parts.back().
  if (parts.empty()) return tl::unexpected(Refusal::kUnsafe);
  return parts;
}

// Creates dest/parts[0..n) one level at a time, never through a link, so an
// earlier entry can't redirect a later one.
Status makeDirs(const stdfs::path& dest, const std::vector<std::string>& parts, size_t n,
                std::string_view name, const ExtractOptions& options) {
  stdfs::path at = dest;
  for (size_t i = 0; i < n; ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat reports a link itself, where stat would report what it points to and hide it. Folders
    // that exist already are kept.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return tl::unexpected(illegalPath(name, options));
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(fmt::format("create folder {}: not a folder", at.string()));
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("create folder {}: {}", at.string(), std::strerror(errno)));
    }
  }
  return {};
}

// The open archive, freed with this object, and the format's name for error texts.
struct Opened {
  std::unique_ptr<struct archive, ArchiveFree> a;
  const char* label = "zip";
};

Result<Opened> openArchive(const stdfs::path& archive_path, Kind kind) {
  const char* label = kind == Kind::kZip ? "zip" : "tar.gz";
  // The library has to be loaded before the first archive_ call below.
  if (auto loaded = platform::dl::libarchive.Load(); !loaded) {
    return FailWrap(fmt::format("打开 {} 失败", label), loaded.error());
  }
  Opened o;
  o.label = label;
  o.a.reset(archive_read_new());
  if (!o.a) return Fail(fmt::format("打开 {} 失败: out of memory", label));
  // Only the expected format is enabled, so a file of the other kind fails rather than being
  // unpacked.
  if (kind == Kind::kZip) {
    archive_read_support_format_zip(o.a.get());
  } else {
    archive_read_support_filter_gzip(o.a.get());
    archive_read_support_format_tar(o.a.get());
  }
  if (archive_read_open_filename(o.a.get(), archive_path.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return Fail(fmt::format("打开 {} 失败: {}", label, libError(o.a.get())));
  }
  return o;
}

// One entry, its name checked and its type sorted out.
struct Entry {
  // The name as stored in the archive, kept for error texts; paths on disk are built from parts.
  std::string name;
  std::vector<std::string> parts;
  enum Type { kDir, kFile, kLink } type = kFile;
  std::string link;  // a link's target text
  mode_t mode = 0644;
};

// Walks the entries of an opened archive under the caps; visit gets each one
// with its data still to read and answers false to stop early.
template <class Visit>
Status walk(Opened& o, const ExtractOptions& options, Visit&& visit) {
  struct archive* a = o.a.get();
  size_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    // Codes get more negative as they get worse, so a mere warning still yields a usable entry.
    // When the very first header fails, the text says the archive could not be opened rather than
    // read.
    if (r < ARCHIVE_WARN) {
      return Fail(
          fmt::format("{} {} 失败: {}", entries == 0 ? "打开" : "读取", o.label, libError(a)));
    }
    // Counts before comparing, so exactly max_entries pass: with 50,000 the 50,001st fails.
    // Entries that visit would skip count too.
    if (++entries > options.max_entries) {
      return Fail(fmt::format("{} 条目超过上限 ({})", o.label, options.max_entries));
    }
    Entry e;
    const char* raw_name = archive_entry_pathname(entry);
    // A null name becomes "", which relativeParts refuses.
    e.name = raw_name ? raw_name : "";
    auto parts = relativeParts(e.name);
    if (!parts) return tl::unexpected(illegalPath(e.name, options, parts.error()));
    e.parts = std::move(*parts);

    // Links are tested before regular files because a hard link is recognised by its target,
    // whatever type the entry reports.
    mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (type == AE_IFDIR) {
      e.type = Entry::kDir;
    } else if (type == AE_IFLNK || (hard && *hard)) {
      if (options.links == LinkPolicy::kRefuse) {
        // The first three letters of the label give "zip" or "tar".
        return Fail(fmt::format("{} symlink is not allowed: {}",
                                std::string_view(o.label).substr(0, 3), goQuoted(e.name)));
      }
      e.type = Entry::kLink;
      const char* link = type == AE_IFLNK ? archive_entry_symlink(entry) : hard;
      e.link = link ? link : "";
    } else if (type == AE_IFREG) {
      e.type = Entry::kFile;
    } else {
      return Fail(fmt::format("不支持的 {} 条目类型: {}", o.label, e.name));
    }
    // Keeps nothing of the stored mode but whether some execute bit is set: 0700 becomes 0755,
    // 0600 becomes 0644.
    e.mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    bool go_on = true;
    if (auto st = visit(e, go_on); !st) return st;
    if (!go_on) return {};
  }
}

// Writes the data of the current entry (and a link's text before it) to fd,
// counting against the byte cap.
Status copyData(Opened& o, const Entry& e, int fd, const stdfs::path& target, uint64_t& written,
                const ExtractOptions& options, std::vector<char>& buf) {
  // Adds to the total before writing, so the chunk that would pass the cap never reaches the disk.
  // The total counts bytes as unpacked, not the size a header declares, and runs on from entry to
  // entry.
  auto put = [&](std::string_view bytes) -> Status {
    written += bytes.size();
    if (written > options.max_bytes) {
      return Fail(fmt::format("解压内容超过上限 ({} 字节)", options.max_bytes));
    }
    if (!fs::WriteAll(fd, bytes)) {
      return Fail(fmt::format("write {}: {}", target.string(), std::strerror(errno)));
    }
    return {};
  };
  // A link is not made: the file holds what the link would point to.
  if (e.type == Entry::kLink) TRY(put(e.link));
  for (;;) {
    // 0 marks the end of this entry's data, not of the archive; a negative value is an error.
    la_ssize_t n = archive_read_data(o.a.get(), buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return Fail(fmt::format("解压 {} 失败: {}", e.name, libError(o.a.get())));
    TRY(put(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Status extractAll(const stdfs::path& archive_path, Kind kind, const stdfs::path& dest,
                  const ExtractOptions& options) {
  auto opened = openArchive(archive_path, kind);
  if (!opened) return tl::unexpected(std::move(opened).error());
  // Comes after the open, so an archive that won't open leaves no new folder behind.
  TRY(fs::MkdirAll(dest));
  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  return walk(*opened, options, [&](const Entry& e, bool&) -> Status {
    if (e.type == Entry::kDir) return makeDirs(dest, e.parts, e.parts.size(), e.name, options);
    // Makes the parents even when the archive has no entries for them.
    TRY(makeDirs(dest, e.parts, e.parts.size() - 1, e.name, options));
    stdfs::path target = dest;
    for (const auto& p : e.parts) target /= p;
    // O_NOFOLLOW makes the open fail if the last component is a link, which makeDirs has not
    // looked at. With O_TRUNC a repeated name ends with the later entry's content. The fchmod
    // afterwards is needed because the umask narrows the mode given here, and a file that already
    // exists keeps its old one.
    FdCloser out{
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode)};
    if (out.fd < 0) {
      return Fail(fmt::format("create {}: {}", target.string(), std::strerror(errno)));
    }
    ::fchmod(out.fd, e.mode);
    return copyData(*opened, e, out.fd, target, written, options, buf);
  });
}

}  // namespace extract
}  // namespace

ExtractOptions ToolchainExtractOptions() {
  ExtractOptions o;
  // 1 << 30 is 1 GiB (1,073,741,824 bytes), summed over the whole archive.
  o.max_bytes = uint64_t{1} << 30;
  o.max_entries = 50'000;
  o.links = LinkPolicy::kRefuse;
  o.path_errors = PathErrors::kQuoted;
  return o;
}

Status ExtractZip(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                  const ExtractOptions& options) {
  return extract::extractAll(archive_path, Kind::kZip, dest, options);
}

Status ExtractTarGz(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                    const ExtractOptions& options) {
  return extract::extractAll(archive_path, Kind::kTarGz, dest, options);
}

// Looks for the first regular file whose last component is name, in whatever folder it lies, and
// puts it at dest_file. The content goes to a temporary file first and is renamed when complete,
// so dest_file never holds half a program. Entries ahead of the match still pass the walk's
// checks, so a refused one fails the call; those after it are not read.
Status ExtractExecutable(const std::filesystem::path& archive_path, Kind kind,
                         const std::string& name, const std::filesystem::path& dest_file,
                         const ExtractOptions& options) {
  using namespace extract;
  auto opened = openArchive(archive_path, kind);
  if (!opened) return tl::unexpected(std::move(opened).error());
  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  bool found = false;
  TRY(walk(*opened, options, [&](const Entry& e, bool& go_on) -> Status {
    // For the name "tool", "bin/tool" matches; a folder or link called tool is passed over.
    if (e.type != Entry::kFile || e.parts.back() != name) return {};
    found = true;
    go_on = false;
    // Placed beside dest_file because rename can't cross filesystems. mkostemp replaces the X's in
    // part itself, so part then holds the real name.
    std::string part = dest_file.string() + ".part-XXXXXX";
    FdCloser out{::mkostemp(part.data(), O_CLOEXEC)};
    if (out.fd < 0) return Fail(fmt::format("create {}: {}", part, std::strerror(errno)));
    auto st = copyData(*opened, e, out.fd, part, written, options, buf);
    // mkostemp creates the file for its owner alone, hence the chmod. From here on each step runs
    // only if the ones before succeeded, so st keeps the first error.
    if (st && ::fchmod(out.fd, 0755) != 0) st = Fail("chmod " + part + ": " + std::strerror(errno));
    // Closed by hand because a late write error may show up only here. exchange leaves -1 behind,
    // so FdCloser won't close the descriptor again.
    if (st && ::close(std::exchange(out.fd, -1)) != 0) {
      st = Fail("close " + part + ": " + std::strerror(errno));
    }
    if (st && ::rename(part.c_str(), dest_file.c_str()) != 0) {
      st = Fail(fmt::format("rename {}: {}", dest_file.string(), std::strerror(errno)));
    }
    // After a successful rename nothing is left under this name; on a failure the unfinished file
    // is removed.
    if (!st) ::unlink(part.c_str());
    return st;
  }));
  // Reached only when the walk ended without an error, so a match that failed to unpack reports
  // its own cause instead.
  if (!found) return Fail("archive has no " + name);
  return {};
}

}  // namespace vantrel::platform::archive
