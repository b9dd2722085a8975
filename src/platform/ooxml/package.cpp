#include "platform/ooxml/package.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fs.h"
#include "platform/dl/libzip.h"

namespace vantrel::platform::ooxml {

namespace {

Error zipError(std::string_view what, zip_error_t* err) {
  return Error(fmt::format("{}: {}", what, zip_error_strerror(err)));
}

// The inflation bounds of one part, counted as bytes arrive.
bool pastBounds(const Limits& l, bool whole, int64_t size, int64_t compressed) {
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
  if (st.st_size > limits.maxFileBytes) {
    return Fail(kTooLarge,
                fmt::format("open {}: file is larger than {} bytes", path, limits.maxFileBytes));
  }
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > limits.maxFileBytes) {
    return Fail(kTooLarge,
                fmt::format("open {}: file is larger than {} bytes", path, limits.maxFileBytes));
  }
  std::unique_ptr<Package> pkg(new Package());
  pkg->limits_ = limits;
  pkg->data_ = std::move(*data);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(pkg->data_.data(), pkg->data_.size(), 0, &err);
  if (!src) {
    Error e = zipError("open " + path, &err);
    zip_error_fini(&err);
    return Fail(std::move(e));
  }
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
    const char* name = zip_get_name(pkg->zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    pkg->names_.emplace_back(name ? name : "");
  }
  return pkg;
}

std::unique_ptr<Package> Package::New() { return std::unique_ptr<Package>(new Package()); }

Package::~Package() {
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
  return changed_.count(name) || indexOf(name).has_value();
}

Result<ChunkSource> Package::stream(std::string_view name, bool whole) const {
  if (removed_.count(name)) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  if (auto it = changed_.find(name); it != changed_.end()) {
    auto pos = std::make_shared<size_t>(0);
    const std::string* data = &it->second;
    return ChunkSource([data, pos](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, data->size() - *pos);
      std::memcpy(buf, data->data() + *pos, n);
      *pos += n;
      return n;
    });
  }
  auto idx = indexOf(name);
  if (!idx) return Fail(Error(kNotFound, fmt::format("no part {}", name)));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(*idx), 0, &st) != 0) {
    return Fail(fmt::format("part {}: {}", name, zip_strerror(zip_)));
  }
  const int64_t compressed =
      (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(*idx), 0);
  if (!f) return Fail(fmt::format("part {}: {}", name, zip_strerror(zip_)));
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
          state->f = nullptr;
          if (rc != 0) return Fail(fmt::format("part {}: damaged data", part));
          return size_t{0};
        }
        state->total += n;
        if (pastBounds(limits, whole, state->total, compressed)) {
          return Fail(kTooLarge, fmt::format("part {} inflates past the size bounds", part));
        }
        return static_cast<size_t>(n);
      });
}

Result<std::string> Package::Read(std::string_view name) const {
  if (auto it = changed_.find(name); it != changed_.end() && !removed_.count(name)) {
    return it->second;
  }
  ASSIGN_OR_RETURN(ChunkSource src, stream(name, true));
  std::string out;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src(buf.data(), buf.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

void Package::Set(const std::string& name, std::string data) {
  removed_.erase(name);
  if (!changed_.count(name) && !indexOf(name) &&
      std::find(added_.begin(), added_.end(), name) == added_.end()) {
    added_.push_back(name);
  }
  changed_[name] = std::move(data);
}

void Package::Remove(std::string_view name) {
  removed_.emplace(name);
  if (auto it = changed_.find(name); it != changed_.end()) changed_.erase(it);
  std::erase(added_, std::string(name));
}

Status Package::SaveTo(const std::string& path) const {
  if (auto loaded = platform::dl::libzip.Load(); !loaded) {
    return FailWrap(fmt::format("save {}", path), loaded.error());
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) {
    Error e = zipError("save", &err);
    zip_error_fini(&err);
    return Fail(std::move(e));
  }
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    Error e = zipError("save", &err);
    zip_error_fini(&err);
    zip_source_free(out);
    zip_source_free(out);
    return Fail(std::move(e));
  }
  zip_error_fini(&err);
  auto fail = [&](std::string what) {
    Error e(fmt::format("save: {}: {}", what, zip_strerror(za)));
    zip_discard(za);
    zip_source_free(out);
    return Fail(std::move(e));
  };
  auto addBytes = [&](const std::string& name, const std::string& data) -> bool {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) return false;
    zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (i < 0) {
      zip_source_free(s);
      return false;
    }
    // Large parts (a big sheet) take the fastest level: saving stays quick,
    // the archive grows a little.
    const zip_uint32_t level = data.size() > (size_t{256} << 10) ? 1 : 0;
    return zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, level) == 0;
  };
  std::set<std::string_view> seen;
  for (size_t i = 0; i < names_.size(); ++i) {
    const std::string& name = names_[i];
    if (removed_.count(name) || !seen.insert(name).second) continue;
    if (auto it = changed_.find(name); it != changed_.end()) {
      if (!addBytes(name, it->second)) return fail(name);
      continue;
    }
    // Unchanged: the stored (compressed) bytes go over as they are.
    zip_source_t* s = zip_source_zip(za, zip_, i, ZIP_FL_COMPRESSED, 0, -1);
    if (!s) return fail(name);
    zip_int64_t added = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (added < 0) {
      zip_source_free(s);
      return fail(name);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, i, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
      zip_file_set_mtime(za, static_cast<zip_uint64_t>(added), st.mtime, 0);
    }
  }
  for (const auto& name : added_) {
    if (removed_.count(name)) continue;
    if (!addBytes(name, changed_.at(name))) return fail(name);
  }
  if (zip_close(za) != 0) return fail("close");
  // The archive now sits in the buffer source.
  std::string bytes;
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return Fail("save: cannot read the written archive");
  }
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf.data(), buf.size());
    if (n < 0) {
      zip_source_close(out);
      zip_source_free(out);
      return Fail("save: cannot read the written archive");
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
  }
  zip_source_close(out);
  zip_source_free(out);
  // A link is saved through to the file it names, and a file keeps its mode.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) target = path;
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return fs::AtomicWriteFile(target, bytes, mode);
}

}  // namespace vantrel::platform::ooxml
