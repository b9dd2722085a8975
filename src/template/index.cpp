/*
 * Keeps three files: a YAML index of templates, a line-based change log and a JSON map from user
 * names to ids. The index and mapping stores cache nothing: a change takes the exclusive lock,
 * loads the whole file, edits the copy and writes it back, so the lock must span both load and
 * save. The log is appended to and parsed line by line when read. A missing file reads as empty in
 * all three. The load, save, read and write helpers take no lock and rely on the caller.
 */
#include "template/index.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fs.h"
#include "common/text.h"
#include "template/yaml_io.h"

namespace vantrel::tmpl {

namespace {

namespace stdfs = std::filesystem;

// The count includes the newline, so a line may hold at most 65535 bytes before it.
constexpr size_t kMaxLogLine = 65536;

void indexKeyString(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value;
  yamlio::EmitString(out, v);
}

void indexKeyInt(YAML::Emitter& out, const char* key, int64_t v) {
  out << YAML::Key << key << YAML::Value << static_cast<long long>(v);
}

// Stops at the first field that fails, leaving e partly filled; load then returns the error and
// drops the data.
Status readIndexEntry(const YAML::Node& n, IndexEntry& e) {
  TRY(yamlio::ReadString(n["name"], "name", e.Name));
  TRY(yamlio::ReadString(n["description"], "description", e.Description));
  TRY(yamlio::ReadInt(n["version"], "version", e.Version));
  TRY(yamlio::ReadString(n["agent"], "agent", e.Agent));
  TRY(yamlio::ReadString(n["platform"], "platform", e.Platform));
  TRY(yamlio::ReadString(n["target_type"], "target_type", e.TargetType));
  TRY(yamlio::ReadInt(n["instance_count"], "instance_count", e.InstanceCount));
  TRY(yamlio::ReadString(n["last_used"], "last_used", e.LastUsed));
  TRY(yamlio::ReadString(n["status"], "status", e.Status));
  TRY(yamlio::ReadInt(n["table_count"], "table_count", e.TableCount));
  return Ok();
}

}  // namespace

ojson IndexEntryToJSON(const IndexEntry& e) {
  ojson o = ojson::object();
  o["name"] = e.Name;
  o["description"] = e.Description;
  o["version"] = e.Version;
  o["agent"] = e.Agent;
  o["platform"] = e.Platform;
  o["target_type"] = e.TargetType;
  o["instance_count"] = e.InstanceCount;
  o["last_used"] = e.LastUsed;
  // An empty status and a zero table count are left out, just as save leaves them out of the YAML.
  jsonw::PutOmitEmpty(o, "status", e.Status);
  jsonw::PutOmitEmpty(o, "table_count", e.TableCount);
  return o;
}

// ---- index ----

IndexStore::IndexStore(std::string path) : path_(std::move(path)) {}

Result<IndexStore::Data> IndexStore::load() const {
  Data data;
  auto bytes = fs::ReadFile(path_);
  if (!bytes) {
    if (bytes.error().Is(kNotFound)) return data;
    return FailWrap("failed to read index file", bytes.error());
  }
  // The macros return from this lambda instead of from load, so every parse failure gets the same
  // wrapping below.
  auto parsed = [&]() -> Status {
    ASSIGN_OR_RETURN(YAML::Node root, yamlio::Load(*bytes));
    // An empty or null document counts as an index without templates, not as an error.
    if (!root || root.IsNull()) return Ok();
    if (!root.IsMap()) return Fail("yaml: the index must hold a map");
    try {
      TRY(yamlio::ReadString(root["updated"], "updated", data.updated));
      YAML::Node list = root["templates"];
      TRY(yamlio::RequireSeq(list, "templates"));
      if (list && list.IsSequence()) {
        for (const auto& item : list) {
          IndexEntry e;
          TRY(yamlio::RequireMap(item, "templates"));
          // An item that passes RequireMap without being a map is still added, as a default entry.
          if (item.IsMap()) TRY(readIndexEntry(item, e));
          data.templates.push_back(std::move(e));
        }
      }
    } catch (const std::exception& e) {
      return Fail(Errorf("yaml: {}", e.what()));
    }
    return Ok();
  }();
  if (!parsed) return FailWrap("failed to unmarshal index file", parsed.error());
  return data;
}

// The whole text is built in memory first, so a failure to marshal leaves the old file untouched.
Status IndexStore::save(Data& data) const {
  std::string yaml;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    indexKeyString(out, "updated", data.updated);
    // Derived from the list at each save; load does not read it back.
    indexKeyInt(out, "total_templates", static_cast<int64_t>(data.templates.size()));
    out << YAML::Key << "templates" << YAML::Value;
    if (data.templates.empty()) {
      yamlio::EmitEmptySeq(out);
    } else {
      out << YAML::BeginSeq;
      for (const auto& e : data.templates) {
        out << YAML::BeginMap;
        indexKeyString(out, "name", e.Name);
        indexKeyString(out, "description", e.Description);
        indexKeyInt(out, "version", e.Version);
        indexKeyString(out, "agent", e.Agent);
        indexKeyString(out, "platform", e.Platform);
        indexKeyString(out, "target_type", e.TargetType);
        indexKeyInt(out, "instance_count", e.InstanceCount);
        indexKeyString(out, "last_used", e.LastUsed);
        if (!e.Status.empty()) indexKeyString(out, "status", e.Status);
        if (e.TableCount != 0) indexKeyInt(out, "table_count", e.TableCount);
        out << YAML::EndMap;
      }
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
    // The emitter can record an error in its state without throwing, so this check is needed
    // besides the catch.
    if (!out.good()) return FailWrap("failed to marshal index", Errorf("{}", out.GetLastError()));
    yaml = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return FailWrap("failed to marshal index", Errorf("{}", e.what()));
  }
  if (auto st = fs::MkdirAll(stdfs::path(path_).parent_path()); !st) {
    return FailWrap("failed to create index dir", st.error());
  }
  if (auto st = fs::AtomicWriteFile(path_, yaml, 0644); !st) {
    return FailWrap("failed to write temp index", st.error());
  }
  return Ok();
}

// Replaces a known entry whole and in place, so counts and status come from the new entry and are
// not merged; an unknown name goes to the end. A failed load returns before save, so an unreadable
// index is not overwritten.
Status IndexStore::UpdateTemplate(const Context&, const IndexEntry& entry) {
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(Data data, load());
  auto it = std::find_if(data.templates.begin(), data.templates.end(),
                         [&](const IndexEntry& e) { return e.Name == entry.Name; });
  if (it != data.templates.end()) {
    *it = entry;
  } else {
    data.templates.push_back(entry);
  }
  return save(data);
}

// Removing an unknown name succeeds, and the file is still rewritten, or created if it was absent.
Status IndexStore::RemoveTemplate(const Context&, const std::string& name) {
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(Data data, load());
  auto it = std::find_if(data.templates.begin(), data.templates.end(),
                         [&](const IndexEntry& e) { return e.Name == name; });
  if (it != data.templates.end()) data.templates.erase(it);
  return save(data);
}

Result<std::vector<IndexEntry>> IndexStore::ListTemplates(const Context&) {
  std::shared_lock lock(mu_);
  ASSIGN_OR_RETURN(Data data, load());
  // A member of a local is not moved implicitly on return; std::move spares copying the list.
  return std::move(data.templates);
}

Result<IndexEntry> IndexStore::GetTemplate(const Context&, const std::string& name) {
  std::shared_lock lock(mu_);
  ASSIGN_OR_RETURN(Data data, load());
  for (auto& e : data.templates) {
    if (e.Name == name) return std::move(e);
  }
  return Fail(kNotFound, fmt::format("template {} not found in index", text::Quote(name)));
}

// Unlike RemoveTemplate, an unknown name is an error here and nothing is written.
Status IndexStore::UpdateStatus(const Context&, const std::string& name,
                                const std::string& status) {
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(Data data, load());
  for (auto& e : data.templates) {
    if (e.Name == name) {
      e.Status = status;
      return save(data);
    }
  }
  return Fail(kNotFound, fmt::format("template {} not found", name));
}

// ---- change log ----

LogEntry ParseLogLine(std::string_view line) {
  // Reverses the format of Append: "[t] op | crm | a | b" gives t, op, crm and the detail "a | b",
  // since only the first two separators split. A shorter line fills the fields it reaches. Without
  // "] " the text goes to Detail, less a leading bracket.
  LogEntry e;
  if (text::StartsWith(line, "[")) line.remove_prefix(1);
  auto close = line.find("] ");
  if (close == std::string_view::npos) {
    e.Detail = std::string(text::TrimSpace(line));
    return e;
  }
  e.Timestamp = std::string(line.substr(0, close));
  std::string_view rest = line.substr(close + 2);
  auto first = rest.find(" | ");
  if (first == std::string_view::npos) {
    e.Operation = std::string(rest);
    return e;
  }
  e.Operation = std::string(rest.substr(0, first));
  rest = rest.substr(first + 3);
  auto second = rest.find(" | ");
  if (second == std::string_view::npos) {
    e.Template = std::string(rest);
    return e;
  }
  e.Template = std::string(rest.substr(0, second));
  e.Detail = std::string(text::TrimSpace(rest.substr(second + 3)));
  return e;
}

Logger::Logger(std::string path) : path_(std::move(path)) {}

Status Logger::Append(const Context&, const LogEntry& entry) {
  std::lock_guard lock(mu_);
  // O_APPEND puts the write at the current end of the file, even if another process has extended
  // it. The file is created when absent, its folder is not.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return FailWrap("open log", Error(kIO, fmt::format("{}: {}", path_, std::strerror(errno))));
  }
  std::string line = fmt::format("[{}] {} | {} | {}\n", entry.Timestamp, entry.Operation,
                                 entry.Template, entry.Detail);
  bool ok = fs::WriteAll(fd, line);
  // Saved before close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (!ok) return Fail(Error(kIO, fmt::format("write {}: {}", path_, std::strerror(saved))));
  return Ok();
}

// Fills out in file order. If reading fails part-way, the entries parsed so far stay in out, so
// the status must be checked first.
Status Logger::ReadAll(const Context&, std::vector<LogEntry>& out) const {
  out.clear();
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error(kIO, fmt::format("open {}: {}", path_, std::strerror(errno))));
  }
  // Dropping a trailing carriage return lets CRLF files parse alike. A blank line still yields an
  // empty entry.
  auto finish = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(ParseLogLine(line));
    line.clear();
  };
  std::string line;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the call before it reads anything, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e(kIO, fmt::format("read {}: {}", path_, std::strerror(errno)));
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        finish(line);
        continue;
      }
      line.push_back(buf[i]);
      // Checked at each byte, so memory stays bounded even without a newline: 65535 bytes pass and
      // one more fails the whole read.
      if (line.size() + 1 > kMaxLogLine) {
        ::close(fd);
        return Fail("log line too long");
      }
    }
  }
  ::close(fd);
  // The last line may lack a newline. After a final newline the buffer is empty and no extra entry
  // is added.
  if (!line.empty()) finish(line);
  return Ok();
}

// ---- user mappings ----

UserMappingStore::UserMappingStore(std::string path) : path_(std::move(path)) {}

// One value that is not a string fails the whole read instead of being skipped, so a later write
// cannot silently drop it.
Result<std::map<std::string, std::string>> UserMappingStore::read() const {
  std::map<std::string, std::string> pairs;
  auto bytes = fs::ReadFile(path_);
  if (!bytes) {
    if (bytes.error().Is(kNotFound)) return pairs;
    return Fail(bytes.error());
  }
  ASSIGN_OR_RETURN(json value, ParseJSON(*bytes));
  if (value.is_null()) return pairs;
  if (!value.is_object()) return Fail("user mappings: not a JSON object");
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string())
      return Fail(fmt::format("user mappings: the value of {} is not a text", text::Quote(k)));
    pairs[k] = v.get<std::string>();
  }
  return pairs;
}

Result<std::map<std::string, std::string>> UserMappingStore::Get() {
  std::shared_lock lock(mu_);
  return read();
}

// The result of MkdirAll is ignored because, without the folder, the write after it fails and
// reports the error.
Status UserMappingStore::write(const std::map<std::string, std::string>& pairs) {
  json obj = json::object();
  for (const auto& [k, v] : pairs) obj[k] = v;
  (void)fs::MkdirAll(stdfs::path(path_).parent_path());
  if (auto st = fs::AtomicWriteFile(path_, ToJSONIndent(obj, 2), 0644); !st) {
    return FailWrap("write temp file", st.error());
  }
  return Ok();
}

Status UserMappingStore::Set(const std::string& name, const std::string& open_id) {
  std::unique_lock lock(mu_);
  // A file that exists but does not read must not be replaced by one pair.
  ASSIGN_OR_RETURN(auto pairs, read());
  pairs[name] = open_id;
  return write(pairs);
}

// Moves the pairs of another file into this one and deletes that file. With a=1 here and a=2, b=3
// there, the result is a=1, b=3.
Status UserMappingStore::MergeFrom(const std::string& other_path) {
  std::unique_lock lock(mu_);
  std::error_code ec;
  if (!stdfs::exists(other_path, ec)) return Ok();
  // The same file under another spelling must stop here, or it would be deleted below as the
  // merged source.
  if (stdfs::equivalent(other_path, path_, ec)) return Ok();
  ASSIGN_OR_RETURN(auto other, UserMappingStore(other_path).read());
  ASSIGN_OR_RETURN(auto pairs, read());
  size_t before = pairs.size();
  pairs.merge(other);  // a name already here keeps its id
  // Writes only if names were added or this store has no file yet.
  if (pairs.size() != before || !stdfs::exists(path_, ec)) TRY(write(pairs));
  // Comes after the write, so an earlier failure leaves the source in place for another attempt. A
  // source already gone returns false without an error and counts as success.
  if (!stdfs::remove(other_path, ec) && ec) {
    return Fail(fmt::format("remove {}: {}", other_path, ec.message()));
  }
  return Ok();
}

// Each call makes a store with its own mutex, so users of one index must share the returned
// pointer to exclude each other.
std::shared_ptr<IndexStore> NewIndexStore(std::string path) {
  return std::make_shared<IndexStore>(std::move(path));
}
std::shared_ptr<Logger> NewLogger(std::string path) {
  return std::make_shared<Logger>(std::move(path));
}
// Returns the live store for the path if there is one, so engines on the same file share one
// mutex. The key is normalised as text only: a/../b.json and b.json match, but symbolic links are
// not resolved.
std::shared_ptr<UserMappingStore> NewUserMappingStore(std::string path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<UserMappingStore>> stores;
  std::string key = stdfs::path(path).lexically_normal().string();
  std::lock_guard lock(mu);
  // The map holds weak pointers and so keeps no store alive; expired entries are cleared on each
  // call to stop it growing.
  std::erase_if(stores, [](const auto& e) { return e.second.expired(); });
  auto& slot = stores[key];
  auto store = slot.lock();
  if (!store) {
    store = std::make_shared<UserMappingStore>(std::move(path));
    slot = store;
  }
  return store;
}

}  // namespace vantrel::tmpl
