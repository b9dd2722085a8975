/*
 * Stores and loads configuration texts by section name, without looking inside them. Both save
 * paths go through one upsert, run either on its own or repeatedly inside a transaction. Each call
 * borrows a connection from the pool and gives it back on return, so nothing is cached here and
 * loads go to the database.
 */
#include "storage/config_rows.h"

#include "common/text.h"

namespace vantrel::storage {
namespace {

// Relies on section being the primary key: a second save of the same section hits the conflict and
// replaces data in place, so a section never has two rows.
Status upsert(Conn& conn, std::string_view section, std::string_view data) {
  Status s = conn.Exec(
      "INSERT INTO config (section, data, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(section) DO UPDATE SET data=excluded.data, updated_at=datetime('now')",
      {std::string(section), std::string(data)});
  if (!s) return FailWrap(fmt::format("upsert section {}", text::Quote(section)), s.error());
  return {};
}

}  // namespace

Status SaveConfigSection(DB* db, std::string_view section, std::string_view data) {
  if (db == nullptr) return Fail(fmt::format("save section {}: db is nil", text::Quote(section)));
  ASSIGN_OR_RETURN(Conn conn, db->Acquire());
  return upsert(conn, section, data);
}

Status SaveConfig(DB* db, const std::vector<std::pair<std::string, std::string>>& sections) {
  if (db == nullptr) return Fail("save config: db is nil");
  // Declared before tx, so it is destroyed after it: a rollback still has its connection, and the
  // pool gets the connection back with no transaction open.
  auto conn = db->Acquire();
  if (!conn) return FailWrap("save config", conn.error());
  auto tx = Tx::Begin(*conn);
  if (!tx) return FailWrap("begin tx", tx.error());
  for (const auto& [section, data] : sections) {
    // Returning from here destroys tx uncommitted, which rolls back the sections already written.
    // If a section occurs twice in the list, the later text wins.
    if (Status s = upsert(*conn, section, data); !s) {
      return FailWrap(fmt::format("save section {}", text::Quote(section)), s.error());
    }
  }
  return tx->Commit();
}

Result<std::string> LoadConfigSection(DB* db, std::string_view section) {
  if (db == nullptr) return Fail(fmt::format("load section {}: db is nil", text::Quote(section)));
  ASSIGN_OR_RETURN(Conn conn, db->Acquire());
  ASSIGN_OR_RETURN(Row row, conn.QueryRow("SELECT data FROM config WHERE section = ?",
                                          {std::string(section)}));
  auto data = row.Text(0);
  if (!data) return FailWrap(fmt::format("load section {}", text::Quote(section)), data.error());
  return *data;
}

Result<std::map<std::string, std::string>> LoadConfig(DB* db) {
  if (db == nullptr) return Fail("load config: db is nil");
  auto conn = db->Acquire();
  if (!conn) return FailWrap("load config", conn.error());
  // One statement reads every row, so the sections come from one snapshot.
  auto rows = conn->Query("SELECT section, data FROM config");
  if (!rows) return FailWrap("load config", rows.error());
  // An empty table is an error rather than an empty map, so a caller can tell that nothing has
  // been saved yet.
  if (rows->empty()) return Fail(kNoRows, kNoRows.name);
  std::map<std::string, std::string> out;
  for (const Row& row : *rows) {
    auto section = row.Text(0);
    if (!section) return FailWrap("load config", section.error());
    auto data = row.Text(1);
    if (!data) return FailWrap(fmt::format("load section {}", text::Quote(*section)), data.error());
    out[*section] = *data;
  }
  return out;
}

}  // namespace vantrel::storage
