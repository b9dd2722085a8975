/*
 * Serves the parts of a ZIP archive by name, lays edits over them and writes the result out as a
 * new archive. Opening loads the file into memory and lists its entry names. A lookup tries the
 * removed names first, then replaced bytes, then content makers, then the archive itself. Edits
 * touch only those tables and leave the opened archive as it was. Saving walks the same tables in
 * archive order and copies unchanged entries without inflating them. Readers can borrow from the
 * package, so they must be gone before it is.
 */
#include "platform/ooxml/package.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/fs.h"
#include "platform/dl/libzip.h"
#include "platform/ooxml/zip_writer.h"

namespace vantrel::platform::ooxml {

namespace {

// The message text belongs to err and is copied here, so this has to run before zip_error_fini.
Error zipError(std::string_view what, zip_error_t* err) {
  return Error(fmt::format("{}: {}", what, zip_error_strerror(err)));
}

// The inflation bounds of one part, counted as bytes arrive.
bool pastBounds(const Limits& l, bool whole, int64_t size, int64_t compressed) {
  // With the default limits, 20 MiB inflated from 100 KiB fails, being past 16 MiB and over 100
  // times its stored size, while 10 MiB from 10 KiB passes because the ratio is not yet looked at.
  // An unknown compressed size arrives as 0 and counts as one byte, so such a part fails soon
  // after ratioCheckBytes.
  return size > (whole ? l.maxPartBytes : l.maxStreamBytes) ||
         (size > l.ratioCheckBytes && size > l.maxRatio * std::max<int64_t>(compressed, 1));
}

}  // namespace

Result<std::unique_ptr<Package>> Package::Open(const std::string& path, const Limits& limits) {
  if (auto loaded = platform::dl::libzip.Load(); !loaded) {
    return FailWrap(fmt::format("open {}", path), loaded.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("open {}: is a directory", path));
  // Checked before reading, so that an oversized file is not loaded just to be refused.
  if (st.st_size > limits.maxFileBytes) {
    return Fail(kTooLarge,
                fmt::format("open {}: file is larger than {} bytes", path, limits.maxFileBytes));
  }
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  // Checked again on the bytes really read, since the file may have grown after the stat call.
  if (static_cast<int64_t>(data->size()) > limits.maxFileBytes) {
    return Fail(kTooLarge,
                fmt::format("open {}: file is larger than {} bytes", path, limits.maxFileBytes));
  }
  std::unique_ptr<Package> pkg(new Package());
  pkg->limits_ = limits;
  // The bytes must be in their final place before libzip gets a pointer to them: moving a string
  // can change its address.
  pkg->data_ = std::move(*data);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the buffer with data_, which therefore must stay unchanged for as
  // long as zip_ is open.
  zip_source_t* src = zip_source_buffer_create(pkg->data_.data(), pkg->data_.size(), 0, &err);
  if (!src) {
    Error e = zipError("open " + path, &err);
    zip_error_fini(&err);
    return Fail(std::move(e));
  }
  // On success the archive takes over src; on failure it is still ours and has to be freed below.
  pkg->zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!pkg->zip_) {
    Error e = zipError(fmt::format("open {}: not an OOXML package", path), &err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Fail(std::move(e));
  }
  zip_error_fini(&err);
  zip_int64_t n = zip_get_num_entries(pkg->zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The position in names_ is the entry index in the archive, so an entry without a readable
    // name still takes a slot as an empty string. Raw names are compared byte for byte, without
    // charset conversion.
    const char* name = zip_get_name(pkg->zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    pkg->names_.emplace_back(name ? name : "");
  }
  return pkg;
}

// zip_ stays null and names_ empty, so lookups find no archive entry and storedStream is not
// reached.
std::unique_ptr<Package> Package::New() { return std::unique_ptr<Package>(new Package()); }

Package::~Package() {
  // Closes the archive without writing anything back. data_ is destroyed after this body, so the
  // buffer outlasts the archive that reads it.
  if (zip_) zip_discard(zip_);
}

std::optional<int64_t> Package::indexOf(std::string_view name) const {
  // The first entry of a repeated name counts.
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::vector<std::string> Package::Names() const {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& n : names_) {
    // The first of several entries with one name is listed, matching indexOf.
    if (removed_.count(n) || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  for (const auto& n : added_) {
    if (!removed_.count(n)) out.push_back(n);
  }
  return out;
}

bool Package::Has(std::string_view name) const {
  if (removed_.count(name)) return false;
  return changed_.count(name) || sources_.count(name) || indexOf(name).has_value();
}

// Set and SetSource each clear the other's table, so a name is in at most one of changed_ and
// sources_.
Result<ChunkSource> Package::stream(std::string_view name, bool whole) const {
  if (removed_.count(name)) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  if (auto it = changed_.find(name); it != changed_.end()) {
    // The position is shared because a std::function can be copied; copies of one reader continue
    // from the same place.
    auto pos = std::make_shared<size_t>(0);
    // Points into changed_ without copying, so the reader is valid only until the part is set
    // again or removed.
    const std::string* data = &it->second;
    return ChunkSource([data, pos](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, data->size() - *pos);
      std::memcpy(buf, data->data() + *pos, n);
      *pos += n;
      return n;
    });
  }
  if (auto it = sources_.find(name); it != sources_.end()) {
    ASSIGN_OR_RETURN(ChunkSource inner, it->second());
    // What a maker produces is bounded like a part inflating.
    const int64_t bound = whole ? limits_.maxPartBytes : limits_.maxStreamBytes;
    // Counts across calls. A total equal to the bound still passes; the first byte over it fails.
    auto total = std::make_shared<int64_t>(0);
    std::string part(name);
    return ChunkSource(
        [inner = std::move(inner), total, bound, part](char* buf, size_t cap) -> Result<size_t> {
          ASSIGN_OR_RETURN(size_t n, inner(buf, cap));
          *total += static_cast<int64_t>(n);
          if (*total > bound) {
            return Fail(kTooLarge, fmt::format("part {} grows past the size bounds", part));
          }
          return n;
        });
  }
  auto idx = indexOf(name);
  if (!idx) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  return storedStream(*idx, name, whole);
}

Result<ChunkSource> Package::storedStream(int64_t index, std::string_view name, bool whole) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return Fail(fmt::format("part {}: {}", name, zip_strerror(zip_)));
  }
  // The compressed size is needed only for the ratio check, so a missing one is not an error here.
  const int64_t compressed =
      (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!f) return Fail(fmt::format("part {}: {}", name, zip_strerror(zip_)));
  // Closes the entry when the last copy of the reader goes, including when reading stops halfway.
  // It is not copyable, as two owners would close the same handle twice.
  struct State {
    zip_file_t* f = nullptr;
    int64_t total = 0;
    bool done = false;
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (f) zip_fclose(f);
    }
  };
  auto state = std::make_shared<State>();
  state->f = f;
  Limits limits = limits_;
  std::string part(name);
  return ChunkSource(
      [state, limits, whole, compressed, part](char* buf, size_t cap) -> Result<size_t> {
        if (state->done) return size_t{0};
        zip_int64_t n = zip_fread(state->f, buf, cap);
        if (n < 0) return Fail(fmt::format("part {}: {}", part, zip_file_strerror(state->f)));
        if (n == 0) {
          state->done = true;
          // A CRC mismatch shows only at the end.
          int rc = zip_fclose(state->f);
          // Cleared because zip_fclose frees the handle even when it reports an error, and ~State
          // would close it again.
          state->f = nullptr;
          if (rc != 0) return Fail(fmt::format("part {}: damaged data", part));
          return size_t{0};
        }
        state->total += n;
        // Checked after each piece, so an oversized part is stopped within one buffer of the
        // bound.
        if (pastBounds(limits, whole, state->total, compressed)) {
          return Fail(kTooLarge, fmt::format("part {} inflates past the size bounds", part));
        }
        return static_cast<size_t>(n);
      });
}

Result<std::string> Package::Read(std::string_view name) const {
  // Replaced bytes are already in memory, so they are returned as a copy without the size bounds.
  if (auto it = changed_.find(name); it != changed_.end() && !removed_.count(name)) {
    return it->second;
  }
  ASSIGN_OR_RETURN(ChunkSource src, stream(name, true));
  std::string out;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    // A piece that passes the bound comes back as an error before it is appended, so out does not
    // grow past maxPartBytes.
    ASSIGN_OR_RETURN(size_t n, src(buf.data(), buf.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// Keeps added_ free of archive names and repeats, so that listing and saving meet each name once.
// Setting a removed archive part again puts it back in its old place; a removed added part goes to
// the end.
void Package::noteAdded(const std::string& name) {
  if (!indexOf(name) && std::find(added_.begin(), added_.end(), name) == added_.end()) {
    added_.push_back(name);
  }
}

void Package::Set(const std::string& name, std::string data) {
  removed_.erase(name);
  noteAdded(name);
  if (auto it = sources_.find(name); it != sources_.end()) sources_.erase(it);
  changed_[name] = std::move(data);
}

void Package::Remove(std::string_view name) {
  // The archive entry itself stays in names_; this mark is what hides it until Set or SetSource
  // clears it.
  removed_.emplace(name);
  if (auto it = changed_.find(name); it != changed_.end()) changed_.erase(it);
  if (auto it = sources_.find(name); it != sources_.end()) sources_.erase(it);
  std::erase(added_, std::string(name));
}

Result<SourceFactory> Package::Source(std::string_view name) const {
  if (removed_.count(name)) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  if (auto it = changed_.find(name); it != changed_.end()) {
    // A copy, unlike in stream, so the factory keeps giving the present content after the part is
    // replaced. Each call of the factory starts a position of its own.
    auto data = std::make_shared<const std::string>(it->second);
    return SourceFactory([data]() -> Result<ChunkSource> {
      auto pos = std::make_shared<size_t>(0);
      return ChunkSource([data, pos](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min(cap, data->size() - *pos);
        std::memcpy(buf, data->data() + *pos, n);
        *pos += n;
        return n;
      });
    });
  }
  if (auto it = sources_.find(name); it != sources_.end()) return it->second;
  auto idx = indexOf(name);
  if (!idx) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  std::string part(name);
  return SourceFactory(
      [this, i = *idx, part]() -> Result<ChunkSource> { return storedStream(i, part, false); });
}

void Package::SetSource(const std::string& name, SourceFactory make) {
  removed_.erase(name);
  noteAdded(name);
  if (auto it = changed_.find(name); it != changed_.end()) changed_.erase(it);
  sources_[name] = std::move(make);
}

// Saving over the file that was opened works, because the archive is read from data_ and not from
// disk.
Status Package::SaveTo(const std::string& path) const {
  // A package from New has not been through Open, so the library may not be loaded yet.
  if (auto loaded = platform::dl::libzip.Load(); !loaded) {
    return FailWrap(fmt::format("save {}", path), loaded.error());
  }
  // A link is saved through to the file it names, and a file keeps its mode.
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a file that is yet to be created is
  // accepted too.
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) target = path;
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // The archive goes straight into a sibling file, flushed, then renamed over
  // the target: readers see the old workbook or the new one.
  auto file = fs::AtomicFile::Create(target, mode);
  if (!file) return FailWrap("save", file.error());
  const int fd = file->fd();
  // Dropping the file uncommitted removes the temporary one.
  auto fail = [&](Error e) { return Fail(Error::Wrap("save", std::move(e))); };
  ZipWriter out(fd);
  const std::time_t now = std::time(nullptr);
  // Shared by the copying lambdas below, which can do so because parts are written one after
  // another.
  std::vector<char> buf(size_t{1} << 16);
  auto addBytes = [&](const std::string& name, const std::string& data) -> Status {
    // Large parts (a big sheet) take the fastest level: saving stays quick,
    // the archive grows a little.
    TRY(out.Begin(name, data.size() > (size_t{256} << 10) ? 1 : 3, now));
    TRY(out.Write(data));
    return out.End();
  };
  auto addMade = [&](const std::string& name) -> Status {
    // Opened with the streaming bound, since the content passes through buf and is not held whole.
    ASSIGN_OR_RETURN(ChunkSource src, stream(name, false));
    TRY(out.Begin(name, 1, now));
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, src(buf.data(), buf.size()));
      if (n == 0) break;
      TRY(out.Write(std::string_view(buf.data(), n)));
    }
    return out.End();
  };
  // Unchanged: the stored (compressed) bytes go over as they are.
  auto addStored = [&](const std::string& name, size_t i) -> Status {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(zip_, i, 0, &zs) != 0)
      return Fail(fmt::format("{}: {}", name, zip_strerror(zip_)));
    const zip_uint64_t need =
        ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    // The sizes, checksum and method are passed on as recorded, because nothing is inflated to
    // work them out again. An entry lacking one of them, or an encrypted one, fails the whole
    // save.
    if ((zs.valid & need) != need ||
        ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE)) {
      return Fail(fmt::format("{}: an entry that cannot be copied", name));
    }
    ZipWriter::RawEntry e;
    e.method = zs.comp_method;
    e.crc = zs.crc;
    e.compressedSize = zs.comp_size;
    e.size = zs.size;
    e.mtime = (zs.valid & ZIP_STAT_MTIME) ? zs.mtime : now;
    zip_file_t* f = zip_fopen_index(zip_, i, ZIP_FL_COMPRESSED);
    if (!f) return Fail(fmt::format("{}: {}", name, zip_strerror(zip_)));
    // Errors are gathered in st instead of returned at once, so that zip_fclose runs on every path
    // before TRY passes them on.
    Status st = out.BeginRaw(name, e);
    while (st) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) {
        st = Fail(fmt::format("{}: {}", name, zip_file_strerror(f)));
        break;
      }
      if (n == 0) break;
      st = out.WriteRaw(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    zip_fclose(f);
    TRY(std::move(st));
    return out.EndRaw();
  };
  // Same precedence as stream. Names from added_ have no archive index and are found in one of the
  // first two tables.
  auto addOne = [&](const std::string& name, std::optional<size_t> stored) -> Status {
    if (auto it = changed_.find(name); it != changed_.end()) return addBytes(name, it->second);
    if (sources_.count(name)) return addMade(name);
    if (stored) return addStored(name, *stored);
    return {};
  };
  std::set<std::string_view> seen;
  for (size_t i = 0; i < names_.size(); ++i) {
    const std::string& name = names_[i];
    // A replaced part is written at its old place in the archive order, and a repeated name is
    // written once, from its first entry.
    if (removed_.count(name) || !seen.insert(name).second) continue;
    if (auto st = addOne(name, i); !st) return fail(std::move(st).error());
  }
  for (const auto& name : added_) {
    if (removed_.count(name)) continue;
    if (auto st = addOne(name, std::nullopt); !st) return fail(std::move(st).error());
  }
  if (auto st = out.Finish(); !st) return fail(std::move(st).error());
  // Must follow a successful Finish: committing sooner would put an incomplete archive over the
  // target.
  if (auto st = file->Commit(); !st) return fail(std::move(st).error());
  return {};
}

}  // namespace vantrel::platform::ooxml
