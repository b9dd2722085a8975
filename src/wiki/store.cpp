/*
 * Reads and writes wiki records as YAML on disk and caches nothing between calls: an operation
 * takes mu_ (shared to read, exclusive to write), loads what it needs, changes it in memory and
 * writes the file back whole. A saved configuration goes first to its own file and then, in
 * shorter form, into the index; List reads the index alone and Load the configuration alone. The
 * Locked helpers, loadIndex and saveIndex take no lock themselves and rely on the caller holding
 * mu_. Two Store objects over one root have separate mutexes and do not exclude each other.
 */
#include "wiki/store.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "template/schema.h"
#include "template/yaml_io.h"

namespace vantrel::wiki {

namespace {

namespace stdfs = std::filesystem;
namespace yamlio = tmpl::yamlio;

void emitKey(YAML::Emitter& out, const char* key) { out << YAML::Key << key << YAML::Value; }

void emitText(YAML::Emitter& out, const char* key, const std::string& v) {
  emitKey(out, key);
  yamlio::EmitString(out, v);
}

void emitInt(YAML::Emitter& out, const char* key, int64_t v) {
  emitKey(out, key);
  out << v;
}

// The emitter records a misuse in its state instead of throwing, so the state is checked before
// the text is used.
Result<std::string> emitted(const YAML::Emitter& out) {
  if (!out.good()) return Fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// A wrap whose cause keeps its own message.
tl::unexpected<Error> wrap(std::string_view what, Error cause) {
  return FailWrap(what, std::move(cause));
}

// The index spells its keys without underscores (vaultpath), unlike the configuration file and the
// JSON (vault_path). saveIndex writes the same spellings, so a key has to change in both places or
// it is no longer found.
Status readIndexEntry(const YAML::Node& n, IndexEntry& e) {
  if (!n.IsMap()) return Fail("wiki entry is not a mapping");
  TRY(yamlio::ReadString(n["name"], "name", e.Name));
  TRY(yamlio::ReadString(n["description"], "description", e.Description));
  TRY(yamlio::ReadString(n["vaultpath"], "vaultpath", e.VaultPath));
  TRY(yamlio::ReadString(n["subdir"], "subdir", e.SubDir));
  TRY(yamlio::ReadInt(n["version"], "version", e.Version));
  TRY(yamlio::ReadString(n["created"], "created", e.Created));
  TRY(yamlio::ReadString(n["updated"], "updated", e.Updated));
  TRY(yamlio::ReadString(n["boundagent"], "boundagent", e.BoundAgent));
  TRY(yamlio::ReadInt(n["filecount"], "filecount", e.FileCount));
  TRY(yamlio::ReadInt(n["tagcount"], "tagcount", e.TagCount));
  TRY(yamlio::ReadString(n["lastactive"], "lastactive", e.LastActive));
  return Ok();
}

// An absent or null key leaves out as it was, so a partial object can be laid over a filled
// record. Only a value that cannot be converted is an error, and the message names its key.
template <class T>
Status jsonField(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return Fail(fmt::format("{}: wrong type", key));
  }
  return Ok();
}

}  // namespace

// Going through Unix seconds drops the fraction, so two saves within the same second get equal
// stamps.
std::string NowText() { return Time::FromUnix(Time::Now().Unix()).Local().FormatRFC3339(); }

Status CheckName(std::string_view name) {
  if (auto st = tmpl::ValidateName(name); !st) return FailWrap("invalid wiki name", st.error());
  return Ok();
}

ojson ToJSON(const WikiConfig& c) {
  // Started as an object so that a configuration without nodes gives {} and not null.
  ojson map = ojson::object();
  for (const auto& [k, v] : c.LarkNodeMap) map[k] = v;
  return ojson{{"name", c.Name},
               {"description", c.Description},
               {"vault_path", c.VaultPath},
               {"sub_dir", c.SubDir},
               {"version", c.Version},
               {"created", c.Created},
               {"updated", c.Updated},
               {"tags", c.Tags},
               {"bound_agent", c.BoundAgent},
               {"lark_space_id", c.LarkSpaceID},
               {"lark_node_map", std::move(map)},
               {"last_sync_time", c.LastSyncTime}};
}

// Fields are assigned one after another, so a failure leaves the earlier ones changed: {"version":
// 2, "tags": "x"} sets Version to 2 and then fails on tags. Read into a copy if the record must
// stay whole.
Status FromJSON(const json& j, WikiConfig& out) {
  if (!j.is_object()) return Fail("a wiki configuration is a JSON object");
  TRY(jsonField(j, "name", out.Name));
  TRY(jsonField(j, "description", out.Description));
  TRY(jsonField(j, "vault_path", out.VaultPath));
  TRY(jsonField(j, "sub_dir", out.SubDir));
  TRY(jsonField(j, "version", out.Version));
  TRY(jsonField(j, "created", out.Created));
  TRY(jsonField(j, "updated", out.Updated));
  TRY(jsonField(j, "tags", out.Tags));
  TRY(jsonField(j, "bound_agent", out.BoundAgent));
  TRY(jsonField(j, "lark_space_id", out.LarkSpaceID));
  TRY(jsonField(j, "lark_node_map", out.LarkNodeMap));
  TRY(jsonField(j, "last_sync_time", out.LastSyncTime));
  return Ok();
}

ojson ToJSON(const IndexEntry& e) {
  return ojson{
      {"name", e.Name},          {"description", e.Description}, {"vault_path", e.VaultPath},
      {"sub_dir", e.SubDir},     {"version", e.Version},         {"created", e.Created},
      {"updated", e.Updated},    {"bound_agent", e.BoundAgent},  {"file_count", e.FileCount},
      {"tag_count", e.TagCount}, {"last_active", e.LastActive}};
}

std::string MarshalConfig(const WikiConfig& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitText(out, "name", c.Name);
  emitText(out, "description", c.Description);
  emitText(out, "vault_path", c.VaultPath);
  emitText(out, "sub_dir", c.SubDir);
  emitInt(out, "version", c.Version);
  emitText(out, "created", c.Created);
  emitText(out, "updated", c.Updated);
  emitKey(out, "tags");
  // The key is written even when there are no tags, so the file has the same set of keys for each
  // record.
  if (c.Tags.empty()) {
    yamlio::EmitEmptySeq(out);
  } else {
    out << YAML::BeginSeq;
    for (const auto& t : c.Tags) yamlio::EmitString(out, t);
    out << YAML::EndSeq;
  }
  emitText(out, "bound_agent", c.BoundAgent);
  emitText(out, "lark_space_id", c.LarkSpaceID);
  emitKey(out, "lark_node_map");
  if (c.LarkNodeMap.empty()) {
    yamlio::EmitEmptyMap(out);
  } else {
    out << YAML::BeginMap;
    for (const auto& [k, v] : c.LarkNodeMap) {
      // Node keys are free text like the values, so they take the same string encoder instead of
      // being streamed directly.
      out << YAML::Key;
      yamlio::EmitString(out, k);
      out << YAML::Value;
      yamlio::EmitString(out, v);
    }
    out << YAML::EndMap;
  }
  emitText(out, "last_sync_time", c.LastSyncTime);
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<WikiConfig> UnmarshalConfig(std::string_view data) {
  ASSIGN_OR_RETURN(YAML::Node root, yamlio::Load(data));
  WikiConfig c;
  // An empty document parses to null and gives a default record, with Version 0 and an empty Name,
  // not an error.
  if (root.IsNull()) return c;
  if (!root.IsMap()) return Fail("wiki configuration is not a mapping");
  TRY(yamlio::ReadString(root["name"], "name", c.Name));
  TRY(yamlio::ReadString(root["description"], "description", c.Description));
  TRY(yamlio::ReadString(root["vault_path"], "vault_path", c.VaultPath));
  TRY(yamlio::ReadString(root["sub_dir"], "sub_dir", c.SubDir));
  TRY(yamlio::ReadInt(root["version"], "version", c.Version));
  TRY(yamlio::ReadString(root["created"], "created", c.Created));
  TRY(yamlio::ReadString(root["updated"], "updated", c.Updated));
  // Checked before the loop because iterating a scalar node yields nothing: without it, "tags: x"
  // would read as no tags at all.
  TRY(yamlio::RequireSeq(root["tags"], "tags"));
  for (const auto& t : root["tags"]) {
    std::string s;
    TRY(yamlio::ReadString(t, "tags", s));
    c.Tags.push_back(std::move(s));
  }
  TRY(yamlio::ReadString(root["bound_agent"], "bound_agent", c.BoundAgent));
  TRY(yamlio::ReadString(root["lark_space_id"], "lark_space_id", c.LarkSpaceID));
  TRY(yamlio::RequireMap(root["lark_node_map"], "lark_node_map"));
  for (const auto& kv : root["lark_node_map"]) {
    std::string k, v;
    TRY(yamlio::ReadString(kv.first, "lark_node_map", k));
    TRY(yamlio::ReadString(kv.second, "lark_node_map", v));
    c.LarkNodeMap[k] = v;
  }
  TRY(yamlio::ReadString(root["last_sync_time"], "last_sync_time", c.LastSyncTime));
  return c;
}

// Both paths are built from the member root_, not from the parameter, which has been moved from by
// then. Members are initialized in declaration order, so root_ must stay declared before them. A
// root of "/data" gives "/data/configs" and "/data/index.yaml".
Store::Store(std::string root)
    : root_(std::move(root)),
      configs_dir_((stdfs::path(root_) / "configs").string()),
      index_path_((stdfs::path(root_) / "index.yaml").string()) {}

std::shared_ptr<Store> NewStore(std::string root) {
  return std::make_shared<Store>(std::move(root));
}

// The name must have passed CheckName: joined as it is, one with a separator would point into
// another folder. The suffix is appended, so "a.b" becomes "a.b.yaml".
std::string Store::configPath(const std::string& name) const {
  return (stdfs::path(configs_dir_) / (name + ".yaml")).string();
}

Result<Store::IndexData> Store::loadIndex() const {
  IndexData idx;
  auto data = fs::ReadFile(index_path_);
  // No index file yet means an empty index, so the first save needs no setup step.
  if (!data && data.error().Is(kNotFound)) return idx;
  if (!data) return wrap("read index", data.error());
  // yaml-cpp reports bad node access by throwing; the catch below turns that into the same
  // "unmarshal index" error as the checked failures.
  try {
    auto root = yamlio::Load(*data);
    if (!root) return wrap("unmarshal index", root.error());
    if (root->IsNull()) return idx;
    if (!root->IsMap()) return wrap("unmarshal index", Error("index is not a mapping"));
    if (auto st = yamlio::ReadString((*root)["updated"], "updated", idx.Updated); !st) {
      return wrap("unmarshal index", st.error());
    }
    const YAML::Node wikis = (*root)["wikis"];
    if (auto st = yamlio::RequireSeq(wikis, "wikis"); !st) {
      return wrap("unmarshal index", st.error());
    }
    for (const auto& n : wikis) {
      IndexEntry e;
      if (auto st = readIndexEntry(n, e); !st) return wrap("unmarshal index", st.error());
      idx.Wikis.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return wrap("unmarshal index", Error(e.what()));
  }
  return idx;
}

Status Store::saveIndex(const IndexData& idx) const {
  // The root itself may not exist yet: a Delete on a fresh root gets here without having made any
  // folder.
  if (auto st = fs::MkdirAll(stdfs::path(index_path_).parent_path()); !st) {
    return wrap("create index dir", st.error());
  }
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitText(out, "updated", idx.Updated);
  emitKey(out, "wikis");
  if (idx.Wikis.empty()) {
    yamlio::EmitEmptySeq(out);
  } else {
    out << YAML::BeginSeq;
    for (const auto& e : idx.Wikis) {
      out << YAML::BeginMap;
      emitText(out, "name", e.Name);
      emitText(out, "description", e.Description);
      emitText(out, "vaultpath", e.VaultPath);
      emitText(out, "subdir", e.SubDir);
      emitInt(out, "version", e.Version);
      emitText(out, "created", e.Created);
      emitText(out, "updated", e.Updated);
      emitText(out, "boundagent", e.BoundAgent);
      emitInt(out, "filecount", e.FileCount);
      emitInt(out, "tagcount", e.TagCount);
      emitText(out, "lastactive", e.LastActive);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  auto bytes = emitted(out);
  if (!bytes) return wrap("marshal index", bytes.error());
  if (auto st = fs::AtomicWriteFile(index_path_, *bytes, 0644); !st) {
    return wrap("write temp index", st.error());
  }
  return Ok();
}

Result<WikiConfig> Store::loadLocked(const std::string& name) const {
  TRY(CheckName(name));
  auto data = fs::ReadFile(configPath(name));
  // Only a missing file gets the kNotFound code and its own message; other read failures keep
  // their cause, so a caller can tell an unknown wiki from a disk error.
  if (!data && data.error().Is(kNotFound)) {
    return Fail(kNotFound, fmt::format("wiki {} config not found", text::Quote(name)));
  }
  if (!data) return wrap("read wiki config", data.error());
  auto c = UnmarshalConfig(*data);
  if (!c) return wrap("unmarshal wiki config", c.error());
  return c;
}

// Writes the configuration file, then brings its index entry in line. The caller holds mu_
// exclusively, since the index is read, changed and written back here and a writer in between
// would lose its entry.
Status Store::saveLocked(WikiConfig config) {
  TRY(CheckName(config.Name));
  if (auto st = fs::MkdirAll(configs_dir_); !st) return wrap("create configs dir", st.error());
  // Updated is replaced whatever the caller passed, while Created is filled only when empty, so a
  // new record starts with the two equal.
  config.Updated = NowText();
  if (config.Created.empty()) config.Created = config.Updated;
  if (auto st = fs::AtomicWriteFile(configPath(config.Name), MarshalConfig(config), 0644); !st) {
    return wrap("write temp config", st.error());
  }
  // The configuration is already on disk here. If the index cannot be read, the call fails with
  // that file in place, and saving again later completes the index.
  ASSIGN_OR_RETURN(IndexData idx, loadIndex());
  auto it = std::find_if(idx.Wikis.begin(), idx.Wikis.end(),
                         [&](const IndexEntry& e) { return e.Name == config.Name; });
  if (it != idx.Wikis.end()) {
    // Created, FileCount, TagCount and LastActive are left alone: the configuration has no counts,
    // and an entry with 7 files must still show 7 after its description is edited.
    it->Description = config.Description;
    it->VaultPath = config.VaultPath;
    it->SubDir = config.SubDir;
    it->Version = config.Version;
    it->Updated = config.Updated;
    it->BoundAgent = config.BoundAgent;
  } else {
    IndexEntry e;
    e.Name = config.Name;
    e.Description = config.Description;
    e.VaultPath = config.VaultPath;
    e.SubDir = config.SubDir;
    e.Version = config.Version;
    e.Created = config.Created;
    e.Updated = config.Updated;
    e.BoundAgent = config.BoundAgent;
    // Appended, never sorted in, so the index keeps the order of first saves.
    idx.Wikis.push_back(std::move(e));
  }
  idx.Updated = NowText();
  return saveIndex(idx);
}

Status Store::Save(const Context&, WikiConfig config) {
  TRY(CheckName(config.Name));
  // The name was checked before locking, so a bad one is refused without waiting for other
  // writers.
  std::unique_lock lock(mu_);
  return saveLocked(std::move(config));
}

Result<WikiConfig> Store::Load(const Context&, const std::string& name) {
  TRY(CheckName(name));
  // A shared hold lets several loads run together but keeps out a save, which takes the mutex
  // exclusively.
  std::shared_lock lock(mu_);
  return loadLocked(name);
}

Result<bool> Store::SaveIfAbsent(const Context&, const WikiConfig& config) {
  TRY(CheckName(config.Name));
  std::unique_lock lock(mu_);
  // The check and the save share one exclusive hold. This has to call the Locked helpers, because
  // Load or Save would lock mu_ again on the same thread, which std::shared_mutex does not allow.
  if (loadLocked(config.Name)) return false;
  TRY(saveLocked(config));
  return true;
}

Status Store::Modify(const Context&, const std::string& name,
                     const std::function<Status(WikiConfig&)>& change) {
  TRY(CheckName(name));
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(WikiConfig c, loadLocked(name));
  // The callback runs with mu_ held exclusively, so it must not call a method of this Store that
  // locks, and slow work in it holds up readers too.
  TRY(change(c));
  // Puts the name back whatever the callback did to it. Otherwise a changed name would write a
  // second file and index entry and leave the old ones behind.
  c.Name = name;
  return saveLocked(std::move(c));
}

// Removes the configuration file and the index entry, not the vault the record points to.
Status Store::Delete(const Context&, const std::string& name) {
  TRY(CheckName(name));
  std::unique_lock lock(mu_);
  std::error_code ec;
  stdfs::remove(configPath(name), ec);
  // A file that is already gone is no failure, so repeating a delete that stopped halfway still
  // clears the index entry.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return wrap("delete config file", Error(kIO, ec.message()));
  }
  ASSIGN_OR_RETURN(IndexData idx, loadIndex());
  auto it = std::find_if(idx.Wikis.begin(), idx.Wikis.end(),
                         [&](const IndexEntry& e) { return e.Name == name; });
  if (it != idx.Wikis.end()) idx.Wikis.erase(it);
  // Stamped and saved even when no entry matched, so deleting an unknown name still writes an
  // index.
  idx.Updated = NowText();
  return saveIndex(idx);
}

Result<std::vector<IndexEntry>> Store::List(const Context&) {
  std::shared_lock lock(mu_);
  ASSIGN_OR_RETURN(IndexData idx, loadIndex());
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the entries would be copied.
  return std::move(idx.Wikis);
}

// Touches the index only. The name is merely compared with the entries and never becomes a path,
// so CheckName is not needed, and the Updated stamps stay as loaded.
Status Store::UpdateStats(const Context&, const std::string& name, int64_t file_count,
                          int64_t tag_count, const std::string& last_active) {
  std::unique_lock lock(mu_);
  ASSIGN_OR_RETURN(IndexData idx, loadIndex());
  auto it = std::find_if(idx.Wikis.begin(), idx.Wikis.end(),
                         [&](const IndexEntry& e) { return e.Name == name; });
  // Statistics never create an entry: a configuration file that the index does not list fails
  // here, although Load finds it.
  if (it == idx.Wikis.end()) return Fail(fmt::format("wiki {} not found in index", name));
  it->FileCount = file_count;
  it->TagCount = tag_count;
  it->LastActive = last_active;
  return saveIndex(idx);
}

}  // namespace vantrel::wiki
