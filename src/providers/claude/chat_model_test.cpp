// The model against a loopback server speaking the Messages protocol:
// what goes on the wire, replies and event streams turned into messages,
// the stream reader's ends, and the settings taken from the environment.
#include "providers/claude/chat_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "common/retry_rule.h"
#include "platform/agentkit/callbacks.h"
#include "providers/claude/convert.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_http_server.h"
#include "testing/proxy_env.h"
#include "testing/retried_turn.h"

namespace vantrel::providers::claude {
namespace {

using agentkit::ChatMessage;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::LoopbackHTTPServer;
using testing::RawConn;
using testing::RawRequest;

// The ANTHROPIC_* variables cleared for one test, set as given, restored after.
class AnthropicEnv {
 public:
  // Each pair in vars is a variable name and its value. An empty list leaves the four variables
  // unset, which is how tests run with nothing but their Config.
  explicit AnthropicEnv(const std::vector<std::pair<const char*, std::string>>& vars) {
    // The clearing loop runs over all four names before anything is set, so a variable that vars
    // does not mention is absent during the test even if the developer's shell exports it.
    for (const char* name :
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
      const char* old = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may stop being valid
      // once the environment changes, and the next line changes it. The optional keeps "not set"
      // apart from "set to the empty string", so the destructor can restore either.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : vars) setenv(name, value.c_str(), 1);
  }
  // Undoes both the clearing and any values set for the test. A name that had no value before is
  // unset again rather than left as an empty string.
  ~AnthropicEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // One entry per cleared name, filled by the constructor and read only by the destructor. An
  // entry with nullopt means the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- the wire format's records ---------------------------------------------

ojson usageOf(int in, int out, int cache_read = 0, int cache_creation = 0) {
  // The four counts are separate on the wire: input_tokens does not include the cached or the
  // created prompt tokens. The tests expect the model to add them, so usageOf(100, 20, 50, 10) is
  // described as usage=160/50/20/180, where 160 is 100 + 50 + 10 and 180 adds the 20 output
  // tokens.
  return ojson{{"input_tokens", in},
               {"cache_creation_input_tokens", cache_creation},
               {"cache_read_input_tokens", cache_read},
               {"output_tokens", out}};
}

// The blocks as a list: a braced single ojson would be a copy of it to one
// compiler and a one-element array to another.
ojson reply(std::vector<ojson> content, const char* stop, ojson usage) {
  return ojson{{"id", "msg_1"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "claude-test"},
               {"content", ojson(std::move(content))},
               {"stop_reason", stop},
               {"stop_sequence", nullptr},
               {"usage", std::move(usage)}};
}

// The reply as written, keys in their order.
FakeReply jsonReply(const ojson& body) {
  FakeReply r;
  r.body = body.dump();
  return r;
}

ojson textBlock(const char* t) { return ojson{{"type", "text"}, {"text", t}}; }
ojson toolUse(const char* id, const char* name, ojson input) {
  return ojson{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

using Event = std::pair<std::string, json>;

// Builds on reply() with no content, then puts null over the stop reason, since a message that has
// just started has none. The dump and parse turn the ordered ojson into the plain json that Event
// holds.
Event messageStart(ojson usage) {
  ojson m = reply({}, "", std::move(usage));
  m["stop_reason"] = nullptr;
  return {"message_start", json::parse(ojson{{"type", "message_start"}, {"message", m}}.dump())};
}
Event blockStart(int index, ojson block) {
  return {
      "content_block_start",
      json::parse(ojson{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}
                      .dump())};
}
// Wraps any delta body for the given block. Tests call it directly for kinds without a helper of
// their own, such as thinking_delta, signature_delta and citations_delta.
Event delta(int index, ojson d) {
  return {
      "content_block_delta",
      json::parse(ojson{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}.dump())};
}
Event textDelta(int index, const char* t) {
  return delta(index, {{"type", "text_delta"}, {"text", t}});
}
// The piece p is a fragment of the arguments' JSON text and need not parse by itself: "{\"path\":"
// followed by "\"a\"}" makes one object once joined.
Event jsonDelta(int index, const char* p) {
  return delta(index, {{"type", "input_json_delta"}, {"partial_json", p}});
}
Event blockStop(int index) {
  return {"content_block_stop", json{{"type", "content_block_stop"}, {"index", index}}};
}
// Carries the output count alone, so a chunk made from it reports 0 prompt and 0 cached tokens.
// The prompt counts come from message_start.
Event messageDelta(const char* stop, int output) {
  return {"message_delta", json{{"type", "message_delta"},
                                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", output}}}}};
}
Event messageStop() { return {"message_stop", json{{"type", "message_stop"}}}; }
Event ping() { return {"ping", json{{"type", "ping"}}}; }
Event errorEvent() {
  return {"error", json{{"type", "error"},
                        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}};
}

// A chunk or message in one line: only what it carries.
std::string describe(const ChatMessage& m) {
  std::vector<std::string> parts;
  // Empty text leaves no trace, so a message with nothing to show is described as "". Rows that
  // expect "" rely on that.
  if (!m.content.empty()) parts.push_back("content=" + m.content);
  if (!m.reasoning_content.empty()) parts.push_back("reasoning=" + m.reasoning_content);
  // The fields are index, id, name and arguments, with "-" for a missing index. A started call
  // without arguments reads "tool=1:t2:list:", and a later fragment, which has no id or name,
  // reads "tool=0:::" followed by its text.
  for (const auto& c : m.tool_calls) {
    parts.push_back(fmt::format("tool={}:{}:{}:{}", c.index ? std::to_string(*c.index) : "-", c.id,
                                c.function.name, c.function.arguments));
  }
  // These two parts test whether the key exists, not whether the value is non-empty. An empty
  // thinking delta therefore shows as "thinking=", which lets the tests tell it from a chunk with
  // no thinking at all.
  if (m.extra.is_object()) {
    if (m.extra.contains(kThinkingKey))
      parts.push_back("thinking=" + m.extra[kThinkingKey].get<std::string>());
    if (m.extra.contains(kThinkingSignatureKey))
      parts.push_back("sig=" + m.extra[kThinkingSignatureKey].get<std::string>());
  }
  if (m.response_meta) {
    if (!m.response_meta->finish_reason.empty())
      parts.push_back("finish=" + m.response_meta->finish_reason);
    // The order is prompt, cached, completion, total. Cached tokens are part of the prompt figure,
    // so 160/50/20/180 adds up as 160 + 20.
    if (const auto& u = m.response_meta->usage) {
      parts.push_back(fmt::format("usage={}/{}/{}/{}", u->prompt_tokens, u->cached_tokens,
                                  u->completion_tokens, u->total_tokens));
    }
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Gives each test its own server and an environment without ANTHROPIC_* values, so what New sees
// comes from the Config alone. Members are destroyed in reverse order, so the server is gone
// before the environment is restored.
class ClaudeModelTest : public ::testing::Test {
 protected:
  // A failure is reported with EXPECT_TRUE because the ASSERT macros return without a value and
  // can't be used in a function that returns one.
  std::shared_ptr<agentkit::ToolChatModel> model(std::string key = "sk-test") {
    Config cfg;
    cfg.APIKey = std::move(key);
    cfg.BaseURL = server_.URL();
    cfg.Model = "claude-test";
    auto m = New(Context::Background(), cfg);
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  // Every chunk described, then "error: <text>" when the stream failed.
  static std::vector<std::string> readAll(agentkit::ChatStream& s) {
    std::vector<std::string> out;
    // Recv has three outcomes and the order of the checks matters: a failed result ends the list
    // with its error, a successful but empty one is the normal end, and only then is there a chunk
    // to dereference.
    for (;;) {
      auto r = s.Recv();
      if (!r) {
        out.push_back("error: " + r.error().Message());
        break;
      }
      if (!*r) break;
      out.push_back(describe(**r));
    }
    return out;
  }

  testing::ProxyEnvGuard proxy_{{}};
  AnthropicEnv env_{{}};
  FakeOpenAIServer server_;
};

// Each row gives the replies to queue, the expected text, the expected error and the number of
// requests, which equals the number of replies queued. Cut streams, unreadable data lines and
// status 529 are tried up to four times, while a web page in place of the stream is final after
// one request.
TEST_F(ClaudeModelTest, OnlyAStreamWithMessageStopIsAnAnswer) {
  // The tail is raw text placed after the well-formed events, for what an Event can't express,
  // such as a data line that breaks off in the middle of its JSON.
  auto stream = [](std::vector<Event> events, std::string tail = "", bool cut = false) {
    FakeReply r = FakeOpenAIServer::NamedStream(events);
    r.tail = std::move(tail);
    r.cut = cut;
    return r;
  };
  auto times = [](size_t n, const FakeReply& r) { return std::vector<FakeReply>(n, r); };
  // Everything a finished answer has except message_stop, including the message_delta with its
  // end_turn. Sent alone it must count as incomplete: a stop reason does not prove that the stream
  // reached its end.
  const std::vector<Event> text = {messageStart(usageOf(5, 1)),
                                   blockStart(0, textBlock("")),
                                   textDelta(0, "Hel"),
                                   textDelta(0, "lo"),
                                   blockStop(0),
                                   messageDelta("end_turn", 2)};
  std::vector<Event> whole = text;
  whole.push_back(messageStop());
  const FakeReply complete = stream(whole);
  FakeReply overloaded = FakeOpenAIServer::JSONReply(
      json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
      529);
  // The tail is a complete event, closed by its blank line, but its data is not valid JSON because
  // the key index has no quotes. That separates it from the cut rows, where the text merely stops,
  // and it leads to a different error.
  const FakeReply badData =
      stream({messageStart(usageOf(5, 1)), blockStart(0, textBlock("")), textDelta(0, "Hel")},
             "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",index:0}\n\n");
  // Retried as an EOF is: the first call and three more.
  testing::ExpectStreamEndings(
      server_, [this] { return model(); },
      {
          {"complete", {complete}, "Hello", "", 1},
          {"cut inside text",
           times(4, stream({messageStart(usageOf(5, 1)), blockStart(0, textBlock("")),
                            textDelta(0, "Hel")},
                           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
                           "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo w")),
           "", kIncompleteStreamText, 4},
          {"cut right before message_stop", times(4, stream(text)), "", kIncompleteStreamText, 4},
          {"cut inside tool arguments",
           times(4, stream({messageStart(usageOf(5, 1)),
                            blockStart(0, toolUse("c1", "file_read", ojson::object())),
                            jsonDelta(0, "{\"path\":"), jsonDelta(0, " \"a.t")},
                           "", true)),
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

// Compares the body as a string, so the order of the keys is part of what is tested, not only
// their values. A change in how the request is assembled can fail here even when the JSON means
// the same.
TEST_F(ClaudeModelTest, RequestOnTheWire) {
  server_.Enqueue(jsonReply(reply({textBlock("hi")}, "end_turn", usageOf(1, 1))));
  Config cfg;
  cfg.APIKey = "sk-own";
  // The path of the base URL is kept and /v1/messages is appended to it, which gives the target
  // /compat/v1/messages checked below.
  cfg.BaseURL = server_.URL() + "/compat";  // a folder, not the version segment
  cfg.Model = "claude-test";
  cfg.ExtraHeaders = std::map<std::string, std::string>{{"x-team", "blue"}};
  auto m = New(Context::Background(), cfg);
  ASSERT_TRUE(m) << m.error().Message();
  agentkit::ModelCallOptions opts;
  // The option is a float and is written out as a double, so 0.7f appears in the body as
  // 0.699999988079071. The max_tokens of 4096 in the same body is set by neither cfg nor opts.
  opts.temperature = 0.7f;
  auto got = (*m)->Generate(Context::Background(), {agentkit::UserMessage("hello")}, opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content, "hi");
  EXPECT_EQ((*m)->GetType(), "Claude");
  EXPECT_TRUE((*m)->IsCallbacksEnabled());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/compat/v1/messages");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("x-api-key"), "sk-own");
  // A configured key travels in x-api-key only. The authorization header must be absent, not just
  // empty.
  EXPECT_FALSE(r.HasHeader("authorization"));
  EXPECT_EQ(r.Header("x-team"), "blue");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"model":"claude-test","max_tokens":4096,"temperature":0.699999988079071,)"
                    R"("messages":[{"role":"user","content":[{"type":"text","text":"hello",)"
                    R"("cache_control":{"type":"ephemeral","ttl":"1h"}}]}]})");
}

TEST_F(ClaudeModelTest, RepliesBecomeOneMessage) {
  struct Row {
    const char* name;
    std::vector<ojson> content;
    ojson usage;
    std::string want;  // describe() of the message, or "error: ..."
  };
  // Tool indexes count tool calls, not content blocks: in the second row the text is block 0, yet
  // t1 gets index 0 and t2 index 1. An input of {} becomes empty arguments, while a filled one
  // keeps its key order. Server-side tool blocks turn the whole reply into an error instead of
  // being skipped.
  const std::vector<Row> rows = {
      {"two text blocks joined",
       {textBlock("Hello, "), textBlock("world")},
       usageOf(3, 2),
       "content=Hello, world finish=end_turn usage=3/0/2/5"},
      {"two tool calls with their indexes; {} gives no arguments",
       {textBlock("Looking."), toolUse("t1", "read", ojson::object()),
        toolUse("t2", "write", ojson{{"path", "a"}, {"body", "b"}})},
       usageOf(3, 2),
       R"(content=Looking. tool=0:t1:read: tool=1:t2:write:{"path":"a","body":"b"} finish=end_turn usage=3/0/2/5)"},
      {"cached and created prompt tokens count as prompt",
       {textBlock("x")},
       usageOf(100, 20, 50, 10),
       "content=x finish=end_turn usage=160/50/20/180"},
      {"thinking kept for the next request, redacted thinking dropped",
       {ojson{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "c2ln"}},
        ojson{{"type", "redacted_thinking"}, {"data", "EmwK"}}, textBlock("done")},
       usageOf(1, 1),
       "content=done reasoning=plan thinking=plan sig=c2ln finish=end_turn usage=1/0/1/2"},
      {"server tool use fails",
       {ojson{{"type", "server_tool_use"},
              {"id", "s1"},
              {"name", "web_search"},
              {"input", ojson::object()}}},
       usageOf(1, 1),
       "error: convert response to schema message fail: server_tool_use not supported"},
      {"a web search result fails",
       {ojson{
           {"type", "web_search_tool_result"}, {"tool_use_id", "s1"}, {"content", ojson::array()}}},
       usageOf(1, 1),
       "error: convert response to schema message fail: web_search tool not supported"},
      {"another server result fails",
       {ojson{{"type", "code_execution_tool_result"}, {"tool_use_id", "s1"}}},
       usageOf(1, 1),
       "error: convert response to schema message fail: unknown anthropic content block type: "
       "code_execution_tool_result"},
  };
  // All rows share one model and one server, and each row queues exactly one reply before its
  // call. The replies must be used up in step, or later rows would be judged against the wrong
  // one.
  auto m = model();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(jsonReply(reply(row.content, "end_turn", row.usage)));
    auto got = m->Generate(Context::Background(), {agentkit::UserMessage("u")});
    EXPECT_EQ(got ? describe(*got) : "error: " + got.error().Message(), row.want);
  }
  // One request per row also shows that a reply which can't be converted is not asked for again.
  EXPECT_EQ(server_.RequestCount(), rows.size());
}

// One 429 reply is queued for Generate and one for Stream. The final count of 2 shows that neither
// call repeats the request itself; the error is only marked as one that may be retried, which
// leaves the decision to the caller.
TEST_F(ClaudeModelTest, RefusedRequestsCarryTheirStatus) {
  auto overloaded = FakeOpenAIServer::JSONReply(
      json{{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}},
      429);
  server_.Enqueue(overloaded);
  server_.Enqueue(overloaded);
  auto m = model();
  auto got = m->Generate(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_FALSE(got);
  // The part shared by both errors. Only the prefix differs, naming either a new message or a new
  // streaming message, so the text tells which call failed.
  const std::string want_tail = fmt::format(
      R"(POST "{}/v1/messages": error, status code: 429, status: 429 Too Many Requests, )"
      "message: rate_limit_error: slow down",
      server_.URL());
  EXPECT_EQ(got.error().Message(), "create new message fail: " + want_tail);
  EXPECT_TRUE(IsRetryAble(Context::Background(), got.error()));
  // A refused status fails the Stream call itself. The caller gets no stream to read from, unlike
  // errors that arrive after the stream has begun.
  auto s = m->Stream(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "create new streaming message fail: " + want_tail);
  // Nothing is sent for a request that can't be built.
  auto bad = m->Generate(Context::Background(), {agentkit::SystemMessage("only")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "only system message in input, require at least 1 user message");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(ClaudeModelTest, StreamsBecomeChunks) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> want;
    bool named = true;  // false: the type only in the data
  };
  // Chunks judged empty are held back and merged into the next one that is not, so the usage of
  // message_start arrives with "Hel" and a signature with the text after it. An error event sends
  // out what is held first, but an event that can't be converted does not: its row expects the
  // error alone. A fragment that is exactly {} keeps its place but loses its text, giving
  // "tool=1:::".
  const std::vector<Row> rows = {
      {"one chunk per text delta; the empty start events join the first; ping skipped",
       {messageStart(usageOf(100, 1, 50, 10)), blockStart(0, textBlock("")), ping(),
        textDelta(0, "Hel"), textDelta(0, "lo"), blockStop(0), messageDelta("end_turn", 20),
        messageStop()},
       {"content=Hel usage=160/50/1/161", "content=lo", "finish=end_turn usage=0/0/20/20"}},
      {"the same stream without event names",
       {messageStart(usageOf(100, 1, 50, 10)), blockStart(0, textBlock("")), ping(),
        textDelta(0, "Hel"), textDelta(0, "lo"), blockStop(0), messageDelta("end_turn", 20),
        messageStop()},
       {"content=Hel usage=160/50/1/161", "content=lo", "finish=end_turn usage=0/0/20/20"},
       false},
      {"a tool-only reply: start chunks, then fragments of the call started last",
       {messageStart(usageOf(5, 1)), blockStart(0, toolUse("t1", "read", ojson::object())),
        jsonDelta(0, R"({"path":)"), jsonDelta(0, R"("a"})"), blockStop(0),
        blockStart(1, toolUse("t2", "list", ojson::object())), jsonDelta(1, "{}"), blockStop(1),
        messageDelta("tool_use", 30), messageStop()},
       {"tool=0:t1:read: usage=5/0/1/6", R"(tool=0:::{"path":)", R"(tool=0:::"a"})",
        "tool=1:t2:list:", "tool=1:::", "finish=tool_use usage=0/0/30/30"}},
      {"thinking: an empty delta is not empty, the signature waits for the text",
       {messageStart(usageOf(5, 1)),
        blockStart(0, ojson{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
        delta(0, {{"type", "thinking_delta"}, {"thinking", "hmm"}}),
        delta(0, {{"type", "thinking_delta"}, {"thinking", ""}}),
        delta(0, {{"type", "signature_delta"}, {"signature", "c2ln"}}), blockStop(0),
        blockStart(1, ojson{{"type", "redacted_thinking"}, {"data", "EmwK"}}), blockStop(1),
        blockStart(2, textBlock("")), delta(2, {{"type", "citations_delta"}, {"citation", {}}}),
        textDelta(2, "ok"), blockStop(2), messageDelta("end_turn", 7), messageStop()},
       {"thinking= sig= usage=5/0/1/6", "reasoning=hmm thinking=hmm",
        "thinking=", "content=ok sig=c2ln", "finish=end_turn usage=0/0/7/7"}},
      {"an error event is the last item",
       {messageStart(usageOf(5, 1)), blockStart(0, textBlock("")), textDelta(0, "a"), errorEvent(),
        textDelta(0, "never")},
       {"content=a usage=5/0/1/6", "error: stream error: overloaded_error: Overloaded"}},
      {"pending chunks go out before the error",
       {messageStart(usageOf(5, 1)), errorEvent()},
       {"usage=5/0/1/6", "error: stream error: overloaded_error: Overloaded"}},
      {"a server tool block fails the stream",
       {messageStart(usageOf(5, 1)), blockStart(0, ojson{{"type", "server_tool_use"},
                                                         {"id", "s"},
                                                         {"name", "web_search"},
                                                         {"input", {}}})},
       {"error: convert response chunk to schema message fail: server_tool_use not supported"}},
      {"an unknown event fails the stream",
       {messageStart(usageOf(5, 1)), {"mystery", json{{"type", "mystery"}}}},
       {"error: convert response chunk to schema message fail: unknown stream event type: "
        "mystery"}},
  };
  auto m = model();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.named) {
      server_.Enqueue(FakeOpenAIServer::NamedStream(row.events));
    } else {
      // Only the JSON data is sent, so the reader has to take the type from the data itself. The
      // done marker is switched off because this protocol ends with message_stop.
      std::vector<json> data;
      for (const auto& e : row.events) data.push_back(e.second);
      FakeReply r = FakeOpenAIServer::Stream(data);
      r.done_marker = false;
      server_.Enqueue(std::move(r));
    }
    // Opening the stream succeeds in every row, even in those that expect an error. Those errors
    // come out of Recv, and readAll records them as the last item.
    auto s = m->Stream(Context::Background(), {agentkit::UserMessage("u")});
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(readAll(*s), row.want);
  }
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].JSON().value("stream", false), true);
  EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
}

// Records what the model reports about its own calls.
class RecordingHandler : public agentkit::CallbackHandler {
 public:
  // One line per callback in the order they ran, so a test can compare the whole sequence at once.
  std::vector<std::string> seen;
  Context OnStart(const Context& ctx, const agentkit::RunInfo& ri,
                  const agentkit::CallbackInput& in) override {
    // Each name is followed by a comma, also the last, which is why the expected text reads
    // "tools=read,". Without options or tools the string stays empty.
    std::string tools;
    if (in.options && in.options->tools) {
      for (const auto& t : *in.options->tools) tools += t.name + ",";
    }
    seen.push_back(fmt::format("start {}/{} tools={} model={}", ri.type, ri.component, tools,
                               in.options && in.options->model ? *in.options->model : ""));
    return ctx;
  }
  Context OnEnd(const Context& ctx, const agentkit::RunInfo&,
                const agentkit::CallbackOutput& out) override {
    seen.push_back(fmt::format("end {} usage={}", out.message.content,
                               out.usage ? std::to_string(out.usage->total_tokens) : "-"));
    return ctx;
  }
  Context OnError(const Context& ctx, const agentkit::RunInfo&, const Error& e) override {
    seen.push_back("error " + e.Message());
    return ctx;
  }
  Context OnEndWithStream(const Context& ctx, const agentkit::RunInfo&,
                          agentkit::StreamReader<agentkit::CallbackOutput> s) override {
    // Reads the stream to its end and counts the chunks. A failed Recv ends the loop condition and
    // an empty result hits the break, so neither is counted.
    int n = 0;
    while (auto r = s.Recv()) {
      if (!*r) break;
      ++n;
    }
    seen.push_back(fmt::format("stream of {}", n));
    return ctx;
  }
};

// Three calls are made through one tool-bound model: a good Generate, a Generate with no messages
// and a Stream. Each must report a start followed by exactly one outcome.
TEST_F(ClaudeModelTest, TheModelReportsItsOwnCalls) {
  auto handler = std::make_shared<RecordingHandler>();
  agentkit::AddGlobalHandler(handler);
  agentkit::ToolInfo read;
  read.name = "read";
  auto bound = model()->WithTools({read});
  ASSERT_TRUE(bound) << bound.error().Message();
  server_.Enqueue(jsonReply(reply({textBlock("hi")}, "end_turn", usageOf(100, 20, 50, 10))));
  EXPECT_TRUE((*bound)->Generate(Context::Background(), {agentkit::UserMessage("u")}));
  // Fails before anything is sent, so no reply is queued for it. The start callback still runs
  // first, and the error callback follows it.
  EXPECT_FALSE((*bound)->Generate(Context::Background(), {}));
  // The text deltas come without a content_block_start or content_block_stop around them, and the
  // chunks are still produced. The handler counts the same three chunks that readAll returns to
  // the caller.
  server_.Enqueue(FakeOpenAIServer::NamedStream({messageStart(usageOf(5, 1)), textDelta(0, "a"),
                                                 textDelta(0, "b"), messageDelta("end_turn", 2),
                                                 messageStop()}));
  auto s = (*bound)->Stream(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(readAll(*s), (std::vector<std::string>{"content=a usage=5/0/1/6", "content=b",
                                                   "finish=end_turn usage=0/0/2/2"}));
  // Global handlers are shared by the whole process, so this one is removed before the results are
  // compared. Left in place, it would record the calls of later tests too.
  agentkit::ClearGlobalHandlers();
  EXPECT_EQ(handler->seen, (std::vector<std::string>{
                               "start Claude/ChatModel tools=read, model=claude-test",
                               "end hi usage=180",
                               "start Claude/ChatModel tools=read, model=claude-test",
                               "error input is empty",
                               "start Claude/ChatModel tools=read, model=claude-test",
                               "stream of 3",
                           }));
}

// Fragments are joined to their call by index, which makes {"path": and "a"} one argument string
// for t1. Usage is not a plain sum: the chunks report 1 and 30 output tokens and the result is 30,
// with a total of 190 from 160 + 30.
TEST_F(ClaudeModelTest, StreamedToolCallsMergeIntoTheReply) {
  server_.Enqueue(FakeOpenAIServer::NamedStream(
      {messageStart(usageOf(100, 1, 50, 10)), blockStart(0, toolUse("t1", "read", ojson::object())),
       jsonDelta(0, R"({"path":)"), jsonDelta(0, R"("a"})"), blockStop(0),
       blockStart(1, toolUse("t2", "list", ojson::object())), blockStop(1),
       messageDelta("tool_use", 30), messageStop()}));
  auto s = model()->Stream(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_TRUE(s) << s.error().Message();
  auto merged = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(describe(*merged),
            R"(tool=0:t1:read:{"path":"a"} tool=1:t2:list: finish=tool_use usage=160/50/30/190)");
}

// Tests the conversion of single events, below the stream reader. The empty flag is what
// IsMessageEmpty must say about the chunk, the property behind holding chunks back in
// StreamsBecomeChunks.
TEST(StreamEventConversion, WhatEachEventGives) {
  struct Row {
    const char* name;
    Event event;
    std::string want;  // describe(), "none", or "error: ..."
    bool empty = false;
  };
  // The total in the first row stays 0 although 9 tokens were completed. Read through a stream, a
  // message_delta does carry a total, as in 0/0/20/20, so that figure is filled in after this
  // conversion.
  const std::vector<Row> rows = {
      {"message_delta: stop reason and completion count only", messageDelta("tool_use", 9),
       "finish=tool_use usage=0/0/9/0", true},
      {"an empty thinking delta still counts",
       delta(0, {{"type", "thinking_delta"}, {"thinking", ""}}), "thinking=", false},
      {"a signature alone is empty", delta(0, {{"type", "signature_delta"}, {"signature", "s"}}),
       "sig=s", true},
      {"an empty text delta is empty", textDelta(0, ""), "", true},
      {"an unknown delta gives an empty chunk", delta(0, {{"type", "citations_delta"}}), "", true},
      {"a fragment before any start takes index 0", jsonDelta(0, "{"), "tool=0:::{", false},
      {"content_block_stop gives none", blockStop(0), "none"},
      {"message_stop gives none", messageStop(), "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new counter for each row, because it carries state from one tool event to the next. The
    // row with a fragment before any start depends on a counter that has not been used.
    ToolCallCounter counter;
    auto got = ConvStreamEvent(counter, row.event.first, ojson::parse(row.event.second.dump()));
    ASSERT_TRUE(got) << got.error().Message();
    // Success with no message is a result of its own, different from an empty chunk. It has to be
    // handled before the dereferences below.
    if (row.want == "none") {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ(describe(**got), row.want);
    EXPECT_EQ(IsMessageEmpty(**got), row.empty);
  }
  // Indexes handed out stay as they were.
  ToolCallCounter counter;
  // A start takes the next index, and a fragment takes the index of the call started last without
  // using up a new one. So the two starts get 0 and 1 and the fragment gets 1 again. The first
  // call's {} is turned into empty arguments.
  auto first = ToolEvent(true, "a", "x", "{}", counter);
  auto second = ToolEvent(true, "b", "y", "{\"k\":1}", counter);
  auto fragment = ToolEvent(false, "", "", "1}", counter);
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(first.function.arguments, "");
  EXPECT_EQ(second.index, 1);
  EXPECT_EQ(fragment.index, 1);
}

// A stream over a bare server: the head, then what the handler writes.
std::string sseHead() {
  // The announced length of 1,000,000,000 bytes is far more than the handler below writes, at most
  // about 256 MiB. The client therefore never sees a complete body and stays in the middle of the
  // transfer until one side closes.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000000000\r\n\r\n";
}
// The blank line at the end closes the event; without it a reader would go on waiting for more
// fields.
std::string sse(const Event& e) {
  return "event: " + e.first + "\ndata: " + e.second.dump() + "\n\n";
}

// The counterpart of the fixture's model() for tests that run a server of their own.
std::shared_ptr<agentkit::ToolChatModel> modelAt(const std::string& url) {
  Config cfg;
  cfg.APIKey = "sk-test";
  cfg.BaseURL = url;
  cfg.Model = "claude-test";
  auto m = New(Context::Background(), cfg);
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

TEST(StreamReader, ClosingAfterTheFirstChunkEndsTheTransfer) {
  testing::ProxyEnvGuard proxy({});
  // Written by the server's handler and read by the test while it may still be running, hence
  // atomic. Both are declared before the server so that they outlive it.
  std::atomic<bool> handler_done{false};
  std::atomic<size_t> written{0};
  LoopbackHTTPServer server([&](const RawRequest&, RawConn& conn) {
    conn.Write(sseHead());
    conn.Write(sse(messageStart(usageOf(1, 1))) + sse(textDelta(0, "first")));
    // Then far more than any buffer holds, until the peer is gone.
    const std::string block = sse(textDelta(0, std::string(4000, 'x').c_str()));
    while (written < (size_t{256} << 20) && conn.Write(block)) written += block.size();
    handler_done = true;
    return false;
  });
  auto s = modelAt(server.URL())->Stream(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_TRUE(s) << s.error().Message();
  auto first = s->Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "first");
  // Closes while the server is still writing. The handler can only stop early if its Write fails,
  // so its return is the sign that the connection has really ended.
  s->Close();
  // Waits up to 6000 × 10 ms, about a minute, and leaves as soon as the handler is done.
  for (int i = 0; i < 6000 && !handler_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(handler_done);
  // The flag alone is not enough, since the handler also finishes when it reaches its own limit of
  // 256 MiB. Staying below 64 MiB shows that a failed write stopped it, with room for what the
  // socket buffers took in.
  EXPECT_LT(written.load(), size_t{64} << 20);  // the server noticed the close long before the end
  // After Close, Recv reports the normal end of the stream and not an error.
  auto after = s->Recv();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(StreamReader, ABreakAfterTwoChunksEndsWithTheError) {
  testing::ProxyEnvGuard proxy({});
  // Held by pointer so the test can destroy the server while the stream is still open.
  auto server = std::make_unique<FakeOpenAIServer>();
  FakeReply r;
  // The channel has room for 8 items, so both sends finish before a request has arrived to take
  // them. It is not closed here, which keeps the reply unfinished.
  r.live = std::make_shared<Channel<std::string>>(8);
  r.live->Send(sse(messageStart(usageOf(1, 1))) + sse(textDelta(0, "one")));
  r.live->Send(sse(textDelta(0, "two")));
  server->Enqueue(r);
  auto s = modelAt(server->URL())->Stream(Context::Background(), {agentkit::UserMessage("u")});
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> got;
  std::optional<Error> err;
  // The server is destroyed only after both chunks have been read, so neither can be lost with it.
  // The next Recv then meets the broken connection, and the loop ends with err set instead of
  // through the empty result.
  for (;;) {
    auto next = s->Recv();
    if (!next) {
      err = next.error();
      break;
    }
    if (!*next) break;
    got.push_back((*next)->content);
    // The server goes away mid-stream, without the body's last chunk.
    if (got.size() == 2) server.reset();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(err);
  // A broken body must surface as a network error. Were it taken for a normal end, a cut answer
  // would pass for a whole one.
  EXPECT_TRUE(err->Is(kNetwork)) << err->Message();
}

TEST(ClaudeEnvironment, SettingsTheEntryLacks) {
  testing::ProxyEnvGuard proxy({});
  FakeOpenAIServer server;
  const std::string url = server.URL();
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string key, base_url, model;                          // the entry's
    std::string want_target, want_model, want_key, want_auth;  // want_target "": New fails
  };
  // The environment's key and token are used only when the entry has no key and its base URL is
  // missing or equal to ANTHROPIC_BASE_URL, a trailing slash aside. Otherwise credentials meant
  // for one host could reach another. Where the entry's URL must win, the variable names a
  // different address, so a wrong choice would miss the test server.
  const std::vector<Row> rows = {
      {"ANTHROPIC_BASE_URL when the entry has none",
       {{"ANTHROPIC_BASE_URL", url + "/relay"}},
       "sk",
       "",
       "m",
       "/relay/v1/messages",
       "m",
       "sk",
       ""},
      {"the entry's base URL wins",
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}},
       "sk",
       url + "/",
       "m",
       "/v1/messages",
       "m",
       "sk",
       ""},
      {"ANTHROPIC_MODEL when the entry has none",
       {{"ANTHROPIC_MODEL", "claude-env"}},
       "sk",
       url,
       "",
       "/v1/messages",
       "claude-env",
       "sk",
       ""},
      {"the entry's model wins",
       {{"ANTHROPIC_MODEL", "claude-env"}},
       "sk",
       url,
       "m",
       "/v1/messages",
       "m",
       "sk",
       ""},
      {"no model anywhere", {}, "sk", url, "", "", "", "", ""},
      {"key and token of the environment, no key of the entry",
       {{"ANTHROPIC_BASE_URL", url},
        {"ANTHROPIC_API_KEY", "env-key"},
        {"ANTHROPIC_AUTH_TOKEN", "env-tok"}},
       "",
       "",
       "m",
       "/v1/messages",
       "m",
       "env-key",
       "Bearer env-tok"},
      {"the entry's base URL that is ANTHROPIC_BASE_URL gets them too",
       {{"ANTHROPIC_BASE_URL", url + "/"}, {"ANTHROPIC_AUTH_TOKEN", "env-tok"}},
       "",
       url,
       "m",
       "/v1/messages",
       "m",
       "",
       "Bearer env-tok"},
      {"a configured key: neither variable has an effect",
       {{"ANTHROPIC_BASE_URL", url},
        {"ANTHROPIC_API_KEY", "env-key"},
        {"ANTHROPIC_AUTH_TOKEN", "env-tok"}},
       "sk-own",
       "",
       "m",
       "/v1/messages",
       "m",
       "sk-own",
       ""},
      {"an entry's own host never gets the environment's credentials",
       {{"ANTHROPIC_API_KEY", "env-key"}, {"ANTHROPIC_AUTH_TOKEN", "env-tok"}},
       "",
       url + "/other",
       "m",
       "/other/v1/messages",
       "m",
       "",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop, so each row starts from the restored environment. It has to
    // exist before New is called below.
    AnthropicEnv env(row.env);
    Config cfg;
    cfg.APIKey = row.key;
    cfg.BaseURL = row.base_url;
    cfg.Model = row.model;
    auto m = New(Context::Background(), cfg);
    // The row without a model ends here, before a reply is queued. A reply left in the queue would
    // be handed to the next row.
    if (row.want_target.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(),
                "no model specified; set Model config or ANTHROPIC_MODEL environment variable");
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    // The server is shared by all rows, so the count is taken first and the row's own request is
    // the one added after it.
    size_t before = server.RequestCount();
    server.Enqueue(jsonReply(reply({textBlock("ok")}, "end_turn", usageOf(1, 1))));
    auto got = (*m)->Generate(Context::Background(), {agentkit::UserMessage("u")});
    ASSERT_TRUE(got) << got.error().Message();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.target, row.want_target);
    EXPECT_EQ(r.JSON().value("model", ""), row.want_model);
    EXPECT_EQ(r.Header("x-api-key"), row.want_key);
    // Checked apart from the value, because an empty expected value means that the header must not
    // be sent at all. The authorization header is tested in the same way.
    EXPECT_EQ(r.HasHeader("x-api-key"), !row.want_key.empty());
    EXPECT_EQ(r.Header("authorization"), row.want_auth);
    EXPECT_EQ(r.HasHeader("authorization"), !row.want_auth.empty());
  }
}

// Goes through NewChatModel, whose result gives access to the client, so the address can be
// checked without sending a request. The cleared environment matters here, since
// ANTHROPIC_BASE_URL would take the place of the default.
TEST(ClaudeEnvironment, WithoutABaseURLRequestsGoToThePublicAPI) {
  AnthropicEnv env({});
  ClaudeConfig cfg;
  cfg.Model = "m";
  auto m = NewChatModel(Context::Background(), cfg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Client().MessagesURL(), std::string(endpoints::kAnthropic) + "/v1/messages");
}

}  // namespace
}  // namespace vantrel::providers::claude
