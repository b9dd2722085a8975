#include "platform/archive/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dl/libarchive.h"

namespace vantrel::platform::archive {

namespace {

// Output leaves in blocks of this size: big enough that the sink is not called
// for every header, small enough that nothing piles up.
constexpr int kOutputBlock = 64 * 1024;
constexpr size_t kReadBlock = 256 * 1024;

// An entry whose name climbs out of the archive's root, or starts at the
// filesystem's, would land outside the folder it is unpacked into.
bool safeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == ".." || part.find('\\') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

}  // namespace

struct ZipStreamWriter::State {
  Sink sink;
  struct archive* a = nullptr;
  bool sink_failed = false;
  // Set when the writer is dropped: the rest goes nowhere.
  bool discard = false;
  bool finished = false;
  std::string error;  // the first failure; every later call repeats it

  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    // A refusal is not reported to libarchive: an archive it marks fatal is
    // freed without ending its compressor and buffers. The caller learns of
    // it from sink_failed after each call instead, and the rest is dropped.
    auto* s = static_cast<State*>(self);
    if (!s->discard && !s->sink_failed && n > 0 &&
        !s->sink(std::string_view(static_cast<const char*>(buf), n))) {
      s->sink_failed = true;
    }
    return static_cast<la_ssize_t>(n);
  }

  Status failed(std::string message) {
    if (error.empty()) error = std::move(message);
    return Fail(kIO, error);
  }

  Status archiveFailed(std::string_view what) {
    if (sink_failed) return failed("zip: the reader stopped taking the archive");
    const char* why = archive_error_string(a);
    return failed(fmt::format("zip: {}: {}", what, why ? why : "unknown error"));
  }

  Status usable() {
    if (!error.empty()) return Fail(kIO, error);
    if (finished) return Fail(kInvalidArgument, "zip: the archive is already finished");
    return Ok();
  }

  EntryPtr newEntry(std::string_view name, unsigned type, unsigned perm, std::time_t mtime) {
    EntryPtr e(archive_entry_new());
    std::string n(name);
    archive_entry_set_pathname_utf8(e.get(), n.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), perm);
    archive_entry_set_mtime(e.get(), mtime, 0);
    return e;
  }

  Status checkSink() {
    if (sink_failed) return failed("zip: the reader stopped taking the archive");
    return Ok();
  }

  Status writeHeader(archive_entry* e) {
    if (archive_write_header(a, e) != ARCHIVE_OK) return archiveFailed("writing an entry header");
    return checkSink();
  }

  Status writeData(const char* p, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a, p, n);
      if (w < 0) return archiveFailed("writing an entry");
      TRY(checkSink());
      // The entry is full (the file grew while it was read): the rest is cut.
      if (w == 0) break;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }

  Status finishEntry() {
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return archiveFailed("ending an entry");
    return checkSink();
  }
};

ZipStreamWriter::ZipStreamWriter(Sink sink) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.sink = std::move(sink);
  if (auto loaded = platform::dl::libarchive.Load(); !loaded) {
    s.error = "zip: " + loaded.error().Message();
    return;
  }
  s.a = archive_write_new();
  if (s.a == nullptr) {
    s.error = "zip: out of memory";
    return;
  }
  // Names are handed over as UTF-8 and flagged as such, whatever the locale.
  if (archive_write_set_format_zip(s.a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(s.a) != ARCHIVE_OK ||
      archive_write_set_options(s.a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(s.a, kOutputBlock) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(s.a, 1) != ARCHIVE_OK) {
    (void)s.archiveFailed("setting up");
    return;
  }
  if (archive_write_open2(s.a, &s, nullptr, &State::write, nullptr, nullptr) != ARCHIVE_OK) {
    (void)s.archiveFailed("opening");
    return;
  }
}

ZipStreamWriter::~ZipStreamWriter() {
  State& s = *state_;
  if (s.a == nullptr) return;
  // An archive left unfinished must not write its central directory into a
  // sink whose owner may be gone by now; closing it still frees its state.
  s.discard = true;
  archive_write_free(s.a);
}

Status ZipStreamWriter::AddFile(std::string_view name, const std::filesystem::path& source,
                                std::time_t mtime) {
  State& s = *state_;
  TRY(s.usable());
  if (!safeEntryName(name))
    return Fail(kInvalidArgument, fmt::format("zip: bad entry name {}", name));
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return Fail(kIO, fmt::format("zip: opening {}: {}", source.string(), std::strerror(errno)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(kInvalidArgument, fmt::format("zip: {} is not a regular file", source.string()));
  }
  EntryPtr e = s.newEntry(name, AE_IFREG, 0644, mtime);
  archive_entry_set_size(e.get(), st.st_size);
  TRY(s.writeHeader(e.get()));
  std::vector<char> buf(kReadBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The entry's bytes are already partly out; the archive cannot go on.
      return s.failed(fmt::format("zip: reading {}: {}", source.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    TRY(s.writeData(buf.data(), static_cast<size_t>(n)));
  }
  return s.finishEntry();
}

Status ZipStreamWriter::AddBytes(std::string_view name, std::string_view bytes, std::time_t mtime) {
  State& s = *state_;
  TRY(s.usable());
  if (!safeEntryName(name))
    return Fail(kInvalidArgument, fmt::format("zip: bad entry name {}", name));
  EntryPtr e = s.newEntry(name, AE_IFREG, 0644, mtime);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  TRY(s.writeHeader(e.get()));
  TRY(s.writeData(bytes.data(), bytes.size()));
  return s.finishEntry();
}

Status ZipStreamWriter::AddDirectory(std::string_view name, std::time_t mtime) {
  State& s = *state_;
  TRY(s.usable());
  std::string_view bare = name;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  if (!safeEntryName(bare))
    return Fail(kInvalidArgument, fmt::format("zip: bad entry name {}", name));
  EntryPtr e = s.newEntry(bare, AE_IFDIR, 0755, mtime);
  TRY(s.writeHeader(e.get()));
  return s.finishEntry();
}

Status ZipStreamWriter::Finish() {
  State& s = *state_;
  TRY(s.usable());
  s.finished = true;
  if (archive_write_close(s.a) != ARCHIVE_OK) {
    return s.archiveFailed("writing the central directory");
  }
  return s.checkSink();
}

}  // namespace vantrel::platform::archive
