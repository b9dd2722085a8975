// Run events: the one record through which everything that happens in an
// agent run reaches the history, the live chat, the channels and the console.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/message.h"

namespace vantrel::qlevent {

using MessageToolCall = platform::agentkit::MessageToolCall;

using EventType = std::string;
using EventPhase = std::string;
using ContentKind = std::string;
using ActionType = std::string;
using NotifyType = std::string;

inline constexpr std::string_view kEventMessage = "message";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventStreamChunk = "stream_chunk";
inline constexpr std::string_view kEventReasoningChunk = "reasoning_chunk";
inline constexpr std::string_view kEventToolResultChunk = "tool_result_chunk";
inline constexpr std::string_view kEventToolCallsPreparing = "tool_calls_preparing";
inline constexpr std::string_view kEventToolCallsArgsDelta = "tool_calls_args_delta";
inline constexpr std::string_view kEventToolCalls = "tool_calls";
inline constexpr std::string_view kEventAction = "action";
inline constexpr std::string_view kEventDispatchProgress = "dispatch_progress";
inline constexpr std::string_view kEventArtifactsUpdated = "artifacts_updated";

inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseDelta = "delta";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kPhaseInfo = "info";

inline constexpr std::string_view kContentOutput = "output";
inline constexpr std::string_view kContentReasoning = "reasoning";
inline constexpr std::string_view kContentToolResult = "tool_result";
inline constexpr std::string_view kContentToolArgs = "tool_args";
inline constexpr std::string_view kContentError = "error";

inline constexpr std::string_view kActionTransfer = "transfer";
inline constexpr std::string_view kActionInterrupted = "interrupted";
inline constexpr std::string_view kActionExit = "exit";
inline constexpr std::string_view kActionContextCompress = "context_compress";
// A streamed try the model is asked for again: its `stream_id` is the try's
// stream base, whose chunks live pages take back.
inline constexpr std::string_view kActionRetry = "retry";

inline constexpr std::string_view kNotifyConnected = "connected";
inline constexpr std::string_view kNotifyPong = "pong";
inline constexpr std::string_view kNotifyProcessingStart = "processing_start";
inline constexpr std::string_view kNotifyProcessingEnd = "processing_end";
inline constexpr std::string_view kNotifyCancelled = "cancelled";
inline constexpr std::string_view kNotifyError = "error";
inline constexpr std::string_view kNotifyApprovalRequired = "approval_required";
inline constexpr std::string_view kNotifyAskQuestions = "ask_questions";
inline constexpr std::string_view kNotifyArtifactsUpdated = "artifacts_updated";

// One run event, passed by value. Field order is the JSON order.
struct Event {
  std::string EventID;
  int64_t Sequence = 0;
  std::string CreatedAt;
  std::string Type;
  std::string Phase;
  bool IsPartial = false;
  bool IsFinal = false;
  std::string StreamID;
  int64_t ChunkIndex = 0;
  std::string ContentKind;
  std::string AgentName;
  std::string RunPath;
  std::string Content;
  std::string Detail;
  std::string ReasoningContent;
  std::vector<MessageToolCall> ToolCalls;
  std::map<int, std::string> ToolCallRefs;
  std::string ToolCallRef;
  std::string ToolCallID;
  std::string ToolName;
  std::optional<int> ToolCallIndex;
  bool IsMemberEvent = false;
  std::string MemberCallID;
  std::string MemberToolName;
  std::string MemberName;
  std::optional<int> MemberOrder;
  std::string ParentToolCallID;
  std::string ParentToolName;
  std::string ActionType;
  std::string Error;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

// The event's JSON object: every key but "type" left out when empty.
ojson EventToJSON(const Event& ev);
// The JSON form of one tool call as events and histories carry it.
ojson ToolCallToJSON(const MessageToolCall& call);
void to_json(ojson& j, const Event& ev);

using EventCallback = std::function<Status(const Event&)>;

// Fills blank fields: reference and member order from the registered tool
// calls, sequence, id, time stamp, member flag, and the type's defaults.
Event NormalizeEvent(Event ev);

// The one way to emit an event: numbers it, normalises it and hands it to the
// context's callback. Events of one callback are delivered one at a time in
// increasing sequence order; different callbacks do not wait on each other.
// A callback must not dispatch an event itself (its serialiser is not
// re-entrant). Without a callback the event is dropped (its number is used).
Status DispatchEvent(const Context& ctx, Event ev);

Context WithCallback(const Context& ctx, EventCallback callback);
Context WithNonInteractive(const Context& ctx);
bool IsNonInteractive(const Context& ctx);
Context WithSessionID(const Context& ctx, std::string session_id);
std::string SessionIDFromContext(const Context& ctx);

// Where a run's context compression hands each new summary (the session
// history); the summariser calls it, the turn that records the run sets it.
using SummaryPersistCallback = std::function<void(const std::string& summary)>;
Context WithSummaryPersistCallback(const Context& ctx, SummaryPersistCallback callback);
// Calls the context's callback, if any.
void PersistSummary(const Context& ctx, const std::string& summary);

bool IsInternalToolName(std::string_view name);
bool IsInternalContinueContent(std::string_view text);

// Reference texts that tie announcements, argument deltas, results and stream
// chunks together.
template <class Steps>
std::string FormatRunPath(const Steps& steps);
std::string FormatRunPathNames(const std::vector<std::string>& names);
std::string ToolCallRef(int64_t message_number, std::string_view agent, std::string_view run_path,
                        int index, std::string_view member_call_id);
std::string StreamBaseID(int64_t message_number, std::string_view agent, std::string_view run_path,
                         std::string_view member_call_id);
std::string StreamToolCallRef(std::string_view base, int index);
std::string StreamChunkID(std::string_view base, int segment, std::string_view kind,
                          std::string_view key);
int64_t NextMessageSequence();

// The registrations of tool calls live for one turn: a turn made by BeginTurn
// and carried in the context owns every id registered under it and drops them
// when it ends, so long-running processes don't grow without bound.
// Registrations made outside a turn go to a small bounded pool.
class Turn {
 public:
  Turn();
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  uint64_t ID() const { return id_; }

 private:
  friend void RegisterToolCallRef(const Context&, const std::string&, const std::string&);
  friend void RegisterToolCallOrder(const Context&, const std::string&, int);
  uint64_t id_;
  std::mutex mu_;
  std::vector<std::string> ref_ids_;
  std::vector<std::string> order_ids_;
};
Context WithTurn(const Context& ctx, std::shared_ptr<Turn> turn);

void RegisterToolCallRef(const Context& ctx, const std::string& id, const std::string& ref);
void RegisterToolCallOrder(const Context& ctx, const std::string& id, int index);
std::optional<std::string> LookupToolCallRef(const std::string& id);
std::optional<int> LookupToolCallOrder(const std::string& id);
// Entry counts of the two maps, for tests and diagnostics.
size_t ToolCallRefCount();
size_t ToolCallOrderCount();

template <class Steps>
std::string FormatRunPath(const Steps& steps) {
  std::vector<std::string> names;
  for (const auto& step : steps) names.push_back(step.agent_name);
  return FormatRunPathNames(names);
}

}  // namespace vantrel::qlevent
