/*
 * Answers requests about stored programs and their versions with JSON or file downloads, and
 * starts and ends those programs as child processes. Handlers check the route's parameters before
 * they ask for the database, and a helper whose name ends in OrFail has already answered when it
 * returns empty, so its caller just returns. Running programs sit in one map by item id, guarded
 * by runningMu and shared by launch, stop, delete, shutdown and a watcher task per launch. Stop,
 * delete and shutdown take an entry out before they kill, and the stored status is written under
 * the same lock so that it agrees with the map.
 */
#include "server/handler/toolbox.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/cleaner.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/agentkit/tasks.h"
#include "platform/process/process.h"
#include "server/api/response.h"
#include "server/engine/serve_file.h"
#include "server/handler/file_access.h"
#include "storage/db.h"
#include "storage/records.h"

namespace vantrel::server::handler {

namespace {

namespace stdfs = std::filesystem;
namespace process = vantrel::platform::process;
using engine::Ctx;

// A launched program, held until it ends: the watcher waits on it, stop and
// delete end its group.
struct runningProgram {
  // Owned jointly by the map and the watcher task, so the process object outlives its removal from
  // the map until the watcher's Wait has returned.
  std::shared_ptr<process::Process> proc;
};

// Guards the map and also the status writes that must agree with it.
std::mutex runningMu;
// Callers hold runningMu. The map is allocated once and not destroyed at exit, so a watcher that
// ends late still finds a valid one.
std::map<std::string, runningProgram>& runningToolboxItems() {
  static auto* m = new std::map<std::string, runningProgram>();
  return *m;
}

// The answer can be out of date as soon as the lock is released, so it serves for display; launch
// makes its own check under the lock it keeps.
bool isRunning(const std::string& id) {
  std::lock_guard lock(runningMu);
  return runningToolboxItems().count(id) > 0;
}

// Finding and erasing are one step under the lock, so of two callers at the same moment one gets
// the program and the other gets nullopt.
std::optional<runningProgram> takeRunning(const std::string& id) {
  std::lock_guard lock(runningMu);
  auto& m = runningToolboxItems();
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  runningProgram p = std::move(it->second);
  m.erase(it);
  return p;
}

// Writes "stopped" unless a later launch of the item is running: the status
// follows the map, so a watcher or stop that ends an earlier program never
// marks a newer one stopped. Called with runningMu held; launch writes
// "running" under the same lock.
void markStoppedLocked(const std::string& id) {
  if (runningToolboxItems().count(id)) return;
  // Best effort: with no database open nothing is written, and a failed write is ignored.
  if (auto db = storage::GetDB()) (void)storage::UpdateItemStatus(db.get(), id, "stopped");
}

std::string toolboxDownloadURL(const std::string& id) {
  return fmt::format("/api/vantrel/toolbox/{}/download", id);
}
std::string toolboxVersionDownloadURL(const std::string& id, int64_t version) {
  return fmt::format("/api/vantrel/toolbox/{}/versions/{}/download", id, version);
}

// The error_code form makes a path that cannot be examined count as missing and does not throw; a
// folder does not count as a file.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && stdfs::is_regular_file(path, ec);
}

// The link is added only while the file is there, so a reader can take a missing download_url to
// mean that there is nothing to fetch.
ojson itemJSON(const storage::ToolboxItem& item) {
  ojson j = item;
  if (fileExists(item.Path)) j["download_url"] = toolboxDownloadURL(item.ID);
  return j;
}

ojson versionJSON(const storage::ToolboxVersion& v) {
  ojson j = v;
  if (fileExists(v.Path)) j["download_url"] = toolboxVersionDownloadURL(v.ItemID, v.Version);
  return j;
}

// Callers keep the returned pointer for as long as they use the raw one they pass on to storage.
storage::DBPtr dbOrFail(Ctx& c) {
  auto db = storage::GetDB();
  if (!db) api::Fail(c, 500, "database not initialized");
  return db;
}

// The item, or nullptr after answering.
std::optional<storage::ToolboxItem> itemOrFail(Ctx& c, storage::DB* db, const std::string& id,
                                               std::string_view logPrefix) {
  auto item = storage::GetItem(db, id);
  if (item) return std::move(*item);
  if (item.error().Is(kNotFound)) {
    api::Fail(c, 404, "item not found");
  } else {
    // The detail goes to the log and the client gets a general message; a missing row is the one
    // case told apart, as 404.
    log::Stderrf("{} error: {}", logPrefix, item.error().Message());
    api::Fail(c, 500, "failed to get toolbox item");
  }
  return std::nullopt;
}

// A decimal number above 0, or nullopt.
std::optional<int64_t> versionNumber(const std::string& s) {
  // At most 18 digits: 999999999999999999 is below the int64_t limit of 9223372036854775807, so
  // the sum below cannot overflow, whereas 19 digits could. "42" gives 4 and then 4 * 10 + 2; "-1"
  // fails at its sign.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

void sendFile(Ctx& c, const std::string& path) {
  engine::ServeFileOptions opts;
  opts.content_type = "application/octet-stream";
  // Only the last part of the path is offered as the file name, so the folders above it are not
  // shown in the header.
  opts.headers = {{"Content-Disposition",
                   files::ContentDisposition("attachment", stdfs::path(path).filename().string())}};
  // Callers have just checked the file, but it can vanish before it is served; that ends in a 404
  // as well.
  if (!engine::ServeFile(c, path, opts)) api::Fail(c, 404, fmt::format("file not found: {}", path));
}

void listItems(Ctx& c) {
  auto db = dbOrFail(c);
  if (!db) return;
  auto items = storage::ListItems(db.get());
  if (!items) {
    log::Stderrf("toolbox list items error: {}", items.error().Message());
    return api::Fail(c, 500, "failed to list toolbox items");
  }
  // Starts as an array so that an empty table is answered with [] and not null.
  ojson out = ojson::array();
  for (const auto& it : *items) out.push_back(itemJSON(it));
  api::OK(c, std::move(out));
}

void getItem(Ctx& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "missing item id");
  auto db = dbOrFail(c);
  if (!db) return;
  auto item = itemOrFail(c, db.get(), id, "toolbox get item");
  if (!item) return;
  auto versions = storage::ListVersions(db.get(), id);
  if (!versions) {
    log::Stderrf("toolbox list versions error: {}", versions.error().Message());
    return api::Fail(c, 500, "failed to list versions");
  }
  // Newest first, whatever order storage returns: versions 1, 2, 3 go out as 3, 2, 1.
  std::sort(versions->begin(), versions->end(),
            [](const auto& a, const auto& b) { return a.Version > b.Version; });
  ojson j = *item;
  ojson list = ojson::array();
  for (const auto& v : *versions) list.push_back(versionJSON(v));
  j["versions"] = std::move(list);
  // Taken from the map, not from the stored status, which may still say "running" from an earlier
  // life of the backend.
  j["running"] = isRunning(id);
  if (fileExists(item->Path)) j["download_url"] = toolboxDownloadURL(id);
  api::OK(c, std::move(j));
}

void downloadItem(Ctx& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "missing item id");
  auto db = dbOrFail(c);
  if (!db) return;
  auto item = itemOrFail(c, db.get(), id, "toolbox download get item");
  if (!item) return;
  if (item->Path.empty()) return api::Fail(c, 400, "item has no file path");
  if (!fileExists(item->Path))
    return api::Fail(c, 404, fmt::format("file not found: {}", item->Path));
  sendFile(c, item->Path);
}

// The version row of the route, or nullopt after answering.
std::optional<storage::ToolboxVersion> versionOrFail(Ctx& c, std::string_view other) {
  const std::string id = c.Param("id");
  const std::string ver = c.Param("version");
  if (id.empty() || ver.empty()) {
    api::Fail(c, 400, "missing item id or version");
    return std::nullopt;
  }
  // Parsed before the database is asked for, so a malformed number is a 400 even when no database
  // is open.
  auto n = versionNumber(ver);
  if (!n) {
    api::Fail(c, 400, "invalid version number");
    return std::nullopt;
  }
  auto db = dbOrFail(c);
  if (!db) return std::nullopt;
  auto v = storage::GetVersionDiff(db.get(), id, *n);
  if (v) return std::move(*v);
  if (v.error().Is(kNotFound)) {
    api::Fail(c, 404, "version not found");
  } else {
    // The argument decides nothing but the wording here and in the answer; both routes read the
    // same row.
    log::Stderrf("toolbox get version{} error: {}", other == "diff" ? " diff" : "",
                 v.error().Message());
    api::Fail(c, 500, other == "diff" ? "failed to get version diff" : "failed to get version");
  }
  return std::nullopt;
}

void versionDiff(Ctx& c) {
  auto v = versionOrFail(c, "diff");
  if (!v) return;
  api::OK(c, ojson(*v));
}

void downloadVersion(Ctx& c) {
  auto v = versionOrFail(c, "download");
  if (!v) return;
  if (v->Path.empty()) return api::Fail(c, 404, "版本二进制文件不存在");
  if (!fileExists(v->Path))
    return api::Fail(c, 404, fmt::format("version file not found: {}", v->Path));
  sendFile(c, v->Path);
}

void deleteItem(Ctx& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "missing item id");
  // The program is ended before its files are removed. Taking the entry out also means that its
  // watcher will find nothing of its own to erase.
  if (auto p = takeRunning(id); p && p->proc) p->proc->KillTree();
  auto db = dbOrFail(c);
  if (!db) return;
  // When the versions cannot be listed the files stay, and the item's record is still deleted
  // below.
  if (auto versions = storage::ListVersions(db.get(), id); versions && !versions->empty()) {
    // A file another item still points at stays; unknown owners keep them all.
    auto others = storage::FilesOfOtherItems(db.get(), id);
    if (!others) log::Stderrf("toolbox delete: other items' files unknown; keeping {}'s", id);
    for (const auto& v : *versions) {
      std::error_code ec;
      if (v.Path.empty() || !stdfs::exists(v.Path, ec)) continue;
      // The set is looked up by the comparable form of the path, so the raw path must be converted
      // first or a shared file could be missed.
      if (!others || others->count(storage::ComparableFilePath(v.Path))) continue;
      // A false result without an error code means the file was already gone; a real failure is
      // logged and does not hold up the rest.
      if (!stdfs::remove(v.Path, ec) && ec) {
        log::Stderrf("toolbox delete: failed to remove version file {}: {}", v.Path, ec.message());
      }
    }
  }
  auto st = storage::DeleteItem(db.get(), id);
  if (!st) {
    // An unknown id gets its 404 here, as nothing earlier looks the item up.
    if (st.error().Is(kNotFound)) return api::Fail(c, 404, "item not found");
    log::Stderrf("toolbox delete item error: {}", st.error().Message());
    return api::Fail(c, 500, "failed to delete toolbox item");
  }
  c.Data(204, "", "");
}

// Shutdown ends the launched programs; registered once per life of the
// backend.
void cleanupOnce() {
  ProcessCleaner().AddOnce("toolbox-programs", [] {
    StopAllToolboxPrograms();
    return Status{};
  });
}

// The running check, the database lookup, the start and the status write all happen under
// runningMu, so a launch also holds up launches and stops of other items until it is through.
void launchItem(Ctx& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "missing item id");
  // The check and the store are one step: two launches never both start.
  std::unique_lock lock(runningMu);
  if (runningToolboxItems().count(id)) return api::Fail(c, 409, "item is already running");
  auto db = dbOrFail(c);
  if (!db) return;
  auto item = itemOrFail(c, db.get(), id, "toolbox launch get item");
  if (!item) return;
  if (item->Path.empty()) return api::Fail(c, 400, "item has no executable path");
  if (!fileExists(item->Path)) {
    return api::Fail(c, 400, fmt::format("executable not found: {}", item->Path));
  }
  process::Options o;
  // The path is the sole argument: the program is started directly, with no parameters and no
  // shell line to quote for.
  o.argv = {item->Path};
  auto started = process::Process::Start(std::move(o));
  if (!started) {
    log::Stderrf("toolbox launch start error: {}", started.error().Message());
    return api::Fail(c, 500, fmt::format("failed to launch: {}", started.error().Message()));
  }
  std::shared_ptr<process::Process> proc(std::move(*started));
  const int pid = proc->Pid();
  // Stored before the watcher exists, so even a program that ends at once has its entry in place
  // when the watcher comes to erase it.
  runningToolboxItems()[id] = runningProgram{proc};
  (void)storage::UpdateItemStatus(db.get(), id, "running");
  // The cleaner's callback and the watcher both take runningMu, so it is released before either is
  // set up.
  lock.unlock();
  cleanupOnce();
  // Captures copies, because the task goes on long after this request has been answered.
  platform::agentkit::SpawnTask([id, proc] {
    proc->Wait();
    std::lock_guard l(runningMu);
    auto& m = runningToolboxItems();
    auto it = m.find(id);
    // After a stop and a new launch the id belongs to another process; comparing the pointers
    // keeps this watcher from erasing that newer entry.
    if (it != m.end() && it->second.proc == proc) m.erase(it);
    markStoppedLocked(id);
  });
  api::OK(c, ojson{{"message", "launched successfully"}, {"pid", pid}, {"path", item->Path}});
}

void stopItem(Ctx& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "missing item id");
  auto p = takeRunning(id);
  if (p && !p->proc) return api::Fail(c, 500, "invalid process reference");
  // Done without the lock, so ending one program does not block requests for others.
  if (p) p->proc->KillTree();
  {
    std::lock_guard lock(runningMu);
    // A launch may have slipped in since the entry was taken, and the status then stays "running".
    // With no entry at all this still writes, which corrects a status left over from before a
    // restart.
    markStoppedLocked(id);
  }
  api::OK(c, ojson{{"message", p ? "stopped successfully" : "already stopped"}, {"id", id}});
}

}  // namespace

// Empties the map in one step under the lock and kills outside it, since the watchers need the
// lock to finish. They write the "stopped" status, not this function.
void StopAllToolboxPrograms() {
  std::map<std::string, runningProgram> all;
  {
    std::lock_guard lock(runningMu);
    all.swap(runningToolboxItems());
  }
  for (auto& [id, p] : all) {
    if (p.proc) p.proc->KillTree();
  }
}

// The handlers fetch their parameters by the names id and version, so a rename here has to be made
// there too, and the download paths must keep matching the links built above.
void RegisterToolboxRoutes(engine::Engine& e) {
  auto g = e.Group("/api/vantrel/toolbox");
  g.GET("", listItems);
  g.GET("/:id", getItem);
  g.GET("/:id/download", downloadItem);
  g.GET("/:id/versions/:version/diff", versionDiff);
  g.GET("/:id/versions/:version/download", downloadVersion);
  g.DELETE("/:id", deleteItem);
  g.POST("/:id/launch", launchItem);
  g.POST("/:id/stop", stopItem);
}

}  // namespace vantrel::server::handler
