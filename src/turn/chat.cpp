/*
 * Takes a chat turn from request to saved session. AdmitChat checks the request, may take a
 * TurnSlot and resolves a runner through the process-wide cache; openTurn then opens the history
 * and builds the model input. The turn runs either as a live turn, which publishes on its
 * session's stream, or as a reply turn, which feeds a ReplySink. Both hand the engine callbacks
 * that record events and save the session at the end, so most of the work after admission happens
 * inside those callbacks. The factories, the runner cache and the count of running turns are
 * shared by the whole process.
 */
#include "turn/chat.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/session.h"
#include "common/text.h"
#include "common/time.h"
#include "engine/engine.h"
#include "eventlog/manager.h"
#include "eventlog/session_files.h"
#include "log/log.h"
#include "memory/slot.h"
#include "qlevent/event.h"
#include "tools/approval/approval.h"
#include "turn/input.h"
#include "turn/taskstream/taskstream.h"

namespace vantrel::turn {

namespace {
// Guards g_factories, which is read and replaced as a whole.
std::mutex g_factories_mu;
RunnerFactories g_factories;

// Returns a copy, so a factory is called without this lock held and may take its time while
// another thread installs new ones.
RunnerFactories factories() {
  std::lock_guard lock(g_factories_mu);
  return g_factories;
}
}  // namespace

// Runners already cached stay as they are; ClearRunnerCache makes the next requests use the new
// factories.
void SetRunnerFactories(RunnerFactories f) {
  std::lock_guard lock(g_factories_mu);
  g_factories = std::move(f);
}

// Looks twice: first under the shared lock, so hits do not block each other, then again under the
// exclusive one. `create` runs with the exclusive lock held, so it must not call back into this
// cache, and lookups of other keys wait for it.
Result<RunnerPtr> RunnerCache::GetOrCreate(const std::string& key,
                                           const std::function<Result<RunnerPtr>()>& create) {
  {
    std::shared_lock lock(mu_);
    if (auto it = runners_.find(key); it != runners_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the runner between the two locks; without this second look it
  // would be built twice.
  if (auto it = runners_.find(key); it != runners_.end()) return it->second;
  // A failure returns before anything is stored, so the next request for the key tries again.
  ASSIGN_OR_RETURN(auto runner, create());
  runners_[key] = runner;
  return runner;
}

// Drops only the cache's own references: a turn that already holds a runner keeps it alive through
// its shared_ptr.
void RunnerCache::Clear() {
  std::unique_lock lock(mu_);
  runners_.clear();
}

size_t RunnerCache::Size() const {
  std::shared_lock lock(mu_);
  return runners_.size();
}

RunnerCache& ProcessRunnerCache() {
  // Made on first use; the language makes this initialisation thread-safe.
  static RunnerCache cache;
  return cache;
}

void ClearRunnerCache() {
  ProcessRunnerCache().Clear();
  log::Printf("runner cache cleared");
}

// A named agent wins over the mode. The factories are copied up front, and the lambdas may refer
// to locals because GetOrCreate calls them before it returns.
Result<RunnerPtr> resolveRunner(const Context& ctx, const std::string& mode,
                                const std::string& agent_name) {
  auto f = factories();
  if (!agent_name.empty()) {
    return ProcessRunnerCache().GetOrCreate("agent_" + agent_name, [&]() -> Result<RunnerPtr> {
      if (!f.Agent) return Fail(fmt::format("agent not found: {}", agent_name));
      return f.Agent(ctx, agent_name);
    });
  }
  return ProcessRunnerCache().GetOrCreate(mode, [&]() -> Result<RunnerPtr> {
    // Team is the fallback: a mode other than the three below gets the Team factory, cached under
    // the mode's own name.
    RunnerFactory* make = &f.Team;
    if (mode == "deep")
      make = &f.Deep;
    else if (mode == "custom")
      make = &f.Custom;
    else if (mode == "roundtable")
      make = &f.Loop;
    // An empty std::function would throw when called, so an uninstalled factory becomes an
    // ordinary error here.
    if (!*make) return Fail(fmt::format("runner for mode {} is not available", text::Quote(mode)));
    return (*make)(ctx);
  });
}

std::pair<std::vector<ak::ChatMessage>, std::string> buildChatInput(
    const eventlog::HistoryRecorder& recorder, std::string message,
    const std::vector<ContentPart>& parts) {
  // The title is cut as it is stored: a long message is not kept twice for it.
  if (parts.empty()) {
    // Has to come before the message is moved into the input on the next line.
    std::string title = truncateTitle(message);
    return {BuildInputMessages(recorder, std::move(message)), std::move(title)};
  }
  auto converted = convertContentParts(parts);
  std::string text = ExtractTextFromParts(converted);
  // Parts without text, such as a lone image, take the text of the plain message, which then
  // serves as title and as model text.
  if (text.empty()) text = std::move(message);
  std::string title = truncateTitle(text);
  return {BuildMultimodalInputMessages(recorder, text, std::move(converted)), std::move(title)};
}

std::string truncateTitle(const std::string& title) { return text::TruncateRunes(title, 50); }

// Tells whether a title may still be replaced: either the fixed placeholder or a timestamp.
// Anything else is taken as chosen and kept by the metadata updates below.
bool isDefaultTitle(const std::string& title) {
  if (title == "未命名会话") return true;
  // "2006-01-02 15:04:05"
  if (title.size() != 19) return false;
  for (size_t i = 0; i < title.size(); ++i) {
    char c = title[i];
    // Separators sit at 4 and 7 ('-'), 10 (' '), 13 and 16 (':'); the other positions must be
    // digits. That check is what lets stoi below run without throwing.
    bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    char want = i == 10 ? ' ' : (i == 13 || i == 16) ? ':' : '-';
    if (sep ? c != want : (c < '0' || c > '9')) return false;
  }
  auto num = [&](size_t pos, size_t n) { return std::stoi(title.substr(pos, n)); };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false;
  // Only a day the month really has: "2024-02-30 ..." is not a time.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 is a leap year and 1900 is not, so "2024-02-29 10:00:00" passes and
  // "1900-02-29 10:00:00" does not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d >= 1 && d <= days;
}

// Touches existing metadata only, unlike ensureSessionMetadata; a failure is logged and not
// reported to the caller.
void updateSessionTitleAndStatus(const std::string& session_id, const std::string& title,
                                 const std::string& status) {
  auto st = eventlog::UpdateMetadataFile(
      eventlog::SessionDir(session_id),
      [&](std::optional<eventlog::SessionMetadata> m) -> std::optional<eventlog::SessionMetadata> {
        if (!m) return std::nullopt;
        // An empty turn title never overwrites, and a title that is not a default one stays.
        if (!title.empty() && isDefaultTitle(m->Title)) m->Title = truncateTitle(title);
        m->Status = status;
        m->UpdatedAt = Time::Now();
        return m;
      });
  if (!st)
    log::Printf("failed to update session metadata: session={}, err={}", session_id, st.error());
}

// The session's metadata with this status, made when it has none (or it
// cannot be read); a default title gives way to the turn's.
Status ensureSessionMetadata(const std::string& session_id, const std::string& title,
                             const std::string& status) {
  // Two attempts: an update in place, which also covers a session without metadata, then a plain
  // save of a new record if that update fails. Only a failure of the second reaches the caller.
  auto dir = eventlog::SessionDir(session_id);
  auto st = eventlog::UpdateMetadataFile(
      dir,
      [&](std::optional<eventlog::SessionMetadata> m) -> std::optional<eventlog::SessionMetadata> {
        auto now = Time::Now();
        if (!m) {
          eventlog::SessionMetadata n;
          n.ID = session_id;
          n.Title = title.empty() ? "未命名会话" : truncateTitle(title);
          n.Status = status;
          n.CreatedAt = now;
          n.UpdatedAt = now;
          return n;
        }
        m->UpdatedAt = now;
        m->Status = status;
        if (!title.empty() && isDefaultTitle(m->Title)) m->Title = truncateTitle(title);
        return m;
      });
  if (st) return Ok();
  // Unreadable metadata is replaced by a fresh record rather than left broken.
  auto now = Time::Now();
  // Nothing of the old record is at hand here, so the creation time starts again at now and the
  // title comes from this turn alone.
  eventlog::SessionMetadata n{
      session_id, title.empty() ? "未命名会话" : truncateTitle(title), status, "", now, now};
  auto saved = eventlog::SaveMetadataToFile(dir, n);
  if (saved) return Ok();
  // Logged before the error is moved into the wrapped one below.
  log::Errorf("failed to save metadata: session={}, err={}", session_id, saved.error());
  return Fail(Error::Wrap("会话信息未能保存", std::move(saved).error()));
}

Status saveTurnStart(const eventlog::HistoryRecorder& recorder, const std::string& session_id,
                     const std::string& title) {
  // Both saves are tried even if the first fails, so the session still gets its metadata; the
  // history's failure is the one reported when both fail.
  auto history = saveHistory(recorder, session_id);
  auto meta = ensureSessionMetadata(session_id, title, "processing");
  return history ? meta : history;
}

Status saveHistory(const eventlog::HistoryRecorder& recorder, const std::string& session_id) {
  auto st = recorder.SaveToFile(eventlog::SessionDir(session_id) + "/history.jsonl");
  if (st) return Ok();
  log::Errorf("failed to save history: session={}, err={}", session_id, st.error());
  return Fail(Error::Wrap("对话历史未能保存", std::move(st).error()));
}

// Artifacts do not decide a turn's outcome: a failure is logged and the turn can still count as
// completed.
void saveArtifacts(const eventlog::HistoryRecorder& recorder, const std::string& session_id) {
  auto st = eventlog::SaveArtifactsFromRecorder(session_id, recorder);
  if (!st) log::Printf("failed to save artifacts: session={}, err={}", session_id, st.error());
}

Status saveTurnEnd(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                   const std::string& session_id, const std::string& title,
                   const std::string& status) {
  // The recorder's current state is closed before the two saves read from it, so this has to stay
  // first.
  recorder->FinalizeCurrent();
  log::Infof("[chat] finishing chat: session={}", session_id);
  auto history = saveHistory(*recorder, session_id);
  saveArtifacts(*recorder, session_id);
  // A turn whose history is not on disk did not end as it says.
  auto meta = ensureSessionMetadata(session_id, title, history ? status : "error");
  return history ? meta : history;
}

// Runs the hooks in order on the calling thread, then memory extraction. Callers come here even
// when the save failed or the turn ended in an error, so a hook must not assume the files are on
// disk.
void afterTurnSaved(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                    const std::string& session_id,
                    const std::vector<std::function<void(const std::string&)>>& hooks) {
  for (const auto& h : hooks) h(session_id);
  if (auto mem = memory::ActiveMemoryManager()) {
    log::Infof("[chat] triggering memory extraction: session={}", session_id);
    mem->OnChatFinished(recorder, session_id);
  } else {
    log::Warnf("[chat] memory manager is nil, skipping extraction: session={}", session_id);
  }
}

Status finishChat(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                  const std::string& session_id, const std::string& title,
                  const std::vector<std::function<void(const std::string&)>>& hooks,
                  const std::string& status) {
  auto saved = saveTurnEnd(recorder, session_id, title, status);
  afterTurnSaved(recorder, session_id, hooks);
  return saved;
}

// An empty result means the turn succeeded; callers turn anything else into the status "error".
std::optional<Error> turnFailure(const Status& run, const ak::Ptr<ak::RawAgentEvent>& last) {
  return ::vantrel::engine::RunFailure(run, last);
}

namespace {

// Number of slots held now. AcquireTurnSlot raises it and TurnSlot::release lowers it, so it stays
// right only while both go through held_.
std::atomic<size_t> g_running_turns{0};

}  // namespace

TurnSlot& TurnSlot::operator=(TurnSlot&& other) noexcept {
  // Without this test a self-move would release the slot and leave the object empty.
  if (this != &other) {
    // The slot this object held is given back first; overwriting held_ would leave it counted for
    // good.
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

TurnSlot::~TurnSlot() { release(); }

void TurnSlot::release() {
  // The exchange makes a second release harmless, and a moved-from slot, whose held_ is false,
  // lowers nothing.
  if (std::exchange(held_, false)) g_running_turns--;
}

Result<TurnSlot> AcquireTurnSlot() {
  size_t n = g_running_turns.load();
  // A failed exchange reloads n and the limit is tested again, so the count cannot pass the bound.
  // With 63 turns running and two callers, one raises it to 64; the other then reads 64 and is
  // refused.
  do {
    if (n >= kMaxRunningTurns) return Fail(std::string(kTooManyTurns));
  } while (!g_running_turns.compare_exchange_weak(n, n + 1));
  TurnSlot slot;
  // Set only after the count was raised. Returning moves the slot, so exactly one object owes the
  // decrement.
  slot.held_ = true;
  return slot;
}

Error TurnStartFailure(const std::exception& e) {
  // A thread limit reads "Resource temporarily unavailable": the user is
  // told in words of this system, the log keeps the cause.
  const auto* sys = dynamic_cast<const std::system_error*>(&e);
  // Comparing with std::errc goes through the portable error condition, so the system's own code
  // for a thread limit matches it.
  if (sys != nullptr && sys->code() == std::errc::resource_unavailable_try_again) {
    return Error(std::string(kNoThreadForTurn));
  }
  return Error(fmt::format("{}（{}）", kNoThreadForTurn, e.what()));
}

Status StartTurnThread(TurnSlot slot, std::function<void()> body) {
  // Shared by this function and the thread. If the thread cannot be made, this is the last holder
  // and returning gives the slot back.
  auto held = std::make_shared<TurnSlot>(std::move(slot));
  try {
    std::thread([held, body = std::move(body)]() mutable {
      // An exception leaving a thread's function would end the whole process, so each kind is
      // caught and logged here.
      try {
        body();
      } catch (const std::exception& e) {
        log::Stderrf("chat turn error: {}", e.what());
      } catch (...) {
        log::Stderrf("chat turn error: unknown exception");
      }
      // The captures go first: the slot is free once the turn's state is.
      body = nullptr;
      // Until this point RunningTurns still counts the turn, so a new one cannot take the place
      // while the old state is being torn down.
      held.reset();
    }).detach();
  } catch (const std::exception& e) {
    log::Stderrf("start chat turn: {}", e.what());
    return Fail(TurnStartFailure(e));
  }
  return Ok();
}

size_t RunningTurns() { return g_running_turns.load(); }

// Reads the keys in a fixed order and stops at the first bad one. An absent or null key leaves the
// field at its default, so Stream stays false unless it is given.
Result<ChatRequest> parseChatRequest(json body) {
  if (!body.is_object()) return Fail("body is not a JSON object");
  ChatRequest r;
  // Taken out of the document, which is ours: a long message is not copied.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(fmt::format("{}: not a string", key));
    out = std::move(it->get_ref<std::string&>());
    return Ok();
  };
  TRY(text("session_id", r.SessionID));
  TRY(text("message", r.Message));
  TRY(text("mode", r.Mode));
  TRY(text("agent_name", r.AgentName));
  if (auto it = body.find("stream"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("stream: not a boolean");
    r.Stream = it->get<bool>();
  }
  if (auto it = body.find("contents"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("contents: not a list");
    for (const auto& p : *it) {
      auto part = eventlog::ContentPartFromJSON(p);
      // One bad part refuses the whole request; parts are not skipped.
      if (!part) return FailWrap("contents", part.error());
      r.Contents.push_back(std::move(*part));
    }
  }
  return r;
}

// The id becomes part of a directory path through SessionDir, so this is an allow-list. Besides
// UUIDs and channel ids it accepts the scheduler's own session id.
bool validateSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 200) return false;
  if (IsUUIDText(id) || id == kSchedulerSessionID) return true;
  // "channel_" is 8 characters long, so an id of that size is the bare prefix with nothing after
  // it.
  if (!text::StartsWith(id, "channel_") || id.size() == 8) return false;
  for (char c : id) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be. A slash is not in the set, so an id cannot reach into another directory.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' ||
              c == '@' || c == '-';
    if (!ok) return false;
  }
  return eventlog::ValidSessionID(id);
}

tl::expected<AdmittedTurn, AdmitError> AdmitChat(const Context& ctx, ChatRequest request,
                                                 const AdmitOptions& options) {
  using Kind = AdmitError::Kind;
  auto refuse = [](Kind kind, std::string message) {
    return tl::unexpected(AdmitError{kind, Error(std::move(message))});
  };
  if (options.require_input && request.Message.empty() && request.Contents.empty())
    return refuse(Kind::kNoInput, "message or contents is required");
  if (request.SessionID.empty()) {
    if (!options.new_session_id) return refuse(Kind::kNoSessionID, "session_id is required");
    // A new id goes through the same check below as one that was sent.
    request.SessionID = GenerateSessionID();
  }
  if (!validateSessionID(request.SessionID))
    return refuse(Kind::kInvalidSessionID, "invalid session ID");
  if (options.refuse_busy) {
    // Only the status "processing" refuses; a stream that is still known but has finished, failed
    // or been cancelled lets the turn in.
    if (auto s = taskstream::StreamManager().Get(request.SessionID);
        s && s->Status() == "processing")
      return refuse(Kind::kSessionBusy, std::string(kRunningTask));
  }
  AdmittedTurn turn;
  if (options.take_slot) {
    auto slot = AcquireTurnSlot();
    if (!slot) return tl::unexpected(AdmitError{Kind::kTooManyTurns, slot.error()});
    // The slot now lives in `turn`, so a refusal further down destroys it and frees the place
    // without extra code.
    turn.slot = std::move(*slot);
  }
  // Set before the runner is resolved because the mode is also the cache key, and it travels on in
  // the admitted request.
  if (request.Mode.empty()) request.Mode = "team";
  if (options.resolve_runner) {
    auto runner = resolveRunner(ctx, request.Mode, request.AgentName);
    if (!runner) {
      log::Stderrf("failed to resolve runner: mode={}, agent={}, err={}", request.Mode,
                   request.AgentName, runner.error());
      return tl::unexpected(
          AdmitError{request.AgentName.empty() ? Kind::kNoRunner : Kind::kNoAgent, runner.error()});
    }
    turn.runner = std::move(*runner);
  }
  // Moved last, since the steps above still read the mode and agent name.
  turn.request = std::move(request);
  return turn;
}

// Both steps fail with the same kind, so a body that is not readable and one with, say, a number
// for "message" look alike to the transport except for the text.
tl::expected<AdmittedTurn, AdmitError> AdmitChat(const Context& ctx,
                                                 const std::function<Status(json&)>& bind,
                                                 const AdmitOptions& options) {
  json body;
  if (auto st = bind(body); !st)
    return tl::unexpected(AdmitError{AdmitError::Kind::kInvalidRequest,
                                     Error("invalid request: " + st.error().Message())});
  auto request = parseChatRequest(std::move(body));
  if (!request)
    return tl::unexpected(AdmitError{AdmitError::Kind::kInvalidRequest,
                                     Error("invalid request: " + request.error().Message())});
  return AdmitChat(ctx, std::move(*request), options);
}

::vantrel::engine::RunConfig liveRunConfig(const LiveTurn& turn,
                                           std::vector<ak::ChatMessage> input) {
  namespace ts = taskstream;
  // Short names for the captures below. The lambdas copy the shared pointers and the id, so the
  // callbacks do not depend on `turn` staying alive.
  const auto& stream = turn.stream;
  const auto& recorder = turn.recorder;
  const std::string& sid = turn.session_id;
  const bool detached = turn.detached;

  ::vantrel::engine::RunConfig rc;
  rc.Messages = std::move(input);
  rc.Recorder = recorder;
  rc.NonInteractive = true;
  rc.ApprovalReg = tools::approval::NewRegistry();
  rc.EventCallback = [stream, recorder, sid](const qlevent::Event& ev) -> Status {
    // The stop itself is neither recorded nor published here; OnInterrupt does both, with the
    // question or approval text. Ok lets the run go on.
    if (ev.Type == qlevent::kEventAction && ev.ActionType == qlevent::kActionInterrupted)
      return Ok();
    recorder->RecordEvent(ev);
    auto m = convertEventToMap(ev);
    m["session_id"] = sid;
    stream->Publish(std::move(m));
    return Ok();
  };
  rc.OnStart = [stream, recorder, sid, detached, title = turn.title](const Context&) {
    // The user's message is on disk before any model is called: a crash
    // in the turn keeps it, and the session is listed. A failure here is
    // logged; the turn's end saves the whole again and answers for it.
    (void)saveTurnStart(*recorder, sid, title);
    // A detached turn's start was published by its start endpoint.
    if (detached) return;
    auto n = turnNotice("processing_start", sid);
    n["message"] = "开始处理您的请求...";
    stream->Publish(std::move(n));
  };
  // Writes a stop or its answer into the history as an action event, so the saved conversation
  // shows what was asked and decided.
  auto record = [recorder](std::string action, std::string content) {
    qlevent::Event ev;
    ev.Type = qlevent::kEventAction;
    ev.ActionType = std::move(action);
    ev.Content = std::move(content);
    recorder->RecordEvent(ev);
  };
  // Tells the two kinds of stop apart once, by whether the points hold a question, then records
  // it, publishes the notice, waits for the answers and records those too.
  rc.OnInterrupt = [stream, sid, record](const Context& c,
                                         const std::vector<ak::InterruptPoint>& points)
      -> Result<std::map<std::string, ak::AnyValue>> {
    auto ask = extractAskInfo(points);
    json n;
    if (ask) {
      record("ask_questions", ask->question);
      n = turnNotice("ask_questions", sid);
      n["question"] = ask->question;
      // No options are sent as JSON null, not as an empty list.
      n["options"] = ask->options.empty() ? json() : json(ask->options);
      n["multi_select"] = ask->multi_select;
    } else {
      std::string text = extractInterruptMessage(points);
      record("approval_required", text);
      n = turnNotice("approval_required", sid);
      n["message"] = text;
    }
    // Opening the stop empties the slot first: only answers to this notice count.
    stream->PublishInterrupt(std::move(n),
                             ask ? ts::InterruptKind::kAsk : ts::InterruptKind::kApproval);
    auto answers = ::vantrel::engine::ChannelHandler(stream->InterruptCh())(c, points);
    // Comes before the failure check, so the stop is closed on the stream even when waiting for
    // the answers failed.
    stream->EndInterrupt();
    if (!answers) return answers;
    if (ask) {
      record("ask_response", askResponseText(*answers));
    } else if (auto t = approvalDecisionText(*answers); !t.empty()) {
      record("approval_decision", t);
    }
    return answers;
  };
  // Settles how the turn ended: cancelled, failed or completed. The three cases differ in what is
  // saved and what the readers are told.
  rc.OnFinish = [stream, recorder, sid, detached, title = turn.title, base = turn.run_ctx](
                    const Context& ctx, const ak::Ptr<ak::RawAgentEvent>& last, const Status& st) {
    // Needs a failed run: one that succeeded counts as finished even if its context ended
    // meanwhile. A closed connection counts only for a detached turn.
    bool cancelled = !st && (base.Err() || (detached && isConnectionClosed(ctx, st.error())));
    if (cancelled) {
      log::Stderrf("{} cancelled: session={}", detached ? "stream task" : "task", sid);
      // A socket that cancelled its own turn has sent its notice already (it
      // marks the stream first); a turn another socket's newer turn replaced
      // tells its readers here, as a detached turn always does.
      bool told = stream->Status() == kCancelledStatus;
      // Set after `told` was read; the other way round, each cancellation would look as if it had
      // been announced.
      stream->SetStatus(std::string(kCancelledStatus));
      // What the turn got so far stays, followed by why it stops there;
      // unless a newer turn of the session runs already: the mark would land
      // inside that one, which takes the fragment in as it starts.
      auto current = taskstream::StreamManager().Get(sid);
      if (!current || current == stream) {
        recorder->AppendTurnMark(eventlog::kActionTurnCancelled, eventlog::kTurnCancelledText);
      }
      (void)saveHistory(*recorder, sid);
      (void)ensureSessionMetadata(sid, title);
      if (detached || !told) {
        auto n = turnNotice("cancelled", sid);
        n["message"] = "任务已取消";
        stream->Publish(std::move(n));
      }
      // A cancelled turn ends here, without saving artifacts and without memory extraction.
      return;
    }
    auto failed = turnFailure(st, last);
    // Saved before its end is told: a turn is finished only once on disk.
    auto saved = saveTurnEnd(recorder, sid, title, failed ? "error" : "completed");
    // A run that went well but could not be saved is reported as failed; if the run itself failed,
    // its own error is kept.
    if (!failed && !saved) failed = saved.error();
    if (failed) {
      if (detached) {
        log::Stderrf("stream task error: session={}, err={}", sid, *failed);
      } else {
        log::Stderrf("failed to run task: session={}, err={}", sid, *failed);
      }
      publishTurnError(*stream, sid, *failed);
    } else {
      // The status changes before the notice goes out, so a reader who reacts to the notice no
      // longer finds the stream processing.
      stream->SetStatus("completed");
      auto n = turnNotice("processing_end", sid);
      n["message"] = "处理完成";
      stream->Publish(std::move(n));
    }
    // Follows the end notice, on failed turns too, and tells readers to look at the artifacts that
    // saveTurnEnd has just tried to write.
    afterTurnSaved(recorder, sid, {[stream](const std::string& id) {
                     stream->Publish(turnNotice("artifacts_updated", id));
                   }});
  };
  return rc;
}

// Empties request.Message, so callers must not read it afterwards; Contents stays. If the history
// cannot be opened, the request is left untouched.
Result<TurnInput> openTurn(ChatRequest& request) {
  ASSIGN_OR_RETURN(auto recorder, eventlog::GlobalSessionHistoryManager().Open(request.SessionID));
  // The message moves into the model input: a long one is not copied.
  auto [messages, title] = buildChatInput(*recorder, std::move(request.Message), request.Contents);
  return TurnInput{std::move(recorder), std::move(messages), std::move(title)};
}

// The callbacks hold `sink` by reference, which works because the run ends before this function
// returns. OnFinish covers runs that reach their end, the catch block those that threw before
// that.
void RunReplyTurn(const Context& ctx, RunnerPtr runner, const std::string& session_id,
                  TurnInput input, ReplySink& sink, const ReplyTurnOptions& options) {
  const auto& recorder = input.recorder;
  const std::string& sid = session_id;
  // Event callbacks come one at a time, from the run's thread.
  ::vantrel::engine::RunConfig rc;
  rc.Messages = std::move(input.messages);
  rc.Recorder = recorder;
  rc.NonInteractive = options.non_interactive;
  rc.ApprovalReg = options.approvals;
  // A failed write ends the run: the engine stops on a callback error.
  rc.EventCallback = [&sink, recorder](const qlevent::Event& ev) -> Status {
    // Recorded before it is sent, so an event whose write fails is still in the saved history.
    recorder->RecordEvent(ev);
    return sink.Event(ev);
  };
  // The user's message is on disk before the model is called; the session's
  // metadata waits for the end, as a turn its client left writes none.
  rc.OnStart = [recorder, sid](const Context&) { saveHistory(*recorder, sid); };
  // The reply ends once, by the run's end or by what the run threw.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  rc.OnFinish = [&sink, recorder, sid, title = input.title, finished](
                    const Context& run, const ak::Ptr<ak::RawAgentEvent>& last, const Status& st) {
    // Stored before the sink is told, so an exception thrown later in this callback does not give
    // the reply a second end.
    finished->store(true);
    // Asked only about failed runs. When the reader left, the history is kept, but Finished is not
    // called and there is no memory extraction.
    if (!st && sink.ReaderLeft(run, st.error())) {
      log::Stderrf("connection closed, stopping: session={}", sid);
      (void)saveHistory(*recorder, sid);
      return;
    }
    if (!st) log::Stderrf("error processing event: {}", st.error());
    // finishChat runs before the sink is called, so the reply's end can carry the outcome of the
    // save.
    sink.Finished(
        run, finishChat(recorder, sid, title, {}, turnFailure(st, last) ? "error" : "completed"));
  };
  try {
    (void)::vantrel::engine::New(std::move(runner), sid).Run(ctx, std::move(rc));
  } catch (const std::exception& e) {
    // A thread the run could not make, above all: the reply still ends
    // with why.
    log::Stderrf("run chat turn: session={}: {}", sid, e.what());
    // The start failure is sent only if OnFinish never began.
    if (!finished->load()) sink.Finished(ctx, Fail(TurnStartFailure(e)));
  }
}

// Ok means that nothing was thrown, not that the turn succeeded: a failed run is told through
// OnFinish, which has by then set the status and published the error.
Status RunLiveTurn(const Context& ctx, const LiveTurn& turn, RunnerPtr runner,
                   std::vector<ak::ChatMessage> input) {
  try {
    auto rc = liveRunConfig(turn, std::move(input));
    (void)::vantrel::engine::New(std::move(runner), turn.session_id).Run(ctx, std::move(rc));
  } catch (const std::exception& e) {
    // A thread the run could not make, above all.
    log::Stderrf("run chat turn: session={}: {}", turn.session_id, e.what());
    return Fail(TurnStartFailure(e));
  }
  return Ok();
}

void publishTurnError(taskstream::Stream& stream, const std::string& session_id, const Error& err) {
  // Replacing "processing" also lets AdmitChat accept the session's next turn when refuse_busy is
  // set.
  stream.SetStatus("error");
  auto n = turnNotice("error", session_id);
  n["error"] = err.Message();
  stream.Publish(std::move(n));
}

}  // namespace vantrel::turn
