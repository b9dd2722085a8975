#include "server/handler/stream.h"

// The stream endpoints: a chat turn that belongs to no connection, started
// here, followed as server-sent events from any point, polled, answered,
// stopped and asked about over plain HTTP. Its events live in the session's
// task stream, so a WebSocket can resume it too.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "common/thread_name.h"
#include "eventlog/session_files.h"
#include "log/log.h"
#include "server/api/access.h"
#include "server/api/response.h"
#include "server/handler/plain_chat.h"
#include "tools/ask/ask.h"
#include "turn/chat.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::server::handler {

namespace ak = platform::agentkit;
namespace ts = turn::taskstream;

namespace {

// Records a subscription has queued at most; it takes more from the log once
// the reply is down to half of that, so a slow reader falls behind in the
// log, not in memory.
constexpr size_t kFeedRecords = 256;
// A detached turn's stream stays readable this long after it ended.
constexpr auto kDetachedTTL = std::chrono::minutes(5);

// An unsigned decimal, nothing else around it.
std::optional<uint64_t> parseUint64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One event-stream reader of one task stream. It holds no thread: the
// stream's notice and the reply's drain only ask for a pump on a worker,
// and each pump moves at most a window of records from the log to the reply.
class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  EventFeed(std::shared_ptr<engine::ReplyStream> reply, std::shared_ptr<ts::Stream> stream,
            uint64_t next, const Context& request)
      : reply_(std::move(reply)), stream_(std::move(stream)), next_(next) {
    std::tie(ctx_, cancel_) = WithTimeout(request, turn::kChatReplyTimeout);
  }

  static void Start(std::shared_ptr<engine::ReplyStream> reply, std::shared_ptr<ts::Stream> stream,
                    uint64_t next, const Context& request);

  // Asks for one pump once the reply has room (at once when it has).
  void Schedule() {
    if (scheduled_.exchange(true)) return;
    reply_->OnDrained(
        [weak = weak_from_this()] {
          if (auto f = weak.lock()) f->pump();
        },
        kFeedRecords / 2);
  }

 private:
  void pump();
  void finishLocked();

  std::shared_ptr<engine::ReplyStream> reply_;
  std::shared_ptr<ts::Stream> stream_;
  Context ctx_;  // the request's, ending with the peer or at the reply's time-out
  CancelFunc cancel_;
  std::atomic<bool> scheduled_{false};
  std::mutex mu_;  // one pump at a time
  uint64_t next_;
  bool ended_ = false;
  std::function<void()> unwatch_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// Open feeds; a feed leaves once its reply ended.
std::mutex g_feeds_mu;
std::set<std::shared_ptr<EventFeed>> g_feeds;

void EventFeed::Start(std::shared_ptr<engine::ReplyStream> reply,
                      std::shared_ptr<ts::Stream> stream, uint64_t next, const Context& request) {
  auto feed = std::make_shared<EventFeed>(std::move(reply), std::move(stream), next, request);
  {
    std::lock_guard lock(g_feeds_mu);
    g_feeds.insert(feed);
  }
  {
    // Watching before the first read, so no notice is missed; a pump waits
    // for the set-up to finish.
    std::lock_guard lock(feed->mu_);
    std::weak_ptr<EventFeed> weak = feed;
    feed->unwatch_ = feed->stream_->Watch([weak] {
      if (auto f = weak.lock()) f->Schedule();
    });
    feed->on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        feed->ctx_.StopToken(), std::function<void()>([weak] {
          if (auto f = weak.lock()) f->Schedule();
        }));
  }
  feed->Schedule();
}

void EventFeed::pump() {
  std::lock_guard lock(mu_);
  scheduled_ = false;  // a notice from here on asks again
  if (ended_) return;
  if (ctx_.Done() || reply_->Gone()) return finishLocked();
  // Seen before the read: once done, the log holds every entry there is.
  bool done = stream_->IsDone();
  size_t queued = reply_->Queued();
  if (queued >= kFeedRecords) return Schedule();
  size_t room = kFeedRecords - queued;
  auto got = stream_->EventsSince(next_, room);
  size_t taken = got ? got->size() : 0;
  if (taken > 0 && got->front().ID > next_) {
    // The log's cap dropped what this reader had not read yet.
    json n = turn::turnNotice("error", stream_->SessionID());
    n["error"] = ts::kTooFarBehind;
    if (!reply_->Push("data: " + ToJSON(n) + "\n\n")) return finishLocked();
    next_ = got->front().ID;
  }
  for (size_t i = 0; i < taken; i++) {
    const auto& ev = (*got)[i];
    if (!reply_->Push(fmt::format("id: {}\ndata: {}\n\n", ev.ID, ev.Text ? *ev.Text : ""))) {
      return finishLocked();
    }
    next_ = ev.ID + 1;
  }
  if (taken == room) return Schedule();  // more may be waiting
  if (done) return finishLocked();
}

void EventFeed::finishLocked() {
  ended_ = true;
  if (unwatch_) unwatch_();
  unwatch_ = nullptr;
  on_stop_.reset();
  cancel_();
  reply_->End();
  std::lock_guard lock(g_feeds_mu);
  g_feeds.erase(shared_from_this());  // the caller still holds one
}

// The session id of a stream route's path, or a 400 reply.
std::optional<std::string> pathSessionID(engine::Ctx& c) {
  std::string id = c.Param("sessionID");
  if (!turn::validateSessionID(id)) {
    api::Fail(c, 400, "invalid session ID");
    return std::nullopt;
  }
  return id;
}

void runStreamTask(CancelFunc cancel, const turn::LiveTurn& turn, turn::RunnerPtr runner,
                   std::vector<ak::ChatMessage> input) {
  SetThreadName("chat-turn");
  if (auto ran = turn::RunLiveTurn(turn.run_ctx, turn, std::move(runner), std::move(input)); !ran) {
    log::Stderrf("stream task error: session={}, err={}", turn.session_id, ran.error());
    turn::publishTurnError(*turn.stream, turn.session_id, ran.error());
  }
  turn.stream->Done();
  cancel();
}

// An answer body's "session_id": required; false when missing or not text.
bool answerSessionID(const json& body, std::string& out) {
  auto it = body.find("session_id");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  out = it->get<std::string>();
  return true;
}

// Offers an answer to the session's running turn and replies.
void offerStreamAnswer(engine::Ctx& c, const std::string& sid, ak::AnyValue value,
                       ts::InterruptKind kind, std::optional<uint64_t> seq) {
  bool ask = kind == ts::InterruptKind::kAsk;
  auto s = ts::StreamManager().Get(sid);
  if (!s || s->Status() != "processing")
    return api::Fail(c, 404, "no running task for this session");
  switch (s->OfferAnswer(std::move(value), kind, seq)) {
    case ts::Offer::kAccepted:
      return api::OK(c, json{{"message", ask ? "response submitted" : "approval submitted"}});
    case ts::Offer::kWrongSeq:
      return api::Fail(c, 409, "answer is for another interrupt");
    case ts::Offer::kNotPending:
    case ts::Offer::kWrongKind:
    case ts::Offer::kFull:
      break;
  }
  api::Fail(c, 409, ask ? "no pending ask request" : "no pending approval request");
}

// "interrupt_seq" when given; false when it is not an unsigned number.
bool optionalSeq(const json& body, std::optional<uint64_t>& out) {
  auto it = body.find("interrupt_seq");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace

void StreamStartHandler(engine::Ctx& c) {
  auto admitted =
      turn::AdmitChat(Context::Background(), [&](json& body) { return c.BindJSON(body); },
                      {.refuse_busy = true, .take_slot = true});
  if (!admitted)
    return api::Fail(c, admitStatus(admitted.error()), admitted.error().error.Message());
  auto& req = admitted->request;
  const std::string& sid = req.SessionID;
  auto input = turn::openTurn(req);
  if (!input) return api::Fail(c, 500, "failed to load history: " + input.error().Message());

  // The turn outlives the request: its context comes from the background.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ts::StreamConfig cfg;
  cfg.SessionID = sid;
  cfg.Cancel = cancel;
  cfg.CleanupTTL = kDetachedTTL;
  cfg.Mode = req.Mode;
  cfg.AgentName = req.AgentName;
  // Checked and registered in one step: of two racing starts one runs.
  auto stream = ts::StreamManager().RegisterIfNotProcessing(cfg);
  if (!stream) {
    cancel();
    return api::Fail(c, 409, turn::kRunningTask);
  }
  turn::updateSessionTitleAndStatus(sid, input->title, "processing");
  auto n = turn::turnNotice("processing_start", sid);
  n["message"] = "开始处理您的请求...";
  stream->Publish(std::move(n));
  turn::LiveTurn turn{sid, input->title, stream, input->recorder, ctx, true};
  auto started = turn::StartTurnThread(
      std::move(admitted->slot),
      [cancel, turn, runner = admitted->runner, messages = std::move(input->messages)]() mutable {
        runStreamTask(cancel, turn, runner, std::move(messages));
      });
  if (!started) {
    log::Stderrf("stream task error: session={}, err={}", sid, started.error());
    turn::publishTurnError(*stream, sid, started.error());
    stream->Done();
    cancel();
    return api::Fail(c, 503, started.error().Message());
  }
  ojson data = ojson::object();
  data["session_id"] = sid;
  data["status"] = "processing";
  data["message"] = "task started";
  api::OK(c, data);
}

void StreamStopHandler(engine::Ctx& c) {
  auto sid = pathSessionID(c);
  if (!sid) return;
  auto s = ts::StreamManager().Get(*sid);
  if (!s) return api::Fail(c, 404, "no task found for this session");
  std::string status = s->Status();
  if (status != "processing")
    return api::Fail(c, 409, fmt::format("task is not running, current status: {}", status));
  s->Cancel();
  ojson data = ojson::object();
  data["session_id"] = *sid;
  data["message"] = "task stop requested";
  api::OK(c, data);
}

void StreamSubscribeHandler(engine::Ctx& c) {
  auto sid = pathSessionID(c);
  if (!sid) return;
  auto s = ts::StreamManager().Get(*sid);
  if (!s) return api::Fail(c, 404, "no active task for this session");
  // The header names the last record the reader got; the query the first it
  // wants. A header that is no number starts at 0, whatever the query says.
  uint64_t next = 0;
  if (c.Req().HasHeader("Last-Event-ID")) {
    auto last = parseUint64(c.Req().Header("Last-Event-ID"));
    next = !last ? 0 : *last == UINT64_MAX ? *last : *last + 1;
  } else if (auto offset = c.GetQuery("offset")) {
    next = parseUint64(*offset).value_or(0);
  }
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  // One slot more than a pump fills: the "too far behind" notice.
  EventFeed::Start(c.OpenStream(200, kFeedRecords + 1), s, next, c.Context());
}

void StreamStatusHandler(engine::Ctx& c) {
  auto sid = pathSessionID(c);
  if (!sid) return;
  if (auto s = ts::StreamManager().Get(*sid)) {
    ojson data = ojson::object();
    data["session_id"] = *sid;
    data["status"] = s->Status();
    data["has_task"] = true;
    data["mode"] = s->Mode();
    data["event_count"] = s->EventCount();
    data["created_at"] = s->CreatedAt().FormatRFC3339Nano();
    if (auto done = s->DoneAt(); !done.IsZero()) data["finished_at"] = done.FormatRFC3339Nano();
    if (!s->AgentName().empty()) data["agent_name"] = s->AgentName();
    return api::OK(c, data);
  }
  auto meta = eventlog::LoadMetadataFromFile(eventlog::SessionDir(*sid));
  if (!meta || !*meta) return api::Fail(c, 404, "session not found");
  const auto& m = **meta;
  ojson data = ojson::object();
  data["session_id"] = *sid;
  data["status"] = m.Status;
  data["has_task"] = false;
  data["title"] = m.Title;
  data["created_at"] = m.CreatedAt.FormatRFC3339Nano();
  data["updated_at"] = m.UpdatedAt.FormatRFC3339Nano();
  api::OK(c, data);
}

void StreamEventsHandler(engine::Ctx& c) {
  auto sid = pathSessionID(c);
  if (!sid) return;
  auto s = ts::StreamManager().Get(*sid);
  if (!s) return api::Fail(c, 404, "no active task for this session");
  uint64_t from = 0;
  if (auto offset = c.GetQuery("offset")) from = parseUint64(*offset).value_or(0);
  json data = json::object();
  data["session_id"] = *sid;
  data["status"] = s->Status();
  auto events = s->EventsSince(from);
  data["events"] = events ? json(*events) : json();
  data["event_count"] = s->EventCount();
  data["done"] = s->IsDone();
  // Where the kept log begins: entries below it were dropped by its cap.
  data["first_id"] = s->FirstID();
  api::OK(c, data);
}

void StreamApprovalHandler(engine::Ctx& c) {
  json body;
  std::string sid;
  std::optional<uint64_t> seq;
  int64_t decision = 0;
  if (!c.BindJSON(body) || !body.is_object() || !answerSessionID(body, sid) ||
      !optionalSeq(body, seq))
    return api::Fail(c, 400, "invalid request body");
  if (auto it = body.find("decision"); it != body.end() && !it->is_null()) {
    if (!it->is_number_integer()) return api::Fail(c, 400, "invalid request body");
    decision = it->get<int64_t>();
  }
  if (!turn::validateSessionID(sid)) return api::Fail(c, 400, "invalid session ID");
  offerStreamAnswer(c, sid, ak::AnyValue::Of(decision), ts::InterruptKind::kApproval, seq);
}

void StreamAskResponseHandler(engine::Ctx& c) {
  json body;
  std::string sid;
  std::optional<uint64_t> seq;
  tools::ask::AskResponse answer;
  if (!c.BindJSON(body) || !body.is_object() || !answerSessionID(body, sid) ||
      !optionalSeq(body, seq))
    return api::Fail(c, 400, "invalid request body");
  try {
    if (auto it = body.find("selected"); it != body.end() && !it->is_null())
      answer.selected = it->get<std::vector<std::string>>();
    if (auto it = body.find("free_text"); it != body.end() && !it->is_null())
      answer.free_text = it->get<std::string>();
  } catch (const std::exception&) {
    return api::Fail(c, 400, "invalid request body");
  }
  if (!turn::validateSessionID(sid)) return api::Fail(c, 400, "invalid session ID");
  offerStreamAnswer(c, sid, ak::AnyValue::Of(std::move(answer)), ts::InterruptKind::kAsk, seq);
}

size_t OpenSubscriptionCount() {
  std::lock_guard lock(g_feeds_mu);
  return g_feeds.size();
}

void RegisterChatRoutes(engine::Engine& e) {
  // A message may carry large attachments: up to the server's limit, on disk.
  auto chat = e.Group("/api/vantrel");
  chat.SetBodyLimit(api::kMaxBodyBytes);
  chat.SpoolBodyToFile();
  chat.POST("/chat", ChatHandler);
  auto s = chat.Group("/stream");
  s.POST("/start", StreamStartHandler);
  s.POST("/stop/:sessionID", StreamStopHandler);
  s.GET("/subscribe/:sessionID", StreamSubscribeHandler);
  s.GET("/status/:sessionID", StreamStatusHandler);
  s.GET("/events/:sessionID", StreamEventsHandler);
  s.POST("/approval", StreamApprovalHandler);
  s.POST("/ask-response", StreamAskResponseHandler);
}

}  // namespace vantrel::server::handler
