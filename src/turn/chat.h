// The chat turn every path shares (the WebSocket, the stream endpoints, the
// plain chat endpoint, the chat channels): its admission, the runner for the
// requested mode or agent, the model input, and saving the session (history, artifacts,
// metadata, memory) when the run ends. It knows no transport: each path
// decodes its own input and answers a refusal its own way.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "eventlog/recorder.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/runner.h"
#include "turn/events.h"
#include "turn/input.h"

namespace vantrel::engine {
struct RunConfig;
}
namespace vantrel::turn::taskstream {
class Stream;
}
namespace vantrel::tools::approval {
class Registry;
}

namespace vantrel::turn {

using RunnerPtr = std::shared_ptr<ak::AgentRunner>;
using RunnerFactory = std::function<Result<RunnerPtr>(const Context&)>;
using AgentRunnerFactory = std::function<Result<RunnerPtr>(const Context&, const std::string&)>;

// The runner factories of the agent runtime, installed at start-up. A slot
// left empty makes the requests that need it fail with a clear error.
struct RunnerFactories {
  RunnerFactory Team;
  RunnerFactory Deep;
  RunnerFactory Custom;
  RunnerFactory Loop;  // "roundtable"
  // A single-agent runner for the named agent (name or alias); fails with
  // "agent not found: <name>" for an unknown agent.
  AgentRunnerFactory Agent;
};
void SetRunnerFactories(RunnerFactories factories);

class RunnerCache {
 public:
  Result<RunnerPtr> GetOrCreate(const std::string& key,
                                const std::function<Result<RunnerPtr>()>& create);
  void Clear();
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RunnerPtr> runners_;
};

RunnerCache& ProcessRunnerCache();
// Empties the cache so the next turn builds runners from the new configuration.
void ClearRunnerCache();

// mode is "team" when the request gave none.
Result<RunnerPtr> resolveRunner(const Context& ctx, const std::string& mode,
                                const std::string& agent_name);

// The input messages and the title of a turn (cut as truncateTitle cuts it).
std::pair<std::vector<ak::ChatMessage>, std::string> buildChatInput(
    const eventlog::HistoryRecorder& recorder, std::string message,
    const std::vector<ContentPart>& parts);

std::string truncateTitle(const std::string& title);
bool isDefaultTitle(const std::string& title);
void updateSessionTitleAndStatus(const std::string& session_id, const std::string& title,
                                 const std::string& status);
// status: "completed", or "error" for a turn that ended in a failure
// ("processing" at a turn's start). The saves below fail with a text that
// names what was not saved, and log the failure as an error.
Status ensureSessionMetadata(const std::string& session_id, const std::string& title,
                             const std::string& status = "completed");
// At a turn's start: the history with the user's message, and the session's
// metadata ("processing", made when the session has none).
Status saveTurnStart(const eventlog::HistoryRecorder& recorder, const std::string& session_id,
                     const std::string& title);
Status saveHistory(const eventlog::HistoryRecorder& recorder, const std::string& session_id);
void saveArtifacts(const eventlog::HistoryRecorder& recorder, const std::string& session_id);
// A turn's end on disk: its history, artifacts and metadata with `status`
// ("error" instead when the history could not be saved). The first failure
// of the history or the metadata: such a turn is not finished.
Status saveTurnEnd(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                   const std::string& session_id, const std::string& title,
                   const std::string& status);
// What follows a saved turn: the hooks, then the memory extraction.
void afterTurnSaved(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                    const std::string& session_id,
                    const std::vector<std::function<void(const std::string&)>>& hooks);
// saveTurnEnd, then afterTurnSaved; the save's outcome.
Status finishChat(const std::shared_ptr<eventlog::HistoryRecorder>& recorder,
                  const std::string& session_id, const std::string& title,
                  const std::vector<std::function<void(const std::string&)>>& hooks,
                  const std::string& status = "completed");
// What ended a turn in failure (engine::RunFailure).
std::optional<Error> turnFailure(
    const Status& run, const platform::agentkit::Ptr<platform::agentkit::RawAgentEvent>& last);

// Chat turns that run on tasks of their own (the WebSocket turn, the
// detached task) share one process-wide bound.
inline constexpr size_t kMaxRunningTurns = 64;
inline constexpr std::string_view kTooManyTurns = "too many running turns";
// A turn the system had no thread for (a process or thread limit).
inline constexpr std::string_view kNoThreadForTurn = "系统线程不足，本轮对话未能运行，请稍后重试";

// A place among the running turns, given back when the last holder drops it.
class TurnSlot {
 public:
  TurnSlot() = default;
  TurnSlot(TurnSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TurnSlot& operator=(TurnSlot&& other) noexcept;
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;
  ~TurnSlot();

 private:
  friend Result<TurnSlot> AcquireTurnSlot();
  void release();
  bool held_ = false;
};
// Fails with kTooManyTurns while kMaxRunningTurns slots are held.
Result<TurnSlot> AcquireTurnSlot();
// Runs `body` on a thread of its own that holds `slot` until it ends. Fails
// with TurnStartFailure (the slot given back, nothing run) when no thread can
// be made.
Status StartTurnThread(TurnSlot slot, std::function<void()> body);
// What the user is told when a turn could not start or go on for what a
// thread start threw: kNoThreadForTurn alone under a thread limit, with the
// cause otherwise.
Error TurnStartFailure(const std::exception& e);
size_t RunningTurns();

// The body of POST /chat and POST /stream/start; missing keys count as empty.
struct ChatRequest {
  std::string SessionID;
  std::string Message;
  std::string Mode;
  std::string AgentName;
  std::vector<ContentPart> Contents;
  bool Stream = false;
};
// Fails with the first key of the wrong type.
Result<ChatRequest> parseChatRequest(json body);

// A session id from outside: a 36-character UUID, or "channel_" and
// [A-Za-z0-9_.:@-] up to 200 bytes. Nothing else names a folder.
bool validateSessionID(std::string_view id);

inline constexpr std::string_view kRunningTask = "session has a running task, stop it first";
// The stream status of a cancelled turn. Set before the cancel by a socket
// that ends its own turn and tells itself: the turn's end then sends no
// second notice.
inline constexpr std::string_view kCancelledStatus = "cancelled";

// Why a chat turn was refused before it began; the error's message is what
// the client is told, the kind what the transport maps to its answer.
struct AdmitError {
  enum class Kind {
    kInvalidRequest,    // the body is unreadable or has a key of the wrong type
    kNoInput,           // neither message nor contents
    kNoSessionID,       // none given where the transport makes none
    kInvalidSessionID,  // fails validateSessionID
    kSessionBusy,       // the session's turn still runs (kRunningTask)
    kTooManyTurns,      // kMaxRunningTurns turns run
    kNoRunner,          // no runner for the mode
    kNoAgent,           // no runner for the named agent
  };
  Kind kind;
  Error error;
};

// The checks a transport asks for beyond the common ones.
struct AdmitOptions {
  // An empty session id gets a new one; else it is refused.
  bool new_session_id = true;
  // Refuse a turn with neither message nor contents.
  bool require_input = true;
  // Refuse while the session's task stream has a turn processing.
  bool refuse_busy = false;
  // Take a place among the running turns.
  bool take_slot = false;
  // Resolve the runner now; a transport that does it on the turn's own
  // thread turns this off and calls resolveRunner there.
  bool resolve_runner = true;
};

struct AdmittedTurn {
  ChatRequest request;  // with its session id and mode ("team" when none)
  RunnerPtr runner;     // when resolved
  TurnSlot slot;        // when taken
};

// Admits a chat turn, in this order: the message or contents, the session
// id (made or required, then checked), the busy session, the turn slot, the
// mode, the runner.
tl::expected<AdmittedTurn, AdmitError> AdmitChat(const Context& ctx, ChatRequest request,
                                                 const AdmitOptions& options = {});
// The same for a request body: `bind` decodes it, then parseChatRequest
// reads it; a failure of either is kInvalidRequest.
tl::expected<AdmittedTurn, AdmitError> AdmitChat(const Context& ctx,
                                                 const std::function<Status(json&)>& bind,
                                                 const AdmitOptions& options = {});

// How long a streamed reply of the chat endpoints may last: the HTTP
// server's write time-out, counted from the request. A reader of a longer
// turn reconnects with Last-Event-ID.
inline constexpr std::chrono::seconds kChatReplyTimeout{900};

// A chat turn that publishes on its session's task stream: the WebSocket
// turn, or the detached task of the stream endpoints.
struct LiveTurn {
  std::string session_id;
  std::string title;
  std::shared_ptr<taskstream::Stream> stream;
  std::shared_ptr<eventlog::HistoryRecorder> recorder;
  // The turn's own cancellable context; once it ended the turn counts as
  // cancelled.
  Context run_ctx;
  // Detached: its start was published by the start endpoint, a closed
  // connection also counts as cancelled, and a cancellation is published.
  bool detached = false;
};

// The run configuration both live paths share: events recorded and published
// with the session id, stops of either kind waited for on the stream, and
// the turn saved when it ends.
::vantrel::engine::RunConfig liveRunConfig(const LiveTurn& turn,
                                           std::vector<ak::ChatMessage> input);

// A turn's history, opened, and the model input and title made from its
// request. A history that cannot be read fails the turn and stays as it is;
// a later turn tries again.
struct TurnInput {
  std::shared_ptr<eventlog::HistoryRecorder> recorder;
  std::vector<ak::ChatMessage> messages;
  std::string title;
};
Result<TurnInput> openTurn(ChatRequest& request);

// Where a turn that lives inside one request sends what it makes: records
// of an event-stream reply, or the events of one JSON reply. Called from the
// run's thread, one call at a time.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Each run event, once recorded; a failure ends the run.
  virtual Status Event(const qlevent::Event& ev) = 0;
  // Whether a run that failed with `err` lost its reader: such a turn keeps
  // its history and writes no metadata.
  virtual bool ReaderLeft(const Context& run, const Error& err) {
    (void)run;
    (void)err;
    return false;
  }
  // After the turn's end was saved: `saved` says whether its history and
  // metadata are on disk (a turn that is not did not end as it says).
  virtual void Finished(const Context& run, const Status& saved) {
    (void)run;
    (void)saved;
  }
};

// For a turn nobody sits in front of (a chat channel's): it asks no one, and
// approvals given elsewhere do not reach it when it has a registry of its own.
struct ReplyTurnOptions {
  bool non_interactive = false;
  std::shared_ptr<tools::approval::Registry> approvals;
};

// Runs a turn inside its request, on the calling thread, to its end. No task
// stream and no interrupt handler: every stop is answered with a rejection at
// once, so no tool runs unasked.
void RunReplyTurn(const Context& ctx, RunnerPtr runner, const std::string& session_id,
                  TurnInput input, ReplySink& sink, const ReplyTurnOptions& options = {});

// Runs a live turn with liveRunConfig on the calling thread, to its end. Fails
// when the run could not go on (a thread it could not make, above all); the
// caller then ends the turn, with publishTurnError.
Status RunLiveTurn(const Context& ctx, const LiveTurn& turn, RunnerPtr runner,
                   std::vector<ak::ChatMessage> input);
// A live turn that failed: the stream's status, and one "error" notice.
void publishTurnError(taskstream::Stream& stream, const std::string& session_id, const Error& err);

}  // namespace vantrel::turn
