// Extraction: the conversation text, the reply's forms, ids and layers, the
// real model adapter over the fake OpenAI server, and the prompt block.
#include "memory/extract.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "providers/registry/registry.h"
#include "testing/fake_openai_server.h"

namespace vantrel::memory {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// "[用户]: " + text + "\n" is 7 code points around the text.
std::vector<Message> userOf(size_t total_code_points) {
  // The count is in characters, not bytes: a total of 199 gives 192 copies of a three-byte
  // character. The total must be at least 7, since the subtraction is unsigned.
  return {{"user", repeat("汉", static_cast<int>(total_code_points - 7))}};
}

// Answers every prompt with one fixed reply and records the call, so a test can tell that the
// model was not asked, or read the exact prompt it got.
class CountingClient : public LLMClient {
 public:
  explicit CountingClient(std::string reply) : reply_(std::move(reply)) {}
  Result<std::string> Complete(const Context&, const std::string& prompt) override {
    ++calls;
    last_prompt = prompt;
    return reply_;
  }
  int calls = 0;
  std::string last_prompt;

 private:
  std::string reply_;
};

TEST(Extraction, ConversationTextCutsAssistantsAndNeeds200CodePoints) {
  // One code point decides: 199 gives no conversation, 200 is kept. A limit in bytes would let
  // both through, as 192 of these characters already take 576 bytes.
  EXPECT_EQ(FormatConversation(userOf(199)), "");
  EXPECT_EQ(text::RuneCount(FormatConversation(userOf(200))), 200u);

  std::string long_reply = repeat("a", 700);
  // A reply that opens with a tool call gets the larger limit of 1500 code points, where the plain
  // reply above is cut to 600.
  std::string with_tool = "[调用工具: grep(x)] → ok\n" + repeat("b", 2000);
  auto conv = FormatConversation({{"system", "hidden"},
                                  {"user", repeat("u", 900)},
                                  {"assistant", long_reply},
                                  {"tool", "hidden too"},
                                  {"assistant", with_tool}});
  auto lines = text::Split(conv, "\n");
  // The user's 900 characters stay whole. The system message before them leaves no line, so the
  // user's line is the first.
  EXPECT_EQ(lines[0], "[用户]: " + repeat("u", 900));
  EXPECT_EQ(lines[1], "[AI助手]: " + repeat("a", 600));
  EXPECT_EQ(conv.find("hidden"), std::string::npos);
  // The slice starts after the speaker label and runs to the end of the conversation, so it holds
  // the 1500 kept code points and the closing line break.
  EXPECT_EQ(text::RuneCount(conv.substr(conv.find("[调用工具"))), 1500u + 1u);

  CountingClient client("[]");
  // A conversation that is too short is a success with no entries, and the call count shows that
  // the model was never asked.
  auto none = Extract(Context::Background(), userOf(199), "s", client);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(client.calls, 0);
  ASSERT_TRUE(Extract(Context::Background(), userOf(200), "s", client));
  EXPECT_EQ(client.calls, 1);
  EXPECT_TRUE(client.last_prompt.ends_with(FormatConversation(userOf(200))));
}

TEST(Extraction, PromptHasItsFixedShape) {
  // The placeholder is passed as the conversation itself. It must come out unchanged as the last
  // line, which shows that the text is not treated as a format string.
  std::string p = ExtractionPrompt("%s");
  auto lines = text::Split(p, "\n");
  EXPECT_EQ(lines.size(), 116u);
  EXPECT_EQ(lines.back(), "%s");
  for (std::string_view want :
       {"## 对话格式\n- [用户]：用户消息\n", "## 提取原则", "## 七种记忆类型", "<types>",
        "</types>", "## 不要提取",
        "JSON 数组（无 markdown "
        "包裹，无多余文字）：\n[{\"type\":\"preference\",\"summary\":\"≤20字摘要\"",
        "无值得提取内容时返回 []", "## 对话\n\n%s"}) {
    EXPECT_NE(p.find(want), std::string::npos) << want;
  }
  // Each type's tag must lie further on than the one before, so the prompt lists the types in the
  // order of ValidTypes.
  size_t at = 0;
  for (const auto& t : ValidTypes()) {
    size_t pos = p.find("<name>" + t + "</name>");
    ASSERT_NE(pos, std::string::npos) << t;
    EXPECT_GT(pos, at) << t;
    at = pos;
  }
}

TEST(Extraction, RepliesParseIntoEntriesOrFail) {
  // Keys match in any case, but type values must match exactly: "Preference" and "note" are
  // dropped and the fact beside them is kept. A value of the wrong JSON kind fails the whole reply
  // instead.
  struct {
    std::string name, reply;
    int entries;  // -1: fails
  } cases[] = {
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"fenced json", "```json\n[{\"type\":\"fact\",\"summary\":\"s\",\"detail\":\"d\"}]\n```", 1},
      {"bare fence", "  ```\n[{\"type\":\"fact\",\"summary\":\"s\"}]```  ", 1},
      {"case of keys", "[{\"TYPE\":\"fact\",\"Summary\":\"s\",\"Tags\":[\"a\"]}]", 1},
      {"prose first", "Here you are: []", -1},
      {"object", "{\"type\":\"fact\"}", -1},
      {"wrong kind", "[{\"type\":\"fact\",\"summary\":3}]", -1},
      {"tags not a list", "[{\"type\":\"fact\",\"tags\":\"x\"}]", -1},
      {"unknown types dropped",
       "[{\"type\":\"Preference\"},{\"type\":\"note\"},{\"type\":\"fact\",\"summary\":\"k\"}]", 1},
  };
  for (const auto& c : cases) {
    auto got = ParseExtraction(c.reply, "sess");
    if (c.entries < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with("failed to parse llm response: ")) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), static_cast<size_t>(c.entries)) << c.name;
    }
  }

  auto three = ParseExtraction(
      R"([{"type":"feedback","summary":"a","detail":"x","tags":["t1","t2"]},{"type":"bad"},)"
      R"({"type":"decision","summary":"b"},{"type":"fact","summary":"c"}])",
      "sess");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  // Skips the five characters of "sess_"; the rest of the ID is the entry's creation time in
  // nanoseconds.
  int64_t t0 = std::stoll((*three)[0].ID.substr(5));
  // The dropped "bad" entry leaves no gap: the three kept entries are numbered t0, t0 + 1 and t0 +
  // 2, in both ID and time.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*three)[i].ID, "sess_" + std::to_string(t0 + static_cast<int64_t>(i)));
    EXPECT_EQ((*three)[i].SessionID, "sess");
    EXPECT_EQ((*three)[i].CreatedAt.UnixNano(), t0 + static_cast<int64_t>(i));
  }
  // The layer follows from the type: feedback goes to 0, decision to 4 and fact to 2.
  EXPECT_EQ((*three)[0].layer, 0);
  EXPECT_EQ((*three)[1].layer, 4);
  EXPECT_EQ((*three)[2].layer, 2);
  EXPECT_EQ((*three)[0].Tags, (std::vector<std::string>{"t1", "t2"}));

  CountingClient failing("");
  // Fails on each call, to show that Extract passes the model's error on behind its own prefix and
  // does not return an empty list.
  class Broken : public LLMClient {
    Result<std::string> Complete(const Context&, const std::string&) override {
      return vantrel::Fail("boom");
    }
  } broken;
  auto err = Extract(Context::Background(), userOf(300), "s", broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "llm complete failed: boom");
}

TEST(Extraction, ModelAdapterSendsTheFixedSystemLineAndThePrompt) {
  testing::FakeOpenAIServer server;
  // The reply has to be queued before Complete sends its request.
  server.Enqueue(testing::FakeOpenAIServer::JSONReply(testing::fake_openai::Completion("[]")));
  providers::Config pc;
  pc.Provider = "openai";
  pc.BaseURL = server.BaseURL();
  pc.APIKey = "sk-test";
  pc.Model = "m";
  auto model = providers::registry::NewChatModel(Context::Background(), pc);
  ASSERT_TRUE(model) << model.error().Message();
  auto client = NewLLMClient(*model);
  auto reply = client->Complete(Context::Background(), "the prompt");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "[]");
  // Asserted before the first request is indexed; a missing request then ends the test here.
  ASSERT_EQ(server.RequestCount(), 1u);
  auto body = server.Requests()[0].JSON();
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kExtractionSystemLine));
  EXPECT_EQ(body["messages"][1]["content"], "the prompt");
}

TEST(PromptBlock, GroupsByTypeInTableOrder) {
  EXPECT_EQ(BuildMemoryContext({}), "");
  MemoryEntry untyped;
  untyped.Summary = "x";
  // An entry without a type belongs to no group, and with no group left the block is empty,
  // without even its start and end markers.
  EXPECT_EQ(BuildMemoryContext({untyped}), "");
  EXPECT_EQ(kMemoryGuide.size(), 1247u);

  auto entry = [](std::string type, std::string s, std::string d) {
    MemoryEntry e;
    e.Type = std::move(type);
    e.Summary = std::move(s);
    e.Detail = std::move(d);
    return e;
  };
  // The fact comes out first although a feedback entry was passed first. Within a type the given
  // order stays, so f1 precedes f2.
  std::string block = BuildMemoryContext(
      {entry("feedback", "f1", "d1"), entry("fact", "k", "v"), entry("feedback", "f2", "d2")});
  std::string want =
      "<!-- MEMORY_CONTEXT_START -->\n## 长期记忆\n\n### 个人信息\n\n- **k**：v\n\n"
      "### 行为反馈\n\n- **f1**：d1\n- **f2**：d2\n\n" +
      std::string(kMemoryGuide) + "<!-- MEMORY_CONTEXT_END -->\n";
  EXPECT_EQ(block, want);
}

}  // namespace
}  // namespace vantrel::memory
