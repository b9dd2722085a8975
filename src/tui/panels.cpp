/*
 * Turns streams of tool-call and team-member updates into live text on a terminal. An update
 * passes through Send, which cleans its texts, folds it into a model and redraws, all under the
 * panel's mutex. The models keep their entries in a vector with a map from key to position, so the
 * two must change together. Rendering is a pure function of the model and the width, and the
 * shared redraw step compares the new view with the last one to decide what to erase and print.
 * Finish ends a panel, and the Send after it starts with an empty model.
 */
#include "tui/panels.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "platform/term/term.h"

namespace vantrel::tui {

namespace term = platform::term;

namespace {

constexpr int kGreen = 2, kRed = 1, kYellow = 3, kGrey = 8;
constexpr size_t kChainTools = 6;

std::string paint(int fg, std::string_view s) { return term::Style{.fg = fg}.Render(s); }

bool isBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A text from the model or a tool, unable to steer the terminal.
std::string panelText(std::string_view s) { return term::ReplaceControl(s); }

// A field shown on one screen line: line breaks and tabs would forge lines or
// columns of their own, so they become blanks.
// Values decoded from JSON arguments may hold control characters again.
std::string flat(std::string_view s) {
  std::string out = term::ReplaceControl(s);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A value that gives a text: a non-blank text, a number or a boolean.
std::string summaryValue(const json& v) {
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return "";
}

// The order of keys decides, not the order within the object. A key holding a blank text or
// something other than a string is passed over, so {"error": {}, "message": "x"} gives "x" for the
// keys error, message.
std::string firstText(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) {
      std::string t = trimmed(it->get_ref<const std::string&>());
      if (!t.empty()) return t;
    }
  }
  return "";
}

// Lines of an item list, the last ones first, until more than max_rows
// screen rows are filled (0: all of them); returned in order.
template <class Render>
std::string tailLines(size_t count, int width, int max_rows, Render render) {
  std::vector<std::string> lines;
  int rows = 0;
  for (size_t i = count; i > 0; --i) {
    std::string l = render(i - 1);
    rows += RenderedScreenLines(l, width);
    lines.push_back(std::move(l));
    // Tested after the item is added, so the result may be taller than max_rows: with 23 rows and
    // one-row items, 24 items are laid out. redraw cuts the surplus, which lets a tall item at the
    // top show its lower part.
    if (max_rows > 0 && rows > max_rows) break;
  }
  std::string out;
  // Items were collected from last to first, hence the reverse walk. They join without a separator
  // because each rendered item brings its own newline.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  return out;
}

// ToolLabel over an argument summary made earlier.
std::string labelOf(std::string_view name, const std::string& summary, int columns) {
  std::string n = trimmed(name);
  if (n.empty()) n = "tool";
  std::string label = summary.empty() ? n : fmt::format("{}({})", n, summary);
  // Flattened before cutting, so that the width is measured on the text really shown. The summary
  // may hold line breaks decoded from JSON escapes.
  return TruncateVisible(flat(label), columns);
}

std::string renderItem(const ToolItem& it, int width) {
  // A recorded error outranks the status, so an item that failed with a text still shows as failed
  // when a "done" follows.
  std::string state = it.error.empty() ? it.status : "失败";
  std::string mark;
  if (state == "失败")
    mark = paint(kRed, "✗");
  else if (state == "已完成")
    mark = paint(kGreen, "✓");
  else if (state == "已调用" || state == "执行中")
    mark = paint(kYellow, "◐");
  else
    mark = paint(kGrey, "○");
  // Columns left for the label. At width 80 with a state 6 columns wide this is 76 - 6 - 6 = 64.
  // Widths up to 40 all count as 36.
  int room = (width <= 40 ? 36 : width - 4) - term::StringWidth(state) - 6;
  room = std::max(room, 12);
  return fmt::format("{} {}  {}\n", mark, labelOf(it.name, it.summary, room), paint(kGrey, state));
}

int statusColour(std::string_view status) {
  if (status == "done") return kGreen;
  if (status == "error") return kRed;
  if (status == "running") return kYellow;
  return kGrey;
}

std::string treeLabel(const MemberToolFlow& t, int columns) {
  std::string name = trimmed(t.name);
  if (name.empty()) name = trimmed(t.key);
  if (name.empty()) name = "tool";
  name = flat(name);
  std::string summary = flat(t.summary);
  if (summary.empty()) return TruncateVisible(name, columns);
  // Only the summary is cut here; the name stays whole. With 68 columns and a name of 6, the
  // summary gets 68 - 6 - 2 = 60, and it keeps at least 8 however long the name is.
  int left = std::max(columns - term::StringWidth(name) - 2, 8);
  return name + ": " + TruncateVisible(summary, left);
}

std::vector<std::string> chainLines(const std::vector<MemberToolFlow>& tools, int inner) {
  if (tools.empty()) return {"  工具链: 等待工具"};
  std::vector<std::string> out = {"  工具链:"};
  size_t first = 0;
  if (tools.size() > kChainTools) {
    // Keeps the newest tools: with 9 of them first is 3, the note reports 3 left out, and entries
    // 3 to 8 are drawn.
    first = tools.size() - kChainTools;
    out.push_back(fmt::format("  │  ... 省略 {} 个较早工具", first));
  }
  int columns = std::max(inner - 8, 16);
  for (size_t i = first; i < tools.size(); ++i) {
    const auto& t = tools[i];
    std::string label = treeLabel(t, columns);
    if (t.status == "失败") {
      // Collapsed first, so an error of several lines stays on its branch of the tree. The reason
      // gets what the label leaves of the line, but at least 8 columns.
      std::string err = CollapseSpaces(t.error.empty() ? "未返回错误原因" : t.error);
      int room = std::max(inner - term::StringWidth(label) - 14, 8);
      label = "✗ " + label + " · " + TruncateVisible(flat(err), room);
    }
    out.push_back(fmt::format("  {} {}", i + 1 == tools.size() ? "└─" : "├─", label));
  }
  return out;
}

std::string renderCard(const MemberCard& c, int width) {
  // Below 40 columns the card is laid out as for 80 and its lines wrap. redraw still counts rows
  // with the real width. At 80 columns inner is 76.
  int card = width < 40 ? 80 : width;
  int inner = std::max(card - 4, 20);
  std::string mark = c.status == "done"      ? "✓"
                     : c.status == "error"   ? "✗"
                     : c.status == "running" ? "◐"
                     : c.status == "waiting" ? "○"
                                             : "?";
  std::string state;
  if (c.status == "error") {
    state = "失败";
  } else if (c.status == "waiting") {
    state = "等待中";
  } else if (c.status == "done") {
    state = c.tools.empty() ? "完成" : fmt::format("完成 · 工具 {}", c.tools.size());
  } else {
    state = "运行中";
    // Names the newest tool that has not ended. Older ones still at work appear only in the chain
    // below.
    for (auto it = c.tools.rbegin(); it != c.tools.rend(); ++it) {
      if (it->status == "已完成" || it->status == "失败") continue;
      state += " · " + labelOf(it->name.empty() ? it->key : it->name, it->summary, 32);
      if (!it->status.empty()) state += " " + it->status;
      break;
    }
  }
  std::string out = fmt::format("{} {}  {}\n", paint(statusColour(c.status), mark),
                                TruncateVisible(flat(c.name), 16), paint(kGrey, state));
  std::string task = c.task;
  // Without a recorded task the newest non-blank operation stands in. This also covers a card
  // merged by a rename, which receives the other card's operations but not its task.
  if (task.empty()) {
    for (auto it = c.operations.rbegin(); it != c.operations.rend(); ++it) {
      std::string op = CollapseSpaces(*it);
      if (op.empty()) continue;
      if (text::StartsWith(op, "任务: ")) op = op.substr(std::string_view("任务: ").size());
      task = op;
      break;
    }
  }
  if (task.empty()) task = "任务准备中";
  out += paint(kGrey, "  目标: " + TruncateVisible(flat(task), inner - 8)) + "\n";
  if (c.status == "error") {
    std::string why = CollapseSpaces(c.errorText.empty() ? "未返回错误原因" : c.errorText);
    out += paint(kRed, "  原因: " + TruncateVisible(flat(why), inner - 8)) + "\n";
  }
  auto chain = chainLines(c.tools, inner);
  // The newlines stay outside the coloured pieces, and none follows the last line:
  // MemberModel::View adds it.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += '\n';
    out += paint(kGrey, chain[i]);
  }
  return out;
}

int measuredWidth(const PreviewOutput& out) {
  int w = out.width ? out.width() : 80;
  return w < 1 ? 80 : w;
}

// The redraw both panels share: the view (its last rows - 1 rows when it is
// taller than the screen), the previous print erased row by row first.
void redraw(const PreviewOutput& out, int width, std::string view, int& last_lines,
            std::string& last_view) {
  // A height of 0 means unknown and turns the cut off. One row is held back because the view ends
  // in a newline and the cursor rests on the row below; a view filling the screen would scroll its
  // top row out of reach of the erase.
  int height = out.height ? out.height() : 0;
  if (height > 1 && RenderedScreenLines(view, width) > height - 1)
    view = LastScreenRows(view, width, height - 1);
  // An unchanged view is not printed again, which spares the terminal an erase and rewrite for
  // updates that alter nothing visible.
  if (view == last_view) return;
  std::string text;
  // The old view is measured again with the current width, since a resize may have wrapped it
  // differently. last_lines only tells whether there is anything to erase.
  if (last_lines > 0) text = EraseRows(RenderedScreenLines(last_view, width));
  text += view;
  out.direct(text);
  last_lines = RenderedScreenLines(view, width);
  last_view = std::move(view);
}

// Must agree with the cut in redraw. A height of 24 gives 23; an unknown height or a single row
// gives 0, which View reads as no limit.
int maxRows(const PreviewOutput& out) {
  int height = out.height ? out.height() : 0;
  return height > 1 ? height - 1 : 0;
}

}  // namespace

std::string CollapseSpaces(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlankChar(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlankChar(s[i])) ++i;
    if (i > start) {
      // The blank goes in before a word, never after one, so trailing white space leaves nothing
      // behind: "  a \n b " becomes "a b".
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string ToolArgsSummary(std::string_view arguments) {
  std::string t = trimmed(arguments);
  if (t.empty()) return t;
  // Arguments that arrive in pieces do not parse until they are complete. Until then, and for an
  // object without a usable value, the collapsed raw text serves as the summary.
  if (auto parsed = ParseJSON(t); parsed && parsed->is_object()) {
    static const char* const kFirst[] = {"query",   "url",  "path",   "file_path",
                                         "request", "task", "command"};
    // The order of this list sets the priority: {"limit": 5, "path": "a.txt"} gives "a.txt".
    // Without a usable value here the remaining keys are tried, so {"limit": 5} gives "5".
    for (const char* k : kFirst) {
      auto it = parsed->find(k);
      if (it == parsed->end()) continue;
      if (std::string v = summaryValue(*it); !v.empty()) return v;
    }
    for (const auto& [k, v] : parsed->items()) {
      if (std::find(std::begin(kFirst), std::end(kFirst), k) != std::end(kFirst)) continue;
      if (std::string s = summaryValue(v); !s.empty()) return s;
    }
  }
  return CollapseSpaces(t);
}

std::string ToolLabel(std::string_view name, std::string_view arguments, int columns) {
  return labelOf(name, ToolArgsSummary(arguments), columns);
}

std::string MemberTaskFromOperation(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (text::StartsWith(t, "任务:")) t = text::TrimSpace(t.substr(std::string_view("任务:").size()));
  // These placeholders name no task. The "" returned for them makes ApplyEvent keep the task it
  // already has.
  if (t.empty() || t == "任务准备中" || t == "任务已分配" || t == "任务参数接收中") return "";
  if (auto parsed = ParseJSON(t); parsed && parsed->is_object())
    return firstText(*parsed, {"request", "task", "prompt", "query", "goal"});
  // Text that opens like JSON but did not parse as an object, such as half-received arguments or
  // an array, is not shown as a task. front() needs the emptiness test above.
  if (t.front() == '{' || t.front() == '[') return "";
  return std::string(t);
}

std::string ErrorSummary(std::string_view text) {
  // Collapsing comes before parsing, so the fallback is already a single line. A text taken out of
  // the JSON may hold line breaks again, which the card renderers flatten.
  std::string c = CollapseSpaces(text);
  if (c.empty()) return c;
  if (auto parsed = ParseJSON(c); parsed && parsed->is_object()) {
    std::string s = firstText(*parsed, {"error", "message", "reason", "ErrorMessage"});
    if (!s.empty()) return s;
  }
  return c;
}

bool IsErrorSummary(std::string_view text) {
  if (text::Contains(text, "执行出错") || text::Contains(text, "失败")) return true;
  // Lowered so that "Error" and "FAILED" match too. MemberModel uses this test to tell a failed
  // tool result from a good one, as the event has no flag for it.
  std::string lower = text::ToLower(text);
  return text::Contains(lower, "error") || text::Contains(lower, "failed");
}

void ToolModel::ApplyEvent(const std::string& key, const std::string& name, std::string_view kind,
                           const std::string& text, bool append) {
  if (key.empty()) return;
  // The position is taken before the push, so it is the one the new item will get. Items are never
  // removed from this model, which keeps stored positions valid.
  auto [it, added] = indexes.try_emplace(key, items.size());
  if (added) items.push_back({.key = key, .name = name.empty() ? key : name, .status = "准备参数"});
  ToolItem& item = items[it->second];
  if (!name.empty()) item.name = name;
  auto put = [&](std::string& field) {
    if (append)
      field += text;
    else
      field = text;
  };
  if (kind == "start") {
    item.status = "准备参数";
  } else if (kind == "args") {
    item.status = "已调用";
    put(item.args);
    // Summarised from all the arguments so far, not from the new piece, which alone would seldom
    // parse.
    item.summary = ToolArgsSummary(item.args);
  } else if (kind == "result") {
    item.status = "执行中";
    put(item.result);
  } else if (kind == "done") {
    item.status = "已完成";
    // A "done" without text must leave the result alone: with append false, put would otherwise
    // wipe it.
    if (!text.empty()) put(item.result);
  } else if (kind == "error") {
    item.status = "失败";
    item.error = text;
  }
}

std::string ToolModel::View(int max_rows) const {
  if (items.empty()) return paint(kGrey, "等待工具调用...") + "\n";
  return tailLines(items.size(), width, max_rows,
                   [&](size_t i) { return renderItem(items[i], width); });
}

MemberToolFlow& MemberCard::EnsureTool(const std::string& tool_key, const std::string& tool_name) {
  std::string key = tool_key;
  if (key.empty()) key = tool_name;
  // Without key and name the tool is numbered by position, "tool:3" after two others, so every
  // such event makes a new entry.
  if (key.empty()) key = fmt::format("tool:{}", tools.size() + 1);
  std::string name = tool_name.empty() ? key : tool_name;
  if (auto it = toolIndex.find(key); it != toolIndex.end()) {
    tools[it->second].name = name;
    return tools[it->second];
  }
  toolIndex[key] = tools.size();
  tools.push_back({.key = key, .name = name, .status = "参数准备中"});
  // The reference lasts only until the next tool is added, as the vector may then move its
  // elements.
  return tools.back();
}

void MemberModel::ApplyEvent(const MemberEvent& ev) {
  if (ev.Key.empty()) return;
  if (ev.Type == "rename" && !ev.NewKey.empty()) {
    auto src = indexes.find(ev.Key);
    // Renaming an unknown member does nothing; it must not create a card.
    if (src == indexes.end()) return;
    size_t from = src->second;
    auto dst = indexes.find(ev.NewKey);
    // The new key is free, so the card keeps its place and only its key moves. from was copied out
    // beforehand because erasing src ends the iterator.
    if (dst == indexes.end()) {
      members[from].key = ev.NewKey;
      if (!ev.Name.empty()) members[from].name = ev.Name;
      indexes.erase(src);
      indexes[ev.NewKey] = from;
      return;
    }
    // Both keys lead to the same card. Going on would merge it into itself and then delete it.
    if (dst->second == from) return;
    MemberCard& s = members[from];
    MemberCard& t = members[dst->second];
    if (!ev.Name.empty()) t.name = ev.Name;
    // A waiting target takes any status, an error always carries over, and "done" replaces
    // "running" but not "error". A running source leaves a target that is done as it is.
    if (t.status == "waiting" || s.status == "error" || (s.status == "done" && t.status != "error"))
      t.status = s.status;
    t.operations.insert(t.operations.end(), s.operations.begin(), s.operations.end());
    for (const auto& tool : s.tools) {
      // Tools with the same key become one entry, with the source's arguments and results added
      // behind the target's. Source and target are different cards here, so adding to one does not
      // disturb the loop over the other.
      MemberToolFlow& into = t.EnsureTool(tool.key, tool.name);
      into.status = tool.status;
      into.error = tool.error;
      into.args += tool.args;
      into.summary = ToolArgsSummary(into.args);
      into.result += tool.result;
    }
    if (!s.content.empty()) t.content += s.content;
    if (t.errorText.empty()) t.errorText = s.errorText;
    indexes.erase(src);
    // Ends the use of s and t, since erasing shifts the cards. Every position above the gap then
    // drops by one: after removing card 1, an entry for card 2 must read 1.
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(from));
    for (auto& [k, pos] : indexes)
      if (pos > from) --pos;
    return;
  }
  auto [it, added] = indexes.try_emplace(ev.Key, members.size());
  if (added)
    members.push_back(
        {.key = ev.Key, .name = ev.Name.empty() ? ev.Key : ev.Name, .status = "waiting"});
  MemberCard& c = members[it->second];
  if (!ev.Name.empty()) c.name = ev.Name;
  auto put = [&](std::string& field) {
    if (ev.Append)
      field += ev.Content;
    else
      field = ev.Content;
  };
  if (ev.Type == "start") {
    c.status = "running";
  } else if (ev.Type == "op") {
    if (!ev.Content.empty()) {
      c.operations.push_back(ev.Content);
      // Every operation is kept, but the task changes only when the text names one.
      if (std::string task = MemberTaskFromOperation(ev.Content); !task.empty()) c.task = task;
    }
  } else if (ev.Type == "content") {
    c.content += ev.Content;
  } else if (ev.Type == "done") {
    c.status = "done";
    c.content += ev.Content;
  } else if (ev.Type == "error") {
    c.status = "error";
    c.errorText = ErrorSummary(ev.Content);
    if (c.errorText.empty()) c.errorText = "未返回错误原因";
    // An error that names a tool marks that tool as failed along with the member.
    if (!ev.ToolKey.empty() || !ev.ToolName.empty()) {
      MemberToolFlow& t = c.EnsureTool(ev.ToolKey, ev.ToolName);
      t.status = "失败";
      t.error = c.errorText;
    }
    if (!c.content.empty()) c.content += '\n';
    c.content += "错误: " + c.errorText;
  } else if (ev.Type == "tool_prepare") {
    c.EnsureTool(ev.ToolKey, ev.ToolName).status = "参数准备中";
  } else if (ev.Type == "tool_args") {
    MemberToolFlow& t = c.EnsureTool(ev.ToolKey, ev.ToolName);
    t.status = "已调用";
    put(t.args);
    t.summary = ToolArgsSummary(t.args);
  } else if (ev.Type == "tool_result") {
    MemberToolFlow& t = c.EnsureTool(ev.ToolKey, ev.ToolName);
    put(t.result);
    // Judges the text of this event alone, not the result gathered so far.
    if (IsErrorSummary(ev.Content)) {
      t.status = "失败";
      t.error = ErrorSummary(ev.Content);
    } else {
      t.status = "已完成";
    }
  }
}

std::string MemberModel::View(int max_rows) const {
  if (members.empty())
    return paint(kGrey, "  " + (emptyText.empty() ? std::string("等待事件...") : emptyText)) + "\n";
  return tailLines(members.size(), width, max_rows,
                   [&](size_t i) { return renderCard(members[i], width) + "\n"; });
}

std::unique_ptr<ToolPanel> NewToolPanel(PreviewOutput out) {
  return std::make_unique<ToolPanel>(std::move(out));
}

std::unique_ptr<MemberPanel> NewMemberPanel(PreviewOutput out) {
  return std::make_unique<MemberPanel>(std::move(out));
}

ToolPanel::ToolPanel(PreviewOutput out) : out_(WithStdoutDefaults(std::move(out))) {
  enabled_ = out_.is_terminal();
}

bool ToolPanel::Send(std::string_view key, std::string_view name, std::string_view kind,
                     std::string_view text, bool append) {
  // Read without the lock, which works because enabled_ is set in the constructor and not changed
  // afterwards.
  if (!enabled_) return false;
  // Held through the drawing as well, so the output callbacks must not call Send or Finish on this
  // panel: the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (!active_) {
    model_ = ToolModel{};
    active_ = true;
  }
  // Keys are cleaned the same way every time, so events for one item still meet. kind is only
  // compared, never printed.
  model_.ApplyEvent(panelText(key), panelText(name), kind, panelText(text), append);
  renderLocked();
  return true;
}

void ToolPanel::Finish() {
  std::lock_guard lock(mu_);
  if (!active_) return;
  model_.done = true;
  // Must come before the reset below, because it erases the previous print by means of last_view_.
  // Clearing last_lines_ and last_view_ then leaves this drawing on screen and lets an identical
  // first view of the next panel be printed.
  renderLocked();
  active_ = false;
  last_lines_ = 0;
  last_view_.clear();
}

void ToolPanel::renderLocked() {
  // Measured at each drawing, so a resize takes effect with the next update. Callers hold mu_.
  model_.width = measuredWidth(out_);
  redraw(out_, model_.width, model_.View(maxRows(out_)), last_lines_, last_view_);
}

MemberPanel::MemberPanel(PreviewOutput out) : out_(WithStdoutDefaults(std::move(out))) {
  enabled_ = out_.is_terminal();
}

bool MemberPanel::Send(MemberEvent ev) {
  if (!enabled_) return false;
  std::lock_guard lock(mu_);
  if (!active_) {
    model_ = MemberModel{};
    // Set again for each new panel, as replacing the model clears it.
    model_.emptyText = empty_text_;
    active_ = true;
  }
  // Type is left out because it is only compared. NewKey has to be cleaned like Key, or a rename
  // would store a key that later events do not match.
  for (std::string* f : {&ev.Key, &ev.NewKey, &ev.Name, &ev.Content, &ev.ToolKey, &ev.ToolName})
    *f = panelText(*f);
  model_.ApplyEvent(ev);
  renderLocked();
  return true;
}

void MemberPanel::Finish() {
  std::lock_guard lock(mu_);
  // Also the way out on a non-terminal, where Send never makes the panel active.
  if (!active_) return;
  model_.done = true;
  renderLocked();
  active_ = false;
  last_lines_ = 0;
  last_view_.clear();
}

void MemberPanel::renderLocked() {
  model_.width = measuredWidth(out_);
  redraw(out_, model_.width, model_.View(maxRows(out_)), last_lines_, last_view_);
}

}  // namespace vantrel::tui
