/*
 * Feeds events to the console printer and checks the text that comes out. The first test replays a
 * recorded run through the driver process and compares the pipe's bytes with a stored transcript;
 * the others call NewPrintEvent in this process, with a printCapture standing in for standard
 * output. A capture is set to terminal or plain before the first event, the events go in one by
 * one, and the flush, where a test wants it, comes last. Checks on layout and colour read the raw
 * capture, while checks on wording go through bareText first.
 */
#include "tui/printer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agenttool/display.h"
#include "common/text.h"
#include "platform/process/process.h"
#include "platform/term/term.h"
#include "testing/source_dir.h"
#include "tui/markdown.h"
#include "tui/panels.h"
#include "tui/recorded_runs_test_support.h"

namespace vantrel::tui {
namespace {

namespace stdfs = std::filesystem;
namespace term = platform::term;
using namespace recorded;

// Registers both tools without a display name, as the driver does for an --agent-tool without
// "=DISPLAY". It has to run before the events go in, since calls to these tools open a member and
// start the hold that several tests rely on.
void registerTeam() {
  agenttool::RegisterAgentToolDisplay(kSearcherTool, "");
  agenttool::RegisterAgentToolDisplay(kAnalystTool, "");
}

// Everything a printer writes, in order, on a terminal or not.
struct printCapture {
  std::string all;
  bool terminal = false;
  int width = 80;
  // The callbacks keep a pointer to this capture, so it must stay in place and outlive the printer
  // made from them. Both writers append to one string, which keeps plain and coloured text in the
  // order written. The terminal flag and width are read at each call, not copied here.
  PreviewOutput output() {
    PreviewOutput o;
    o.direct = [this](std::string_view s) { all.append(s); };
    o.colored = [this](std::string_view s) { all.append(s); };
    o.is_terminal = [this] { return terminal; };
    o.width = [this] { return width; };
    o.height = [] { return 0; };
    return o;
  }
};

std::string run(printCapture& cap, const std::vector<Event>& events) {
  auto [print, flush] = NewPrintEvent(cap.output());
  for (const auto& e : events) print(e);
  flush();
  return cap.all;
}

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t occurrencesOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

std::string bareText(std::string_view s) { return term::StripEscapes(s); }

// The path lies in the source tree, so an update run rewrites the stored transcript itself.
std::string printerGolden(const std::string& name) {
  return (testing::SourceDir() / "testdata" / "golden" / name).string();
}

// The recorded run replayed by the driver into a pipe: no panels, every call
// one plain block at its result, held calls after the member's end. Compared
// byte for byte with testdata/golden/printer_pipe.ans (VANTREL_UPDATE_GOLDEN=1
// writes it; check a new one by eye with cat).
TEST(Printer, ReplayIntoAPipeMatchesItsTranscript) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir =
      (stdfs::temp_directory_path() / ("printer-" + std::to_string(getpid()))).string();
  stdfs::create_directories(dir);
  WriteJSONLines(dir + "/run.jsonl", MixedRun());
  // With its output going to a pipe, the driver returns after the flush; on a terminal it would
  // wait to be killed and this call would not end.
  auto r = platform::process::Run(Context::Background(),
                                  {.argv = {VANTREL_PRINTER_DRIVER, "--events", dir + "/run.jsonl",
                                            "--agent-tool", kSearcherTool}});
  // Cleaned up before the first assertion, because a failing ASSERT leaves the test at once.
  stdfs::remove_all(dir);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status.code, 0);
  std::string got = r->stdout_text;
  // An update run returns before any comparison or content check, so the new transcript is only
  // tested by a second run without the variable.
  if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
    std::ofstream(printerGolden("printer_pipe.ans"), std::ios::binary) << got;
    return;
  }
  std::ifstream in(printerGolden("printer_pipe.ans"), std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  // What the transcript must show, whatever its layout.
  std::string b = bareText(got);
  EXPECT_EQ(occurrencesOf(b, "Hello world!"), 1u) << b;
  EXPECT_EQ(occurrencesOf(b, "工具: "), 2u) << b;  // execute and file_read, once each
  EXPECT_LT(b.find("[main] 工具: execute"), b.find("[main] 工具: file_read")) << b;
  EXPECT_NE(b.find("  │ a.txt\n  │ b.txt\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("正在搜索"), std::string::npos) << b;  // member updates need the panel
  EXPECT_EQ(b.find("CONTINUE-MARKER"), std::string::npos) << b;
  EXPECT_NE(b.find("? 未知事件: dispatch_progress"), std::string::npos) << b;
  EXPECT_NE(b.find("  路径: main/writer"), std::string::npos) << b;
  // Asserted first because a missing text gives npos, the largest value, and the order check below
  // would then pass without it.
  ASSERT_NE(b.find("A different final answer."), std::string::npos) << b;
  EXPECT_LT(b.find("Streamed tail."), b.find("A different final answer.")) << b;
}

TEST(Printer, OnATerminal) {
  registerTeam();
  // The deltas carry no call id, only index 0, and must find call_1 through it. Their pieces join
  // to {"command":"ls"}, which the panel shows as execute(ls).
  std::vector<Event> index_only = {
      calls("tool_calls_preparing", "main", {call(0, "call_1", "execute")})};
  for (const char* a : {R"({"command":)", R"("ls"})"}) {
    Event d = event("tool_calls_args_delta", "main", a);
    d.ToolName = "execute";
    d.ToolCallIndex = 0;
    index_only.push_back(d);
  }

  // One event makes a member call and an ordinary call. The result of call_2 arrives while call_m1
  // is still open, so file_read has to stay hidden until the member's result or a flush.
  std::vector<Event> mixed = {
      calls("tool_calls", "main",
            {call(0, "call_m1", kSearcherTool, R"({"task":"查找资料"})"),
             call(1, "call_2", "file_read", R"({"filepath":"a.txt"})")}),
      member(event("stream_chunk", "web_searcher", "正在搜索"), "call_m1", "Web Searcher"),
      result("tool_result", "main", "call_2", "file_read", R"({"content":"hello"})"),
  };
  std::vector<Event> mixed_ended = mixed;
  mixed_ended.push_back(result("tool_result", "main", "call_m1", kSearcherTool, "资料已找到"));

  struct {
    std::string name;
    std::vector<Event> events;
    // False where the output must come from the events alone: a flush would release the held
    // file_read call, and so break the case that expects it hidden and prove nothing in the one
    // where the member's end releases it.
    bool flush = true;
    std::vector<std::string> has, lacks;
    std::vector<std::pair<std::string, size_t>> counts;
  } cases[] = {
      {"an index-only delta lands under its prepared key",
       index_only,
       true,
       {"◐ execute(ls)  已调用"},
       {"idx:0"}},
      {"a final message equal to the stream prints only its block",
       {event("stream_chunk", "main", "Same "), event("stream_chunk", "main", "text."),
        event("message", "main", " Same text. ")},
       true,
       {"✓ [main]"},
       {},
       {{"Same text.", 1}}},  // the preview drew "Same " only
      {"a continuation result prints nothing",
       {result("tool_result", "main", "c", "continue_output", "x"),
        result("tool_result", "main", "c2", "execute",
               "Your previous text output was truncated, go on")},
       true,
       {},
       {"x", "truncated"}},
      {"the member starts at once and holds the ordinary call",
       mixed,
       false,
       {"◐ Web Searcher  运行中", "目标: 查找资料"},
       {"file_read"}},
      {"held calls replay after the member ends",
       mixed_ended,
       false,
       {"✓ Web Searcher  完成", "✓ file_read(a.txt)  已完成"}},
      {"held calls replay at the flush", mixed, true, {"✓ file_read(a.txt)  已完成"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printCapture cap;
    cap.terminal = true;
    auto [print, flush] = NewPrintEvent(cap.output());
    for (const auto& e : c.events) print(e);
    if (c.flush) flush();
    // The capture applies no cursor moves, so it holds each redraw one after another. A text in
    // has may come from any of these frames, one in lacks must appear in none, and counts adds up
    // all of them.
    std::string b = bareText(cap.all);
    for (const auto& s : c.has) EXPECT_NE(b.find(s), std::string::npos) << s << "\n" << b;
    for (const auto& s : c.lacks) EXPECT_EQ(b.find(s), std::string::npos) << s << "\n" << b;
    for (const auto& [s, n] : c.counts) EXPECT_EQ(occurrencesOf(b, s), n) << s << "\n" << b;
  }
}

// The 50 letters split into 14, 20 and 16. A full row is the three-column prefix plus 20 letters,
// 23 columns on a width of 22, so the text keeps its twenty columns even when the row no longer
// fits.
TEST(Printer, ReasoningWrapsAtTwentyOnANarrowTerminal) {
  printCapture cap;
  cap.width = 22;
  run(cap,
      {event("reasoning_chunk", "main", std::string(50, 'r')), event("message", "main", "ok")});
  std::string b = bareText(cap.all);
  // The first line starts at column 6 of the block; then 20 a line.
  EXPECT_NE(b.find("│  [思考] " + std::string(14, 'r') + "\n│  " + std::string(20, 'r') + "\n│  " +
                   std::string(16, 'r') + "\n"),
            std::string::npos)
      << b;
}

TEST(Printer, WithoutATerminalEachCallIsOneBlockAtItsResult) {
  printCapture cap;
  auto [print, flush] = NewPrintEvent(cap.output());
  print(calls("tool_calls_preparing", "main", {call(0, "c1", "execute")}));
  print(calls("tool_calls", "main", {call(0, "c1", "execute", R"({"command":"ls"})")}));
  print(result("tool_result_chunk", "main", "c1", "execute", R"({"stdout":"x",)"));
  // Neither the announced call, its arguments nor a first chunk may write anything; the block
  // waits for the tool_result.
  EXPECT_EQ(cap.all, "");
  print(result("tool_result_chunk", "main", "c1", "execute", R"("exit_code":0})"));
  print(result("tool_result", "main", "c1", "execute", ""));
  // The final result is empty, so the summary comes from the joined chunks,
  // {"stdout":"x","exit_code":0}. They hold no execution_time, which leaves the duration blank. No
  // flush is needed for the block to appear.
  EXPECT_EQ(cap.all,
            "\n\33[1;35m[main] 工具: \33[1mexecute\33[0m \33[90m(已完成)\33[0m\n"
            "  参数: {\"command\":\"ls\"}\n"
            "  结果:\n"
            "  \33[32m✓ 执行成功\33[0m (退出码: 0, 耗时: )\n\n  │ x\n\n");
}

// A result that came in chunks is summed up from the whole result, in
// whichever of its forms reads as one: the chunks arrive trimmed one by one.
TEST(Printer, AChunkedResultIsSummedUpFromTheWholeResult) {
  const std::string summary =
      "  结果:\n  \33[32m✓ 执行成功\33[0m (退出码: 0, 耗时: 1s)\n\n  │ a b\n\n";
  // In the second case the joined chunks still parse but give "ab", so the final result has to win
  // with "a b". In the third the final text is no JSON object and the chunks must be used instead.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string final_result;
  } cases[] = {
      {"chunks joined are the result",
       {R"({"stdout":"a b",)", R"("exit_code":0,"execution_time":"1s"})"},
       ""},
      {"a chunk cut inside a text lost its blank",
       {R"({"stdout":"a)", R"(b","exit_code":0,"execution_time":"1s"})"},
       R"({"stdout":"a b","exit_code":0,"execution_time":"1s"})"},
      {"the final result differs, the chunks are whole",
       {R"({"stdout":"a b",)", R"("exit_code":0,"execution_time":"1s"})"},
       "command finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printCapture cap;
    auto [print, flush] = NewPrintEvent(cap.output());
    print(calls("tool_calls", "main", {call(0, "c1", "execute", R"({"command":"echo"})")}));
    for (const auto& chunk : c.chunks)
      print(result("tool_result_chunk", "main", "c1", "execute", chunk));
    print(result("tool_result", "main", "c1", "execute", c.final_result));
    EXPECT_NE(cap.all.find(summary), std::string::npos) << cap.all;
    // An output line that starts with a brace would mean the raw JSON was printed in place of its
    // stdout.
    EXPECT_EQ(cap.all.find("  │ {"), std::string::npos) << cap.all;
  }
}

TEST(Printer, HostileTextsLeaveOnlyOurEscapes) {
  registerTeam();
  // Holds a title sequence ended by BEL, a clear-screen sequence, a carriage return and a byte
  // that is not valid UTF-8. The literal is split after \x07 because a hex escape takes in every
  // hex digit that follows, and the "b" would become part of it.
  std::string evil =
      "a\x1b]0;x\x07"
      "b\x1b[2J\rc\xff";
  std::vector<Event> events = {
      event("reasoning_chunk", evil, evil),
      event("stream_chunk", evil, evil),
      calls("tool_calls", evil, {call(0, "c1", evil, evil)}),
      result("tool_result", evil, "c1", evil, evil),
      calls("tool_calls", "main", {call(0, "m1", kSearcherTool, evil)}),
      member(calls("tool_calls", evil, {call(0, "t", evil, evil)}), "m1", evil),
      member(event("error", evil), "m1", evil),
      event("action", evil, evil),
      event("dispatch_progress", evil, evil),
      event("message", evil, evil),
  };
  // These lines set fields by position: the last event is the message, 6 the member's error and 7
  // the action. Adding or moving an event above means adjusting the numbers.
  events.back().ReasoningContent = evil;
  events[6].Error = evil;
  events[7].ActionType = evil;
  // Run both ways because tool calls and members go to live panels on a terminal and to plain
  // blocks elsewhere.
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    printCapture cap;
    cap.terminal = terminal;
    run(cap, events);
    // Our own sequences: colours, cursor moves and erases.
    std::string rest = std::regex_replace(cap.all, std::regex("\x1b\\[[0-9;]*[mFEJK]"), "");
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
    EXPECT_EQ(rest.find('\x07'), std::string::npos) << rest;
    EXPECT_EQ(rest.find('\r'), std::string::npos) << rest;
    // The byte \xff can't occur in valid UTF-8, so this fails if it is passed on, and also if a
    // cut splits a multi-byte character.
    EXPECT_TRUE(text::ValidUTF8(cap.all));
  }
}

TEST(Printer, HeldEventsAreBounded) {
  registerTeam();
  printCapture cap;
  auto [print, flush] = NewPrintEvent(cap.output());
  // The member call never gets a result, so nothing but the bound can end the hold; the test does
  // not flush.
  print(calls("tool_calls", "main", {call(0, "m1", kSearcherTool, "{}")}));
  for (size_t i = 0; i < kMaxHeldEvents; ++i) print(event("dispatch_progress", "main"));
  EXPECT_EQ(cap.all, "");
  // One more: the hold ends as at a flush, everything comes out in order.
  print(event("dispatch_progress", "main", "last"));
  EXPECT_EQ(occurrencesOf(cap.all, "未知事件"), kMaxHeldEvents + 1);
  EXPECT_NE(cap.all.rfind("内容: last"), std::string::npos);

  // By size as well.
  printCapture big;
  // A second printer with its own hold, so the events counted above play no part in the size
  // check.
  auto [print2, flush2] = NewPrintEvent(big.output());
  print2(calls("tool_calls", "main", {call(0, "m1", kSearcherTool, "{}")}));
  std::string mib(size_t{1} << 20, 'x');
  // 64 events of 1 MiB of content each reach the 64 MiB bound and are still held. The next one,
  // with no content at all, ends the hold, which makes 65 notices.
  for (size_t i = 0; i < (kMaxHeldBytes >> 20); ++i)
    print2(event("dispatch_progress", "main", mib));
  EXPECT_EQ(big.all, "");
  print2(event("dispatch_progress", "main"));
  EXPECT_EQ(occurrencesOf(big.all, "未知事件"), (kMaxHeldBytes >> 20) + 1);
}

}  // namespace
}  // namespace vantrel::tui
