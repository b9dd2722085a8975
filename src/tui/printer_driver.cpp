// Replays a recorded run through the console printer, for the tests that
// watch it in a real terminal or read what it writes into a pipe.
//
//   vantrel_tui_printer_driver --events FILE [--agent-tool NAME[=DISPLAY]]...
//       [--delay-ms MS] [--report FILE]
//
// FILE holds one event a line as the run wrote it (its JSON object). Agent
// tools are registered before the replay, as the team's agents are in a run.
// --report writes, at the end, the event count, the replay's time in ms and
// the peak resident memory in KiB. On a terminal the program then waits to
// be killed, so what it drew stays on screen.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agenttool/display.h"
#include "common/json.h"
#include "platform/term/term.h"
#include "qlevent/event.h"
#include "tui/printer.h"

namespace {

using vantrel::json;
using vantrel::qlevent::Event;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::optional<int> index(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// The event of one line; fields the line lacks stay empty.
Event eventFromJSON(const json& j) {
  Event ev;
  ev.EventID = str(j, "event_id");
  ev.Sequence = num(j, "sequence");
  ev.Type = str(j, "type");
  ev.Phase = str(j, "phase");
  ev.IsPartial = flag(j, "is_partial");
  ev.IsFinal = flag(j, "is_final");
  ev.StreamID = str(j, "stream_id");
  ev.ChunkIndex = num(j, "chunk_index");
  ev.ContentKind = str(j, "content_kind");
  ev.AgentName = str(j, "agent_name");
  ev.RunPath = str(j, "run_path");
  ev.Content = str(j, "content");
  ev.Detail = str(j, "detail");
  ev.ReasoningContent = str(j, "reasoning_content");
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      vantrel::qlevent::MessageToolCall call;
      call.index = index(c, "index");
      call.id = str(c, "id");
      call.type = str(c, "type");
      if (auto fn = c.find("function"); fn != c.end() && fn->is_object()) {
        call.function.name = str(*fn, "name");
        call.function.arguments = str(*fn, "arguments");
      }
      ev.ToolCalls.push_back(std::move(call));
    }
  }
  ev.ToolCallRef = str(j, "tool_call_ref");
  ev.ToolCallID = str(j, "tool_call_id");
  ev.ToolName = str(j, "tool_name");
  ev.ToolCallIndex = index(j, "tool_call_index");
  ev.IsMemberEvent = flag(j, "is_member_event");
  ev.MemberCallID = str(j, "member_call_id");
  ev.MemberToolName = str(j, "member_tool_name");
  ev.MemberName = str(j, "member_name");
  ev.MemberOrder = index(j, "member_order");
  ev.ParentToolCallID = str(j, "parent_tool_call_id");
  ev.ParentToolName = str(j, "parent_tool_name");
  ev.ActionType = str(j, "action_type");
  ev.Error = str(j, "error");
  return ev;
}

}  // namespace

int main(int argc, char** argv) {
  std::string events_file, report;
  int delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--events") {
      events_file = next();
    } else if (a == "--agent-tool") {
      std::string pair = next();
      size_t eq = pair.find('=');
      vantrel::agenttool::RegisterAgentToolDisplay(
          pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    } else if (a == "--delay-ms") {
      delay_ms = std::atoi(next().c_str());
    } else if (a == "--report") {
      report = next();
    }
  }
  std::ifstream in(events_file, std::ios::binary);
  auto start = std::chrono::steady_clock::now();
  long count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto parsed = vantrel::ParseJSON(line);
    if (!parsed || !parsed->is_object()) continue;
    vantrel::tui::PrintEvent(eventFromJSON(*parsed));
    ++count;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  vantrel::tui::FlushPrint();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  if (!report.empty()) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::ofstream r(report + ".tmp");
    r << "events " << count << "\nms " << ms << "\nrss_kib " << ru.ru_maxrss << "\ndone\n";
    r.close();
    std::filesystem::rename(report + ".tmp", report);
  }
  if (vantrel::platform::term::IsTerminal(STDOUT_FILENO)) {
    for (;;) pause();
  }
  return 0;
}
