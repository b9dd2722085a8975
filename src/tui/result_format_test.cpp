#include "tui/result_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "common/json.h"
#include "common/session.h"
#include "common/text.h"
#include "platform/agentkit/tool.h"
#include "storage/db.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_sshd.h"
#include "tools/command/command.h"
#include "tools/file/file.h"
#include "tools/scheduler/scheduler.h"
#include "tools/search/search.h"
#include "tools/ssh/ssh.h"
#include "tools/todo/todo.h"

namespace vantrel::tui {
namespace {

namespace stdfs = std::filesystem;
namespace ak = platform::agentkit;

// The search resumes one byte after the last hit, so overlapping matches count too: "\n\n" is
// found twice in three line feeds.
size_t occurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}
// Counts the text between line feeds, so a closing line feed adds an empty last piece: "a\n" has 2
// pieces.
size_t pieceCount(std::string_view s) { return occurrences(s, "\n") + 1; }

// Results captured from the tools themselves, called as a model calls them.
class ToolResults : public ::testing::Test {
 protected:
  // Runs once, before any fixture object exists, which is why dir_ is static. mkdtemp replaces the
  // X's in place, so it needs the writable buffer of tmpl. ASSERT_TRUE stops the suite's setup if
  // the database cannot be opened.
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "tui_results_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(storage::InitDB(dir_ + "/app"));
  }
  // The database lies under dir_, so it is closed before the directory is removed.
  static void TearDownTestSuite() {
    if (auto db = storage::GetDB()) db->Close();
    stdfs::remove_all(dir_);
  }
  void SetUp() override {
    ctx_ = WithSessionID(Context::Background(), GenerateSessionID());
    ws_ = dir_ + "/ws";
    stdfs::create_directories(ws_);
  }

  // Finds the tool by the name its Info reports and runs it with raw JSON arguments. The run
  // itself must succeed: a tool that refuses or fails is expected to say so inside its result
  // JSON, and the failure cases below depend on that.
  std::string call(const std::vector<ak::Ptr<ak::Tool>>& tools, const std::string& name,
                   const std::string& args) {
    for (const auto& t : tools) {
      if ((*t->Info(ctx_))->name != name) continue;
      auto out = std::dynamic_pointer_cast<ak::InvokableTool>(t)->InvokableRun(ctx_, args);
      EXPECT_TRUE(out.ok()) << name << ": " << (out.error ? out.error->Message() : "");
      return out.output;
    }
    // A fatal gtest assertion returns without a value, so it cannot be used in a function that
    // returns a string. The failure is recorded and an empty result goes on to the caller.
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  std::string todo(const std::string& name, const std::string& args) {
    return call(*todo_->GetTools(), name, args);
  }
  // The tools are built anew for each call, so what one call leaves for the next is only what lies
  // on disk.
  std::string file(const std::string& name, const std::string& args) {
    auto ft = tools::file::FileTools::NewFileToolsWithTrusted(ws_, dir_ + "/app");
    EXPECT_TRUE(ft);
    return call(*ft->GetTools(), name, args);
  }
  // The command is encoded with ToJSON, so quotes and backslashes in it reach the tool unchanged.
  std::string execute(const std::string& command) {
    auto ct = tools::command::NewCommandTools(
        ws_, {tools::command::WithApprovalMode(tools::command::ApprovalDeny)});
    return call(*ct->GetTools(), "execute", ToJSON(ojson{{"command", command}}));
  }
  // The temporary stream is closed at the end of the statement, so the content is on file before a
  // tool reads it.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(ws_ + "/" + rel, std::ios::binary) << content;
  }
  // A captured result with one change, for a case the tool does not write.
  static std::string edited(const std::string& result, const std::function<void(json&)>& edit) {
    // The parse result is dereferenced unchecked: the captured text must be valid JSON.
    json j = *ParseJSON(result);
    edit(j);
    return j.dump();
  }

  static inline std::string dir_;
  std::string ws_;
  Context ctx_;
  std::shared_ptr<tools::todo::TodoTools> todo_ = tools::todo::NewTodoTools();
};

// Cases are filled by position, so the order of these fields matters and unused ones before a
// later field are written as {}. An empty `exact` means the whole output is not compared. A plain
// case with neither `exact` nor `has` expects its result back as one gutter line.
struct Case {
  std::string name;
  std::string tool;
  std::string result;
  std::vector<std::string> has;                        // each appears in the output
  std::vector<std::string> lacks;                      // none appears
  std::vector<std::pair<std::string, size_t>> counts;  // appears exactly so often
  std::string exact;                                   // the whole output, when set
  bool plain = false;  // no formatter applies: the raw lines are printed
};

TEST_F(ToolResults, FormattersOverCapturedResults) {
  const std::string sep = "  \33[90m" + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "─";
    return s;
  }() + "\33[0m\n";
  std::vector<Case> cases;

  // Todos: twelve in the list, two batches of deletions with missing ids.
  ojson batch = ojson::array();
  for (int i = 1; i <= 12; ++i)
    batch.push_back({{"title", fmt::format("任务{}", i)}, {"priority", "high"}});
  std::string added = todo("todo_batch_add", ToJSON(ojson{{"todos", batch}}));
  // Ten entries shown give ten status lines, and separators stand only between entries, hence 9.
  cases.push_back(
      {"todo_batch_add of 12",
       "todo_batch_add",
       added,
       {"已添加 12 个待办事项:", "还有 2 个待办事项", "\33[35m[高]\33[0m", "状态: \33[90m待处理"},
       {},
       {{"│ 状态:", 10}, {sep, 9}}});
  std::string listed = todo("todo_list", "{}");
  // "任务1" is also the start of "任务10", so the first entry is matched together with the colour
  // reset that follows its title. "任务11" and "任务12" fall past the limit and must not appear.
  cases.push_back({"todo_list of 12",
                   "todo_list",
                   listed,
                   {"共 12 个待办事项:", "\33[90m○\33[0m \33[1m任务1\33[0m", "任务10"},
                   {"任务11", "任务12"},
                   {{"│ 状态:", 10}, {sep, 9}, {"还有 2 个待办事项", 1}}});
  std::string first_id = (*ParseJSON(listed))["todos"][0]["id"];
  std::vector<std::string> six = {"n1", "n2", "n3", "n4", "n5", "n6"};
  // Six unknown ids are one too many to be listed: only their number is printed, with no "    - "
  // lines.
  cases.push_back({"batch delete, 6 missing",
                   "todo_batch_delete",
                   todo("todo_batch_delete", ToJSON(ojson{{"ids", six}})),
                   {"已删除 0 个待办事项", "注意: 6 个 ID 未找到"},
                   {"    - "}});
  // Six ids in all, of which five are unknown: the real one is deleted and must not be named, and
  // five unknown ones are still listed one by one.
  std::vector<std::string> five = {first_id, "m1", "m2", "m3", "m4", "m5"};
  cases.push_back({"batch delete, 5 missing",
                   "todo_batch_delete",
                   todo("todo_batch_delete", ToJSON(ojson{{"ids", five}})),
                   {"已删除 1 个待办事项", "注意: 5 个 ID 未找到", "    - m1\n", "    - m5\n"},
                   {first_id},
                   {{"    - ", 5}}});
  // The tool run succeeds and the failure is carried in the result, which is then reused with one
  // key taken out.
  std::string missing = todo("todo_delete", R"({"id":"nope"})");
  cases.push_back({"todo failure", "todo_delete", missing, {"\33[31m✗ 操作失败: "}});
  // Without the message the failure line still prints, with nothing after the colon. The formatter
  // does not fall back to the raw lines.
  cases.push_back({"todo failure without error_message",
                   "todo_delete",
                   edited(missing, [](json& j) { j.erase("error_message"); }),
                   {},
                   {},
                   {},
                   "  \33[31m✗ 操作失败: \33[0m\n"});
  std::string one =
      todo("todo_add", R"({"title":"写报告","description":"第一行","priority":"urgent"})");
  cases.push_back({"todo_add",
                   "todo_add",
                   one,
                   {"\n  \33[90m○\33[0m \33[1m写报告\33[0m \33[31m[紧急]\33[0m\n",
                    "│ 描述: 第一行\n", "│ \33[90mID: ", "│ \33[90m创建时间: "},
                   {"完成时间"}});

  // execute: output past 30 and 20 pieces; exit code; a result without one.
  std::string ran = execute("seq 1 35; seq 1 24 >&2");
  // The number of hidden lines is worked out from the captured streams, so the test holds whether
  // or not the tool keeps the last line feed: 35 numbers are 35 pieces without it and 36 with it,
  // leaving 5 or 6.
  json ran_j = *ParseJSON(ran);
  // Standard output is cut after 30 pieces and standard error after 20. So the line "20" appears
  // in both blocks, "21" only in the first and "31" in neither.
  cases.push_back(
      {"execute with long output",
       "execute",
       ran,
       {"\33[32m✓ 执行成功\33[0m (退出码: 0, 耗时: ", "  │ 30\n", "\n  \33[31m标准错误:\33[0m\n",
        fmt::format("  │ ... 还有 {} 行\n", pieceCount(ran_j["stdout"].get<std::string>()) - 30),
        fmt::format("  │ ... 还有 {} 行\n", pieceCount(ran_j["stderr"].get<std::string>()) - 20)},
       {"  │ 31\n"},
       {{"  │ ... 还有", 2}, {"  │ 20\n", 2}, {"  │ 21\n", 1}}});
  std::string failed = execute("echo bad; exit 3");
  cases.push_back({"execute exit 3",
                   "execute",
                   failed,
                   {"\33[31m✗ 执行失败\33[0m (退出码: 3, 耗时: ", "  │ bad\n"}});
  // An absent exit_code reads as 0, so even this record of a failed command prints the success
  // line.
  cases.push_back({"execute without exit_code",
                   "execute",
                   edited(failed, [](json& j) { j.erase("exit_code"); }),
                   {"✓ 执行成功\33[0m (退出码: 0, 耗时: "}});

  // File tools: grep shows only its status; file_read numbers 30 lines.
  std::string body;
  // Forty lines, so that file_read's output goes past the 30 lines displayed.
  for (int i = 1; i <= 40; ++i) body += fmt::format("line {}\n", i);
  write("forty.txt", body);
  std::string grep = file("grep", R"({"pattern":"line 3"})");
  // The expected output below is a bare status line, which would look the same for a search
  // without hits. This makes sure that the file was really found.
  ASSERT_TRUE(text::Contains(grep, "forty.txt")) << grep;
  cases.push_back({"grep", "grep", grep, {}, {}, {}, "  \33[32m✓ 操作成功\33[0m\n"});
  std::string read = file("file_read", R"({"filepath":"forty.txt"})");
  size_t read_pieces = pieceCount((*ParseJSON(read))["content"].get<std::string>());
  // Also keeps the unsigned `read_pieces - 30` below from wrapping round.
  ASSERT_GT(read_pieces, 30u) << read;
  // Line numbers are right-aligned in five columns, so 1 has four spaces before it and 30 has
  // three.
  cases.push_back({"file_read",
                   "file_read",
                   read,
                   {"  \33[32m✓ 操作成功\33[0m\n\n  \33[1m内容:\33[0m\n    1 │ line 1\n",
                    "   30 │ line 30\n", fmt::format("  ... 还有 {} 行\n", read_pieces - 30)},
                   {" 31 │ "}});
  cases.push_back({"file_read of a missing file",
                   "file_read",
                   file("file_read", R"({"filepath":"none.txt"})"),
                   {"  \33[31m✗ 操作失败\33[0m\n", "  \33[31m错误: "}});
  // Only a.txt is written. The patch below also names b.txt, which does not exist, so one file
  // succeeds and the other fails.
  write("a.txt", "one\ntwo\n");
  std::string patched = file(
      "file_patch", "{\"patch\":" +
                        ToJSON(json("--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+zwei\n"
                                    "--- b.txt\n+++ b.txt\n@@ -1,1 +1,1 @@\n-x\n+y\n")) +
                        "}");
  // A partial success has its own yellow heading, and each file its own mark. The reason follows
  // the name of the file that failed.
  cases.push_back({"file_patch, one of two fails",
                   "file_patch",
                   patched,
                   {"  \33[33m⚠ ", "  │ \33[32m✓\33[0m a.txt\n", "  │ \33[31m✗\33[0m b.txt: "}});

  // Scheduled tasks: every status label.
  auto sched = tools::scheduler::Scheduler::New(dir_ + "/sched");
  ASSERT_TRUE(sched) << sched.error().Message();
  auto stools = *(*sched)->GetTools();
  std::string sadd = call(stools, "schedule_add", R"({"task":"备份","cron_expr":"0 9 * * *"})");
  // The cron expression means 09:00 each day, so the next run time ends in 09:00:00 whatever the
  // date.
  cases.push_back({"schedule_add",
                   "schedule_add",
                   sadd,
                   {"  \33[32m✓ ", "  任务: 备份\n", "  Cron: 0 9 * * *\n", " 09:00:00\n"}});
  std::vector<std::string> ids;
  // Four more tasks join the first. Once ids[0] is cancelled the list holds four: "备份" and three
  // of these. The doubled braces are fmt's escape for literal ones.
  for (int i = 0; i < 4; ++i) {
    ids.push_back((*ParseJSON(
        call(stools, "schedule_add",
             fmt::format(R"({{"task":"任务{}","cron_expr":"0 9 * * *"}})", i))))["task"]["id"]);
  }
  std::string cancelled = call(stools, "schedule_cancel", ToJSON(ojson{{"task_id", ids[0]}}));
  cases.push_back({"schedule_cancel", "schedule_cancel", cancelled, {"  \33[32m✓ "}});
  std::string slist = call(stools, "schedule_list", "{}");
  // The list leaves the cancelled task out, and no tool sets the other
  // statuses: they are set on the captured result.
  slist = edited(slist, [&](json& j) {
    // "备份" is passed over and keeps its waiting status, while the three other tasks take one
    // status each in list order.
    const char* statuses[] = {"failed", "running", "completed"};
    int next = 0;
    for (auto& t : j["tasks"]) {
      if (t["task"] != "备份" && next < 3) t["status"] = statuses[next++];
    }
    // A copy of a listed task has the fields the formatter reads, so only its status needs
    // changing. It becomes the fifth entry, the one expected under the cancelled label.
    j["tasks"].push_back(j["tasks"][0]);
    j["tasks"].back()["status"] = "cancelled";
    // Kept in step with the longer array, for the heading that names 5 tasks.
    j["total_count"] = j["tasks"].size();
  });
  // The next run time is expected for all five entries, the completed and cancelled ones included.
  cases.push_back({"schedule_list labels",
                   "schedule_list",
                   slist,
                   {"  \33[32m✓ 共 5 个定时任务\33[0m\n", "\n  [等待] \33[1m",
                    "\n  [取消] \33[1m5. ", "\n  [失败] \33[1m1. ", "\n  [运行] \33[1m",
                    "\n  [完成] \33[1m", "| 状态: cancelled\33[0m\n", "     Cron: 0 9 * * *\n"},
                   {},
                   {{"     下次执行: ", 5}}});
  cases.push_back({"schedule_delete of a missing task",
                   "schedule_delete",
                   call(stools, "schedule_delete", R"({"task_id":"nope"})"),
                   {"  \33[31m✗ "}});

  // SSH and search cannot run here (no server, no search service): their
  // results are their own response records in their own encoding.
  cases.push_back({"ssh_download",
                   "ssh_download",
                   ak::EncodeResult(tools::ssh::SSHFileDownloadResponse{"文件下载成功", 1536, ""}),
                   {},
                   {},
                   {},
                   "  \33[32m✓ 操作成功\33[0m\n\n  文件下载成功\n  传输大小: 1.5 KB\n"});
  // An empty message still takes up its line, which leaves only the indent before the size.
  cases.push_back({"ssh_upload",
                   "ssh_upload",
                   ak::EncodeResult(tools::ssh::SSHFileUploadResponse{"", 1023, ""}),
                   {"  \n  传输大小: 1023 B\n"}});
  cases.push_back(
      {"ssh_list_dir",
       "ssh_list_dir",
       ak::EncodeResult(tools::ssh::SSHListDirResponse{"目录 /srv 下的文件和文件夹：\na\nb\n", ""}),
       {"  \33[1m文件列表:\33[0m\n  │ 目录 /srv 下的文件和文件夹：\n  │ a\n  │ b\n"}});
  // With an error and no output, the run time comes first and then the error in red. The exact
  // comparison rules out an output heading.
  cases.push_back({"ssh_execute failure",
                   "ssh_execute",
                   ak::EncodeResult(tools::ssh::SSHExecuteResponse{"", "1.2s", "命令执行失败: x"}),
                   {},
                   {},
                   {},
                   "  执行时间: 1.2s\n  \33[31m✗ 命令执行失败: x\33[0m\n"});
  std::string search_failed =
      ak::EncodeResult(tools::search::TextSearchResponse{"", {}, "搜索服务未配置"});
  // A search that failed gets no formatted text at all, so the raw record is printed.
  cases.push_back({"failed search", "search", search_failed, {}, {}, {}, "", true});
  tools::search::TextSearchResponse found{"找到 6 条结果", {}, ""};
  for (int i = 1; i <= 6; ++i) {
    // The line feed inside the summary must come out as a space, so that a summary stays on one
    // indented line.
    found.results.push_back({.title = fmt::format("标题{}", i),
                             .url = "https://x.test/" + std::to_string(i),
                             .summary = "第一行\n第二行"});
  }
  // Five of the six results are shown and the sixth is only counted. Of the five blank-line breaks
  // one follows the heading, which leaves four, as many as there are gaps between five results.
  cases.push_back({"search of 6",
                   "search",
                   ak::EncodeResult(found),
                   {"  \33[32m✓ 找到 6 条结果\33[0m\n\n  \33[1;36m1. 标题1\33[0m\n",
                    "     第一行 第二行\n", "  \33[90m... 还有 1 条结果\33[0m\n"},
                   {"标题6"},
                   {{"\n\n", 5}}});

  // dispatch_tasks lives in an agent middleware too heavy for this program;
  // the keys are those its task records are written with.
  cases.push_back(
      {"dispatch counts",
       "dispatch_tasks",
       R"({"results":[{"task_index":0,"description":"甲","status":"success","operations":[{},{}]},)"
       R"({"task_index":1,"description":"乙","status":"failed","error":"超时"},)"
       R"({"task_index":2,"description":"丙","status":"cancelled"}]})",
       {},
       {},
       {},
       "  \33[1m分发完成: 1 成功, 2 失败\33[0m\n"
       "  \33[32m✓\33[0m [0] 甲 \33[90m(2 项操作)\33[0m\n"
       "  \33[31m✗\33[0m [1] 乙 \33[31m— 超时\33[0m\n"
       "  \33[31m✗\33[0m [2] 丙\n"});
  // An empty list of results is not summarised as zero successes and zero failures: the formatter
  // declines and the raw record is printed.
  cases.push_back(
      {"dispatch without results", "dispatch_tasks", R"({"results":[]})", {}, {}, {}, "", true});

  // Plain results: 30 pieces print no count, 31 print the count of 1.
  std::string thirty;
  // Piece 2 is left empty. It is not printed but still counts towards the limit, so these 30
  // pieces give 29 lines and no closing count.
  for (int i = 1; i <= 30; ++i)
    thirty += (i == 2 ? "" : "p" + std::to_string(i)) + (i < 30 ? "\n" : "");
  cases.push_back(
      {"plain of 30", "custom", thirty, {"  │ p1\n  │ p3\n", "  │ p30\n"}, {"还有"}, {}, "", true});
  // The added line feed makes an empty 31st piece, which is reported as 1 more line. The gutter
  // appears 30 times: 29 printed pieces and the count line.
  cases.push_back({"plain of 31",
                   "custom",
                   thirty + "\n",
                   {"  │ p30\n  │ ... 还有 1 行\n"},
                   {},
                   {{"  │ ", 30}},
                   "",
                   true});
  // 250 characters are cut to 200, and three dots mark the cut.
  cases.push_back({"plain long line",
                   "custom",
                   std::string(250, 'x'),
                   {},
                   {},
                   {},
                   "  │ " + std::string(200, 'x') + "...\n",
                   true});
  cases.push_back({"not JSON for a known tool", "execute", "oops", {}, {}, {}, "  │ oops\n", true});
  // The key is one the formatter knows but its value is a number instead of text, so the whole
  // record is declined, not just that field.
  cases.push_back(
      {"a record of another shape", "execute", R"({"stdout":5})", {}, {}, {}, "", true});

  // Hostile texts: what a command prints and what a model titles a todo.
  std::string hostile = execute(R"(printf '\033]0;x\007\033[2Jok\rnext\r\n\033[31mred\n')");
  // Confirms that the escape and bell bytes survived into the captured JSON, so the formatter
  // really meets them when it decodes the text.
  ASSERT_TRUE(text::Contains(hostile, "\\u001b]0;x\\u0007")) << hostile;
  // A lone carriage return ends a line, as a CR LF pair does. Left in the output, it would let
  // "next" overwrite "ok" on a terminal.
  cases.push_back({"hostile execute", "execute", hostile, {"ok\n  │ next\n"}});
  // The tool decodes these JSON escapes and stores real control characters in the title. Each must
  // come back as a space, which leaves harmless-looking text such as "[2J".
  cases.push_back(
      {"hostile todo",
       "todo_add",
       todo("todo_add", R"({"title":"\u001b]0;x\u0007t\u001b[2J\r","description":"\u009b2J"})"),
       {" ]0;x t [2J"}});
  // Escape and bell become spaces, CR LF is one line break and a lone CR another, which gives
  // three lines. The byte 0xff is not valid UTF-8 and becomes U+FFFD, written as EF BF BD.
  cases.push_back({"hostile plain",
                   "custom",
                   "\33]0;x\7a\r\nb\rc\33[2J\xff",
                   {},
                   {},
                   {},
                   "  │  ]0;x a\n  │ b\n  │ c [2J\xEF\xBF\xBD\n",
                   true});

  // The search tool over a fake search service on loopback.
  {
    vantrel::testing::FakeOpenAIServer service;
    tools::search::TextSearchConfig cfg{.api_key = "k", .base_url = service.URL()};
    auto tool = tools::search::NewTextSearchTool(ctx_, &cfg);
    ASSERT_TRUE(tool);
    json found = {{"results", json::array()}};
    for (int i = 1; i <= 6; ++i)
      found["results"].push_back({{"title", fmt::format("服务标题{}", i)},
                                  {"url", "https://s.test/" + std::to_string(i)},
                                  {"snippet", "摘要\n第二行"}});
    // The replies are queued in the order of the two calls below: the first search gets the six
    // results and the second the 401. The calls must keep that order.
    service.Enqueue(vantrel::testing::FakeOpenAIServer::JSONReply(found));
    service.Enqueue(vantrel::testing::FakeOpenAIServer::Error(401, "bad key"));
    std::vector<ak::Ptr<ak::Tool>> search_tools = {*tool};
    std::string ok = call(search_tools, "search", R"({"query":"天气"})");
    std::string failed = call(search_tools, "search", R"({"query":"天气"})");
    cases.push_back(
        {"search of 6 from the service",
         "search",
         ok,
         {"  \33[32m✓ ", "  \33[1;36m1. 服务标题1\33[0m\n     \33[90mURL: https://s.test/1\33[0m\n",
          "  \33[1;36m5. 服务标题5\33[0m\n", "  \33[90m... 还有 1 条结果\33[0m\n"},
         {"服务标题6"}});
    // The HTTP error must arrive inside the result and not as a failed run. Otherwise the plain
    // case below would be checking some other text.
    ASSERT_TRUE(text::Contains(failed, "error_message")) << failed;
    cases.push_back({"failed search from the service", "search", failed, {}, {}, {}, "", true});
  }

  // The SSH tools against a real server on loopback (it needs root to make
  // its throwaway account; the encoded records above stand in elsewhere).
  vantrel::testing::LoopbackSshd sshd;
  // An empty string means that the server can run here. If it cannot, only these cases are left
  // out and the rest of the table is still checked.
  if (vantrel::testing::LoopbackSshd::Unavailable().empty()) {
    ASSERT_TRUE(sshd.Start()) << sshd.Failure();
    auto ft = tools::file::FileTools::NewFileToolsWithTrusted(ws_, dir_ + "/app");
    ASSERT_TRUE(ft);
    auto ssh = tools::ssh::NewSSHTools(sshd.Addr(), sshd.User(), sshd.Password(), *ft);
    ASSERT_TRUE(ssh) << ssh.error().Message();
    auto st = ssh->GetTools();
    ASSERT_TRUE(st);
    write("up.txt", std::string(1536, 'u'));
    // The upload creates this file, and the download and the listing then rely on it, so the
    // upload has to come first. Its 1536 bytes give "1.5 KB" in both directions.
    std::string remote = (sshd.Home() / "up.txt").string();
    std::string up = call(*st, "ssh_upload",
                          ToJSON(ojson{{"local_path", ws_ + "/up.txt"}, {"remote_path", remote}}));
    std::string down =
        call(*st, "ssh_download",
             ToJSON(ojson{{"remote_path", remote}, {"local_path", ws_ + "/down.txt"}}));
    std::string list =
        call(*st, "ssh_list_dir", ToJSON(ojson{{"remote_path", sshd.Home().string()}}));
    // In the raw string the doubled backslash is JSON for a single one, so the remote printf
    // receives \n and turns it into a line feed.
    std::string exec = call(*st, "ssh_execute", R"({"command":"printf 'one\\ntwo\\n'"})");
    // This command is expected to come back as an error in the result, shown with the red mark and
    // without an output heading.
    std::string bad = call(*st, "ssh_execute", R"({"command":"rm -rf /"})");
    ssh->Close();
    cases.push_back({"ssh_upload from the server",
                     "ssh_upload",
                     up,
                     {"  \33[32m✓ 操作成功\33[0m\n\n", "  传输大小: 1.5 KB\n"}});
    cases.push_back(
        {"ssh_download from the server", "ssh_download", down, {"  传输大小: 1.5 KB\n"}});
    cases.push_back({"ssh_list_dir from the server",
                     "ssh_list_dir",
                     list,
                     {"  \33[1m文件列表:\33[0m\n", "  │ ", "up.txt"}});
    cases.push_back(
        {"ssh_execute from the server",
         "ssh_execute",
         exec,
         {"  执行时间: ", "  \33[32m✓ 操作成功\33[0m\n\n  \33[1m输出:\33[0m\n  │ one\n  │ two\n"}});
    cases.push_back({"ssh_execute refused", "ssh_execute", bad, {"  \33[31m✗ "}, {"输出:"}});
  }

  // Matches colour sequences only. Others, such as the erase sequence ESC [2J, stay in the text,
  // where their escape byte fails the check below.
  const std::regex ours("\33\\[[0-9;]*m");
  for (const auto& c : cases) {
    // All cases share the same assertions, so this names the case and its input in each failure
    // message.
    SCOPED_TRACE(c.name + ": " + c.result);
    std::string out = FormatToolResultForPrint(c.tool, c.result);
    // The formatter must first decline with an empty string. Then the raw rendering takes its
    // place, so the checks that follow apply to it as well.
    if (c.plain) {
      EXPECT_EQ(out, "");
      out = PlainResultText(c.result);
      // Equality holds only for a result that is a single line of at most 200 characters without
      // control characters, as the short JSON records are.
      if (c.exact.empty() && c.has.empty()) {
        EXPECT_EQ(out, "  │ " + c.result + "\n");
      }
    } else {
      EXPECT_NE(out, "");
    }
    if (!c.exact.empty()) {
      EXPECT_EQ(out, c.exact);
    }
    for (const auto& s : c.has)
      EXPECT_TRUE(text::Contains(out, s)) << "missing " << s << "\n" << out;
    for (const auto& s : c.lacks)
      EXPECT_FALSE(text::Contains(out, s)) << "has " << s << "\n" << out;
    for (const auto& [s, n] : c.counts) EXPECT_EQ(occurrences(out, s), n) << s << "\n" << out;
    // Once our colour codes are gone, no control byte is left but the line feed.
    std::string bare = std::regex_replace(out, ours, "");
    // With a signed char the bytes of Chinese text would be negative and fail the comparison with
    // 0x20, hence unsigned char.
    for (unsigned char ch : bare) {
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << "control byte " << int(ch) << "\n"
                                                            << out;
    }
    // Would catch a line cut in the middle of a multi-byte character.
    EXPECT_TRUE(text::ValidUTF8(out));
  }
}

TEST(ResultFormat, SizesAndTimes) {
  // Units change at each factor of 1024: 1023 stays in bytes and 1024 becomes "1.0 KB". The last
  // value is shifted as an int64_t because an int is too narrow for 3 << 60.
  struct {
    int64_t n;
    std::string want;
  } sizes[] = {{0, "0 B"},       {1023, "1023 B"},    {1024, "1.0 KB"},
               {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {int64_t{3} << 60, "3.0 EB"}};
  for (const auto& s : sizes) EXPECT_EQ(FormatFileSize(s.n), s.want) << s.n;
  // The offset and any fraction are dropped without converting the time: 09:05:07+08:00 stays
  // 09:05:07. Text that is not in this form, the empty string included, comes back as it is.
  struct {
    std::string in, want;
  } times[] = {{"2025-01-15T09:05:07+08:00", "2025-01-15 09:05:07"},
               {"2025-01-15T23:59:59.123456Z", "2025-01-15 23:59:59"},
               {"2025-01-15T01:02:03-05:30", "2025-01-15 01:02:03"},
               {"明天早上", "明天早上"},
               {"2025-01-15 09:05:07", "2025-01-15 09:05:07"},
               {"", ""}};
  for (const auto& t : times) EXPECT_EQ(FormatTime(t.in), t.want) << t.in;
}

}  // namespace
}  // namespace vantrel::tui
