/*
 * Hands out one shared recorder per session id from a map under a reader-writer lock, and decides
 * what becomes of a session whose history won't load. Open looks in the map, then loads from disk,
 * and registers the recorder if the load worked, the file was missing or a broken file was moved
 * aside. When the file can't be read or moved, nothing is registered, so a later call tries again.
 * GetOrCreate turns such a failure into an unregistered recorder that refuses saves.
 */
#include "eventlog/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/appdir.h"
#include "common/time.h"
#include "eventlog/session_files.h"
#include "log/log.h"

namespace vantrel::eventlog {

// An empty function falls back to SessionsDir(). The function runs on each HistoryPath call, so a
// changed folder counts from the next load.
SessionHistoryManager::SessionHistoryManager(std::function<std::string()> sessions_dir)
    : sessions_dir_(sessions_dir ? std::move(sessions_dir) : [] { return SessionsDir(); }) {}

std::string SessionHistoryManager::HistoryPath(const std::string& session_id) const {
  return (std::filesystem::path(sessions_dir_()) / session_id / "history.jsonl").string();
}

namespace {

// Held during the rename itself too, so the function can't be swapped in the middle of a call.
std::mutex renameMu;
std::function<int(const char*, const char*)>& renameFn() {
  static auto* f = new std::function<int(const char*, const char*)>();
  return *f;
}

int renameFile(const char* from, const char* to) {
  std::lock_guard lock(renameMu);
  return renameFn() ? renameFn()(from, to) : ::rename(from, to);
}

// The stamp counts whole seconds, so a second file set aside within one gets "-2", then "-3"; a
// rename onto a taken name would replace the earlier copy.
std::string asideName(const std::string& path) {
  std::string stamp = Time::Now().UTC().Format("%Y%m%d%H%M%S");
  std::string aside = path + ".broken-" + stamp;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(aside, ec); ++n) {
    aside = path + ".broken-" + stamp + "-" + std::to_string(n);
  }
  return aside;
}

// Whether a failed open ran out of descriptors (the process's or the system's).
bool outOfDescriptors(const Error& err) {
  // Goes by the message text, so it relies on the load error carrying strerror's wording.
  return err.Message().find(std::strerror(EMFILE)) != std::string::npos ||
         err.Message().find(std::strerror(ENFILE)) != std::string::npos;
}

// stat takes no descriptor, so it still answers when open cannot.
bool exists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. Another failure, such as EACCES, reports the file as there,
  // which leads Open to the error that leaves it alone.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void detail::SetRenameForTest(std::function<int(const char*, const char*)> rename) {
  std::lock_guard lock(renameMu);
  renameFn() = std::move(rename);
}

Result<std::shared_ptr<HistoryRecorder>> SessionHistoryManager::Open(const std::string& id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have registered the id between the two locks; a second recorder for it
  // would split the history.
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto rec = std::make_shared<HistoryRecorder>();
  // Tested before the id is joined into a path.
  if (!ValidSessionID(id)) {
    // Not a folder name under the sessions folder: kept in memory only.
    sessions_[id] = rec;
    return rec;
  }
  std::string path = HistoryPath(id);
  RemoveStaleTempFiles(std::filesystem::path(path).parent_path().string(), false);
  auto st = rec->LoadFromFile(path);
  // A missing file may also count as kIO, hence both tests. Only a failed read is tried again,
  // once.
  if (!st && st.error().Is(kIO) && !st.error().Is(kNotFound)) {
    log::Warnf("[SessionManager] session={} history could not be read, trying again: {}", id,
               st.error().Message());
    st = rec->LoadFromFile(path);
  }
  if (st) {
    log::Stderrf("[SessionManager] loaded session={}", id);
  } else if (st.error().Is(kIO) && !st.error().Is(kNotFound)) {
    // A session that has no history yet has nothing to keep: the lack of
    // descriptors is the whole story.
    if (outOfDescriptors(st.error()) && !exists(path)) {
      log::Warnf("[SessionManager] session={} could not be opened: {}", id, st.error().Message());
      return Fail(Error::Wrap(
          fmt::format("打开文件过多，暂时无法为新会话 {} 打开文件，请稍后重试", id), st.error()));
    }
    // Could not be read, which says nothing of what it holds: left alone.
    log::Warnf("[SessionManager] session={} history could not be read: {}", id,
               st.error().Message());
    return Fail(Error::Wrap(fmt::format("the history of session {} could not be read (left "
                                        "as it is; try again)",
                                        id),
                            st.error()));
  } else if (!st.error().Is(kNotFound)) {
    std::string aside = asideName(path);
    if (renameFile(path.c_str(), aside.c_str()) != 0) {
      // Copied before logging, which may change errno.
      std::string why = std::strerror(errno);
      log::Stderrf(
          "[SessionManager] session={} history unreadable ({}); keeping it aside failed: {}", id,
          st.error().Message(), why);
      log::Warnf("[SessionManager] session={} history unreadable: {}; rename failed: {}", id,
                 st.error().Message(), why);
      return Fail(
          Error(fmt::format("the history of session {} is unreadable ({}) and could not "
                            "be set aside: {}",
                            id, st.error().Message(), why)));
    }
    log::Stderrf("[SessionManager] session={} history unreadable ({}); moved to {}", id,
                 st.error().Message(), aside);
    log::Warnf("[SessionManager] session={} history unreadable: {}; moved to {}", id,
               st.error().Message(), aside);
  }
  // A missing file also ends up here, without an error.
  sessions_[id] = rec;
  return rec;
}

std::shared_ptr<HistoryRecorder> SessionHistoryManager::GetOrCreate(const std::string& id) {
  auto rec = Open(id);
  if (rec) return *rec;
  auto stand_in = std::make_shared<HistoryRecorder>();
  stand_in->RefuseSaves(rec.error());
  return stand_in;
}

std::shared_ptr<HistoryRecorder> SessionHistoryManager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Callers still holding the recorder keep it alive; a later Open builds another one from the file.
void SessionHistoryManager::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

void SessionHistoryManager::Clear() {
  std::unique_lock lock(mu_);
  sessions_.clear();
}

std::unique_ptr<SessionHistoryManager> NewSessionHistoryManager() {
  return std::make_unique<SessionHistoryManager>();
}

SessionHistoryManager& GlobalSessionHistoryManager() {
  static auto* m = new SessionHistoryManager();
  return *m;
}

}  // namespace vantrel::eventlog
