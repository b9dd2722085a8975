/*
 * Checks the trimming both as a plain function and through the hook. The message lists are built
 * so that position relative to the last assistant text, name prefix and message role each decide
 * some result. The replaced messages must keep their ids and extra data, and the input list must
 * stay as it was.
 */
#include "agents/middlewares/tools/trimresult/trimresult.h"

#include <gtest/gtest.h>

namespace vantrel::agents::middlewares::tools::trimresult {
namespace {

// "doc" has to match at the start of a name: doc_parse is noisy, read_document is not.
const std::vector<std::string> kPrefixes = {"fetch", "doc"};
const std::string kPlaceholder = "[result omitted]";

ak::ChatMessage toolMsg(std::string name, std::string content) {
  // The id is made before name is moved from; the order in which the arguments of a call are
  // evaluated is not fixed.
  std::string id = "id_" + name;
  return ak::ToolMessage(std::move(content), std::move(id), std::move(name));
}
ak::ChatMessage callMsg() {
  // The empty content matters: a message with only a tool call must not move the cut-off.
  return ak::AssistantMessage("", {ak::MessageToolCall{0, "x", "function", {"fetch", "{}"}, nullptr}});
}

TEST(TrimResultTest, ReplacesOnlyNoisyResultsBeforeLastAssistantText) {
  std::string big(5321, 'x');
  // The cut-off lands on index 8, the assistant text. Indexes 2 to 4 are noisy and get replaced, 5
  // to 7 have other names, and 10 comes after the cut-off.
  std::vector<ak::ChatMessage> in = {
      ak::UserMessage("u"),
      callMsg(),
      toolMsg("fetch", big),
      toolMsg("fetch", "0123456789"),
      toolMsg("doc_parse", "中文内容"),
      toolMsg("read_document", "kept"),
      toolMsg("file_read", "kept too"),
      toolMsg("execute", "shell"),
      ak::AssistantMessage("here is what I found"),
      callMsg(),
      toolMsg("fetch", "about to be read"),
  };
  in[2].extra = json{{"k", "v"}};
  auto out = trimNoisyResults(in, kPrefixes, kPlaceholder);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[2].content, "[result omitted] (~5321 chars)");
  EXPECT_EQ(out[2].tool_call_id, "id_fetch");
  EXPECT_EQ(out[2].tool_name, "fetch");
  EXPECT_EQ(out[2].extra, in[2].extra);
  EXPECT_EQ(out[3].content, "[result omitted] (~10 chars)");
  EXPECT_EQ(out[4].content, "[result omitted] (~4 chars)");  // characters, not bytes
  for (size_t i : {5u, 6u, 7u, 8u, 10u}) EXPECT_EQ(out[i].content, in[i].content) << i;
  EXPECT_EQ(in[2].content, big);  // the input is left alone

  // A replacement kept from an earlier call is counted again as it stands.
  auto again = trimNoisyResults(out, kPrefixes, kPlaceholder);
  // "[result omitted]" has 16 characters and " (~10 chars)" has 12, hence 28.
  EXPECT_EQ(again[3].content, "[result omitted] (~28 chars)");
}

TEST(TrimResultTest, UnchangedLists) {
  const std::vector<std::vector<ak::ChatMessage>> cases = {
      {},
      // Assistant messages carrying only tool calls give no cut-off.
      {ak::UserMessage("u"), callMsg(), toolMsg("fetch", "page"), callMsg()},
      // No noisy tool before the cut-off.
      {callMsg(), toolMsg("file_read", "x"), ak::AssistantMessage("ok")},
  };
  for (const auto& c : cases) {
    auto out = trimNoisyResults(c, kPrefixes, kPlaceholder);
    ASSERT_EQ(out.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(out[i].content, c[i].content);
  }
}

TEST(TrimResultTest, HookRewritesStateBeforeModelCall) {
  auto hook = New(kPrefixes, kPlaceholder);
  // The only message is a noisy result, yet nothing has followed it, so it must stay.
  ak::AgentState one{{toolMsg("fetch", "only")}};
  ASSERT_TRUE(hook->BeforeModelRewriteState(Context::Background(), one, {}));
  EXPECT_EQ(one.messages[0].content, "only");

  ak::AgentState st{{callMsg(), toolMsg("fetch", "abc"), ak::AssistantMessage("seen")}};
  ASSERT_TRUE(hook->BeforeModelRewriteState(Context::Background(), st, {}));
  EXPECT_EQ(st.messages[1].content, "[result omitted] (~3 chars)");
}

}  // namespace
}  // namespace vantrel::agents::middlewares::tools::trimresult
