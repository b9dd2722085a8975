#include "server/handler/plain_chat.h"

// POST /api/vantrel/chat: one chat turn that lives and dies with its request,
// answered whole or as a plain event stream. No task stream, no approvals:
// every stop is answered with a rejection at once, so no tool runs unasked.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/session.h"
#include "engine/engine.h"
#include "eventlog/manager.h"
#include "log/log.h"
#include "qlevent/event.h"
#include "server/api/response.h"
#include "server/handler/chat.h"
#include "server/handler/sessions.h"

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

void streamChat(engine::Ctx& c, const Context& ctx, RunnerPtr runner, const std::string& sid,
                const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                const std::string& title, std::vector<ak::ChatMessage> input) {
  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  auto reply = c.OpenStream(200, kChatStreamQueue);
  ::vantrel::engine::RunConfig rc;
  rc.Messages = std::move(input);
  rc.Recorder = recorder;
  // A failed write ends the run: the engine stops on a callback error.
  rc.EventCallback = [reply, recorder, ctx](const qlevent::Event& ev) -> Status {
    recorder->RecordEvent(ev);
    return writeRecord(*reply, ctx, "data: " + ToJSON(convertEventToMap(ev)) + "\n\n");
  };
  // The user's message is on disk before the model is called; the session's
  // metadata waits for the end, as a turn its client left writes none.
  rc.OnStart = [recorder, sid](const Context&) { saveHistory(*recorder, sid); };
  rc.OnFinish = [reply, recorder, sid, title](const Context& run,
                                              const ak::Ptr<ak::RawAgentEvent>& last,
                                              const Status& st) {
    if (!st && isConnectionClosed(run, st.error())) {
      log::Stderrf("connection closed, stopping: session={}", sid);
      saveHistory(*recorder, sid);
      return;
    }
    if (!st) log::Stderrf("error processing event: {}", st.error());
    finishChat(recorder, sid, title, {}, turnFailure(st, last) ? "error" : "completed");
    json end = {{"message", "处理完成"}, {"type", "processing_end"}};
    (void)writeRecord(*reply, run, "data: " + ToJSON(end) + "\n\n");
  };
  (void)::vantrel::engine::New(std::move(runner), sid).Run(ctx, std::move(rc));
  reply->End();
}

void syncChat(engine::Ctx& c, const Context& ctx, RunnerPtr runner, const std::string& sid,
              const std::shared_ptr<eventlog::HistoryRecorder>& recorder, const std::string& title,
              std::vector<ak::ChatMessage> input) {
  // Event callbacks come one at a time, from the run's thread.
  std::vector<qlevent::Event> events;
  ::vantrel::engine::RunConfig rc;
  rc.Messages = std::move(input);
  rc.Recorder = recorder;
  std::mutex events_mu;  // a reply is taken back on the run's thread, outside the callbacks
  rc.EventCallback = [&events, &events_mu, recorder](const qlevent::Event& ev) -> Status {
    recorder->RecordEvent(ev);
    std::lock_guard lock(events_mu);
    events.push_back(ev);
    return Ok();
  };
  // A reply the model is asked for again is no part of the whole answer.
  auto whole = ::vantrel::engine::WithRetriedReplyMark(
      ctx, [&events, &events_mu](const qlevent::Event& like) -> std::function<void()> {
        std::lock_guard lock(events_mu);
        return [&events, &events_mu, like, from = events.size()] {
          std::lock_guard lock(events_mu);
          auto same = [&like](const qlevent::Event& ev) {
            return ev.AgentName == like.AgentName && ev.RunPath == like.RunPath &&
                   ev.MemberCallID == like.MemberCallID;
          };
          events.erase(std::remove_if(events.begin() + static_cast<std::ptrdiff_t>(from),
                                      events.end(), same),
                       events.end());
        };
      });
  // The user's message is on disk before the model is called; the session's
  // metadata waits for the end, as a turn its client left writes none.
  rc.OnStart = [recorder, sid](const Context&) { saveHistory(*recorder, sid); };
  rc.OnFinish = [recorder, sid, title](const Context&, const ak::Ptr<ak::RawAgentEvent>& last,
                                       const Status& st) {
    if (!st) log::Stderrf("error processing event: {}", st.error());
    finishChat(recorder, sid, title, {}, turnFailure(st, last) ? "error" : "completed");
  };
  (void)::vantrel::engine::New(std::move(runner), sid).Run(whole, std::move(rc));
  std::string content;
  ojson list = ojson::array();
  for (const auto& ev : events) {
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

void ChatHandler(engine::Ctx& c) {
  json body;
  if (auto st = c.BindJSON(body); !st)
    return api::Fail(c, 400, "invalid request: " + st.error().Message());
  auto req = parseChatRequest(body);
  if (!req) return api::Fail(c, 400, "invalid request: " + req.error().Message());
  if (req->Message.empty() && req->Contents.empty())
    return api::Fail(c, 400, "message or contents is required");
  std::string sid = req->SessionID.empty() ? GenerateSessionID() : req->SessionID;
  if (!validateSessionID(sid)) return api::Fail(c, 400, "invalid session ID");
  std::string mode = req->Mode.empty() ? "team" : req->Mode;
  auto runner = resolveRunner(c.Context(), mode, req->AgentName);
  if (!runner) {
    log::Stderrf("failed to resolve runner: mode={}, agent={}, err={}", mode, req->AgentName,
                 runner.error());
    return api::Fail(c, req->AgentName.empty() ? 500 : 400, runner.error().Message());
  }
  auto opened = eventlog::GlobalSessionHistoryManager().Open(sid);
  if (!opened) return api::Fail(c, 500, "failed to load history: " + opened.error().Message());
  auto recorder = *opened;
  auto [input, title] = buildChatInput(*recorder, req->Message, req->Contents);
  // The turn ends with the request: when the client leaves, when the
  // handler returns, and at the reply's time-out.
  auto [ctx, cancel] = WithTimeout(c.Context(), kChatReplyTimeout);
  if (req->Stream) {
    streamChat(c, ctx, *runner, sid, recorder, title, std::move(input));
  } else {
    syncChat(c, ctx, *runner, sid, recorder, title, std::move(input));
  }
  cancel();
}

}  // namespace vantrel::server::handler
