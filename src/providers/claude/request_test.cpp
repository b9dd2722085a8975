// The request a call sends: message conversion, input checks, cache marks,
// tools and tool choice, checked on the JSON the model builds.
#include <gtest/gtest.h>

#include "providers/claude/chat_model.h"
#include "providers/claude/convert.h"

namespace vantrel::providers::claude {
namespace {

using agentkit::ChatInputPart;
using agentkit::ChatMessage;
using agentkit::MediaRef;
using agentkit::ModelCallOptions;
using agentkit::PartType;
using agentkit::ToolChoice;
using agentkit::ToolInfo;

// The tests here look at built requests and ask for no reply, so key and address only fill the
// config. A max_tokens of 0 stands for an entry without a limit, which SettingsAndTheirBytes
// expects to become 4096.
std::shared_ptr<ChatModel> newModel(int64_t max_tokens = 0) {
  ClaudeConfig cfg;
  cfg.APIKey = "sk-test";
  cfg.BaseURL = "http://127.0.0.1:9";
  cfg.Model = "claude-test";
  cfg.MaxTokens = max_tokens;
  auto m = NewChatModel(Context::Background(), cfg);
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// The parameters carry additionalProperties on purpose: ToolDefinitionsAndWhichListIsSent expects
// it to be missing from the input_schema that is sent.
ToolInfo tool(std::string name) {
  ToolInfo t;
  t.name = std::move(name);
  // Reads t.name because name has already been moved from.
  t.desc = "does " + t.name;
  // Properties out of alphabetical order: they keep theirs.
  t.params =
      ojson{{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
            {"required", {"path"}},
            {"additionalProperties", false}};
  return t;
}

// An assistant turn with no text and a single call. The arguments stay raw text, so a row can pass
// broken JSON as a model might have written it.
ChatMessage assistantCall(std::string id, std::string name, std::string args) {
  agentkit::MessageToolCall c;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return agentkit::AssistantMessage("", {c});
}

ChatInputPart textPart(std::string t) {
  ChatInputPart p;
  p.type = PartType::Text;
  p.text = std::move(t);
  return p;
}

// Both sources are optional so that a row can give an absent field or an empty one; the converter
// has to treat the two alike and go on to the next source. The "high" at the end shows up in none
// of the expected blocks.
ChatInputPart imagePart(std::optional<std::string> url, std::optional<std::string> data,
                        std::string mime = "image/png") {
  ChatInputPart p;
  p.type = PartType::ImageURL;
  p.image = MediaRef{std::move(url), std::move(data), std::move(mime), "high"};
  return p;
}

// Sets all three lists, so one that is left out becomes empty. Role and content stay as they were,
// which lets a row give text and parts together and show that the parts win.
ChatMessage withParts(ChatMessage m, std::vector<ChatInputPart> user,
                      std::vector<ChatInputPart> assistant = {},
                      std::vector<ChatInputPart> older = {}) {
  m.user_input_multi_content = std::move(user);
  m.assistant_gen_multi_content = std::move(assistant);
  m.multi_content = std::move(older);
  return m;
}

// The value expected wherever a cache mark falls. It is compared as text, so the order of its two
// keys matters.
const char* kMark = R"({"type":"ephemeral","ttl":"1h"})";

// One message between a leading question and a closing user message, so
// that neither the input checks nor the last-block cache mark touch it.
TEST(MessageConversion, EachMessageGivesItsBlocks) {
  // Three messages that differ in one point each: thinking with a signature, thinking with an
  // empty one, and the signed extras put on a user message.
  ChatMessage thinking = agentkit::AssistantMessage("answer");
  thinking.extra = json{{kThinkingKey, "let me see"}, {kThinkingSignatureKey, "sig=="}};
  // Only the calls are taken from the helper's message. This message then has thinking, text and a
  // call at once, so the row fixes the order of all three.
  thinking.tool_calls = assistantCall("c1", "read", R"({"path":"a","limit":2})").tool_calls;
  ChatMessage unsigned_thinking = agentkit::AssistantMessage("answer");
  unsigned_thinking.extra = json{{kThinkingKey, "let me see"}, {kThinkingSignatureKey, ""}};
  ChatMessage thinking_on_user = agentkit::UserMessage("hi");
  thinking_on_user.extra = thinking.extra;

  struct Row {
    const char* name;
    ChatMessage msg;
    std::string want;  // the converted messages between the two user turns
  };
  // Two pairs of rows are best read together. A tool result given as content has is_error, the
  // same text given as a part has not. A data URL in the user parts goes out as a URL, while in
  // the older list it is split into base64.
  const std::vector<Row> rows = {
      {"thinking with its signature comes first, then text, then calls", thinking,
       R"([{"role":"assistant","content":[
           {"type":"thinking","thinking":"let me see","signature":"sig=="},
           {"type":"text","text":"answer"},
           {"type":"tool_use","id":"c1","name":"read","input":{"path":"a","limit":2}}]}])"},
      {"thinking without a signature is not replayed", unsigned_thinking,
       R"([{"role":"assistant","content":[{"type":"text","text":"answer"}]}])"},
      {"thinking is replayed on assistant messages only", thinking_on_user,
       R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"},
      {"a tool message's content is a result marked not an error",
       agentkit::ToolMessage("42 °C", "c1", "read"),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","is_error":false,
           "content":[{"type":"text","text":"42 °C"}]}]}])"},
      {"the same result as one text part has no is_error",
       withParts(agentkit::ToolMessage("", "c1"), {textPart("42 °C")}),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1",
           "content":[{"type":"text","text":"42 °C"}]}]}])"},
      {"empty arguments are the empty object", assistantCall("c2", "list", ""),
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"list","input":{}}]}])"},
      {"arguments cut mid-way go as their text under one key",
       assistantCall("c3", "run", R"({"command": "echo hi)"),
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c3","name":"run",
           "input":{"raw_arguments":"{\"command\": \"echo hi"}}]}])"},
      {"loose JSON goes the same way", assistantCall("c4", "run", "{command: x}"),
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c4","name":"run",
           "input":{"raw_arguments":"{command: x}"}}]}])"},
      {"a JSON value that is no object too", assistantCall("c5", "run", "[1,2]"),
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c5","name":"run",
           "input":{"raw_arguments":"[1,2]"}}]}])"},
      {"a URL wins over base64 data, and a data URL goes as a URL",
       withParts(agentkit::UserMessage(""),
                 {imagePart("https://x/a.png", "AAAA"), imagePart("data:image/png;base64,BB", "")}),
       R"([{"role":"user","content":[
           {"type":"image","source":{"type":"url","url":"https://x/a.png"}},
           {"type":"image","source":{"type":"url","url":"data:image/png;base64,BB"}}]}])"},
      {"base64 data with its media type",
       withParts(agentkit::UserMessage("ignored: parts win"),
                 {textPart("see"), imagePart(std::nullopt, "AAAA", "image/jpeg")}),
       R"([{"role":"user","content":[{"type":"text","text":"see"},
           {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}}]}])"},
      {"assistant parts on an assistant message",
       withParts(agentkit::AssistantMessage(""), {},
                 {textPart("drawn"), imagePart("http://x/b", "")}),
       R"([{"role":"assistant","content":[{"type":"text","text":"drawn"},
           {"type":"image","source":{"type":"url","url":"http://x/b"}}]}])"},
      {"the older list: a data URL becomes base64, a link stays, no image no block",
       withParts(
           agentkit::UserMessage(""), {}, {},
           {textPart("old"), imagePart("data:image/png;base64,iVBO", std::nullopt),
            imagePart("https://x/c.png", std::nullopt), imagePart(std::nullopt, std::nullopt)}),
       R"([{"role":"user","content":[{"type":"text","text":"old"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
           {"type":"image","source":{"type":"url","url":"https://x/c.png"}}]}])"},
      {"a system message after the first user message is a user text",
       agentkit::SystemMessage("be brief"),
       R"([{"role":"user","content":[{"type":"text","text":"be brief"}]}])"},
      {"an empty tool message still answers its call", agentkit::ToolMessage("", "c9"),
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c9"}]}])"},
      {"an empty assistant message is left out", agentkit::AssistantMessage(""), "[]"},
      {"an empty user message is left out", agentkit::UserMessage(""), "[]"},
  };
  auto model = newModel();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = model->BuildRequest(
        {agentkit::UserMessage("q"), row.msg, agentkit::UserMessage("end")}, {});
    ASSERT_TRUE(req) << req.error().Message();
    const ojson& msgs = (*req)["messages"];
    // The leading and closing messages must both be there, or the range below would run backwards.
    // With exactly two messages it is empty and gives "[]", which is what the rows for left-out
    // messages expect.
    ASSERT_GE(msgs.size(), 2u);
    ojson between(msgs.begin() + 1, msgs.end() - 1);
    // Parsing and dumping the expected text removes its line breaks and indentation. Ordered JSON
    // keeps the keys as written, so a changed order of fields fails the row too.
    EXPECT_EQ(between.dump(), ojson::parse(row.want).dump());
  }
}

TEST(MessageConversion, RefusalsNameTheirCause) {
  struct Row {
    const char* name;
    ChatMessage msg;
    std::string want;
  };
  // The rows reach different layers: the checks on base64 data and its media type, the older
  // list's reading of URLs, the match of part list and role, and the part types. Each text names
  // the first check that stopped the message.
  const std::vector<Row> rows = {
      {"base64 data with a data: prefix",
       withParts(agentkit::UserMessage(""), {imagePart(std::nullopt, "data:image/png;base64,AA")}),
       "Base64Data should be a raw base64 string, but it has a 'data:' prefix"},
      {"base64 data without its media type",
       withParts(agentkit::UserMessage(""), {imagePart(std::nullopt, "AA", "")}),
       "image part must have MIMEType when use Base64Data"},
      {"an image part with neither", withParts(agentkit::UserMessage(""), {imagePart("", "")}),
       "image part must have either a URL or Base64Data"},
      {"an older-list scheme in capitals is read as a data URL",
       withParts(agentkit::UserMessage(""), {}, {}, {imagePart("HTTPS://x/a.png", std::nullopt)}),
       "extract base64 image fail: invalid base64 image: HTTPS://x/a.png"},
      {"an older-list data URL without base64",
       withParts(agentkit::UserMessage(""), {}, {},
                 {imagePart("data:image/png,AAAA", std::nullopt)}),
       "extract base64 image fail: invalid base64 image: data:image/png,AAAA"},
      {"user parts on an assistant message",
       withParts(agentkit::AssistantMessage(""), {textPart("x")}),
       "user input multi content only support user role, got assistant"},
      {"assistant parts on a user message",
       withParts(agentkit::UserMessage(""), {}, {textPart("x")}),
       "assistant gen multi content only support assistant role, got user"},
      {"both part lists", withParts(agentkit::UserMessage(""), {textPart("a")}, {textPart("b")}),
       "a message cannot hold both user_input_multi_content and assistant_gen_multi_content"},
      {"a part type the API has no block for",
       withParts(agentkit::UserMessage(""),
                 {ChatInputPart{PartType::AudioURL, "", {}, {}, {}, {}}}),
       "anthropic message type not supported: audio_url"},
  };
  auto model = newModel();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The leading question meets the rule that a user message comes first. Without it the rows
    // with an assistant message would fail on that check and not on their parts.
    auto req = model->BuildRequest({agentkit::UserMessage("q"), row.msg}, {});
    ASSERT_FALSE(req);
    // BuildRequest puts these words before a conversion error, so the rows hold only what follows.
    // Errors from the older list bring a second prefix of their own, which is part of the row's
    // text.
    EXPECT_EQ(req.error().Message(), "convert schema message fail: " + row.want);
  }
}

TEST(MessageConversion, DataURLs) {
  struct Row {
    const char* url;
    std::string media_type, data;  // empty data: refused
  };
  // The third row passes without a media type, so an empty media_type can't mark a refusal and
  // empty data does it instead. In the fourth the first comma ends the header and the second stays
  // in the data, giving "a,b".
  const std::vector<Row> rows = {
      {"data:image/png;base64,iVBORw0", "image/png", "iVBORw0"},
      {"data:image/webp;charset=x;base64,QUJD", "image/webp", "QUJD"},
      {"data:;base64,QUJD", "", "QUJD"},
      {"data:image/png;base64,a,b", "image/png", "a,b"},
      {"data:image/png,QUJD", "", ""},         // no ";base64"
      {"data:image/png;base64", "", ""},       // no ","
      {"image/png;base64,QUJD", "", ""},       // no "data:"
      {"data:image/png;BASE64,QUJD", "", ""},  // exactly "base64"
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto got = ConvImageBase64(row.url);
    // This marker leaves one case out of the table: "data:image/png;base64," with nothing after
    // the comma is accepted by ConvImageBase64 and gives empty data.
    if (row.data.empty()) {
      ASSERT_FALSE(got);
      // Called directly, the function gives its bare error, without the prefixes that the older
      // list and BuildRequest add.
      EXPECT_EQ(got.error().Message(), std::string("invalid base64 image: ") + row.url);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, row.media_type);
    EXPECT_EQ(got->second, row.data);
  }
}

TEST(RequestAssembly, InputChecks) {
  auto model = newModel();
  struct Row {
    std::vector<ChatMessage> input;
    std::string want;
  };
  // One row for each check on the list as a whole: nothing at all, nothing but system messages,
  // and an assistant message in the place where the first user message belongs.
  const std::vector<Row> rows = {
      {{}, "input is empty"},
      {{agentkit::SystemMessage("a"), agentkit::SystemMessage("b")},
       "only system message in input, require at least 1 user message"},
      {{agentkit::SystemMessage("a"), agentkit::AssistantMessage("b"), agentkit::UserMessage("c")},
       "first non-system message should be user message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    auto req = model->BuildRequest(row.input, {});
    ASSERT_FALSE(req);
    // These errors stand without the "convert schema message fail" prefix, as they concern the
    // list and not the conversion of one message.
    EXPECT_EQ(req.error().Message(), row.want);
  }
}

TEST(RequestAssembly, CacheMarksFallOnTheEndsOfSystemToolsAndConversation) {
  auto bound = newModel()->WithTools({tool("read"), tool("write"), tool("list")});
  ASSERT_TRUE(bound) << bound.error().Message();
  // The cast gets at the concrete model's BuildRequest. The reference leads into bound, which has
  // to stay alive for the whole test.
  auto& model = static_cast<ChatModel&>(**bound);
  struct Row {
    const char* name;
    std::vector<ChatMessage> input;
    std::string want_system;  // "" when none is sent
    std::string want_messages;
  };
  ChatMessage call = assistantCall("c1", "read", R"({"path":"a"})");
  // System messages before the first user message go into "system", with the mark on the last of
  // them only. One that comes later stays among the messages as user text, so the second row has
  // no "system". In the third row an empty system text is still sent and marked. Doubled braces
  // are fmt's way to write one brace; the single {} takes kMark.
  const std::vector<Row> rows = {
      {"system, system, user",
       {agentkit::SystemMessage("s1"), agentkit::SystemMessage("s2"), agentkit::UserMessage("u")},
       fmt::format(
           R"([{{"type":"text","text":"s1"}},{{"type":"text","text":"s2","cache_control":{}}}])",
           kMark),
       fmt::format(
           R"([{{"role":"user","content":[{{"type":"text","text":"u","cache_control":{}}}]}}])",
           kMark)},
      {"user, system, user",
       {agentkit::UserMessage("u1"), agentkit::SystemMessage("s"), agentkit::UserMessage("u2")},
       "",
       fmt::format(R"([{{"role":"user","content":[{{"type":"text","text":"u1"}}]}},
                       {{"role":"user","content":[{{"type":"text","text":"s"}}]}},
                       {{"role":"user","content":[{{"type":"text","text":"u2","cache_control":{}}}]}}])",
                   kMark)},
      {"a trailing tool result",
       {agentkit::SystemMessage(""), agentkit::UserMessage("u"), call,
        agentkit::ToolMessage("r", "c1")},
       fmt::format(R"([{{"type":"text","text":"","cache_control":{}}}])", kMark),
       fmt::format(R"([{{"role":"user","content":[{{"type":"text","text":"u"}}]}},
                       {{"role":"assistant","content":[{{"type":"tool_use","id":"c1","name":"read","input":{{"path":"a"}}}}]}},
                       {{"role":"user","content":[{{"type":"tool_result","tool_use_id":"c1","is_error":false,
                         "content":[{{"type":"text","text":"r"}}],"cache_control":{}}}]}}])",
                   kMark)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = model.BuildRequest(row.input, {});
    ASSERT_TRUE(req) << req.error().Message();
    if (row.want_system.empty()) {
      // The key must be missing altogether, not present with an empty list.
      EXPECT_FALSE(req->contains("system"));
    } else {
      EXPECT_EQ((*req)["system"].dump(), ojson::parse(row.want_system).dump());
    }
    EXPECT_EQ((*req)["messages"].dump(), ojson::parse(row.want_messages).dump());
    // The last of the three bound tools carries the third mark.
    const ojson& tools = (*req)["tools"];
    // Stops the test on a wrong count, because reading a const array past its end is undefined.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_FALSE(tools[0].contains("cache_control"));
    EXPECT_FALSE(tools[1].contains("cache_control"));
    EXPECT_EQ(tools[2]["cache_control"].dump(), kMark);
    // No policy is given in the call, yet the bound tools bring "auto" with them. ToolChoiceTable
    // shows the contrast: tools passed in the options without a policy send no tool_choice.
    EXPECT_EQ((*req)["tool_choice"].dump(), R"({"type":"auto"})");
  }
}

TEST(RequestAssembly, ThinkingAsTheLastBlockIsNotMarked) {
  // The text is empty and the extras alone give a block, so the message is still sent and its last
  // block is the thinking.
  ChatMessage thought = agentkit::AssistantMessage("");
  thought.extra = json{{kThinkingKey, "t"}, {kThinkingSignatureKey, "s"}};
  auto req = newModel()->BuildRequest({agentkit::UserMessage("u"), thought}, {});
  ASSERT_TRUE(req) << req.error().Message();
  // The expected text has no cache_control, which the API does not take on a thinking block.
  // Anyone who changes how the last block is marked has to keep this exception.
  EXPECT_EQ(
      (*req)["messages"].back().dump(),
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]})");
}

TEST(RequestAssembly, ToolDefinitionsAndWhichListIsSent) {
  auto plain = newModel();
  auto bound = plain->WithTools({tool("read"), tool("write")});
  ASSERT_TRUE(bound) << bound.error().Message();
  auto& model = static_cast<ChatModel&>(**bound);
  const std::vector<ChatMessage> input = {agentkit::UserMessage("u")};

  auto req = model.BuildRequest(input, {});
  ASSERT_TRUE(req) << req.error().Message();
  // The schema holds type, properties and required, without the additionalProperties that tool()
  // sets. "path" still stands before "limit", so the properties were not sorted on the way.
  EXPECT_EQ(
      (*req)["tools"][0].dump(),
      R"({"name":"read","description":"does read","input_schema":{"type":"object",)"
      R"("properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]}})");

  // A tool with nothing but a name: its description goes out as "" and its schema as a bare object
  // type.
  ToolInfo bare;
  bare.name = "ping";
  ModelCallOptions own;
  // Tools given with the call take the place of the bound ones and are not added to them. The
  // single entry is also the last, so it carries the cache mark.
  own.tools = std::vector<ToolInfo>{bare};
  req = model.BuildRequest(input, own);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ((*req)["tools"].dump(),
            fmt::format(R"([{{"name":"ping","description":"","input_schema":{{"type":"object"}},)"
                        R"("cache_control":{}}}])",
                        kMark));

  ModelCallOptions none;
  // A list that is set but empty differs from one that is not set. It sends no tools although two
  // are bound, while the first request above, with no list, sent the bound ones.
  none.tools = std::vector<ToolInfo>{};
  req = model.BuildRequest(input, none);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_FALSE(req->contains("tools"));

  // The receiver of WithTools stays unbound.
  req = plain->BuildRequest(input, {});
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_FALSE(req->contains("tools"));
  EXPECT_FALSE(req->contains("tool_choice"));

  // Binding nothing is an error, although a call may pass an empty list to send no tools.
  auto empty = plain->WithTools({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no tools to bind");
  ToolInfo broken = tool("broken");
  // An array where an object is needed. The schema is already refused while binding, before any
  // request is built.
  broken.params = ojson::array();
  auto bad = plain->WithTools({broken});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "to anthropic tool param fail: convert to json schema fail: the parameters of tool "
            "broken are not a JSON object");
  EXPECT_EQ(plain->BindTools({}).error().Message(), "no tools to bind");
  // The same cause as from WithTools, but without its leading "to anthropic tool param fail".
  EXPECT_EQ(plain->BindForcedTools({broken}).error().Message(),
            "convert to json schema fail: the parameters of tool broken are not a JSON object");
}

TEST(RequestAssembly, ToolChoiceTable) {
  struct Row {
    const char* name;
    std::optional<ToolChoice> policy;
    std::vector<std::string> allowed;
    size_t tools;      // of read, write, list
    std::string want;  // tool_choice JSON, "-" for none, else the error
  };
  // With a forced policy the counts decide: one allowed name picks that tool, no name with one
  // tool picks that tool, and no name with several gives "any". The row without tools has a name
  // as well and still reports the missing tools, so that check comes before the look-up of names.
  // Names are ignored without a policy and with None, but refused with Auto.
  const std::vector<Row> rows = {
      {"no policy", std::nullopt, {"read"}, 2, "-"},
      {"allowed", ToolChoice::Auto, {}, 2, R"({"type":"auto"})"},
      {"allowed with names",
       ToolChoice::Auto,
       {"read"},
       2,
       "tool_choice 'allowed' is not supported when allowed tool names are present"},
      {"forbidden", ToolChoice::None, {"read"}, 2, R"({"type":"none"})"},
      {"forced without tools",
       ToolChoice::Required,
       {"read"},
       0,
       "tool choice is forced but tool is not provided"},
      {"forced with two names",
       ToolChoice::Required,
       {"read", "write"},
       2,
       "only one allowed tool name can be configured"},
      {"forced with an unknown name",
       ToolChoice::Required,
       {"delete"},
       2,
       "allowed tool name 'delete' not found in tools list"},
      {"forced with a known name",
       ToolChoice::Required,
       {"write"},
       2,
       R"({"type":"tool","name":"write"})"},
      {"forced, one tool", ToolChoice::Required, {}, 1, R"({"type":"tool","name":"read"})"},
      {"forced, several tools", ToolChoice::Required, {}, 3, R"({"type":"any"})"},
  };
  // A row takes its tools from the front of this list: 2 means read and write. "delete" is in none
  // of these lists, which makes it the unknown name.
  const std::vector<ToolInfo> all = {tool("read"), tool("write"), tool("list")};
  auto model = newModel();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ModelCallOptions opts;
    // Set for each row, also when the count is 0, so the row without tools passes an empty list
    // and not an unset one.
    opts.tools = std::vector<ToolInfo>(all.begin(), all.begin() + row.tools);
    opts.tool_choice = row.policy;
    opts.allowed_tool_names = row.allowed;
    auto req = model->BuildRequest({agentkit::UserMessage("u")}, opts);
    // None of the expected errors begins with a brace, so the first character is enough for the
    // next branch to tell a choice from an error.
    if (row.want == "-") {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_FALSE(req->contains("tool_choice"));
    } else if (row.want.starts_with("{")) {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_EQ((*req)["tool_choice"].dump(), row.want);
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), row.want);
    }
  }
  // The bound policy: forced after BindForcedTools, the call's own wins.
  auto forced = newModel();
  // Unlike WithTools, this changes the model it is called on, so the requests below are built from
  // the same object.
  ASSERT_TRUE(forced->BindForcedTools({tool("read")}));
  auto req = forced->BuildRequest({agentkit::UserMessage("u")}, {});
  ASSERT_TRUE(req) << req.error().Message();
  // Forced with a single bound tool and no names in the call, the choice names that tool, as in
  // the "forced, one tool" row.
  EXPECT_EQ((*req)["tool_choice"].dump(), R"({"type":"tool","name":"read"})");
  ModelCallOptions forbid;
  // Only the policy is set here. The tools still come from the binding, and the call's None takes
  // the place of the bound forced choice.
  forbid.tool_choice = ToolChoice::None;
  req = forced->BuildRequest({agentkit::UserMessage("u")}, forbid);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ((*req)["tool_choice"].dump(), R"({"type":"none"})");
}

TEST(RequestAssembly, SettingsAndTheirBytes) {
  struct Row {
    const char* name;
    int64_t entry_max;
    ModelCallOptions opts;
    std::string want;
  };
  ModelCallOptions sampled;
  // A float can't hold 0.7 exactly. Widened to double it prints as 0.699999988079071, and 0.9f as
  // 0.8999999761581421. The expected text holds these digits, so rounding on the way would fail
  // the row.
  sampled.temperature = 0.7f;
  sampled.top_p = 0.9f;
  sampled.max_tokens = 100;
  sampled.model = "claude-other";
  sampled.stop = {"\n\nHuman:"};
  ModelCallOptions zero;
  // Set to 0, which is not the same as unset. The last row expects both to end in the same limit.
  zero.max_tokens = 0;
  // The limit comes from the call's option, then from the entry, then from the default: 100 wins
  // over 2048, 2048 stands when no option is given, and 4096 is used when neither gives a number.
  const std::vector<Row> rows = {
      {"options widen the 32-bit values unchanged", 2048, sampled,
       R"({"model":"claude-other","max_tokens":100,"temperature":0.699999988079071,)"
       R"("top_p":0.8999999761581421,"stop_sequences":["\n\nHuman:"],"messages":)"},
      {"the entry's limit", 2048, {}, R"({"model":"claude-test","max_tokens":2048,"messages":)"},
      {"neither", 0, {}, R"({"model":"claude-test","max_tokens":4096,"messages":)"},
      {"an option of 0 is none", 0, zero,
       R"({"model":"claude-test","max_tokens":4096,"messages":)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new model for each row, because the entry's limit is fixed when the model is built.
    auto req = newModel(row.entry_max)->BuildRequest({agentkit::UserMessage("u")}, row.opts);
    ASSERT_TRUE(req) << req.error().Message();
    // Comparing the head up to "messages" fixes the values and the order of the fields. It also
    // shows that an unset temperature, top_p or stop list writes no key there, since nothing may
    // stand between max_tokens and messages.
    EXPECT_TRUE(req->dump().starts_with(row.want)) << req->dump();
  }
}

}  // namespace
}  // namespace vantrel::providers::claude
