#include "server/handler/sessions.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "common/appdir.h"
#include "common/session.h"
#include "common/text.h"
#include "eventlog/history_file.h"
#include "eventlog/manager.h"
#include "eventlog/session_files.h"
#include "log/log.h"
#include "server/api/response.h"
#include "server/handler/ws.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {

namespace {

Result<int64_t> parseIndex(const std::string& raw, const char* what) {
  std::string s(text::TrimSpace(raw));
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0)
    return Fail(std::string("invalid ") + what);
  return v;
}

// Reads a JSON object body; false when it is missing or not an object.
bool bindObject(engine::Ctx& c, json& body) {
  if (!c.BindJSON(body) || !body.is_object()) return false;
  return true;
}

// A text field: absent gives "", a non-text value fails.
bool textField(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<Page> parseHistoryPagination(const engine::Ctx& c, size_t total) {
  Page p;
  p.end = total;
  std::string before(text::TrimSpace(c.Query("before")));
  if (!before.empty()) {
    ASSIGN_OR_RETURN(auto b, parseIndex(before, "before"));
    if (static_cast<uint64_t>(b) < total) p.end = static_cast<size_t>(b);
  }
  std::string limit(text::TrimSpace(c.Query("limit")));
  int64_t lim = 0;
  if (!limit.empty()) {
    ASSIGN_OR_RETURN(lim, parseIndex(limit, "limit"));
  }
  if (lim > 0) p.start = static_cast<uint64_t>(lim) >= p.end ? 0 : p.end - static_cast<size_t>(lim);
  return p;
}

namespace {

// The listing reply for one list of sessions, made once per list: all but
// each session's active_task value, which follows the task streams and is
// put in per request. The text is what rendering the whole reply through
// ojson gives (compact objects are their members joined by commas, and the
// HTML escaping acts within strings only), without building 2,000 objects
// and serialising them for every request.
struct RenderedListing {
  eventlog::SharedSessionList list;
  std::string text;
  // Where in text each session's active_task value goes.
  std::vector<size_t> cuts;
};

std::shared_ptr<const RenderedListing> renderListing(eventlog::SharedSessionList list) {
  auto r = std::make_shared<RenderedListing>();
  ojson data = ojson::object();
  data["sessions"] = ojson::array();
  ojson envelope;
  api::to_json(envelope, api::Response{0, "success", std::move(data)});
  std::string shell = ToJSON(envelope);
  const size_t open = shell.rfind("[]");
  r->text.reserve(shell.size() + list->size() * 200);
  r->text.append(shell, 0, open + 1);
  r->cuts.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& s = (*list)[i];
    ojson before = ojson::object();
    before["session_id"] = s.ID;
    before["title"] = s.Title;
    before["status"] = s.Status;
    if (!s.CurrentAgent.empty()) before["current_agent"] = s.CurrentAgent;
    ojson after = ojson::object();
    after["size"] = 0;
    after["mod_time"] = s.UpdatedAt.FormatRFC3339Nano();
    if (i > 0) r->text += ',';
    std::string a = ToJSON(before);
    r->text.append(a, 0, a.size() - 1);  // without its "}"
    r->text += ",\"active_task\":";
    r->cuts.push_back(r->text.size());
    std::string b = ToJSON(after);
    r->text += ',';
    r->text.append(b, 1);  // without its "{"
  }
  r->text.append(shell, open + 1);
  r->list = std::move(list);
  return r;
}

// The reply with each session's active_task put in.
std::string fillListing(const RenderedListing& r, const std::vector<std::string>& active) {
  std::string body;
  body.reserve(r.text.size() + r.cuts.size() * 5);
  size_t from = 0;
  for (size_t i = 0; i < r.cuts.size(); ++i) {
    body.append(r.text, from, r.cuts[i] - from);
    from = r.cuts[i];
    const auto& id = (*r.list)[i].ID;
    bool on = !active.empty() && std::binary_search(active.begin(), active.end(), id);
    body += on ? "true" : "false";
  }
  body.append(r.text, from);
  return body;
}

// The rendering of the list given last (one: it holds that list), and the
// reply last made from it with the sessions that had a task stream then. A
// list is never rendered twice at once: the other requests for it wait for
// the first one's.
struct ListingCache {
  std::mutex mu;
  std::shared_ptr<const RenderedListing> last;
  std::shared_ptr<const std::string> reply;  // of last, with reply_active
  std::vector<std::string> reply_active;
  std::mutex render_mu;
};

ListingCache& listingCache() {
  static auto* cache = new ListingCache();  // workers may outlast main
  return *cache;
}

std::shared_ptr<const RenderedListing> renderedListing(const eventlog::SharedSessionList& list) {
  auto& cache = listingCache();
  auto cached = [&]() -> std::shared_ptr<const RenderedListing> {
    std::lock_guard lock(cache.mu);
    return cache.last && cache.last->list == list ? cache.last : nullptr;
  };
  if (auto r = cached()) return r;
  std::lock_guard render_lock(cache.render_mu);
  if (auto r = cached()) return r;
  auto r = renderListing(list);
  std::lock_guard lock(cache.mu);
  cache.last = r;
  cache.reply.reset();
  return r;
}

std::shared_ptr<const std::string> listingReply(const eventlog::SharedSessionList& list,
                                                std::vector<std::string> active) {
  auto& cache = listingCache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.reply && cache.last->list == list && cache.reply_active == active) {
      return cache.reply;
    }
  }
  auto r = renderedListing(list);
  auto reply = std::make_shared<const std::string>(fillListing(*r, active));
  std::lock_guard lock(cache.mu);
  if (cache.last == r) {
    cache.reply = reply;
    cache.reply_active = std::move(active);
  }
  return reply;
}

}  // namespace

void ListSessionsHandler(engine::Ctx& c) {
  auto list = eventlog::ListSharedSessionsFromDir(SessionsDir());
  if (!list) {
    log::Stderrf("[session] failed to list sessions: {}", list.error());
    return api::Fail(c, 500, "failed to list sessions");
  }
  std::shared_ptr<const std::string> reply;
  try {
    // Sorted, and usually empty or a few: one look at the streams per request.
    reply = listingReply(*list, turn::taskstream::StreamManager().SessionIDs());
  } catch (const std::exception& e) {
    log::Stderrf("[session] failed to list sessions: {}", e.what());
    return api::Fail(c, 500, "failed to list sessions");
  }
  c.SharedData(200, "application/json; charset=utf-8", std::move(reply));
}

void CreateSessionHandler(engine::Ctx& c) {
  json body;
  std::string id, title;
  if (!bindObject(c, body) || !textField(body, "session_id", id) ||
      !textField(body, "title", title)) {
    return api::Fail(c, 400, "invalid request body");
  }
  if (id.empty()) id = GenerateSessionID();
  if (!turn::validateSessionID(id)) return api::Fail(c, 400, "invalid session ID");
  std::string dir = eventlog::SessionDir(id);
  if (auto m = eventlog::LoadMetadataFromFile(dir); m && *m) {
    ojson data = ojson::object();
    data["session_id"] = (*m)->ID;
    data["current_agent"] = (*m)->CurrentAgent;
    data["message"] = "session already exists";
    return api::OK(c, data);
  }
  if (title.empty()) title = "未命名会话";
  title = turn::truncateTitle(title);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::Stderrf("failed to create session dir {}: {}", dir, ec.message());
    return api::Fail(c, 500, "failed to create session");
  }
  auto now = Time::Now();
  eventlog::SessionMetadata m{id, title, "idle", "", now, now};
  if (auto st = eventlog::SaveMetadataToFile(dir, m); !st) {
    log::Stderrf("failed to create session {}: {}", id, st.error());
    return api::Fail(c, 500, "failed to create session");
  }
  ojson data = ojson::object();
  data["session_id"] = id;
  data["message"] = "session created";
  api::OK(c, data);
}

namespace {

// A place for each whole-history load that may run at once. A load holds
// every message of the history (a few times the file) until its reply is
// made; the others wait their turn. Histories read in pieces never take a place here: they hold a
// piece at a time, and a slow reader must not keep the loads waiting.
std::counting_semaphore<>& wholeLoads() {
  static auto* slots = new std::counting_semaphore<>(
      static_cast<std::ptrdiff_t>(detail::kWholeLoadsAtOnce));  // workers may outlast main
  return *slots;
}

std::atomic<size_t> whole_loads_running{0}, whole_loads_peak{0};

struct WholeLoadSlot {
  WholeLoadSlot() {
    wholeLoads().acquire();
    size_t now = whole_loads_running.fetch_add(1) + 1;
    size_t seen = whole_loads_peak.load();
    while (now > seen && !whole_loads_peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~WholeLoadSlot() {
    whole_loads_running.fetch_sub(1);
    wholeLoads().release();
  }
  WholeLoadSlot(const WholeLoadSlot&) = delete;
  WholeLoadSlot& operator=(const WholeLoadSlot&) = delete;
};

// A reply's text made in order: sent whole while it stays small, streamed
// once it grows past that, so a long history's reply is never held whole.
class ReplyWriter {
 public:
  explicit ReplyWriter(engine::Ctx& c) : c_(c) {}
  void Append(std::string_view text) {
    if (gone_) return;
    buf_ += text;
    if (buf_.size() >= kPiece) flush();
  }
  void Finish() {
    if (!out_) return c_.Data(200, kType, std::move(buf_));
    flush();
  }
  // Whether a part of the reply went out already.
  bool Started() const { return out_ != nullptr; }
  // Whether the peer left (or stopped reading) before the reply ended.
  bool Gone() const { return gone_; }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  static constexpr std::string_view kType = "application/json; charset=utf-8";
  void flush() {
    if (!out_) {
      c_.SetHeader("Content-Type", std::string(kType));
      out_ = &c_.Stream(200);
    }
    if (!buf_.empty() && !out_->Write(buf_)) gone_ = true;
    buf_.clear();
  }
  engine::Ctx& c_;
  engine::BodyStream* out_ = nullptr;
  std::string buf_;
  bool gone_ = false;
};

// Bytes of the file read at once when a long range of messages is sent.
constexpr uint64_t kHistoryPiece = uint64_t{4} << 20;

}  // namespace

size_t detail::WholeLoadsPeakForTest(bool reset) {
  if (reset) whole_loads_peak.store(whole_loads_running.load());
  return whole_loads_peak.load();
}

void GetSessionHandler(engine::Ctx& c) {
  std::string id = c.Param("sessionID");
  if (!turn::validateSessionID(id)) return api::Fail(c, 400, "invalid session ID");
  std::string dir = eventlog::SessionDir(id);
  auto meta = eventlog::LoadMetadataFromFile(dir);
  // Unreadable metadata is a 500, not a 404, on purpose: the session exists,
  // and the client must not take it for gone.
  if (!meta) {
    log::Stderrf("failed to load session {}: {}", id, meta.error());
    return api::Fail(c, 500, "failed to load session");
  }
  if (!*meta) return api::Fail(c, 404, "session not found");
  // A history in memory is copied; one on disk is read by the messages the
  // page needs, or loaded whole when it can't be read in pieces.
  std::vector<eventlog::AgentMessage> messages;  // from position `offset` on
  size_t offset = 0, total = 0;
  std::optional<eventlog::HistoryPages> pages;
  std::optional<WholeLoadSlot> slot;
  std::optional<Result<Page>> page;
  if (auto rec = eventlog::GlobalSessionHistoryManager().Get(id)) {
    messages = rec->GetMessagesSnapshotPage(
        [&](size_t n) {
          page = parseHistoryPagination(c, n);
          return *page ? std::pair{(*page)->start, (*page)->end} : std::pair<size_t, size_t>{0, 0};
        },
        &total);
    if (*page) offset = (*page)->start;
  } else {
    std::string path = dir + "/history.jsonl";
    auto opened = eventlog::HistoryPages::Open(path);
    if (opened && opened->Indexed()) {
      pages = std::move(*opened);
    } else if (opened || !opened.error().Is(kNotFound)) {
      slot.emplace();
      eventlog::HistoryRecorder r;
      if (auto st = r.LoadFromFile(path); !st) {
        log::Stderrf("failed to load history for session {}: {}", id, st.error());
      }
      messages = r.GetMessages();
    }
  }
  if (!page) {
    total = pages ? pages->Messages() : messages.size();
    page = parseHistoryPagination(c, total);
  }
  if (!*page) return api::Fail(c, 400, page->error().Message());
  const Page range = **page;
  auto artifacts = eventlog::LoadArtifactsFromFile(dir);
  ojson arts = ojson::array();
  if (!artifacts) {
    log::Stderrf("failed to list artifacts for session {}: {}", id, artifacts.error());
  } else {
    for (const auto& a : *artifacts) arts.push_back(eventlog::SessionArtifactToJSON(a));
  }
  ojson data = ojson::object();
  data["session_id"] = id;
  data["current_agent"] = (*meta)->CurrentAgent;
  data["active_task"] = turn::taskstream::StreamManager().Get(id) != nullptr;
  data["messages"] = ojson::array();
  data["messages_total"] = total;
  data["history_has_more"] = range.start > 0;
  data["next_before"] = range.start;
  data["artifacts"] = std::move(arts);
  ojson envelope;
  api::to_json(envelope, api::Response{0, "success", std::move(data)});
  // The reply is this text with the messages put in their list, one by one;
  // a list's text is its items' texts joined by commas. The fields before
  // the list are plain strings and a boolean, so the list's text comes first.
  const std::string shell = ToJSON(envelope);
  constexpr std::string_view kList = "\"messages\":[";
  const size_t cut = shell.find(kList) + kList.size();
  ReplyWriter out(c);
  out.Append(std::string_view(shell).substr(0, cut));
  bool first = true;
  auto put = [&](const eventlog::AgentMessage& m) {
    if (!first) out.Append(",");
    first = false;
    out.Append(ToJSON(eventlog::AgentMessageToJSON(m)));
  };
  if (pages) {
    for (size_t at = range.start; at < range.end;) {
      size_t to = pages->PieceEnd(at, range.end, kHistoryPiece);
      auto piece = pages->Read(at, to);
      if (!piece) {
        log::Stderrf("failed to load history for session {}: {}", id, piece.error());
        // Nothing sent yet: the reply can still say so. Else it stops short,
        // which no client takes for a whole one.
        if (!out.Started()) return api::Fail(c, 500, "failed to load session");
        return;
      }
      for (const auto& m : *piece) put(m);
      if (out.Gone()) return;
      at = to;
    }
  } else {
    for (size_t i = range.start; i < range.end; ++i) put(messages[i - offset]);
  }
  out.Append(std::string_view(shell).substr(cut));
  out.Finish();
}

namespace {
// How long deleting a session waits for its running turn to save and end.
constexpr auto kDeleteWaitForTurn = std::chrono::seconds(5);
}  // namespace

void DeleteSessionHandler(engine::Ctx& c) {
  std::string id = c.Param("sessionID");
  if (!turn::validateSessionID(id)) return api::Fail(c, 400, "invalid session ID");
  std::string dir = eventlog::SessionDir(id);
  auto meta = eventlog::LoadMetadataFromFile(dir);
  // Unreadable metadata answers 404 like missing metadata, on purpose: a
  // folder whose metadata cannot be read is never removed.
  if (!meta || !*meta) return api::Fail(c, 404, "session not found");
  // A running turn is ended first and given a moment to save, so its last
  // writes do not race the removal (or bring the folder back after it).
  if (auto running = turn::taskstream::StreamManager().Get(id)) {
    auto [changed, unwatch] = running->Watch();
    turn::taskstream::StreamManager().CancelAndRemove(id);
    auto deadline = std::chrono::steady_clock::now() + kDeleteWaitForTurn;
    while (!running->IsDone() && std::chrono::steady_clock::now() < deadline) {
      (void)changed->RecvFor(std::chrono::milliseconds(100));
    }
    unwatch();
  }
  eventlog::GlobalSessionHistoryManager().Remove(id);
  std::error_code ec;
  // A file a late writer adds while the folder is being emptied fails one
  // pass; the next one takes it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ec.clear();
    std::filesystem::remove_all(dir, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ec) {
    log::Stderrf("failed to delete session {}: {}", id, ec.message());
    return api::Fail(c, 500, "failed to delete session");
  }
  log::Stderrf("deleted session: {}", id);
  ojson data = ojson::object();
  data["message"] = "session deleted";
  api::OK(c, data);
}

namespace {

// Rename and agent share their shape: decode, validate, load, change, save.
void updateSession(engine::Ctx& c, const char* field, bool required, const char* save_log,
                   const char* save_msg, const char* ok_msg) {
  json body;
  std::string id, value;
  bool has_field = true;
  if (!bindObject(c, body) || !textField(body, "session_id", id) ||
      !textField(body, field, value)) {
    return api::Fail(c, 400, "invalid request body");
  }
  if (required) has_field = !value.empty();
  if (id.empty() || !has_field) return api::Fail(c, 400, "invalid request body");
  if (!turn::validateSessionID(id)) return api::Fail(c, 400, "invalid session ID");
  std::string dir = eventlog::SessionDir(id);
  auto meta = eventlog::LoadMetadataFromFile(dir);
  // As for a read: unreadable metadata is a 500, and nothing is written over it.
  if (!meta) {
    log::Stderrf("failed to load session: {}, err={}", id, meta.error());
    return api::Fail(c, 500, "failed to load session");
  }
  if (!*meta) return api::Fail(c, 404, "session not found");
  auto m = **meta;
  if (std::string_view(field) == "title")
    m.Title = value;
  else
    m.CurrentAgent = value;
  m.UpdatedAt = Time::Now();
  if (auto st = eventlog::SaveMetadataToFile(dir, m); !st) {
    log::Stderrf("{}: {}, err={}", save_log, id, st.error());
    return api::Fail(c, 500, save_msg);
  }
  ojson data = ojson::object();
  data["message"] = ok_msg;
  data["session_id"] = id;
  data[field] = value;
  if (std::string_view(field) == "title")
    log::Stderrf("renamed session {} title to: {}", id, value);
  api::OK(c, data);
}

}  // namespace

void RenameSessionHandler(engine::Ctx& c) {
  updateSession(c, "title", true, "failed to update session title",
                "failed to update session title", "session renamed");
}

void UpdateSessionAgentHandler(engine::Ctx& c) {
  updateSession(c, "current_agent", false, "failed to update session agent",
                "failed to update session agent", "agent updated");
}

void RegisterRoutes(engine::Engine& e) {
  e.GET("/ws", WebSocketHandler);
  auto s = e.Group("/api/vantrel/sessions");
  s.GET("", ListSessionsHandler);
  s.POST("", CreateSessionHandler);
  s.POST("/rename", RenameSessionHandler);
  s.POST("/agent", UpdateSessionAgentHandler);
  s.GET("/:sessionID", GetSessionHandler);
  s.DELETE("/:sessionID", DeleteSessionHandler);
}

}  // namespace vantrel::server::handler
