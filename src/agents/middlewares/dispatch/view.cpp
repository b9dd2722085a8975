// The terminal view of a dispatch: one card per sub-task.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agents/middlewares/dispatch/internal.h"
#include "agents/middlewares/dispatch/view_model.h"
#include "platform/term/term.h"

namespace vantrel::agents::middlewares::dispatch {

namespace term = platform::term;

namespace {

std::atomic<bool> g_view_enabled{false};
// Claimed by the one dispatch that owns the terminal; another dispatch running meanwhile drains
// its records without a view.
std::atomic<bool> g_view_open{false};

const term::Style kTitleStyle{6, true};
const term::Style kDimStyle{8, false};

struct allDoneMsg {};
struct autoExitMsg {};

// How long the finished cards stay on screen before the view closes by itself.
constexpr std::chrono::milliseconds kAutoExit{1500};

}  // namespace

void EnableTerminalView() { g_view_enabled = true; }

int statusColor(const std::string& status) {
  if (status == "done") return 2;
  if (status == "error" || status == "timeout") return 1;
  if (status == "running") return 3;
  return 8;
}

std::string statusIcon(const std::string& status) {
  if (status == "done") return "✓";
  if (status == "error") return "✗";
  if (status == "running") return "◐";
  if (status == "timeout") return "T";
  if (status == "waiting") return "○";
  return "?";
}

dispatchModel newDispatchModel(const std::vector<taskItem>& tasks) {
  dispatchModel m;
  // One card per task in the same order, because applyEvent uses a record's TaskIndex as the
  // position of its card.
  for (const auto& t : tasks) m.tasks.push_back({t.Description, "waiting", {}, {}});
  return m;
}

// Records with an index outside the cards or an unknown type change nothing. Content is appended,
// so streamed pieces join up, and an error's text follows whatever the sub-task had already said.
void dispatchModel::applyEvent(const viewEvent& ev) {
  if (ev.TaskIndex < 0 || static_cast<size_t>(ev.TaskIndex) >= tasks.size()) return;
  auto& card = tasks[ev.TaskIndex];
  if (ev.Type == "start") {
    card.status = "running";
  } else if (ev.Type == "op") {
    card.operations.push_back(ev.Content);
  } else if (ev.Type == "content") {
    card.content += ev.Content;
  } else if (ev.Type == "done") {
    card.status = "done";
  } else if (ev.Type == "error") {
    card.status = "error";
    card.content += "\n错误: " + ev.Content;
  } else if (ev.Type == "timeout") {
    card.status = "timeout";
  }
}

// Returns true when the view should quit. Ctrl+C does so at any time and marks the run as
// cancelled; q and Esc do so only once all sub-tasks are done, and Esc first closes an open card.
bool dispatchModel::handleKey(const term::Key& key) {
  // A printable key is matched by its text; keys without text, and the space key, are matched by
  // name.
  const std::string& k = key.text.empty() || key.text == " " ? key.name : key.text;
  if (k == "ctrl+c") {
    cancelled = true;
    return true;
  }
  if (k == "q") return allDone;
  if (k == "enter") {
    // -1 means that no card is open. While one is open, the arrow keys scroll it instead of moving
    // the cursor, so the cursor stays on that card.
    expanded = expanded >= 0 ? -1 : cursor;
    scrollY = 0;
  } else if (k == "esc") {
    if (expanded < 0) return allDone;
    expanded = -1;
    scrollY = 0;
  } else if (k == "up" || k == "k") {
    if (expanded >= 0) {
      scrollY = std::max(0, scrollY - 1);
    } else if (cursor > 0) {
      --cursor;
    }
  } else if (k == "down" || k == "j") {
    if (expanded >= 0) {
      ++scrollY;
    } else if (cursor + 1 < static_cast<int>(tasks.size())) {
      ++cursor;
    }
  }
  return false;
}

int dispatchModel::cardBorderColor(int i) const {
  // Selection wins over status, so the selected card's status shows only in its icon.
  if (i == cursor) return 6;
  return statusColor(tasks[i].status);
}

namespace {

// Model text may hold anything; only line feeds survive to the screen.
std::string clean(const std::string& s) { return term::StripControl(s); }

term::Line heading(const char* prefix, const taskCard& card, int i) {
  return {{{}, prefix},
          {{statusColor(card.status), false}, statusIcon(card.status)},
          {{}, fmt::format(" 子任务-{}: {}", i, clean(card.description))}};
}

std::string joinRows(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += "\n";
    out += rows[i];
  }
  return out;
}

std::string trimSpace(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string dispatchModel::renderCollapsed(int i, int w) const {
  const auto& card = tasks[i];
  term::Line content = heading(i == cursor ? "▶ " : "  ", card, i);
  if (!card.operations.empty()) {
    const auto& ops = card.operations;
    std::string last;
    size_t shown = std::min<size_t>(3, ops.size());
    for (size_t k = 0; k < shown; ++k) {
      if (k) last += " | ";
      // Counts back from the end, newest first: operations a, b, c, d show as "d | c | b" followed
      // by "(+1)".
      last += clean(ops[ops.size() - 1 - k]);
    }
    content.push_back({{}, "\n"});
    content.push_back({kDimStyle, "  " + last});
    if (ops.size() > 3) content.push_back({kDimStyle, fmt::format(" (+{})", ops.size() - 3)});
  }
  return joinRows(term::Border(content, w - 6, {cardBorderColor(i), false}));
}

std::string dispatchModel::renderExpanded(int i, int w) const {
  const auto& card = tasks[i];
  term::Line content = heading("▼ ", card, i);
  content.push_back({{}, "\n"});
  std::string text = trimSpace(clean(card.content));
  if (!text.empty()) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    int n = static_cast<int>(lines.size());
    int first = scrollY >= n ? n - 1 : scrollY;
    int end = std::min(n, first + 15);
    for (int k = first; k < end; ++k) content.push_back({{}, lines[k] + "\n"});
    if (end < n) content.push_back({kDimStyle, fmt::format("  ... 还有 {} 行\n", n - end)});
  }
  if (!card.operations.empty()) {
    content.push_back({{}, "\n"});
    content.push_back({kDimStyle, "操作记录:\n"});
    for (const auto& op : card.operations)
      content.push_back({kDimStyle, "  ▸ " + clean(op) + "\n"});
  }
  // The closing line feed would leave an empty row in the frame.
  if (!content.empty() && !content.back().text.empty() && content.back().text.back() == '\n')
    content.back().text.pop_back();
  int colour = card.status == "done"                                ? 2
               : card.status == "error" || card.status == "timeout" ? 1
                                                                    : 6;
  return joinRows(term::Border(content, w - 6, {colour, false}));
}

std::string dispatchModel::View() const {
  std::string out = kTitleStyle.Render(fmt::format("并行分发 {} 个子任务", tasks.size())) + "\n\n";
  // Widths below 40 are drawn as 80, so the w - 6 passed to Border is at least 34.
  int w = width < 40 ? 80 : width;
  for (int i = 0; i < static_cast<int>(tasks.size()); ++i) {
    out += i == expanded ? renderExpanded(i, w) : renderCollapsed(i, w);
    out += "\n";
  }
  if (!allDone && !cancelled) {
    out += "\n";
    out += kDimStyle.Render(expanded >= 0 ? "  ↑↓ 滚动  Enter/Esc 收起"
                                          : "  ↑↓ 选择  Enter 展开  等待任务完成...");
    out += "\n";
  }
  return out;
}

void dispatchModel::Init(term::Program&) {}

void dispatchModel::Update(term::Program& program, const std::any& msg) {
  if (auto* ev = std::any_cast<viewEvent>(&msg)) {
    applyEvent(*ev);
  } else if (std::any_cast<allDoneMsg>(&msg)) {
    // Lets q and Esc quit and hides the key hints; the delayed message then closes the view if the
    // user has not.
    allDone = true;
    program.After(kAutoExit, autoExitMsg{});
  } else if (auto* ws = std::any_cast<term::WindowSizeMsg>(&msg)) {
    width = ws->width;
  } else if (auto* key = std::any_cast<term::KeyMsg>(&msg)) {
    if (handleKey(key->key)) program.Quit();
  } else if (std::any_cast<autoExitMsg>(&msg)) {
    program.Quit();
  }
}

bool runDispatchView(const std::vector<taskItem>& tasks, ProgressQueue& queue) {
  bool expected = false;
  // The claim on g_view_open must come last: this early return has no closeView to reset the flag,
  // so claiming it before the other checks fail would shut out every later view.
  if (!g_view_enabled || !term::IsTerminal(1) ||
      !g_view_open.compare_exchange_strong(expected, true)) {
    drainProgress(queue);
    return false;
  }
  // Locals are destroyed in reverse order: the reader is joined first, then program and model go,
  // and only then is the terminal released for another dispatch. Moving these declarations could
  // leave the reader sending to a destroyed program.
  struct closeView {
    ~closeView() { g_view_open = false; }
  } close_view;

  dispatchModel model = newDispatchModel(tasks);
  term::Program program(model);
  // Records go to the model from a thread of their own, so drawing never
  // holds the queue.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    bool open = true;
    while (!stop) {
      // The 50 ms limit lets the loop notice stop while no records arrive. An empty result may be
      // a mere timeout, so the loop ends only when the queue is both closed and empty.
      auto rec = queue.RecvFor(std::chrono::milliseconds(50));
      if (!rec) {
        if (queue.Closed() && queue.Size() == 0) break;
        continue;
      }
      // Once Send reports false, nothing more is sent, but records are still taken off the queue
      // until it closes or stop is set.
      if (open) open = program.Send(std::move(*rec));
    }
    if (!stop && open) program.Send(allDoneMsg{});
  });
  struct joinReader {
    std::atomic<bool>& stop;
    std::thread& t;
    // Runs however Run is left, by return or by exception; destroying a thread that is still
    // joinable would end the process.
    ~joinReader() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join_reader{stop, reader};
  program.Run();
  return model.cancelled;
}

}  // namespace vantrel::agents::middlewares::dispatch
