/*
 * Keeps each schema as one YAML file and copies the old file into a history folder when a save
 * changes the version. Operations that take a name check it before building a path from it, then
 * hold the lock for all their file work: shared for reading, exclusive for saving, deleting and
 * rolling back. The lock belongs to one store object, so callers working on the same folder need
 * to share that object. Rollback and the history list find snapshots purely by the file names that
 * saving gives them, so the name format ties these methods together.
 */
#include "template/store.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"

namespace vantrel::tmpl {

namespace {

namespace stdfs = std::filesystem;

Error ioError(const std::error_code& ec, const std::string& path) {
  return Error(kIO, fmt::format("{}: {}", path, ec.message()));
}

// The name becomes part of a path, so a separator or ".." must be turned away before filePath or
// historyDir sees it.
Status checkName(const std::string& name) {
  if (auto st = ValidateName(name); !st) return FailWrap("invalid template name", st.error());
  return Ok();
}

// Local time as YYYYMMDDTHHMMSS.
std::string snapshotStamp() {
  // Fixed-width fields from year down to second make the stamps sort by name in the order of their
  // times, which Rollback relies on to find the earliest snapshot.
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// Regular files of a folder, sorted by name.
Result<std::vector<std::string>> plainFiles(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return Fail(ioError(ec, dir));
  std::vector<std::string> names;
  // A failed increment leaves the iterator equal to the end, so the loop stops either way and the
  // check after it tells a failure from a normal finish.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // With its own error code, an entry whose type cannot be read is skipped and does not make the
    // whole listing fail.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(ioError(ec, dir));
  std::sort(names.begin(), names.end());
  return names;
}

// The version of a snapshot name v<version>_<anything>.yaml.
std::optional<int64_t> snapshotVersion(const std::string& file) {
  if (!text::StartsWith(file, "v") || !text::EndsWith(file, ".yaml")) return std::nullopt;
  auto us = file.find('_');
  if (us == std::string::npos) return std::nullopt;
  // The name starts with v, so the underscore is at index 1 or later and us - 1 cannot wrap. For
  // v10_d.yaml it is at 3, which gives the two digits 10.
  std::string_view digits(file.data() + 1, us - 1);
  // from_chars takes a leading minus but not a plus, so the plus is removed by hand; v-1_c.yaml
  // gives -1.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first other character, so without the end check v2x_a.yaml
  // would count as version 2. A number too large for 64 bits is refused through ec.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

SchemaStore::SchemaStore(std::string schemas_dir) : dir_(std::move(schemas_dir)) {}

// The mutex member makes a store neither copyable nor movable, so it is shared through this
// pointer.
std::shared_ptr<SchemaStore> NewSchemaStore(std::string schemas_dir) {
  return std::make_shared<SchemaStore>(std::move(schemas_dir));
}

std::string SchemaStore::filePath(const std::string& name) const {
  return (stdfs::path(dir_) / (name + ".yaml")).string();
}

std::string SchemaStore::historyDir(const std::string& name) const {
  return (stdfs::path(dir_) / ".history" / name).string();
}

Status SchemaStore::Save(const Context&, const Schema& schema) {
  TRY(checkName(schema.Name));
  std::unique_lock lock(mu_);
  std::string path = filePath(schema.Name);
  if (auto old = fs::ReadFile(path)) {
    auto parsed = SchemaUnmarshal(*old);
    // Any difference counts, not just a higher number: saving version 1 over version 2 snapshots
    // version 2.
    if (parsed && parsed->Version != schema.Version) {
      std::string hist = historyDir(schema.Name);
      if (auto st = fs::MkdirAll(hist); !st) {
        return FailWrap("failed to create history dir", st.error());
      }
      std::string snap =
          (stdfs::path(hist) / fmt::format("v{}_{}.yaml", parsed->Version, snapshotStamp()))
              .string();
      // The snapshot goes out before the current file is replaced, and if it fails the save ends
      // with that file untouched. It holds the raw bytes, so comments and unknown keys that
      // reading drops are kept.
      if (auto st = fs::AtomicWriteFile(snap, *old, 0600); !st) {
        return FailWrap("failed to write snapshot", st.error());
      }
    }
  }
  if (auto st = fs::MkdirAll(dir_); !st)
    return FailWrap("failed to create schemas dir", st.error());
  auto bytes = Marshal(schema);
  if (!bytes) return FailWrap("failed to marshal schema", bytes.error());
  if (auto st = fs::AtomicWriteFile(path, *bytes, 0600); !st) {
    return FailWrap("failed to write temp file", st.error());
  }
  return Ok();
}

Result<Schema> SchemaStore::Load(const Context&, const std::string& name) {
  TRY(checkName(name));
  std::shared_lock lock(mu_);
  std::string path = filePath(name);
  auto data = fs::ReadFile(path);
  // A missing file gets its own error code, so a caller can tell it from one that exists but
  // cannot be read or parsed.
  if (!data && data.error().Is(kNotFound)) {
    return Fail(kNotFound, fmt::format("schema {} not found", text::Quote(name)));
  }
  if (!data) {
    return Fail(
        Error::Wrap(fmt::format("failed to read schema {}", text::Quote(name)), data.error()));
  }
  auto schema = SchemaUnmarshal(*data, path);
  if (!schema) {
    return Fail(Error::Wrap(fmt::format("failed to unmarshal schema {}", text::Quote(name)),
                            schema.error()));
  }
  return schema;
}

Result<std::vector<std::string>> SchemaStore::List(const Context&) {
  std::shared_lock lock(mu_);
  std::error_code ec;
  // A folder that does not exist yet means no schemas. If the check itself fails, the listing
  // below runs and reports the error.
  if (!stdfs::exists(dir_, ec) && !ec) return std::vector<std::string>{};
  auto files = plainFiles(dir_);
  if (!files) return FailWrap("failed to list schemas", files.error());
  std::vector<std::string> names;
  for (const auto& f : *files) {
    if (text::EndsWith(f, ".yaml")) names.push_back(f.substr(0, f.size() - 5));
  }
  // Cutting the suffix can change the order, so the sorted file names are not enough: a-b.yaml
  // comes before a.yaml because a dash sorts before a dot, yet a comes before a-b.
  std::sort(names.begin(), names.end());
  return names;
}

Status SchemaStore::Delete(const Context&, const std::string& name) {
  TRY(checkName(name));
  std::unique_lock lock(mu_);
  std::string path = filePath(name);
  std::error_code ec;
  // remove returns false without an error when there was no file, which is how not found is told
  // apart from a real failure below.
  if (stdfs::remove(path, ec)) return Ok();
  if (!ec) return Fail(kNotFound, fmt::format("schema {} not found", text::Quote(name)));
  return Fail(
      Error::Wrap(fmt::format("failed to delete schema {}", text::Quote(name)), ioError(ec, path)));
}

Status SchemaStore::Rollback(const Context&, const std::string& name, int64_t version) {
  TRY(checkName(name));
  std::unique_lock lock(mu_);
  std::string hist = historyDir(name);
  auto files = plainFiles(hist);
  if (!files) {
    return Fail(Error::Wrap(fmt::format("no history found for schema {}", text::Quote(name)),
                            files.error()));
  }
  // The underscore belongs to the prefix so that version 3 does not match v31_.
  std::string prefix = fmt::format("v{}_", version);
  // The files are sorted by name, so the first match carries the oldest stamp.
  auto it = std::find_if(files->begin(), files->end(), [&](const std::string& f) {
    return f.size() >= prefix.size() + 5 && text::StartsWith(f, prefix) &&
           text::EndsWith(f, ".yaml");
  });
  if (it == files->end()) {
    return Fail(kNotFound, fmt::format("version {} not found in history for schema {}", version,
                                       text::Quote(name)));
  }
  // The bytes are copied as they are, without parsing. The snapshot stays in the history, so the
  // same rollback can be repeated.
  auto bytes = fs::ReadFile((stdfs::path(hist) / *it).string());
  if (!bytes) return FailWrap("failed to read snapshot", bytes.error());
  if (auto st = fs::AtomicWriteFile(filePath(name), *bytes, 0600); !st) {
    return FailWrap("failed to write temp file", st.error());
  }
  return Ok();
}

Result<std::vector<int64_t>> SchemaStore::GetHistory(const Context&, const std::string& name) {
  TRY(checkName(name));
  std::shared_lock lock(mu_);
  std::string hist = historyDir(name);
  std::error_code ec;
  if (!stdfs::exists(hist, ec) && !ec) return std::vector<int64_t>{};
  auto files = plainFiles(hist);
  if (!files) return FailWrap("failed to read history", files.error());
  std::vector<int64_t> versions;
  for (const auto& f : *files) {
    if (auto v = snapshotVersion(f)) versions.push_back(*v);
  }
  // The files come in text order, where v10_ stands before v2_, so the numbers need their own
  // sort. Versions with several snapshots appear once for each.
  std::sort(versions.begin(), versions.end());
  return versions;
}

}  // namespace vantrel::tmpl
