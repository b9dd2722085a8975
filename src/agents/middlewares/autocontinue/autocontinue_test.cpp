/*
 * Tests the hook from the inside out. One table sends replies through afterChatModel and compares
 * the calls and the prompt left on them, other tables feed the repair functions directly, and one
 * test reads the warning from a log file. The last two tests run a whole agent with a scripted
 * model and counting tools, to show which calls reach a tool and what the model is told next.
 */
#include "agents/middlewares/autocontinue/autocontinue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/tasks.h"
#include "testing/builder_support.h"
#include "testing/scripted_model.h"
#include "testing/temp_dir.h"

namespace vantrel::agents::middlewares::autocontinue {
namespace {

using vantrel::testing::Call;

// An empty finish leaves response_meta unset, which the lead-in case without metadata relies on.
ak::ChatMessage reply(std::string content, std::string finish = "stop",
                      std::vector<ak::MessageToolCall> calls = {}) {
  auto m = ak::AssistantMessage(std::move(content), std::move(calls));
  if (!finish.empty()) m.response_meta = ak::ResponseMeta{finish, std::nullopt};
  return m;
}

// A continue call with its result, as the framework leaves them.
void addContinue(std::vector<ak::ChatMessage>& msgs, const std::string& id) {
  // The id ties the result to its call, and countRecentContinues follows that link, so the ids
  // within one history have to differ.
  auto call = reply("part", "tool_calls", {Call(id, kContinueToolName, "{}")});
  msgs.push_back(call);
  msgs.push_back(ak::ToolMessage("go on", id, kContinueToolName));
}

// Bad JSON gives a marker and a missing prompt an empty string, so either shows up as a failed
// comparison in the caller.
std::string promptOf(const ak::MessageToolCall& c) {
  auto j = ParseJSON(c.function.arguments);
  return j ? j->value("prompt", "") : "<bad json>";
}

// Pins the texts word for word, because they are what the model is told; a change of wording has
// to be made here as well.
TEST(AutoContinueTest, PromptTexts) {
  EXPECT_EQ(std::string(kTextTruncatedPrompt),
            "你之前的文本输出因长度限制被截断。请从截断处继续回复。不要重复已输出的内容。");
  // Two names are filled in to show where the list lands in the sentence.
  EXPECT_EQ(fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), "file_write, execute"),
            "你之前的工具调用因长度限制被截断，无法执行。截断的工具调用为：file_write, "
            "execute。请重试工具调用。如果参数过长（如大文件内容），请拆分为多次较小的调用（例如先写入"
            "第一部分，再追加剩余部分）。");
  EXPECT_EQ(std::string(kDanglingLeadInPrompt),
            "你的上一条回复以引导语结尾（例如\"验证并构建：\"），但尚未执行任何工具调用。如果当前任务"
            "还需要调用工具（如验证、构建、写文件、运行命令等），请立即实际调用这些工具完成工作，不要只"
            "输出说明文字。");
}

// Each row appends a reply to a history, runs the hook once and compares what is left of the last
// message.
TEST(AutoContinueTest, AfterChatModel) {
  struct Case {
    std::string name;
    std::vector<ak::ChatMessage> before;  // history before the reply
    ak::ChatMessage reply;
    std::string want_prompt;  // "" : left alone
    std::vector<std::string> want_calls;  // names of the calls after the hook
  };
  std::vector<ak::ChatMessage> three, two, user_between;
  three.push_back(ak::UserMessage("q"));
  // Three finished continues equal kMaxContinues, so another cut text is left alone.
  for (auto id : {"a", "b", "c"}) addContinue(three, id);
  two.push_back(ak::UserMessage("q"));
  // Two are one short of the cap for cut text but equal the cap for lead-ins; the same history
  // thus serves a row that is continued and one that is not.
  for (auto id : {"a", "b"}) addContinue(two, id);
  addContinue(user_between, "a");
  addContinue(user_between, "b");
  // The walk back stops at this message with a count of 0, although two continues stand before it.
  user_between.push_back(ak::UserMessage("new question"));
  std::vector<ak::ChatMessage> ordinary_last = {ak::UserMessage("q")};
  addContinue(ordinary_last, "a");
  addContinue(ordinary_last, "b");
  addContinue(ordinary_last, "c");
  // This read and its result come after three continues. The walk meets the result first, finds
  // that its call is not a continue and stops at 0, so the cap is not reached.
  ordinary_last.push_back(reply("", "tool_calls", {Call("r", "file_read", "{}")}));
  ordinary_last.push_back(ak::ToolMessage("text", "r", "file_read"));

  // Used by two rows, cut arguments and complete ones: with no repair in the batch, both calls are
  // removed and named either way.
  const std::string cut_calls = fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), "file_write, execute");
  // The rows of 31 and 30 characters sit on both sides of the lead-in limit: 30 letters plus the
  // colon are left alone, 29 plus the colon are continued. Rows that start from three continues
  // yet expect a prompt carry tool calls of their own, which end the count at once.
  const std::vector<Case> cases = {
      {"cut text", {}, reply("half a sent", "length"), kTextTruncatedPrompt, {kContinueToolName}},
      {"max_tokens in capitals", {}, reply("half", "MAX_TOKENS"), kTextTruncatedPrompt, {kContinueToolName}},
      {"third cut in a row", two, reply("more", "length"), kTextTruncatedPrompt, {kContinueToolName}},
      {"fourth cut in a row", three, reply("more", "length"), "", {}},
      {"user message resets", user_between, reply("more", "length"), kTextTruncatedPrompt, {kContinueToolName}},
      {"ordinary result stops the count", ordinary_last, reply("more", "length"), kTextTruncatedPrompt,
       {kContinueToolName}},
      // A cut tool call is never run, repairable or not, and is continued
      // however many continues came before.
      {"cut calls, repairable",
       three,
       reply("", "length",
             {Call("w", "file_write", "{\"filepath\":\"a.txt\",\"content\":\"hal"),
              Call("x", "execute", "{\"command\":\"rm -rf bui")}),
       cut_calls,
       {kContinueToolName}},
      {"cut calls, valid JSON", {}, reply("", "length", {Call("w", "file_write", "{}"), Call("x", "execute", "{}")}),
       cut_calls, {kContinueToolName}},
      {"cut call without name", {}, reply("", "length", {Call("w", "", "{\"a\":tr")}),
       fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), ""), {kContinueToolName}},
      {"lead-in full-width colon", {}, reply("验证并构建：", "stop"), kDanglingLeadInPrompt, {kContinueToolName}},
      {"lead-in ascii colon, no meta", {}, reply("  Next steps:  ", ""), kDanglingLeadInPrompt,
       {kContinueToolName}},
      {"second lead-in", {ak::UserMessage("q"), reply("a:", "tool_calls", {Call("a", kContinueToolName, "{}")}),
                          ak::ToolMessage("x", "a", kContinueToolName)},
       reply("b：", "stop"), kDanglingLeadInPrompt, {kContinueToolName}},
      {"third lead-in", two, reply("b：", "stop"), "", {}},
      {"lead-in of 31 characters", {}, reply(std::string(30, 'a') + ":"), "", {}},
      {"lead-in of 30 characters", {}, reply(std::string(29, 'a') + ":"), kDanglingLeadInPrompt,
       {kContinueToolName}},
      {"ends with a full stop", {}, reply("好的。"), "", {}},
      {"finished with a tool call", {}, reply("写入：", "tool_calls", {Call("w", "file_write", "{}")}), "",
       {"file_write"}},
      {"plain answer", {}, reply("done"), "", {}},
      // Only tools that change nothing run on repaired arguments: a cut
      // path or command can name something else than was meant.
      {"cut read-only call repaired",
       three,
       reply("", "length", {Call("r", "file_read", "{\"path\":\"/home/user/proj/bu")}),
       fmt::format(fmt::runtime(kToolCallsRepairedPrompt), "file_read"),
       {"file_read", kContinueToolName}},
      {"repaired call beside a complete one",
       {},
       reply("", "length",
             {Call("g", "grep", "{\"pattern\":\"x\"}"), Call("r", "file_read", "{\"path\":\"a")}),
       fmt::format(fmt::runtime(kToolCallsRepairedPrompt), "grep, file_read"),
       {"grep", "file_read", kContinueToolName}},
      {"cut command dropped beside a repaired read",
       {},
       reply("", "length",
             {Call("r", "file_read", "{\"path\":\"a"),
              Call("x", "execute", "{\"command\":\"rm -rf /home/user")}),
       fmt::format(fmt::runtime(kToolCallsRepairedPrompt), "file_read") +
           fmt::format(fmt::runtime(kToolCallsResendPrompt), "execute"),
       {"file_read", kContinueToolName}},
      {"unrepairable read dropped beside a repaired one",
       {},
       reply(
           "", "length",
           {Call("r", "file_read", "{\"path\":\"a"), Call("l", "file_list", "{\"recursive\":tr")}),
       fmt::format(fmt::runtime(kToolCallsRepairedPrompt), "file_read") +
           fmt::format(fmt::runtime(kToolCallsResendPrompt), "file_list"),
       {"file_read", kContinueToolName}},
      {"cut git_clean never repaired",
       {},
       reply("", "length", {Call("c", "git_clean", "{\"path\":\"/ho")}),
       fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), "git_clean"),
       {kContinueToolName}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    // Copies the history, so rows that share a list do not affect one another.
    ak::AgentState st{c.before};
    st.messages.push_back(c.reply);
    afterChatModel(st);
    const auto& got = st.messages.back();
    // The hook may change calls and metadata, but the text already produced has to survive.
    EXPECT_EQ(got.content, c.reply.content);
    std::vector<std::string> names;
    for (const auto& tc : got.tool_calls) names.push_back(tc.function.name);
    // Order matters: calls that are kept come first and the continue call is last.
    EXPECT_EQ(names, c.want_calls);
    if (c.want_prompt.empty()) {
      // The row for a reply left alone also checks that the finish reason was not touched,
      // provided the reply had metadata.
      if (c.reply.response_meta) {
        EXPECT_EQ(got.response_meta->finish_reason, c.reply.response_meta->finish_reason);
      }
      continue;
    }
    const auto& call = got.tool_calls.back();
    EXPECT_EQ(promptOf(call), c.want_prompt);
    EXPECT_EQ(call.type, "function");
    // The id is generated, so its length is checked and not its value.
    EXPECT_EQ(call.id.size(), 36u);
    // Stops the row before the dereference below; for the lead-in without metadata the hook must
    // have created it.
    ASSERT_TRUE(got.response_meta);
    EXPECT_EQ(got.response_meta->finish_reason, "tool_calls");
  }
}

// Inputs are texts cut at different points. For {"a":"b", "ke the quote is closed first, then
// trimming drops the key with its comma, and the brace follows, giving {"a":"b"}. In [1,[2, the
// inner comma goes before the first bracket is added, giving [1,[2]].
TEST(AutoContinueTest, RepairJSON) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"{\"a\":1}", "{\"a\":1}"},
      {"not json", "not json"},
      {"{\"path\":\"/home/us", "{\"path\":\"/home/us\"}"},
      {"{\"a\":\"b\",\"ke", "{\"a\":\"b\"}"},
      {"{\"a\":\"b\", \"ke", "{\"a\":\"b\"}"},
      {"{\"ke", "{}"},
      {"{\"a\":", "{}"},
      {"{\"a\":1,", "{\"a\":1}"},
      {"{\"a\":1,\n  ", "{\"a\":1}"},
      {"{\"a\":\"x\\", "{\"a\":\"x\"}"},
      {"{\"a\":\"say \\\"hi", "{\"a\":\"say \\\"hi\"}"},
      {"{\"a\":\"}]\",\"b\":[1,2", "{\"a\":\"}]\",\"b\":[1,2]}"},
      {"{\"a\":[\"x\",\"y", "{\"a\":[\"x\"]}"},
      {"{\"a\":[\"x", "{\"a\":[]}"},
      {"{\"a\":{\"b\":{\"c\":\"d", "{\"a\":{\"b\":{\"c\":\"d\"}}}"},
      {"[1,[2,", "[1,[2]]"},
      // A cut bare word stays broken: the caller finds it still invalid.
      {"{\"a\":tr", "{\"a\":tr}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(repairJSON(in), want) << in;

  // Trimming by itself adds no closers. In [ "y" the blank after the bracket goes along with the
  // element, and a string that is the whole text is kept.
  const std::vector<std::pair<std::string, std::string>> trims = {
      {"{\"a\":1, ,: \t\r\n", "{\"a\":1"}, {"[\"x\",\"y\"", "[\"x\""}, {"[ \"y\"", "["},
      {"{\"a\":\"b\"", "{\"a\":\"b\""},    {"\"alone\"", "\"alone\""}, {"", ""},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trimTrailingJSONGarbage(in), want) << in;
}

TEST(AutoContinueTest, CapIsLogged) {
  testing::TempDir tmp("ac");
  const auto& dir = tmp.Path();
  // Sends the log to a file in the temporary directory, where the test can read it back.
  log::ResetForTest((dir / "test.log").string());
  std::vector<ak::ChatMessage> msgs = {ak::UserMessage("q")};
  for (auto id : {"a", "b", "c"}) addContinue(msgs, id);
  // The fourth cut in a row: the count of 3 is no longer below the cap, so the hook warns and adds
  // nothing.
  msgs.push_back(reply("x", "length"));
  ak::AgentState st{msgs};
  afterChatModel(st);
  std::ifstream in(dir / "test.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("autocontinue: reached max continues (3), stopping"), std::string::npos) << ss.str();
  // Points the log away from the file before its directory is removed; Windows, for one, does not
  // normally delete a file that is still open.
  log::ResetForTest();
  std::filesystem::remove_all(dir);
}

// In a run: the continue tool is offered, its result is the prompt, and a
// cut tool call never reaches its tool.
TEST(AutoContinueTest, InsideAgentRun) {
  using vantrel::testing::ScriptStep;
  // Counts runs of the write tool, which holds it by reference, so it is declared before the tool
  // and the agent.
  int writes = 0;
  auto writer = testing::NewFuncTool("file_write", [&](const Context&, const std::string&) {
    ++writes;
    return ak::ToolOutcome<std::string>::Ok("written");
  });
  ScriptStep cut;
  cut.reply = reply("", "length", {Call("w", "file_write", "{\"filepath\":\"a\",\"content\":\"abc")});
  ScriptStep text_cut;
  text_cut.reply = reply("第一部分", "length");
  // Three steps for three model calls: a cut write, a cut text and a complete answer. Both kinds
  // of continue thus happen in one run.
  auto model = std::make_shared<testing::ScriptedModel>(
      std::vector<ScriptStep>{cut, text_cut, testing::ReplyStep("第二部分")});
  auto hook = NewHandler();
  ASSERT_TRUE(hook);
  ak::ModelAgentConfig cfg;
  cfg.name = "a";
  cfg.model = model;
  // The continue tool is left out on purpose; the hook has to add it, which the check of the bound
  // tools confirms.
  cfg.tools.tools = {writer};
  cfg.hooks = {*hook};
  auto agent = ak::NewModelAgent(Context::Background(), cfg);
  ASSERT_TRUE(agent);
  auto events = testing::CollectRun(**agent, Context::Background(), {ak::UserMessage("write")});
  // The call was taken out of the reply before the framework could run it.
  EXPECT_EQ(writes, 0);
  // Asserted, because the checks below index the second and third request.
  ASSERT_EQ(model->Calls(), 3);
  bool offered = false;
  for (const auto& t : model->BoundTools()) offered |= t.name == kContinueToolName;
  EXPECT_TRUE(offered);
  // Kept in a local so that the reference taken from it stays valid.
  const auto inputs = model->Inputs();
  const auto& second = inputs[1];
  EXPECT_EQ(second.back().role, ak::Role::Tool);
  // The request ends with the result of the continue tool, which is the prompt the hook put into
  // the call.
  EXPECT_EQ(second.back().content, fmt::format(fmt::runtime(kToolCallsTruncatedPrompt), "file_write"));
  // The second cut was plain text, so the third request ends with the other prompt.
  EXPECT_EQ(model->Inputs()[2].back().content, kTextTruncatedPrompt);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().message);
  EXPECT_EQ(events.back().message->content, "第二部分");
  // Joined while the counter that the tool refers to is still in scope.
  ak::JoinAllTasks();
}

// A cut call of a read-only tool runs on its repaired arguments and the
// model is told so; a cut write beside it never reaches its tool.
TEST(AutoContinueTest, RepairedReadRunsInsideAgentRun) {
  using vantrel::testing::ScriptStep;
  // Stores the arguments rather than a count, to show that the repaired text is what reaches the
  // tool.
  std::vector<std::string> reads;
  int writes = 0;
  auto reader = testing::NewFuncTool("file_read", [&](const Context&, const std::string& args) {
    reads.push_back(args);
    return ak::ToolOutcome<std::string>::Ok("content");
  });
  auto writer = testing::NewFuncTool("file_write", [&](const Context&, const std::string&) {
    ++writes;
    return ak::ToolOutcome<std::string>::Ok("written");
  });
  ScriptStep cut;
  // Both calls are cut inside a path. The read can be closed and run; the write must not be, since
  // its shortened path could name another place.
  cut.reply = reply("", "length",
                    {Call("r", "file_read", "{\"path\":\"notes/a.md"),
                     Call("w", "file_write", "{\"filepath\":\"/home/user/proj/bu")});
  auto model = std::make_shared<testing::ScriptedModel>(
      std::vector<ScriptStep>{cut, testing::ReplyStep("完成")});
  auto hook = NewHandler();
  ASSERT_TRUE(hook);
  ak::ModelAgentConfig cfg;
  cfg.name = "a";
  cfg.model = model;
  cfg.tools.tools = {reader, writer};
  cfg.hooks = {*hook};
  auto agent = ak::NewModelAgent(Context::Background(), cfg);
  ASSERT_TRUE(agent);
  auto events = testing::CollectRun(**agent, Context::Background(), {ak::UserMessage("read")});
  EXPECT_EQ(writes, 0);
  ASSERT_EQ(reads.size(), 1u);
  // The repair added just the closing quote and brace; the path stays as far as it had come.
  EXPECT_EQ(reads[0], "{\"path\":\"notes/a.md\"}");
  // One call for the cut reply and one after the tool results, so the second request can be
  // indexed.
  ASSERT_EQ(model->Calls(), 2);
  const auto second = model->Inputs()[1];
  std::vector<std::string> results;
  for (const auto& m : second) {
    if (m.role == ak::Role::Tool) results.push_back(m.content);
  }
  // Two results, in the order of the calls: the file content, then the prompt. The dropped write
  // has no result of its own and is named in the second half of the prompt, which asks for it
  // again.
  EXPECT_EQ(results,
            (std::vector<std::string>{
                "content", fmt::format(fmt::runtime(kToolCallsRepairedPrompt), "file_read") +
                               fmt::format(fmt::runtime(kToolCallsResendPrompt), "file_write")}));
  ak::JoinAllTasks();
}

}  // namespace
}  // namespace vantrel::agents::middlewares::autocontinue
