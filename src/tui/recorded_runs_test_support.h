// Runs as the agent framework records them, for the printer's tests: event
// lists built the way a run emits them, and their JSON-lines files.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "qlevent/event.h"

namespace vantrel::tui::recorded {

using qlevent::Event;
using qlevent::MessageToolCall;

inline Event event(std::string type, std::string agent, std::string content = "") {
  Event e;
  e.Type = std::move(type);
  e.AgentName = std::move(agent);
  e.Content = std::move(content);
  return e;
}

inline MessageToolCall call(std::optional<int> index, std::string id, std::string name,
                            std::string args = "") {
  MessageToolCall c;
  c.index = index;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

inline Event calls(std::string type, std::string agent, std::vector<MessageToolCall> cs) {
  Event e = event(std::move(type), std::move(agent));
  e.ToolCalls = std::move(cs);
  return e;
}

inline Event result(std::string type, std::string agent, std::string id, std::string tool,
                    std::string content) {
  Event e = event(std::move(type), std::move(agent), std::move(content));
  e.ToolCallID = std::move(id);
  e.ToolName = std::move(tool);
  return e;
}

// An event of a member's own run, under the call that started it.
inline Event member(Event e, std::string call_id, std::string name) {
  e.MemberCallID = std::move(call_id);
  e.MemberName = std::move(name);
  e.IsMemberEvent = true;
  return e;
}

inline const char* kSearcherTool = "agent_web_searcher";
inline const char* kAnalystTool = "agent_data_analyst";

inline std::string executeResult() {
  return R"({"stdout":"a.txt\nb.txt\n","stderr":"","exit_code":0,"execution_time":"5ms"})";
}

// One turn of agent "main" with everything the printer shows: reasoning, a
// streamed answer repeated by its final message, an ordinary call prepared
// by index, its arguments streamed by index only and its result in chunks, a
// member with its own tools beside an ordinary call, an error, an action, an
// event type the printer does not know, a continuation result, and a final
// message that differs from its stream.
inline std::vector<Event> MixedRun() {
  std::vector<Event> out;
  for (const char* r : {"先想一想", "，再回答。"})
    out.push_back(event("reasoning_chunk", "main", r));
  for (const char* c : {"Hello ", "**world**", "!\n"})
    out.push_back(event("stream_chunk", "main", c));
  out.push_back(event("message", "main", "Hello **world**!"));

  out.push_back(calls("tool_calls_preparing", "main", {call(0, "call_1", "execute")}));
  for (const char* a : {R"({"command":)", R"("ls"})"}) {
    Event d = event("tool_calls_args_delta", "main", a);
    d.ToolName = "execute";
    d.ToolCallIndex = 0;
    d.Detail = "0";
    out.push_back(d);
  }
  out.push_back(calls("tool_calls", "main", {call(0, "call_1", "execute", R"({"command":"ls"})")}));
  std::string res = executeResult();
  out.push_back(result("tool_result_chunk", "main", "call_1", "execute", res.substr(0, 20)));
  out.push_back(result("tool_result_chunk", "main", "call_1", "execute", res.substr(20)));
  out.push_back(result("tool_result", "main", "call_1", "execute", res));

  out.push_back(calls("tool_calls", "main",
                      {call(0, "call_m1", kSearcherTool, R"({"task":"查找资料"})"),
                       call(1, "call_2", "file_read", R"({"filepath":"a.txt"})")}));
  out.push_back(
      member(event("stream_chunk", "web_searcher", "正在搜索"), "call_m1", "Web Searcher"));
  out.push_back(
      member(calls("tool_calls", "web_searcher", {call(0, "s1", "search", R"({"query":"资料"})")}),
             "call_m1", "Web Searcher"));
  out.push_back(member(
      result("tool_result", "web_searcher", "s1", "search",
             R"({"message":"找到 1 条结果","results":[{"title":"T","url":"https://x.test"}]})"),
      "call_m1", "Web Searcher"));
  out.push_back(
      result("tool_result", "main", "call_2", "file_read", R"({"content":"hello\nworld"})"));
  out.push_back(result("tool_result", "main", "call_m1", kSearcherTool, "资料已找到"));

  Event err = event("error", "main");
  err.Error = "rate limited";
  err.RunPath = "main/writer";
  out.push_back(err);
  Event act = event("action", "main", "to writer");
  act.ActionType = "transfer";
  out.push_back(act);
  out.push_back(event("dispatch_progress", "main", "1/2"));
  out.push_back(result("tool_result", "main", "call_c", "continue_output", "CONTINUE-MARKER"));
  for (const char* c : {"Streamed ", "tail."}) out.push_back(event("stream_chunk", "main", c));
  out.push_back(event("message", "main", "A **different** final answer."));
  return out;
}

// A team turn: two members, each with two tools, then the lead's answer.
inline std::vector<Event> TeamRun() {
  std::vector<Event> out;
  out.push_back(calls("tool_calls_preparing", "lead",
                      {call(0, "", kSearcherTool), call(1, "", kAnalystTool)}));
  out.push_back(calls("tool_calls", "lead",
                      {call(0, "m1", kSearcherTool, R"({"task":"收集销售数据"})"),
                       call(1, "m2", kAnalystTool, R"({"task":"分析趋势"})")}));
  struct who {
    const char *id, *agent, *name;
  } team[] = {{"m1", "web_searcher", "Web Searcher"}, {"m2", "data_analyst", "Data Analyst"}};
  for (const auto& w : team) {
    for (int t = 1; t <= 2; ++t) {
      std::string tid = fmt::format("{}-t{}", w.id, t);
      out.push_back(
          member(calls("tool_calls_preparing", w.agent, {call(0, tid, "search")}), w.id, w.name));
      out.push_back(member(calls("tool_calls", w.agent,
                                 {call(0, tid, "search", fmt::format(R"({{"query":"q{}"}})", t))}),
                           w.id, w.name));
      out.push_back(member(result("tool_result", w.agent, tid, "search", R"({"message":"ok"})"),
                           w.id, w.name));
    }
    out.push_back(member(event("message", w.agent, "完成了"), w.id, w.name));
  }
  out.push_back(result("tool_result", "lead", "m1", kSearcherTool, "销售数据已收集"));
  out.push_back(result("tool_result", "lead", "m2", kAnalystTool, "趋势向上"));
  for (const char* c : {"## 结论\n\n", "销售**持续增长**。\n"})
    out.push_back(event("stream_chunk", "lead", c));
  out.push_back(event("message", "lead", "## 结论\n\n销售**持续增长**。\n"));
  return out;
}

// A run written to break the console: escapes, CR and broken UTF-8 in every
// name, argument and result, a 10 MB one-line result, a result of 100 lines,
// 10,000 calls in one turn and 500 members at once. It begins with
// "MARKER-BEFORE" and ends with "END-MARKER".
inline std::vector<Event> HostileRun() {
  const std::string evil = "e\x1b]0;x\x07v\x1b[2J\ri\xffl";
  std::vector<Event> out;
  out.push_back(event("message", "main", "MARKER-BEFORE"));
  out.push_back(event("reasoning_chunk", evil, evil));
  out.push_back(event("stream_chunk", evil, evil));
  out.push_back(calls("tool_calls", evil, {call(0, "h1", evil, evil), call(1, "h2", "big")}));
  out.push_back(result("tool_result", evil, "h1", evil, evil));
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += fmt::format("line {}\x1b]0;x\x07\n", i);
  out.push_back(calls("tool_calls", evil, {call(0, "h1b", "custom")}));
  out.push_back(result("tool_result", evil, "h1b", "custom", hundred));
  out.push_back(result("tool_result", evil, "h2", "big", std::string(10 << 20, 'y')));
  std::vector<MessageToolCall> many;
  for (int i = 0; i < 10000; ++i)
    many.push_back(call(i, fmt::format("c{}", i), "execute", R"({"command":"true"})"));
  out.push_back(calls("tool_calls", "main", many));
  for (int i = 0; i < 10000; ++i)
    out.push_back(result("tool_result", "main", fmt::format("c{}", i), "execute",
                         R"({"stdout":"","exit_code":0,"execution_time":"1ms"})"));
  std::vector<MessageToolCall> members;
  for (int i = 0; i < 500; ++i)
    members.push_back(call(i, fmt::format("m{}", i), kSearcherTool, evil));
  out.push_back(calls("tool_calls", "main", members));
  for (int i = 0; i < 500; ++i) {
    std::string id = fmt::format("m{}", i);
    out.push_back(member(calls("tool_calls", evil, {call(0, id + "t", evil, evil)}), id, evil));
    out.push_back(event("dispatch_progress", "main", evil));
  }
  for (int i = 0; i < 500; ++i)
    out.push_back(result("tool_result", "main", fmt::format("m{}", i), kSearcherTool, evil));
  out.push_back(event("message", "main", "END-MARKER"));
  return out;
}

inline void WriteJSONLines(const std::string& path, const std::vector<Event>& events) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& e : events) out << ToJSON(qlevent::EventToJSON(e)) << '\n';
}

}  // namespace vantrel::tui::recorded
