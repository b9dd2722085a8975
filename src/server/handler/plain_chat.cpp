#include "server/handler/plain_chat.h"

// POST /api/vantrel/chat: one chat turn that lives and dies with its request,
// answered whole or as a plain event stream. The turn is the turn library's
// (turn::RunReplyTurn); this file only writes its events to the reply.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/engine.h"
#include "qlevent/event.h"
#include "server/api/response.h"
#include "turn/chat.h"

namespace vantrel::server::handler {

namespace {

// Records the streamed form may have queued before the run waits for the
// reader.
constexpr size_t kChatStreamQueue = 256;

// Queues one record, waiting while the reply is full; fails once the reader
// is gone or the turn's context ended.
Status writeRecord(engine::ReplyStream& reply, const Context& ctx, const std::string& record) {
  while (true) {
    if (reply.Push(record)) return Ok();
    if (reply.Gone()) return Fail("write: broken pipe");
    if (auto err = ctx.Err()) return Fail(*err);
    struct Room {
      std::mutex mu;
      std::condition_variable_any cv;
      bool ready = false;
    };
    auto room = std::make_shared<Room>();
    reply.OnDrained(
        [room] {
          std::lock_guard lock(room->mu);
          room->ready = true;
          room->cv.notify_all();
        },
        kChatStreamQueue / 2);
    std::unique_lock lock(room->mu);
    ctx.Wait(room->cv, lock, [&] { return room->ready; });
  }
}

// The streamed form: a record per event, then the end notice.
class RecordSink final : public turn::ReplySink {
 public:
  RecordSink(std::shared_ptr<engine::ReplyStream> reply, Context ctx)
      : reply_(std::move(reply)), ctx_(std::move(ctx)) {}

  Status Event(const qlevent::Event& ev) override {
    return writeRecord(*reply_, ctx_, "data: " + ToJSON(turn::convertEventToMap(ev)) + "\n\n");
  }
  bool ReaderLeft(const Context& run, const Error& err) override {
    return turn::isConnectionClosed(run, err);
  }
  void Finished(const Context& run, const Status& saved) override {
    json end = saved ? json{{"message", "处理完成"}, {"type", "processing_end"}}
                     : json{{"error", saved.error().Message()}, {"type", "error"}};
    (void)writeRecord(*reply_, run, "data: " + ToJSON(end) + "\n\n");
  }

 private:
  std::shared_ptr<engine::ReplyStream> reply_;
  Context ctx_;
};

// The whole form: the events, kept for one JSON reply.
class ListSink final : public turn::ReplySink {
 public:
  Status Event(const qlevent::Event& ev) override {
    std::lock_guard lock(mu);
    events.push_back(ev);
    return Ok();
  }
  void Finished(const Context&, const Status& st) override { saved = st; }
  std::mutex mu;  // a reply is taken back on the run's thread, outside the callbacks
  std::vector<qlevent::Event> events;
  Status saved = Ok();
};

void streamChat(engine::Ctx& c, const Context& ctx, turn::RunnerPtr runner, const std::string& sid,
                turn::TurnInput input) {
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  auto reply = c.OpenStream(200, kChatStreamQueue);
  RecordSink sink(reply, ctx);
  turn::RunReplyTurn(ctx, std::move(runner), sid, std::move(input), sink);
  reply->End();
}

void syncChat(engine::Ctx& c, const Context& ctx, turn::RunnerPtr runner, const std::string& sid,
              turn::TurnInput input) {
  ListSink sink;
  // A reply the model is asked for again is no part of the whole answer.
  auto whole = ::vantrel::engine::WithRetriedReplyMark(
      ctx, [&sink](const qlevent::Event& like) -> std::function<void()> {
        std::lock_guard lock(sink.mu);
        return [&sink, like, from = sink.events.size()] {
          std::lock_guard lock(sink.mu);
          auto same = [&like](const qlevent::Event& ev) {
            return ev.AgentName == like.AgentName && ev.RunPath == like.RunPath &&
                   ev.MemberCallID == like.MemberCallID;
          };
          auto& events = sink.events;
          events.erase(std::remove_if(events.begin() + static_cast<std::ptrdiff_t>(from),
                                      events.end(), same),
                       events.end());
        };
      });
  turn::RunReplyTurn(whole, std::move(runner), sid, std::move(input), sink);
  if (!sink.saved) {
    api::Fail(c, 500, sink.saved.error().Message());
    return;
  }
  std::string content;
  ojson list = ojson::array();
  for (const auto& ev : sink.events) {
    content += ev.Content;
    list.push_back(qlevent::EventToJSON(ev));
  }
  ojson data = ojson::object();
  data["session_id"] = sid;
  data["content"] = std::move(content);
  data["events"] = std::move(list);
  api::OK(c, std::move(data));
}

}  // namespace

int admitStatus(const turn::AdmitError& err) {
  switch (err.kind) {
    case turn::AdmitError::Kind::kInvalidRequest:
    case turn::AdmitError::Kind::kNoInput:
    case turn::AdmitError::Kind::kNoSessionID:
    case turn::AdmitError::Kind::kInvalidSessionID:
    case turn::AdmitError::Kind::kNoAgent:
      return 400;
    case turn::AdmitError::Kind::kSessionBusy:
      return 409;
    case turn::AdmitError::Kind::kTooManyTurns:
      return 503;
    case turn::AdmitError::Kind::kNoRunner:
      break;
  }
  return 500;
}

void ChatHandler(engine::Ctx& c) {
  auto admitted = turn::AdmitChat(c.Context(), [&](json& body) { return c.BindJSON(body); });
  if (!admitted)
    return api::Fail(c, admitStatus(admitted.error()), admitted.error().error.Message());
  auto& req = admitted->request;
  auto input = turn::openTurn(req);
  if (!input) return api::Fail(c, 500, "failed to load history: " + input.error().Message());
  // The turn ends with the request: when the client leaves, when the
  // handler returns, and at the reply's time-out.
  auto [ctx, cancel] = WithTimeout(c.Context(), turn::kChatReplyTimeout);
  if (req.Stream) {
    streamChat(c, ctx, admitted->runner, req.SessionID, std::move(*input));
  } else {
    syncChat(c, ctx, admitted->runner, req.SessionID, std::move(*input));
  }
  cancel();
}

}  // namespace vantrel::server::handler
