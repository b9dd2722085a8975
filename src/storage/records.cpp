#include "storage/records.h"

#include <filesystem>

#include "common/json_fields.h"

// The JSON form of each record: its keys in order, with their omit-empty rule.
namespace vantrel::jsonf {
using storage::ScheduledJob, storage::TodoItem, storage::ToolboxItem, storage::ToolboxVersion;

// The entries bind keys to member pointers, so their order here sets only the JSON key order. It
// is independent of the column positions scanJob reads, and either may be reordered without the
// other.
template <>
struct Table<ScheduledJob> {
  static constexpr auto fields = std::tuple{Key("id", &ScheduledJob::ID),
                                            Key("name", &ScheduledJob::Name),
                                            Key("cron_expr", &ScheduledJob::CronExpr),
                                            Key("config", &ScheduledJob::Config),
                                            Key("enabled", &ScheduledJob::Enabled),
                                            Key("created_at", &ScheduledJob::CreatedAt),
                                            Key("updated_at", &ScheduledJob::UpdatedAt)};
};
template <>
struct Table<TodoItem> {
  static constexpr auto fields = std::tuple{Key("id", &TodoItem::ID),
                                            Key("session_id", &TodoItem::SessionID),
                                            Key("title", &TodoItem::Title),
                                            Key("description", &TodoItem::Description),
                                            Key("status", &TodoItem::Status),
                                            Key("priority", &TodoItem::Priority),
                                            Key("created_at", &TodoItem::CreatedAt),
                                            Key("updated_at", &TodoItem::UpdatedAt),
                                            OmitEmpty("completed_at", &TodoItem::CompletedAt)};
};
// A field added to ToolboxItem reaches JSON only once it is listed here, and reaches the database
// only through kItemColumns, scanItem and the INSERT in CreateItem.
template <>
struct Table<ToolboxItem> {
  static constexpr auto fields = std::tuple{Key("id", &ToolboxItem::ID),
                                            Key("name", &ToolboxItem::Name),
                                            Key("path", &ToolboxItem::Path),
                                            Key("size", &ToolboxItem::Size),
                                            Key("os", &ToolboxItem::OS),
                                            Key("arch", &ToolboxItem::Arch),
                                            Key("version", &ToolboxItem::Version),
                                            Key("created_at", &ToolboxItem::CreatedAt),
                                            Key("description", &ToolboxItem::Description),
                                            Key("source_code_hash", &ToolboxItem::SourceCodeHash),
                                            Key("build_status", &ToolboxItem::BuildStatus),
                                            Key("session_id", &ToolboxItem::SessionID)};
};
// The first version of an item has an empty diff_patch, and since Key is used the key still
// appears as an empty string.
template <>
struct Table<ToolboxVersion> {
  static constexpr auto fields = std::tuple{Key("id", &ToolboxVersion::ID),
                                            Key("item_id", &ToolboxVersion::ItemID),
                                            Key("version", &ToolboxVersion::Version),
                                            Key("description", &ToolboxVersion::Description),
                                            Key("created_at", &ToolboxVersion::CreatedAt),
                                            Key("diff_patch", &ToolboxVersion::DiffPatch),
                                            Key("path", &ToolboxVersion::Path)};
};
}  // namespace vantrel::jsonf

namespace vantrel::storage {
namespace {

// Turns a null handle into an ordinary error before it is dereferenced. Callers that wrap the
// failure add their own prefix, so ListJobs(nullptr) reports "list jobs: db is nil", while those
// using ASSIGN_OR_RETURN pass it on unchanged.
Result<Conn> acquire(DB* db) {
  if (db == nullptr) return Fail("db is nil");
  return db->Acquire();
}

// Keeps ErrNotFound inside the wrapped error, so callers can test the kind with Is(kNotFound) and
// still see which record was meant, as in "job a: not found".
Error notFound(std::string what) { return Error::Wrap(what, ErrNotFound()); }

// Shared tail of the list functions. It receives the query's Result unopened, so a failed query
// gets the listWhat prefix and an unreadable row gets scanWhat. One bad row fails the whole call:
// no partial list is returned. No rows gives an empty vector, not an error.
template <class T>
Result<std::vector<T>> scanAll(Result<std::vector<Row>> rows, const char* listWhat,
                               const char* scanWhat, Result<T> (*scan)(const Row&)) {
  if (!rows) return FailWrap(listWhat, rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto v = scan(row);
    if (!v) return FailWrap(scanWhat, v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads columns by position, so the SELECT in ListJobs must keep the order id, name, cron_expr,
// config, enabled, created_at, updated_at. A column that cannot be read ends the scan with that
// column's error.
Result<ScheduledJob> scanJob(const Row& r) {
  ScheduledJob j;
  ASSIGN_OR_RETURN(j.ID, r.Text(0));
  ASSIGN_OR_RETURN(j.Name, r.Text(1));
  ASSIGN_OR_RETURN(j.CronExpr, r.Text(2));
  ASSIGN_OR_RETURN(j.Config, r.Text(3));
  ASSIGN_OR_RETURN(int64_t enabled, r.Int(4));
  // Any non-zero integer counts as enabled; upsertJob writes just 1 or 0.
  j.Enabled = enabled != 0;
  ASSIGN_OR_RETURN(std::string created, r.Text(5));
  ASSIGN_OR_RETURN(std::string updated, r.Text(6));
  j.CreatedAt = Time::ParseDB(created);
  j.UpdatedAt = Time::ParseDB(updated);
  return j;
}

// Positions follow the SELECT in LoadTodos, with the three time columns last at 6, 7 and 8.
Result<TodoItem> scanTodo(const Row& r) {
  TodoItem t;
  ASSIGN_OR_RETURN(t.ID, r.Text(0));
  ASSIGN_OR_RETURN(t.SessionID, r.Text(1));
  ASSIGN_OR_RETURN(t.Title, r.Text(2));
  ASSIGN_OR_RETURN(t.Description, r.Text(3));
  ASSIGN_OR_RETURN(t.Status, r.Text(4));
  ASSIGN_OR_RETURN(t.Priority, r.Text(5));
  ASSIGN_OR_RETURN(std::string created, r.Text(6));
  ASSIGN_OR_RETURN(std::string updated, r.Text(7));
  ASSIGN_OR_RETURN(std::string completed, r.Text(8));
  t.CreatedAt = Time::ParseDB(created);
  t.UpdatedAt = Time::ParseDB(updated);
  if (!completed.empty()) t.CompletedAt = Time::ParseDB(completed);
  return t;
}

// Shared by GetItem and ListItems so both feed scanItem the same layout. The order is a contract
// with the indexes there: inserting a name in the middle shifts each later index by one.
constexpr const char* kItemColumns =
    "id, name, path, size, os, arch, version, created_at, description, source_code_hash, "
    "build_status, session_id";

// Column n is the nth name in kItemColumns counted from 0, so size is 3, version is 6 and
// created_at is 7. Size and version are read as integers, the rest as text.
Result<ToolboxItem> scanItem(const Row& r) {
  ToolboxItem i;
  ASSIGN_OR_RETURN(i.ID, r.Text(0));
  ASSIGN_OR_RETURN(i.Name, r.Text(1));
  ASSIGN_OR_RETURN(i.Path, r.Text(2));
  ASSIGN_OR_RETURN(i.Size, r.Int(3));
  ASSIGN_OR_RETURN(i.OS, r.Text(4));
  ASSIGN_OR_RETURN(i.Arch, r.Text(5));
  ASSIGN_OR_RETURN(i.Version, r.Int(6));
  ASSIGN_OR_RETURN(std::string created, r.Text(7));
  i.CreatedAt = Time::ParseDB(created);
  ASSIGN_OR_RETURN(i.Description, r.Text(8));
  ASSIGN_OR_RETURN(i.SourceCodeHash, r.Text(9));
  ASSIGN_OR_RETURN(i.BuildStatus, r.Text(10));
  ASSIGN_OR_RETURN(i.SessionID, r.Text(11));
  return i;
}

// Same arrangement for versions: scanVersion relies on this order, and both GetVersionDiff and
// ListVersions select through it.
constexpr const char* kVersionColumns =
    "id, item_id, version, description, created_at, diff_patch, path";

// created_at sits at index 4, between description and diff_patch, and goes through a local string
// because it has to be parsed into a Time.
Result<ToolboxVersion> scanVersion(const Row& r) {
  ToolboxVersion v;
  ASSIGN_OR_RETURN(v.ID, r.Text(0));
  ASSIGN_OR_RETURN(v.ItemID, r.Text(1));
  ASSIGN_OR_RETURN(v.Version, r.Int(2));
  ASSIGN_OR_RETURN(v.Description, r.Text(3));
  ASSIGN_OR_RETURN(std::string created, r.Text(4));
  v.CreatedAt = Time::ParseDB(created);
  ASSIGN_OR_RETURN(v.DiffPatch, r.Text(5));
  ASSIGN_OR_RETURN(v.Path, r.Text(6));
  return v;
}

// An UPDATE that must match a row.
Status updateExisting(DB* db, const std::string& id, const std::string& sql, Params params,
                      const std::string& what) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto changed = conn.ExecChanges(sql, params);
  if (!changed) return FailWrap(what, changed.error());
  // SQLite counts the rows an UPDATE matched, even if the new values equal the old ones. Zero
  // therefore means that no row has this id, not that nothing differed.
  if (*changed == 0) return Fail(notFound(fmt::format("item {}", id)));
  return {};
}

}  // namespace

// ---- scheduled jobs ----

namespace {

// Takes an open connection instead of the DB handle, so SaveJobs can run it within its
// transaction. On a known id the existing row is updated in place: created_at is missing from the
// SET list and so keeps its first value, and the row keeps its rowid. The CreatedAt and UpdatedAt
// carried by the job are ignored, because the database stamps both.
Status upsertJob(Conn& conn, const ScheduledJob& job) {
  Status s = conn.Exec(
      "INSERT INTO scheduler_jobs (id, name, cron_expr, config, enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, cron_expr=excluded.cron_expr, "
      "config=excluded.config, enabled=excluded.enabled, updated_at=datetime('now')",
      {job.ID, job.Name, job.CronExpr, job.Config, int64_t{job.Enabled ? 1 : 0}});
  if (!s) return FailWrap(fmt::format("upsert job {}", job.ID), s.error());
  return {};
}

}  // namespace

// A single statement is atomic by itself, so no Tx is opened here.
Status SaveJob(DB* db, const ScheduledJob& job) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  return upsertJob(conn, job);
}

// Upserts run before deletes, so an id present in both lists ends up deleted.
Status SaveJobs(DB* db, const std::vector<ScheduledJob>& jobs,
                const std::vector<std::string>& removed) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  // tx is declared after conn and is therefore destroyed before it, so the connection outlives the
  // transaction begun on it. Keep that order in the other functions that use Tx.
  auto tx = Tx::Begin(conn);
  if (!tx) return FailWrap("begin tx", tx.error());
  // upsertJob already names the job in its error, so TRY passes it on without a second prefix.
  for (const auto& job : jobs) TRY(upsertJob(conn, job));
  for (const auto& id : removed) {
    // Plain Exec ignores the number of rows deleted, which is what lets an unknown id pass here,
    // unlike in DeleteJob.
    if (Status s = conn.Exec("DELETE FROM scheduler_jobs WHERE id=?", {id}); !s) {
      return FailWrap(fmt::format("delete job {}", id), s.error());
    }
  }
  if (Status s = tx->Commit(); !s) return FailWrap("commit jobs", s.error());
  return {};
}

Result<std::vector<ScheduledJob>> ListJobs(DB* db) {
  auto conn = acquire(db);
  if (!conn) return FailWrap("list jobs", conn.error());
  // rowid breaks ties between jobs first saved within the same second.
  return scanAll<ScheduledJob>(
      conn->Query("SELECT id, name, cron_expr, config, enabled, created_at, updated_at "
                  "FROM scheduler_jobs ORDER BY created_at DESC, rowid DESC"),
      "list jobs", "scan job row", scanJob);
}

// Uses ExecChanges because a DELETE that matches nothing succeeds in SQL; the count is the one
// sign that the id was unknown.
Status DeleteJob(DB* db, const std::string& id) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto changed = conn.ExecChanges("DELETE FROM scheduler_jobs WHERE id=?", {id});
  if (!changed) return FailWrap(fmt::format("delete job {}", id), changed.error());
  if (*changed == 0) return Fail(notFound(fmt::format("job {}", id)));
  return {};
}

// ---- todo lists ----

Status SaveTodos(DB* db, const std::string& session_id, const std::vector<TodoItem>& items) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto tx = Tx::Begin(conn);
  if (!tx) return FailWrap("begin tx", tx.error());
  if (Status s = conn.Exec("DELETE FROM todos WHERE session_id=?", {session_id}); !s) {
    return FailWrap("delete old todos", s.error());
  }
  for (const TodoItem& t : items) {
    // Stored in UTC, the zone every reader parses them in.
    Status s = conn.Exec(
        "INSERT OR REPLACE INTO todos (id, session_id, title, description, status, priority, "
        "created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.ID, session_id, t.Title, t.Description, t.Status, t.Priority, t.CreatedAt.FormatDB(),
         t.UpdatedAt.FormatDB(), t.CompletedAt ? t.CompletedAt->FormatDB() : std::string()});
    if (!s) return FailWrap("insert todo", s.error());
  }
  // Until this succeeds the old list is still the stored one, so the commit result is the result
  // of the whole call.
  return tx->Commit();
}

// An unknown session gives an empty list, the same as a session whose list was cleared. The stored
// time text runs from year down to second, so sorting it as text sorts by time.
Result<std::vector<TodoItem>> LoadTodos(DB* db, const std::string& session_id) {
  auto conn = acquire(db);
  if (!conn) return FailWrap("query todos", conn.error());
  // Times are whole seconds: rowid keeps the saved order within one second.
  return scanAll<TodoItem>(
      conn->Query(
          "SELECT id, session_id, title, description, status, priority, created_at, "
          "updated_at, completed_at FROM todos WHERE session_id=? ORDER BY created_at, rowid",
          {session_id}),
      "query todos", "scan todo", scanTodo);
}

// ---- toolbox ----

Status CreateItem(DB* db, ToolboxItem& item) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto tx = Tx::Begin(conn);
  if (!tx) return FailWrap("begin tx", tx.error());
  // The version is the literal 1 and the creation time comes from the database, so item.Version
  // and item.CreatedAt are not read. The ten bound values fill the placeholders around those two.
  Status s = conn.Exec(
      "INSERT INTO toolbox_items (id, name, path, size, os, arch, version, created_at, "
      "description, source_code_hash, build_status, session_id) "
      "VALUES (?, ?, ?, ?, ?, ?, 1, datetime('now'), ?, ?, ?, ?)",
      {item.ID, item.Name, item.Path, item.Size, item.OS, item.Arch, item.Description,
       item.SourceCodeHash, item.BuildStatus, item.SessionID});
  if (!s) return FailWrap(fmt::format("insert item {}", item.ID), s.error());
  // Each item starts with a matching version row, for example item X gets "X-v1" with an empty
  // diff and the item's own description and path. CreateVersion later counts on from it.
  s = conn.Exec(
      "INSERT INTO toolbox_versions (id, item_id, version, description, created_at, diff_patch, "
      "path) VALUES (?, ?, 1, ?, datetime('now'), '', ?)",
      {fmt::format("{}-v{}", item.ID, 1), item.ID, item.Description, item.Path});
  if (!s) return FailWrap(fmt::format("insert initial version for item {}", item.ID), s.error());
  if (Status c = tx->Commit(); !c) {
    return FailWrap(fmt::format("commit create item {}", item.ID), c.error());
  }
  // Set after the commit, so a failed call leaves the caller's item untouched.
  item.Version = 1;
  return {};
}

Result<ToolboxItem> GetItem(DB* db, const std::string& id) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto row =
      conn.QueryRow(fmt::format("SELECT {} FROM toolbox_items WHERE id=?", kItemColumns), {id});
  if (!row) {
    // No matching row is split from other query failures: the first becomes a not-found error, the
    // second keeps its cause behind the "query item" prefix.
    if (row.error().Is(kNoRows)) return Fail(notFound(fmt::format("item {}", id)));
    return FailWrap(fmt::format("query item {}", id), row.error());
  }
  auto item = scanItem(*row);
  if (!item) return FailWrap(fmt::format("query item {}", id), item.error());
  return item;
}

Result<std::vector<ToolboxItem>> ListItems(DB* db) {
  auto conn = acquire(db);
  if (!conn) return FailWrap("list items", conn.error());
  return scanAll<ToolboxItem>(
      conn->Query(fmt::format("SELECT {} FROM toolbox_items ORDER BY created_at DESC, rowid DESC",
                              kItemColumns)),
      "list items", "scan item row", scanItem);
}

// Lets two spellings of one file compare equal. Symbolic links and dots are resolved as far as the
// path exists, so "/p/a/../tool" and "/p/tool" agree when /p/a is a plain directory. The
// error_code overload reports trouble without throwing, and the fallback then tidies the text
// alone.
std::string ComparableFilePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path c = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::path(path).lexically_normal().string() : c.string();
}

// Collects paths from the item rows as well as the version rows, because the two can differ:
// UpdateItemMeta changes an item's path without touching its versions, and CreateVersion records a
// path without changing the item's. A file shared by several items appears once in the set. A
// failed listing fails the call, so a caller never receives an incomplete set as if it were whole.
Result<std::set<std::string>> FilesOfOtherItems(DB* db, const std::string& id) {
  ASSIGN_OR_RETURN(auto items, ListItems(db));
  std::set<std::string> held;
  for (const auto& it : items) {
    if (it.ID == id) continue;
    // An empty path means no file is recorded, so it is kept out of the set.
    if (!it.Path.empty()) held.insert(ComparableFilePath(it.Path));
    ASSIGN_OR_RETURN(auto versions, ListVersions(db, it.ID));
    for (const auto& v : versions) {
      if (!v.Path.empty()) held.insert(ComparableFilePath(v.Path));
    }
  }
  return held;
}

// The statement touches toolbox_items alone. The version rows go through the cascading foreign
// key, which SQLite honours only on connections with foreign_keys switched on.
Status DeleteItem(DB* db, const std::string& id) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto changed = conn.ExecChanges("DELETE FROM toolbox_items WHERE id=?", {id});
  if (!changed) return FailWrap(fmt::format("delete item {}", id), changed.error());
  if (*changed == 0) return Fail(notFound(fmt::format("item {}", id)));
  return {};
}

// Adds the next version row and moves the item's version number to it in one transaction, so the
// two cannot disagree after a failure. The item's path, size and hash stay as they are;
// UpdateItemMeta changes those. The returned record is built from the arguments, so its CreatedAt
// is not the time the database stamped.
Result<ToolboxVersion> CreateVersion(DB* db, const std::string& item_id,
                                     const std::string& description, const std::string& diff_patch,
                                     const std::string& path) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto tx = Tx::Begin(conn);
  if (!tx) return FailWrap("begin tx", tx.error());
  auto exists = conn.QueryRow("SELECT COUNT(1) FROM toolbox_items WHERE id=?", {item_id});
  auto count = exists ? exists->Int(0) : Result<int64_t>(0);
  if (!count || *count == 0) return Fail(notFound(fmt::format("item {}", item_id)));
  auto maxRow = conn.QueryRow(
      "SELECT COALESCE(MAX(version), 0) FROM toolbox_versions WHERE item_id=?", {item_id});
  // Folds a failed query and an unreadable column into one Result, so the check below handles
  // both.
  Result<int64_t> n = maxRow ? maxRow->Int(0) : Result<int64_t>(tl::unexpected(maxRow.error()));
  if (!n) return FailWrap(fmt::format("query max version for item {}", item_id), n.error());
  ToolboxVersion v;
  // Numbers follow the highest stored version: with versions 1 and 2 present the next is 3, with
  // id "X-v3" for item X. COALESCE turns the NULL that MAX gives for no rows into 0, so numbering
  // would start at 1.
  v.Version = *n + 1;
  v.ID = fmt::format("{}-v{}", item_id, v.Version);
  v.ItemID = item_id;
  v.Description = description;
  v.DiffPatch = diff_patch;
  v.Path = path;
  Status s = conn.Exec(
      "INSERT INTO toolbox_versions (id, item_id, version, description, created_at, diff_patch, "
      "path) VALUES (?, ?, ?, ?, datetime('now'), ?, ?)",
      {v.ID, item_id, v.Version, description, diff_patch, path});
  if (!s) {
    return FailWrap(fmt::format("insert version {} for item {}", v.Version, item_id), s.error());
  }
  s = conn.Exec("UPDATE toolbox_items SET version=? WHERE id=?", {v.Version, item_id});
  if (!s) {
    return FailWrap(fmt::format("update item {} version to {}", item_id, v.Version), s.error());
  }
  if (Status c = tx->Commit(); !c) {
    return FailWrap(fmt::format("commit create version for item {}", item_id), c.error());
  }
  return v;
}

// Returns the full version record, not just its patch text. An unknown item and an unknown version
// number give the same not-found error.
Result<ToolboxVersion> GetVersionDiff(DB* db, const std::string& item_id, int64_t version) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  auto row = conn.QueryRow(
      fmt::format("SELECT {} FROM toolbox_versions WHERE item_id=? AND version=?", kVersionColumns),
      {item_id, version});
  if (!row) {
    if (row.error().Is(kNoRows)) {
      return Fail(notFound(fmt::format("version {} for item {}", version, item_id)));
    }
    return FailWrap(fmt::format("query version {} for item {}", version, item_id), row.error());
  }
  auto v = scanVersion(*row);
  if (!v) return FailWrap(fmt::format("query version {} for item {}", version, item_id), v.error());
  return v;
}

// An item without versions, or an unknown item id, gives an empty list instead of an error.
Result<std::vector<ToolboxVersion>> ListVersions(DB* db, const std::string& item_id) {
  // Built once and kept in a local because scanAll takes a plain char pointer, which must stay
  // valid for the whole call.
  std::string what = fmt::format("list versions for item {}", item_id);
  auto conn = acquire(db);
  if (!conn) return FailWrap(what, conn.error());
  return scanAll<ToolboxVersion>(
      conn->Query(fmt::format("SELECT {} FROM toolbox_versions WHERE item_id=? ORDER BY version "
                              "DESC",
                              kVersionColumns),
                  {item_id}),
      what.c_str(), "scan version row", scanVersion);
}

// Parameters are bound in the order of the placeholders, so the id comes last even though it is
// the first argument after db.
Status UpdateItemStatus(DB* db, const std::string& id, const std::string& build_status) {
  return updateExisting(db, id, "UPDATE toolbox_items SET build_status=? WHERE id=?",
                        {build_status, id}, fmt::format("update item {} status", id));
}

// Overwrites all four columns, so a caller changing one of them must pass the current values of
// the others.
Status UpdateItemMeta(DB* db, const std::string& id, const std::string& path, int64_t size,
                      const std::string& source_code_hash, const std::string& build_status) {
  return updateExisting(
      db, id,
      "UPDATE toolbox_items SET path=?, size=?, source_code_hash=?, build_status=? WHERE id=?",
      {path, size, source_code_hash, build_status, id}, fmt::format("update item {} meta", id));
}

// Unlike the two updates above, this one does not count rows: an unknown id changes nothing and
// still succeeds.
Status UpdateItemSessionID(DB* db, const std::string& id, const std::string& session_id) {
  ASSIGN_OR_RETURN(Conn conn, acquire(db));
  Status s = conn.Exec("UPDATE toolbox_items SET session_id=? WHERE id=?", {session_id, id});
  if (!s) return FailWrap(fmt::format("update item {} session_id", id), s.error());
  return {};
}

// ---- JSON ----

void to_json(ojson& j, const ScheduledJob& v) { j = jsonf::Encode(v); }
// These overloads are found by argument-dependent lookup when a record is converted to ojson, so
// they have to stay in the records' own namespace.
void to_json(ojson& j, const TodoItem& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ToolboxItem& v) { j = jsonf::Encode(v); }
void to_json(ojson& j, const ToolboxVersion& v) { j = jsonf::Encode(v); }

}  // namespace vantrel::storage
