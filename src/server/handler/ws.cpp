#include "server/handler/ws.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/channel.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "log/log.h"
#include "qlevent/event.h"
#include "server/api/access.h"
#include "server/api/auth.h"
#include "server/engine/websocket.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {

namespace ak = platform::agentkit;
namespace ts = turn::taskstream;

namespace {

// Frames a socket may have waiting; a socket further behind is closed (and
// logged with its sessions). Stream events never pile up here: each stream
// is pulled as the socket drains.
constexpr size_t kSendQueue = 4096;
// Frames of one stream a socket has queued at most; it pulls more once the
// queue is down to half of that.
constexpr size_t kFeedWindow = 256;

struct Conn;

struct SessionTask {
  std::function<void()> cancel;
  std::shared_ptr<ts::Stream> stream;
  uint64_t sub_epoch = 0;
  uint64_t id = 0;
};

// The turns one socket started or resumed, by session.
struct SessionManager {
  std::mutex mu;
  std::map<std::string, SessionTask> tasks;
  uint64_t next_id = 0;

  uint64_t startTask(const std::string& sid, std::function<void()> cancel) {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(sid); it != tasks.end() && it->second.cancel) it->second.cancel();
    uint64_t id = ++next_id;
    tasks[sid] = SessionTask{std::move(cancel), nullptr, 0, id};
    return id;
  }
  void cancelTask(const std::string& sid) {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(sid); it != tasks.end()) {
      if (it->second.cancel) it->second.cancel();
      tasks.erase(it);
    }
  }
  std::shared_ptr<ts::Stream> streamOf(const std::string& sid) {
    std::lock_guard lock(mu);
    auto it = tasks.find(sid);
    return it == tasks.end() ? nullptr : it->second.stream;
  }
  void removeTask(const std::string& sid, uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(sid); it != tasks.end() && it->second.id == id) tasks.erase(it);
  }
  std::vector<ts::UnsubscribeItem> detachAll() {
    std::vector<ts::UnsubscribeItem> items;
    std::lock_guard lock(mu);
    for (auto& [sid, t] : tasks) {
      if (t.stream) items.push_back({t.stream, t.sub_epoch});
    }
    tasks.clear();
    return items;
  }
};

// One socket's subscription to one stream. A wake only asks the socket to
// call back once its queue has room; the feed then pulls a window of
// entries, queues them, and confirms each one when the socket wrote it.
struct StreamFeed final : ts::PullSubscriber, std::enable_shared_from_this<StreamFeed> {
  std::weak_ptr<Conn> conn;
  std::weak_ptr<ts::Stream> stream;
  std::atomic<bool> scheduled{false};
  // Set once another socket took the stream over; shared by this socket's
  // feeds of the stream, whose queued frames then stay unwritten.
  std::shared_ptr<std::atomic<bool>> withdrawn;

  // Called under the stream's lock: it only asks for a callback.
  void Wake() override { schedule(); }
  // On the publishing thread, unlocked: the entry is queued from here unless
  // a pump is on its way already, which then takes it.
  void Published() override {
    if (!scheduled) pump();
  }
  void Replaced() override { *withdrawn = true; }
  void schedule();
  void pump();
};

struct Conn : std::enable_shared_from_this<Conn> {
  std::shared_ptr<engine::WebSocket> ws;
  SessionManager sessions;
  // One feed queues at a time: a feed replaced by a resume on this socket
  // finishes queueing what it took before its successor starts after it.
  std::mutex pump_mu;
  // Per stream, the withdrawal flag this socket's feeds of it share.
  std::mutex lanes_mu;
  std::map<const ts::Stream*, std::weak_ptr<std::atomic<bool>>> lanes;

  std::shared_ptr<std::atomic<bool>> lane(const ts::Stream* s) {
    std::lock_guard lock(lanes_mu);
    std::erase_if(lanes, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = lanes[s];
    auto flag = slot.lock();
    if (!flag || *flag) {
      flag = std::make_shared<std::atomic<bool>>(false);
      slot = flag;
    }
    return flag;
  }

  // Queues a direct frame; false when the socket cannot take it.
  bool Send(const json& frame) {
    if (ws->Push(ToJSON(frame))) return true;
    std::string sid = frame.contains("session_id") && frame["session_id"].is_string()
                          ? frame["session_id"].get<std::string>()
                          : followedSessions();
    dropFull(sid);
    return false;
  }
  // A socket whose queue is full is closed; its client resumes after
  // reconnecting, from the last event it got.
  void dropFull(const std::string& sid) {
    if (ws->Gone()) return;
    log::Stderrf("[ws] send queue full, closing socket: session={}", sid);
    ws->Abort();
  }
  std::string followedSessions() {
    std::lock_guard lock(sessions.mu);
    std::string out;
    for (const auto& [sid, t] : sessions.tasks) out += (out.empty() ? "" : ",") + sid;
    return out;
  }
};

void StreamFeed::schedule() {
  if (scheduled.exchange(true)) return;
  auto c = conn.lock();
  if (!c) {
    scheduled = false;
    return;
  }
  c->ws->OnDrained(
      [weak = weak_from_this()] {
        if (auto f = weak.lock()) f->pump();
      },
      kFeedWindow / 2);
}

void StreamFeed::pump() {
  auto c = conn.lock();
  if (!c) return;
  std::lock_guard lock(c->pump_mu);
  scheduled = false;  // a wake from here on asks again
  auto s = stream.lock();
  if (!s || c->ws->Gone()) return;
  size_t queued = c->ws->Queued();
  if (queued >= kFeedWindow) return schedule();
  size_t want = kFeedWindow - queued;
  auto got = s->Pull(this, want);
  if (!got.current) return;  // replaced: the stream let go of this feed
  for (const auto& ev : got.events) {
    // Replaced meanwhile or not, what was handed out goes out: the next
    // subscription of this socket starts after it.
    auto written = [s, self = shared_from_this(), next = ev.ID + 1](bool ok) {
      if (ok) s->Ack(self.get(), next);
    };
    if (!c->ws->Push(*ev.Text, std::move(written), withdrawn)) return c->dropFull(s->SessionID());
  }
  if (got.events.size() == want) schedule();  // more may be waiting
}

// Subscribes this socket to `s`; `last_event_id` is the client's count.
std::pair<bool, uint64_t> subscribe(const std::shared_ptr<Conn>& conn,
                                    const std::shared_ptr<ts::Stream>& s,
                                    std::optional<uint64_t> last_event_id) {
  auto feed = std::make_shared<StreamFeed>();
  feed->conn = conn;
  feed->stream = s;
  feed->withdrawn = conn->lane(s.get());
  return s->SubscribePull(feed, {last_event_id, conn.get()});
}

std::mutex g_conns_mu;
std::set<std::shared_ptr<Conn>> g_conns;

struct WSMessage {
  std::string type, session_id, message, mode, agent_name, ask_free_text;
  int64_t decision = 0;
  std::optional<uint64_t> interrupt_seq;
  std::optional<uint64_t> last_event_id;
  std::vector<turn::ContentPart> contents;
  std::vector<std::string> ask_selected;
};

Result<WSMessage> parseFrame(const std::string& raw) {
  ASSIGN_OR_RETURN(auto j, ParseJSON(raw));
  if (!j.is_object()) return Fail("not an object");
  WSMessage m;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
    };
    str("type", m.type);
    str("session_id", m.session_id);
    str("message", m.message);
    str("mode", m.mode);
    str("agent_name", m.agent_name);
    str("ask_free_text", m.ask_free_text);
    if (j.contains("decision") && !j["decision"].is_null())
      m.decision = j["decision"].get<int64_t>();
    if (j.contains("interrupt_seq") && !j["interrupt_seq"].is_null()) {
      m.interrupt_seq = j["interrupt_seq"].get<uint64_t>();
    }
    if (j.contains("last_event_id") && !j["last_event_id"].is_null()) {
      m.last_event_id = j["last_event_id"].get<uint64_t>();
    }
    if (j.contains("ask_selected") && !j["ask_selected"].is_null()) {
      m.ask_selected = j["ask_selected"].get<std::vector<std::string>>();
    }
    if (j.contains("contents") && !j["contents"].is_null()) {
      for (const auto& p : j["contents"]) {
        auto part = eventlog::ContentPartFromJSON(p);
        if (!part) return FailWrap("content part", part.error());
        m.contents.push_back(std::move(*part));
      }
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return m;
}

// The turn holds its socket weakly: it runs on when the socket is gone, and
// the socket is never torn down from a turn's thread.
std::atomic<std::chrono::milliseconds::rep> g_grace_ms{60'000};

// What a chat frame asks for: a session id it names, no check of its
// message, and the runner resolved on the turn's own thread, whose failure
// is published on the session's stream.
constexpr turn::AdmitOptions kSocketTurn{
    .new_session_id = false, .require_input = false, .take_slot = true, .resolve_runner = false};

// The frame's message and contents move into the request: a long one is
// not copied.
turn::ChatRequest chatRequest(WSMessage& m) {
  turn::ChatRequest r;
  r.SessionID = m.session_id;
  r.Message = std::move(m.message);
  r.Mode = m.mode;
  r.AgentName = m.agent_name;
  r.Contents = std::move(m.contents);
  return r;
}

// The running turn of sid this socket follows is about to be ended by this
// socket itself (a cancel, or a newer turn it sends): it is told by its own
// frames, so the turn's end sends it no notice. A turn another socket runs is
// left unmarked, and its own socket hears that it was cancelled.
void markOwnCancel(Conn& conn, const std::string& sid) {
  auto s = conn.sessions.streamOf(sid);
  if (!s || s != ts::StreamManager().Get(sid) || s->Status() != "processing") return;
  s->SetStatus(std::string(turn::kCancelledStatus));
}

void handleChatMessage(std::weak_ptr<Conn> weak, turn::ChatRequest req) {
  SetThreadName("chat-turn");
  const std::string sid = req.SessionID;
  auto [base, cancel] = WithCancel(Context::Background());
  Context ctx = qlevent::WithSessionID(base, sid);
  ts::StreamConfig cfg;
  cfg.SessionID = sid;
  cfg.Cancel = cancel;
  cfg.GracePeriod = std::chrono::milliseconds(g_grace_ms.load());
  cfg.CleanupTTL = std::chrono::seconds(60);
  if (auto conn = weak.lock()) markOwnCancel(*conn, sid);
  auto stream = ts::StreamManager().Register(cfg);
  uint64_t task_id = 0;
  if (auto conn = weak.lock()) {
    auto [ok, epoch] = subscribe(conn, stream, std::nullopt);
    task_id = conn->sessions.startTask(sid, cancel);
    std::lock_guard lock(conn->sessions.mu);
    auto it = conn->sessions.tasks.find(sid);
    if (ok && it != conn->sessions.tasks.end() && it->second.id == task_id) {
      it->second.stream = stream;
      it->second.sub_epoch = epoch;
    }
  }
  auto leave = [&] {
    if (auto conn = weak.lock()) conn->sessions.removeTask(sid, task_id);
    stream->Done();
    cancel();
  };

  // A turn that can't begin, or whose run can't go on, ends with one "error"
  // notice.
  auto failTurn = [&](std::string_view what, const Error& err) {
    log::Stderrf("failed to {}: session={}, err={}", what, sid, err);
    turn::publishTurnError(*stream, sid, err);
    leave();
  };

  auto runner = turn::resolveRunner(ctx, req.Mode, req.AgentName);
  if (!runner) return failTurn("resolve runner", runner.error());
  auto input = turn::openTurn(req);
  if (!input) return failTurn("load history", input.error());
  turn::LiveTurn turn{sid, input->title, stream, input->recorder, base, false};
  if (auto ran = turn::RunLiveTurn(ctx, turn, *runner, std::move(input->messages)); !ran)
    return failTurn("run task", ran.error());
  leave();
}

json errorFrame(std::string_view text) { return json{{"type", "error"}, {"error", text}}; }

void offerAnswer(const std::shared_ptr<Conn>& conn, const WSMessage& msg, ak::AnyValue value,
                 bool ask) {
  auto s = ts::StreamManager().Get(msg.session_id);
  if (!s) return;
  auto kind = ask ? ts::InterruptKind::kAsk : ts::InterruptKind::kApproval;
  switch (s->OfferAnswer(std::move(value), kind, msg.interrupt_seq)) {
    case ts::Offer::kAccepted:
    case ts::Offer::kFull:
      return;
    case ts::Offer::kNotPending:
    case ts::Offer::kWrongKind: {
      auto n = turn::turnNotice("error", msg.session_id);
      n["error"] = ask ? "no pending ask request" : "no pending approval request";
      conn->Send(n);
      return;
    }
    case ts::Offer::kWrongSeq: {
      auto n = turn::turnNotice("error", msg.session_id);
      n["error"] = "answer is for another interrupt";
      conn->Send(n);
      return;
    }
  }
}

}  // namespace

void WebSocketHandler(engine::Ctx& c) {
  if (!api::CheckOrigin(c.Req(), {api::kDesktopShellOrigin})) {
    log::Stderrf("websocket upgrade failed: {}", "origin not allowed");
    return c.String(403, "text/plain; charset=utf-8", "Forbidden");
  }
  std::string token = c.Query("token");
  if (token.empty()) token = c.Cookie("ql_token");
  engine::WebSocketOptions opts;
  opts.send_queue = kSendQueue;
  auto up = engine::Upgrade(c, opts);
  if (!up) {
    log::Stderrf("websocket upgrade failed: {}", up.error());
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->ws = std::move(*up);
  {
    std::lock_guard lock(g_conns_mu);
    g_conns.insert(conn);
  }
  auto enabled = api::AuthEnabled();
  bool auth = enabled && *enabled;

  conn->Send(json{{"type", "connected"}, {"message", "欢迎连接到Molvane"}});
  // One message at a time on a worker thread; the socket holds no thread.
  auto onMessage = [conn, token, auth](const std::string& raw) {
    auto msg = parseFrame(raw);
    if (!msg) {
      conn->Send(errorFrame("invalid message format"));
      return;
    }
    if (msg->type == "chat" && auth && !api::ValidateToken(token)) {
      conn->Send(errorFrame("登录已过期，请重新登录"));
      conn->ws->Close(1000, "", std::chrono::seconds(1));
      return;
    }
    if (msg->type == "chat") {
      auto admitted = turn::AdmitChat(Context::Background(), chatRequest(*msg), kSocketTurn);
      if (!admitted && admitted.error().kind != turn::AdmitError::Kind::kTooManyTurns) {
        conn->Send(errorFrame(admitted.error().error.Message()));
        return;
      }
      // The turn runs on a thread of its own, within the bound of turns.
      Status started = admitted
                           ? turn::StartTurnThread(std::move(admitted->slot),
                                                   [weak = std::weak_ptr<Conn>(conn),
                                                    r = std::move(admitted->request)]() mutable {
                                                     handleChatMessage(weak, std::move(r));
                                                   })
                           : Status(tl::unexpected(admitted.error().error));
      if (!started) {
        // Refused, it still replaces the session's running turn.
        markOwnCancel(*conn, msg->session_id);
        if (auto s = ts::StreamManager().Get(msg->session_id)) s->Cancel();
        conn->sessions.cancelTask(msg->session_id);
        auto n = turn::turnNotice("error", msg->session_id);
        n["error"] = started.error().Message();
        conn->Send(n);
      }
    } else if (msg->type == "ping") {
      conn->Send(json{{"type", "pong"}});
    } else if (msg->type == "cancel") {
      if (!msg->session_id.empty()) {
        markOwnCancel(*conn, msg->session_id);
        ts::StreamManager().CancelAndRemove(msg->session_id);
        conn->sessions.cancelTask(msg->session_id);
      }
      auto n = turn::turnNotice("cancelled", msg->session_id);
      n["message"] = "任务已取消";
      conn->Send(n);
    } else if (msg->type == "resume") {
      if (msg->session_id.empty()) {
        conn->Send(errorFrame("session_id is required"));
        return;
      }
      auto s = ts::StreamManager().Get(msg->session_id);
      std::pair<bool, uint64_t> sub{false, 0};
      if (s) sub = subscribe(conn, s, msg->last_event_id);
      if (!sub.first) {
        auto n = turn::turnNotice("processing_end", msg->session_id);
        n["message"] = "任务已完成或不存在";
        conn->Send(n);
        return;
      }
      {
        std::lock_guard lock(conn->sessions.mu);
        conn->sessions.tasks[msg->session_id] = SessionTask{[s] { s->Cancel(); }, s, sub.second, 0};
      }
      log::Stderrf("task resumed: session={}", msg->session_id);
    } else if (msg->type == "approval") {
      offerAnswer(conn, *msg, ak::AnyValue::Of(msg->decision), false);
    } else if (msg->type == "ask_response") {
      offerAnswer(conn, *msg,
                  ak::AnyValue::Of(tools::ask::AskResponse{msg->ask_selected, msg->ask_free_text}),
                  true);
    } else {
      conn->Send(errorFrame("unknown message type"));
    }
  };

  // The close notice comes after the last frame's write notice: what the
  // socket wrote is confirmed before its streams let go of it.
  auto onClose = [conn](uint16_t code, const Error& why) {
    if (code != 0 && code != 1001 && code != 1006) {
      log::Stderrf("websocket read error: {}", why);
    }
    {
      std::lock_guard lock(g_conns_mu);
      g_conns.erase(conn);
    }
    ts::StreamManager().UnsubscribeAll(conn->sessions.detachAll());
  };
  conn->ws->Start({onMessage, onClose});
}

void BroadcastToAll(const json& value) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(g_conns_mu);
    conns.assign(g_conns.begin(), g_conns.end());
  }
  for (auto& c : conns) {
    if (!c->Send(value)) log::Stderrf("[ws] broadcast write failed, skipping: {}", "socket closed");
  }
}

void CloseAllWebSockets() {
  ts::StreamManager().CancelAll();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(g_conns_mu);
    conns.assign(g_conns.begin(), g_conns.end());
  }
  // The closes run side by side; each gives up after its bound.
  for (auto& c : conns) c->ws->Close(1001, "server shutting down", std::chrono::milliseconds(500));
}

size_t OpenWebSocketCount() {
  std::lock_guard lock(g_conns_mu);
  return g_conns.size();
}

void SetSocketGracePeriodForTest(std::chrono::milliseconds d) { g_grace_ms = d.count(); }

}  // namespace vantrel::server::handler
