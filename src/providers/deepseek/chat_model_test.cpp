/*
 * Runs the chat model against local HTTP servers and checks both directions: the JSON that goes
 * out and the messages, errors and callbacks that come back. Most tests are tables of cases: the
 * fixture's server gets a canned reply, a new model makes one call, and the case's check reads the
 * result. Streams are read to their end by drain, which records chunks and errors in the order
 * they came. Early closing is tested on a raw loopback server, since it needs a reply that goes on
 * while the client leaves.
 */
#include "providers/deepseek/chat_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/retry_rule.h"
#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/tasks.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_http_server.h"
#include "testing/proxy_env.h"
#include "testing/retried_turn.h"

namespace vantrel::providers::deepseek {
namespace {

using agentkit::ChatMessage;
using agentkit::Role;
using agentkit::ToolChoice;
using testing::FakeOpenAIServer;
using testing::FakeReply;
namespace wire = testing::fake_openai;

// The schema carries "additionalProperties" on purpose: the request test expects it to be gone
// from what is sent.
agentkit::ToolInfo tool(const std::string& name) {
  agentkit::ToolInfo t;
  t.name = name;
  t.desc = "the " + name + " tool";
  t.params = ojson{{"type", "object"},
                   {"properties", {{"city", {{"type", "string"}}}}},
                   {"required", {"city"}},
                   {"additionalProperties", false}};
  return t;
}

// A timeout of zero, the default here, leaves the client's own timeout in force. A failed
// construction is reported with its message before the result is unwrapped.
std::shared_ptr<ChatModel> newModel(const FakeOpenAIServer& server,
                                    std::chrono::nanoseconds timeout = {}) {
  ChatModelConfig conf;
  conf.APIKey = "sk-ds";
  conf.BaseURL = server.BaseURL();  // no trailing "/"
  conf.Model = "deepseek-chat";
  conf.Timeout = timeout;
  auto m = NewChatModel(Context::Background(), conf);
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// What one stream yielded: each chunk's message, or an error's text.
struct Got {
  std::vector<ChatMessage> chunks;
  std::vector<std::string> errors;
  // Keeps how chunks and errors alternated, which the two lists above can't tell on their own.
  std::vector<std::string> order;  // "chunk" / "error"
};

// Reads on after an error, because a chunk that can't be converted doesn't end the stream. The
// limit of 1000 reads keeps a stream that fails forever from hanging the test.
Got drain(agentkit::ChatStream s) {
  Got g;
  for (int i = 0; i < 1000; ++i) {
    auto r = s.Recv();
    if (!r) {
      g.errors.push_back(r.error().Message());
      g.order.push_back("error");
      continue;
    }
    // An empty optional is the normal end of a stream, as opposed to an error.
    if (!*r) break;
    g.chunks.push_back(std::move(**r));
    g.order.push_back("chunk");
  }
  return g;
}

class DeepSeekTest : public ::testing::Test {
 protected:
  // Installs a default reply for tests that care about the request or the callbacks: one "ok"
  // chunk when the body asks for a stream, a whole "ok" otherwise. A body without "stream" counts
  // as not streamed.
  void SetUp() override {
    server_.SetHandler([](const testing::FakeRequest& r) -> std::optional<FakeReply> {
      if (r.JSON().value("stream", false))
        return FakeOpenAIServer::Stream({wire::ContentChunk("ok")});
      return FakeOpenAIServer::JSONReply(wire::Completion("ok"));
    });
  }
  // Global handlers outlast a test, so they are cleared to keep one test's counter from seeing the
  // next one's calls. Tasks are joined here, while server_ still exists, since members are
  // destroyed after TearDown.
  void TearDown() override {
    agentkit::ClearGlobalHandlers();
    agentkit::JoinAllTasks();
  }
  // Declared before server_, so the guard is in place when the server starts and is released after
  // the server is gone.
  testing::ProxyEnvGuard env_{{}};
  FakeOpenAIServer server_;
};

TEST_F(DeepSeekTest, RequestsAsTheServiceReadsThem) {
  // The reasoning sits in the extras alone, not in the message's own reasoning field, to show that
  // the request picks it up from there.
  ChatMessage with_reasoning = agentkit::AssistantMessage("earlier");
  with_reasoning.extra = json{{kReasoningContentKey, "kept in the extras"}};
  // Holds the key with the value false: the case below shows that the key's presence marks the
  // message, not its value.
  ChatMessage prefix_false = agentkit::AssistantMessage("def f(");
  prefix_false.extra = json{{kPrefixKey, false}};
  // The same key on a user message, which has to be refused.
  ChatMessage user_prefix = agentkit::UserMessage("hi");
  user_prefix.extra = json{{kPrefixKey, true}};
  agentkit::MessageToolCall bare_call;
  // Neither index nor type is set, so the request has to supply both.
  bare_call.id = "call_1";
  bare_call.function = {"get_weather", R"({"city":"Oslo"})"};
  ChatMessage image = agentkit::UserMessage("look");
  // This message and the next two fill three different multi-part fields, each refused with an
  // error text of its own.
  image.user_input_multi_content = {agentkit::ChatInputPart{
      agentkit::PartType::ImageURL, "", agentkit::MediaRef{"http://x/cat.png"}, {}, {}, {}}};
  ChatMessage gen = agentkit::AssistantMessage("");
  gen.assistant_gen_multi_content = {agentkit::ChatInputPart{agentkit::PartType::Text, "a"}};
  ChatMessage older = agentkit::UserMessage("");
  older.multi_content = {agentkit::ChatInputPart{agentkit::PartType::Text, "a"}};

  // A case either names an error, and then check may be null, or leaves it empty and has check
  // read the body that was sent.
  struct Case {
    std::string name;
    std::vector<agentkit::ToolInfo> bind;  // bound as "forced" when force holds
    bool force = false;
    std::vector<ChatMessage> messages;
    agentkit::ModelCallOptions opts;
    bool stream = false;
    std::string want_error;  // "" for a request that goes out
    std::function<void(const json&)> check;
  };
  auto user = [](std::string t) { return std::vector<ChatMessage>{agentkit::UserMessage(t)}; };
  agentkit::ModelCallOptions forbid;
  // Used with a bound tool, once streamed and once whole, to show that the tools still go out
  // beside the choice "none".
  forbid.tool_choice = ToolChoice::None;
  agentkit::ModelCallOptions one_allowed;
  // Narrows a forced choice to one of the bound tools.
  one_allowed.allowed_tool_names = {"b"};
  agentkit::ModelCallOptions missing_allowed;
  missing_allowed.allowed_tool_names = {"nope"};
  agentkit::ModelCallOptions two_allowed;
  two_allowed.allowed_tool_names = {"a", "b"};
  agentkit::ModelCallOptions no_tools;
  // A list that is set but empty, which is not the same as an unset one: it overrides the bound
  // tools, while an unset list lets them through.
  no_tools.tools = std::vector<agentkit::ToolInfo>{};
  agentkit::ModelCallOptions forced_no_tools = no_tools;
  // Forcing a tool while the call's list is empty can't be fulfilled, so the request must fail to
  // build.
  forced_no_tools.tool_choice = ToolChoice::Required;
  std::vector<Case> cases = {
      {"forced with two tools asks for any",
       {tool("a"), tool("b")},
       true,
       user("x"),
       {},
       false,
       "",
       [](const json& b) {
         // With two candidates there is no single tool to name, so the general form is sent.
         EXPECT_EQ(b["tool_choice"], "required");
         // An assertion, not an expectation, because the lines after it index into the list.
         ASSERT_EQ(b["tools"].size(), 2u);
         // Only type, properties and required of a schema go out.
         EXPECT_EQ(
             b["tools"][0]["function"]["parameters"],
             json::parse(
                 R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"));
         EXPECT_EQ(b["tools"][0]["function"]["description"], "the a tool");
       }},
      {"forced with one tool names it",
       {tool("a")},
       true,
       user("x"),
       {},
       false,
       "",
       [](const json& b) {
         // With a single candidate the forced choice becomes an object naming that function, in
         // place of the word "required".
         EXPECT_EQ(b["tool_choice"], json::parse(R"({"type":"function","function":{"name":"a"}})"));
       }},
      {"forced with an allowed tool names it",
       {tool("a"), tool("b")},
       true,
       user("x"),
       one_allowed,
       false,
       "",
       [](const json& b) {
         // Two tools are bound, but the allowed list leaves one, so "b" is named as if it were
         // alone.
         EXPECT_EQ(b["tool_choice"], json::parse(R"({"type":"function","function":{"name":"b"}})"));
       }},
      {"forced without tools",
       {},
       false,
       user("x"),
       forced_no_tools,
       false,
       "failed to generate request: tool choice is forced but tool is not provided",
       nullptr},
      {"forced with an unknown allowed tool",
       {tool("a")},
       true,
       user("x"),
       missing_allowed,
       false,
       "failed to generate request: allowed tool name 'nope' not found in tools list",
       nullptr},
      {"forced with two allowed tools",
       {tool("a"), tool("b")},
       true,
       user("x"),
       two_allowed,
       false,
       "failed to generate request: only one allowed tool name can be configured",
       nullptr},
      {"streamed forbidden keeps its tool choice",
       {tool("a")},
       false,
       user("x"),
       forbid,
       true,
       "",
       [](const json& b) {
         // Forbidding tools doesn't remove them: the body has the choice "none" and still the one
         // bound tool.
         EXPECT_EQ(b["tool_choice"], "none");
         EXPECT_EQ(b["tools"].size(), 1u);
         EXPECT_EQ(b["stream"], true);
         // The request turns the separate usage chunk off.
         EXPECT_EQ(b["stream_options"], json::parse(R"({"include_usage":false})"));
       }},
      {"whole forbidden",
       {tool("a")},
       false,
       user("x"),
       forbid,
       false,
       "",
       [](const json& b) {
         EXPECT_EQ(b["tool_choice"], "none");
         // The key is missing altogether, not sent as false.
         EXPECT_FALSE(b.contains("stream"));
       }},
      {"an empty tool list sends none",
       {tool("a")},
       false,
       user("x"),
       no_tools,
       false,
       "",
       [](const json& b) {
         // The call's empty list wins over the bound tool, and without tools no choice is sent
         // either.
         EXPECT_FALSE(b.contains("tools"));
         EXPECT_FALSE(b.contains("tool_choice"));
       }},
      {"reasoning replayed from the extras",
       {},
       false,
       {agentkit::UserMessage("q"), with_reasoning},
       {},
       false,
       "",
       [](const json& b) {
         // Compares the whole message, so that other keys leaking out of the extras would fail the
         // case as well.
         EXPECT_EQ(
             b["messages"][1],
             json::parse(
                 R"({"role":"assistant","content":"earlier","reasoning_content":"kept in the extras"})"));
         // Options nobody set are left out of the body, so no default is imposed from this side.
         EXPECT_FALSE(b.contains("tools"));
         EXPECT_FALSE(b.contains("temperature"));
         EXPECT_FALSE(b.contains("max_tokens"));
       }},
      {"a prefix marker set to false still marks",
       {},
       false,
       {agentkit::UserMessage("q"), prefix_false},
       {},
       false,
       "",
       [](const json& b) { EXPECT_EQ(b["messages"][1]["prefix"], true); }},
      {"a prefix on a user message",
       {},
       false,
       {user_prefix},
       {},
       false,
       "failed to generate request: prefix only supported for assistant message",
       nullptr},
      {"tool calls without index or type",
       {},
       false,
       {agentkit::UserMessage("q"), agentkit::AssistantMessage("", {bare_call}),
        agentkit::ToolMessage("sunny", "call_1", "get_weather")},
       {},
       false,
       "",
       [](const json& b) {
         // The missing index becomes the call's position, 0 for the first, and the missing type
         // becomes "function". The arguments stay a string holding JSON, hence the escaped quotes.
         EXPECT_EQ(
             b["messages"][1]["tool_calls"],
             json::parse(
                 R"([{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])"));
         // The tool's name, given to ToolMessage above, is not part of what goes out; the call id
         // makes the link.
         EXPECT_EQ(b["messages"][2],
                   json::parse(R"({"role":"tool","content":"sunny","tool_call_id":"call_1"})"));
       }},
      {"a user image",
       {},
       false,
       {image},
       {},
       false,
       "failed to generate request: user input multi content is not supported in deepseek",
       nullptr},
      {"generated parts",
       {},
       false,
       {gen},
       {},
       false,
       "failed to generate request: assistan gen multi content is not supported in deepseek",
       nullptr},
      {"the older parts",
       {},
       false,
       {older},
       {},
       true,
       "failed to generate stream request: multi content is not supported in deepseek",
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so that tools bound in one don't reach the next.
    auto model = newModel(server_);
    if (!c.bind.empty()) {
      // Binding has to succeed even in cases that end in an error: those are expected from the
      // call, not from the bind.
      ASSERT_TRUE(c.force ? model->BindForcedTools(c.bind) : model->BindTools(c.bind));
    }
    // The server's count runs on over the cases, so a case is judged by the difference.
    size_t before = server_.RequestCount();
    // Starts as success; both branches store a failure here, so the checks below serve streamed
    // and whole calls alike.
    Status st;
    if (c.stream) {
      auto s = model->Stream(Context::Background(), c.messages, c.opts);
      if (s) {
        // Read to the end so that the transfer is over before the next case begins.
        drain(std::move(*s));
      } else {
        st = Fail(s.error());
      }
    } else {
      auto r = model->Generate(Context::Background(), c.messages, c.opts);
      if (!r) st = Fail(r.error());
    }
    if (!c.want_error.empty()) {
      // A failed assertion leaves the whole test, not just this case; the trace above tells which
      // case it was.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
      EXPECT_EQ(server_.RequestCount(), before);  // refused before anything was sent
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Exactly one more request, so a silent retry would fail here too.
    ASSERT_EQ(server_.RequestCount(), before + 1);
    auto req = server_.Requests().back();
    EXPECT_EQ(req.Path(), "/v1/chat/completions");  // "/" appended to the base
    EXPECT_EQ(req.Header("authorization"), "Bearer sk-ds");
    json body = req.JSON();
    EXPECT_EQ(body["model"], "deepseek-chat");
    c.check(body);
  }
}

TEST_F(DeepSeekTest, WholeRepliesBecomeMessages) {
  // Parses a literal reply. The cases use raw JSON text, so field names are checked as they are on
  // the wire.
  auto reply = [](const std::string& text) { return json::parse(text); };
  // The error text, when set, is compared in full, including the prefix Generate puts before the
  // cause.
  struct Case {
    std::string name;
    json body;
    std::string want_error;
    std::function<void(const ChatMessage&)> check;
  };
  std::vector<Case> cases = {
      {"the choice with index 0 is taken",
       reply(R"({"choices":[{"index":1,"message":{"role":"assistant","content":"second"}},
                            {"index":0,"message":{"role":"assistant","content":"first","reasoning_content":"why"},
                             "finish_reason":"stop"}],
                 "usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"prompt_cache_hit_tokens":4}})"),
       "",
       [](const ChatMessage& m) {
         // The wanted choice stands second in the list, so taking the first entry by position
         // would give "second".
         EXPECT_EQ(m.role, Role::Assistant);
         EXPECT_EQ(m.content, "first");
         // The reasoning has to be found both in the message's own field and through the accessor.
         EXPECT_EQ(m.reasoning_content, "why");
         EXPECT_EQ(GetReasoningContent(m).value_or(""), "why");
         // Both levels are optional and are dereferenced below, so the test stops here if either
         // is missing.
         ASSERT_TRUE(m.response_meta && m.response_meta->usage);
         EXPECT_EQ(m.response_meta->finish_reason, "stop");
         EXPECT_EQ(m.response_meta->usage->prompt_tokens, 7);
         // Comes from "prompt_cache_hit_tokens", the service's name for the cached part of the 7
         // prompt tokens.
         EXPECT_EQ(m.response_meta->usage->cached_tokens, 4);
         EXPECT_EQ(m.response_meta->usage->total_tokens, 10);
       }},
      {"zero usage is still usage",
       reply(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a"}}],
                 "usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"),
       "",
       [](const ChatMessage& m) {
         // A whole reply keeps a usage of zeros; the stream test below expects the opposite for
         // chunks.
         ASSERT_TRUE(m.response_meta && m.response_meta->usage);
         EXPECT_EQ(m.response_meta->usage->total_tokens, 0);
         EXPECT_TRUE(m.extra.is_null());  // no reasoning, no extras
       }},
      {"tool calls keep their fields",
       reply(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"",
                 "tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
                 "finish_reason":"tool_calls"}]})"),
       "",
       [](const ChatMessage& m) {
         // The content is empty in this reply, and the call must come through regardless.
         ASSERT_EQ(m.tool_calls.size(), 1u);
         EXPECT_EQ(m.tool_calls[0].id, "c1");
         EXPECT_EQ(m.tool_calls[0].function.name, "f");
       }},
      {"no choices", reply(R"({"choices":[]})"),
       "received empty choices from DeepSeek API response", nullptr},
      {"no choice with index 0", reply(R"({"choices":[{"index":2,"message":{"content":"x"}}]})"),
       "invalid response format: choice with index 0 not found", nullptr},
      {"log probabilities that are a list",
       reply(R"({"choices":[{"index":0,"message":{"content":"x"},"logprobs":[1]}]})"),
       "failed to extract log probs: logprobs are expected to map[string]any, actually array",
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const testing::FakeRequest&) -> std::optional<FakeReply> {
      return FakeOpenAIServer::JSONReply(c.body);
    });
    // The default options leave everything to the model, which has no tools bound here.
    auto r = newModel(server_)->Generate(Context::Background(), {agentkit::UserMessage("q")});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    c.check(*r);
  }
}

// Chunks and messages don't match one to one: chunks with nothing to show are held and joined to a
// later one, so the cases check how many messages come out as well as what they hold.
TEST_F(DeepSeekTest, StreamChunksBecomeMessages) {
  auto chunk = [](const std::string& text) { return json::parse(text); };
  struct Case {
    std::string name;
    std::vector<json> chunks;
    std::function<void(const Got&)> check;
  };
  std::vector<Case> cases = {
      {"a role-only first chunk comes with the first content",
       {chunk(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"),
        chunk(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})"),
        chunk(R"({"choices":[{"index":0,"delta":{"content":" there"},"finish_reason":"stop"}]})")},
       [](const Got& g) {
         // Three chunks give two messages: the role-only one is held and joined to "Hi", while the
         // finish reason travels with " there" because that chunk has text of its own.
         ASSERT_EQ(g.chunks.size(), 2u);
         EXPECT_TRUE(g.errors.empty());
         // The "Hi" chunk has no role; this one comes from the held chunk before it.
         EXPECT_EQ(g.chunks[0].role, Role::Assistant);
         EXPECT_EQ(g.chunks[0].content, "Hi");
         EXPECT_EQ(g.chunks[1].content, " there");
       }},
      {"a usage-only last chunk arrives as a last chunk",
       {chunk(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"a"}}]})"),
        chunk(
            R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})")},
       [](const Got& g) {
         // The second chunk has usage but no choices. It is held as having nothing to show and is
         // handed out when the stream ends.
         ASSERT_EQ(g.chunks.size(), 2u);
         const auto& last = g.chunks[1];
         EXPECT_TRUE(last.content.empty());
         ASSERT_TRUE(last.response_meta && last.response_meta->usage);
         EXPECT_EQ(last.response_meta->usage->total_tokens, 7);
       }},
      {"zero usage in a chunk is none",
       {chunk(
            R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"),
        chunk(
            R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})")},
       [](const Got& g) {
         // Two messages even so: the second chunk gives an empty message that is held until the
         // end, and its response_meta is set though the usage inside is not.
         ASSERT_EQ(g.chunks.size(), 2u);
         EXPECT_FALSE(g.chunks[0].response_meta->usage);
         ASSERT_TRUE(g.chunks[1].response_meta);
         EXPECT_FALSE(g.chunks[1].response_meta->usage);
       }},
      {"choices other than index 0 are left out; reasoning alone is content enough",
       {chunk(R"({"choices":[{"index":1,"delta":{"content":"other"}}]})"),
        chunk(
            R"({"choices":[{"index":1,"delta":{"content":"other"}},{"index":0,"delta":{"reasoning_content":"hmm"}}]})")},
       [](const Got& g) {
         // The first chunk has just index 1 and no usage, so it yields nothing at all. In the
         // second, index 0 is found behind index 1.
         ASSERT_EQ(g.chunks.size(), 1u);
         // Empty text alone doesn't hold a chunk back; the reasoning in it is enough to send it
         // on.
         EXPECT_EQ(g.chunks[0].content, "");
         EXPECT_EQ(g.chunks[0].reasoning_content, "hmm");
         EXPECT_EQ(GetReasoningContent(g.chunks[0]).value_or(""), "hmm");
       }},
      {"list log probabilities fail their chunk only",
       {chunk(R"({"choices":[{"index":0,"delta":{"content":"one"}}]})"),
        chunk(R"({"choices":[{"index":0,"delta":{"content":"bad"},"logprobs":[]}]})"),
        chunk(
            R"({"choices":[{"index":0,"delta":{"content":"three"},"logprobs":{"content":[{"token":"t","logprob":-0.1,"bytes":[116],"top_logprobs":[]}]}}]})")},
       [](const Got& g) {
         // The middle chunk becomes an error in its place and the third still arrives. That one
         // carries a well-formed record, which shows that the check lets good data through.
         EXPECT_EQ(g.order, (std::vector<std::string>{"chunk", "error", "chunk"}));
         ASSERT_EQ(g.errors.size(), 1u);
         // Both prefixes are expected: the outer one from the stream source, the inner one from
         // the conversion of the chunk.
         EXPECT_EQ(g.errors[0],
                   "failed to resolve stream response from DeepSeek: failed to extract log probs: "
                   "logprobs are expected to map[string]any, actually array");
         ASSERT_EQ(g.chunks.size(), 2u);
         EXPECT_EQ(g.chunks[1].content, "three");
       }},
      {"tool-call fragments keep their indexes",
       {chunk(
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c1","type":"function","function":{"name":"f","arguments":""}}]}}]})"),
        chunk(
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})")},
       [](const Got& g) {
         // A tool call counts as something to show even without text, so neither fragment is held.
         ASSERT_EQ(g.chunks.size(), 2u);
         // Joining shows what the index is for: the second fragment has no id or name and finds
         // its call by index 1 alone.
         auto merged = agentkit::ConcatMessages(g.chunks);
         ASSERT_TRUE(merged) << merged.error().Message();
         ASSERT_EQ(merged->tool_calls.size(), 1u);
         EXPECT_EQ(merged->tool_calls[0].index, 1);
         EXPECT_EQ(merged->tool_calls[0].function.arguments, "{}");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const testing::FakeRequest&) -> std::optional<FakeReply> {
      return FakeOpenAIServer::Stream(c.chunks);
    });
    // The model is a temporary and is gone before the stream is read below, so the reader has to
    // own what it needs.
    auto s = newModel(server_)->Stream(Context::Background(), {agentkit::UserMessage("q")});
    ASSERT_TRUE(s) << s.error().Message();
    c.check(drain(std::move(*s)));
  }
}

TEST_F(DeepSeekTest, ClosingTheStreamEarlyEndsTheTransfer) {
  // A server that never ends its stream: it writes a chunk every 20 ms until
  // the peer is gone.
  std::atomic<bool> peer_gone{false};
  testing::LoopbackHTTPServer server([&](const testing::RawRequest&, testing::RawConn& conn) {
    // Announces chunked encoding, as the length of a stream without an end can't be stated up
    // front.
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n")) {
      return false;
    }
    // At 20 ms a round this lasts about 60 seconds, so the server thread ends even if the client
    // never hangs up.
    for (int i = 0; i < 3000; ++i) {
      std::string event = wire::Event(wire::ContentChunk(fmt::format("piece {} ", i)));
      // Framing of a chunked body: the size in hexadecimal, a line break, the data, a line break.
      // An event of 26 bytes is announced as 1a.
      if (!conn.Write(fmt::format("{:x}\r\n{}\r\n", event.size(), event))) {
        // A failed write is how the server learns that the client has closed the connection.
        peer_gone = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
  ChatModelConfig conf;
  conf.APIKey = "sk-ds";
  // This server's URL has no path, so the version prefix is added by hand.
  conf.BaseURL = server.URL() + "/v1";
  conf.Model = "deepseek-chat";
  auto model = NewChatModel(Context::Background(), conf);
  ASSERT_TRUE(model) << model.error().Message();
  auto s = (*model)->Stream(Context::Background(), {agentkit::UserMessage("q")});
  ASSERT_TRUE(s) << s.error().Message();
  // One read before closing makes sure the transfer is under way.
  auto first = s->Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "piece 0 ");
  s->Close();
  // Reading after Close gives the normal end, not an error.
  auto after = s->Recv();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // nothing more once closed
  // Waits up to 30 seconds (3000 times 10 ms). The flag can't be expected at once: the server
  // sleeps between writes, and a write just after the close may still succeed.
  for (int i = 0; i < 3000 && !peer_gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(peer_gone);
}

// The reply is held back far longer than the model's timeout, 20 seconds against 300 ms, so the
// call can come back with a deadline error only if the configured limit is applied.
TEST_F(DeepSeekTest, ConfiguredTimeoutBoundsARequest) {
  FakeReply slow = FakeOpenAIServer::JSONReply(wire::Completion("late"));
  slow.delay = std::chrono::seconds(20);
  // By value: a retried request can reach the server after this body has returned.
  server_.SetHandler(
      [slow](const testing::FakeRequest&) -> std::optional<FakeReply> { return slow; });
  auto model = newModel(server_, std::chrono::milliseconds(300));
  // Checks that the value reached the client before its effect is tested.
  EXPECT_EQ(model->Cli().Timeout(), std::chrono::milliseconds(300));
  auto r = model->Generate(Context::Background(), {agentkit::UserMessage("q")});
  ASSERT_FALSE(r);
  // Checked by kind, not by text; the message is printed if the kind is wrong.
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Message();
  // newModel passes a timeout of zero here, which NewChatModel doesn't hand on to the client.
  EXPECT_EQ(newModel(server_)->Cli().Timeout(), std::chrono::seconds(300));  // the default
}

// Counts the callbacks of every model call.
class CountingHandler : public agentkit::CallbackHandler {
 public:
  // The counters add up over the handler's life, so later expectations include earlier calls. type
  // and options are overwritten at every start and show the latest call.
  std::atomic<int> starts{0}, ends{0}, errors{0}, stream_ends{0}, streamed{0};
  std::string type;
  std::optional<agentkit::ModelCallOptions> options;
  Context OnStart(const Context& ctx, const agentkit::RunInfo& ri,
                  const agentkit::CallbackInput& in) override {
    // Joins the model's own type name with the component's, giving "DeepSeek/ChatModel" here.
    type = ri.type + "/" + ri.component;
    options = in.options;
    ++starts;
    return ctx;
  }
  Context OnEnd(const Context& ctx, const agentkit::RunInfo&,
                const agentkit::CallbackOutput&) override {
    ++ends;
    return ctx;
  }
  Context OnError(const Context& ctx, const agentkit::RunInfo&, const Error&) override {
    ++errors;
    return ctx;
  }
  // Reads the stream it is given until the end or the first error and counts the chunks, so the
  // test can compare them with what the caller got.
  Context OnEndWithStream(const Context& ctx, const agentkit::RunInfo&,
                          agentkit::StreamReader<agentkit::CallbackOutput> s) override {
    ++stream_ends;
    while (auto r = s.Recv()) {
      if (!*r) break;
      ++streamed;
    }
    return ctx;
  }
};

// Goes through a success, a call without tools, a request that can't be built, a refusal and a
// stream with one handler. The order matters, as the counts add up from step to step.
TEST_F(DeepSeekTest, FiresItsOwnCallbacks) {
  auto h = std::make_shared<CountingHandler>();
  agentkit::AddGlobalHandler(h);
  auto model = newModel(server_);
  ASSERT_TRUE(model->IsCallbacksEnabled());
  // Bound tools must show up in the options reported to handlers, though the caller passes none in
  // the call.
  ASSERT_TRUE(model->BindTools({tool("a")}));

  ASSERT_TRUE(model->Generate(Context::Background(), {agentkit::UserMessage("q")}));
  EXPECT_EQ(h->type, "DeepSeek/ChatModel");
  EXPECT_EQ(h->starts, 1);
  EXPECT_EQ(h->ends, 1);
  ASSERT_TRUE(h->options && h->options->tools);
  EXPECT_EQ(h->options->tools->size(), 1u);
  // BindTools sets this choice; the call itself doesn't name one.
  EXPECT_EQ(h->options->tool_choice, ToolChoice::Auto);

  // An empty tool list for the call reports no tools.
  agentkit::ModelCallOptions none;
  none.tools = std::vector<agentkit::ToolInfo>{};
  ASSERT_TRUE(model->Generate(Context::Background(), {agentkit::UserMessage("q")}, none));
  // The list is reported as set and empty, which a handler can tell from options with no list.
  ASSERT_TRUE(h->options && h->options->tools);
  EXPECT_TRUE(h->options->tools->empty());

  // A request that can't be built reports nothing; one the service refuses an error.
  ChatMessage bad;
  // The default-made message is refused while the request is being built, before the observer is
  // called.
  EXPECT_FALSE(model->Generate(Context::Background(), {bad}));
  // Still the two calls above; the failed build added no start.
  EXPECT_EQ(h->starts, 2);
  server_.SetHandler([](const testing::FakeRequest&) -> std::optional<FakeReply> {
    return FakeOpenAIServer::Error(429, "slow down");
  });
  auto refused = model->Generate(Context::Background(), {agentkit::UserMessage("q")});
  ASSERT_FALSE(refused);
  // The error passed to the caller keeps the service's status in its text.
  EXPECT_NE(refused.error().Message().find("status code: 429"), std::string::npos)
      << refused.error().Message();
  // One refused call is one error; the failed build before it added none.
  EXPECT_EQ(h->errors, 1);

  server_.SetHandler([](const testing::FakeRequest&) -> std::optional<FakeReply> {
    return FakeOpenAIServer::Stream({wire::ContentChunk("a"), wire::ContentChunk("b")});
  });
  auto s = model->Stream(Context::Background(), {agentkit::UserMessage("q")});
  ASSERT_TRUE(s) << s.error().Message();
  // The caller's stream is read to its end before the handler's stream counts are looked at.
  auto got = drain(std::move(*s));
  EXPECT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(h->stream_ends, 1);
  // The handler sees the same two chunks as the caller: observing a stream takes nothing from it.
  EXPECT_EQ(h->streamed, 2);
}

// Also covers how a model is put together: the model name is required, and the base URL may end in
// a slash, lack one or be empty.
TEST_F(DeepSeekTest, WithToolsCopiesAndBindsNeedTools) {
  auto model = newModel(server_);
  // An empty list is an error here, unlike in the options of a call, where it means no tools.
  auto empty = model->WithTools({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no tools to bind");
  EXPECT_EQ(model->BindTools({}).error().Message(), "no tools to bind");

  auto copy = model->WithTools({tool("a")});
  ASSERT_TRUE(copy) << copy.error().Message();
  // The copy is called first and the receiver second, and the newest request is read after each,
  // so the two bodies can't be mixed up.
  ASSERT_TRUE((*copy)->Generate(Context::Background(), {agentkit::UserMessage("q")}));
  json with = server_.Requests().back().JSON();
  // WithTools binds with a free choice, so the word "auto" goes out with the tool.
  EXPECT_EQ(with["tool_choice"], "auto");
  EXPECT_EQ(with["tools"].size(), 1u);
  ASSERT_TRUE(model->Generate(Context::Background(), {agentkit::UserMessage("q")}));
  json without = server_.Requests().back().JSON();
  EXPECT_FALSE(without.contains("tools"));  // the receiver kept its own (none)

  ChatModelConfig conf;
  conf.APIKey = "k";
  // The key is set, so the missing model name is the one thing to complain about.
  EXPECT_EQ(NewChatModel(Context::Background(), conf).error().Message(), "model is required");
  conf.Model = "m";
  // A base that ends in a slash must not get a second one: the URL below has a single slash before
  // "chat".
  conf.BaseURL = server_.URL() + "/beta/";
  auto slashed = NewChatModel(Context::Background(), conf);
  ASSERT_TRUE(slashed);
  EXPECT_EQ((*slashed)->Cli().URL(), server_.URL() + "/beta/chat/completions");
  // With no base given, the client falls back on its own default. Just the URL is read, so no
  // request leaves the machine.
  conf.BaseURL.clear();
  EXPECT_EQ((*NewChatModel(Context::Background(), conf))->Cli().URL(),
            "https://api.deepseek.com/chat/completions");
}

// Goes through the registry's factory instead of NewChatModel, to check that what it copies out of
// the general configuration arrives.
TEST_F(DeepSeekTest, FactoryCarriesExtraHeadersAndTimeout) {
  Config cfg;
  cfg.APIKey = "sk-ds";
  cfg.BaseURL = server_.BaseURL();
  cfg.Model = "deepseek-chat";
  // Differs from the default of 300 seconds, so a timeout lost on the way would be noticed.
  cfg.Timeout = std::chrono::seconds(42);
  cfg.ExtraHeaders = std::map<std::string, std::string>{{"x-team", "core"}};
  auto m = New(Context::Background(), cfg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->GetType(), "DeepSeek");
  // The factory returns the interface, which has no Cli(); the cast relies on the object being a
  // ChatModel, as New makes it.
  EXPECT_EQ(static_cast<ChatModel&>(**m).Cli().Timeout(), std::chrono::seconds(42));
  ASSERT_TRUE((*m)->Generate(Context::Background(), {agentkit::UserMessage("q")}));
  // Read from the request the server received, so the header has really been sent.
  EXPECT_EQ(server_.Requests().back().Header("x-team"), "core");
}

// Each row gives a name, the replies to serve in turn, the expected text, the expected error and
// the number of requests. A finish reason is enough to complete an answer without [DONE]; text or
// tool arguments that stop without either are tried four times and then reported as incomplete. A
// web page is not retried.
TEST_F(DeepSeekTest, OnlyAStreamWithItsEndMarkerIsAnAnswer) {
  // Removes the fixture's handler, which answers whatever is asked with "ok", so that the replies
  // listed in the rows are served.
  server_.SetHandler({});
  // Builds a streamed reply from whole chunks, with or without the end marker. tail is raw text
  // sent after them, which allows a data line that breaks off in the middle.
  auto stream = [](std::vector<json> chunks, bool done, std::string tail = "", bool cut = false) {
    FakeReply r = FakeOpenAIServer::Stream(chunks);
    r.done_marker = done;
    r.tail = std::move(tail);
    r.cut = cut;
    return r;
  };
  // Repeats one reply for rows where the fault never goes away: times(4, r) covers the first call
  // and three more.
  auto times = [](size_t n, const FakeReply& r) { return std::vector<FakeReply>(n, r); };
  // The good answer, also used as the last reply of rows that recover. Its two pieces join to
  // "Hello", so text left over from a failed try, such as a first "Hel", would show.
  const FakeReply complete = stream(
      {wire::ContentChunk("Hel"), wire::ContentChunk("lo"), wire::FinishChunk("stop")}, true);
  // Served once before the good answer and, in another row, four times in a row.
  FakeReply overloaded = FakeOpenAIServer::Error(529, "Server is busy", "overloaded");
  // The tail ends with a blank line, so the event is complete and its content is at fault: {lo} is
  // no JSON. In the row cut inside text the line itself is unfinished.
  const FakeReply badData =
      stream({wire::ContentChunk("Hel")}, false, "data: {\"choices\":[{\"delta\":{lo}}]}\n\n");
  // Retried as an EOF is: the first call and three more.
  testing::ExpectStreamEndings(
      server_, [this] { return newModel(server_); },
      {
          {"complete", {complete}, "Hello", "", 1},
          {"finish reason without [DONE]",
           {stream({wire::ContentChunk("Hi"), wire::FinishChunk("stop")}, false)},
           "Hi",
           "",
           1},
          {"cut inside text",
           times(4, stream({wire::ContentChunk("Hel")}, false,
                           R"(data: {"choices":[{"index":0,"delta":{"content":"lo wo)")),
           "", kIncompleteStreamText, 4},
          {"cut right before the end marker",
           times(4, stream({wire::ContentChunk("Hel"), wire::ContentChunk("lo")}, false)), "",
           kIncompleteStreamText, 4},
          {"cut inside tool arguments",
           times(4, stream({wire::ToolCallChunk(0, "c1", "file_read", R"({"path":)"),
                            wire::ToolCallChunk(0, "", "", R"( "a.t)")},
                           false, "", true)),
           "", kIncompleteStreamText, 4},
          {"529 then success", {overloaded, complete}, "Hello", "", 2},
          {"529 forever", times(4, overloaded), "", "status code: 529", 4},
          {"a data line that is no JSON, every time", times(4, badData), "", testing::kBadDataError,
           4},
          {"a data line that is no JSON, then the whole answer",
           {badData, complete},
           "Hello",
           "",
           2},
          {"a web page in place of the stream",
           {testing::WebPageReply()},
           "",
           testing::kWebPageError,
           1},
      });
}

}  // namespace
}  // namespace vantrel::providers::deepseek
