// The live history recorder of every session used since the process started.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "eventlog/recorder.h"

namespace vantrel::eventlog {

class SessionHistoryManager {
 public:
  // sessions_dir gives the sessions folder (SessionsDir when empty).
  explicit SessionHistoryManager(std::function<std::string()> sessions_dir = {});

  // The session's recorder, loaded from its history.jsonl on first use. A file
  // that exists but does not load is renamed aside ("history.jsonl.broken-<time>")
  // and reported, so the next save cannot replace the old history unseen.
  std::shared_ptr<HistoryRecorder> GetOrCreate(const std::string& session_id);
  std::shared_ptr<HistoryRecorder> Get(const std::string& session_id) const;
  void Remove(const std::string& session_id);

  // The path of a session's history file.
  std::string HistoryPath(const std::string& session_id) const;

 private:
  std::function<std::string()> sessions_dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<HistoryRecorder>> sessions_;
};

std::unique_ptr<SessionHistoryManager> NewSessionHistoryManager();

// The process-wide manager.
SessionHistoryManager& GlobalSessionHistoryManager();

}  // namespace vantrel::eventlog
