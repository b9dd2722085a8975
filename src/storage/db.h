// The system's single SQLite database, db/data.db under the application
// directory: a small pool of connections, each with foreign keys on and a
// busy time-out, in write-ahead-log mode.
//
//   ASSIGN_OR_RETURN(auto conn, db->Acquire());
//   ASSIGN_OR_RETURN(auto rows, conn.Query("SELECT id FROM todos WHERE session_id=?", {sid}));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

struct sqlite3;

namespace vantrel::storage {

// The error of a query that found no row ("sql: no rows in result set").
inline constexpr ErrorKind kNoRows{"sql: no rows in result set"};
// "not found", wrapped by operations that find no record: test with
// err.Is(kNotFound).
Error ErrNotFound();

// A bound parameter or a column value. monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Params = std::vector<Value>;

struct Row {
  std::vector<Value> values;
  // Column i as text (numbers converted); NULL or a missing column fails.
  Result<std::string> Text(size_t i) const;
  // Column i as an integer (numeric text accepted); NULL or other text fails.
  Result<int64_t> Int(size_t i) const;
};

class DB;

// A connection borrowed from the pool; it goes back when destroyed.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Runs sql; without params it may hold several statements.
  Status Exec(std::string_view sql, const Params& params = {});
  // Runs one statement and returns the number of rows it changed.
  Result<int64_t> ExecChanges(std::string_view sql, const Params& params = {});
  // Runs one statement and returns all its rows.
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {});
  // The first row; kNoRows when there is none.
  Result<Row> QueryRow(std::string_view sql, const Params& params = {});

 private:
  friend class DB;
  Conn(std::shared_ptr<DB> db, sqlite3* handle) : db_(std::move(db)), handle_(handle) {}
  std::shared_ptr<DB> db_;
  sqlite3* handle_;
};

// A transaction on a borrowed connection; rolled back unless committed.
class Tx {
 public:
  // Starts a write transaction (BEGIN IMMEDIATE, so two writers never
  // deadlock on a lock upgrade).
  static Result<Tx> Begin(Conn& conn);
  // A read transaction: every query inside sees one snapshot.
  static Result<Tx> BeginRead(Conn& conn);
  Tx(Tx&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
  ~Tx();
  Status Commit();
  Conn& conn() { return *conn_; }

 private:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  Conn* conn_;
  bool done_ = false;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A connection of the pool (opened on demand). Fails once closed.
  Result<Conn> Acquire();
  // Closes every connection; borrowed ones close when they come back. The
  // process-wide handle is cleared when it is this one.
  void Close();
  bool IsClosed() const;
  const std::string& Path() const { return path_; }

  // Opens (creating when missing) the database file at path.
  static Result<std::shared_ptr<DB>> Open(const std::string& path);

 private:
  friend class Conn;
  explicit DB(std::string path);
  void release(sqlite3* handle);
  Result<sqlite3*> openConnection();

  struct Pool;
  std::string path_;
  std::unique_ptr<Pool> pool_;
};

using DBPtr = std::shared_ptr<DB>;

// Opens db/data.db under dir (0600 when created; folder 0755), switches on
// WAL and foreign keys, creates the tables, adds missing columns, and
// publishes the handle. The database is opened once: a call for the file
// that is already open returns the open handle.
Result<DBPtr> InitDB(const std::string& dir);
// The process-wide handle; null before InitDB and after Close.
DBPtr GetDB();

}  // namespace vantrel::storage
