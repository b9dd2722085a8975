/*
 * Turns run events into JSON for the client and reduces interrupts and the user's answers to short
 * texts. The event conversion leaves out most fields that hold nothing, so a reader has to take a
 * missing key as empty, zero, false or not set. The interrupt functions look only at root causes,
 * and the answer functions test the type of each value they read and fall back when it does not
 * fit. The functions keep no state between calls.
 */
#include "turn/events.h"

#include "agenttool/display.h"
#include "common/text.h"

namespace vantrel::turn {

json convertEventToMap(const qlevent::Event& ev) {
  json m = json::object();
  m["type"] = ev.Type;
  m["agent_name"] = ev.AgentName;
  // Type and agent name are written even when empty; other strings go through this helper, which
  // drops empty ones.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  put("event_id", ev.EventID);
  if (ev.Sequence != 0) m["sequence"] = ev.Sequence;
  put("created_at", ev.CreatedAt);
  put("phase", ev.Phase);
  if (ev.IsPartial) m["is_partial"] = true;
  if (ev.IsFinal) m["is_final"] = true;
  // Chunk 0 is a valid index, so its value cannot show whether it was set; the stream ID decides
  // for both keys.
  if (!ev.StreamID.empty()) {
    m["stream_id"] = ev.StreamID;
    m["chunk_index"] = ev.ChunkIndex;
  }
  put("content_kind", ev.ContentKind);
  put("run_path", ev.RunPath);
  put("content", ev.Content);
  put("reasoning_content", ev.ReasoningContent);
  if (!ev.ToolCalls.empty()) {
    json calls = json::array();
    for (const auto& tc : ev.ToolCalls) {
      auto d = agenttool::FormatToolDisplay(tc.function.name);
      json c = json::object();
      c["name"] = tc.function.name;
      c["display_name"] = d.DisplayName.empty() ? tc.function.name : d.DisplayName;
      // Any kind other than "agent" becomes "tool", so the client meets only these two values.
      c["kind"] = d.Kind == "agent" ? "agent" : "tool";
      if (!tc.id.empty()) c["id"] = tc.id;
      // Refs are looked up by index, so a call without an index gets no ref, even if the map has
      // an entry for 0.
      if (tc.index) {
        c["index"] = *tc.index;
        if (auto it = ev.ToolCallRefs.find(*tc.index);
            it != ev.ToolCallRefs.end() && !it->second.empty()) {
          c["ref"] = it->second;
        }
      }
      if (!d.Target.empty()) c["target"] = d.Target;
      if (!tc.function.arguments.empty()) c["arguments"] = tc.function.arguments;
      calls.push_back(std::move(c));
    }
    m["tool_calls"] = std::move(calls);
  }
  put("action_type", ev.ActionType);
  put("tool_call_id", ev.ToolCallID);
  put("tool_call_ref", ev.ToolCallRef);
  put("tool_name", ev.ToolName);
  // The index is optional, so a set 0 is written and only an unset one is left out.
  if (ev.ToolCallIndex) m["tool_call_index"] = *ev.ToolCallIndex;
  if (ev.IsMemberEvent) m["is_member_event"] = true;
  put("member_call_id", ev.MemberCallID);
  put("member_tool_name", ev.MemberToolName);
  put("member_name", ev.MemberName);
  if (ev.MemberOrder) m["member_order"] = *ev.MemberOrder;
  put("parent_tool_call_id", ev.ParentToolCallID);
  put("parent_tool_name", ev.ParentToolName);
  put("detail", ev.Detail);
  put("error", ev.Error);
  return m;
}

json turnNotice(std::string_view type, const std::string& session_id) {
  return json{{"type", type}, {"session_id", session_id}};
}

// A cancelled context counts as closed whatever the error says. Otherwise the decision rests on
// the wording of the message.
bool isConnectionClosed(const Context& ctx, const Error& err) {
  if (ctx.Err()) return true;
  const std::string msg = err.Message();
  return text::Contains(msg, "closed network connection") || text::Contains(msg, "broken pipe") ||
         text::Contains(msg, "connection reset");
}

// Returns the first root cause that carries a question; root causes with another kind of info are
// passed over.
std::optional<tools::ask::AskInfo> extractAskInfo(const std::vector<ak::InterruptPoint>& points) {
  for (const auto& p : points) {
    if (!p.is_root_cause) continue;
    if (auto info = p.info.Get<tools::ask::AskInfo>()) return *info;
  }
  return std::nullopt;
}

std::string extractInterruptMessage(const std::vector<ak::InterruptPoint>& points) {
  std::vector<std::string> texts;
  for (const auto& p : points) {
    if (!p.is_root_cause || !p.info.has_value()) continue;
    texts.push_back(p.info.Text());
  }
  // Reached when there are no points, no root causes, or only root causes without info.
  if (texts.empty()) return "需要审批";
  return text::Join(texts, "\n");
}

// Reads only the first answer in key order. A value that is not a number, or lies outside 0 to 3,
// gives an empty text.
std::string approvalDecisionText(const std::map<std::string, ak::AnyValue>& answers) {
  if (answers.empty()) return "";
  auto v = answers.begin()->second.AsInt();
  if (!v) return "";
  switch (*v) {
    case 0:
      return "已拒绝";
    case 1:
      return "已允许（一次）";
    case 2:
      return "已允许（该项）";
    case 3:
      return "已全部允许";
    default:
      return "";
  }
}

// The first answer in key order that holds an ask response decides the text, even when its fields
// are empty. If none does, all answers are listed by key, as in "map[i1:1 i2:1]"; no answers give
// "map[]".
std::string askResponseText(const std::map<std::string, ak::AnyValue>& answers) {
  for (const auto& [id, v] : answers) {
    auto r = v.Get<tools::ask::AskResponse>();
    if (!r) continue;
    std::vector<std::string> parts;
    if (!r->selected.empty()) parts.push_back(text::Join(r->selected, ", "));
    if (!r->free_text.empty()) parts.push_back(r->free_text);
    return parts.empty() ? "已回答" : text::Join(parts, " | ");
  }
  std::vector<std::string> items;
  for (const auto& [id, v] : answers) items.push_back(id + ":" + v.Text());
  return "map[" + text::Join(items, " ") + "]";
}

}  // namespace vantrel::turn
