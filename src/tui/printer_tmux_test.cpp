// The console printer in a real terminal: the driver replays recorded runs
// into a tmux pane, and the pane's screen and scrollback are read back.
#include <gtest/gtest.h>

#include <map>

#include "common/text.h"
#include "tui/recorded_runs_test_support.h"
#include "tui/tmux_pane_test_support.h"

namespace vantrel::tui {
namespace {

using namespace tmuxtest;
using namespace recorded;

std::string replayCommand(const scratch& files, const std::vector<Event>& events,
                          const std::string& extra = "") {
  WriteJSONLines(files.path("run.jsonl"), events);
  return std::string("exec ") + VANTREL_PRINTER_DRIVER + " --events " + files.path("run.jsonl") +
         " --agent-tool " + kSearcherTool + " --agent-tool " + kAnalystTool + " --report " +
         files.path("report") + " " + extra;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A value of the driver's report ("events", "ms", "rss_kib").
long reported(const std::string& report, const std::string& key) {
  for (const auto& l : text::Split(report, "\n"))
    if (text::StartsWith(l, key + " ")) return std::atol(l.c_str() + key.size() + 1);
  return -1;
}

TEST(PrinterInTerminal, AMixedRunLeavesEachThingOnceInTheScrollback) {
  scratch files;
  tmuxPane pane(replayCommand(files, MixedRun(), "--delay-ms 2"));
  ASSERT_TRUE(pane.started());
  ASSERT_FALSE(files.waitReport().empty());
  pane.waitScreen([](const std::string& s) { return has(s, "A different final answer."); });
  std::string all = pane.history();
  // The preview gave way to the answer, printed once; the equal final
  // message printed only its block.
  EXPECT_EQ(countOf(all, "Hello world!"), 1u) << all;
  EXPECT_EQ(countOf(all, "Streamed tail."), 1u) << all;
  // The panels stay on screen, each call once, the held call after the member.
  EXPECT_EQ(countOf(all, "✓ execute(ls)  已完成"), 1u) << all;
  EXPECT_EQ(countOf(all, "✓ Web Searcher  完成 · 工具 1"), 1u) << all;
  EXPECT_EQ(countOf(all, "✓ file_read(a.txt)  已完成"), 1u) << all;
  EXPECT_LT(all.find("✓ Web Searcher  完成"), all.find("✓ file_read(a.txt)  已完成")) << all;
  EXPECT_EQ(countOf(all, "CONTINUE-MARKER"), 0u) << all;
  EXPECT_EQ(countOf(all, "? 未知事件: dispatch_progress"), 1u) << all;
  // No redraw left a copy behind.
  std::map<std::string, int> seen;
  for (const auto& l : screenLines(all)) {
    if (l.empty() || text::StartsWith(l, "╭─ [") || text::StartsWith(l, "✓ [main]")) continue;
    EXPECT_EQ(++seen[l], 1) << l << "\n" << all;
  }
}

TEST(PrinterInTerminal, ReasoningWrapsAtTwentyInANarrowPane) {
  scratch files;
  tmuxPane pane(replayCommand(files, {event("reasoning_chunk", "m", std::string(60, 'r')),
                                      event("message", "m", "ok")}),
                22, 24);
  ASSERT_TRUE(pane.started());
  ASSERT_FALSE(files.waitReport().empty());
  pane.waitScreen([](const std::string& s) { return has(s, "ok"); });
  // Joined screen rows: what each printed line holds.
  std::string joined = pane.tmux({"capture-pane", "-p", "-J"}).out;
  std::vector<size_t> widths;
  for (const auto& l : screenLines(joined))
    if (text::StartsWith(l, "│  ") && has(l, "r")) widths.push_back(countOf(l, "r"));
  EXPECT_EQ(widths, (std::vector<size_t>{14, 20, 20, 6})) << joined;
}

TEST(PrinterInTerminal, ATeamRunEndsWithTheAnswerAndBothCardsDone) {
  scratch files;
  tmuxPane pane(replayCommand(files, TeamRun(), "--delay-ms 5"), 100, 40);
  ASSERT_TRUE(pane.started());
  ASSERT_FALSE(files.waitReport().empty());
  std::string screen =
      pane.waitScreen([](const std::string& s) { return has(s, "销售持续增长。"); });
  EXPECT_TRUE(has(screen, "✓ Web Searcher  完成 · 工具 2")) << screen;
  EXPECT_TRUE(has(screen, "✓ Data Analyst  完成 · 工具 2")) << screen;
  EXPECT_TRUE(has(screen, "  目标: 收集销售数据")) << screen;
  EXPECT_TRUE(has(screen, "  目标: 分析趋势")) << screen;
  EXPECT_TRUE(has(screen, "  └─ search: q2")) << screen;
  EXPECT_TRUE(has(screen, "结论")) << screen;
  std::string all = pane.history();
  EXPECT_EQ(countOf(all, "Web Searcher  "), 1u) << all;
  EXPECT_EQ(countOf(all, "Data Analyst  "), 1u) << all;
}

TEST(PrinterInTerminal, AHostileRunLeavesTitleAndScreenIntact) {
  scratch files;
  tmuxPane pane(replayCommand(files, HostileRun()), 100, 30, 200000);
  ASSERT_TRUE(pane.started());
  std::string before = pane.title();
  std::string report = files.waitReport(std::chrono::seconds(240));
  ASSERT_FALSE(report.empty());
  std::string screen = pane.waitScreen([](const std::string& s) { return has(s, "END-MARKER"); });
  ASSERT_TRUE(has(screen, "END-MARKER")) << screen;
  EXPECT_EQ(pane.title(), before);
  EXPECT_NE(before, "x\n");
  std::string all = pane.history();
  // Nothing cleared the screen: the first line is still in the scrollback.
  EXPECT_TRUE(has(all, "MARKER-BEFORE")) << all.substr(0, 2000);
  // Escapes arrived as text.
  EXPECT_TRUE(has(all, "e ]0;x v [2J")) << all.substr(0, 4000);
  // The screen holds its 30 rows; the last member cards are among them.
  EXPECT_EQ(screenLines(screen).size(), 30u) << screen;
  EXPECT_TRUE(has(all, "✓ Web Searcher  完成")) << screen;
  EXPECT_EQ(reported(report, "events"), static_cast<long>(HostileRun().size()));
  // Memory stays near the size of the run itself (the 10 MB result is held
  // a few times over), far from what unbounded copies would take.
  EXPECT_LT(reported(report, "rss_kib"), 1L << 20) << report;
  std::cout << "hostile replay: " << reported(report, "ms") << " ms, "
            << reported(report, "rss_kib") << " KiB peak\n";
}

TEST(PrinterInTerminal, AHostileRunIntoAPipe) {
  scratch files;
  WriteJSONLines(files.path("run.jsonl"), HostileRun());
  auto r = spawnCapture({VANTREL_PRINTER_DRIVER, "--events", files.path("run.jsonl"),
                         "--agent-tool", kSearcherTool, "--report", files.path("report")});
  ASSERT_EQ(r.code, 0);
  const std::string& out = r.out;
  // The result of 100 lines shows 30 and the count of the rest; the 10 MB
  // line its first 200 characters.
  EXPECT_TRUE(has(out, "  │ line 30 ]0;x \n  │ ... 还有 71 行\n")) << out.substr(0, 6000);
  EXPECT_FALSE(has(out, "│ line 31")) << out.substr(0, 6000);
  EXPECT_TRUE(has(out, "  │ " + std::string(200, 'y') + "...\n"));
  EXPECT_FALSE(has(out, std::string(201, 'y')));
  EXPECT_EQ(countOf(out, "[main] 工具: \33[1mexecute"), 10000u);
  // Only our own colour codes; everything else arrived as text.
  size_t foreign = 0;
  for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
    size_t end = out.find_first_not_of("0123456789;", at + 2);
    if (out.compare(at, 2, "\x1b[") != 0 || end == std::string::npos || out[end] != 'm') ++foreign;
  }
  EXPECT_EQ(foreign, 0u);
  EXPECT_FALSE(has(out, "\x07"));
  EXPECT_FALSE(has(out, "\r"));
  EXPECT_TRUE(has(out, "END-MARKER"));
  std::string report = files.waitReport();
  std::cout << "hostile replay into a pipe: " << reported(report, "ms") << " ms, "
            << reported(report, "rss_kib") << " KiB peak\n";
  EXPECT_LT(reported(report, "rss_kib"), 1L << 20) << report;
}

}  // namespace
}  // namespace vantrel::tui
