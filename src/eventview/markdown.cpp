/*
 * Turns the events of a run into one Markdown transcript. A callback appends each event to a
 * shared state under a lock, a second function returns the trimmed text, and an optional mark lets
 * the caller cut the transcript back to an earlier end. Tool results arrive as JSON and are
 * condensed to quoted lines; one that does not have the expected shape adds nothing. Calls have to
 * come before their results, because a result is formatted by the tool name remembered from its
 * call.
 */
#include "eventview/markdown.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agenttool/display.h"
#include "common/json.h"
#include "common/text.h"

namespace vantrel::eventview {
namespace {

// Calls to this tool are kept out of the transcript and out of the remembered tool names.
constexpr std::string_view kContinueTool = "continue_output";
// This limit and the next count runes, not bytes, so a cut never splits a multi-byte character.
constexpr size_t kArgsLimit = 100;
constexpr size_t kSummaryLimit = 100;
constexpr size_t kSearchShown = 5;

// Reads an optional text field the way a typed decoder would: absent or null
// gives "", any other non-text value makes the whole decode fail.
bool textField(const json& obj, const char* key, std::string& out) {
  // An absent or null field leaves the output as it was, so callers pass a string that is still
  // empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Valid JSON that is not an object, such as a list or a number, is turned away like broken JSON.
std::optional<json> decodeObject(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Everything is decoded before any text is built, so one malformed entry drops the whole result
// instead of leaving half a list.
std::string formatSearchResultMarkdown(std::string_view result) {
  auto obj = decodeObject(result);
  if (!obj) return "";
  std::string message;
  if (!textField(*obj, "message", message)) return "";
  struct Item {
    std::string title, url, summary;
  };
  std::vector<Item> items;
  if (auto it = obj->find("results"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) return "";
    for (const auto& r : *it) {
      if (r.is_null()) {
        // A null entry becomes an empty item and keeps its place, so the numbering and the count
        // of hidden results still match the input.
        items.emplace_back();
        continue;
      }
      if (!r.is_object()) return "";
      Item item;
      if (!textField(r, "title", item.title) || !textField(r, "url", item.url) ||
          !textField(r, "summary", item.summary)) {
        return "";
      }
      items.push_back(std::move(item));
    }
  }
  std::string out;
  if (!message.empty()) out += fmt::format("\n\n> ✓ {}", message);
  for (size_t i = 0; i < items.size() && i < kSearchShown; ++i) {
    const Item& item = items[i];
    // The bare > line separates paragraphs while staying inside the same block quote.
    out += fmt::format("\n>\n> {}. **{}**", i + 1, item.title);
    if (!item.url.empty()) out += fmt::format(" <{}>", item.url);
    if (!item.summary.empty()) {
      // A line break in the summary would step out of the quoted line, so breaks become spaces
      // before the text is cut.
      out += fmt::format("\n>    {}",
                         text::TruncateRunes(text::ReplaceAll(item.summary, "\n", " "), kSummaryLimit));
    }
  }
  // With 8 results, 5 are listed and this line reports the other 3.
  if (items.size() > kSearchShown) {
    out += fmt::format("\n>\n> _...还有 {} 条结果_", items.size() - kSearchShown);
  }
  return out;
}

// Here a missing, null or empty results list gives no text at all, whereas a search result can
// still show its message.
std::string formatDispatchResultMarkdown(std::string_view result) {
  auto obj = decodeObject(result);
  if (!obj) return "";
  auto it = obj->find("results");
  if (it == obj->end() || !it->is_array() || it->empty()) return "";
  struct Task {
    int64_t index = 0;
    std::string description, status, error;
    size_t operations = 0;
  };
  std::vector<Task> tasks;
  for (const auto& r : *it) {
    Task t;
    // A null entry stands as a task with index 0 and no status, which counts as failed below.
    if (r.is_null()) {
      tasks.push_back(t);
      continue;
    }
    if (!r.is_object()) return "";
    if (auto idx = r.find("task_index"); idx != r.end() && !idx->is_null()) {
      // A number held as floating point is refused too, and the whole result with it.
      if (!idx->is_number_integer()) return "";
      t.index = idx->get<int64_t>();
    }
    if (!textField(r, "description", t.description) || !textField(r, "status", t.status) ||
        !textField(r, "error", t.error)) {
      return "";
    }
    // Only the number of operations is shown, yet each one must be text or null for the result to
    // be accepted.
    if (auto ops = r.find("operations"); ops != r.end() && !ops->is_null()) {
      if (!ops->is_array()) return "";
      for (const auto& op : *ops) {
        if (!op.is_string() && !op.is_null()) return "";
      }
      t.operations = ops->size();
    }
    tasks.push_back(std::move(t));
  }
  size_t ok = 0;
  // The comparison adds 0 or 1. Any status other than success, an empty one included, counts as
  // failed: 3 tasks with 2 successes read as 2 and 1.
  for (const auto& t : tasks) ok += t.status == "success";
  std::string out = fmt::format("\n\n> **分发完成**: {} 成功, {} 失败\n", ok, tasks.size() - ok);
  for (const auto& t : tasks) {
    out += fmt::format("> {} [{}] {}", t.status == "success" ? "✓" : "✗", t.index, t.description);
    if (!t.error.empty()) out += fmt::format(" — {}", t.error);
    if (t.operations > 0) out += fmt::format(" ({} 项操作)", t.operations);
    out += "\n";
  }
  return out;
}

std::string formatToolResultMarkdown(std::string_view result, std::string_view tool) {
  if (tool == "search") return formatSearchResultMarkdown(result);
  if (tool == "dispatch_tasks") return formatDispatchResultMarkdown(result);
  auto obj = decodeObject(result);
  // No tool writes an empty error_message: a success leaves it out.
  if (!obj || !obj->contains("message")) return "";
  std::string message, error_message;
  if (!textField(*obj, "message", message) || !textField(*obj, "error_message", error_message)) {
    return "";
  }
  // An error wins over a message when both are filled in.
  if (!error_message.empty()) return fmt::format("\n\n> ✗ {}", error_message);
  if (!message.empty()) return fmt::format("\n\n> ✓ {}", message);
  return "";
}

// Owned jointly by the callback, the result function and any marks, so it lives until the last of
// them is gone.
struct State {
  std::mutex mu;  // the run serialises its events already; this guards the result read
  std::string transcript;
  // The agent whose heading is in force. Empty means the next text from a named agent gets a new
  // heading, even if the same agent goes on.
  std::string last_agent;
  std::string last_tool;
  // Tool names by call id, for results that arrive later or out of order.
  std::map<std::string, std::string> tool_names;
  // Set while the transcript ends in streamed text that has no closing line break yet.
  bool stream_open = false;

  void closeStream() {
    if (stream_open) {
      transcript += "\n";
      stream_open = false;
    }
  }

  void header(const std::string& agent) {
    last_agent = agent;
    transcript += fmt::format("\n\n**[{}]**\n\n", agent);
  }

  // The caller must hold the mutex. Event types not handled here leave the state untouched.
  void add(const qlevent::Event& ev) {
    const std::string& type = ev.Type;
    if (type == qlevent::kEventMessage) {
      if (ev.Content.empty()) return;
      closeStream();
      if (ev.AgentName != last_agent) header(ev.AgentName);
      transcript += ev.Content;
    } else if (type == qlevent::kEventStreamChunk) {
      // Chunks from the same agent join directly into running text; a change of agent ends the
      // line first and starts a new heading.
      if (ev.AgentName != last_agent) {
        closeStream();
        header(ev.AgentName);
      }
      transcript += ev.Content;
      stream_open = true;
    } else if (type == qlevent::kEventAction) {
      if (ev.ActionType != qlevent::kActionTransfer) return;
      closeStream();
      transcript += fmt::format("\n\n> **[{}]** → {}", ev.AgentName, ev.Content);
      // Quoted lines now follow the agent's text, so the next text needs a heading to stand apart
      // from them.
      last_agent.clear();
    } else if (type == qlevent::kEventError) {
      closeStream();
      transcript += fmt::format("\n\n**错误 [{}]**: {}", ev.AgentName, ev.Error);
    } else if (type == qlevent::kEventToolCalls) {
      closeStream();
      for (size_t i = 0; i < ev.ToolCalls.size(); ++i) {
        const auto& call = ev.ToolCalls[i];
        const std::string& name = call.function.name;
        if (name == kContinueTool) continue;
        if (!call.id.empty()) tool_names[call.id] = name;
        // The last call of a batch is the fallback for a result whose id is not known.
        if (i + 1 == ev.ToolCalls.size()) last_tool = name;
        std::string shown = agenttool::FormatToolDisplay(name).DisplayName;
        if (call.function.arguments.empty()) {
          transcript += fmt::format("\n\n> **[{}]** 调用: `{}`", ev.AgentName, shown);
        } else {
          transcript += fmt::format("\n\n> **[{}]** 调用: `{}`\n> 参数: `{}`", ev.AgentName, shown,
                                    text::TruncateRunes(call.function.arguments, kArgsLimit));
        }
      }
      last_agent.clear();
    } else if (type == qlevent::kEventToolCallsPreparing) {
      // Writes nothing to the transcript and only notes names early. A name may still be empty at
      // this stage and is then skipped.
      for (const auto& call : ev.ToolCalls) {
        const std::string& name = call.function.name;
        if (name.empty() || name == kContinueTool) continue;
        last_tool = name;
        if (!call.id.empty()) tool_names[call.id] = name;
      }
    } else if (type == qlevent::kEventToolResult) {
      if (!ev.Content.empty() && !qlevent::IsInternalContinueContent(ev.Content)) {
        // The id decides when it is known, since several calls may be pending at once; otherwise
        // the most recent tool name is used.
        auto known = tool_names.find(ev.ToolCallID);
        const std::string& tool = known != tool_names.end() ? known->second : last_tool;
        transcript += formatToolResultMarkdown(ev.Content, tool);
      }
      last_agent.clear();
    }
  }
};

}  // namespace

std::pair<qlevent::EventCallback, std::function<std::string()>> NewMarkdownCollector() {
  return NewMarkdownCollector(nullptr);
}

std::pair<qlevent::EventCallback, std::function<std::string()>> NewMarkdownCollector(
    std::function<std::function<void()>(const qlevent::Event& like)>* reply_mark) {
  auto state = std::make_shared<State>();
  if (reply_mark) {
    // Only the transcript's end moves while a reply streams.
    *reply_mark = [state](const qlevent::Event&) -> std::function<void()> {
      std::lock_guard lock(state->mu);
      // Size, agent, tool and stream flag are copied when the mark is taken. Running the returned
      // function puts those four back and drops the text added since.
      return [state, size = state->transcript.size(), agent = state->last_agent,
              tool = state->last_tool, open = state->stream_open] {
        std::lock_guard lock(state->mu);
        // A transcript already shorter than the mark was cut by an earlier one, and resizing would
        // pad it with null characters.
        if (state->transcript.size() < size) return;
        state->transcript.resize(size);
        state->last_agent = agent;
        state->last_tool = tool;
        state->stream_open = open;
      };
    };
  }
  qlevent::EventCallback sink = [state](const qlevent::Event& ev) -> Status {
    std::lock_guard lock(state->mu);
    state->add(ev);
    return Ok();
  };
  std::function<std::string()> result = [state]() {
    std::lock_guard lock(state->mu);
    if (state->stream_open) state->transcript += "\n";
    // The copy is made while the lock is held, so later events cannot change the returned text.
    return std::string(text::TrimSpace(state->transcript));
  };
  return {std::move(sink), std::move(result)};
}

}  // namespace vantrel::eventview
