/*
 * Turns a stream of agent events into terminal output: streamed answers, reasoning, tool calls and
 * the work of member agents. print() picks a handler by event type; events with a MemberCallID go
 * to the member panel, while ordinary ones are generally queued as long as a member runs and
 * replayed in order once the last has ended. Answer chunks collect in a stream buffer that is
 * flushed or discarded before a message is printed, and tool calls gather in flows keyed by id or
 * index until their result arrives. One panel is active at a time. The process-wide functions
 * share one printer under a mutex; printers from NewPrintEvent take no lock.
 */
#include "tui/printer.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agenttool/display.h"
#include "common/text.h"
#include "platform/term/term.h"
#include "tui/markdown.h"
#include "tui/panels.h"
#include "tui/result_format.h"

namespace vantrel::tui {

namespace term = platform::term;
using qlevent::Event;
using qlevent::MessageToolCall;

namespace {

// Ends with the dim italic style switched on, so whoever breaks a line after it must write a reset
// first.
const std::string kGutter = "\33[1;36m│\33[0m  \33[3;90m";

// Model and tool texts as they are printed: nothing in them steers the
// terminal; one-line fields keep to one line.
std::string printable(std::string_view s) { return term::ReplaceControl(s); }
// ReplaceControl leaves newlines and tabs in place, so they are turned into spaces here; otherwise
// a name could break a heading in two.
std::string oneLine(std::string_view s) {
  std::string out = term::ReplaceControl(s);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return out;
}

// Lower-casing comes before the prefix is cut, so the prefix matches in any case: "
// Agent_Code-Review " becomes "code_review". Blank input, or the bare prefix, gives "member", so
// the key is not empty.
std::string agentKey(std::string_view name) {
  std::string k = text::ToLower(text::TrimSpace(name));
  if (text::StartsWith(k, "agent_")) k.erase(0, 6);
  for (char& c : k)
    if (c == '-') c = '_';
  return k.empty() ? "member" : k;
}

// Works like agentKey but keeps the case for display, so only a lower-case prefix is dropped.
std::string agentDisplayName(std::string_view name) {
  std::string k(text::TrimSpace(name));
  if (text::StartsWith(k, "agent_")) k.erase(0, 6);
  for (char& c : k)
    if (c == '-') c = '_';
  return agenttool::TitleIdentifier(k);
}

// A default value, with ok false, means the tool is not an agent tool.
struct agentTool {
  std::string key, name;
  bool ok = false;
};

// The name comes from the display target, then from the display name without its "指派给 " prefix,
// then from the raw tool name. Only the key is normalised; the name stays as found.
agentTool agentToolKey(const std::string& tool) {
  auto d = agenttool::FormatToolDisplay(tool);
  if (d.Kind != "agent") return {};
  std::string t = d.Target;
  if (t.empty() && !d.DisplayName.empty()) {
    t = d.DisplayName;
    if (text::StartsWith(t, "指派给 ")) t.erase(0, std::string_view("指派给 ").size());
  }
  if (t.empty()) t = tool;
  return {agentKey(t), t, true};
}

bool isAgentTool(const std::string& tool) {
  return agenttool::FormatToolDisplay(tool).Kind == "agent";
}

std::string displayName(const std::string& tool) {
  return agenttool::FormatToolDisplay(tool).DisplayName;
}

// Carries its own leading space, so callers append it directly. It is empty when the path would
// only repeat the agent's name.
std::string runPathSuffix(const Event& ev) {
  if (ev.RunPath.empty() || ev.RunPath == ev.AgentName) return "";
  return " " + ev.RunPath;
}

bool isErrorContent(std::string_view s) { return IsErrorSummary(s); }

// An id beats an index, and the call's own fields beat the event's at each step: id "c1" with
// index 0 gives "id:c1", index 0 alone gives "idx:0". The prefixes keep an id of "0" apart from
// index 0. Later events of a call must arrive at the same key to find its flow.
std::string toolKey(const Event& ev, const MessageToolCall* call, size_t fallback) {
  if (call && !call->id.empty()) return "id:" + call->id;
  if (!ev.ToolCallID.empty()) return "id:" + ev.ToolCallID;
  if (call && call->index) return fmt::format("idx:{}", *call->index);
  if (ev.ToolCallIndex) return fmt::format("idx:{}", *ev.ToolCallIndex);
  if (!ev.Detail.empty()) return "idx:" + ev.Detail;
  return fmt::format("fallback:{}", fallback);
}

// True when the final message contains what was streamed, as with "Hel" and "Hello". Empty text is
// ruled out first, because an empty buffer is contained in everything.
bool sameStreamMessage(std::string_view buf, std::string_view content) {
  buf = text::TrimSpace(buf);
  content = text::TrimSpace(content);
  return !buf.empty() && !content.empty() && text::Contains(content, buf);
}

// An estimate for the hold limit: the struct plus its larger texts, leaving out small strings such
// as ids and names of agents.
size_t eventBytes(const Event& ev) {
  size_t n = sizeof(Event) + ev.Content.size() + ev.ReasoningContent.size() + ev.Detail.size() +
             ev.Error.size();
  for (const auto& c : ev.ToolCalls) n += c.function.arguments.size() + c.function.name.size();
  return n;
}

struct terminalToolFlow {
  std::string Key, AgentName, Name, Status, Args, Result;
  // Set once a chunk has gone to the panel, so the closing event does not send the same text
  // again.
  bool Streamed = false;
  // Of a streamed result: its chunks joined, and the final result's own text.
  std::string Chunks, Final;
};

// Both are counted in display columns, not bytes; a wide character takes two.
struct reasoningWriter {
  int col = 0;
  int maxWidth = 20;
};

class printer {
 public:
  explicit printer(PreviewOutput out)
      : out_(WithStdoutDefaults(std::move(out))),
        tool_panel_(NewToolPanel(out_)),
        member_panel_(NewMemberPanel(out_)),
        buf_(out_) {}

  void print(const Event& ev);
  // The buffered answer goes out first, since the events still held arrived after it.
  void flush() {
    flushStream();
    drainMembers();
  }

 private:
  void direct(std::string_view s) {
    if (!s.empty()) out_.direct(s);
  }
  void flushStream() {
    if (!buf_.Content().empty()) buf_.Flush();
  }
  // Resets the style and ends the open line. It does nothing when no reasoning is open, so
  // handlers call it freely before other output.
  void closeReasoning() {
    if (!reasoning_open_) return;
    direct("\33[0m\n");
    reasoning_open_ = false;
  }
  void openReasoning() {
    if (reasoning_open_) return;
    reasoning_open_ = true;
    // The column starts at 6 because the label already takes room on the first line. A terminal 80
    // wide gives a limit of 76, so 70 columns are left there; very narrow ones still get 20.
    reasoning_ = {.col = 6, .maxWidth = std::max(out_.width() - 4, 20)};
    direct(fmt::format("{}\33[90m[思考] \33[0m{}", kGutter, "\33[3;90m"));
  }
  void writeChunk(std::string_view raw) {
    std::string s = printable(raw);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so n grows to the whole character
      // and a wrap cannot fall inside one.
      size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      std::string_view ch = std::string_view(s).substr(i, n);
      i += n;
      if (ch == "\n") {
        out += "\33[0m\n" + kGutter;
        reasoning_.col = 0;
        continue;
      }
      // A tab's width depends on where it lands, which would upset the column count, so it becomes
      // one space.
      if (ch == "\t") ch = " ";
      int w = term::DisplayWidth(ch);
      // Checked before the character is added: with a limit of 76, a wide character at column 75
      // would reach 77 and moves to the next line.
      if (reasoning_.col + w > reasoning_.maxWidth) {
        out += "\33[0m\n" + kGutter;
        reasoning_.col = 0;
      }
      out.append(ch);
      reasoning_.col += w;
    }
    direct(out);
  }
  // The agent is read from stream_agent_, not from the event, so callers set that field first.
  void header(const Event& ev) {
    direct(fmt::format("\n\33[1;36m╭─ [{}]{}\33[0m\n", oneLine(stream_agent_),
                       oneLine(runPathSuffix(ev))));
  }

  // Panels.
  void finishToolPanel() {
    tool_panel_->Finish();
    // Cleared only if this panel is the active one, so finishing it leaves a running member
    // panel's mark alone.
    if (active_panel_ == "tool") active_panel_.clear();
  }
  void finishMemberPanel() {
    member_panel_->Finish();
    if (active_panel_ == "member") active_panel_.clear();
  }
  // tool_name_by_id_ is deliberately left out: a result that comes after the reset can still find
  // its tool's name.
  void resetTools() {
    flows_.clear();
    running_tools_.clear();
    running_count_ = 0;
    tool_key_by_index_.clear();
  }
  void activateToolPanel() {
    if (active_panel_ == "member") finishMemberPanel();
    active_panel_ = "tool";
  }
  // Switching to members also forgets the tool flows and running marks; the switch the other way
  // leaves the member maps as they are.
  void activateMemberPanel() {
    if (active_panel_ == "tool") {
      finishToolPanel();
      resetTools();
    }
    active_panel_ = "member";
  }
  // False means the panel did not take the event, and printResult then prints the flow as plain
  // text. A flow with no name, or with only its "id:" key as a name, is refused before any panel
  // is activated. "op" goes out as "args" and "content" as "result"; "done" and "error" clear the
  // running mark, other kinds set it.
  bool sendTool(const std::string& key, const terminalToolFlow* flow, std::string_view kind,
                std::string_view text, bool append) {
    if (!flow || flow->Name.empty() || (flow->Name == key && text::StartsWith(key, "id:")))
      return false;
    std::string_view sent = kind == "op" ? "args" : kind == "content" ? "result" : kind;
    std::string name = flow->Name;
    activateToolPanel();
    if (!tool_panel_->Send(key, name, sent, text, append)) return false;
    setRunning(key, !(kind == "done" || kind == "error"));
    return true;
  }
  bool sendMember(MemberEvent ev) {
    activateMemberPanel();
    return member_panel_->Send(std::move(ev));
  }
  // A count of the set flags beside the map, so a turn of many calls does
  // not scan them all at every result.
  void setRunning(const std::string& key, bool running) {
    // An unknown key starts as false, so a tool that ends without having started changes the count
    // by zero.
    bool& flag = running_tools_[key];
    // Going from true to false adds 0 - 1, which wraps around in size_t and brings a count of 2
    // down to 1. An unchanged flag adds nothing.
    running_count_ += static_cast<size_t>(running) - static_cast<size_t>(flag);
    flag = running;
  }
  // The count must drop together with a set flag, or finishToolsIfIdle would wait for a tool that
  // is no longer in the map.
  void dropRunning(const std::string& key) {
    if (auto it = running_tools_.find(key); it != running_tools_.end()) {
      if (it->second) --running_count_;
      running_tools_.erase(it);
    }
  }
  // Parallel calls share one panel, so it stays open until the last running one has ended. Past
  // this call, references into flows_ may be dangling.
  void finishToolsIfIdle() {
    if (running_count_ > 0) return;
    finishToolPanel();
    resetTools();
  }
  // Finds or creates a flow. An empty name keeps the one already known, so a delta without a name
  // does not erase it. The reference outlives other insertions into the map, but not the erasure
  // of its own entry.
  terminalToolFlow& toolFlow(std::string key, const std::string& name) {
    if (key.empty()) key = "last";
    auto [it, added] = flows_.try_emplace(key);
    if (added) it->second = {.Key = key, .Name = name, .Status = "参数准备中"};
    if (!name.empty()) it->second.Name = name;
    return it->second;
  }

  // Members.
  void ensureMember(const std::string& key, std::string name) {
    if (key.empty()) return;
    if (name.empty()) name = agentDisplayName(key);
    // A known member only gets its name refreshed; it is not marked as running again, so a late
    // event does not reopen a finished one.
    if (seen_members_.count(key)) {
      sendMember({.Key = key, .Name = name, .Type = "meta"});
      return;
    }
    seen_members_[key] = true;
    running_members_[key] = true;
    sendMember({.Key = key, .Name = name, .Type = "start"});
  }
  // Announces the member before returning, so the panel has had its "start" by the time callers
  // send content under this key.
  std::pair<std::string, std::string> memberFromEvent(const Event& ev) {
    std::string key = !ev.MemberCallID.empty() ? ev.MemberCallID : agentKey(ev.AgentName);
    std::string name = !ev.MemberName.empty() ? ev.MemberName : agentDisplayName(ev.AgentName);
    ensureMember(key, name);
    return {key, name};
  }
  // The panel learns of the new key first, then the running and seen marks move over with their
  // values. Empty or equal keys are ignored.
  void renameMember(const std::string& from, const std::string& to, const std::string& name) {
    if (from.empty() || to.empty() || from == to) return;
    sendMember({.Key = from, .NewKey = to, .Name = name, .Type = "rename"});
    if (auto it = running_members_.find(from); it != running_members_.end()) {
      bool v = it->second;
      running_members_.erase(it);
      running_members_[to] = v;
    }
    if (seen_members_.erase(from)) seen_members_[to] = true;
  }
  // Picks the most stable key on offer: the id, then the index, then the agent's name, then the
  // position. A call first seen as index 0 without an id is "pending:0"; when it returns as id
  // "c9" with index 0, that member is renamed to "c9" instead of a second one appearing.
  std::pair<std::string, std::string> registerMemberCall(const MessageToolCall& call, size_t i) {
    auto a = agentToolKey(call.function.name);
    std::string key;
    if (!call.id.empty()) {
      if (call.index) {
        if (auto it = member_key_by_index_.find(*call.index); it != member_key_by_index_.end())
          renameMember(it->second, call.id, a.name);
      }
      key = call.id;
    } else if (call.index) {
      key = fmt::format("pending:{}", *call.index);
    } else if (!a.key.empty()) {
      key = a.key;
    } else {
      key = fmt::format("pending:{}", i);
    }
    if (!call.id.empty()) {
      member_name_by_call_[call.id] = a.name;
      member_key_by_call_[call.id] = key;
    }
    if (call.index) member_key_by_index_[*call.index] = key;
    if (!call.id.empty()) {
      tool_name_by_id_[call.id] = call.function.name;
      // Argument deltas may have arrived before the tool was known to be an agent, leaving a tool
      // flow under this id. It goes, along with its running mark, so it cannot keep the tool panel
      // open.
      flows_.erase("id:" + call.id);
      dropRunning("id:" + call.id);
    }
    ensureMember(key, a.name);
    return {key, a.name};
  }
  bool anyMemberRunning() const {
    for (const auto& [k, running] : running_members_)
      if (running) return true;
    return false;
  }
  // Throws away unsettled results too, so callers run settleMemberResults first.
  void resetMembers() {
    seen_members_.clear();
    running_members_.clear();
    member_name_by_call_.clear();
    member_key_by_call_.clear();
    member_key_by_index_.clear();
    pending_member_results_.clear();
  }
  // Judges the joined chunks of agent results as a whole: an error summary ends the member with
  // that text, anything else as done. Unknown ids are skipped, and so are members already
  // finished, whose final result has been reported by then.
  void settleMemberResults() {
    auto pending = std::move(pending_member_results_);
    pending_member_results_.clear();
    for (const auto& [id, text] : pending) {
      auto k = member_key_by_call_.find(id);
      if (k == member_key_by_call_.end()) continue;
      std::string key = k->second;
      auto r = running_members_.find(key);
      if (r == running_members_.end() || !r->second) continue;
      std::string name = member_name_by_call_[id];
      if (isErrorContent(text))
        sendMember({.Key = key,
                    .Name = name,
                    .Type = "error",
                    .Content = text,
                    .ToolKey = "id:" + id,
                    .ToolName = name});
      else
        sendMember({.Key = key, .Name = name, .Type = "done"});
      running_members_[key] = false;
    }
  }
  // Holds an event back while members run; past the bounds the hold ends
  // as at a flush and the event is printed at once.
  bool hold(const Event& ev) {
    // Tested before the event is added, so a single large event can carry the total past the byte
    // limit.
    if (held_.size() >= kMaxHeldEvents || held_bytes_ >= kMaxHeldBytes) {
      drainMembers();
      return false;
    }
    held_bytes_ += eventBytes(ev);
    // Stored as a copy, since the caller's event is only borrowed for this call.
    held_.push_back(ev);
    return true;
  }
  // True means the event was queued and the caller must stop. With no member batch, or for a
  // member's own event, it returns false at once. Otherwise results are settled, and if nobody is
  // running any more, or this is a replay, the batch is closed before the event is printed.
  bool holdForMembers(const Event& ev) {
    if (running_members_.empty() || !ev.MemberCallID.empty()) return false;
    settleMemberResults();
    if (anyMemberRunning() && !replaying_) return hold(ev);
    finishMemberPanel();
    resetMembers();
    return false;
  }
  void replay() {
    if (held_.empty() || replaying_) return;
    // The queue is emptied before the loop, so nothing done by print() can change the vector being
    // walked. replaying_ keeps these events from being queued a second time.
    auto events = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    replaying_ = true;
    for (const auto& ev : events) print(ev);
    replaying_ = false;
  }
  // While another member runs this only settles results; the last one to end closes the panel and
  // lets the held events out.
  void afterMemberEnd() {
    settleMemberResults();
    if (anyMemberRunning()) return;
    finishMemberPanel();
    resetMembers();
    replay();
  }
  // Ends the batch without waiting: members still marked as running are forgotten, then the held
  // events follow.
  void drainMembers() {
    settleMemberResults();
    finishMemberPanel();
    resetMembers();
    replay();
  }
  // Agent-tool calls become members at once; true when nothing is left to
  // print of the event (no other calls, or they are held).
  bool startMembers(Event& ev, bool preparing) {
    // Splits the event's calls, dropping continue_output. If there were agents, ev is left with
    // the other calls only; if not, ev stays as it was, so callers must still skip continue_output
    // themselves.
    std::vector<MessageToolCall> agents, others;
    for (auto& c : ev.ToolCalls) {
      if (c.function.name == "continue_output") continue;
      (isAgentTool(c.function.name) ? agents : others).push_back(c);
    }
    if (!agents.empty()) {
      // Open reasoning and buffered answer text belong above the panel, so they are written before
      // the first member appears.
      closeReasoning();
      flushStream();
      for (size_t i = 0; i < agents.size(); ++i) {
        auto [key, name] = registerMemberCall(agents[i], i);
        std::string op = preparing ? "任务准备中"
                         : agents[i].function.arguments.empty()
                             ? "任务已分配"
                             : "任务: " + agents[i].function.arguments;
        sendMember({.Key = key, .Name = name, .Type = "op", .Content = op});
      }
      if (others.empty()) return true;
      ev.ToolCalls = std::move(others);
      // The members have just started, so the remaining calls wait for them. When the hold is
      // full, hold() drains the members and returns false, and the calls are printed now.
      if (anyMemberRunning() && !replaying_ && hold(ev)) return true;
    }
    return false;
  }

  void printMessage(const Event& ev);
  // Taken by value because startMembers rewrites the list of calls.
  void printToolCallsPreparing(Event ev);
  void printArgsDelta(const Event& ev);
  void printToolCalls(Event ev);
  void printResultChunk(const Event& ev);
  void printResult(const Event& ev);
  void printToolFlow(const terminalToolFlow& flow);

  // Declared ahead of the panels and the buffer: members are initialised in this order, and all
  // three are built from out_.
  PreviewOutput out_;
  std::unique_ptr<ToolPanel> tool_panel_;
  std::unique_ptr<MemberPanel> member_panel_;
  StreamBuf buf_;

  std::map<std::string, terminalToolFlow> flows_;
  std::map<std::string, bool> running_tools_;
  size_t running_count_ = 0;
  // Leads an event that has only an index to the flow stored under the call's id.
  std::map<int, std::string> tool_key_by_index_;
  std::map<std::string, std::string> tool_name_by_id_;
  // Being non-empty marks an open batch, while the values tell who still runs; finished members
  // stay as false until the reset.
  std::map<std::string, bool> running_members_;
  std::map<std::string, bool> seen_members_;
  std::map<std::string, std::string> member_name_by_call_;
  std::map<std::string, std::string> member_key_by_call_;
  std::map<int, std::string> member_key_by_index_;
  // Agent results that arrive in chunks, joined by call id until they are settled.
  std::map<std::string, std::string> pending_member_results_;
  std::vector<Event> held_;
  size_t held_bytes_ = 0;
  bool replaying_ = false;
  bool reasoning_open_ = false;
  reasoningWriter reasoning_;
  // "tool", "member", or empty when neither panel is active.
  std::string active_panel_;
  // The agent whose heading was printed last; a new heading appears only when this changes.
  std::string stream_agent_;
  std::string last_tool_name_;
};

void printer::printMessage(const Event& ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    if (!ev.ReasoningContent.empty())
      sendMember({.Key = key, .Name = name, .Type = "content", .Content = ev.ReasoningContent});
    if (!ev.Content.empty())
      sendMember({.Key = key, .Name = name, .Type = "content", .Content = ev.Content});
    return;
  }
  if (holdForMembers(ev)) return;
  // The final message usually repeats the streamed text. With "Hel" buffered and "Hello" arriving,
  // the buffer is dropped and only the full message is printed; unrelated buffered text is flushed
  // first.
  if (!ev.Content.empty() && sameStreamMessage(buf_.Content(), ev.Content))
    buf_.Discard();
  else
    flushStream();
  closeReasoning();
  if (!ev.ReasoningContent.empty())
    direct(fmt::format("\n\33[90m[{}] 思考:\33[0m \33[3;90m{}\33[0m\n", oneLine(ev.AgentName),
                       printable(ev.ReasoningContent)));
  if (!ev.Content.empty()) {
    direct(fmt::format("\n\33[1;32m✓ [{}]\33[0m\n", oneLine(ev.AgentName)));
    out_.colored(RenderMarkdown(ev.Content) + "\n");
  }
}

void printer::printToolCallsPreparing(Event ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    for (size_t i = 0; i < ev.ToolCalls.size(); ++i) {
      const auto& c = ev.ToolCalls[i];
      if (c.function.name.empty()) continue;
      sendMember({.Key = key,
                  .Name = name,
                  .Type = "tool_prepare",
                  .ToolKey = toolKey(ev, &c, i),
                  .ToolName = displayName(c.function.name)});
    }
    return;
  }
  // Must come before the hold: a further agent call has to join the running batch, not wait in the
  // queue until that batch is over.
  if (startMembers(ev, true)) return;
  if (holdForMembers(ev)) return;
  flushStream();
  closeReasoning();
  for (size_t i = 0; i < ev.ToolCalls.size(); ++i) {
    const auto& c = ev.ToolCalls[i];
    const std::string& name = c.function.name;
    if (name.empty() || name == "continue_output") continue;
    if (!c.id.empty()) tool_name_by_id_[c.id] = name;
    std::string key = toolKey(ev, &c, i);
    // Later deltas may carry the index alone, and this lets them find the flow even when it is
    // keyed by id.
    if (c.index) tool_key_by_index_[*c.index] = key;
    auto& flow = toolFlow(key, name);
    flow.AgentName = ev.AgentName;
    flow.Status = "参数准备中";
    flow.Name = name;
    last_tool_name_ = name;
    sendTool(key, &flow, "start", "", false);
  }
}

void printer::printArgsDelta(const Event& ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    sendMember({.Key = key,
                .Name = name,
                .Type = "tool_args",
                .Content = ev.Content,
                .ToolKey = toolKey(ev, nullptr, 0),
                .ToolName = ev.ToolName,
                .Append = true});
    return;
  }
  std::string tool = ev.ToolName;
  // A delta may lack the tool's name; an earlier event of the same call has then recorded it under
  // the id.
  if (tool.empty()) {
    if (auto it = tool_name_by_id_.find(ev.ToolCallID); it != tool_name_by_id_.end())
      tool = it->second;
  }
  if (auto a = agentToolKey(tool); a.ok) {
    std::string key = a.key, name = a.name;
    if (!ev.ToolCallID.empty()) {
      // The first delta fixes the key for this call id and later ones reuse it, so updates and the
      // result reach the same member.
      auto& k = member_key_by_call_[ev.ToolCallID];
      if (!k.empty())
        key = k;
      else
        k = key;
      auto& n = member_name_by_call_[ev.ToolCallID];
      if (n.empty()) n = name;
      name = n;
    }
    sendMember({.Key = key, .Name = name, .Type = "op", .Content = "任务参数接收中"});
    return;
  }
  std::string key = toolKey(ev, nullptr, 0);
  // After a preparing event with id "c1" and index 0, a delta with only index 0 would give
  // "idx:0"; the table leads it back to "id:c1".
  if (ev.ToolCallIndex && ev.ToolCallID.empty()) {
    if (auto it = tool_key_by_index_.find(*ev.ToolCallIndex); it != tool_key_by_index_.end())
      key = it->second;
  }
  auto& flow = toolFlow(key, tool);
  flow.AgentName = ev.AgentName;
  flow.Status = "参数准备中";
  flow.Args += ev.Content;
  // The full arguments so far are sent each time, replacing the earlier text. While the name is
  // unknown they are only collected, so nothing is missing once it is known.
  if (!tool.empty()) sendTool(key, &flow, "op", flow.Args, false);
}

void printer::printToolCalls(Event ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    for (size_t i = 0; i < ev.ToolCalls.size(); ++i) {
      const auto& c = ev.ToolCalls[i];
      if (c.function.name.empty()) continue;
      sendMember({.Key = key,
                  .Name = name,
                  .Type = "tool_args",
                  .Content = c.function.arguments,
                  .ToolKey = toolKey(ev, &c, i),
                  .ToolName = displayName(c.function.name)});
    }
    return;
  }
  if (startMembers(ev, false)) return;
  if (holdForMembers(ev)) return;
  flushStream();
  for (size_t i = 0; i < ev.ToolCalls.size(); ++i) {
    const auto& c = ev.ToolCalls[i];
    const std::string& name = c.function.name;
    if (name == "continue_output") continue;
    if (!c.id.empty()) tool_name_by_id_[c.id] = name;
    std::string key = toolKey(ev, &c, i);
    // The call was first seen by index and now has an id. Its flow moves to the new key, unless
    // one is already there, because the result will be looked up by id.
    if (!c.id.empty() && c.index) {
      std::string by_index = fmt::format("idx:{}", *c.index);
      auto from = flows_.find(by_index);
      if (from != flows_.end() && !flows_.count(key)) {
        terminalToolFlow moved = std::move(from->second);
        moved.Key = key;
        flows_.erase(from);
        flows_[key] = std::move(moved);
      }
    }
    auto& flow = toolFlow(key, name);
    flow.AgentName = ev.AgentName;
    flow.Status = "已调用";
    if (!c.function.arguments.empty()) {
      // These arguments are complete, so they replace the pieces joined from deltas instead of
      // being added to them.
      flow.Args = c.function.arguments;
      sendTool(key, &flow, "op", c.function.arguments, false);
    }
  }
  if (!ev.ToolCalls.empty() && ev.ToolCalls.back().function.name != "continue_output")
    last_tool_name_ = ev.ToolCalls.back().function.name;
}

void printer::printResultChunk(const Event& ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    sendMember({.Key = key,
                .Name = name,
                .Type = "tool_result",
                .Content = ev.Content,
                .ToolKey = toolKey(ev, nullptr, 0),
                .ToolName = ev.ToolName,
                .Append = true});
    return;
  }
  // The chunks of an agent's result are not printed; they wait until the whole can be judged as an
  // error or a success.
  if (!ev.ToolCallID.empty() && member_key_by_call_.count(ev.ToolCallID)) {
    pending_member_results_[ev.ToolCallID] += ev.Content;
    return;
  }
  if (holdForMembers(ev)) return;
  std::string key = toolKey(ev, nullptr, 0);
  auto& flow = toolFlow(key, ev.ToolName);
  flow.AgentName = ev.AgentName;
  flow.Status = "执行中";
  // Result may still get the final text added, while Chunks keeps the streamed part by itself for
  // printToolFlow.
  flow.Result += ev.Content;
  flow.Chunks += ev.Content;
  flow.Streamed = true;
  sendTool(key, &flow, "content", ev.Content, true);
}

void printer::printResult(const Event& ev) {
  if (!ev.MemberCallID.empty()) {
    auto [key, name] = memberFromEvent(ev);
    if (!ev.Content.empty())
      sendMember({.Key = key,
                  .Name = name,
                  .Type = "tool_result",
                  .Content = ev.Content,
                  .ToolKey = toolKey(ev, nullptr, 0),
                  .ToolName = ev.ToolName});
    return;
  }
  std::string tool;
  if (auto it = tool_name_by_id_.find(ev.ToolCallID);
      !ev.ToolCallID.empty() && it != tool_name_by_id_.end())
    tool = it->second;
  // The name recorded under the id wins, then the event's own, then the last tool called.
  if (tool.empty()) tool = ev.ToolName;
  if (tool.empty()) tool = last_tool_name_;
  if (tool == "continue_output" || qlevent::IsInternalContinueContent(ev.Content)) return;
  if (auto a = agentToolKey(tool); a.ok) {
    std::string key = a.key, name = a.name;
    if (!ev.ToolCallID.empty()) {
      if (auto n = member_name_by_call_.find(ev.ToolCallID); n != member_name_by_call_.end())
        name = n->second;
      if (auto k = member_key_by_call_.find(ev.ToolCallID); k != member_key_by_call_.end())
        key = k->second;
    }
    if (isErrorContent(ev.Content))
      sendMember({.Key = key,
                  .Name = name,
                  .Type = "error",
                  .Content = ev.Content,
                  .ToolKey = toolKey(ev, nullptr, 0),
                  .ToolName = tool});
    else
      sendMember({.Key = key, .Name = name, .Type = "done"});
    // The mark has to be cleared before afterMemberEnd, which would otherwise still count this
    // member as running and keep the queue back.
    running_members_[key] = false;
    afterMemberEnd();
    return;
  }
  if (holdForMembers(ev)) return;
  flushStream();
  std::string key = toolKey(ev, nullptr, 0);
  auto& flow = toolFlow(key, tool);
  flow.AgentName = ev.AgentName;
  flow.Status = "已完成";
  if (!ev.Content.empty()) {
    flow.Final = ev.Content;
    // Avoids showing the same text twice: chunks "ab" with a final "ab" stay "ab", while a final
    // "xy" gives "abxy".
    if (flow.Result.empty())
      flow.Result = ev.Content;
    else if (!text::Contains(flow.Result, ev.Content))
      flow.Result += ev.Content;
  }
  // A copy, because finishToolsIfIdle may clear flows_ and leave the reference pointing at
  // nothing.
  terminalToolFlow done = flow;
  bool shown = sendTool(key, &done, "done", done.Streamed ? "" : done.Result, false);
  // Comes before the plain print, so that when no tool is left running the panel is closed before
  // text is written below it.
  finishToolsIfIdle();
  if (!shown) printToolFlow(done);
  flows_.erase(key);
}

void printer::printToolFlow(const terminalToolFlow& flow) {
  std::string name = flow.Name.empty() ? last_tool_name_ : flow.Name;
  std::string shown = displayName(name);
  if (shown.empty()) shown = name;
  std::string out = fmt::format("\n\33[1;35m[{}] 工具: \33[1m{}\33[0m \33[90m({})\33[0m\n",
                                oneLine(flow.AgentName), oneLine(shown), oneLine(flow.Status));
  if (!flow.Args.empty()) {
    // Control characters are replaced before the cut, so the limit of 240 applies to the text as
    // shown.
    std::string args = text::TruncateRunes(printable(flow.Args), 240);
    out += fmt::format("  参数: {}\n", args);
  }
  if (!flow.Result.empty()) {
    out += "  结果:\n";
    std::string formatted = FormatToolResultForPrint(name, flow.Result);
    // Chunks arrive trimmed one by one, so they and the final result can be
    // two forms of one whole, and their join neither: the summary comes
    // from the one that reads as the tool's result.
    for (const std::string* whole : {&flow.Final, &flow.Chunks}) {
      if (!formatted.empty() || !flow.Streamed) break;
      // A text equal to Result has already been tried above. The loop stops at the first summary;
      // if none comes, the plain result is printed.
      if (!whole->empty() && *whole != flow.Result)
        formatted = FormatToolResultForPrint(name, *whole);
    }
    out += formatted.empty() ? PlainResultText(flow.Result) : formatted;
  }
  out += "\n";
  direct(out);
}

// Handlers decide for themselves whether to hold the event, so replay() can pass queued ones
// through here again.
void printer::print(const Event& ev) {
  const std::string& type = ev.Type;
  bool member = !ev.MemberCallID.empty();
  if (type == qlevent::kEventMessage) {
    printMessage(ev);
  } else if (type == qlevent::kEventStreamChunk || type == qlevent::kEventReasoningChunk) {
    if (member) {
      auto [key, name] = memberFromEvent(ev);
      sendMember({.Key = key, .Name = name, .Type = "content", .Content = ev.Content});
      return;
    }
    if (holdForMembers(ev)) return;
    if (type == qlevent::kEventStreamChunk) {
      closeReasoning();
      if (ev.AgentName != stream_agent_) {
        // The buffer still belongs to the previous agent, so it is flushed before the new heading
        // is written.
        flushStream();
        stream_agent_ = ev.AgentName;
        header(ev);
        buf_.agent = ev.AgentName;
        buf_.path = ev.RunPath;
      }
      // Covers a buffer without an agent while the speaker is unchanged, a case the branch above
      // does not reach.
      if (buf_.agent.empty()) {
        buf_.agent = ev.AgentName;
        buf_.path = ev.RunPath;
      }
      buf_.AddChunk(ev.Content);
    } else {
      // Answer text gathered so far came before this reasoning and is written first.
      flushStream();
      if (ev.AgentName != stream_agent_) {
        stream_agent_ = ev.AgentName;
        header(ev);
      }
      openReasoning();
      writeChunk(ev.Content);
    }
  } else if (type == qlevent::kEventToolCallsPreparing) {
    printToolCallsPreparing(ev);
  } else if (type == qlevent::kEventToolCallsArgsDelta) {
    printArgsDelta(ev);
  } else if (type == qlevent::kEventToolCalls) {
    printToolCalls(ev);
  } else if (type == qlevent::kEventToolResultChunk) {
    printResultChunk(ev);
  } else if (type == qlevent::kEventToolResult) {
    printResult(ev);
  } else if (type == qlevent::kEventError) {
    if (member) {
      auto [key, name] = memberFromEvent(ev);
      sendMember({.Key = key, .Name = name, .Type = "error", .Content = ev.Error});
      running_members_[key] = false;
      afterMemberEnd();
      return;
    }
    if (holdForMembers(ev)) return;
    flushStream();
    std::string out = fmt::format("\n\33[1;31m✗ [{}] 错误:\33[0m\n  \33[31m{}\33[0m\n",
                                  oneLine(ev.AgentName), printable(ev.Error));
    // The suffix brings its own space, so a run path of "a/b" reads "路径: a/b".
    if (std::string suffix = runPathSuffix(ev); !suffix.empty())
      out += fmt::format("  路径:{}\n", oneLine(suffix));
    out += "\n";
    direct(out);
  } else if (type == qlevent::kEventAction) {
    if (holdForMembers(ev)) return;
    flushStream();
    if (ev.ActionType == "context_compress") {
      direct(fmt::format("\n\33[1;33m✓ [{}] {}\33[0m\n", oneLine(ev.AgentName),
                         printable(ev.Content)));
    } else if (ev.ActionType == "context_compress_start") {
      // No newline at the end: the line stays open, and the completion notice starts with one of
      // its own.
      direct(
          fmt::format("\n\33[1;33m~ [{}] {}\33[0m", oneLine(ev.AgentName), printable(ev.Content)));
    } else {
      std::string out = fmt::format("\n\33[1;34m▸ [{}] 动作: {}\33[0m\n", oneLine(ev.AgentName),
                                    oneLine(ev.ActionType));
      if (!ev.Content.empty()) out += fmt::format("  详情: {}\n", printable(ev.Content));
      direct(out);
    }
  } else {
    // Unknown types are shown with their text instead of being dropped, and they wait for members
    // like other events.
    if (holdForMembers(ev)) return;
    std::string out = fmt::format("\n\33[1;90m? 未知事件: {}\33[0m\n", oneLine(type));
    if (!ev.AgentName.empty()) out += fmt::format("  代理: {}\n", oneLine(ev.AgentName));
    if (!ev.Content.empty()) out += fmt::format("  内容: {}\n", printable(ev.Content));
    direct(out);
  }
}

// A function-local static is built on the first call, and the language makes that safe across
// threads.
std::mutex& processMutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold processMutex, since the printer does no locking of its own.
printer& processPrinter() {
  // Made on first use: no start-up path pays for it or prints through it.
  static printer p{PreviewOutput{}};
  return p;
}

}  // namespace

// Both functions share one printer, which lives until the last copy of either is gone. There is no
// lock, so the caller must not run them at the same time.
std::pair<PrintFunc, FlushFunc> NewPrintEvent(PreviewOutput out) {
  auto p = std::make_shared<printer>(std::move(out));
  return {[p](const Event& ev) { p->print(ev); }, [p] { p->flush(); }};
}

void PrintEvent(const Event& ev) {
  // Held for the whole event, so output from two threads cannot mix within one. The mutex is not
  // recursive: nothing reached from print() may call PrintEvent or FlushPrint.
  std::lock_guard lock(processMutex());
  processPrinter().print(ev);
}

void FlushPrint() {
  std::lock_guard lock(processMutex());
  processPrinter().flush();
}

}  // namespace vantrel::tui
