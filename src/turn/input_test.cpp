/*
 * Checks how the history, the active memory manager and a new user message become the model's
 * message list, and how content parts and the debug log are formed. Cases build a recorder, an
 * agent message or a list of parts by hand, run one conversion and compare roles, contents and
 * order. The active memory manager and the debug environment variable are process-wide state, so
 * the tests that set them also clear them; otherwise later cases would gain a memory message or
 * see debugging switched on.
 */
#include "turn/input.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/slot.h"

namespace vantrel::turn {
namespace {

using eventlog::AgentMessage;
using eventlog::MessageEvent;

// Stands in for the real memory: index and relevant are canned replies, and each search is stored
// as query#limit. Comparing the whole list therefore checks the query, the limit and the number of
// searches at once.
struct FakeMemory : memory::MemoryManager {
  std::string index, relevant;
  std::vector<std::string> queries;
  std::string GetL1Index() override { return index; }
  std::string SearchContext(const std::string& q, int limit) override {
    queries.push_back(q + "#" + std::to_string(limit));
    return relevant;
  }
  void OnChatFinished(const std::shared_ptr<eventlog::HistoryRecorder>&,
                      const std::string&) override {}
};

// Installs a manager for the length of a block. The destructor clears the slot even when a failed
// ASSERT returns early from the test, so no fake reaches the next case.
struct MemoryScope {
  explicit MemoryScope(std::shared_ptr<memory::MemoryManager> m) {
    memory::SetActiveMemoryManager(std::move(m));
  }
  ~MemoryScope() { memory::SetActiveMemoryManager(nullptr); }
};

MessageEvent textEv(std::string type, std::string content) {
  MessageEvent e;
  e.Type = std::move(type);
  e.Content = std::move(content);
  return e;
}

// An empty id is kept as it is, which is how a test asks the conversion to make one up.
MessageEvent toolEv(std::string id, std::string name, std::string args, std::string result) {
  MessageEvent e;
  e.Type = "tool_call";
  auto r = std::make_shared<eventlog::ToolCallRecord>();
  r->ID = std::move(id);
  r->Name = std::move(name);
  r->Arguments = std::move(args);
  r->Result = std::move(result);
  e.ToolCall = r;
  return e;
}

TEST(ChatInput, MemoryBlock) {
  // Stays empty throughout, so the result holds just the new message plus, if there is one, the
  // memory block ahead of it.
  eventlog::HistoryRecorder rec;
  struct Case {
    const char* name;
    bool memory;
    std::string index, relevant, query;
    std::string block;  // "" means no memory message
  } cases[] = {
      {"memory off", false, "", "", "hi", ""},
      {"empty index, no hits", true, "", "", "hi", ""},
      {"index and hits", true, "## L1 Memory Index\n\n- a\n", "CTX", "hi",
       "<!-- MEMORY L1 (Index) -->\n## L1 Memory Index\n\n- a\n\n<!-- MEMORY L2/L3 (Relevant) "
       "-->\nCTX\n"},
      {"index but empty query", true, "IDX", "CTX", "", "<!-- MEMORY L1 (Index) -->\nIDX\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<FakeMemory>();
    mem->index = c.index;
    mem->relevant = c.relevant;
    MemoryScope scope(c.memory ? mem : nullptr);
    auto msgs = BuildInputMessages(rec, c.query);
    ASSERT_EQ(msgs.size(), c.block.empty() ? 1u : 2u);
    if (!c.block.empty()) {
      EXPECT_EQ(msgs[0].role, ak::Role::User);
      EXPECT_EQ(msgs[0].content, c.block);
    }
    EXPECT_EQ(msgs.back().content, c.query);
    // For the query "hi" the list must be exactly {"hi#3"}: one search, limit 3. An empty query
    // must not search at all, though the index alone still yields a block.
    if (c.memory && !c.query.empty()) {
      EXPECT_EQ(mem->queries, std::vector<std::string>{c.query + "#3"});
    }
    if (c.query.empty()) {
      EXPECT_TRUE(mem->queries.empty());
    }
  }
}

TEST(ChatInput, SummaryCoversLeadingMessages) {
  struct Case {
    int count;
    size_t want;  // messages before the new one
    // The count says how many leading messages the summary replaces. With five recorded, 3 leaves
    // the summary, m4 and m5; 0 ignores the summary text and keeps all five; 9 exceeds the history
    // and leaves the summary alone.
    bool summary;
  } cases[] = {{3, 3, true}, {0, 5, false}, {9, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    eventlog::HistoryRecorder rec;
    for (int i = 1; i <= 5; ++i) rec.RecordUserInput("m" + std::to_string(i), {});
    rec.FinalizeCurrent();
    ASSERT_EQ(rec.GetMessageCount(), 5);
    rec.SetSummary("S", c.count);
    auto msgs = BuildInputMessages(rec, "new");
    ASSERT_EQ(msgs.size(), c.want + 1);
    if (c.summary) {
      EXPECT_EQ(msgs[0].role, ak::Role::System);
      EXPECT_EQ(msgs[0].content,
                "## 对话历史摘要\nS\n\n以上对话均已处理完毕，请仅回答用户当前的最新问题。");
    } else {
      EXPECT_EQ(msgs[0].content, "m1");
    }
    if (c.count == 3) {
      EXPECT_EQ(msgs[1].content, "m4");
      EXPECT_EQ(msgs[2].content, "m5");
    }
    EXPECT_EQ(msgs.back().content, "new");
  }
}

TEST(ChatInput, UserMessageConversion) {
  // Empty text adds no event, so the message then consists of its parts only.
  auto user = [](std::vector<eventlog::ContentPart> parts, std::string text) {
    AgentMessage m;
    m.AgentName = "用户";
    if (!text.empty()) m.Events.push_back(textEv("text", text));
    m.Contents = std::move(parts);
    return agentMessageToSchemaMessages(m);
  };
  // Text goes ahead of the image as a part of its own, and content stays empty. The blank detail
  // comes out as "auto".
  auto img = user({{"image_url", "", "http://x/a.png", "", "", ""}}, "look");
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img[0].content, "");
  ASSERT_EQ(img[0].user_input_multi_content.size(), 2u);
  EXPECT_EQ(img[0].user_input_multi_content[0].text, "look");
  EXPECT_EQ(img[0].user_input_multi_content[1].image->detail, "auto");
  EXPECT_EQ(img[0].user_input_multi_content[1].image->url, "http://x/a.png");

  auto b64 = user(
      {{"image_base64", "", "", "AAA", "image/jpeg", ""}, {"file_url", "", "f", "", "", ""}}, "");
  // Two parts go in and one comes out: a file part in the history is not replayed to the model.
  ASSERT_EQ(b64[0].user_input_multi_content.size(), 1u);
  EXPECT_EQ(b64[0].user_input_multi_content[0].image->base64_data, "AAA");
  EXPECT_EQ(b64[0].user_input_multi_content[0].image->mime_type, "image/jpeg");

  auto fileOnly = user({{"file_url", "", "f", "", "", ""}}, "");
  ASSERT_EQ(fileOnly.size(), 1u);
  // With its only part gone the message is still kept, with a single blank as content instead of
  // an empty string.
  EXPECT_EQ(fileOnly[0].content, " ");
  EXPECT_TRUE(fileOnly[0].user_input_multi_content.empty());
}

TEST(ChatInput, AgentMessageConversion) {
  AgentMessage m;
  m.AgentName = "coder";
  // Each tool call with a record gives two messages, the call and its result, even when the result
  // is empty. Three such calls make six, the two texts, the error and the reasoning make four, and
  // the last event, a tool_call with a null record, adds nothing: ten in all.
  m.Events = {textEv("text", "  A "),     toolEv("", "execute", "{\"c\":1}", "ok"),
              textEv("error", "boom"),    toolEv("", "execute", "", ""),
              textEv("reasoning", "why"), toolEv("id9", "read", "{}", "r"),
              textEv("text", "C\n"),      MessageEvent{"tool_call", "", nullptr, std::nullopt}};
  m.Events[6].Type = "text";
  auto out = agentMessageToSchemaMessages(m);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0].content, "A");
  EXPECT_EQ(out[0].name, "coder");
  EXPECT_EQ(out[1].tool_calls.at(0).id, "call_compat_execute_0");
  EXPECT_EQ(out[1].tool_calls[0].type, "function");
  EXPECT_EQ(out[1].tool_calls[0].function.arguments, "{\"c\":1}");
  EXPECT_EQ(out[1].name, "");
  EXPECT_EQ(out[2].role, ak::Role::Tool);
  EXPECT_EQ(out[2].tool_call_id, "call_compat_execute_0");
  EXPECT_EQ(out[2].tool_name, "execute");
  EXPECT_EQ(out[2].content, "ok");
  EXPECT_EQ(out[3].content, "[错误] boom");
  // The second call without an id gets number 1 although it is the fourth event, so the number is
  // not the event's position.
  EXPECT_EQ(out[4].tool_calls[0].id, "call_compat_execute_1");
  EXPECT_EQ(out[6].reasoning_content, "why");
  EXPECT_EQ(out[6].content, "");
  EXPECT_EQ(out[7].tool_calls[0].id, "id9");
  EXPECT_EQ(out[8].content, "r");
  EXPECT_EQ(out[9].content, "C");

  // The made-up numbering starts again in the next message; empty ones vanish.
  AgentMessage next;
  next.AgentName = "coder";
  next.Events = {toolEv("", "execute", "", "")};
  EXPECT_EQ(agentMessageToSchemaMessages(next)[0].tool_calls[0].id, "call_compat_execute_0");
  AgentMessage empty;
  empty.AgentName = "coder";
  empty.Events = {textEv("text", "  ")};
  EXPECT_TRUE(agentMessageToSchemaMessages(empty).empty());
}

TEST(ChatInput, MultimodalAndParts) {
  eventlog::HistoryRecorder rec;
  std::vector<ak::ChatInputPart> parts = {TextPart("a"), TextPart(""), ImageURLPart("u", "low"),
                                          TextPart("b")};
  // The empty text part is skipped, so "a" and "b" are joined by one blank, not two.
  EXPECT_EQ(ExtractTextFromParts(parts), "a b");
  EXPECT_EQ(ExtractTextFromParts({}), "");
  auto msgs = BuildMultimodalInputMessages(rec, "a b", parts);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "");
  // All four parts pass through, the empty text included; the separate text argument does not show
  // up in content.
  EXPECT_EQ(msgs[0].user_input_multi_content.size(), 4u);
  auto b = ImageBase64Part("D", "image/png");
  // Inline image data shares the ImageURL type with linked images, so readers must look at the
  // image's fields to tell them apart.
  EXPECT_EQ(b.type, ak::PartType::ImageURL);
  EXPECT_EQ(b.image->detail, "");
  EXPECT_EQ(FileURLPart("f").file->url, "f");
  EXPECT_EQ(AudioURLPart("a").type, ak::PartType::AudioURL);
  EXPECT_EQ(VideoURLPart("v").video->url, "v");
}

TEST(ChatInput, DebugLogAndPreview) {
  // Only the exact value "1" switches it on; "true" and "01" do not.
  for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"01", false}}) {
    setenv("VANTREL_DEBUG_CONTEXT", value, 1);
    EXPECT_EQ(debugContextEnabled(), on) << value;
  }
  unsetenv("VANTREL_DEBUG_CONTEXT");
  EXPECT_FALSE(debugContextEnabled());

  std::string long_text(130, 'x');
  EXPECT_EQ(truncatePreview(long_text, 120), std::string(120, 'x') + "...");
  EXPECT_EQ(truncatePreview("a\nb\rc", 120), "a b c");
  // The limit counts characters, not bytes: two of these take six bytes in UTF-8, and a cut at
  // byte 2 would split the first one.
  EXPECT_EQ(truncatePreview("汉字汉字", 2), "汉字...");

  ak::MessageToolCall tc;
  tc.function.name = "read";
  ak::ChatMessage asst = ak::AssistantMessage("", {tc});
  ak::ChatMessage named = ak::AssistantMessage("hi");
  named.name = "coder";
  named.reasoning_content = "想想";
  auto lines =
      formatMessagesLog("L", {ak::UserMessage("q"), asst, ak::ToolMessage("r", "1"), named});
  // One header line plus one line for each of the four messages. The labels are padded to 11
  // columns, the width of "tool_result".
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[L] 共 4 条消息, 约 10 字符");
  EXPECT_EQ(lines[1], "  [1] user       | q");
  EXPECT_EQ(lines[2], "  [2] tool_call  | read");
  EXPECT_EQ(lines[3], "  [3] tool_result | r");
  EXPECT_EQ(lines[4], "  [4] assistant  | hi reasoning=2chars name=coder");
}

TEST(ClientEvents, ContentParts) {
  std::vector<ContentPart> parts = {
      {.Type = "text", .Text = ""},
      {.Type = "image_url", .URL = "http://x/a.png", .Detail = "HIGH"},
      {.Type = "image_url", .URL = "http://x/b.png", .Detail = "low"},
      {.Type = "image_base64", .Base64Data = "AAAA"},
      {.Type = "pdf", .URL = "http://x/c.pdf"},
      {.Type = "audio_url", .URL = "http://x/d.mp3"},
      {.Type = "video_url", .URL = "http://x/e.mp4"},
      {.Type = "file_url", .URL = "http://x/f.txt"},
  };
  auto got = convertContentParts(parts);
  ASSERT_EQ(got.size(), 7u);  // the pdf part is dropped
  EXPECT_EQ(got[0].type, ak::PartType::Text);
  EXPECT_EQ(got[0].text, "");
  ASSERT_TRUE(got[1].image);
  // "HIGH" is not accepted as a detail and falls back to "auto", while "low" is kept.
  EXPECT_EQ(got[1].image->detail, "auto");
  EXPECT_EQ(got[2].image->detail, "low");
  ASSERT_TRUE(got[3].image);
  EXPECT_EQ(got[3].type, ak::PartType::ImageURL);
  // No MIME type was given, so PNG is assumed.
  EXPECT_EQ(got[3].image->mime_type, "image/png");
  // From here the indexes are one behind the input, as the fifth part is gone: got[4] comes from
  // parts[5]. Unlike the replay of history, this conversion keeps file parts.
  EXPECT_EQ(got[4].type, ak::PartType::AudioURL);
  EXPECT_EQ(got[5].type, ak::PartType::VideoURL);
  EXPECT_EQ(got[6].type, ak::PartType::FileURL);
}

}  // namespace
}  // namespace vantrel::turn
