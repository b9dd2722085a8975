// Stored records besides the configuration: scheduled jobs, per-session todo
// lists, and the toolbox (programs the agents built) with its versions.
// Every operation takes the handle from GetDB() first; a null handle fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "storage/db.h"

namespace vantrel::storage {

struct ScheduledJob {
  std::string ID;
  std::string Name;
  std::string CronExpr;
  std::string Config;  // the job's own settings as JSON text
  bool Enabled = false;
  Time CreatedAt;  // set by the database
  Time UpdatedAt;  // set by the database
};

struct TodoItem {
  std::string ID;
  std::string SessionID;
  std::string Title;
  std::string Description;
  std::string Status;
  std::string Priority;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;  // absent: not completed
};

struct ToolboxItem {
  std::string ID;
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string OS;
  std::string Arch;
  int64_t Version = 0;
  Time CreatedAt;
  std::string Description;
  std::string SourceCodeHash;
  std::string BuildStatus;
  std::string SessionID;
};

struct ToolboxVersion {
  std::string ID;  // "<item id>-v<version>"
  std::string ItemID;
  int64_t Version = 0;
  std::string Description;
  Time CreatedAt;
  std::string DiffPatch;
  std::string Path;
};

// Scheduled jobs.
Status SaveJob(DB* db, const ScheduledJob& job);     // upsert; created_at kept
Result<std::vector<ScheduledJob>> ListJobs(DB* db);  // newest first
// Removes the job so it never runs again; a missing id is ErrNotFound.
Status DeleteJob(DB* db, const std::string& id);
// Upserts jobs and deletes the removed ids (missing ones are fine) in one
// transaction: on any failure the stored jobs stay as they were.
Status SaveJobs(DB* db, const std::vector<ScheduledJob>& jobs,
                const std::vector<std::string>& removed);

// Todo lists: one per session, always replaced whole (times stored in UTC).
Status SaveTodos(DB* db, const std::string& session_id, const std::vector<TodoItem>& items);
Result<std::vector<TodoItem>> LoadTodos(DB* db, const std::string& session_id);

// Toolbox.
Status CreateItem(DB* db, ToolboxItem& item);  // version 1 and its first version row
Result<ToolboxItem> GetItem(DB* db, const std::string& id);
Result<std::vector<ToolboxItem>> ListItems(DB* db);  // newest first
Status DeleteItem(DB* db, const std::string& id);    // its versions go with it
Result<ToolboxVersion> CreateVersion(DB* db, const std::string& item_id,
                                     const std::string& description, const std::string& diff_patch,
                                     const std::string& path);
Result<ToolboxVersion> GetVersionDiff(DB* db, const std::string& item_id, int64_t version);
Result<std::vector<ToolboxVersion>> ListVersions(DB* db, const std::string& item_id);
Status UpdateItemStatus(DB* db, const std::string& id, const std::string& build_status);
Status UpdateItemMeta(DB* db, const std::string& id, const std::string& path, int64_t size,
                      const std::string& source_code_hash, const std::string& build_status);
Status UpdateItemSessionID(DB* db, const std::string& id, const std::string& session_id);
// A stored file path in the form paths are compared in (resolved where it
// exists, lexically normal otherwise).
std::string ComparableFilePath(const std::string& path);
// The files every item but `id` points at (its latest and each version),
// compared as ComparableFilePath gives them.
Result<std::set<std::string>> FilesOfOtherItems(DB* db, const std::string& id);

// JSON forms (times as RFC 3339).
void to_json(ojson& j, const ScheduledJob& v);
void to_json(ojson& j, const TodoItem& v);
void to_json(ojson& j, const ToolboxItem& v);
void to_json(ojson& j, const ToolboxVersion& v);

}  // namespace vantrel::storage
