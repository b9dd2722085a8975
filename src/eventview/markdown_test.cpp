/*
 * Feeds hand-built events to the Markdown collector and compares the transcript with the expected
 * text byte for byte. Small builders fill one kind of event each, and collect() passes a list of
 * them through a fresh collector, so the table cases share no collector state. Tests with needs of
 * their own drive the collector directly: one takes a half-sent reply back out, one sends results
 * from several threads, and one replays recorded events against a golden file.
 */
#include "eventview/markdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "agenttool/display.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace vantrel::eventview {
namespace {

using qlevent::Event;
using qlevent::MessageToolCall;

Event msg(std::string agent, std::string content) {
  Event e;
  e.Type = "message";
  e.AgentName = std::move(agent);
  e.Content = std::move(content);
  return e;
}
Event chunk(std::string agent, std::string content) {
  Event e = msg(std::move(agent), std::move(content));
  e.Type = "stream_chunk";
  return e;
}
MessageToolCall call(std::string id, std::string name, std::string args = "") {
  MessageToolCall c;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}
Event calls(std::string agent, std::vector<MessageToolCall> cs) {
  Event e;
  e.Type = "tool_calls";
  e.AgentName = std::move(agent);
  e.ToolCalls = std::move(cs);
  return e;
}
Event preparing(std::vector<MessageToolCall> cs) {
  Event e;
  e.Type = "tool_calls_preparing";
  e.ToolCalls = std::move(cs);
  return e;
}
// Carries the call's id but no tool name, so the collector has to work out from earlier calls or
// preparing events how to render the content.
Event result(std::string id, std::string content) {
  Event e;
  e.Type = "tool_result";
  e.ToolCallID = std::move(id);
  e.Content = std::move(content);
  return e;
}
Event action(std::string agent, std::string type, std::string content) {
  Event e;
  e.Type = "action";
  e.AgentName = std::move(agent);
  e.ActionType = std::move(type);
  e.Content = std::move(content);
  return e;
}
Event error(std::string agent, std::string err) {
  Event e;
  e.Type = "error";
  e.AgentName = std::move(agent);
  e.Error = std::move(err);
  return e;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
// function that returns a string.
std::string collect(const std::vector<Event>& events) {
  auto [sink, text] = NewMarkdownCollector();
  for (const auto& e : events) EXPECT_TRUE(sink(e).has_value());
  return text();
}

// The gaps differ by position: the first result has a two-line summary, the second has no URL, and
// later ones have a URL but no summary. With n = 7 one call covers the folded line feed, a title
// without a link, entries without a summary line, and the cut after five with 7 - 5 = 2 left to
// count.
std::string searchResult(int n) {
  json results = json::array();
  for (int i = 1; i <= n; ++i) {
    results.push_back({{"title", "T" + std::to_string(i)},
                       {"url", i == 2 ? "" : "https://e.test/" + std::to_string(i)},
                       {"summary", i == 1 ? "line one\nline two" : ""}});
  }
  return json{{"message", "找到结果"}, {"results", results}}.dump();
}

TEST(MarkdownCollector, Transcripts) {
  const std::string long_args(150, 'a');
  // 98 + 1 + 3 = 102 code points. The cut at 100 keeps the x's, the line feed (shown as a space)
  // and 中, then adds the dots. A cut at 100 bytes would instead split 中 after the first of its
  // three bytes.
  const std::string long_summary = std::string(98, 'x') + "\n中文字";
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string want;
  };
  // A header is written when the speaker changes or the remembered agent was reset. A tool result
  // and a hand-over reset it; an error does not, hence "boomagain". Line feeds count too: a call
  // block stands two after a plain message but three after streamed chunks, where the extra one
  // ends the stream.
  std::vector<Case> cases = {
      {"empty run", {}, ""},
      {"one header for text in a row",
       {msg("A", "one "), msg("A", "two"), msg("A", ""), msg("B", "three")},
       "**[A]**\n\none two\n\n**[B]**\n\nthree"},
      {"header again after a tool call and its result",
       {msg("A", "before"), calls("A", {call("c1", "file_read", "{\"path\":\"x\"}")}),
        result("c1", R"({"message":"读取成功","error_message":""})"), msg("A", "after")},
       "**[A]**\n\nbefore\n\n> **[A]** 调用: `file_read`\n> 参数: `{\"path\":\"x\"}`"
       "\n\n> ✓ 读取成功\n\n**[A]**\n\nafter"},
      {"chunks stand together, the tool call follows a line feed",
       {chunk("A", "Hel"), chunk("A", "lo"), calls("A", {call("c1", "execute")})},
       "**[A]**\n\nHello\n\n\n> **[A]** 调用: `execute`"},
      {"a stream still open at the end is closed",
       {chunk("A", "x"), chunk("B", "y")},
       "**[A]**\n\nx\n\n\n**[B]**\n\ny"},
      {"hand-over resets the agent and other actions are ignored",
       {msg("A", "hi"), action("A", "transfer", "B"), action("A", "exit", "ignored"),
        msg("A", "back")},
       "**[A]**\n\nhi\n\n> **[A]** → B\n\n**[A]**\n\nback"},
      {"error keeps the agent",
       {msg("A", "hi"), error("A", "boom"), msg("A", "again")},
       "**[A]**\n\nhi\n\n**错误 [A]**: boomagain"},
      {"arguments cut at 100 characters",
       {calls("A", {call("c1", "t", long_args)})},
       "> **[A]** 调用: `t`\n> 参数: `" + std::string(100, 'a') + "...`"},
      {"several calls, empty names kept, continue_output skipped",
       {calls("A", {call("c1", "a"), call("c2", "continue_output", "{}"), call("", "", "{}")})},
       "> **[A]** 调用: `a`\n\n> **[A]** 调用: ``\n> 参数: `{}`"},
      {"unknown call id renders as the last announced tool",
       {calls("A", {call("c1", "search")}), result("other", searchResult(1))},
       "> **[A]** 调用: `search`\n\n> ✓ 找到结果\n>\n> 1. **T1** <https://e.test/1>\n>    "
       "line one line two"},
      {"known call id wins over the last tool",
       {calls("A", {call("c1", "search"), call("c2", "file_write")}),
        result("c1", searchResult(1))},
       "> **[A]** 调用: `search`\n\n> **[A]** 调用: `file_write`\n\n> ✓ 找到结果\n>\n> 1. "
       "**T1** <https://e.test/1>\n>    line one line two"},
      {"preparing remembers names and writes nothing",
       {preparing({call("p1", "search"), call("p2", ""), call("p3", "continue_output")}),
        result("zz", searchResult(1))},
       "> ✓ 找到结果\n>\n> 1. **T1** <https://e.test/1>\n>    line one line two"},
      {"preparing names the call for its result",
       {preparing({call("p1", "dispatch_tasks"), call("p2", "file_read")}),
        result("p2", R"({"message":"ok","error_message":""})")},
       "> ✓ ok"},
      {"seven search results list five and count the rest",
       {calls("A", {call("c1", "search")}), result("c1", searchResult(7))},
       "> **[A]** 调用: `search`\n\n> ✓ 找到结果\n>\n> 1. **T1** <https://e.test/1>\n>    line "
       "one line two\n>\n> 2. **T2**\n>\n> 3. **T3** <https://e.test/3>\n>\n> 4. **T4** "
       "<https://e.test/4>\n>\n> 5. **T5** <https://e.test/5>\n>\n> _...还有 2 条结果_"},
      {"search summary cut at 100 code points",
       {calls("A", {call("c1", "search")}),
        result("c1", json{{"message", ""},
                          {"results", {{{"title", "t"}, {"url", ""}, {"summary", long_summary}}}}}
                         .dump())},
       "> **[A]** 调用: `search`\n>\n> 1. **t**\n>    " + std::string(98, 'x') + " 中..."},
      {"dispatch summary",
       {calls("A", {call("d1", "dispatch_tasks")}),
        result(
            "d1",
            R"j({"results":[{"task_index":0,"description":"写文件","status":"success",)j"
            R"j("result":"done","operations":["file_write(x)","execute(ls)"]},)j"
            R"j({"task_index":1,"description":"跑命令","status":"timeout","error":"task timeout"},)j"
            R"j({"task_index":2,"description":"d","status":"error","error":"cancelled"}]})j")},
       "> **[A]** 调用: `dispatch_tasks`\n\n> **分发完成**: 1 成功, 2 失败\n> ✓ [0] 写文件 (2 "
       "项操作)\n> ✗ [1] 跑命令 — task timeout\n> ✗ [2] d — cancelled"},
      {"results that add nothing",
       {calls("", {call("d1", "dispatch_tasks")}), result("d1", R"({"results":[]})"),
        calls("", {call("c2", "x")}), result("c2", "plain text"), result("c2", R"({"ok":true})"),
        result("c2", R"({"error_message":""})"),
        result("c2", R"({"message":5,"error_message":""})"), result("c2", "[1,2]")},
       "> **[]** 调用: `dispatch_tasks`\n\n> **[]** 调用: `x`"},
      {"a success without error_message shows its line",
       {calls("A", {call("c1", "file_write")}), result("c1", R"j({"message":"已写入 a.txt (1 行)"})j"),
        calls("A", {call("c2", "file_edit")}),
        result("c2", R"j({"message":"已编辑 a.txt (2 行)","error_message":null})j")},
       "> **[A]** 调用: `file_write`\n\n> ✓ 已写入 a.txt (1 行)\n\n> **[A]** 调用: "
       "`file_edit`\n\n> ✓ 已编辑 a.txt (2 行)"},
      {"error_message wins over message",
       {calls("A", {call("c1", "file_read")}),
        result("c1", R"({"message":"ok","error_message":"不存在"})")},
       "> **[A]** 调用: `file_read`\n\n> ✗ 不存在"},
      {"continuation prompts and continue_output leave no trace",
       {calls("A", {call("k", "continue_output", "{}")}),
        result("k", R"({"message":"Your previous text output was truncated","error_message":""})")},
       ""},
      {"a tool result resets the agent even when it shows nothing",
       {msg("A", "x"), result("n", ""), msg("A", "y")},
       "**[A]**\n\nx\n\n**[A]**\n\ny"},
      {"a tool result does not close an open stream",
       {chunk("A", "x"), result("n", ""), chunk("A", "y")},
       "**[A]**\n\nx\n\n\n**[A]**\n\ny"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(c.events), c.want) << c.name;
  }
}

// A streamed reply the model is asked for again leaves the transcript as it
// was before the reply, whether the reply opened a section or ran on in one.
TEST(MarkdownCollector, ARetriedReplyIsTakenBackOut) {
  // With nothing before the reply, the undo must drop the header and the memory of who is speaking
  // too, or the header would come out twice or not at all. With 前文 before it, the section must
  // stay open, so that 答案 follows without a second header.
  struct Case {
    const char* name;
    std::vector<Event> before;
    std::string want;
  } cases[] = {
      {"the reply opened the section", {}, "**[A]**\n\n答案"},
      {"the reply ran on in the section", {chunk("A", "前文")}, "**[A]**\n\n前文答案"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by NewMarkdownCollector through the pointer. Calling an empty std::function
    // throws, hence the ASSERT before its first use.
    std::function<std::function<void()>(const Event&)> mark;
    auto [sink, text] = NewMarkdownCollector(&mark);
    for (const auto& e : c.before) EXPECT_TRUE(sink(e).has_value());
    ASSERT_TRUE(mark);
    // Taken before the reply's first chunk, because the undo goes back to the state at this
    // moment. The empty chunk only shows what the reply will be like and leaves no text itself.
    auto undo = mark(chunk("A", ""));
    EXPECT_TRUE(sink(chunk("A", "半截")).has_value());
    undo();
    EXPECT_TRUE(sink(chunk("A", "答案")).has_value());
    EXPECT_EQ(text(), c.want);
  }
}

TEST(MarkdownCollector, MemberAgentCallsShowTheirDisplayName) {
  // Must come before the call event is rendered. The display name replaces the tool name inside
  // the backticks, while the arguments stay as sent.
  agenttool::RegisterAgentToolDisplay("agent_md_helper", "小码");
  EXPECT_EQ(collect({calls("主", {call("c1", "agent_md_helper", "{\"task\":\"写\"}")})}),
            "> **[主]** 调用: `指派给 小码`\n> 参数: `{\"task\":\"写\"}`");
}

// Tool results of parallel calls are dispatched from several threads at once;
// none of them may be lost or torn.
TEST(MarkdownCollector, ParallelToolResults) {
  auto [sink, text] = NewMarkdownCollector();
  Context ctx = qlevent::WithCallback(Context::Background(), sink);
  std::vector<MessageToolCall> cs;
  // Announced before any thread starts, so p0 to p15 are known ids and each result is rendered as
  // that of a file_read: one ✓ line with its message.
  for (int i = 0; i < 16; ++i) cs.push_back(call("p" + std::to_string(i), "file_read"));
  ASSERT_TRUE(qlevent::DispatchEvent(ctx, calls("A", cs)).has_value());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        std::string body =
            json{{"message", fmt::format("r{}-{}", t, k)}, {"error_message", ""}}.dump();
        ASSERT_TRUE(qlevent::DispatchEvent(ctx, result("p" + std::to_string(t), body)).has_value());
      }
    });
  }
  // Destroying a jthread joins it. Without this the text could be read while results are still on
  // their way, and the count would fall short.
  threads.clear();
  std::string out = text();
  std::set<std::string> seen;
  // The local variable text does not hide the namespace: in front of :: only names of namespaces,
  // types and templates are considered.
  for (const auto& line : text::Split(out, "\n")) {
    if (text::StartsWith(line, "> ✓ ")) seen.insert(line);
  }
  // Messages such as r3-7 (thread 3, round 7) are unique, so 16 threads with 20 rounds give 320
  // different lines. A lost line, or one run into another, makes the set smaller.
  EXPECT_EQ(seen.size(), 16u * 20u);
}

Event eventFromJSON(const json& j) {
  Event e;
  // Asks contains first, since operator[] on a const json must not be given a missing key. An
  // absent key becomes an empty string; a value that is not a string throws.
  auto str = [&](const char* k) { return j.contains(k) ? j[k].get<std::string>() : std::string(); };
  e.Type = str("type");
  e.AgentName = str("agent_name");
  e.Content = str("content");
  e.ActionType = str("action_type");
  e.Error = str("error");
  e.ToolCallID = str("tool_call_id");
  if (j.contains("tool_calls")) {
    for (const auto& c : j["tool_calls"]) {
      // The function object has to be present, for the same reason as above; id, name and
      // arguments may be missing and become empty.
      const json& fn = c["function"];
      e.ToolCalls.push_back(
          call(c.value("id", ""), fn.value("name", ""), fn.value("arguments", "")));
    }
  }
  return e;
}

// A recorded unattended run (the events as the history keeps them) renders
// the transcript in the golden file.
TEST(MarkdownCollector, RecordedRunMatchesGolden) {
  // Derived from the source path: /r/eventview/markdown_test.cpp leads to /r/eventview/testdata/.
  // If __FILE__ is relative, the test depends on its working directory.
  const std::string dir =
      std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/testdata/";
  auto events = fs::ReadFile(dir + "unattended_run.jsonl");
  ASSERT_TRUE(events) << events.error().Message();
  auto golden = fs::ReadFile(dir + "unattended_run.md");
  ASSERT_TRUE(golden) << golden.error().Message();
  auto [sink, text] = NewMarkdownCollector();
  for (const auto& line : text::Split(*events, "\n")) {
    // A blank line, such as what follows the file's last line feed, is not valid JSON and would
    // fail the ASSERT below.
    if (text::TrimSpace(line).empty()) continue;
    auto j = ParseJSON(line);
    ASSERT_TRUE(j) << line;
    ASSERT_TRUE(sink(eventFromJSON(*j)).has_value());
  }
  // The collected text ends without a line feed, the golden file with one.
  EXPECT_EQ(text() + "\n", *golden);
}

}  // namespace
}  // namespace vantrel::eventview
