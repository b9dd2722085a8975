/*
 * Runs one turn of an agent from the user's messages to a final status. Engine::Run puts callbacks
 * and recorder hooks into the context, takes a checkpoint slot and enters a loop that converts
 * events until the runner has no more. If the last event is an interrupt, a handler supplies
 * answers and the runner resumes from the same checkpoint; otherwise the turn is over. The
 * checkpoint is then deleted before its slot is released, an order that keeps concurrent turns of
 * a session apart.
 */
#include "engine/engine.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <unordered_map>

#include "common/session.h"
#include "engine/convert.h"
#include "log/log.h"

namespace vantrel::engine {
namespace {

// Turns of one session that run at the same time (scheduled runs share one
// session id) each get their own checkpoint slot, "<session>#<n>", so a
// resume never picks up another turn's checkpoint; a slot is free again when
// its turn ends, which keeps the number of checkpoints per session small.
class CheckpointSlots {
 public:
  // Gives the lowest free number: with 0 and 2 in use, the next turn gets 1. Each call needs one
  // matching Release, or the number stays taken.
  int Acquire(const std::string& session) {
    std::lock_guard lock(mu_);
    auto& used = slots_[session];
    int n = 0;
    while (used.count(n)) ++n;
    used.insert(n);
    return n;
  }
  void Release(const std::string& session, int n) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(session);
    if (it == slots_.end()) return;
    it->second.erase(n);
    // Dropping the empty set keeps the map limited to sessions with a turn running.
    if (it->second.empty()) slots_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::set<int>> slots_;
};

// Allocated once and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
CheckpointSlots& checkpointSlots() {
  static auto* s = new CheckpointSlots();
  return *s;
}

// Cancellation is checked before each read. The returned event is the last one processed, or the
// one whose conversion failed; if the iterator yields nothing, it is the event passed in.
RunResult drainEvents(const Context& ctx, ak::EventIterator& it, ak::Ptr<ak::RawAgentEvent> last) {
  while (true) {
    if (auto err = ctx.Err()) return {last, Fail(*err)};
    auto next = it.Next();
    if (!next) return {last, Ok()};
    auto st = ProcessAgentEvent(ctx, *next);
    if (!st) return {*next, st};
    last = *next;
  }
}

// The pointer leads into the event itself, so the caller must keep the event alive while using it.
// Null means there is nothing to ask.
const std::vector<ak::InterruptPoint>* interruptPoints(const ak::Ptr<ak::RawAgentEvent>& ev) {
  if (!ev || !ev->action || !ev->action->interrupted) return nullptr;
  if (ev->action->interrupted->points.empty()) return nullptr;
  return &ev->action->interrupted->points;
}

RunResult runLoop(const Engine& e, const Context& ctx, std::vector<ak::ChatMessage> messages,
                  const InterruptHandler& handler, const std::string& checkpoint_id) {
  ak::EventIterator it = e.Runner->Run(ctx, std::move(messages), checkpoint_id);
  ak::Ptr<ak::RawAgentEvent> last;
  while (true) {
    auto [ev, st] = drainEvents(ctx, it, last);
    if (!st) return {ev, st};
    last = ev;
    // Only the last event decides: an interrupt followed by further events does not pause the
    // turn.
    const auto* points = interruptPoints(last);
    if (!points) return {last, Ok()};
    auto answers = handler(ctx, *points);
    if (!answers) return {last, Fail(answers.error())};
    // Must use the id given to Run, since the paused state is stored under it.
    auto resumed = e.Runner->Resume(ctx, checkpoint_id, std::move(*answers));
    if (!resumed) return {last, FailWrap("resume failed", resumed.error())};
    it = std::move(*resumed);
  }
}

}  // namespace

Engine New(std::shared_ptr<ak::AgentRunner> runner, std::string session_id) {
  return Engine{std::move(runner), std::move(session_id)};
}

// The status alone is not enough: an error carried by a raw event is converted to an event and
// leaves the status Ok, so the last event has to be checked as well.
std::optional<Error> RunFailure(const Status& run, const ak::Ptr<ak::RawAgentEvent>& last) {
  if (!run) return run.error();
  if (last && last->error) return *last->error;
  return std::nullopt;
}

InterruptHandler AutoRejectHandler() {
  return [](const Context&, const std::vector<ak::InterruptPoint>& points)
             -> Result<std::map<std::string, ak::AnyValue>> {
    std::map<std::string, ak::AnyValue> out;
    for (const auto& p : points) {
      // Other points are left out of the answers: with p1 a root cause and p2 not, the map holds
      // p1 alone.
      if (p.is_root_cause) out[p.id] = ak::AnyValue::Of(0);
    }
    return out;
  };
}

InterruptHandler ChannelHandler(std::shared_ptr<Channel<ak::AnyValue>> decisions) {
  return [decisions](const Context& ctx, const std::vector<ak::InterruptPoint>& points)
             -> Result<std::map<std::string, ak::AnyValue>> {
    // Takes a single decision from the queue per interrupt and applies it to all root-cause
    // points, however many there are.
    auto v = decisions->Recv(ctx);
    if (!v) {
      // An empty receive means either a cancelled turn or a closed queue; the context tells which,
      // and only cancellation is an error.
      if (auto err = ctx.Err()) return Fail(*err);
      v = ak::AnyValue();  // closed queue
    }
    std::map<std::string, ak::AnyValue> out;
    for (const auto& p : points) {
      if (p.is_root_cause) out[p.id] = *v;
    }
    return out;
  };
}

std::pair<std::string, std::vector<eventlog::ContentPart>> LastUserMessage(
    const std::vector<ak::ChatMessage>& messages) {
  // The search goes backwards and ends at the first user message found, even if that one yields
  // neither text nor parts.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != ak::Role::User) continue;
    if (!m->content.empty()) return {m->content, {}};
    std::string text;
    std::vector<eventlog::ContentPart> parts;
    for (const auto& p : m->user_input_multi_content) {
      switch (p.type) {
        case ak::PartType::Text:
          text = p.text;
          break;
        case ak::PartType::ImageURL:
          if (p.image) {
            // A URL is preferred; embedded data is used only when there is none.
            if (p.image->url) {
              parts.push_back({.Type = "image_url", .URL = *p.image->url});
            } else if (p.image->base64_data) {
              parts.push_back({.Type = "image_base64",
                               .Base64Data = *p.image->base64_data,
                               .MIMEType = p.image->mime_type});
            }
          }
          break;
        case ak::PartType::AudioURL:
          if (p.audio && p.audio->url) parts.push_back({.Type = "audio_url", .URL = *p.audio->url});
          break;
        case ak::PartType::VideoURL:
          if (p.video && p.video->url) parts.push_back({.Type = "video_url", .URL = *p.video->url});
          break;
        default:
          break;
      }
    }
    return {text, parts};
  }
  return {"", {}};
}

RunResult Engine::Run(const Context& parent, RunConfig config) {
  Context ctx = vantrel::WithSessionID(parent, SessionID);
  // Tool-call registrations of this turn end with it.
  ctx = qlevent::WithTurn(ctx, std::make_shared<qlevent::Turn>());
  if (config.EventCallback) ctx = qlevent::WithCallback(ctx, config.EventCallback);
  if (config.Recorder) {
    // Read before the new input is recorded, so a summary saved during this turn is stored with
    // the count of messages that came before it.
    int count = config.Recorder->GetMessageCount();
    auto [text, parts] = LastUserMessage(config.Messages);
    if (!text.empty() || !parts.empty()) config.Recorder->RecordUserInput(std::move(text), parts);
    // The context's closures hold the recorder weakly, so they do not keep it alive, and each one
    // does nothing once it is gone.
    std::weak_ptr<eventlog::HistoryRecorder> rec = config.Recorder;
    ctx = WithRetriedReplyMark(ctx, [rec](const qlevent::Event& like) -> std::function<void()> {
      auto r = rec.lock();
      if (!r) return {};
      // The mark is taken now, when the stream starts, and the returned function can later take
      // back what was recorded from there.
      return [rec, mark = r->MarkStream(like)] {
        if (auto r = rec.lock()) r->TakeBack(mark);
      };
    });
    ctx = qlevent::WithSummaryPersistCallback(ctx, [rec, count](const std::string& summary) {
      if (auto r = rec.lock()) r->SetSummary(summary, count);
    });
  }
  if (config.NonInteractive) ctx = qlevent::WithNonInteractive(ctx);
  if (config.ApprovalReg) ctx = tools::approval::WithRegistry(ctx, config.ApprovalReg);
  // Called once the context is complete, so it sees the same callbacks and registry as the run.
  if (config.OnStart) config.OnStart(ctx);

  InterruptHandler handler = config.OnInterrupt ? config.OnInterrupt : AutoRejectHandler();
  int slot = checkpointSlots().Acquire(SessionID);
  std::string checkpoint_id = fmt::format("{}#{}", SessionID, slot);
  // The runner takes the messages: nothing below reads them again.
  RunResult result = Runner
                         ? runLoop(*this, ctx, std::move(config.Messages), handler, checkpoint_id)
                         : RunResult{nullptr, Fail("engine has no runner")};
  // Nothing resumes a turn that has ended: its checkpoint (a whole agent
  // state) goes, before the slot can be handed to the next turn. The turn's
  // own cancellation must not keep it.
  if (Runner) {
    // A failed delete is only logged; the turn's result stays as it was.
    if (auto st = Runner->DeleteCheckpoint(Context::Background(), checkpoint_id); !st) {
      log::Stderrf("delete checkpoint {}: {}", checkpoint_id, st.error().Message());
    }
  }
  checkpointSlots().Release(SessionID, slot);

  // Runs after the slot is free, so a turn started from here can be given the same slot number.
  if (config.OnFinish) config.OnFinish(ctx, result.first, result.second);
  return result;
}

}  // namespace vantrel::engine
