/*
 * Turns run events into conversation messages and hands them out as copies, text or JSON.
 * RecordEvent picks the open message for an event by a key made from its member call or its agent
 * and path, then adds items to it; tool calls also wait in a pending list until their result
 * arrives. Finishing moves open messages from active_ to messages_ in a sorted order, after which
 * events open new ones. The public recorder methods take mu_ themselves, while those ending in
 * Locked expect the caller to hold it. MarkStream and TakeBack undo a partial reply as long as no
 * finish came between them.
 */
#include "eventlog/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "agenttool/display.h"
#include "common/text.h"
#include "eventlog/json_fields.h"

namespace vantrel::eventlog {
namespace {

using qlevent::Event;

// Past 1200 characters, keeps the first 800 and the last 400 around a marker. Both cuts are found
// by counting characters and turned into byte offsets, so a multi-byte character is not split. For
// 3000 characters the tail starts at character 2600.
std::string truncateErrorContent(const std::string& s) {
  size_t runes = text::RuneCount(s);
  // Returning here also keeps the unsigned runes - 400 below from wrapping, and the head from
  // overlapping the tail.
  if (runes <= 1200) return s;
  size_t head = text::RunePrefixBytes(s, 800);
  size_t tail_start = text::RunePrefixBytes(s, runes - 400);
  return s.substr(0, head) + "\n...(truncated)...\n" + s.substr(tail_start);
}

// Matches by prefix, so "doc" covers doc_read as well as doc itself.
bool isNoisyTool(std::string_view name) {
  for (const auto& p : NoisyToolPrefixes) {
    if (text::StartsWith(name, p)) return true;
  }
  return false;
}

// Decides which open message an event belongs to. A member call id wins over agent and path, so a
// member's output stays apart from a parent with the same name and path: "member:call_m" against
// "agent:coordinator|team".
std::string historyActiveKey(const Event& ev) {
  if (!ev.MemberCallID.empty()) return "member:" + ev.MemberCallID;
  if (ev.AgentName.empty() && ev.RunPath.empty()) return "agent:";
  return "agent:" + ev.AgentName + "|" + ev.RunPath;
}

// Takes the most specific identity there is: the ref given for this call's index, then the event's
// own ref, then the call id, then the index. An empty return means the call can't be matched by
// ref. Index 0 counts as an index, since presence is tested and not the value.
std::string toolCallRefFromEvent(const Event& ev, const qlevent::MessageToolCall& call) {
  if (call.index) {
    auto it = ev.ToolCallRefs.find(*call.index);
    if (it != ev.ToolCallRefs.end() && !it->second.empty()) return it->second;
  }
  if (!ev.ToolCallRef.empty()) return ev.ToolCallRef;
  if (!call.id.empty()) return "id:" + call.id;
  if (call.index) return fmt::format("idx:{}", *call.index);
  return "";
}

// Key under which result chunks are collected. The id is used bare here, without the "id:" prefix
// of toolCallRefFromEvent; finalizeLocked compares these keys with a pending call's Ref, bare ID
// and "idx:N" form, so the two must change together.
std::string toolResultKey(const Event& ev) {
  if (!ev.ToolCallRef.empty()) return ev.ToolCallRef;
  if (!ev.ToolCallID.empty()) return ev.ToolCallID;
  if (ev.ToolCallIndex) return fmt::format("idx:{}", *ev.ToolCallIndex);
  return "";
}

// Renders text and tool calls in item order and leaves out reasoning, actions and errors.
// Arguments are limited to 200 characters and results to 2000; a call with no result yet shows no
// arrow.
std::string contentWithTools(const AgentMessage& m, bool filtered) {
  std::string out;
  for (const auto& item : m.Events) {
    if (item.Type == kMsgText) {
      out += item.Content;
    } else if (item.Type == kMsgToolCall && item.ToolCall) {
      const auto& r = *item.ToolCall;
      out += "\n[调用工具: ";
      out += r.Name;
      if (!r.Arguments.empty()) out += "(" + text::TruncateRunes(r.Arguments, 200) + ")";
      out += "]";
      if (!r.Result.empty()) {
        if (filtered && isNoisyTool(r.Name)) {
          out += fmt::format(" → [result omitted] (~{} chars)", text::RuneCount(r.Result));
        } else {
          out += " → " + text::TruncateRunes(r.Result, 2000);
        }
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace

namespace detail {
namespace {
// Held while the clock function runs, so a clock set by a test must not call Now or
// SetClockForTest itself: the mutex is not recursive.
std::mutex clockMu;
std::function<Time()>& clockFn() {
  // Allocated once and never freed, so the clock can still be read while static objects are being
  // destroyed at exit.
  static auto* f = new std::function<Time()>();
  return *f;
}
}  // namespace
Time Now() {
  std::lock_guard lock(clockMu);
  // An empty function means real time, so setting an empty clock undoes a pinned one.
  return clockFn() ? clockFn()() : Time::Now();
}
void SetClockForTest(std::function<Time()> clock) {
  std::lock_guard lock(clockMu);
  clockFn() = std::move(clock);
}
}  // namespace detail

// Joins the text items with nothing between them, so text that was interrupted by reasoning or a
// call reads on as one string.
std::string AgentMessage::GetTextContent() const {
  std::string out;
  for (const auto& e : Events) {
    if (e.Type == kMsgText) out += e.Content;
  }
  return out;
}

std::string AgentMessage::GetReasoningContent() const {
  std::string out;
  for (const auto& e : Events) {
    if (e.Type == kMsgReasoning) out += e.Content;
  }
  return out;
}

std::string AgentMessage::GetContentWithTools() const { return contentWithTools(*this, false); }
std::string AgentMessage::GetContentWithToolsFiltered() const {
  return contentWithTools(*this, true);
}

// ---- recording ----

HistoryRecorder::ActiveMessage& HistoryRecorder::ensureContextLocked(const Event& ev) {
  // Finds or opens the message for this event; needs mu_ held exclusively because it may insert.
  // The returned reference survives the opening of other messages, since std::map does not move
  // its elements, but not the finishing or taking back of this one.
  std::string key = historyActiveKey(ev);
  auto it = active_.find(key);
  if (it != active_.end()) return it->second;
  // Names and start time come from the event that opens the message; later events with the same
  // key don't change them.
  ActiveMessage& a = active_[key];
  a.msg.AgentName = ev.AgentName;
  a.msg.RunPath = ev.RunPath;
  a.msg.MemberCallID = ev.MemberCallID;
  a.msg.MemberToolName = ev.MemberToolName;
  a.msg.MemberName = ev.MemberName;
  a.msg.IsMemberEvent = !ev.MemberCallID.empty();
  a.msg.StartTime = detail::Now();
  // An event without a member order gets 1000000, which places it after lower-numbered members
  // when the sequence numbers are equal.
  a.order = ev.MemberOrder.value_or(1000000);
  a.created_seq = ev.Sequence;
  // Each key put in active_ is also listed here, because the map sorts by key and would lose the
  // order of opening.
  active_order_.push_back(key);
  return a;
}

namespace {

// PendingToolCall is private to HistoryRecorder and can't be named out here; the templates get it
// by deduction.
struct PendingOps {
  template <class Pending>
  static ToolCallRecord recordFrom(const Pending& p, std::string result) {
    // Filled by position, so this list must follow the field order of ToolCallRecord. Most fields
    // are strings, and two swapped ones would still compile.
    ToolCallRecord r{p.Ref,    p.ID,        p.Index,           p.Name, p.DisplayName, p.Kind,
                     p.Target, p.Arguments, std::move(result), p.Extra};
    // Looks the display up again only if the name or kind is missing. An empty Target alone
    // doesn't cause a lookup, as a tool may have none.
    if (r.DisplayName.empty() || r.Kind.empty()) {
      auto d = agenttool::FormatToolDisplay(r.Name);
      if (r.DisplayName.empty()) r.DisplayName = d.DisplayName;
      if (r.Kind.empty()) r.Kind = d.Kind;
      if (r.Target.empty()) r.Target = d.Target;
    }
    return r;
  }

  // Puts a new record with this result in the call's item. Returns false and leaves the message as
  // it was when EventIndex is out of range or the item there is not a tool call.
  template <class Pending>
  static bool rebuild(AgentMessage& msg, const Pending& p, std::string result) {
    if (p.EventIndex < 0 || p.EventIndex >= static_cast<int>(msg.Events.size())) return false;
    auto& item = msg.Events[p.EventIndex];
    if (item.Type != kMsgToolCall || !item.ToolCall) return false;
    item.ToolCall = std::make_shared<const ToolCallRecord>(recordFrom(p, std::move(result)));
    return true;
  }

  template <class Pending>
  static void rebuildOrAppend(AgentMessage& msg, const Pending& p, std::string result) {
    // Passes a copy of the result, because the append below still needs it when the item isn't
    // found.
    if (rebuild(msg, p, result)) return;
    msg.Events.push_back({std::string(kMsgToolCall), "",
                          std::make_shared<const ToolCallRecord>(recordFrom(p, std::move(result))),
                          std::nullopt});
  }
};

}  // namespace

// Normalises the event before taking the lock, then handles it by type. A type with no branch here
// changes nothing and opens no message.
void HistoryRecorder::RecordEvent(const Event& raw) {
  Event ev = qlevent::NormalizeEvent(raw);
  std::unique_lock lock(mu_);
  const std::string& type = ev.Type;

  // Adds the call's item at once with an empty result, so snapshots show the call while it runs,
  // and remembers it in pending so that its arguments or result can be filled in later.
  auto addPending = [&](ActiveMessage& a, const qlevent::MessageToolCall& call,
                        std::string arguments) {
    PendingToolCall p;
    p.Ref = toolCallRefFromEvent(ev, call);
    p.ID = call.id;
    p.Index = call.index;
    p.Name = call.function.name;
    auto d = agenttool::FormatToolDisplay(p.Name);
    p.DisplayName = d.DisplayName;
    p.Kind = d.Kind;
    p.Target = d.Target;
    p.Arguments = std::move(arguments);
    p.Extra = call.extra;
    a.msg.Events.push_back({std::string(kMsgToolCall), "",
                            std::make_shared<const ToolCallRecord>(PendingOps::recordFrom(p, "")),
                            std::nullopt});
    // Taken after the push, so it points at the new item. It stays right while items are only
    // added behind it.
    p.EventIndex = static_cast<int>(a.msg.Events.size()) - 1;
    a.pending.push_back(std::move(p));
  };

  if (type == qlevent::kEventError) {
    auto& a = ensureContextLocked(ev);
    a.msg.Events.push_back({std::string(kMsgError), truncateErrorContent(ev.Error), {}, {}});
  } else if (type == qlevent::kEventAction) {
    auto& a = ensureContextLocked(ev);
    a.msg.Events.push_back(
        {std::string(kMsgAction), "", {}, ActionRecord{ev.ActionType, ev.Content, ev.Detail}});
  } else if (type == qlevent::kEventMessage) {
    auto& a = ensureContextLocked(ev);
    // One event may carry all three; they are stored as reasoning, then text, then calls.
    if (!ev.ReasoningContent.empty()) {
      a.msg.Events.push_back({std::string(kMsgReasoning), ev.ReasoningContent, {}, {}});
    }
    if (!ev.Content.empty()) a.msg.Events.push_back({std::string(kMsgText), ev.Content, {}, {}});
    for (const auto& call : ev.ToolCalls) {
      // Calls with no name or an internal one get neither an item nor a pending entry.
      if (call.function.name.empty() || qlevent::IsInternalToolName(call.function.name)) continue;
      addPending(a, call, call.function.arguments);
    }
  } else if (type == qlevent::kEventToolCallsPreparing) {
    auto& a = ensureContextLocked(ev);
    for (const auto& call : ev.ToolCalls) {
      if (call.function.name.empty() || qlevent::IsInternalToolName(call.function.name)) continue;
      // The arguments start empty even if the event holds some; the tool_calls event that follows
      // sets them.
      addPending(a, call, "");
    }
  } else if (type == qlevent::kEventToolCalls) {
    auto& a = ensureContextLocked(ev);
    for (const auto& call : ev.ToolCalls) {
      // An empty name is let through here, because the call may still match an announced one by
      // ref, id or index, and the name kept is the announced one.
      if (qlevent::IsInternalToolName(call.function.name)) continue;
      std::string ref = toolCallRefFromEvent(ev, call);
      PendingToolCall* match = nullptr;
      for (auto& p : a.pending) {
        // One shared identity is enough and the first pending call that has it wins. Empty refs
        // and ids are skipped, or two calls without an id would count as the same.
        if ((!p.Ref.empty() && p.Ref == ref) || (!p.ID.empty() && p.ID == call.id) ||
            (p.Index && call.index && *p.Index == *call.index)) {
          match = &p;
          break;
        }
      }
      if (match) {
        // A ref or id missing from this event must not wipe out one learned earlier. The arguments
        // are replaced and not appended, since the event carries them whole.
        if (!ref.empty()) match->Ref = ref;
        if (!call.id.empty()) match->ID = call.id;
        match->Arguments = call.function.arguments;
        if (!call.extra.is_null()) match->Extra = call.extra;
        // The call stays pending after this, still waiting for its result.
        PendingOps::rebuild(a.msg, *match, "");
      } else {
        addPending(a, call, call.function.arguments);
      }
    }
  } else if (type == qlevent::kEventToolResult) {
    // Returns before ensureContextLocked, so such content doesn't even open a message.
    if (qlevent::IsInternalContinueContent(ev.Content)) return;
    auto& a = ensureContextLocked(ev);
    std::string result = ev.Content;
    std::string key = toolResultKey(ev);
    if (!key.empty()) {
      auto it = a.result_chunks.find(key);
      if (it != a.result_chunks.end() && !it->second.empty()) {
        // The text is moved out first, because the erase destroys the string it sits in.
        std::string buf = std::move(it->second);
        a.result_chunks.erase(it);
        // The final content may repeat the chunks or add to them. With chunks "ab" and "cd", a
        // final "bc" or "" is already contained and gives "abcd"; with the chunk "ab", a final
        // "XY" gives "abXY".
        result = text::Contains(buf, ev.Content) ? buf : buf + ev.Content;
      }
    }
    auto match = a.pending.end();
    for (auto it = a.pending.begin(); it != a.pending.end(); ++it) {
      if ((!it->Ref.empty() && it->Ref == ev.ToolCallRef) ||
          (!it->ID.empty() && it->ID == ev.ToolCallID) ||
          (it->Index && ev.ToolCallIndex && *it->Index == *ev.ToolCallIndex)) {
        match = it;
        break;
      }
    }
    // The tool name is the last resort and counts only if exactly one pending call has it. With
    // two of that name there is no telling which one answered, so neither gets the result.
    if (match == a.pending.end() && !ev.ToolName.empty()) {
      int named = 0;
      for (auto it = a.pending.begin(); it != a.pending.end(); ++it) {
        if (it->Name == ev.ToolName) {
          if (named++ == 0) match = it;
        }
      }
      if (named != 1) match = a.pending.end();
    }
    // A result that fits no pending call is dropped, together with the chunks just taken from the
    // buffer.
    if (match == a.pending.end()) return;
    PendingToolCall p = std::move(*match);
    a.pending.erase(match);
    if (qlevent::IsInternalToolName(p.Name)) return;
    PendingOps::rebuildOrAppend(a.msg, p, std::move(result));
  } else if (type == qlevent::kEventToolResultChunk) {
    if (qlevent::IsInternalContinueContent(ev.Content)) return;
    auto& a = ensureContextLocked(ev);
    std::string key = toolResultKey(ev);
    // Chunks wait here until a tool_result or finalizeLocked claims them, so the item's result
    // stays empty meanwhile. Chunks without a ref, id or index are dropped.
    if (!key.empty()) a.result_chunks[key] += ev.Content;
  } else if (type == qlevent::kEventStreamChunk || type == qlevent::kEventReasoningChunk) {
    auto& a = ensureContextLocked(ev);
    std::string_view kind = type == qlevent::kEventStreamChunk ? kMsgText : kMsgReasoning;
    // Only the last item can be extended, which keeps the order of text and reasoning. That item
    // may also have come whole from a message event.
    if (!a.msg.Events.empty() && a.msg.Events.back().Type == kind) {
      a.msg.Events.back().Content += ev.Content;
    } else {
      a.msg.Events.push_back({std::string(kind), ev.Content, {}, {}});
    }
  }
}

// Closes one open message: chunks whose tool_result never came become the result of their call,
// then the message moves to messages_. The key stays in active_order_, which the caller clears.
void HistoryRecorder::finalizeLocked(const std::string& key) {
  auto it = active_.find(key);
  if (it == active_.end()) return;
  ActiveMessage& a = it->second;
  for (auto& [buf_key, buf] : a.result_chunks) {
    if (buf.empty()) continue;
    for (auto p = a.pending.begin(); p != a.pending.end(); ++p) {
      if ((!p->Ref.empty() && p->Ref == buf_key) || (!p->ID.empty() && p->ID == buf_key) ||
          (p->Index && fmt::format("idx:{}", *p->Index) == buf_key)) {
        PendingToolCall found = std::move(*p);
        a.pending.erase(p);
        if (!qlevent::IsInternalToolName(found.Name)) {
          PendingOps::rebuildOrAppend(a.msg, found, buf);
        }
        // The erase above made p invalid, so the loop must end here.
        break;
      }
    }
  }
  a.result_chunks.clear();
  // A message that was opened but got no items vanishes instead of being stored empty.
  if (!a.msg.Events.empty()) {
    a.msg.EndTime = detail::Now();
    messages_.push_back(std::move(a.msg));
  }
  active_.erase(it);
}

// Orders by the sequence number of the opening event, then by member order, then by start time.
// The sort is stable, so complete ties keep the order of opening.
std::vector<std::string> HistoryRecorder::sortedActiveKeysLocked() const {
  std::vector<std::string> keys;
  for (const auto& k : active_order_) {
    if (active_.count(k)) keys.push_back(k);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& x, const std::string& y) {
    const auto& a = active_.at(x);
    const auto& b = active_.at(y);
    if (a.created_seq != b.created_seq) return a.created_seq < b.created_seq;
    if (a.order != b.order) return a.order < b.order;
    return a.msg.StartTime < b.msg.StartTime;
  });
  return keys;
}

void HistoryRecorder::finalizeAllLocked() {
  // Works on a copied list of keys, since finalizeLocked erases from active_ as it goes.
  for (const auto& key : sortedActiveKeysLocked()) finalizeLocked(key);
  active_order_.clear();
  // Counts up even when nothing was open, so stream marks taken earlier lose their effect either
  // way.
  ++finishes_;
}

// Only reads: a message that isn't open yet is not created, and the mark then has existed false,
// which tells TakeBack to delete the whole message.
HistoryRecorder::StreamMark HistoryRecorder::MarkStream(const Event& like) const {
  std::shared_lock lock(mu_);
  StreamMark m;
  m.key = historyActiveKey(like);
  m.finishes = finishes_;
  auto it = active_.find(m.key);
  if (it == active_.end()) return m;
  const ActiveMessage& a = it->second;
  m.existed = true;
  m.events = a.msg.Events.size();
  if (!a.msg.Events.empty()) m.last_content = a.msg.Events.back().Content.size();
  m.pending = a.pending.size();
  return m;
}

void HistoryRecorder::TakeBack(const StreamMark& mark) {
  std::unique_lock lock(mu_);
  // After a finish the same key may belong to a new message, and the counts in the mark would cut
  // into the wrong one.
  if (mark.finishes != finishes_) return;
  auto it = active_.find(mark.key);
  if (it == active_.end()) return;
  if (!mark.existed) {
    active_.erase(it);
    // Both must go together: a later event with this key opens the message again and lists the key
    // again, and a leftover entry would show that message twice.
    std::erase(active_order_, mark.key);
    return;
  }
  ActiveMessage& a = it->second;
  auto& events = a.msg.Events;
  // If there is less than at the mark, say because a result has since removed a pending call, the
  // erases below could start past the end. Nothing is taken back then.
  if (events.size() < mark.events || a.pending.size() < mark.pending) return;
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(mark.events), events.end());
  // The last item left is the one that was last at the mark, and streaming may have lengthened it.
  // "前文" is 6 bytes; grown to "前文半截" it is 12 and is cut to 6 again, which is a character boundary
  // because the text once ended there.
  if (!events.empty() && events.back().Content.size() > mark.last_content &&
      (events.back().Type == kMsgText || events.back().Type == kMsgReasoning)) {
    events.back().Content.resize(mark.last_content);
  }
  a.pending.erase(a.pending.begin() + static_cast<std::ptrdiff_t>(mark.pending), a.pending.end());
}

void HistoryRecorder::RecordUserInput(std::string t, const std::vector<ContentPart>& parts) {
  std::unique_lock lock(mu_);
  // Output still open belongs before this input, so it is finished first.
  finalizeAllLocked();
  AgentMessage m;
  m.AgentName = std::string(kUserAgentName);
  m.StartTime = detail::Now();
  m.EndTime = m.StartTime;
  m.Events.push_back({std::string(kMsgText), std::move(t), {}, {}});
  m.Contents = parts;
  messages_.push_back(std::move(m));
}

// Ends the turn: what was open becomes final, and events with the same keys start new messages.
void HistoryRecorder::FinalizeCurrent() {
  std::unique_lock lock(mu_);
  finalizeAllLocked();
  active_.clear();
  active_order_.clear();
}

void HistoryRecorder::AppendTurnMark(std::string_view action_type, std::string_view content) {
  std::unique_lock lock(mu_);
  finalizeAllLocked();
  active_.clear();
  active_order_.clear();
  AgentMessage m;
  // Runs after the finish above, so the turn that just ended is searched too. Member messages are
  // passed over, which gives the mark the name of an agent that is not a member.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->AgentName == kUserAgentName) continue;
    if (it->IsMemberEvent) continue;
    m.AgentName = it->AgentName;
    m.RunPath = it->RunPath;
    break;
  }
  m.StartTime = detail::Now();
  m.EndTime = m.StartTime;
  m.Events.push_back({std::string(kMsgAction),
                      "",
                      {},
                      ActionRecord{std::string(action_type), std::string(content), ""}});
  messages_.push_back(std::move(m));
}

// Finished messages only; GetMessagesSnapshot adds those still open.
std::vector<AgentMessage> HistoryRecorder::GetMessages() const {
  std::shared_lock lock(mu_);
  return messages_;
}

std::vector<AgentMessage> HistoryRecorder::snapshotLocked() const {
  std::vector<AgentMessage> out = messages_;
  auto active = activeSnapshotLocked();
  out.insert(out.end(), std::make_move_iterator(active.begin()),
             std::make_move_iterator(active.end()));
  return out;
}

std::vector<AgentMessage> HistoryRecorder::activeSnapshotLocked() const {
  std::vector<AgentMessage> out;
  Time now = detail::Now();
  // Lists open messages in the order they were opened and leaves out those without items, as
  // GetMessageCount does.
  for (const auto& k : active_order_) {
    auto it = active_.find(k);
    if (it == active_.end() || it->second.msg.Events.empty()) continue;
    AgentMessage m = it->second.msg;
    // Set on the copy alone; the open message has no end time until it is finished.
    m.EndTime = now;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<AgentMessage> HistoryRecorder::GetMessagesSnapshot() const {
  std::shared_lock lock(mu_);
  return snapshotLocked();
}

std::vector<AgentMessage> HistoryRecorder::GetMessagesSnapshotPage(
    const std::function<std::pair<size_t, size_t>(size_t total)>& pick, size_t* total) const {
  // Held while pick runs, so pick must not call back into this recorder.
  std::shared_lock lock(mu_);
  std::vector<AgentMessage> active = activeSnapshotLocked();
  const size_t done = messages_.size(), n = done + active.size();
  if (total) *total = n;
  auto [start, end] = pick(n);
  // The end is limited first and the start then to the end, so a range out of bounds shrinks
  // instead of failing. With 5 messages, [3, 10) gives 3 and 4, and [7, 10) gives none.
  end = std::min(end, n);
  start = std::min(start, end);
  std::vector<AgentMessage> out;
  out.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    // Positions below done are finished messages and are copied; the rest come from the local
    // copies of the open ones and can be moved.
    out.push_back(i < done ? messages_[i] : std::move(active[i - done]));
  }
  return out;
}

int HistoryRecorder::GetMessageCount() const {
  std::shared_lock lock(mu_);
  int n = static_cast<int>(messages_.size());
  for (const auto& k : active_order_) {
    auto it = active_.find(k);
    if (it != active_.end() && !it->second.msg.Events.empty()) ++n;
  }
  return n;
}

void HistoryRecorder::SetSummary(std::string summary, int count) {
  std::unique_lock lock(mu_);
  // Text and count change under one lock, so GetSummary can't return one summary with the count of
  // another.
  summary_ = std::move(summary);
  summarized_count_ = count;
}

std::pair<std::string, int> HistoryRecorder::GetSummary() const {
  std::shared_lock lock(mu_);
  return {summary_, summarized_count_};
}

// Finds the summary again from the messages: the latest one with a context-compress action and a
// non-empty detail wins. The count is the index of the nearest user message before it. For user,
// agent, user, agent with the action in the last, that is index 2, so the first two messages count
// as summarized. With no user message before it, the count stays 0.
void HistoryRecorder::reconstructSummaryLocked() {
  summary_.clear();
  summarized_count_ = 0;
  for (int i = static_cast<int>(messages_.size()) - 1; i >= 0; --i) {
    for (const auto& item : messages_[i].Events) {
      if (item.Type == kMsgAction && item.Action &&
          item.Action->ActionType == qlevent::kActionContextCompress &&
          !item.Action->Detail.empty()) {
        summary_ = item.Action->Detail;
        for (int j = i - 1; j >= 0; --j) {
          if (messages_[j].AgentName == kUserAgentName) {
            summarized_count_ = j;
            break;
          }
        }
        return;
      }
    }
  }
}

// ---- JSON ----

ojson ContentPartToJSON(const ContentPart& p) {
  ojson j = ojson::object();
  j["type"] = p.Type;
  jsonw::PutOmitEmpty(j, "text", p.Text);
  jsonw::PutOmitEmpty(j, "url", p.URL);
  jsonw::PutOmitEmpty(j, "base64_data", p.Base64Data);
  jsonw::PutOmitEmpty(j, "mime_type", p.MIMEType);
  jsonw::PutOmitEmpty(j, "detail", p.Detail);
  return j;
}

ojson ToolCallRecordToJSON(const ToolCallRecord& r) {
  // The id, name, arguments and result are written even when empty.
  ojson j = ojson::object();
  jsonw::PutOmitEmpty(j, "ref", r.Ref);
  j["id"] = r.ID;
  if (r.Index) j["index"] = *r.Index;
  j["name"] = r.Name;
  jsonw::PutOmitEmpty(j, "display_name", r.DisplayName);
  jsonw::PutOmitEmpty(j, "kind", r.Kind);
  jsonw::PutOmitEmpty(j, "target", r.Target);
  j["arguments"] = r.Arguments;
  j["result"] = r.Result;
  // Only when there is one, so records without it read as before everywhere.
  if (r.Extra.is_object() && !r.Extra.empty()) j["extra"] = ojson(r.Extra);
  return j;
}

ojson MessageEventToJSON(const MessageEvent& e) {
  ojson j = ojson::object();
  j["type"] = e.Type;
  jsonw::PutOmitEmpty(j, "content", e.Content);
  if (e.ToolCall) j["tool_call"] = ToolCallRecordToJSON(*e.ToolCall);
  if (e.Action) {
    ojson a = ojson::object();
    a["action_type"] = e.Action->ActionType;
    a["content"] = e.Action->Content;
    jsonw::PutOmitEmpty(a, "detail", e.Action->Detail);
    j["action"] = std::move(a);
  }
  return j;
}

ojson AgentMessageToJSON(const AgentMessage& m) {
  ojson j = ojson::object();
  j["agent_name"] = m.AgentName;
  j["run_path"] = m.RunPath;
  jsonw::PutOmitEmpty(j, "member_call_id", m.MemberCallID);
  jsonw::PutOmitEmpty(j, "member_tool_name", m.MemberToolName);
  jsonw::PutOmitEmpty(j, "member_name", m.MemberName);
  jsonw::PutOmitEmpty(j, "is_member_event", m.IsMemberEvent);
  j["start_time"] = m.StartTime;
  j["end_time"] = m.EndTime;
  ojson events = ojson::array();
  for (const auto& e : m.Events) events.push_back(MessageEventToJSON(e));
  j["events"] = std::move(events);
  if (!m.Contents.empty()) {
    ojson parts = ojson::array();
    for (const auto& p : m.Contents) parts.push_back(ContentPartToJSON(p));
    j["contents"] = std::move(parts);
  }
  return j;
}

// Found by the JSON library through argument-dependent lookup, so an AgentMessage can be assigned
// straight to an ojson.
void to_json(ojson& j, const AgentMessage& m) { j = AgentMessageToJSON(m); }

using detail::DecodeText;

Result<ContentPart> ContentPartFromJSON(const json& j) {
  if (!j.is_object()) return Fail("content part is not an object");
  ContentPart p;
  TRY(DecodeText(j, "type", p.Type));
  TRY(DecodeText(j, "text", p.Text));
  TRY(DecodeText(j, "url", p.URL));
  TRY(DecodeText(j, "base64_data", p.Base64Data));
  TRY(DecodeText(j, "mime_type", p.MIMEType));
  TRY(DecodeText(j, "detail", p.Detail));
  return p;
}

Result<MessageEvent> MessageEventFromJSON(const json& j) {
  if (!j.is_object()) return Fail("event is not an object");
  MessageEvent e;
  TRY(DecodeText(j, "type", e.Type));
  TRY(DecodeText(j, "content", e.Content));
  // Null is read like a missing field; a value of another type fails the whole event.
  if (auto it = j.find("tool_call"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("field tool_call is not an object");
    ToolCallRecord r;
    TRY(DecodeText(*it, "ref", r.Ref));
    TRY(DecodeText(*it, "id", r.ID));
    if (auto ix = it->find("index"); ix != it->end() && !ix->is_null()) {
      // Refuses 1.0 and "1" but takes 0, which is a real index and differs from having none.
      if (!ix->is_number_integer()) return Fail("field index is not an integer");
      r.Index = ix->get<int>();
    }
    TRY(DecodeText(*it, "name", r.Name));
    TRY(DecodeText(*it, "display_name", r.DisplayName));
    TRY(DecodeText(*it, "kind", r.Kind));
    TRY(DecodeText(*it, "target", r.Target));
    TRY(DecodeText(*it, "arguments", r.Arguments));
    TRY(DecodeText(*it, "result", r.Result));
    if (auto x = it->find("extra"); x != it->end() && !x->is_null()) {
      if (!x->is_object()) return Fail("field extra is not an object");
      r.Extra = *x;
    }
    // From here on the record is shared and const, so it must be complete before this line.
    e.ToolCall = std::make_shared<const ToolCallRecord>(std::move(r));
  }
  if (auto it = j.find("action"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("field action is not an object");
    ActionRecord a;
    TRY(DecodeText(*it, "action_type", a.ActionType));
    TRY(DecodeText(*it, "content", a.Content));
    TRY(DecodeText(*it, "detail", a.Detail));
    e.Action = std::move(a);
  }
  return e;
}

}  // namespace vantrel::eventlog
