/*
 * Turns raw agent events into the events that qlevent dispatches. ProcessAgentEvent looks up the
 * member scope registered for the event, puts it in an Origin with the agent and run path, and
 * then reports an error alone or handles the action followed by the output. A complete message
 * gives at most one event; a stream goes chunk by chunk through a StreamState, which numbers the
 * pieces, batches argument text and emits the merged tool calls at the end. The scopes are shared
 * by the whole process under a mutex, so RegisterAgentEventScope has to run before the event is
 * processed.
 */
#include "engine/convert.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "agenttool/display.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/agentkit/model_agent.h"

namespace vantrel::engine {
namespace {

using qlevent::Event;
using Clock = std::chrono::steady_clock;

// Calls of this tool and their results are internal; the handlers below filter them by this name.
constexpr std::string_view kContinueTool = "continue_output";

// Holds the function that WithRetriedReplyMark puts in the context and markReply reads back.
const ContextKey<ReplyMark> kRetriedReplyMarkKey{"engine.retried_reply_mark"};

// Scope marks are held by event identity; an entry whose event object is gone
// is dead and is swept, so marks of events never processed cannot pile up.
struct ScopeEntry {
  // Weak, so a mark doesn't keep its event alive, and an expired pointer tells the sweep that the
  // entry is dead.
  std::weak_ptr<ak::RawAgentEvent> event;
  MemberScope scope;
};
// Guards both the map and sweepAt; whoever calls agentEventScopes has to hold it for as long as
// the reference is used.
std::mutex scopesMu;
std::unordered_map<uint64_t, ScopeEntry>& agentEventScopes() {
  // Never destroyed, so a thread still running at program exit doesn't meet a dead map.
  static auto* m = new std::unordered_map<uint64_t, ScopeEntry>();
  return *m;
}
// The map size at which the next registration sweeps.
size_t sweepAt = 64;

// Only reads, in spite of its name: the entry stays until dropAgentEventScope removes it. An event
// without a mark gives an empty scope, which applyScope ignores.
MemberScope consumeAgentEventScope(const ak::Ptr<ak::RawAgentEvent>& raw) {
  std::lock_guard lock(scopesMu);
  auto it = agentEventScopes().find(raw->uid);
  if (it == agentEventScopes().end()) return {};
  return it->second.scope;
}

void dropAgentEventScope(const ak::Ptr<ak::RawAgentEvent>& raw) {
  std::lock_guard lock(scopesMu);
  agentEventScopes().erase(raw->uid);
}

// Marks the event as a member's, with the call that started the member as both its member call and
// its parent call. An empty call ID leaves the event untouched, and an order already set is kept.
void applyScope(const MemberScope& s, Event& ev) {
  if (s.CallID.empty()) return;
  ev.IsMemberEvent = true;
  ev.MemberCallID = s.CallID;
  ev.MemberToolName = s.ToolName;
  ev.MemberName = s.Name;
  if (!ev.MemberOrder) {
    if (auto order = qlevent::LookupToolCallOrder(s.CallID)) ev.MemberOrder = *order;
  }
  ev.ParentToolCallID = s.CallID;
  ev.ParentToolName = s.ToolName;
}

bool isContextCanceled(const Context& ctx, const Error& err) {
  if (ctx.Done()) return true;
  if (err.Is(kCanceled) || err.Is(kDeadlineExceeded)) return true;
  // An error that was rebuilt from text, as recvChunk does with an exception, has lost its kind,
  // so the message is searched too.
  return text::Contains(err.Message(), "context canceled") ||
         text::Contains(err.Message(), "context deadline exceeded");
}

// Without usage data the event's counts stay as they are.
void copyUsage(const ak::ChatMessage& m, Event& ev) {
  if (m.response_meta && m.response_meta->usage) {
    ev.PromptTokens = m.response_meta->usage->prompt_tokens;
    ev.CompletionTokens = m.response_meta->usage->completion_tokens;
    ev.TotalTokens = m.response_meta->usage->total_tokens;
  }
}

// Finds readable text at any depth. Arrays join their non-empty parts by newlines and objects give
// the first listed key with text, so [{"text":"a"},{"text":"","content":"b"}] becomes "a\nb".
// Numbers, booleans and null give nothing.
std::string toolResultValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& e : v) {
      auto t = toolResultValueText(e);
      if (!t.empty()) parts.push_back(std::move(t));
    }
    return text::Join(parts, "\n");
  }
  if (v.is_object()) {
    for (const char* key : {"text", "content", "result", "output"}) {
      if (auto it = v.find(key); it != v.end()) {
        auto t = toolResultValueText(*it);
        if (!t.empty()) return t;
      }
    }
  }
  return "";
}

// The fields every event of one raw event shares.
struct Origin {
  // A reference, so an Origin must not outlive the ProcessAgentEvent call that built it.
  const Context& ctx;
  std::string agent;
  std::string run_path;
  MemberScope scope;

  // Agent, run path and scope are written here, last, so the handlers fill in only what is
  // particular to their event.
  Status dispatch(Event ev) const {
    ev.AgentName = agent;
    ev.RunPath = run_path;
    applyScope(scope, ev);
    return qlevent::DispatchEvent(ctx, std::move(ev));
  }
};

// A transfer is reported alone. Otherwise each interruption point gives an event and an exit may
// follow them; the first failed dispatch ends the sequence.
Status handleAction(const Origin& o, const ak::AgentAction& action) {
  if (!action.transfer_to.empty()) {
    Event ev{.Type = std::string(qlevent::kEventAction), .Phase = std::string(qlevent::kPhaseInfo)};
    ev.ActionType = qlevent::kActionTransfer;
    ev.Content = fmt::format("Transfer to agent: {}", action.transfer_to);
    return o.dispatch(std::move(ev));
  }
  if (action.interrupted) {
    for (const auto& point : action.interrupted->points) {
      Event ev{.Type = std::string(qlevent::kEventAction),
               .Phase = std::string(qlevent::kPhaseInfo)};
      ev.ActionType = qlevent::kActionInterrupted;
      ev.Content = point.info.Text();
      TRY(o.dispatch(std::move(ev)));
    }
  }
  if (action.exit) {
    Event ev{.Type = std::string(qlevent::kEventAction),
             .Phase = std::string(qlevent::kPhaseComplete),
             .IsFinal = true};
    ev.ActionType = qlevent::kActionExit;
    ev.Content = "Agent execution completed";
    return o.dispatch(std::move(ev));
  }
  return Ok();
}

// Converts a message that arrived whole. A result of the continue tool, or content recognised as
// internal, gives no event.
Status handleRegularMessage(const Origin& o, const ak::ChatMessage& m) {
  Event ev;
  if (m.role == ak::Role::Tool) {
    if (m.tool_name == kContinueTool || qlevent::IsInternalContinueContent(m.content)) return Ok();
    ev.Type = qlevent::kEventToolResult;
  } else {
    ev.Type = qlevent::kEventMessage;
  }
  ev.Content = ev.Type == qlevent::kEventToolResult ? NormalizeToolResultContent(m.content)
                                                    : m.content;
  ev.ReasoningContent = m.reasoning_content;
  ev.ToolCallID = m.tool_call_id;
  ev.ToolName = m.tool_name;
  copyUsage(m, ev);
  if (!m.tool_calls.empty()) {
    std::vector<ak::MessageToolCall> kept;
    for (const auto& c : m.tool_calls) {
      if (c.function.name != kContinueTool) kept.push_back(c);
    }
    // A message that held nothing but continue calls would be an empty item, so it is dropped
    // before a sequence number is used.
    if (m.content.empty() && m.reasoning_content.empty() && kept.empty()) return Ok();
    int64_t n = qlevent::NextMessageSequence();
    for (const auto& c : kept) {
      // References are keyed by index, so a call without one stays in the event's list but gets no
      // reference and no order.
      if (!c.index) continue;
      auto ref = qlevent::ToolCallRef(n, o.agent, o.run_path, *c.index, o.scope.CallID);
      ev.ToolCallRefs[*c.index] = ref;
      qlevent::RegisterToolCallRef(o.ctx, c.id, ref);
      qlevent::RegisterToolCallOrder(o.ctx, c.id, *c.index);
    }
    ev.ToolCalls = std::move(kept);
  }
  return o.dispatch(std::move(ev));
}

// Gathers one streamed reply. The maps are keyed by the tool call's index, because later fragments
// of a call may carry neither its ID nor its name. The order of calls is processChunk for each
// chunk, then flushAll, then emitMergedToolCalls.
class StreamState {
 public:
  StreamState(const Origin& o, std::string base) : o_(o), base_(std::move(base)) {}

  // One chunk may carry reasoning, content and tool calls, and they are dispatched in that order.
  // Role and tool are passed in because a chunk may lack its own.
  Status processChunk(const ak::ChatMessage& chunk, ak::Role role, const std::string& tool) {
    if (!chunk.reasoning_content.empty()) {
      Event ev{.Type = std::string(qlevent::kEventReasoningChunk)};
      ev.Content = chunk.reasoning_content;
      copyUsage(chunk, ev);
      applyStreamFields(ev, qlevent::kContentReasoning, "");
      TRY(o_.dispatch(std::move(ev)));
    }
    if (!chunk.content.empty()) {
      if (role == ak::Role::Tool &&
          (tool == kContinueTool || agenttool::FormatToolDisplay(tool).Kind == "agent")) {
        return Ok();  // a member's own events stand for its result
      }
      bool is_tool = role == ak::Role::Tool;
      Event ev{.Type = std::string(is_tool ? qlevent::kEventToolResultChunk
                                           : qlevent::kEventStreamChunk)};
      ev.Content = is_tool ? NormalizeToolResultContent(chunk.content) : chunk.content;
      ev.ToolName = tool;
      ev.ToolCallID = chunk.tool_call_id;
      copyUsage(chunk, ev);
      if (is_tool) {
        // Keyed by call ID where there is one, so results of two calls to the same tool don't run
        // together in one segment.
        applyStreamFields(ev, qlevent::kContentToolResult,
                          chunk.tool_call_id.empty() ? tool : chunk.tool_call_id);
      } else {
        applyStreamFields(ev, qlevent::kContentOutput, "");
      }
      TRY(o_.dispatch(std::move(ev)));
    }
    if (!chunk.tool_calls.empty()) TRY(collectToolCallChunks(chunk, role));
    // A chunk with only token counts (the last one of many streams) makes no
    // event: as an action without type or content it was an empty item in the
    // client's stream and in the saved history.
    return Ok();
  }

  Status announceRetry(const std::string& why) {
    Event ev{.Type = std::string(qlevent::kEventAction), .Phase = std::string(qlevent::kPhaseInfo)};
    ev.ActionType = qlevent::kActionRetry;
    // The base and not a chunk's ID, so the event stands for the whole try, whatever segments it
    // had.
    ev.StreamID = base_;
    ev.Content = why;
    return o_.dispatch(std::move(ev));
  }

  // End of stream: whatever argument text is left, errors ignored.
  void flushAll() { (void)flushArgs(); }

  // Joins the collected fragments of each index into complete calls and announces them in one
  // final event. Nothing is sent when no call is left.
  Status emitMergedToolCalls() {
    std::vector<ak::MessageToolCall> calls;
    std::map<int, std::string> refs;
    for (const auto& [i, fragments] : tool_chunks_) {
      auto merged = ak::ConcatMessages(fragments);
      if (!merged) return Fail(merged.error());
      refs[i] = index_refs_[i];
      for (const auto& c : merged->tool_calls) {
        // Registered again with the merged call's ID, since the fragment that first opened this
        // index may have come without one.
        qlevent::RegisterToolCallRef(o_.ctx, c.id, index_refs_[i]);
        qlevent::RegisterToolCallOrder(o_.ctx, c.id, i);
        // collectToolCallChunks recognises the continue tool only by a name complete in one
        // fragment; this looks at the merged name.
        if (c.function.name != kContinueTool) calls.push_back(c);
      }
    }
    if (calls.empty()) return Ok();
    Event ev{.Type = std::string(qlevent::kEventToolCalls),
             .Phase = std::string(qlevent::kPhaseComplete),
             .IsFinal = true};
    ev.ToolCalls = std::move(calls);
    ev.ToolCallRefs = std::move(refs);
    return o_.dispatch(std::move(ev));
  }

 private:
  // The number rises whenever kind or key differs from the piece before, so reasoning, output,
  // reasoning are segments 1, 2 and 3 and the second reasoning doesn't continue the first.
  void markSegment(std::string_view kind, std::string_view key) {
    std::string seg = fmt::format("{}|{}", kind, key);
    if (seg != last_segment_key_) {
      ++segment_;
      last_segment_key_ = std::move(seg);
    }
  }

  // The segment has to be settled before the ID is built from it. ChunkIndex counts from 0 within
  // each ID.
  void applyStreamFields(Event& ev, std::string_view kind, std::string_view key) {
    ev.ContentKind = kind;
    markSegment(kind, key);
    ev.StreamID = qlevent::StreamChunkID(base_, segment_, kind, key);
    ev.ChunkIndex = chunk_counts_[ev.StreamID]++;
  }

  // Registers, announces and stores the fragments of one chunk, then sends the buffered argument
  // text if it is due. Fragments without an index are skipped, as nothing could tie them to a
  // call.
  Status collectToolCallChunks(const ak::ChatMessage& chunk, ak::Role role) {
    for (const auto& frag : chunk.tool_calls) {
      if (!frag.index) continue;
      int i = *frag.index;
      if (!frag.id.empty()) {
        tool_call_ids_[i] = frag.id;
        qlevent::RegisterToolCallOrder(o_.ctx, frag.id, i);
      }
      if (!index_refs_.count(i)) {
        index_refs_[i] = qlevent::StreamToolCallRef(base_, i);
        qlevent::RegisterToolCallRef(o_.ctx, frag.id, index_refs_[i]);
      }
      // The mark is set before it is tested and stays, so later fragments of the same call, which
      // may have no name, are held back too.
      if (frag.function.name == kContinueTool) internal_.insert({i, true});
      if (internal_.count(i)) continue;
      // Announced once, at the first fragment with a name, so clients can show the tool before its
      // arguments are complete.
      if (!preparing_sent_[i] && !frag.function.name.empty()) {
        preparing_sent_[i] = true;
        Event ev{.Type = std::string(qlevent::kEventToolCallsPreparing),
                 .Phase = std::string(qlevent::kPhaseStart),
                 .IsPartial = true};
        ak::MessageToolCall announced;
        announced.id = frag.id;
        announced.index = i;
        announced.function.name = frag.function.name;
        ev.ToolCalls = {announced};
        ev.ToolName = frag.function.name;
        ev.ToolCallRef = index_refs_[i];
        ev.ToolCallRefs = {{i, index_refs_[i]}};
        ev.ToolCallID = frag.id;
        ev.ToolCallIndex = i;
        // Opens the arguments' segment now. The first delta uses the same kind and key, so unless
        // something else comes between, it stays in this segment.
        markSegment(qlevent::kContentToolArgs, index_refs_[i]);
        TRY(o_.dispatch(std::move(ev)));
      }
      // ConcatMessages joins whole messages, so each fragment is wrapped in one of its own.
      ak::ChatMessage wrapped;
      wrapped.role = role;
      wrapped.tool_calls = {frag};
      tool_chunks_[i].push_back(std::move(wrapped));
      if (!frag.function.arguments.empty()) args_buffer_[i] += frag.function.arguments;
    }
    auto now = Clock::now();
    // Argument text goes out at once the first time and then no sooner than 100 ms after the last
    // flush. With fragments at 0, 40 and 100 ms, the text from 40 ms leaves together with that
    // from 100 ms.
    if ((!last_flush_ || now - *last_flush_ > std::chrono::nanoseconds(99'999'999)) &&
        !args_buffer_.empty()) {
      TRY(flushArgs());
      last_flush_ = now;
    }
    return Ok();
  }

  // Sends one delta per call in index order. The buffers are cleared only after all were
  // dispatched; a failure returns before that.
  Status flushArgs() {
    for (auto& [i, buffered] : args_buffer_) {
      if (buffered.empty() || internal_.count(i)) continue;
      Event ev{.Type = std::string(qlevent::kEventToolCallsArgsDelta),
               .Phase = std::string(qlevent::kPhaseDelta),
               .IsPartial = true};
      ev.Content = buffered;
      ev.Detail = std::to_string(i);
      ev.ToolCallRef = index_refs_[i];
      ev.ToolCallID = tool_call_ids_[i];
      ev.ToolCallIndex = i;
      applyStreamFields(ev, qlevent::kContentToolArgs, index_refs_[i]);
      TRY(o_.dispatch(std::move(ev)));
    }
    args_buffer_.clear();
    return Ok();
  }

  // A reference: the Origin has to live as long as this object.
  const Origin& o_;
  std::string base_;
  std::map<int, std::vector<ak::ChatMessage>> tool_chunks_;
  std::map<int, bool> preparing_sent_;
  std::map<int, std::string> args_buffer_;
  std::map<int, std::string> tool_call_ids_;
  std::map<int, std::string> index_refs_;
  // Indexes of continue calls; presence of the key is what counts.
  std::map<int, bool> internal_;
  std::map<std::string, int64_t> chunk_counts_;
  int segment_ = 0;
  std::string last_segment_key_;
  // Empty until the first flush, which is why that one doesn't wait.
  std::optional<Clock::time_point> last_flush_;
};

// One read on the converter's thread: the wait for the next chunk ends with
// the turn's context, and nothing a stream throws leaves here.
Result<std::optional<ak::ChatMessage>> recvChunk(const Context& ctx, ak::ChatStream& stream) {
  try {
    return stream.Recv(ctx);
  } catch (const std::exception& e) {
    return Fail(fmt::format("read stream: {}", e.what()));
  } catch (...) {
    return Fail("read stream: unknown exception");
  }
}

// What undoes a streamed reply's events where the turn keeps them.
std::function<void()> markReply(const Origin& o) {
  // No function in the context, or an empty one, means that there is nothing to undo.
  const auto* mark = o.ctx.Value(kRetriedReplyMarkKey);
  if (!mark || !*mark) return {};
  // Carries only agent, run path and scope, enough to say whose reply it is.
  Event like;
  like.AgentName = o.agent;
  like.RunPath = o.run_path;
  applyScope(o.scope, like);
  return (*mark)(like);
}

Status handleStreamingMessage(const Origin& o, ak::MessageVariant& variant) {
  int64_t n = qlevent::NextMessageSequence();
  StreamState st(o, qlevent::StreamBaseID(n, o.agent, o.run_path, o.scope.CallID));
  // Asked for before the first chunk is dispatched, so that the undo can cover all that this try
  // shows.
  std::function<void()> undo = markReply(o);
  // Chunks are read, converted and dispatched here, one thread for the lot.
  ak::ChatStream stream = std::move(variant.stream);
  Status result = Ok();
  while (true) {
    auto r = recvChunk(o.ctx, stream);
    if (!r) {
      // A cancelled turn is no error: the loop ends as if the stream had, and the text gathered so
      // far is still flushed below.
      if (isContextCanceled(o.ctx, r.error())) break;
      // A try the model is asked again for ends here, neither a failure nor
      // an answer: what it showed stays a partial message that the next
      // try's stream supersedes, and what keeps the turn forgets it.
      if (r.error().Is(ak::kRetriedCall)) {
        // Live clients already showed the try: one event names its stream,
        // so they take it back. It comes before the undo, which takes it
        // out again where the turn is kept.
        Status said = st.announceRetry(r.error().Message());
        if (undo) undo();
        return said;
      }
      // The call's last try: the run's own error event reports it, once.
      if (r.error().Is(ak::kFailedCall)) return Ok();
      Event ev{.Type = std::string(qlevent::kEventError),
               .Phase = std::string(qlevent::kPhaseError),
               .IsFinal = true};
      ev.Error = fmt::format("stream error: {}", r.error().Message());
      return o.dispatch(std::move(ev));
    }
    // An empty value without an error is the regular end of the stream.
    if (!*r) break;
    // Chunks often leave out role and tool name; the stream's own values then stand in.
    ak::Role role = (*r)->role == ak::Role::Unset ? variant.role : (*r)->role;
    const std::string& tool = (*r)->tool_name.empty() ? variant.tool_name : (*r)->tool_name;
    result = st.processChunk(**r, role, tool);
    if (!result) break;
  }
  stream.Close();
  // A failed dispatch ends the reply without the flush and the merged calls.
  if (!result) return result;
  st.flushAll();
  // In a cancelled turn the calls may be cut off in the middle of their arguments, so they are not
  // announced as complete.
  if (o.ctx.Done()) return Ok();
  return st.emitMergedToolCalls();
}

// A whole message takes precedence over a stream; output with neither gives no event.
Status handleMessageOutput(const Origin& o, ak::MessageVariant& variant) {
  if (variant.message) return handleRegularMessage(o, *variant.message);
  if (variant.is_streaming || variant.stream.Valid()) return handleStreamingMessage(o, variant);
  return Ok();
}

}  // namespace

// Reduces a tool's JSON answer to its text: {"result":{"text":"ok"}} becomes "ok". Content that
// isn't a JSON object, or has no text under the four keys, comes back trimmed but otherwise as it
// was.
std::string NormalizeToolResultContent(const std::string& content) {
  std::string trimmed(text::TrimSpace(content));
  if (trimmed.empty()) return "";
  if (trimmed.front() != '{') return trimmed;
  auto j = ParseJSON(trimmed);
  if (!j || !j->is_object()) return trimmed;
  // The first key that yields text wins, so content goes before result here, unlike the order used
  // for nested objects.
  for (const char* key : {"content", "result", "output", "text"}) {
    if (auto it = j->find(key); it != j->end()) {
      auto t = toolResultValueText(*it);
      if (!t.empty()) return t;
    }
  }
  return trimmed;
}

// Ties a raw event to the member call it came from. A null event or an empty call ID is ignored,
// and a second registration for the same event replaces the first.
void RegisterAgentEventScope(const ak::Ptr<ak::RawAgentEvent>& raw, const std::string& call_id,
                             const std::string& tool_name, const std::string& member_name) {
  if (!raw || call_id.empty()) return;
  std::lock_guard lock(scopesMu);
  auto& m = agentEventScopes();
  m[raw->uid] = ScopeEntry{raw, MemberScope{call_id, tool_name, member_name}};
  if (m.size() >= sweepAt) {
    for (auto it = m.begin(); it != m.end();) {
      it = it->second.event.expired() ? m.erase(it) : std::next(it);
    }
    // Twice what survived, but at least 64: 50 live entries put the next sweep at 100, 10 put it
    // at 64. The full pass thus stays rare while many events are alive.
    sweepAt = std::max<size_t>(64, m.size() * 2);
  }
}

// Counts dead entries too, as long as no sweep has removed them.
size_t AgentEventScopeCount() {
  std::lock_guard lock(scopesMu);
  return agentEventScopes().size();
}

// Adds a mark without displacing one already in the context. The outer one is asked first and its
// undo runs last, the reverse order; either may have returned an empty function.
Context WithRetriedReplyMark(const Context& ctx, ReplyMark mark) {
  if (const auto* outer = ctx.Value(kRetriedReplyMarkKey); outer && *outer) {
    mark = [outer = *outer, mark = std::move(mark)](const Event& like) -> std::function<void()> {
      auto first = outer(like);
      auto second = mark(like);
      return [first, second] {
        if (second) second();
        if (first) first();
      };
    };
  }
  return ctx.WithValue(kRetriedReplyMarkKey, std::move(mark));
}

// The entry point for one raw event. Ok covers events that produce nothing, such as a null one or
// a cancellation; otherwise the status is that of the dispatches.
Status ProcessAgentEvent(const Context& ctx, const ak::Ptr<ak::RawAgentEvent>& raw) {
  if (!raw) return Ok();
  MemberScope scope = consumeAgentEventScope(raw);
  // Removes the scope mark on each way out, the early returns of TRY included. The scope itself
  // was copied above and stays usable.
  struct Drop {
    const ak::Ptr<ak::RawAgentEvent>& raw;
    ~Drop() { dropAgentEventScope(raw); }
  } drop{raw};
  Origin o{ctx, raw->agent_name, qlevent::FormatRunPath(raw->run_path), scope};

  // With an error set, action and output are not looked at.
  if (raw->error) {
    if (isContextCanceled(ctx, *raw->error)) return Ok();
    Event ev{.Type = std::string(qlevent::kEventError),
             .Phase = std::string(qlevent::kPhaseError),
             .IsFinal = true};
    ev.Error = raw->error->Message();
    return o.dispatch(std::move(ev));
  }
  // The action goes out before the output, and if it can't be dispatched the output isn't handled.
  if (raw->action) TRY(handleAction(o, *raw->action));
  if (raw->output) TRY(handleMessageOutput(o, *raw->output));
  return Ok();
}

}  // namespace vantrel::engine
