/*
 * Keeps a session folder's metadata.json and artifacts.json, and turns HTML pages reported by
 * file_write tool calls into artifact records. A tool result is searched for a path, the path is
 * made relative to the workspace, and an artifact is built whose download URL is also its ID;
 * these are then merged into the stored list. UpdateMetadataFile, SaveArtifactsFromRecorder and
 * AddArtifactToFile hold the folder's mutex from load to save. The plain load and save functions
 * take no lock, so a caller that combines them must hold LockSessionFiles itself.
 */
#include "eventlog/session_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/text.h"
#include "eventlog/json_fields.h"

namespace vantrel::eventlog {
namespace {

namespace stdfs = std::filesystem;

// Lexical clean of a "/"-separated path: "." dropped, ".." resolved, "//"
// collapsed; "" gives ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (const auto& part : text::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it, but a leading ".." has nothing to cancel and stays.
      // "a/../../b" gives "../b", while the rooted "/../b" gives "/b", as nothing lies above the
      // root.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = text::Join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// Expects backslashes already turned into "/". Anything with a colon in second place counts, even
// with no slash after it.
bool isAbsoluteish(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return true;  // drive letter
  return !p.empty() && p[0] == '/';               // rooted, UNC included
}

// p relative to base, comparing elements without regard to letter case;
// nullopt when p lies on another volume.
std::optional<std::string> relativeTo(std::string_view base, std::string_view p) {
  // With base "/w/site", "/w/Site/out/a.html" gives "out/a.html" and "/w/x.html" gives
  // "../x.html". A result that starts with ".." therefore means that p lies outside base.
  auto b = text::Split(cleanPath(base), "/");
  auto t = text::Split(cleanPath(p), "/");
  auto volume = [](const std::vector<std::string>& v) {
    return !v.empty() && v[0].size() == 2 && v[0][1] == ':' ? text::ToLower(v[0]) : std::string();
  };
  // No chain of ".." leads from one drive to another. Paths without a drive letter have the empty
  // volume and so match each other.
  if (volume(b) != volume(t)) return std::nullopt;
  size_t i = 0;
  while (i < b.size() && i < t.size() && text::ToLower(b[i]) == text::ToLower(t[i])) ++i;
  std::vector<std::string> rel;
  for (size_t k = i; k < b.size(); ++k) {
    // Splitting a bare "/" yields empty elements, which are no folders to climb out of and must
    // not add "..".
    if (!b[k].empty()) rel.push_back("..");
  }
  for (size_t k = i; k < t.size(); ++k) {
    if (!t[k].empty()) rel.push_back(t[k]);
  }
  std::string r = text::Join(rel, "/");
  return r.empty() ? "." : r;
}

// Gives the page's path relative to the workspace with "/" separators and its letter case kept, or
// nullopt when it is not .htm/.html or leads outside.
std::optional<std::string> normalizeHTMLArtifactPath(std::string_view candidate,
                                                     const std::string& workspace) {
  std::string p(text::TrimSpace(text::ReplaceAll(candidate, "\\", "/")));
  if (p.empty()) return std::nullopt;
  std::string lower = text::ToLower(p);
  if (!text::EndsWith(lower, ".html") && !text::EndsWith(lower, ".htm")) return std::nullopt;
  if (isAbsoluteish(p)) {
    auto rel = relativeTo(text::ReplaceAll(workspace, "\\", "/"), p);
    // An empty workspace cleans to ".", so an absolute path then comes out with a leading ".." and
    // is turned down here.
    if (!rel || *rel == ".." || text::StartsWith(*rel, "../")) return std::nullopt;
    p = *rel;
  }
  std::string c = cleanPath(p);
  // Relative candidates skip the check above, so this one catches them once cleaned:
  // "a/../../x.html" becomes "../x.html" and is refused.
  if (c == "." || c == ".." || text::StartsWith(c, "../") || text::StartsWith(c, "/")) {
    return std::nullopt;
  }
  return c;
}

// Builds a form for comparing, not for opening files: "/Out/A.html" and "out\a.html" both become
// "out/a.html".
std::string cleanArtifactPath(std::string_view p) {
  if (p.empty()) return "";
  // Web addresses are returned untouched, because cleanPath would collapse the "//" after the
  // scheme and lowering the case could merge different pages.
  if (text::StartsWith(p, "http://") || text::StartsWith(p, "https://")) return std::string(p);
  std::string c = cleanPath(text::ReplaceAll(p, "\\", "/"));
  if (!c.empty() && c[0] == '/') c.erase(0, 1);
  return text::ToLower(c);
}

// Decodes form style, with "+" as a blank and "%41" as 4*16+1 = 65, "A". One malformed escape
// makes the whole text nullopt rather than a partly decoded value.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so 0+2 >= 2 and it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = text::HexValue(s[i + 1]), l = text::HexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of "path" in the URL's query, when there is one.
std::optional<std::string> queryPath(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  for (const auto& pair : text::Split(query, "&")) {
    auto eq = pair.find('=');
    auto key = queryUnescape(std::string_view(pair).substr(0, eq));
    // A key that cannot be decoded is passed over, but a "path" value that cannot be decoded ends
    // the search with nullopt.
    if (!key || *key != "path") continue;
    // "path" without "=" counts as present with an empty value, which NormalizeArtifactKey treats
    // like no path.
    if (eq == std::string::npos) return std::string();
    return queryUnescape(std::string_view(pair).substr(eq + 1));
  }
  return std::nullopt;
}

// Turns "out/a b.html" into "out%2Fa%20b.html". The result becomes part of the artifact's ID, so
// changing the kept characters would give pages already stored a different ID.
std::string pathSegmentEscape(std::string_view s) {
  static const std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string extensionOf(std::string_view s) {
  auto slash = s.find_last_of("/\\");
  auto dot = s.rfind('.');
  // A dot before the last slash belongs to a folder name, so "v1.2/readme" has no extension. The
  // result has no dot and keeps its letter case.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(s.substr(dot + 1));
}

std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

SessionArtifact artifactFromURL(const std::string& session_id, const std::string& path,
                                const Time& now) {
  SessionArtifact a;
  a.URL = "/api/vantrel/files/download?path=" + pathSegmentEscape(path);
  // Using the URL as the ID gives the same path the same ID on every run, which is how
  // SaveArtifactsFromRecorder recognises entries it has already stored.
  a.ID = a.URL;
  a.SessionID = session_id;
  a.Name = baseName(path);
  a.Path = path;
  std::string ext = extensionOf(a.URL);
  a.Type = (text::Contains(a.URL, "/api/files/") || text::Contains(a.URL, "/download") ||
            !ext.empty())
               ? "file"
               : "link";
  a.Extension = ext.empty() ? extensionOf(a.Name) : ext;
  a.CreatedAt = now;
  a.UpdatedAt = now;
  return a;
}

// Vertical tab is left out, though std::isspace counts it, and the locale plays no part.
bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The tail of the success message after the path: \s+\(\d+\s*行\).
bool matchWrittenTail(std::string_view s, size_t i) {
  // For " (12 行)" i moves past the blank to 1, past "(" to 2, the digits to 4, the blank to 5 and
  // the three UTF-8 bytes of 行 to 8, where ")" stands. No run needs to give anything back, since
  // what must follow it is never one of its own characters.
  size_t start = i;
  while (i < s.size() && isReSpace(s[i])) ++i;
  if (i == start || i >= s.size() || s[i] != '(') return false;
  size_t digits = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  while (i < s.size() && isReSpace(s[i])) ++i;
  constexpr std::string_view kLine = "行";
  // i is at most s.size() here, so substr gives an empty view at the end of the text instead of
  // throwing.
  if (s.substr(i, kLine.size()) != kLine) return false;
  i += kLine.size();
  return i < s.size() && s[i] == ')';
}

// The path in file_write's success message "已写入 <path> (<n> 行)" when it
// names an .htm or .html file: the first, shortest candidate, case-insensitive,
// as the pattern (?i)已写入\s+(.+?\.html?)\s+\(\d+\s*行\) finds it.
std::optional<std::string> matchWrittenHTML(std::string_view s) {
  constexpr std::string_view kWritten = "已写入";
  // When the text after one marker does not fit, the search goes on at the next marker, so an
  // earlier mention of the word does not hide the real message.
  for (size_t pos = s.find(kWritten); pos != std::string_view::npos;
       pos = s.find(kWritten, pos + 1)) {
    size_t p = pos + kWritten.size();
    size_t ws_end = p;
    while (ws_end < s.size() && isReSpace(s[ws_end])) ++ws_end;
    for (size_t g = ws_end; g > p; --g) {  // \s+ gives back one blank at a time
      // The candidate grows by one byte at a time and may not cross a newline. In "a.html b.html
      // (3 行)" both "a.htm" and "a.html" fail the tail check, so it grows on to "a.html b.html".
      for (size_t e = g + 1; e <= s.size() && s[e - 1] != '\n'; ++e) {
        std::string lower = text::ToLower(s.substr(g, e - g));
        if ((text::EndsWith(lower, ".html") || text::EndsWith(lower, ".htm")) &&
            matchWrittenTail(s, e)) {
          // Taken from s rather than from the lowered copy, so the path keeps its letter case.
          return std::string(s.substr(g, e - g));
        }
      }
    }
  }
  return std::nullopt;
}

// A missing or null field is no error and leaves out as the caller set it; a value that is not
// text, or not an RFC 3339 time, fails.
Status decodeTime(const json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("field {} is not a time text", key));
  auto t = Time::ParseRFC3339(it->get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

Result<SessionMetadata> metadataFromJSON(const json& j) {
  if (!j.is_object()) return Fail("metadata is not an object");
  SessionMetadata m;
  TRY(detail::DecodeText(j, "id", m.ID));
  TRY(detail::DecodeText(j, "title", m.Title));
  TRY(detail::DecodeText(j, "status", m.Status));
  TRY(detail::DecodeText(j, "current_agent", m.CurrentAgent));
  TRY(decodeTime(j, "created_at", m.CreatedAt));
  TRY(decodeTime(j, "updated_at", m.UpdatedAt));
  return m;
}

Result<SessionArtifact> artifactFromJSON(const json& j) {
  if (!j.is_object()) return Fail("artifact is not an object");
  SessionArtifact a;
  TRY(detail::DecodeText(j, "id", a.ID));
  TRY(detail::DecodeText(j, "session_id", a.SessionID));
  TRY(detail::DecodeText(j, "name", a.Name));
  TRY(detail::DecodeText(j, "path", a.Path));
  TRY(detail::DecodeText(j, "type", a.Type));
  TRY(detail::DecodeText(j, "url", a.URL));
  TRY(detail::DecodeText(j, "extension", a.Extension));
  TRY(detail::DecodeText(j, "metadata", a.Metadata));
  TRY(decodeTime(j, "created_at", a.CreatedAt));
  TRY(decodeTime(j, "updated_at", a.UpdatedAt));
  return a;
}

// Takes no lock itself. SaveArtifactsFromRecorder and AddArtifactToFile already hold it, and
// locking again here would block them on their own mutex.
Status saveArtifactsLocked(const std::string& dir, const std::vector<SessionArtifact>& list) {
  ojson arr;  // null for no artifacts
  if (!list.empty()) {
    arr = ojson::array();
    for (const auto& a : list) arr.push_back(SessionArtifactToJSON(a));
  }
  return AtomicWriteFile((stdfs::path(dir) / "artifacts.json").string(), ToJSONIndent(arr, 2),
                         0644);
}

}  // namespace

bool ValidSessionID(std::string_view id) {
  return !id.empty() && !text::Contains(id, "..") && !text::Contains(id, "/") &&
         !text::Contains(id, "\\");
}

// Does not check the ID. Joining an absolute path with std::filesystem drops the left side, so
// call ValidSessionID first, as the artifact functions below do.
std::string SessionDir(const std::string& session_id) {
  return (stdfs::path(SessionsDir()) / session_id).string();
}

Status AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  auto dir = stdfs::path(path).parent_path();
  // A bare file name has an empty parent, and then there is no folder to make.
  if (!dir.empty()) TRY(fs::MkdirAll(dir, 0755));
  return fs::AtomicWriteFile(path, data, mode);
}

// Excludes only threads of this process, and only those that take this lock. The mutex is not
// recursive, so a thread must not ask for a folder it already holds.
std::unique_lock<std::mutex> LockSessionFiles(const std::string& session_dir) {
  static std::mutex map_mu;
  // The map is never freed and its entries are never removed, so a mutex stays valid for threads
  // still waiting on it, even during program exit.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::mutex* m;
  {
    std::lock_guard g(map_mu);
    // Normalising makes "s/./x" and "s/x" share a mutex, but a trailing slash or a relative
    // spelling still gives another one, so callers should build the path the same way, as with
    // SessionDir.
    auto& slot = (*locks)[stdfs::path(session_dir).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Locked only after map_mu is released; otherwise waiting for one busy session would hold up the
  // lookups for all others.
  return std::unique_lock<std::mutex>(*m);
}

ojson SessionMetadataToJSON(const SessionMetadata& m) {
  ojson j = ojson::object();
  j["id"] = m.ID;
  j["title"] = m.Title;
  j["status"] = m.Status;
  // Left out of the file when empty, whereas SessionSummaryToJSON writes the key even then.
  jsonw::PutOmitEmpty(j, "current_agent", m.CurrentAgent);
  j["created_at"] = m.CreatedAt;
  j["updated_at"] = m.UpdatedAt;
  return j;
}

ojson SessionSummaryToJSON(const SessionSummary& s) {
  ojson j = ojson::object();
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["status"] = s.Status;
  j["current_agent"] = s.CurrentAgent;
  j["created_at"] = s.CreatedAt;
  j["updated_at"] = s.UpdatedAt;
  return j;
}

ojson SessionArtifactToJSON(const SessionArtifact& a) {
  ojson j = ojson::object();
  j["id"] = a.ID;
  j["session_id"] = a.SessionID;
  j["name"] = a.Name;
  j["path"] = a.Path;
  j["type"] = a.Type;
  j["url"] = a.URL;
  j["extension"] = a.Extension;
  j["metadata"] = a.Metadata;
  j["created_at"] = a.CreatedAt;
  j["updated_at"] = a.UpdatedAt;
  return j;
}

Status SaveMetadataToFile(const std::string& session_dir, const SessionMetadata& m) {
  std::string data;
  // Serialising can throw; the exception becomes a Status so that callers have a single way of
  // failing to handle.
  try {
    data = ToJSONIndent(SessionMetadataToJSON(m), 2);
  } catch (const std::exception& e) {
    return FailWrap("marshal session metadata", Error(e.what()));
  }
  auto st = AtomicWriteFile((stdfs::path(session_dir) / "metadata.json").string(), data, 0644);
  // Done after the write, even a failed one. If it came before, a listing running in between could
  // read and keep the old record again.
  detail::ForgetListedMetadata(session_dir);
  return st;
}

// Text that is not JSON and JSON that is no metadata record get the same message prefix; the
// wrapped error tells them apart.
Result<SessionMetadata> detail::ParseMetadata(std::string_view data) {
  auto j = ParseJSON(data);
  if (!j) return FailWrap("parse metadata.json: invalid JSON", j.error());
  auto m = metadataFromJSON(*j);
  if (!m) return FailWrap("parse metadata.json: invalid JSON", m.error());
  return m;
}

Result<std::optional<SessionMetadata>> LoadMetadataFromFile(const std::string& session_dir) {
  auto data = fs::ReadFile(stdfs::path(session_dir) / "metadata.json");
  if (!data) {
    // Only a missing file counts as no record. Other read errors are passed on, so
    // UpdateMetadataFile does not take an unreadable file for a new session and overwrite it.
    if (data.error().Is(kNotFound)) return std::optional<SessionMetadata>();
    return FailWrap("read metadata file", data.error());
  }
  ASSIGN_OR_RETURN(auto m, detail::ParseMetadata(*data));
  return std::optional<SessionMetadata>(std::move(m));
}

Status UpdateMetadataFile(
    const std::string& session_dir,
    const std::function<std::optional<SessionMetadata>(std::optional<SessionMetadata>)>& fn) {
  auto lock = LockSessionFiles(session_dir);
  ASSIGN_OR_RETURN(auto current, LoadMetadataFromFile(session_dir));
  // Runs with the session's lock held, so fn must not call anything that locks the same folder, or
  // it would wait for itself.
  auto next = fn(std::move(current));
  if (!next) return Ok();
  return SaveMetadataToFile(session_dir, *next);
}

Result<std::vector<SessionArtifact>> LoadArtifactsFromFile(const std::string& session_dir) {
  std::vector<SessionArtifact> out;
  auto data = fs::ReadFile(stdfs::path(session_dir) / "artifacts.json");
  if (!data) {
    if (data.error().Is(kNotFound)) return out;
    return Fail(data.error());
  }
  ASSIGN_OR_RETURN(auto j, ParseJSON(*data));
  // saveArtifactsLocked writes an empty list as null, so null has to read back as empty.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("artifacts.json: not a list");
  for (const auto& item : j) {
    // One bad entry fails the whole load. The callers that update the list then return before
    // saving, which leaves the file as it was instead of dropping entries.
    ASSIGN_OR_RETURN(auto a, artifactFromJSON(item));
    out.push_back(std::move(a));
  }
  return out;
}

Status SaveArtifactsToFile(const std::string& session_dir,
                           const std::vector<SessionArtifact>& artifacts) {
  return saveArtifactsLocked(session_dir, artifacts);
}

std::optional<std::string> HTMLPathFromFileWriteResult(std::string_view result,
                                                       const std::string& workspace_dir) {
  if (result.empty()) return std::nullopt;
  std::string examined(result);
  // A file_write response: its message, unless it reports a failure.
  if (auto j = ParseJSON(result); j && j->is_object()) {
    auto msg = j->find("message");
    auto err = j->find("error_message");
    // An object whose fields have other types is not taken for a file_write response, and its raw
    // text is searched instead, like a plain text result.
    bool typed = (msg == j->end() || msg->is_string() || msg->is_null()) &&
                 (err == j->end() || err->is_string() || err->is_null());
    if (typed) {
      if (err != j->end() && err->is_string() && !err->get<std::string>().empty()) {
        return std::nullopt;
      }
      // A response without a message becomes empty text and so yields no page; its other fields
      // are not searched.
      examined = msg != j->end() && msg->is_string() ? msg->get<std::string>() : std::string();
    }
  }
  auto candidate = matchWrittenHTML(examined);
  if (!candidate) return std::nullopt;
  return normalizeHTMLArtifactPath(*candidate, workspace_dir);
}

// Brings download URLs and bare paths to one key: "/api/vantrel/files/download?path=Out%2FA.html"
// and "Out/A.html" both give "out/a.html". Without a usable path value the whole text is cleaned
// instead.
std::string NormalizeArtifactKey(std::string_view t) {
  if (text::Contains(t, "path=")) {
    if (auto p = queryPath(t); p && !p->empty()) return cleanArtifactPath(*p);
  }
  return cleanArtifactPath(t);
}

std::vector<SessionArtifact> ExtractArtifactsFromMessages(
    const std::string& session_id, const std::vector<AgentMessage>& messages) {
  Time now = detail::Now();
  std::string workspace = WorkspaceDir();
  std::vector<SessionArtifact> out;
  std::set<std::string> seen;
  for (const auto& m : messages) {
    for (const auto& item : m.Events) {
      if (item.Type != kMsgToolCall || !item.ToolCall || item.ToolCall->Name != "file_write") {
        continue;
      }
      auto path = HTMLPathFromFileWriteResult(item.ToolCall->Result, workspace);
      if (!path) continue;
      // The first write of a page wins; later writes, including those that differ only in letter
      // case, add nothing.
      if (!seen.insert(NormalizeArtifactKey(*path)).second) continue;
      out.push_back(artifactFromURL(session_id, *path, now));
    }
  }
  return out;
}

Status SaveArtifactsFromRecorder(const std::string& session_id, const HistoryRecorder& recorder) {
  if (!ValidSessionID(session_id)) return Fail(kInvalidArgument, "invalid session ID");
  // Done before locking, so that going through the whole history does not keep other writers of
  // this folder waiting.
  auto extracted = ExtractArtifactsFromMessages(session_id, recorder.GetMessages());
  std::string dir = SessionDir(session_id);
  auto lock = LockSessionFiles(dir);
  ASSIGN_OR_RETURN(auto stored, LoadArtifactsFromFile(dir));
  std::set<std::string> ids;
  for (const auto& a : stored) ids.insert(a.ID);
  // Stored entries come first, so when a new one matches by ID or by key the stored one stays,
  // with its original times.
  std::vector<SessionArtifact> merged = stored;
  for (auto& a : extracted) {
    if (!ids.count(a.ID)) merged.push_back(std::move(a));
  }
  std::vector<SessionArtifact> unique;
  std::set<std::string> keys;
  for (auto& a : merged) {
    // A second pass by key catches what IDs miss, such as the same page under another letter case,
    // and also folds duplicates already in the file.
    if (keys.insert(NormalizeArtifactKey(a.URL)).second) unique.push_back(std::move(a));
  }
  return saveArtifactsLocked(dir, unique);
}

Status AddArtifactToFile(const std::string& session_id, const SessionArtifact& artifact) {
  if (!ValidSessionID(session_id)) return Fail(kInvalidArgument, "invalid session ID");
  std::string dir = SessionDir(session_id);
  TRY(fs::MkdirAll(dir, 0755));
  auto lock = LockSessionFiles(dir);
  ASSIGN_OR_RETURN(auto list, LoadArtifactsFromFile(dir));
  bool replaced = false;
  for (auto& a : list) {
    if (a.ID == artifact.ID) {
      // The new record replaces the old one in its place in the list, but the time of first
      // creation is carried over. Matching is by exact ID, not by normalised key.
      Time created = a.CreatedAt;
      a = artifact;
      a.CreatedAt = created;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(artifact);
  return saveArtifactsLocked(dir, list);
}

}  // namespace vantrel::eventlog
