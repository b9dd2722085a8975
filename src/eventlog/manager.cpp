#include "eventlog/manager.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/appdir.h"
#include "common/time.h"
#include "eventlog/session_files.h"
#include "log/log.h"

namespace vantrel::eventlog {

SessionHistoryManager::SessionHistoryManager(std::function<std::string()> sessions_dir)
    : sessions_dir_(sessions_dir ? std::move(sessions_dir) : [] { return SessionsDir(); }) {}

std::string SessionHistoryManager::HistoryPath(const std::string& session_id) const {
  return (std::filesystem::path(sessions_dir_()) / session_id / "history.jsonl").string();
}

std::shared_ptr<HistoryRecorder> SessionHistoryManager::GetOrCreate(const std::string& id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto rec = std::make_shared<HistoryRecorder>();
  if (!ValidSessionID(id)) {
    // Not a folder name under the sessions folder: kept in memory only.
    sessions_[id] = rec;
    return rec;
  }
  std::string path = HistoryPath(id);
  auto st = rec->LoadFromFile(path);
  if (st) {
    log::Stderrf("[SessionManager] loaded session={}", id);
  } else if (!st.error().Is(kNotFound)) {
    std::string aside = path + ".broken-" + Time::Now().UTC().Format("%Y%m%d%H%M%S");
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(aside, ec); ++n) {
      aside = path + ".broken-" + Time::Now().UTC().Format("%Y%m%d%H%M%S") + "-" +
              std::to_string(n);
    }
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      log::Stderrf("[SessionManager] session={} history unreadable ({}); keeping it aside failed: {}",
                   id, st.error().Message(), ec.message());
      log::Warnf("[SessionManager] session={} history unreadable: {}; rename failed: {}", id,
                 st.error().Message(), ec.message());
    } else {
      log::Stderrf("[SessionManager] session={} history unreadable ({}); moved to {}", id,
                   st.error().Message(), aside);
      log::Warnf("[SessionManager] session={} history unreadable: {}; moved to {}", id,
                 st.error().Message(), aside);
    }
  }
  sessions_[id] = rec;
  return rec;
}

std::shared_ptr<HistoryRecorder> SessionHistoryManager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionHistoryManager::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

std::unique_ptr<SessionHistoryManager> NewSessionHistoryManager() {
  return std::make_unique<SessionHistoryManager>();
}

SessionHistoryManager& GlobalSessionHistoryManager() {
  static auto* m = new SessionHistoryManager();
  return *m;
}

}  // namespace vantrel::eventlog
