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
  // that exists but is unreadable as history is renamed aside
  // ("history.jsonl.broken-<time>") and reported, so the next save cannot
  // replace the old history unseen. A file that could not be read (no file
  // handles left, an I/O error, no permission) is tried once more and is
  // then an error: the file stays as it is and nothing is registered, so the
  // next turn tries again. So is a broken file that could not be set aside.
  Result<std::shared_ptr<HistoryRecorder>> Open(const std::string& session_id);
  // Open, or when it fails a recorder of this turn alone that refuses to
  // save, so the file it stands in for is never replaced.
  std::shared_ptr<HistoryRecorder> GetOrCreate(const std::string& session_id);
  std::shared_ptr<HistoryRecorder> Get(const std::string& session_id) const;
  void Remove(const std::string& session_id);
  // Forgets every recorder: a test's application folder goes, and the next
  // test's sessions are loaded from its own.
  void Clear();

  // The path of a session's history file.
  std::string HistoryPath(const std::string& session_id) const;

 private:
  std::function<std::string()> sessions_dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<HistoryRecorder>> sessions_;
};

std::unique_ptr<SessionHistoryManager> NewSessionHistoryManager();

namespace detail {
// The rename that sets a broken history aside; tests make it fail.
void SetRenameForTest(std::function<int(const char* from, const char* to)> rename);
}  // namespace detail

// The process-wide manager.
SessionHistoryManager& GlobalSessionHistoryManager();

}  // namespace vantrel::eventlog
