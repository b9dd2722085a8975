// The console printer's costs: a redraw of the tool panel holding 500 calls
// and of the member panel holding 60 cards of 6 tools each (the whole view,
// as on a screen tall enough), and the replay of a recorded run of 100,000
// events into a pipe. Prints milliseconds; asserts nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agenttool/display.h"
#include "platform/term/color.h"
#include "qlevent/event.h"
#include "tui/panels.h"
#include "tui/printer.h"

namespace {

using clock_type = std::chrono::steady_clock;
using vantrel::qlevent::Event;
using vantrel::qlevent::MessageToolCall;
namespace tui = vantrel::tui;

double msSince(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A terminal of 120 columns and unknown height whose output is counted.
tui::PreviewOutput sink(size_t& bytes) {
  // The callbacks keep a reference to the caller's counter, so bytes must outlive every copy of
  // the returned output. Both panel functions declare it before the panel for that reason.
  tui::PreviewOutput o;
  o.direct = [&bytes](std::string_view s) { bytes += s.size(); };
  // Copied from direct, so plain and coloured output add to the same counter.
  o.colored = o.direct;
  o.is_terminal = [] { return true; };
  o.width = [] { return 120; };
  o.height = [] { return 0; };
  return o;
}

struct stats {
  double median = 0, max = 0;
};
// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty. With
// 200 samples the median is element 100 of the sorted list, the upper of the two middle ones.
stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

void toolPanel() {
  size_t bytes = 0;
  tui::ToolPanel panel(sink(bytes));
  // Brings all 500 calls to the done state before any timing starts; the three sends share one
  // key, so they describe one call.
  for (int i = 0; i < 500; ++i) {
    std::string key = fmt::format("id:call_{}", i);
    panel.Send(key, "file_read", "start", "", false);
    panel.Send(key, "", "args", fmt::format(R"({{"path":"src/module_{}/file.cpp"}})", i), false);
    panel.Send(key, "", "done", "{}", false);
  }
  std::vector<double> ms;
  for (int r = 0; r < 200; ++r) {
    auto t = clock_type::now();
    // Each sample is one Send to the last call. Even rounds send a result and odd rounds send
    // done, so no two updates in a row have the same type.
    panel.Send("id:call_499", "", r % 2 ? "done" : "result", "x", false);
    ms.push_back(msSince(t));
  }
  auto s = summarize(ms);
  std::printf("tool panel redraw, 500 calls: median %.3f ms, max %.3f ms (target < 2 ms)\n",
              s.median, s.max);
}

void memberPanel() {
  size_t bytes = 0;
  tui::MemberPanel panel(sink(bytes));
  for (int m = 0; m < 60; ++m) {
    std::string key = fmt::format("call_m{}", m);
    panel.Send({.Key = key, .Name = fmt::format("Member {}", m), .Type = "start"});
    panel.Send({.Key = key,
                .Type = "op",
                .Content = R"(任务: {"task":"整理第 3 季度的销售数据并写出摘要"})"});
    for (int t = 0; t < 6; ++t) {
      // The keys id:t0 to id:t5 repeat in every card; only together with the member's Key do they
      // name one tool call.
      std::string tk = fmt::format("id:t{}", t);
      panel.Send({.Key = key,
                  .Type = "tool_args",
                  .Content = R"({"query":"季度销售 趋势"})",
                  .ToolKey = tk,
                  .ToolName = "search"});
      panel.Send({.Key = key,
                  .Type = "tool_result",
                  .Content = "ok",
                  .ToolKey = tk,
                  .ToolName = "search"});
    }
  }
  std::vector<double> ms;
  for (int r = 0; r < 200; ++r) {
    auto t = clock_type::now();
    // Alternates start and done on the last card, so consecutive updates carry different types
    // while the other 59 cards stay as they were.
    panel.Send({.Key = "call_m59", .Type = r % 2 ? "done" : "start"});
    ms.push_back(msSince(t));
  }
  auto s = summarize(ms);
  std::printf(
      "member panel redraw, 60 cards of 6 tools: median %.3f ms, max %.3f ms (target < 2 ms)\n",
      s.median, s.max);
}

MessageToolCall call(int index, std::string id, std::string name, std::string args) {
  MessageToolCall c;
  c.index = index;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

// Fills only the fields that all recorded events share; ids, tool names and member links are set
// by the caller where the event needs them.
Event ev(const char* type, const char* agent, std::string content = "") {
  Event e;
  e.Type = type;
  e.AgentName = agent;
  e.Content = std::move(content);
  return e;
}

// A recorded run: turns of a streamed answer, an ordinary call with streamed
// arguments and a chunked result, and a member with a tool of its own.
std::vector<Event> recording(size_t count) {
  std::vector<Event> out;
  // A turn adds 35 events and the size is checked only between turns. For 100,000 events, 2,857
  // turns give 99,995, so one more turn runs and brings the list to 100,030.
  for (int turn = 0; out.size() < count; ++turn) {
    for (int i = 0; i < 20; ++i)
      out.push_back(
          ev("stream_chunk", "main", fmt::format("Part {} of the answer, **bold** text. ", i)));
    out.push_back(ev("message", "main", "A final answer that differs."));
    std::string id = fmt::format("call_{}", turn);
    Event prep = ev("tool_calls_preparing", "main");
    prep.ToolCalls = {call(0, id, "execute", "")};
    out.push_back(prep);
    // The three pieces join to {"command":"ls -la"}, the same text the complete tool_calls event
    // carries afterwards.
    for (const char* a : {R"({"comm)", R"(and":"ls )", R"(-la"})"}) {
      Event d = ev("tool_calls_args_delta", "main", a);
      d.ToolName = "execute";
      // The deltas carry no call id; index 0 is what ties them to the call announced in the
      // preparing event.
      d.ToolCallIndex = 0;
      out.push_back(d);
    }
    Event calls = ev("tool_calls", "main");
    calls.ToolCalls = {call(0, id, "execute", R"({"command":"ls -la"})")};
    out.push_back(calls);
    std::string result = R"({"stdout":"a\nb\nc\n","exit_code":0,"execution_time":"3ms"})";
    // The cut after 20 characters falls just before the quote that closes stdout, so neither piece
    // is valid JSON by itself. The complete result follows in the tool_result event.
    for (std::string part : {result.substr(0, 20), result.substr(20)}) {
      Event c = ev("tool_result_chunk", "main", part);
      c.ToolCallID = id;
      c.ToolName = "execute";
      out.push_back(c);
    }
    Event r = ev("tool_result", "main", result);
    r.ToolCallID = id;
    r.ToolName = "execute";
    out.push_back(r);
    std::string mid = fmt::format("m_{}", turn);
    Event mc = ev("tool_calls", "main");
    mc.ToolCalls = {call(0, mid, "agent_bench_member", R"({"task":"look it up"})")};
    out.push_back(mc);
    for (int i = 0; i < 3; ++i) {
      Event m = ev("stream_chunk", "bench_member", "searching ");
      // Events from inside the member carry the id of the call that started it, which is the link
      // between the two agents' events. The closing tool_result comes from main and names the same
      // id as ToolCallID.
      m.MemberCallID = mid;
      out.push_back(m);
    }
    Event mt = ev("tool_calls", "bench_member");
    mt.MemberCallID = mid;
    mt.ToolCalls = {call(0, mid + "_t", "search", R"({"query":"q"})")};
    out.push_back(mt);
    Event mr = ev("tool_result", "main", "found it");
    mr.ToolCallID = mid;
    mr.ToolName = "agent_bench_member";
    out.push_back(mr);
  }
  // Drops the surplus of the last turn. With 100,000 events that turn keeps only its first five
  // stream chunks.
  out.resize(count);
  return out;
}

void replay() {
  // The name must match the one used by the member calls in recording().
  vantrel::agenttool::RegisterAgentToolDisplay("agent_bench_member", "");
  auto events = recording(100000);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  size_t read_bytes = 0;
  // A pipe holds a limited amount, so without a reader the replay would block in write once it
  // filled up. The loop ends when read returns 0, after the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      read_bytes += static_cast<size_t>(n);
  });
  // One write may accept only part of the text, so the rest is offered again until nothing is
  // left. On an error the remainder of that piece is dropped.
  auto write_all = [fd = fds[1]](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
  tui::PreviewOutput o;
  o.direct = write_all;
  o.colored = [&](std::string_view s) {
    write_all(
        vantrel::platform::term::ConvertColors(s, vantrel::platform::term::ColorProfile::None));
  };
  o.is_terminal = [] { return false; };
  o.width = [] { return 100; };
  o.height = [] { return 0; };
  auto t = clock_type::now();
  {
    // The inner scope destroys the printer before the clock is read and before the pipe it writes
    // to is closed. The flush is inside the timed part, so output held back until the end counts
    // too.
    auto [print, flush] = tui::NewPrintEvent(o);
    for (const auto& e : events) print(e);
    flush();
  }
  // Stops once the last write has returned; bytes still waiting in the pipe for the reader are not
  // timed.
  double ms = msSince(t);
  ::close(fds[1]);
  // Must come after the write end is closed, or the reader would wait for more data and never
  // finish. After the join, read_bytes is complete and no other thread touches it.
  reader.join();
  ::close(fds[0]);
  std::printf("replay of %zu events into a pipe: %.1f ms, %zu bytes written (target < 1000 ms)\n",
              events.size(), ms, read_bytes);
}

}  // namespace

int main() {
  toolPanel();
  memberPanel();
  replay();
  return 0;
}
