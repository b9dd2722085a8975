/*
 * Wraps SQLite in a small connection pool and keeps one process-wide database handle. InitDB opens
 * the file, sets up the schema and publishes the handle; callers then get it with GetDB, borrow a
 * Conn with Acquire and run SQL on it, inside a Tx when several statements belong together. A Conn
 * returns its handle to the pool when destroyed and holds a reference to its DB, so the DB
 * outlives its borrowed connections. One mutex guards the pool and another the process-wide
 * handle.
 */
#include "storage/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <mutex>

#include "common/fs.h"
#include "log/log.h"

namespace vantrel::storage {
namespace {

namespace stdfs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;
// Limits the idle connections kept, not the number open: with five borrowed at once, the first
// four returned are kept and the fifth is closed.
constexpr size_t kMaxIdle = 4;

// Guards g_handle. InitDB takes a pool's mutex (through IsClosed) while holding this one, so code
// holding a pool's mutex must not take this one, or the two could deadlock.
std::mutex g_handle_mu;
DBPtr g_handle;

// Call it before the next SQLite call on h, finalize included, since the message belongs to the
// latest call. A null h happens when SQLite could not allocate the connection; the text then comes
// from rc alone.
Error sqliteError(sqlite3* h, int rc) {
  const char* msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  return Error(msg ? msg : sqlite3_errstr(rc));
}

// Prepares one statement and binds params.
Result<sqlite3_stmt*> prepare(sqlite3* h, std::string_view sql, const Params& params) {
  // On success the caller owns the statement and must finalize it; on a bind error it is finalized
  // here.
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(h, rc));
  // SQLite reports success with a null statement when the text holds only blanks or comments.
  if (st == nullptr) return Fail("empty statement");
  for (size_t i = 0; i < params.size(); ++i) {
    // SQL parameters are numbered from 1, so params[0] binds to the first question mark.
    int idx = static_cast<int>(i + 1);
    const Value& v = params[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on how long
      // params lives.
      rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
      Error e = sqliteError(h, rc);
      sqlite3_finalize(st);
      return Fail(std::move(e));
    }
  }
  return st;
}

// Copies the value out, because SQLite's text pointer is valid only until the next step or
// finalize. Blobs take the default branch and come back as strings.
Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_NULL:
      return std::monostate{};
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // Asked for after sqlite3_column_text, which may convert the value and so change its length.
      // Using the length keeps embedded zero bytes.
      int n = sqlite3_column_bytes(st, i);
      return std::string(p ? p : "", static_cast<size_t>(n));
    }
  }
}

}  // namespace

Error ErrNotFound() { return Error(kNotFound, "not found"); }

Result<std::string> Row::Text(size_t i) const {
  if (i >= values.size()) return Fail(fmt::format("column {} out of range", i));
  const Value& v = values[i];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return Fail(fmt::format("column {}: converting NULL to string is unsupported", i));
}

Result<int64_t> Row::Int(size_t i) const {
  if (i >= values.size()) return Fail(fmt::format("column {} out of range", i));
  const Value& v = values[i];
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) {
    if (*d == static_cast<double>(static_cast<int64_t>(*d))) return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole text must be a number: "42" gives 42, while "42a" stops early at the a and fails,
    // as does an empty text.
    if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return out;
    return Fail(fmt::format("column {}: converting {} to int64: invalid syntax", i, *s));
  }
  return Fail(fmt::format("column {}: converting NULL to int64 is unsupported", i));
}

// ---- Conn ----

Conn::Conn(Conn&& other) noexcept : db_(std::move(other.db_)), handle_(other.handle_) {
  // Leaves the moved-from object with nothing to release, so the handle goes back to the pool
  // once.
  other.handle_ = nullptr;
}

Conn::~Conn() {
  if (db_ && handle_) db_->release(handle_);
}

Status Conn::Exec(std::string_view sql, const Params& params) {
  // sqlite3_exec runs all statements in the text, which the multi-table schema needs; the path
  // with params prepares a single statement. The copy supplies the terminating zero that a
  // string_view may lack.
  if (params.empty()) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Error e(err ? err : sqlite3_errstr(rc));
      sqlite3_free(err);
      return Fail(std::move(e));
    }
    return {};
  }
  TRY(ExecChanges(sql, params));
  return {};
}

Result<int64_t> Conn::ExecChanges(std::string_view sql, const Params& params) {
  ASSIGN_OR_RETURN(sqlite3_stmt * st, prepare(handle_, sql, params));
  int rc;
  // Rows are discarded, but stepping must go on until SQLITE_DONE for the statement to finish.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = sqliteError(handle_, rc);
    sqlite3_finalize(st);
    return Fail(std::move(e));
  }
  sqlite3_finalize(st);
  return static_cast<int64_t>(sqlite3_changes64(handle_));
}

// Reads all rows into memory and finalizes the statement before returning, so no open cursor stays
// on the connection. Use LIMIT in the SQL for large results.
Result<std::vector<Row>> Conn::Query(std::string_view sql, const Params& params) {
  ASSIGN_OR_RETURN(sqlite3_stmt * st, prepare(handle_, sql, params));
  std::vector<Row> rows;
  int rc;
  int n = sqlite3_column_count(st);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row row;
    row.values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.values.push_back(columnValue(st, i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    Error e = sqliteError(handle_, rc);
    sqlite3_finalize(st);
    return Fail(std::move(e));
  }
  sqlite3_finalize(st);
  return rows;
}

Result<Row> Conn::QueryRow(std::string_view sql, const Params& params) {
  ASSIGN_OR_RETURN(auto rows, Query(sql, params));
  if (rows.empty()) return Fail(kNoRows, kNoRows.name);
  return std::move(rows.front());
}

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& conn) {
  // Takes the write lock now, waiting up to the busy time-out if another connection holds it, so
  // contention shows up here and not at the first write.
  TRY(conn.Exec("BEGIN IMMEDIATE"));
  return Tx(conn);
}

Result<Tx> Tx::BeginRead(Conn& conn) {
  // A plain BEGIN takes no lock yet: the snapshot is fixed by the first read, not by this call.
  TRY(conn.Exec("BEGIN"));
  return Tx(conn);
}

// Tx holds a plain pointer to the connection, so it must be destroyed before the Conn it was begun
// on.
Tx::~Tx() {
  if (!done_) (void)conn_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  done_ = true;
  Status s = conn_->Exec("COMMIT");
  // A failed COMMIT can leave the transaction open. Rolling back keeps it from following the
  // connection into the pool; s still carries the commit's error.
  if (!s) (void)conn_->Exec("ROLLBACK");
  return s;
}

// ---- DB ----

struct DB::Pool {
  // Guards idle and closed. Borrowed handles are not in idle; they belong to their Conn until
  // release.
  mutable std::mutex mu;
  std::vector<sqlite3*> idle;
  bool closed = false;
};

DB::DB(std::string path) : path_(std::move(path)), pool_(std::make_unique<Pool>()) {}

// Only idle handles can remain here, since a borrowed Conn would have kept this object alive.
DB::~DB() {
  if (pool_) {
    for (sqlite3* h : pool_->idle) sqlite3_close_v2(h);
  }
}

Result<sqlite3*> DB::openConnection() {
  sqlite3* h = nullptr;
  // NOMUTEX turns off SQLite's locking per connection, so a handle must not be used by two threads
  // at once. The pool lends each handle to one Conn at a time.
  int rc = sqlite3_open_v2(path_.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                  SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(h, rc);
    // SQLite usually hands out a handle even when opening fails, and it must be closed; the
    // message is read from it first.
    sqlite3_close_v2(h);
    return Fail(std::move(e));
  }
  // Every connection: wait for a busy writer instead of failing at once, and
  // enforce foreign keys (SQLite keeps this setting per connection).
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  char* err = nullptr;
  rc = sqlite3_exec(h, "PRAGMA foreign_keys=ON;", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(fmt::format("enable foreign keys: {}", err ? err : sqlite3_errstr(rc)));
    sqlite3_free(err);
    sqlite3_close_v2(h);
    return Fail(std::move(e));
  }
  return h;
}

// Reuses the most recently returned handle, and opens a new one outside the lock so that slow file
// work does not hold up other threads. If Close runs meanwhile, release closes the new handle when
// it comes back.
Result<Conn> DB::Acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return Fail("sql: database is closed");
    if (!pool_->idle.empty()) {
      sqlite3* h = pool_->idle.back();
      pool_->idle.pop_back();
      return Conn(shared_from_this(), h);
    }
  }
  ASSIGN_OR_RETURN(sqlite3 * h, openConnection());
  return Conn(shared_from_this(), h);
}

void DB::release(sqlite3* handle) {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->closed && pool_->idle.size() < kMaxIdle) {
      pool_->idle.push_back(handle);
      return;
    }
  }
  sqlite3_close_v2(handle);
}

void DB::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return;
    pool_->closed = true;
    // Takes the handles out under the lock and closes them after it, which also frees the pool's
    // mutex before g_handle_mu is taken below.
    idle.swap(pool_->idle);
  }
  for (sqlite3* h : idle) sqlite3_close_v2(h);
  std::lock_guard lock(g_handle_mu);
  if (g_handle.get() == this) g_handle.reset();
}

bool DB::IsClosed() const {
  std::lock_guard lock(pool_->mu);
  return pool_->closed;
}

Result<DBPtr> DB::Open(const std::string& path) {
  // A new database file holds API keys and secrets: only its owner may read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The file is made before SQLite opens it, because SQLite would create it with wider
  // permissions; an empty file is a valid new database. O_EXCL leaves an existing file and its
  // mode alone, and other failures are left for openConnection to report.
  if (fd >= 0) ::close(fd);
  DBPtr db(new DB(path));
  // Opens one connection at once so that a bad path fails here; it then waits in the pool for the
  // first Acquire.
  ASSIGN_OR_RETURN(sqlite3 * h, db->openConnection());
  db->release(h);
  return db;
}

// ---- InitDB ----

namespace {

// Can run on each start, but IF NOT EXISTS leaves an existing table as it is. A column added here
// later also needs an addColumn call in InitDB. ON DELETE CASCADE works only on connections with
// foreign keys switched on, which openConnection does.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS config (
  section TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  updated_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS scheduler_jobs (
  id TEXT PRIMARY KEY,
  name TEXT DEFAULT '',
  cron_expr TEXT DEFAULT '',
  config TEXT DEFAULT '{}',
  enabled INTEGER DEFAULT 1,
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS todos (
  id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT DEFAULT '',
  status TEXT DEFAULT 'pending',
  priority TEXT DEFAULT '',
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now')),
  completed_at TEXT DEFAULT '',
  PRIMARY KEY (session_id, id)
);
CREATE TABLE IF NOT EXISTS toolbox_items (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  os TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  description TEXT NOT NULL DEFAULT '',
  source_code_hash TEXT NOT NULL DEFAULT '',
  build_status TEXT NOT NULL DEFAULT 'pending',
  session_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS toolbox_versions (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES toolbox_items(id) ON DELETE CASCADE,
  version INTEGER NOT NULL DEFAULT 1,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  diff_patch TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  UNIQUE (item_id, version)
);
)sql";

bool hasColumn(Conn& conn, const std::string& table, std::string_view column) {
  auto rows = conn.Query("PRAGMA table_info(" + table + ")");
  if (!rows) return false;
  for (const Row& row : *rows) {
    auto name = row.Text(1);
    if (name && *name == column) return true;
  }
  return false;
}

// A failure is logged and not returned, so InitDB carries on without the column.
void addColumn(Conn& conn, const std::string& table, const char* column, const char* ddl) {
  if (hasColumn(conn, table, column)) return;
  if (Status s = conn.Exec(ddl); s) {
    log::Stderrf("[db] successfully added {} column to {}", column, table);
  } else {
    log::Stderrf("[db] failed to add {} column to {}: {}", column, table, s.error());
  }
}

}  // namespace

Result<DBPtr> InitDB(const std::string& dir) {
  stdfs::path dbDir = stdfs::path(dir) / "db";
  std::string path = (dbDir / "data.db").string();
  {
    std::lock_guard lock(g_handle_mu);
    if (g_handle && !g_handle->IsClosed() && g_handle->Path() == path) return g_handle;
  }
  if (Status s = fs::MkdirAll(dbDir); !s) return FailWrap("create db dir", s.error());
  auto opened = DB::Open(path);
  if (!opened) return FailWrap("open database", opened.error());
  DBPtr db = *opened;
  {
    // The inner scope returns this connection before the handle is published. On the error paths
    // db->Close runs while it is still borrowed, and its destructor then closes the handle.
    auto conn = db->Acquire();
    if (!conn) {
      db->Close();
      return FailWrap("open database", conn.error());
    }
    // WAL mode is stored in the database file, so setting it on one connection is enough, unlike
    // the foreign-key setting.
    if (Status s = conn->Exec("PRAGMA journal_mode=WAL;"); !s) {
      db->Close();
      return FailWrap("enable WAL mode", s.error());
    }
    if (Status s = conn->Exec(kSchema); !s) {
      db->Close();
      return FailWrap("create tables", s.error());
    }
    // Must follow the schema, which ensures that the tables exist. A new database already has both
    // columns, so nothing is altered.
    addColumn(*conn, "toolbox_items", "session_id",
              "ALTER TABLE toolbox_items ADD COLUMN session_id TEXT NOT NULL DEFAULT '';");
    addColumn(*conn, "toolbox_versions", "path",
              "ALTER TABLE toolbox_versions ADD COLUMN path TEXT NOT NULL DEFAULT '';");
  }
  std::lock_guard lock(g_handle_mu);
  // Published last, so GetDB never returns a database whose tables are not yet set up. A handle
  // for another path is replaced but not closed; it lives on while others hold it.
  g_handle = db;
  return db;
}

DBPtr GetDB() {
  std::lock_guard lock(g_handle_mu);
  return g_handle;
}

}  // namespace vantrel::storage
