#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "storage/config_rows.h"
#include "storage/db.h"
#include "storage/records.h"
#include "testing/temp_dir.h"

namespace vantrel::storage {
namespace {

namespace stdfs = std::filesystem;

// Masks off the file type bits and keeps the permission bits. A file that cannot be examined gives
// 0, which fails the comparisons with 0600 and 0755.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Returns the first column of one row as text. Failures come back in angle brackets instead of
// stopping the test, so a broken query shows up as a readable mismatch in EXPECT_EQ.
std::string text1(Conn& c, const std::string& sql, const Params& p = {}) {
  auto row = c.QueryRow(sql, p);
  if (!row) return "<" + row.error().Message() + ">";
  return row->Text(0).value_or("<null>");
}

// GoogleTest creates a new fixture object for each test, so no rows carry over between tests. dir_
// is declared before db_, so the handle is released before the directory object is destroyed.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = InitDB(dir_.String());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and db_ is then still null.
    if (db_) db_->Close();
  }
  // Takes the connection without checking the Result, so call it only while db_ is open.
  Conn conn() { return std::move(*db_->Acquire()); }

  testing::TempDir dir_{"storage"};
  DBPtr db_;
};

TEST_F(StorageTest, NewDatabaseFileSchemaAndPragmas) {
  std::string file = dir_.String() + "/db/data.db";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir_.String() + "/db"), 0755u);
  // The handle InitDB returned is also the one GetDB gives to the rest of the program.
  EXPECT_EQ(GetDB(), db_);

  Conn c = conn();
  EXPECT_EQ(text1(c, "PRAGMA journal_mode"), "wal");
  // Sorting by rowid lists the tables in the order they were created, so the comparison below
  // fixes both the set of tables and their order.
  auto tables = c.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const auto& r : *tables) names.push_back(*r.Text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "config", "scheduler_jobs", "todos",
                                             "toolbox_items", "toolbox_versions"}));
  EXPECT_EQ(text1(c, "SELECT COUNT(*) FROM schema_version"), "0");
}

// SQLite keeps foreign_keys and busy_timeout per connection, so checking one connection would say
// nothing about the others the pool opens.
TEST_F(StorageTest, EveryConnectionHasForeignKeysAndBusyTimeout) {
  // Several connections at once: the pool opens new ones.
  std::vector<Conn> held;
  // Keeping all three alive stops the pool from handing the same connection out again.
  for (int i = 0; i < 3; ++i) held.push_back(conn());
  for (auto& c : held) {
    EXPECT_EQ(text1(c, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(text1(c, "PRAGMA busy_timeout"), "5000");
  }
  ToolboxItem item{.ID = "x", .Name = "tool", .Path = "/bin/tool"};
  ASSERT_TRUE(CreateItem(db_.get(), item));
  // Deletes with raw SQL on one of the extra connections and counts on another. The version row
  // made by CreateItem disappears only if the cascade works on held[2] itself.
  ASSERT_TRUE(held[2].Exec("DELETE FROM toolbox_items WHERE id=?", {std::string("x")}));
  EXPECT_EQ(text1(held[1], "SELECT COUNT(*) FROM toolbox_versions"), "0");
}

// A second InitDB for an open database shares the handle. Closing it clears the global handle, and
// later calls through the old one fail with an error, a different one from the "db is nil" given
// for null.
TEST_F(StorageTest, OpenedOnceAndHandleClearedOnClose) {
  auto again = InitDB(dir_.String());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, db_);  // the same handle, not a second one

  db_->Close();
  EXPECT_EQ(GetDB(), nullptr);
  EXPECT_FALSE(db_->Acquire());
  EXPECT_EQ(SaveConfigSection(db_.get(), "server", "{}").error().Message(),
            "sql: database is closed");

  // db_ still holds the closed handle at this point, so the inequality below compares two objects
  // that exist side by side.
  auto reopened = InitDB(dir_.String());
  ASSERT_TRUE(reopened);
  EXPECT_NE(*reopened, db_);
  EXPECT_EQ(GetDB(), *reopened);
  // Passes the new handle to the fixture so that TearDown closes it.
  db_ = *reopened;
}

// Starts from a database without toolbox_items.session_id and toolbox_versions.path, then
// initialises it twice. The first run must add both columns and keep the data; the second must
// find nothing to do.
TEST(StorageMigrationTest, AddsMissingColumnsOnceAndLogsToStderr) {
  testing::TempDir dir{"storage"};
  stdfs::create_directories(dir.String() + "/db");
  {
    // DB::Open is used in place of InitDB so that the tables are exactly those created below.
    auto old = DB::Open(dir.String() + "/db/data.db");
    ASSERT_TRUE(old);
    auto c = (*old)->Acquire();
    Status made = c->Exec(
        "CREATE TABLE toolbox_items (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
        "path TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, os TEXT NOT NULL "
        "DEFAULT '', arch TEXT NOT NULL DEFAULT '', version INTEGER NOT NULL DEFAULT 1, "
        "created_at TEXT NOT NULL DEFAULT (datetime('now')), description TEXT NOT NULL "
        "DEFAULT '', source_code_hash TEXT NOT NULL DEFAULT '', build_status TEXT NOT NULL "
        "DEFAULT 'pending');"
        "INSERT INTO toolbox_items (id, name) VALUES ('old', 'kept');"
        "CREATE TABLE toolbox_versions (id TEXT PRIMARY KEY, item_id TEXT NOT NULL "
        "REFERENCES toolbox_items(id) ON DELETE CASCADE, version INTEGER NOT NULL DEFAULT 1, "
        "description TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT "
        "(datetime('now')), diff_patch TEXT NOT NULL DEFAULT '', UNIQUE (item_id, version));");
    ASSERT_TRUE(made) << made.error().Message();
    (*old)->Close();
  }
  ::testing::internal::CaptureStderr();
  auto db = InitDB(dir.String());
  // The capture is ended before the first assertion, since a failed ASSERT returns at once and
  // would leave stderr redirected.
  std::string first = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_NE(first.find("[db] successfully added session_id column to toolbox_items"),
            std::string::npos);
  EXPECT_NE(first.find("[db] successfully added path column to toolbox_versions"),
            std::string::npos);
  // GetItem selects session_id by name, so it can succeed only if the column now exists. The old
  // row has to read back with its name intact and an empty session.
  auto item = GetItem(db->get(), "old");
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->Name, "kept");
  EXPECT_EQ(item->SessionID, "");
  (*db)->Close();

  ::testing::internal::CaptureStderr();
  // Silence on stderr shows that the columns were not added a second time.
  auto db2 = InitDB(dir.String());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(db2);
  (*db2)->Close();
}

// An empty table is an error of kind kNoRows, not an empty map, so callers can tell a first start
// from a stored configuration.
TEST_F(StorageTest, ConfigRows) {
  DB* db = db_.get();
  auto empty = LoadConfig(db);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kNoRows));
  EXPECT_TRUE(LoadConfigSection(db, "server").error().Is(kNoRows));

  ASSERT_TRUE(SaveConfig(db, {{"server", R"({"port":1})"}, {"memory", "{}"}}));
  Conn c = conn();
  // Stored times have whole seconds, so a save made moments later could show the same value.
  // Moving both rows back to 2000 makes any new stamp visible.
  ASSERT_TRUE(c.Exec("UPDATE config SET updated_at='2000-01-01 00:00:00'"));
  // Saves one section of the two. The other must keep its value and its old timestamp, so
  // SaveConfig neither deletes nor rewrites sections it is not given.
  ASSERT_TRUE(SaveConfig(db, {{"server", R"({"port":2})"}}));
  EXPECT_EQ(text1(c, "SELECT COUNT(*) FROM config"), "2");
  EXPECT_NE(text1(c, "SELECT updated_at FROM config WHERE section='server'"),
            "2000-01-01 00:00:00");
  EXPECT_EQ(text1(c, "SELECT updated_at FROM config WHERE section='memory'"),
            "2000-01-01 00:00:00");

  auto all = LoadConfig(db);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("server"), R"({"port":2})");
  EXPECT_EQ(*LoadConfigSection(db, "memory"), "{}");

  EXPECT_EQ(SaveConfig(nullptr, {}).error().Message(), "save config: db is nil");
  EXPECT_EQ(LoadConfig(nullptr).error().Message(), "load config: db is nil");
  EXPECT_EQ(SaveConfigSection(nullptr, "x", "{}").error().Message(),
            "save section \"x\": db is nil");
}

// A trigger refuses one of three sections, and afterwards the table must be empty: a failed save
// may not leave some of its sections behind.
TEST_F(StorageTest, SaveConfigIsAllOrNothing) {
  Conn c = conn();
  // RAISE(ABORT) supplies the text "refused", which ends the expected message after the prefixes
  // added on the way up.
  ASSERT_TRUE(c.Exec("CREATE TRIGGER refuse BEFORE INSERT ON config WHEN NEW.section='agents' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Status s = SaveConfig(db_.get(), {{"models", "[]"}, {"agents", "{}"}, {"server", "{}"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "save section \"agents\": upsert section \"agents\": refused");
  EXPECT_EQ(text1(c, "SELECT COUNT(*) FROM config"), "0");  // "models" rolled back
}

// Follows two jobs through insert, update, listing and deletion, then checks how an unreadable row
// is reported.
TEST_F(StorageTest, ScheduledJobs) {
  DB* db = db_.get();
  auto none = ListJobs(db);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(SaveJob(db, {.ID = "a", .Name = "first", .CronExpr = "* * * * *", .Config = "{}",
                           .Enabled = true}));
  ASSERT_TRUE(SaveJob(db, {.ID = "b", .Name = "second", .Enabled = false}));
  Conn c = conn();
  // Backdating job a puts it clearly before b in age and lets the next save prove two things:
  // created_at stays in 2020 while updated_at moves to the present.
  ASSERT_TRUE(c.Exec("UPDATE scheduler_jobs SET created_at='2020-01-01 00:00:00', "
                     "updated_at='2020-01-01 00:00:00' WHERE id='a'"));
  ASSERT_TRUE(SaveJob(db, {.ID = "a", .Name = "renamed", .CronExpr = "0 * * * *",
                           .Config = R"({"k":1})", .Enabled = false}));
  auto jobs = ListJobs(db);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].ID, "b");  // first saved last: on top
  const ScheduledJob& a = (*jobs)[1];
  EXPECT_EQ(a.Name, "renamed");
  EXPECT_EQ(a.Config, R"({"k":1})");
  EXPECT_FALSE(a.Enabled);
  EXPECT_EQ(a.CreatedAt.FormatDB(), "2020-01-01 00:00:00");
  EXPECT_GT(a.UpdatedAt, Time::Date(2021, 1, 1));

  ASSERT_TRUE(DeleteJob(db, "a"));
  // Deleting the same id again gives a not-found error, and job b is not affected.
  Status gone = DeleteJob(db, "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kNotFound));
  EXPECT_EQ(gone.error().Message(), "job a: not found");
  EXPECT_EQ(ListJobs(db)->size(), 1u);

  // A row the scanner cannot read stops the listing.
  ASSERT_TRUE(c.Exec("UPDATE scheduler_jobs SET enabled='yes'"));
  // The text 'yes' cannot be read as an integer, so scanJob fails on the enabled column and
  // ListJobs returns that error with its row prefix instead of skipping the job.
  auto bad = ListJobs(db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("scan job row: ")) << bad.error().Message();
}

TEST_F(StorageTest, TodoListsReplacedWholeAndStoredInUTC) {
  DB* db = db_.get();
  // 08:00:00.5 UTC shown as 16:00 at +08:00. The stored text must be "2026-03-01 08:00:00":
  // converted back to UTC, with the half second dropped.
  Time created = Time::Date(2026, 3, 1, 8, 0, 0, 500'000'000).In(8 * 3600);  // 16:00 at +08:00
  // 09:30:15 UTC seen from -05:00, which is 04:30:15 local time. It has no fraction, so it must
  // come back equal.
  Time done = Time::Date(2026, 3, 2, 9, 30, 15).In(-5 * 3600);
  std::vector<TodoItem> items = {
      {.ID = "1", .SessionID = "other", .Title = "a", .Status = "pending", .CreatedAt = created,
       .UpdatedAt = created},
      {.ID = "2", .Title = "b", .Status = "done", .Priority = "high",
       .CreatedAt = created.Add(std::chrono::seconds(1)), .UpdatedAt = done, .CompletedAt = done},
  };
  ASSERT_TRUE(SaveTodos(db, "s", items));
  ASSERT_TRUE(SaveTodos(db, "t", {{.ID = "1", .Title = "t's"}}));

  Conn c = conn();
  EXPECT_EQ(text1(c, "SELECT created_at FROM todos WHERE session_id='s' AND id='1'"),
            "2026-03-01 08:00:00");
  auto got = LoadTodos(db, "s");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SessionID, "s");  // the item's own session is ignored
  EXPECT_FALSE((*got)[0].CompletedAt.has_value());
  EXPECT_EQ((*got)[0].CreatedAt, Time::Date(2026, 3, 1, 8, 0, 0));  // to the second
  ASSERT_TRUE((*got)[1].CompletedAt.has_value());
  EXPECT_EQ(*(*got)[1].CompletedAt, done);
  EXPECT_EQ((*got)[1].Priority, "high");

  // Duplicate ids: the later wins. An empty list clears only its session.
  ASSERT_TRUE(SaveTodos(db, "s", {{.ID = "x", .Title = "old"}, {.ID = "x", .Title = "new"}}));
  // Both entries had id x; one row is left, holding the title given last.
  got = LoadTodos(db, "s");
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "new");
  ASSERT_TRUE(SaveTodos(db, "s", {}));
  EXPECT_TRUE(LoadTodos(db, "s")->empty());
  EXPECT_EQ(LoadTodos(db, "t")->size(), 1u);

  // A failing insert keeps the old list.
  ASSERT_TRUE(c.Exec("CREATE TRIGGER refuse BEFORE INSERT ON todos WHEN NEW.title='bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // SaveTodos has already deleted the old rows when this insert is refused, so the old title can
  // be read back below only if that delete was undone.
  Status s = SaveTodos(db, "t", {{.ID = "9", .Title = "bad"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "insert todo: refused");
  EXPECT_EQ((*LoadTodos(db, "t"))[0].Title, "t's");
}

// Takes one item through creation, two further versions, updates and deletion, with a second item
// added to check order and isolation.
TEST_F(StorageTest, ToolboxItemsAndVersions) {
  DB* db = db_.get();
  EXPECT_TRUE(ListItems(db)->empty());
  EXPECT_TRUE(ListVersions(db, "X")->empty());

  // Version 9 is set on purpose: CreateItem must ignore it, store 1 and write 1 back into x.
  ToolboxItem x{.ID = "X", .Name = "tool", .Path = "/p/tool", .Size = 42, .OS = "linux",
                .Arch = "amd64", .Version = 9, .Description = "first", .SourceCodeHash = "h",
                .BuildStatus = "success", .SessionID = "s1"};
  ASSERT_TRUE(CreateItem(db, x));
  EXPECT_EQ(x.Version, 1);
  // The id is already taken, so the first INSERT fails. Just the prefix is compared, as the rest
  // of the message comes from SQLite.
  Status dup = CreateItem(db, x);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("insert item X: ")) << dup.error().Message();

  auto versions = ListVersions(db, "X");
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].ID, "X-v1");
  EXPECT_EQ((*versions)[0].Version, 1);
  EXPECT_EQ((*versions)[0].DiffPatch, "");
  EXPECT_EQ((*versions)[0].Path, "/p/tool");
  EXPECT_EQ((*versions)[0].Description, "first");

  // The version numbers are not passed in: 1 exists already, so these two calls must produce 2 and
  // 3.
  auto v2 = CreateVersion(db, "X", "second", "--- a\n+++ b\n", "/p/tool2");
  auto v3 = CreateVersion(db, "X", "third", "", "/p/tool3");
  ASSERT_TRUE(v2 && v3);
  EXPECT_EQ(v2->Version, 2);
  EXPECT_EQ(v3->ID, "X-v3");
  auto item = GetItem(db, "X");
  ASSERT_TRUE(item);
  // Creating versions moves the item's number to 3 but leaves size and session as CreateItem
  // stored them.
  EXPECT_EQ(item->Version, 3);
  EXPECT_EQ(item->Size, 42);
  EXPECT_EQ(item->SessionID, "s1");
  EXPECT_FALSE(item->CreatedAt.IsZero());
  versions = ListVersions(db, "X");
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].Version, 3);  // highest first
  auto diff = GetVersionDiff(db, "X", 2);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->DiffPatch, "--- a\n+++ b\n");

  ASSERT_TRUE(UpdateItemStatus(db, "X", "success"));  // unchanged value still counts as found
  ASSERT_TRUE(UpdateItemMeta(db, "X", "/p/new", 7, "h2", "running"));
  item = GetItem(db, "X");
  EXPECT_EQ(item->Path, "/p/new");
  EXPECT_EQ(item->BuildStatus, "running");
  ASSERT_TRUE(UpdateItemSessionID(db, "X", "s2"));
  EXPECT_EQ(GetItem(db, "X")->SessionID, "s2");

  // The calls run while the array is being built, and map drops the returned record so that all
  // results fit the one Status type. Each must carry the not-found kind as well as the exact text.
  struct NotFoundCase {
    const char* name;
    Status status;
    const char* message;
  } cases[] = {
      {"CreateVersion", CreateVersion(db, "nope", "", "", "").map([](auto&&) {}),
       "item nope: not found"},
      {"GetVersionDiff", GetVersionDiff(db, "X", 7).map([](auto&&) {}),
       "version 7 for item X: not found"},
      {"GetItem", GetItem(db, "nope").map([](auto&&) {}), "item nope: not found"},
      {"DeleteItem", DeleteItem(db, "nope"), "item nope: not found"},
      {"UpdateItemStatus", UpdateItemStatus(db, "nope", "x"), "item nope: not found"},
      {"UpdateItemMeta", UpdateItemMeta(db, "nope", "", 0, "", ""), "item nope: not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_TRUE(c.status.error().Is(kNotFound)) << c.name;
    EXPECT_EQ(c.status.error().Message(), c.message) << c.name;
  }
  // Kept out of the table above because setting the session of an unknown item succeeds and
  // changes nothing.
  EXPECT_TRUE(UpdateItemSessionID(db, "nope", "s"));

  ToolboxItem y{.ID = "Y", .Name = "other"};
  ASSERT_TRUE(CreateItem(db, y));
  auto items = ListItems(db);
  ASSERT_EQ(items->size(), 2u);
  // X and Y may well be created within the same second, in which case the rowid part of the
  // ordering puts Y first.
  EXPECT_EQ((*items)[0].ID, "Y");  // newest first
  // CreateItem binds the build status itself, so an unset one is stored as empty text and no
  // column default takes its place.
  EXPECT_EQ((*items)[0].BuildStatus, "");

  // ListVersions is empty for an unknown item too, so the count below checks the table directly.
  // The single version of Y shows that the delete did not reach further.
  ASSERT_TRUE(DeleteItem(db, "X"));
  EXPECT_TRUE(ListVersions(db, "X")->empty());
  Conn c = conn();
  EXPECT_EQ(text1(c, "SELECT COUNT(*) FROM toolbox_versions WHERE item_id='X'"), "0");
  EXPECT_EQ(ListVersions(db, "Y")->size(), 1u);
}

TEST(StorageJSONTest, RecordKeysInFieldOrder) {
  TodoItem open{.ID = "1", .SessionID = "s", .Title = "<t>"};
  EXPECT_EQ(ToJSON(ojson(open)),
            R"({"id":"1","session_id":"s","title":"\u003ct\u003e","description":"","status":"",)"
            R"("priority":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  TodoItem closed = open;
  closed.CompletedAt = Time::Date(2026, 3, 1, 8, 0, 0);
  EXPECT_TRUE(ToJSON(ojson(closed)).ends_with(R"("completed_at":"2026-03-01T08:00:00Z"})"));
  // Empty strings such as diff_patch and path are still written, in contrast to completed_at
  // above.
  ToolboxVersion v{.ID = "X-v1", .ItemID = "X", .Version = 1};
  EXPECT_EQ(ToJSON(ojson(v)),
            R"({"id":"X-v1","item_id":"X","version":1,"description":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","diff_patch":"","path":""})");
}

}  // namespace
}  // namespace vantrel::storage
