// The small stores beside the schemas: the template index (index.yaml), the
// change log (log.md) and the map from a person's name to a Lark open_id
// (user_mappings.json).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantrel::tmpl {

struct IndexEntry {
  std::string Name;
  std::string Description;
  int64_t Version = 0;
  std::string Agent;
  std::string Platform;
  std::string TargetType;
  int64_t InstanceCount = 0;
  std::string LastUsed;
  std::string Status;      // omitted when empty
  int64_t TableCount = 0;  // omitted when 0
  bool operator==(const IndexEntry&) const = default;
};

ojson IndexEntryToJSON(const IndexEntry& entry);

class IndexStore {
 public:
  // Touches no file.
  explicit IndexStore(std::string path);

  // Replaces the first entry of that name, all fields, or appends it.
  vantrel::Status UpdateTemplate(const Context& ctx, const IndexEntry& entry);
  // Removes the first entry of that name; writes the file either way.
  vantrel::Status RemoveTemplate(const Context& ctx, const std::string& name);
  Result<std::vector<IndexEntry>> ListTemplates(const Context& ctx);
  Result<IndexEntry> GetTemplate(const Context& ctx, const std::string& name);
  vantrel::Status UpdateStatus(const Context& ctx, const std::string& name,
                               const std::string& status);

 private:
  struct Data {
    std::string updated;
    std::vector<IndexEntry> templates;
  };
  Result<Data> load() const;
  vantrel::Status save(Data& data) const;

  std::string path_;
  mutable std::shared_mutex mu_;
};

struct LogEntry {
  std::string Timestamp;
  std::string Operation;
  std::string Template;
  std::string Detail;
  bool operator==(const LogEntry&) const = default;
};

// One line "[timestamp] operation | template | detail" split into its parts;
// the detail keeps any further " | " and is trimmed. A line without "] " has
// only a detail; missing parts stay empty.
LogEntry ParseLogLine(std::string_view line);

class Logger {
 public:
  explicit Logger(std::string path);
  // Appends one line; the folder must exist.
  vantrel::Status Append(const Context& ctx, const LogEntry& entry);
  // Every entry, oldest first, into out; a line over 64 KiB ends the reading
  // with an error, out holding the entries read before it.
  vantrel::Status ReadAll(const Context& ctx, std::vector<LogEntry>& out) const;

 private:
  std::string path_;
  std::mutex mu_;
};

class UserMappingStore {
 public:
  explicit UserMappingStore(std::string path);
  Result<std::map<std::string, std::string>> Get();
  // Adds or replaces one pair. A stored file that cannot be read or parsed
  // fails the call and stays as it is.
  vantrel::Status Set(const std::string& name, const std::string& open_id);
  // Takes in the pairs of another file of the same form that this one lacks
  // (a name in both keeps this file's id), then removes that file. A missing
  // file changes nothing; one that cannot be read or parsed stays, and so
  // does this one.
  vantrel::Status MergeFrom(const std::string& other_path);
  const std::string& Path() const { return path_; }

 private:
  Result<std::map<std::string, std::string>> read() const;
  vantrel::Status write(const std::map<std::string, std::string>& pairs);

  std::string path_;
  std::shared_mutex mu_;
};

std::shared_ptr<IndexStore> NewIndexStore(std::string path);
std::shared_ptr<Logger> NewLogger(std::string path);
// One store per file: callers naming the same path share it, and its lock,
// so writers through the tools and through the routes never lose a pair.
std::shared_ptr<UserMappingStore> NewUserMappingStore(std::string path);

}  // namespace vantrel::tmpl
