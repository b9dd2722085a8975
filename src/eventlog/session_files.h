// The small files of a session folder: metadata.json and artifacts.json, the
// listing of all sessions, and the HTML pages found in a session's history.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "eventlog/recorder.h"

namespace vantrel::eventlog {

struct SessionMetadata {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string CurrentAgent;
  Time CreatedAt;
  Time UpdatedAt;
};

struct SessionSummary {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string CurrentAgent;
  Time CreatedAt;
  Time UpdatedAt;
};

struct SessionArtifact {
  std::string ID;
  std::string SessionID;
  std::string Name;
  std::string Path;
  std::string Type;
  std::string URL;
  std::string Extension;
  std::string Metadata;
  Time CreatedAt;
  Time UpdatedAt;
};

ojson SessionMetadataToJSON(const SessionMetadata& m);
ojson SessionSummaryToJSON(const SessionSummary& s);
ojson SessionArtifactToJSON(const SessionArtifact& a);

// Non-empty, without "..", "/" or a backslash: safe as one folder name.
bool ValidSessionID(std::string_view id);
// The session's folder under the sessions folder.
std::string SessionDir(const std::string& session_id);

// fs::AtomicWriteFile into a folder made first (0755) when missing.
Status AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// Serialises read-modify-write of one session folder's files (a chat turn's
// end and a build tool may update artifacts.json at the same time).
std::unique_lock<std::mutex> LockSessionFiles(const std::string& session_dir);

Status SaveMetadataToFile(const std::string& session_dir, const SessionMetadata& m);
// No file: no record and no error.
Result<std::optional<SessionMetadata>> LoadMetadataFromFile(const std::string& session_dir);
// Loads, lets fn change the record (nullopt when there is none), and saves
// what fn returns, under the session's file lock. fn returning nullopt writes
// nothing.
Status UpdateMetadataFile(
    const std::string& session_dir,
    const std::function<std::optional<SessionMetadata>(std::optional<SessionMetadata>)>& fn);

// Sessions with readable metadata, newest update first. Each metadata file
// is read again only when it changed (its identity, size or times differ from
// the last read), so listing many sessions often costs a look at each file.
Result<std::vector<SessionSummary>> ListSessionsFromDir(const std::string& sessions_dir);
// The same list, shared instead of copied. While the sessions stay the same
// the same list (the same pointer) is given again, so what a caller made of
// it (a rendered reply) can be kept for as long as it is given that pointer.
using SharedSessionList = std::shared_ptr<const std::vector<SessionSummary>>;
Result<SharedSessionList> ListSharedSessionsFromDir(const std::string& sessions_dir);

// Removes the temporaries that writes cut short leave in a session folder:
// history.jsonl, metadata.json or artifacts.json + ".<pid>.<n>.<r>.tmp".
// Unless `all`, only those of other processes untouched for a minute, as a
// write of this process may be under way. Returns how many it removed.
int RemoveStaleTempFiles(const std::string& session_dir, bool all);

struct SweepCounts {
  int temp_files = 0;
  int empty_folders = 0;
  int cut_turns = 0;
};
// For the start of the backend, before any session is used: the stale
// temporaries of every session folder, session folders that hold nothing
// at all (a create cut short before its metadata was written), and the
// status "processing" of a turn the last process did not finish, stored as
// "error", the status of a failed turn.
Result<SweepCounts> SweepSessionsDir(const std::string& sessions_dir);

Result<std::vector<SessionArtifact>> LoadArtifactsFromFile(const std::string& session_dir);
Status SaveArtifactsToFile(const std::string& session_dir,
                           const std::vector<SessionArtifact>& artifacts);

// HTML pages written by file_write in the messages, once per page.
std::vector<SessionArtifact> ExtractArtifactsFromMessages(const std::string& session_id,
                                                          const std::vector<AgentMessage>& messages);
Status SaveArtifactsFromRecorder(const std::string& session_id, const HistoryRecorder& recorder);
Status AddArtifactToFile(const std::string& session_id, const SessionArtifact& artifact);

// Exposed for tests.
std::optional<std::string> HTMLPathFromFileWriteResult(std::string_view result,
                                                       const std::string& workspace_dir);
std::string NormalizeArtifactKey(std::string_view text);

namespace detail {
Result<SessionMetadata> ParseMetadata(std::string_view data);
// Drops what the listing keeps of the session folder's metadata, after it
// was written here.
void ForgetListedMetadata(const std::string& session_dir);
}  // namespace detail

}  // namespace vantrel::eventlog
