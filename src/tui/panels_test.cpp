/*
 * Checks the tool panel and the member panel at two levels. Some tests feed updates straight to
 * ToolModel or MemberModel and compare the lines of View, which covers states, labels and merging
 * without drawing. Others call Send on a panel that writes to a panelScreen, then look at the
 * number of writes, at whether the newest one begins by erasing the old rows, and at the text it
 * leaves. Lines are compared with their escapes removed, so colours are not checked. The order of
 * calls matters, because a panel draws over its previous view until Finish.
 */
#include "tui/panels.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/text.h"
#include "platform/term/term.h"

namespace vantrel::tui {
namespace {

namespace term = platform::term;

// A terminal of the given size whose output is kept.
struct panelScreen {
  // One entry for each call of direct or colored, so the size counts the draws and the last entry
  // is the newest.
  std::vector<std::string> writes;
  int width = 80, height = 0;
  bool terminal = true;
  // The functions keep a pointer to this object, so it must outlive the panel and must not move.
  // They read terminal, width and height when called, not when the output is made.
  PreviewOutput output() {
    PreviewOutput o;
    o.direct = [this](std::string_view s) { writes.emplace_back(s); };
    o.colored = o.direct;
    o.is_terminal = [this] { return terminal; };
    o.width = [this] { return width; };
    o.height = [this] { return height; };
    return o;
  }
  std::string last() const { return writes.empty() ? "" : writes.back(); }
};

std::string stripped(std::string_view s) { return term::StripEscapes(s); }

// A view ends in a line break, so splitting it leaves an empty piece at the end. That piece is
// dropped to make the size the number of lines; blank lines inside the view stay.
std::vector<std::string> viewLines(std::string_view s) {
  auto v = text::Split(stripped(s), "\n");
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

TEST(ToolPanel, RedrawsInPlaceOnlyWhenTheViewChanges) {
  panelScreen scr;
  ToolPanel p(scr.output());
  ASSERT_TRUE(p.Send("id:a", "search", "start", "", false));
  ASSERT_TRUE(p.Send("id:b", "execute", "start", "", false));
  ASSERT_TRUE(p.Send("id:c", "file_read", "start", "", false));
  // Each tool takes one line. The EraseRows(3) expected below rests on this count.
  ASSERT_EQ(viewLines(scr.last()).size(), 3u) << scr.last();
  size_t before = scr.writes.size();
  // The same state again: nothing printed.
  ASSERT_TRUE(p.Send("id:c", "file_read", "start", "", false));
  EXPECT_EQ(scr.writes.size(), before);
  // The empty name leaves the item called search, while the arguments change its line, so exactly
  // one write follows.
  ASSERT_TRUE(p.Send("id:a", "", "args", R"({"query":"天气"})", false));
  ASSERT_EQ(scr.writes.size(), before + 1);
  EXPECT_TRUE(text::StartsWith(scr.last(), EraseRows(3))) << scr.last();
  // An update changes the item where it stands: id:a came first and is still in front of the two
  // later tools.
  EXPECT_EQ(viewLines(scr.last()).front(), "◐ search(天气)  已调用");

  // Finish leaves the lines; the next update starts a new panel below them.
  p.Finish();
  // Read again after Finish, so the next count holds whether or not Finish writes something
  // itself.
  before = scr.writes.size();
  ASSERT_TRUE(p.Send("id:z", "grep", "start", "", false));
  ASSERT_EQ(scr.writes.size(), before + 1);
  // The finished panel had three rows. Going up three here would wipe lines that are meant to
  // stay.
  EXPECT_EQ(scr.last().find("\x1b[3F"), std::string::npos) << scr.last();
  EXPECT_EQ(viewLines(scr.last()), std::vector<std::string>{"○ grep  准备参数"});
}

TEST(ToolPanel, ToAPipeNothingIsShown) {
  panelScreen scr;
  scr.terminal = false;
  ToolPanel tools(scr.output());
  MemberPanel members(scr.output());
  // Send reports false when there is no terminal, and the Finish calls below must stay silent as
  // well.
  EXPECT_FALSE(tools.Send("id:a", "search", "start", "", false));
  EXPECT_FALSE(members.Send({.Key = "m", .Type = "start"}));
  tools.Finish();
  members.Finish();
  EXPECT_TRUE(scr.writes.empty());
}

TEST(ToolPanel, ItemStates) {
  // The arguments of one ApplyEvent call. With append set the text is joined to the result so far:
  // "out " and then "more" give "out more".
  struct update {
    std::string key, name, kind, text;
    bool append = false;
  };
  // Each case runs its updates in order on an empty model. The mark in front shows the state: ○
  // after start, ◐ after args, ✓ after done, ✗ after an error, which a later done does not undo.
  struct {
    std::string name;
    std::vector<update> updates;
    std::vector<std::string> want;  // the lines of the view, escapes removed
    std::string result;             // of the first item, when set
  } cases[] = {
      {"a nameless tool shows its key, a later name renames it",
       {{"id:k1", "", "start", ""}},
       {"○ id:k1  准备参数"}},
      {"renamed",
       {{"id:k1", "", "start", ""}, {"id:k1", "web_fetch", "args", R"({"url":"https://a.test"})"}},
       {"◐ web_fetch(https://a.test)  已调用"}},
      {"done with empty text keeps the result",
       {{"k", "execute", "result", "out "},
        {"k", "", "result", "more", true},
        {"k", "", "done", ""}},
       {"✓ execute  已完成"},
       "out more"},
      {"error then done is still a failure",
       {{"k", "execute", "error", "boom"}, {"k", "", "done", "ok"}},
       {"✗ execute  失败"}},
      {"path and content label the tool by its path",
       {{"k", "file_write", "args", R"({"path":"a","content":"long text\nmore"})"}},
       {"◐ file_write(a)  已调用"}},
      {"arguments that are not JSON have their white space collapsed",
       {{"k", "execute", "args", "  ls   -la\n\t/tmp  "}},
       {"◐ execute(ls -la /tmp)  已调用"}},
      {"the other keys give the first telling value; numbers and booleans count",
       {{"k", "t", "args", R"({"a":null,"b":[1],"n":1.5})"}},
       {"◐ t(1.5)  已调用"}},
      {"other kinds only name the item", {{"k", "t", "op", "x"}}, {"○ t  准备参数"}},
      {"escapes and line breaks in names and arguments stay on their line",
       {{"k\x1b]0;x\x07", "evil\n\x1b[2Jname", "args", "{\"query\":\"a\\nb\\u001b[2J\"}"}},
       {"◐ evil  [2Jname(a b [2J)  已调用"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolModel m;
    for (const auto& u : c.updates) {
      // Each control character becomes a space, so "evil\n\x1b[2Jname" turns into "evil  [2Jname".
      // The last case also hides a line break and an escape as JSON escapes. Those pass this step
      // as plain text and only become control characters once the JSON is parsed, so the label has
      // to be cleaned again after parsing.
      std::string key = term::ReplaceControl(u.key), name = term::ReplaceControl(u.name);
      m.ApplyEvent(key, name, u.kind, term::ReplaceControl(u.text), u.append);
    }
    EXPECT_EQ(viewLines(m.View()), c.want);
    if (!c.result.empty()) {
      EXPECT_EQ(m.items[0].result, c.result);
    }
  }
  EXPECT_EQ(viewLines(ToolModel{}.View()), std::vector<std::string>{"等待工具调用..."});
}

TEST(ToolPanel, HostileTextsThroughSendLeaveOnlyOurEscapes) {
  panelScreen scr;
  ToolPanel p(scr.output());
  // Send gets the raw bytes here, with no ReplaceControl before it. The last string is split after
  // \x9b because a hex escape takes every hex digit that follows, so the 2 would be read as part
  // of it.
  ASSERT_TRUE(p.Send("k\x1b]0;x\x07", "evil\r\x1b[2J\xff", "args",
                     "\x1b[1A\x9b"
                     "2J",
                     false));
  // Matches colours, moves by whole rows and erasing. Cursor-up, which ends in A, is not in the
  // set, so a leaked one survives the replacement and the search for the escape byte finds it.
  const std::regex ours("\x1b\\[[0-9;]*[mFEJK]");
  std::string bare = std::regex_replace(scr.last(), ours, "");
  EXPECT_EQ(bare.find('\x1b'), std::string::npos) << bare;
  EXPECT_EQ(bare.find('\r'), std::string::npos) << bare;
  EXPECT_EQ(viewLines(scr.last()).size(), 1u) << scr.last();
  EXPECT_TRUE(text::ValidUTF8(scr.last()));
}

TEST(ToolPanel, ScreenLinesAndCuts) {
  // 160 columns fill two rows of 80 exactly; the line break after them adds no third row.
  EXPECT_EQ(RenderedScreenLines(std::string(160, 'x') + "\n", 80), 2);
  // Widths below 20 count as 80, so 100 columns take two rows here and not ten.
  EXPECT_EQ(RenderedScreenLines(std::string(100, 'x') + "\n", 10), 2);
  EXPECT_EQ(RenderedScreenLines("a\n\nb\n", 80), 3);
  EXPECT_EQ(RenderedScreenLines("", 80), 0);
  // Whole wide characters, never past the columns, the ellipsis included.
  std::string cjk = "这是一个很长的中文工具名称用来测试截断";
  // Below four columns only the ellipsis is left.
  for (int cols = 1; cols <= 3; ++cols) EXPECT_EQ(TruncateVisible(cjk, cols), "...");
  EXPECT_EQ(TruncateVisible(cjk, 0), "");
  // The name has 19 wide characters, 38 columns in all, so the loop covers cut names as well as
  // the whole one.
  for (int cols = 4; cols <= 40; ++cols) {
    std::string cut = TruncateVisible(cjk, cols);
    EXPECT_LE(term::StringWidth(cut), cols) << cols << " " << cut;
    EXPECT_TRUE(text::ValidUTF8(cut));
    // The limit holds for the label as a whole: name, brackets and argument together.
    std::string label = ToolLabel(cjk, R"({"query":"查询内容很长很长"})", cols);
    EXPECT_LE(term::StringWidth(label), cols) << cols << " " << label;
  }
  // Nine columns less three for the dots leave six, room for three wide characters.
  EXPECT_EQ(TruncateVisible(cjk, 9), "这是一...");
  EXPECT_EQ(ToolLabel("  ", "", 20), "tool");
}

TEST(ToolPanel, APanelTallerThanTheScreenShowsItsLastRows) {
  panelScreen scr;
  // Ten rows leave nine for the view, since the cursor rests on the row below it.
  scr.height = 10;
  ToolPanel p(scr.output());
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(p.Send("k" + std::to_string(i), "t" + std::to_string(i), "start", "", false));
  // Starts at the first item and so skips the erase sequence in front of the view.
  auto shown = viewLines(scr.last().substr(scr.last().find("○")));
  ASSERT_EQ(shown.size(), 9u) << scr.last();
  // Of 30 one-row tools the last nine are t22 to t30.
  EXPECT_EQ(shown.front(), "○ t22  准备参数");
  EXPECT_EQ(shown.back(), "○ t30  准备参数");
  // The view before this one had 29 tools but was cut to nine rows too, so nine rows are erased.
  EXPECT_TRUE(text::StartsWith(scr.last(), EraseRows(9)));
}

// The card of member "m" after the events.
std::vector<std::string> cardAfter(const std::vector<MemberEvent>& events, int width = 80) {
  // Uses the model alone: no terminal and no erase sequence take part, and the events are applied
  // exactly as given.
  MemberModel m;
  m.width = width;
  for (const auto& e : events) m.ApplyEvent(e);
  return viewLines(m.View());
}

TEST(MemberPanel, Cards) {
  // Only the first event carries the name. The later ones give just the key, and the card must
  // still say Researcher.
  std::vector<MemberEvent> seven = {{.Key = "m", .Name = "Researcher", .Type = "start"}};
  for (int i = 1; i <= 7; ++i)
    seven.push_back({.Key = "m",
                     .Type = "tool_result",
                     .Content = "ok",
                     .ToolKey = "id:" + std::to_string(i),
                     .ToolName = "t" + std::to_string(i)});
  seven.push_back({.Key = "m", .Type = "done"});
  // An error event fails the member, and with a ToolKey it marks that tool as well. A tool_result
  // whose content reads as an error marks only the tool, and the member keeps running. A card
  // without a name shows its key. The status line counts all seven tools, though only six are
  // listed.
  struct {
    std::string name;
    std::vector<MemberEvent> events;
    std::vector<std::string> want;
  } cases[] = {
      {"a waiting card",
       {{.Key = "web_searcher"}},
       {"○ web_searcher  等待中", "  目标: 任务准备中", "  工具链: 等待工具"}},
      {"seven tools: the omission line with 1 and the last six",
       seven,
       {"✓ Researcher  完成 · 工具 7", "  目标: 任务准备中",
        "  工具链:", "  │  ... 省略 1 个较早工具", "  ├─ t2", "  ├─ t3", "  ├─ t4", "  ├─ t5",
        "  ├─ t6", "  └─ t7"}},
      {"an error without content",
       {{.Key = "m", .Type = "start"}, {.Key = "m", .Type = "error"}},
       {"✗ m  失败", "  目标: 任务准备中", "  原因: 未返回错误原因", "  工具链: 等待工具"}},
      {"a JSON task request names the target; a placeholder keeps it",
       {{.Key = "m", .Type = "start"},
        {.Key = "m", .Type = "op", .Content = R"(任务: {"task":"x"})"},
        {.Key = "m", .Type = "op", .Content = "任务已分配"}},
       {"◐ m  运行中", "  目标: x", "  工具链: 等待工具"}},
      {"the latest operation stands in for a task",
       {{.Key = "m", .Type = "start"},
        {.Key = "m", .Type = "op", .Content = R"(任务: ["a"])"},
        {.Key = "m", .Type = "op", .Content = "  "}},
       {"◐ m  运行中", "  目标: [\"a\"]", "  工具链: 等待工具"}},
      {"the running tool in the status, a failed one with its error",
       {{.Key = "m", .Type = "start"},
        {.Key = "m",
         .Type = "tool_result",
         .Content = "执行出错: 超时",
         .ToolKey = "a",
         .ToolName = "fetch"},
        {.Key = "m",
         .Type = "tool_args",
         .Content = R"({"query":"q"})",
         .ToolKey = "b",
         .ToolName = "search"}},
       {"◐ m  运行中 · search(q) 已调用", "  目标: 任务准备中",
        "  工具链:", "  ├─ ✗ fetch · 执行出错: 超时", "  └─ search: q"}},
      {"a tool error from a JSON object",
       {{.Key = "m",
         .Type = "error",
         .Content = R"({"message":"  no\n  route "})",
         .ToolKey = "t"}},
       {"✗ m  失败", "  目标: 任务准备中", "  原因: no route", "  工具链:", "  └─ ✗ t · no route"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole card, so an extra, missing or reordered line fails too.
    EXPECT_EQ(cardAfter(c.events), c.want);
  }
  MemberModel m;
  m.ApplyEvent({.Key = "m", .Type = "error"});
  // The stored content carries the prefix 错误, whereas the card prints the same reason after 原因
  // without it.
  EXPECT_EQ(m.members[0].content, "错误: 未返回错误原因");
  EXPECT_EQ(viewLines(MemberModel{.emptyText = "等待子智能体启动..."}.View()),
            std::vector<std::string>{"  等待子智能体启动..."});
}

TEST(MemberPanel, RenamesMoveOrMergeCards) {
  MemberModel m;
  // Gives the cards the positions 0 to 3, which the index checks below build on.
  for (const char* k : {"a", "b", "c", "d"}) m.ApplyEvent({.Key = k, .Type = "start"});
  m.ApplyEvent({.Key = "b", .Type = "op", .Content = "任务: 写代码"});
  m.ApplyEvent(
      {.Key = "b", .Type = "tool_args", .Content = "{\"q\":", .ToolKey = "t1", .ToolName = "s"});
  m.ApplyEvent(
      {.Key = "d", .Type = "tool_args", .Content = "{}", .ToolKey = "t2", .ToolName = "x"});
  // Cards b and d both hold a tool t1, so the later merge has to join two tools and not just move
  // one.
  m.ApplyEvent(
      {.Key = "d", .Type = "tool_args", .Content = "\"1\"}", .ToolKey = "t1", .ToolName = "s"});
  m.ApplyEvent({.Key = "b", .Type = "done", .Content = "结果"});
  // Onto a new key: re-keyed in place.
  m.ApplyEvent({.Key = "a", .NewKey = "call_a", .Name = "Alpha", .Type = "rename"});
  ASSERT_EQ(m.members[0].key, "call_a");
  EXPECT_EQ(m.members[0].name, "Alpha");
  // A key not known: ignored.
  m.ApplyEvent({.Key = "zz", .NewKey = "a", .Type = "rename"});
  // An unknown key must not create a card either.
  EXPECT_EQ(m.members.size(), 4u);
  // Onto a later card: the source leaves, the target and those after move up.
  m.ApplyEvent({.Key = "b", .NewKey = "d", .Name = "Delta", .Type = "rename"});
  ASSERT_EQ(m.members.size(), 3u);
  // Removing b from position 1 moves c from 2 to 1 and d from 3 to 2; the index map has to follow.
  EXPECT_EQ(m.indexes, (std::map<std::string, size_t>{{"call_a", 0}, {"c", 1}, {"d", 2}}));
  const MemberCard& d = m.members[2];
  EXPECT_EQ(d.name, "Delta");
  // Card d was still running; the status and the content come from b, which was done.
  EXPECT_EQ(d.status, "done");
  EXPECT_EQ(d.task, "");
  EXPECT_EQ(d.operations, std::vector<std::string>{"任务: 写代码"});
  EXPECT_EQ(d.content, "结果");
  ASSERT_EQ(d.tools.size(), 2u);
  EXPECT_EQ(d.tools[1].key, "t1");
  // The target's text comes first and the source's is added after it, although b received its part
  // earlier.
  EXPECT_EQ(d.tools[1].args, "\"1\"}{\"q\":");
  // Card d is last and ends with the target line, the tool heading and two tools, so the target is
  // fourth from the end. It is worked out from the operation, as task is empty.
  EXPECT_EQ(viewLines(m.View())[viewLines(m.View()).size() - 4], "  目标: 写代码");
}

TEST(MemberPanel, TasksAndErrorTexts) {
  // One input goes through all three functions. A blank task is passed over for the prompt, and
  // the two placeholder texts give no task. The summary collapses white space even inside JSON
  // text, while a plain text used as the task keeps its line break.
  struct {
    std::string in, task, summary;
    bool error;
  } cases[] = {
      {"任务: 整理报告", "整理报告", "任务: 整理报告", false},
      {"任务准备中", "", "任务准备中", false},
      {"任务参数接收中", "", "任务参数接收中", false},
      {R"({"prompt":"  p  ","task":"  "})", "p", R"({"prompt":" p ","task":" "})", false},
      {R"({"other":1})", "", R"({"other":1})", false},
      {"[1,2]", "", "[1,2]", false},
      {R"({"error":" bad  thing "})", "", "bad thing", true},
      {"Request FAILED\n  twice", "Request FAILED\n  twice", "Request FAILED twice", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MemberTaskFromOperation(c.in), c.task);
    EXPECT_EQ(ErrorSummary(c.in), c.summary);
    EXPECT_EQ(IsErrorSummary(c.in), c.error);
  }
}

TEST(MemberPanel, RedrawsAndFinishes) {
  panelScreen scr;
  MemberPanel p(scr.output());
  ASSERT_TRUE(p.Send({.Key = "m", .Name = "Writer", .Type = "start"}));
  EXPECT_EQ(
      viewLines(scr.last()),
      (std::vector<std::string>{"◐ Writer  运行中", "  目标: 任务准备中", "  工具链: 等待工具"}));
  ASSERT_TRUE(p.Send({.Key = "m", .Type = "done"}));
  EXPECT_TRUE(text::StartsWith(scr.last(), EraseRows(3))) << scr.last();
  size_t n = scr.writes.size();
  p.Finish();
  EXPECT_EQ(scr.writes.size(), n);  // the last view is on screen already
  ASSERT_TRUE(p.Send({.Key = "x", .Type = "start"}));
  // The front line is x and not Writer: a finished panel's cards do not come back in the next one.
  EXPECT_EQ(viewLines(scr.last()).front(), "◐ x  运行中");
  EXPECT_EQ(scr.last().find("\x1b[3F"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::tui
