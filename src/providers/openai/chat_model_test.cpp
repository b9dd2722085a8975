/*
 * Drives ChatModel against a fake server and checks both ends: the request as it went over the
 * wire, and the message, error or callbacks that came back. Replies are queued before the calls
 * that use them up in order, and the server's recorded requests are then read by index. Two tests
 * make no call and look at the body BuildRequest returns instead. The fixture clears proxy
 * variables before a test and global callback handlers after it, because both belong to the whole
 * process.
 */
#include "providers/openai/chat_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "common/retry_rule.h"
#include "common/text.h"
#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"

namespace vantrel::providers::openai {
namespace {

using agentkit::ChatMessage;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::FakeRequest;
namespace wire = testing::fake_openai;

// Goes through New, so the tests also cover how a Config becomes client settings. The result has
// the interface type; tests that need Client or BindForcedTools cast it back to ChatModel.
std::shared_ptr<agentkit::ToolChatModel> newModel(const FakeOpenAIServer& server,
                                                  std::string key = "sk-test") {
  Config cfg;
  cfg.APIKey = std::move(key);
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "fake-model";
  auto m = New(Context::Background(), cfg);
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

agentkit::ToolInfo weatherTool() {
  agentkit::ToolInfo t;
  t.name = "get_weather";
  t.desc = "Weather of a city";
  // In a braced json value, a list made up of pairs that start with a text becomes an object and
  // other lists become arrays. So {"city"} after "required" turns into ["city"], while {"type",
  // "string"} becomes a member of the object around it.
  t.params = ojson{
      {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};
  return t;
}

// Counts the callbacks of every model call.
class CountingHandler : public agentkit::CallbackHandler {
 public:
  // A whole reply counts in ends and a streamed one in stream_ends, so a test can tell which of
  // the two callbacks a call set off. The counts add up over all calls made while the handler is
  // registered.
  std::atomic<int> starts{0}, ends{0}, stream_ends{0}, errors{0}, streamed_chunks{0};
  // Type and component of the latest call joined by a slash, such as "OpenAI/ChatModel".
  std::string type;
  Context OnStart(const Context& ctx, const agentkit::RunInfo& ri,
                  const agentkit::CallbackInput&) override {
    type = ri.type + "/" + ri.component;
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
  // The handler gets a stream of its own to read: draining it here takes nothing from the caller,
  // who still receives the full text.
  Context OnEndWithStream(const Context& ctx, const agentkit::RunInfo&,
                          agentkit::StreamReader<agentkit::CallbackOutput> s) override {
    ++stream_ends;
    // Recv has three outcomes: an error ends the loop condition, a result that holds nothing marks
    // the end of the stream, and anything else is a chunk to count.
    while (auto r = s.Recv()) {
      if (!*r) break;
      ++streamed_chunks;
    }
    return ctx;
  }
};

class ChatModelTest : public ::testing::Test {
 protected:
  // A proxy set in the environment could otherwise catch the calls meant for the local server.
  void SetUp() override {
    for (const char* v : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
  // Handlers are registered for the whole process, so one left behind would go on counting, or be
  // called, in later tests.
  void TearDown() override { agentkit::ClearGlobalHandlers(); }
  FakeOpenAIServer server_;
};

// Puts one of everything into a whole reply (text, reasoning, a tool call, token counts) and
// checks that each lands in its own field of the message. The second half checks the plain request
// that asked for it.
TEST_F(ChatModelTest, GenerateReturnsTextReasoningToolCallsAndUsage) {
  server_.Enqueue(FakeOpenAIServer::JSONReply(
      wire::Completion("It is sunny.", "Look it up first.",
                       {{"call_1", "get_weather", R"({"city":"Paris"})"}}, "tool_calls", 12, 5)));
  auto model = newModel(server_);
  auto r = model->Generate(Context::Background(), {agentkit::UserMessage("weather?")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->role, agentkit::Role::Assistant);
  EXPECT_EQ(r->content, "It is sunny.");
  EXPECT_EQ(r->reasoning_content, "Look it up first.");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "call_1");
  EXPECT_EQ(r->tool_calls[0].function.name, "get_weather");
  EXPECT_EQ(r->tool_calls[0].function.arguments, R"({"city":"Paris"})");
  ASSERT_TRUE(r->response_meta && r->response_meta->usage);
  EXPECT_EQ(r->response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(r->response_meta->usage->prompt_tokens, 12);
  EXPECT_EQ(r->response_meta->usage->completion_tokens, 5);
  // The sum of the 12 prompt and 5 completion tokens given to Completion above.
  EXPECT_EQ(r->response_meta->usage->total_tokens, 17);

  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Path(), "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), "Bearer sk-test");
  json body = req.JSON();
  EXPECT_EQ(body["model"], "fake-model");
  // A whole reply is requested by leaving the key out, not by sending false.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"weather?"}])"));
}

TEST_F(ChatModelTest, StreamMergesFragmentsByIndexAndReportsUsage) {
  // The arguments of two calls arrive interleaved, and the later pieces have no id or name, so the
  // index alone tells where they belong. Index 0 collects an empty text, {"city": and "Oslo"};
  // index 1 collects {"tz": and "UTC"}. Joining them in order of arrival would mix the two calls.
  server_.Enqueue(FakeOpenAIServer::Stream({
      wire::ReasoningChunk("Think"),
      wire::ReasoningChunk("ing."),
      wire::ContentChunk("Calling "),
      wire::ContentChunk("tools."),
      wire::ToolCallChunk(0, "call_a", "get_weather", ""),
      wire::ToolCallChunk(1, "call_b", "get_time", "{\"tz\":"),
      wire::ToolCallChunk(0, "", "", "{\"city\":"),
      wire::ToolCallChunk(0, "", "", "\"Oslo\"}"),
      wire::ToolCallChunk(1, "", "", "\"UTC\"}"),
      wire::FinishChunk("tool_calls"),
      wire::UsageChunk(30, 9),
  }));
  auto model = newModel(server_);
  auto s = model->Stream(Context::Background(), {agentkit::UserMessage("go")});
  ASSERT_TRUE(s) << s.error().Message();
  auto msg = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->reasoning_content, "Thinking.");
  EXPECT_EQ(msg->content, "Calling tools.");
  ASSERT_EQ(msg->tool_calls.size(), 2u);
  EXPECT_EQ(msg->tool_calls[0].id, "call_a");
  EXPECT_EQ(msg->tool_calls[0].function.name, "get_weather");
  EXPECT_EQ(msg->tool_calls[0].function.arguments, R"({"city":"Oslo"})");
  EXPECT_EQ(msg->tool_calls[1].id, "call_b");
  EXPECT_EQ(msg->tool_calls[1].function.arguments, R"({"tz":"UTC"})");
  ASSERT_TRUE(msg->response_meta && msg->response_meta->usage);
  EXPECT_EQ(msg->response_meta->finish_reason, "tool_calls");
  EXPECT_EQ(msg->response_meta->usage->prompt_tokens, 30);
  EXPECT_EQ(msg->response_meta->usage->completion_tokens, 9);

  json body = server_.Requests().at(0).JSON();
  EXPECT_EQ(body["stream"], true);
  // In this protocol a streamed reply reports token counts only when the request asks for them, so
  // without this option the usage checked above would not come from a real service.
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST_F(ChatModelTest, StreamWithoutDoneMarkerEndsCleanly) {
  // The finish reason alone ends the answer.
  FakeReply r = FakeOpenAIServer::Stream({wire::ContentChunk("hi"), wire::FinishChunk("stop")});
  // With the [DONE] line left off, the body just stops after the finish chunk, and the client must
  // not take that for a connection cut halfway.
  r.done_marker = false;
  server_.Enqueue(r);
  auto s = newModel(server_)->Stream(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_TRUE(s);
  auto msg = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->content, "hi");
}

TEST_F(ChatModelTest, ErrorStatusesGiveAPIErrorTextsAndRetryClassification) {
  struct Case {
    int status;
    std::string message;
    bool retryable;
  };
  // Too many requests and a server fault may pass, so another try makes sense; a bad request or a
  // wrong key would fail the same way again.
  const std::vector<Case> cases = {
      {429, "Rate limit reached for requests", true},
      {500, "The server had an error", true},
      {400, "Invalid value for 'messages'", false},
      {401, "Incorrect API key provided", false},
  };
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{} stream={}", c.status, stream));
      // Type and code are the same for all four statuses, so they cannot be what separates the
      // retryable cases from the others.
      server_.Enqueue(FakeOpenAIServer::Error(c.status, c.message, "requests", "rate_limit"));
      auto model = newModel(server_);
      std::optional<Error> err;
      if (stream) {
        auto s = model->Stream(Context::Background(), {agentkit::UserMessage("x")});
        // In stream mode the bad status has to surface from Stream itself, before there is a
        // reader, and not from a first Recv.
        ASSERT_FALSE(s);
        err = s.error();
      } else {
        auto g = model->Generate(Context::Background(), {agentkit::UserMessage("x")});
        ASSERT_FALSE(g);
        err = g.error();
      }
      std::string status = c.status == 429   ? "429 Too Many Requests"
                           : c.status == 500 ? "500 Internal Server Error"
                           : c.status == 400 ? "400 Bad Request"
                                             : "401 Unauthorized";
      // The number appears twice because the status text repeats it: "error, status code: 429,
      // status: 429 Too Many Requests, message: ..." for the first case.
      EXPECT_EQ(err->Message(), fmt::format("error, status code: {}, status: {}, message: {}",
                                            c.status, status, c.message));
      EXPECT_TRUE(err->Is(kAPIError));
      EXPECT_EQ(IsRetryAble(Context::Background(), *err), c.retryable);
    }
  }
}

TEST_F(ChatModelTest, ErrorBodiesThatAreNotRecordsStillCarryTheStatus) {
  FakeReply r;
  r.status = 502;
  r.content_type = "text/html";
  // Not JSON, so there is no message field to take out. The status and the raw page must both
  // reach the error text, and the error must still count as retryable.
  r.body = "<html>bad gateway</html>";
  server_.Enqueue(r);
  auto g = newModel(server_)->Generate(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Message(), ::testing::HasSubstr("status code: 502"));
  EXPECT_THAT(g.error().Message(), ::testing::HasSubstr("<html>bad gateway</html>"));
  EXPECT_TRUE(IsRetryAble(Context::Background(), g.error()));
}

TEST_F(ChatModelTest, ErrorRecordInsideTheStreamEndsIt) {
  // The stream opens normally and fails inside: the second event is an error record where a chunk
  // would be. What came before it is still delivered, so "par" is read first and the error comes
  // with the next Recv.
  server_.Enqueue(FakeOpenAIServer::Stream(
      {wire::ContentChunk("par"),
       json{{"error", {{"message", "overloaded"}, {"type", "server_error"}}}}}));
  auto s = newModel(server_)->Stream(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_TRUE(s);
  auto first = s->Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "par");
  auto second = s->Recv();
  ASSERT_FALSE(second);
  // The bare message, without the "status code" lead seen on refused requests, because a record
  // inside a stream has no failing status to report.
  EXPECT_EQ(second.error().Message(), "overloaded");
  EXPECT_TRUE(second.error().Is(kAPIError));
}

TEST(APIErrorTest, TextAndRecord) {
  // The values stand for code, message, param, type, status text and status number, in that order.
  // This record has a code and a status but no param; the one below is the reverse.
  APIError withStatus{json("rate_limit"),      "slow down", std::nullopt, "requests",
                      "429 Too Many Requests", 429};
  EXPECT_EQ(withStatus.Error(),
            "error, status code: 429, status: 429 Too Many Requests, message: slow down");
  APIError noStatus{
      json(), "just the message", std::string("messages"), "invalid_request_error", "", 0};
  // With a status number of 0 and no status text, the error text is the message alone.
  EXPECT_EQ(noStatus.Error(), "just the message");
  // A null code and an unset param are left out of the record, and the status stays out even when
  // it is set, as the next check shows.
  EXPECT_EQ(ToJSON(noStatus.ToJSON()),
            R"({"message":"just the message","param":"messages","type":"invalid_request_error"})");
  EXPECT_EQ(ToJSON(withStatus.ToJSON()),
            R"({"code":"rate_limit","message":"slow down","type":"requests"})");

  // Two layers of wrapping check that the search goes down the whole chain of causes and not just
  // one step. Both "outer" and "middle" must be gone from the result.
  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", MakeError(withStatus)));
  Error conv = ConvOrigAPIError(wrapped);
  EXPECT_EQ(conv.Message(), withStatus.Error());
  Error other = Error::Wrap("outer", Error(kNetwork, "refused"));
  // No API error on the chain, so the wrapping text stays.
  EXPECT_EQ(ConvOrigAPIError(other).Message(), "outer: refused");
}

TEST_F(ChatModelTest, TransportFailureIsReturnedUnchanged) {
  int port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was valid
    // a moment ago and that most likely nothing listens on when the call is made.
    FakeOpenAIServer gone;
    port = gone.Port();
  }
  Config cfg;
  cfg.BaseURL = fmt::format("http://127.0.0.1:{}/v1", port);
  cfg.Model = "m";
  auto model = New(Context::Background(), cfg);
  ASSERT_TRUE(model);
  auto g = (*model)->Generate(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_FALSE(g);
  // The network kind has to survive the error conversion in Generate, which should leave an error
  // without an API record as it is; the retry decision is then made on that kind.
  EXPECT_TRUE(g.error().Is(kNetwork));
  EXPECT_FALSE(g.error().Is(kAPIError));
  EXPECT_TRUE(IsRetryAble(Context::Background(), g.error()));
}

TEST_F(ChatModelTest, WithToolsBindsACopyAndLeavesTheReceiverAlone) {
  // Both models talk to the same server, so one reply is queued for each of the two calls. The
  // order of the calls fixes the order of the requests: index 0 is the bound model's, index 1 the
  // base model's.
  for (int i = 0; i < 2; ++i) server_.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion("ok")));
  auto base = newModel(server_);
  auto bound = base->WithTools({weatherTool()});
  ASSERT_TRUE(bound) << bound.error().Message();
  ASSERT_TRUE((*bound)->Generate(Context::Background(), {agentkit::UserMessage("a")}));
  ASSERT_TRUE(base->Generate(Context::Background(), {agentkit::UserMessage("b")}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  json with = reqs[0].JSON();
  ASSERT_TRUE(with.contains("tools"));
  EXPECT_EQ(with["tools"][0]["type"], "function");
  EXPECT_EQ(with["tools"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(with["tools"][0]["function"]["parameters"]["required"], json::parse(R"(["city"])"));
  // Tools bound this way leave the decision to the model; a forced binding would name the function
  // or demand a call.
  EXPECT_EQ(with["tool_choice"], "auto");
  // Sent after the copy was bound and used. If WithTools had changed the client it was called on,
  // the tools would show up here too.
  EXPECT_FALSE(reqs[1].JSON().contains("tools"));
}

TEST_F(ChatModelTest, RequestCarriesHistoryToolChoiceAndCallOptions) {
  // BindForcedTools and Client belong to ChatModel and not to the interface newModel returns,
  // hence the cast.
  auto model = std::dynamic_pointer_cast<ChatModel>(newModel(server_));
  ASSERT_TRUE(model);
  // Binds to this very model, in contrast to WithTools, so both requests built below start from a
  // forced tool.
  ASSERT_TRUE(model->BindForcedTools({weatherTool()}));
  agentkit::MessageToolCall call;
  call.id = "call_1";
  call.type = "function";
  call.function = {"get_weather", R"({"city":"Rome"})"};
  agentkit::ModelCallOptions opts;
  // The options of a call win over the configured model name, "fake-model".
  opts.model = "other-model";
  // 0.5 has an exact binary form, so the float compares equal to the double 0.5 in the body; a
  // value such as 0.1 could differ after widening.
  opts.temperature = 0.5f;
  opts.max_tokens = 64;
  opts.stop = {"END"};
  auto body = model->Client().BuildRequest(
      {agentkit::SystemMessage("be brief"), agentkit::UserMessage("weather?"),
       agentkit::AssistantMessage("", {call}), agentkit::ToolMessage("sunny", "call_1")},
      opts, false);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)["model"], "other-model");
  EXPECT_EQ((*body)["temperature"], 0.5);
  EXPECT_EQ((*body)["max_tokens"], 64);
  EXPECT_EQ((*body)["stop"], json::parse(R"(["END"])"));
  // With a single tool bound by force, the choice names that function.
  EXPECT_EQ((*body)["tool_choice"],
            json::parse(R"({"type":"function","function":{"name":"get_weather"}})"));
  // An assistant turn that holds just tool calls goes out with a null content, not an empty text,
  // and the tool's answer is tied to its call by tool_call_id.
  EXPECT_EQ((*body)["messages"], json::parse(R"([
    {"role":"system","content":"be brief"},
    {"role":"user","content":"weather?"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},
    {"role":"tool","content":"sunny","tool_call_id":"call_1"}])"));

  agentkit::ModelCallOptions none;
  // The model still has its forced tool, so this shows that a tool choice in the call's options
  // overrides the bound one.
  none.tool_choice = agentkit::ToolChoice::None;
  auto no_tools = model->Client().BuildRequest({agentkit::UserMessage("x")}, none, false);
  ASSERT_TRUE(no_tools);
  EXPECT_EQ((*no_tools)["tool_choice"], "none");
}

// Long texts go into the request body without a copy in the request
// document; the bytes on the wire are the document's own dump all the same:
// escapes, bad UTF-8 replaced, placeholder-like text left alone.
TEST_F(ChatModelTest, LongMessageTextsGoOutAsTheDocumentWouldDumpThem) {
  // 71,680 bytes, which is longer than the 65,536 (64 << 10) that the last case below is measured
  // against.
  const std::string filler(70 << 10, 'x');
  // The last case aims at a boundary: 65,534 x's plus the two bytes e4 b8 make exactly 65,536, so
  // an unfinished character ends there and a complete one (e4 b8 ad) starts right after. Stray
  // continuation bytes follow, more than 64 KiB of them, then a lone lead byte before plain text.
  const std::vector<std::vector<ChatMessage>> cases = {
      {agentkit::UserMessage(filler)},
      {agentkit::SystemMessage("be brief"),
       agentkit::UserMessage("quote \" back\\slash \n\t\x01 \x7f 中文 " + filler),
       agentkit::AssistantMessage("short"),
       agentkit::UserMessage(filler + "bad \xff\xfe utf-8 \xe4\xb8 cut")},
      {agentkit::UserMessage("\"held-\"" + filler + "\"held-"), agentkit::UserMessage("held-"),
       agentkit::UserMessage(filler + "cut at the end \xe4\xb8")},
      // Unfinished and stray sequences where the text is written in pieces.
      {agentkit::UserMessage(std::string((64 << 10) - 2, 'x') + "\xe4\xb8\xe4\xb8\xad\x80\x80" +
                             std::string(64 << 10, '\x80') + "\xe4" + filler + "\n")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Queued in the order of the two calls below: the whole reply first, then the streamed one.
    for (bool stream : {false, true}) {
      if (stream) {
        server_.Enqueue(wire::StreamedReply("ok"));
      } else {
        server_.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion("ok")));
      }
    }
    auto model = std::dynamic_pointer_cast<ChatModel>(newModel(server_));
    ASSERT_TRUE(model);
    auto whole = model->Generate(Context::Background(), cases[i]);
    ASSERT_TRUE(whole) << whole.error().Message();
    auto streamed = model->Stream(Context::Background(), cases[i]);
    ASSERT_TRUE(streamed) << streamed.error().Message();
    auto merged = agentkit::ConcatStream(std::move(*streamed));
    ASSERT_TRUE(merged) << merged.error().Message();
    auto reqs = server_.Requests();
    // The server keeps the requests of earlier cases, so case i owns the indexes 2 * i and 2 * i +
    // 1. For i = 2 there are 6 requests, and its own are 4 (whole) and 5 (streamed).
    ASSERT_EQ(reqs.size(), 2 * (i + 1));
    for (bool stream : {false, true}) {
      auto doc = model->Client().BuildRequest(cases[i], {}, stream);
      ASSERT_TRUE(doc) << doc.error().Message();
      // Compares bytes, not parsed values, so a different escape or replacement character fails
      // the test. The arguments ask for compact output, for non-ASCII text to stay as it is, and
      // for invalid UTF-8 to be replaced where dump would otherwise throw.
      EXPECT_EQ(reqs[2 * i + (stream ? 1 : 0)].body,
                doc->dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

TEST_F(ChatModelTest, OddWholeRepliesGiveTheMessageOrAClearError) {
  // A row with an empty want_error expects a message with the given counts; otherwise the call has
  // to fail with exactly that text and the counts are not looked at.
  struct Case {
    const char* name;
    std::string body;
    std::string want_content;  // or
    std::string want_error;
    int64_t prompt = 0, completion = 0, cached = 0;
  };
  // A count that is null or a text is read as 0: the "9" in the second row does not become 9. A
  // bad field does not spoil its neighbours, so completion stays 4 and 2 in the first two rows,
  // and the third keeps its 9 prompt tokens although the details are a number.
  const std::vector<Case> cases = {
      {"null counts",
       R"({"choices":[{"index":null,"message":{"content":"hi"},"finish_reason":null}],)"
       R"("usage":{"prompt_tokens":null,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":null}}})",
       "hi", "", 0, 4, 0},
      {"texts for counts",
       R"({"choices":[{"message":{"content":"hi"}}],)"
       R"("usage":{"prompt_tokens":"9","completion_tokens":2,"prompt_tokens_details":{"cached_tokens":"1"}}})",
       "hi", "", 0, 2, 0},
      {"details not an object",
       R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":9,"prompt_tokens_details":3}})",
       "hi", "", 9, 0, 0},
      {"non-object choice", R"({"choices":["hi"]})", "",
       "invalid chat completion reply: the choice is not an object"},
      {"empty choices", R"({"choices":[]})", "",
       "received empty choices from the chat completion reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply r;
    r.body = c.body;
    server_.Enqueue(r);
    auto g = newModel(server_)->Generate(Context::Background(), {agentkit::UserMessage("x")});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->content, c.want_content);
    ASSERT_TRUE(g->response_meta && g->response_meta->usage);
    EXPECT_EQ(g->response_meta->usage->prompt_tokens, c.prompt);
    EXPECT_EQ(g->response_meta->usage->completion_tokens, c.completion);
    EXPECT_EQ(g->response_meta->usage->cached_tokens, c.cached);
  }
}

TEST_F(ChatModelTest, ToolCallExtrasGoBackWithTheCall) {
  // The service signs each call and refuses a next step whose calls lack it.
  auto check = [](const FakeRequest& req, const char* want_sig) {
    // Looks at the first assistant message and returns true once it is found, false if the request
    // has none. The checks inside fail the test by themselves, so a true result alone does not
    // mean that they passed.
    json body = req.JSON();
    for (const auto& m : body["messages"]) {
      if (m["role"] != "assistant") continue;
      const json& call = m["tool_calls"][0];
      EXPECT_EQ(call["extra_content"], json::parse(want_sig));
      EXPECT_EQ(call["id"], "call_1");
      // The index only orders fragments within a stream and has no place in a call that is sent
      // back.
      EXPECT_FALSE(call.contains("index"));
      return true;
    }
    return false;
  };
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "whole");
    // Requests pile up over both rounds, so the positions below are counted from here: 0 in the
    // first round, 2 in the second.
    size_t before = server_.RequestCount();
    const char* sig = R"({"google":{"thought_signature":"c2ln"}})";
    json call = {{"id", "call_1"},
                 {"type", "function"},
                 {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}},
                 {"extra_content", json::parse(sig)}};
    if (streaming) {
      // Splits the call in two. The first piece has the id, the name, the extras and {"city":, the
      // second has just the index and "Oslo"}, so merging must keep the extras although the later
      // piece lacks them.
      json first = call;
      first["index"] = 0;
      first["function"]["arguments"] = R"({"city":)";
      json rest = {{"index", 0}, {"function", {{"arguments", R"("Oslo"})"}}}};
      auto chunk = [](json call_part, bool last) {
        // json::array makes the one-element list explicit; plain braces around a single json value
        // can be taken as a copy of that value.
        json ch = {{"index", 0}, {"delta", {{"tool_calls", json::array({std::move(call_part)})}}}};
        if (last) ch["finish_reason"] = "tool_calls";
        return json{{"choices", json::array({ch})}};
      };
      server_.Enqueue(FakeOpenAIServer::Stream({chunk(first, false), chunk(rest, true)}));
    } else {
      json choice = {{"index", 0},
                     {"message", {{"content", nullptr}, {"tool_calls", json::array({call})}}},
                     {"finish_reason", "tool_calls"}};
      server_.Enqueue(FakeOpenAIServer::JSONReply(json{{"choices", json::array({choice})}}));
    }
    // Answers the second step, the one that sends the tool's result back.
    server_.Enqueue(streaming ? FakeOpenAIServer::Stream({wire::ContentChunk("sunny in Oslo")})
                              : FakeOpenAIServer::JSONReply(wire::Completion("sunny in Oslo")));

    // A whole agent turn: the call, the tool, the next step.
    auto tool = std::make_shared<agentkit::ToolInfo>(weatherTool());
    // Gives the same answer whatever the arguments, as the test is about the request that follows
    // the tool and not about the tool.
    struct Weather final : agentkit::InvokableTool {
      explicit Weather(agentkit::Ptr<agentkit::ToolInfo> i) : info(std::move(i)) {}
      Result<agentkit::Ptr<agentkit::ToolInfo>> Info(const Context&) override { return info; }
      agentkit::ToolOutcome<std::string> InvokableRun(const Context&, const std::string&,
                                                      const agentkit::ToolOptions&) override {
        return agentkit::ToolOutcome<std::string>::Ok("sunny");
      }
      agentkit::Ptr<agentkit::ToolInfo> info;
    };
    agentkit::ModelAgentConfig mc;
    mc.name = "helper";
    mc.model = newModel(server_);
    mc.tools.tools = {std::make_shared<Weather>(tool)};
    auto agent = agentkit::NewModelAgent(Context::Background(), std::move(mc));
    ASSERT_TRUE(agent);
    agentkit::AgentRunner runner(agentkit::RunnerConfig{*agent, streaming, nullptr});
    auto it = runner.Run(Context::Background(), {agentkit::UserMessage("weather?")});
    std::vector<std::string> errors;
    while (auto ev = it.Next()) {
      if ((*ev)->error) errors.push_back((*ev)->error->Message());
      // The event owns its stream, so it is read to the end here. The text is dropped because the
      // checks are on the requests.
      if ((*ev)->output && (*ev)->output->is_streaming)
        (void)agentkit::ConcatStream(std::move((*ev)->output->stream));
    }
    // Waits for the tasks of the run, so that none of them reaches into the next round, which uses
    // the same server.
    agentkit::JoinAllTasks();
    EXPECT_TRUE(errors.empty()) << errors.front();
    auto reqs = server_.Requests();
    // One request with the question and one with the call and its result. Exactly two also shows
    // that no step was retried.
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_FALSE(check(reqs[before], sig));  // the first step has no call yet
    EXPECT_TRUE(check(reqs[before + 1], sig));
  }
}

TEST_F(ChatModelTest, WireFormsOfPartsAndToolResults) {
  auto model = std::dynamic_pointer_cast<ChatModel>(newModel(server_));
  ASSERT_TRUE(model);
  auto part = [](agentkit::PartType type, agentkit::MediaRef ref) {
    agentkit::ChatInputPart p;
    p.type = type;
    // Puts the reference into the member that matches the type; for other types it is dropped and
    // the part stays empty.
    switch (type) {
      case agentkit::PartType::ImageURL:
        p.image = std::move(ref);
        break;
      case agentkit::PartType::AudioURL:
        p.audio = std::move(ref);
        break;
      case agentkit::PartType::FileURL:
        p.file = std::move(ref);
        break;
      default:
        break;
    }
    return p;
  };
  agentkit::ChatMessage user;
  user.role = agentkit::Role::User;
  // Four parts that change form on the way out: audio/mpeg becomes the format "mp3" and
  // audio/x-wav becomes "wav"; a file given by a web link turns into a text part reading "file: "
  // and the link; a file given as a data URL is sent as file data.
  user.user_input_multi_content = {
      part(agentkit::PartType::AudioURL, {.base64_data = "QUJD", .mime_type = "audio/mpeg"}),
      part(agentkit::PartType::AudioURL, {.base64_data = "QUJD", .mime_type = "audio/x-wav"}),
      part(agentkit::PartType::FileURL, {.url = "https://x.example/report.pdf"}),
      part(agentkit::PartType::FileURL, {.url = "data:application/pdf;base64,JVBE"}),
  };
  // The type of these calls is not set here, yet their wire form has to say "function".
  agentkit::MessageToolCall c1, c2;
  c1.id = "call_1";
  c1.function = {"shot", "{}"};
  c2.id = "call_2";
  c2.function = {"shot", "{}"};
  // Two results with images: both tool messages first, then one user message
  // with the images of both.
  agentkit::ChatMessage r1 = agentkit::ToolMessage("first", "call_1", "shot");
  r1.user_input_multi_content = {
      part(agentkit::PartType::ImageURL, {.url = "https://x.example/1.png"})};
  // The content is empty and the text sits in a part instead, so "second" must move into the tool
  // message while the image next to it goes to the user message.
  agentkit::ChatMessage r2 = agentkit::ToolMessage("", "call_2", "shot");
  r2.user_input_multi_content = {
      agentkit::ChatInputPart{.type = agentkit::PartType::Text, .text = "second"},
      part(agentkit::PartType::ImageURL, {.base64_data = "iVBO", .mime_type = "image/png"})};
  // The protocol wants the answers to all calls of a turn directly after that turn, so the images
  // cannot go between the two tool messages. The closing assistant message checks that they are
  // placed after the last tool result and before whatever comes next.
  auto body = model->Client().BuildRequest({user, agentkit::AssistantMessage("", {c1, c2}), r1, r2,
                                            agentkit::AssistantMessage("two shots")},
                                           {}, false);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)["messages"], json::parse(R"([
    {"role":"user","content":[
      {"type":"input_audio","input_audio":{"data":"QUJD","format":"mp3"}},
      {"type":"input_audio","input_audio":{"data":"QUJD","format":"wav"}},
      {"type":"text","text":"file: https://x.example/report.pdf"},
      {"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE"}}]},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"shot","arguments":"{}"}},
      {"id":"call_2","type":"function","function":{"name":"shot","arguments":"{}"}}]},
    {"role":"tool","content":"first","tool_call_id":"call_1"},
    {"role":"tool","content":"second","tool_call_id":"call_2"},
    {"role":"user","content":[
      {"type":"image_url","image_url":{"url":"https://x.example/1.png"}},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]},
    {"role":"assistant","content":"two shots"}])"))
      << (*body)["messages"].dump(2);
}

TEST_F(ChatModelTest, CallbacksFireOncePerCall) {
  auto handler = std::make_shared<CountingHandler>();
  // Registered for all models in the process; the test keeps its own pointer to read the counts.
  agentkit::AddGlobalHandler(handler);
  auto model = newModel(server_);

  server_.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion("one")));
  ASSERT_TRUE(model->Generate(Context::Background(), {agentkit::UserMessage("a")}));
  EXPECT_EQ(handler->starts, 1);
  EXPECT_EQ(handler->ends, 1);
  EXPECT_EQ(handler->type, "OpenAI/ChatModel");

  server_.Enqueue(FakeOpenAIServer::Stream({wire::ContentChunk("x"), wire::ContentChunk("y")}));
  auto s = model->Stream(Context::Background(), {agentkit::UserMessage("b")});
  ASSERT_TRUE(s);
  // Reads the caller's stream to the end before the counts are compared.
  auto msg = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "xy");
  EXPECT_EQ(handler->starts, 2);
  EXPECT_EQ(handler->stream_ends, 1);
  // One for each content chunk, "x" and "y"; the end of the stream is not counted as a chunk.
  EXPECT_EQ(handler->streamed_chunks, 2);
  // Still 1 from the first call: a streamed reply reports its end through OnEndWithStream and not
  // through OnEnd as well.
  EXPECT_EQ(handler->ends, 1);

  server_.Enqueue(FakeOpenAIServer::Error(500, "boom", "server_error"));
  ASSERT_FALSE(model->Generate(Context::Background(), {agentkit::UserMessage("c")}));
  // The failed call has a start and an error but no end, so the books balance: 3 starts against 1
  // end, 1 stream end and 1 error.
  EXPECT_EQ(handler->starts, 3);
  EXPECT_EQ(handler->errors, 1);
  EXPECT_EQ(handler->ends, 1);
}

TEST_F(ChatModelTest, CancelingEndsAStreamPromptly) {
  FakeReply live;
  // The server keeps the reply open and writes what is sent on this channel until it is closed.
  // Room for four pieces lets the Send below return before anything is reading.
  live.live = std::make_shared<Channel<std::string>>(4);
  live.live->Send(wire::Event(wire::ContentChunk("a")));
  server_.Enqueue(live);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = newModel(server_)->Stream(ctx, {agentkit::UserMessage("x")});
  ASSERT_TRUE(s) << s.error().Message();
  auto first = s->Recv();
  // Having the first chunk in hand shows that the stream is running, so the cancel strikes during
  // reading and not during opening.
  ASSERT_TRUE(first && *first);
  cancel();
  // Nothing more was sent and the channel is still open, so without the cancel this Recv would
  // have no chunk or end to return.
  auto next = s->Recv();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(kCanceled));
  // A call the caller has given up must not be tried again.
  EXPECT_FALSE(IsRetryAble(ctx, next.error()));
  // Ends the reply on the server's side, so that it does not wait for further pieces when the
  // fixture is torn down.
  live.live->Close();
}

}  // namespace
}  // namespace vantrel::providers::openai
