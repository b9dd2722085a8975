/*
 * Completes run events before they go out, builds the reference texts that link them, and writes
 * them as JSON. Tool call ids are registered in two process-wide maps, one for references and one
 * for orders; NormalizeEvent later reads these to fill in what an event left blank. Registration
 * must therefore come before the event that relies on it, and while the owning Turn lives, since
 * its destructor removes the entries. Each map has its own lock and the counters are atomic, so
 * concurrent runs can share them.
 */
#include "qlevent/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "common/time.h"

namespace vantrel::qlevent {
namespace {

// The counters are shared by all runs and incremented before use, so the first value handed out is
// 1. That leaves 0 free to mean "not numbered yet" for an event and "no turn" for an owner.
std::atomic<int64_t> eventSequence{0};
std::atomic<int64_t> messageSequence{0};
std::atomic<uint64_t> turnCounter{0};

// Ids registered outside any turn are kept in a bounded pool; the oldest go
// first. A run that is still going owns its ids through its turn instead.
constexpr size_t kLooseEntryLimit = 4096;

// Map from id to value in which each entry remembers the turn that registered it last. Owned
// entries leave through Release, loose ones by eviction in Put; one mutex guards both the map and
// the queue.
template <class V>
class OwnedMap {
 public:
  // owner 0 = no turn.
  void Put(const std::string& id, V value, uint64_t owner) {
    std::lock_guard lock(mu_);
    // Registering an id again replaces value and owner together, so the latest registration wins.
    auto& entry = map_[id];
    entry.value = std::move(value);
    entry.owner = owner;
    if (owner == 0) {
      loose_.push_back(id);
      while (loose_.size() > kLooseEntryLimit) {
        auto it = map_.find(loose_.front());
        // The queue can name an id that a turn has since taken over. If "a" was put loose and then
        // by turn 7, its entry now has owner 7: only the queue place goes, and the turn keeps its
        // entry.
        if (it != map_.end() && it->second.owner == 0) map_.erase(it);
        loose_.pop_front();
      }
    }
  }
  // Returns a copy, because another thread may erase the entry as soon as the lock is released.
  std::optional<V> Get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }
  // Drops the ids the turn still owns (a later turn may have taken one over).
  void Release(const std::vector<std::string>& ids, uint64_t owner) {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      auto it = map_.find(id);
      // An id listed twice is harmless: the second pass no longer finds it. With turn 3 ending
      // after turn 4 registered the same id, the owner is 4 and the entry stays.
      if (it != map_.end() && it->second.owner == owner) map_.erase(it);
    }
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    V value{};
    uint64_t owner = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
  std::deque<std::string> loose_;
};

OwnedMap<std::string>& toolCallRefs() {
  // Created on first use and never deleted, so a Turn destroyed during static destruction at
  // process exit still finds a live map.
  static auto* m = new OwnedMap<std::string>();
  return *m;
}
OwnedMap<int>& toolCallOrders() {
  static auto* m = new OwnedMap<int>();
  return *m;
}

const ContextKey<std::shared_ptr<Turn>> kTurnKey{"qlevent turn"};

// Null when the context has no turn or holds an empty pointer. The raw pointer is borrowed: it is
// good only while the context, or another owner, keeps the turn alive.
Turn* turnOf(const Context& ctx) {
  const auto* t = ctx.Value(kTurnKey);
  return t ? t->get() : nullptr;
}

struct TypeDefaults {
  std::string_view phase;
  std::string_view kind;
  bool partial;
  bool final;
};

// Types not listed, such as "action", fall through to the info phase with both flags off. An empty
// kind means there is no default, so ContentKind stays as the sender left it.
TypeDefaults defaultsFor(std::string_view type) {
  if (type == kEventMessage) return {kPhaseComplete, kContentOutput, false, true};
  if (type == kEventToolResult) return {kPhaseComplete, kContentToolResult, false, true};
  if (type == kEventError) return {kPhaseError, kContentError, false, true};
  if (type == kEventStreamChunk) return {kPhaseDelta, kContentOutput, true, false};
  if (type == kEventReasoningChunk) return {kPhaseDelta, kContentReasoning, true, false};
  if (type == kEventToolResultChunk) return {kPhaseDelta, kContentToolResult, true, false};
  if (type == kEventToolCallsPreparing) return {kPhaseStart, "", true, false};
  if (type == kEventToolCallsArgsDelta) return {kPhaseDelta, kContentToolArgs, true, false};
  if (type == kEventToolCalls) return {kPhaseComplete, "", false, true};
  return {kPhaseInfo, "", false, false};
}

// Empty parts keep their separators, so later parts don't shift: "tool", "msg:3", "", "main",
// "idx:0" gives "tool|msg:3||main|idx:0". The member suffix is added only when there is one, as in
// "|member:m1".
std::string joinRef(std::initializer_list<std::string_view> parts, std::string_view member) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  if (!member.empty()) {
    out += "|member:";
    out += member;
  }
  return out;
}

}  // namespace

Turn::Turn() : id_(++turnCounter) {}

// Reads the id lists without mu_, since nobody may still be registering through a turn that is
// being destroyed.
Turn::~Turn() {
  toolCallRefs().Release(ref_ids_, id_);
  toolCallOrders().Release(order_ids_, id_);
}

Context WithTurn(const Context& ctx, std::shared_ptr<Turn> turn) {
  return ctx.WithValue(kTurnKey, std::move(turn));
}

void RegisterToolCallRef(const Context& ctx, const std::string& id, const std::string& ref) {
  if (id.empty() || ref.empty()) return;
  Turn* turn = turnOf(ctx);
  // Put has released the map's lock before the turn's lock is taken, so the two are never held
  // together and cannot deadlock.
  toolCallRefs().Put(id, ref, turn ? turn->id_ : 0);
  if (turn) {
    std::lock_guard lock(turn->mu_);
    turn->ref_ids_.push_back(id);
  }
}

void RegisterToolCallOrder(const Context& ctx, const std::string& id, int index) {
  // Only the id is checked: index 0 is a valid order, that of the first call.
  if (id.empty()) return;
  Turn* turn = turnOf(ctx);
  toolCallOrders().Put(id, index, turn ? turn->id_ : 0);
  if (turn) {
    std::lock_guard lock(turn->mu_);
    turn->order_ids_.push_back(id);
  }
}

std::optional<std::string> LookupToolCallRef(const std::string& id) {
  return toolCallRefs().Get(id);
}
std::optional<int> LookupToolCallOrder(const std::string& id) { return toolCallOrders().Get(id); }
size_t ToolCallRefCount() { return toolCallRefs().Size(); }
size_t ToolCallOrderCount() { return toolCallOrders().Size(); }

int64_t NextMessageSequence() { return ++messageSequence; }

// Blank names are dropped rather than leaving a gap: " main ", "" and "coder" give "main > coder".
std::string FormatRunPathNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    auto t = text::TrimSpace(n);
    if (!t.empty()) kept.emplace_back(t);
  }
  return text::Join(kept, " > ");
}

std::string ToolCallRef(int64_t message_number, std::string_view agent, std::string_view run_path,
                        int index, std::string_view member_call_id) {
  auto msg = fmt::format("msg:{}", message_number);
  auto idx = fmt::format("idx:{}", index);
  return joinRef({"tool", msg, agent, run_path, idx}, member_call_id);
}

std::string StreamBaseID(int64_t message_number, std::string_view agent,
                         std::string_view run_path, std::string_view member_call_id) {
  auto seq = fmt::format("seq:{}", message_number);
  return joinRef({"stream", seq, agent, run_path}, member_call_id);
}

// The base goes in whole, so a member suffix stands before the index here, while ToolCallRef puts
// it last. Base "stream|seq:5|main|main" with index 2 gives "tool|stream|seq:5|main|main|idx:2".
std::string StreamToolCallRef(std::string_view base, int index) {
  return fmt::format("tool|{}|idx:{}", base, index);
}

std::string StreamChunkID(std::string_view base, int segment, std::string_view kind,
                          std::string_view key) {
  // Segment and kind are part of the id, so output and reasoning chunks of one stream base get
  // different ids. An empty key adds no trailing bar.
  auto id = fmt::format("{}|seg:{}|{}", base, segment, kind);
  if (!key.empty()) {
    id += '|';
    id += key;
  }
  return id;
}

bool IsInternalToolName(std::string_view name) { return name == "continue_output"; }

bool IsInternalContinueContent(std::string_view t) {
  return text::Contains(t, "Your previous text output was truncated") ||
         text::Contains(t, "Your previous tool call was truncated");
}

Event NormalizeEvent(Event ev) {
  // A reference set by the sender wins over the registered one. When the id is unknown, or its
  // turn has ended, the field simply stays blank.
  if (ev.ToolCallRef.empty() && !ev.ToolCallID.empty()) {
    if (auto ref = toolCallRefs().Get(ev.ToolCallID)) ev.ToolCallRef = *ref;
  }
  if (!ev.MemberOrder && !ev.ParentToolCallID.empty()) {
    if (auto order = toolCallOrders().Get(ev.ParentToolCallID)) ev.MemberOrder = *order;
  }
  // The number must be settled before the id, which is derived from it: sequence 42 becomes
  // "evt_42". A sequence already set is kept, so normalising an event again does not renumber it.
  if (ev.Sequence == 0) ev.Sequence = ++eventSequence;
  if (ev.EventID.empty()) ev.EventID = fmt::format("evt_{}", ev.Sequence);
  if (ev.CreatedAt.empty()) ev.CreatedAt = Time::Now().UTC().FormatRFC3339Nano();
  if (!ev.MemberCallID.empty()) ev.IsMemberEvent = true;
  auto d = defaultsFor(ev.Type);
  if (ev.Phase.empty()) ev.Phase = d.phase;
  if (ev.ContentKind.empty()) ev.ContentKind = d.kind;
  // A plain bool cannot tell "unset" from "false", so defaults only ever raise these flags: a
  // "message" event goes out final even if its sender set IsFinal to false.
  if (!ev.IsPartial && d.partial) ev.IsPartial = true;
  if (!ev.IsFinal && d.final) ev.IsFinal = true;
  return ev;
}

ojson ToolCallToJSON(const MessageToolCall& call) {
  ojson j = ojson::object();
  // The index is written whenever it is present, 0 included. The id and type below are written
  // even when empty, unlike the function's fields.
  if (call.index) j["index"] = *call.index;
  j["id"] = call.id;
  j["type"] = call.type;
  ojson fn = ojson::object();
  jsonw::PutOmitEmpty(fn, "name", call.function.name);
  jsonw::PutOmitEmpty(fn, "arguments", call.function.arguments);
  j["function"] = std::move(fn);
  return j;
}

ojson EventToJSON(const Event& ev) {
  using jsonw::PutOmitEmpty;
  ojson j = ojson::object();
  PutOmitEmpty(j, "event_id", ev.EventID);
  PutOmitEmpty(j, "sequence", ev.Sequence);
  PutOmitEmpty(j, "created_at", ev.CreatedAt);
  j["type"] = ev.Type;
  PutOmitEmpty(j, "phase", ev.Phase);
  PutOmitEmpty(j, "is_partial", ev.IsPartial);
  PutOmitEmpty(j, "is_final", ev.IsFinal);
  PutOmitEmpty(j, "stream_id", ev.StreamID);
  PutOmitEmpty(j, "chunk_index", ev.ChunkIndex);
  PutOmitEmpty(j, "content_kind", ev.ContentKind);
  PutOmitEmpty(j, "agent_name", ev.AgentName);
  PutOmitEmpty(j, "run_path", ev.RunPath);
  PutOmitEmpty(j, "content", ev.Content);
  PutOmitEmpty(j, "detail", ev.Detail);
  PutOmitEmpty(j, "reasoning_content", ev.ReasoningContent);
  if (!ev.ToolCalls.empty()) {
    ojson calls = ojson::array();
    for (const auto& c : ev.ToolCalls) calls.push_back(ToolCallToJSON(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!ev.ToolCallRefs.empty()) {
    // Object keys in the order a JSON writer sorts them: by their text.
    std::vector<std::pair<std::string, const std::string*>> refs;
    // Holds pointers into the event's own map, which outlives this block, so the reference texts
    // are not copied for sorting.
    for (const auto& [i, ref] : ev.ToolCallRefs) refs.emplace_back(std::to_string(i), &ref);
    // The source map is in numeric order, which differs from text order once an index has two
    // digits: 2, 10 becomes "10", "2".
    std::sort(refs.begin(), refs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ojson m = ojson::object();
    for (const auto& [k, ref] : refs) m[k] = *ref;
    j["tool_call_refs"] = std::move(m);
  }
  PutOmitEmpty(j, "tool_call_ref", ev.ToolCallRef);
  PutOmitEmpty(j, "tool_call_id", ev.ToolCallID);
  PutOmitEmpty(j, "tool_name", ev.ToolName);
  // Tested for presence, not for zero, so the first call's index 0 still reaches the reader; the
  // same holds for member_order.
  if (ev.ToolCallIndex) j["tool_call_index"] = *ev.ToolCallIndex;
  PutOmitEmpty(j, "is_member_event", ev.IsMemberEvent);
  PutOmitEmpty(j, "member_call_id", ev.MemberCallID);
  PutOmitEmpty(j, "member_tool_name", ev.MemberToolName);
  PutOmitEmpty(j, "member_name", ev.MemberName);
  if (ev.MemberOrder) j["member_order"] = *ev.MemberOrder;
  PutOmitEmpty(j, "parent_tool_call_id", ev.ParentToolCallID);
  PutOmitEmpty(j, "parent_tool_name", ev.ParentToolName);
  PutOmitEmpty(j, "action_type", ev.ActionType);
  PutOmitEmpty(j, "error", ev.Error);
  PutOmitEmpty(j, "prompt_tokens", ev.PromptTokens);
  PutOmitEmpty(j, "completion_tokens", ev.CompletionTokens);
  PutOmitEmpty(j, "total_tokens", ev.TotalTokens);
  return j;
}

void to_json(ojson& j, const Event& ev) { j = EventToJSON(ev); }

}  // namespace vantrel::qlevent
