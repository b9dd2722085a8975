// The wiki store: one YAML configuration per wiki under configs/, and an
// index.yaml that lists every wiki with its page statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantrel::wiki {

struct WikiConfig {
  std::string Name;
  std::string Description;
  std::string VaultPath;
  std::string SubDir;
  int64_t Version = 0;
  std::string Created;
  std::string Updated;
  std::vector<std::string> Tags;
  std::string BoundAgent;
  std::string LarkSpaceID;
  std::map<std::string, std::string> LarkNodeMap;
  std::string LastSyncTime;
  // Held in memory only, never written.
  bool SyncInProgress = false;
};

// The JSON form (the endpoints' keys, which are also the YAML keys).
ojson ToJSON(const WikiConfig& c);
// Reads the keys present in j; a value of the wrong type is an error.
Status FromJSON(const json& j, WikiConfig& out);

struct IndexEntry {
  std::string Name;
  std::string Description;
  std::string VaultPath;
  std::string SubDir;
  int64_t Version = 0;
  std::string Created;
  std::string Updated;
  std::string BoundAgent;
  int64_t FileCount = 0;
  int64_t TagCount = 0;
  std::string LastActive;
};

ojson ToJSON(const IndexEntry& e);

// Encoders of the two files, exposed for the tests of their keys.
std::string MarshalConfig(const WikiConfig& c);
Result<WikiConfig> UnmarshalConfig(std::string_view data);

// A wiki name is one path component that also fits the front matter of its
// skill: the template name rule.
Status CheckName(std::string_view name);

class Store {
 public:
  // Only computes the paths.
  explicit Store(std::string root);

  const std::string& Root() const { return root_; }

  // Stamps updated (and created when empty) on its own copy.
  Status Save(const Context& ctx, WikiConfig config);
  Result<WikiConfig> Load(const Context& ctx, const std::string& name);
  Status Delete(const Context& ctx, const std::string& name);
  Result<std::vector<IndexEntry>> List(const Context& ctx);
  Status UpdateStats(const Context& ctx, const std::string& name, int64_t file_count,
                     int64_t tag_count, const std::string& last_active);

  // Saves only when no configuration of that name is stored yet (an
  // unreadable one does not count), under one hold of the lock, so of two
  // creates of one name exactly one wins. false: the name is taken.
  Result<bool> SaveIfAbsent(const Context& ctx, const WikiConfig& config);
  // Loads, lets change edit the stored record and saves it, under one hold
  // of the lock; a change that fails saves nothing.
  Status Modify(const Context& ctx, const std::string& name,
                const std::function<Status(WikiConfig&)>& change);

 private:
  struct IndexData {
    std::string Updated;
    std::vector<IndexEntry> Wikis;
  };

  std::string configPath(const std::string& name) const;
  Result<WikiConfig> loadLocked(const std::string& name) const;
  Status saveLocked(WikiConfig config);
  Result<IndexData> loadIndex() const;
  Status saveIndex(const IndexData& idx) const;

  std::string root_;
  std::string configs_dir_;
  std::string index_path_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<Store> NewStore(std::string root);

// Local time now, RFC 3339 with whole seconds.
std::string NowText();

}  // namespace vantrel::wiki
