#include "providers/openai/chat_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "common/retry_rule.h"
#include "common/text.h"
#include "platform/agentkit/callbacks.h"
#include "testing/fake_openai_server.h"

namespace vantrel::providers::openai {
namespace {

using agentkit::ChatMessage;
using testing::FakeOpenAIServer;
using testing::FakeReply;
namespace wire = testing::fake_openai;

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
  t.params = ojson{{"type", "object"},
                   {"properties", {{"city", {{"type", "string"}}}}},
                   {"required", {"city"}}};
  return t;
}

// Counts the callbacks of every model call.
class CountingHandler : public agentkit::CallbackHandler {
 public:
  std::atomic<int> starts{0}, ends{0}, stream_ends{0}, errors{0}, streamed_chunks{0};
  std::string type;
  Context OnStart(const Context& ctx, const agentkit::RunInfo& ri, const agentkit::CallbackInput&) override {
    type = ri.type + "/" + ri.component;
    ++starts;
    return ctx;
  }
  Context OnEnd(const Context& ctx, const agentkit::RunInfo&, const agentkit::CallbackOutput&) override {
    ++ends;
    return ctx;
  }
  Context OnError(const Context& ctx, const agentkit::RunInfo&, const Error&) override {
    ++errors;
    return ctx;
  }
  Context OnEndWithStream(const Context& ctx, const agentkit::RunInfo&,
                          agentkit::StreamReader<agentkit::CallbackOutput> s) override {
    ++stream_ends;
    while (auto r = s.Recv()) {
      if (!*r) break;
      ++streamed_chunks;
    }
    return ctx;
  }
};

class ChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
  void TearDown() override { agentkit::ClearGlobalHandlers(); }
  FakeOpenAIServer server_;
};

TEST_F(ChatModelTest, GenerateReturnsTextReasoningToolCallsAndUsage) {
  server_.Enqueue(FakeOpenAIServer::JSONReply(wire::Completion(
      "It is sunny.", "Look it up first.",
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
  EXPECT_EQ(r->response_meta->usage->total_tokens, 17);

  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Path(), "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), "Bearer sk-test");
  json body = req.JSON();
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"weather?"}])"));
}

TEST_F(ChatModelTest, StreamMergesFragmentsByIndexAndReportsUsage) {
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
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

TEST_F(ChatModelTest, StreamWithoutDoneMarkerEndsCleanly) {
  FakeReply r = FakeOpenAIServer::Stream({wire::ContentChunk("hi")});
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
  const std::vector<Case> cases = {
      {429, "Rate limit reached for requests", true},
      {500, "The server had an error", true},
      {400, "Invalid value for 'messages'", false},
      {401, "Incorrect API key provided", false},
  };
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{} stream={}", c.status, stream));
      server_.Enqueue(FakeOpenAIServer::Error(c.status, c.message, "requests", "rate_limit"));
      auto model = newModel(server_);
      std::optional<Error> err;
      if (stream) {
        auto s = model->Stream(Context::Background(), {agentkit::UserMessage("x")});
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
  r.body = "<html>bad gateway</html>";
  server_.Enqueue(r);
  auto g = newModel(server_)->Generate(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_FALSE(g);
  EXPECT_THAT(g.error().Message(), ::testing::HasSubstr("status code: 502"));
  EXPECT_THAT(g.error().Message(), ::testing::HasSubstr("<html>bad gateway</html>"));
  EXPECT_TRUE(IsRetryAble(Context::Background(), g.error()));
}

TEST_F(ChatModelTest, ErrorRecordInsideTheStreamEndsIt) {
  server_.Enqueue(FakeOpenAIServer::Stream(
      {wire::ContentChunk("par"), json{{"error", {{"message", "overloaded"}, {"type", "server_error"}}}}}));
  auto s = newModel(server_)->Stream(Context::Background(), {agentkit::UserMessage("x")});
  ASSERT_TRUE(s);
  auto first = s->Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content, "par");
  auto second = s->Recv();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "overloaded");
  EXPECT_TRUE(second.error().Is(kAPIError));
}

TEST(APIErrorTest, TextAndRecord) {
  APIError withStatus{json("rate_limit"), "slow down", std::nullopt, "requests", "429 Too Many Requests", 429};
  EXPECT_EQ(withStatus.Error(),
            "error, status code: 429, status: 429 Too Many Requests, message: slow down");
  APIError noStatus{json(), "just the message", std::string("messages"), "invalid_request_error", "", 0};
  EXPECT_EQ(noStatus.Error(), "just the message");
  EXPECT_EQ(ToJSON(noStatus.ToJSON()),
            R"({"message":"just the message","param":"messages","type":"invalid_request_error"})");
  EXPECT_EQ(ToJSON(withStatus.ToJSON()),
            R"({"code":"rate_limit","message":"slow down","type":"requests"})");

  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", MakeError(withStatus)));
  Error conv = ConvOrigAPIError(wrapped);
  EXPECT_EQ(conv.Message(), withStatus.Error());
  Error other = Error::Wrap("outer", Error(kNetwork, "refused"));
  EXPECT_EQ(ConvOrigAPIError(other).Message(), "outer: refused");
}

TEST_F(ChatModelTest, TransportFailureIsReturnedUnchanged) {
  int port;
  {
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
  EXPECT_TRUE(g.error().Is(kNetwork));
  EXPECT_FALSE(g.error().Is(kAPIError));
  EXPECT_TRUE(IsRetryAble(Context::Background(), g.error()));
}

TEST_F(ChatModelTest, WithToolsBindsACopyAndLeavesTheReceiverAlone) {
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
  EXPECT_EQ(with["tool_choice"], "auto");
  EXPECT_FALSE(reqs[1].JSON().contains("tools"));
}

TEST_F(ChatModelTest, RequestCarriesHistoryToolChoiceAndCallOptions) {
  auto model = std::dynamic_pointer_cast<ChatModel>(newModel(server_));
  ASSERT_TRUE(model);
  ASSERT_TRUE(model->BindForcedTools({weatherTool()}));
  agentkit::MessageToolCall call;
  call.id = "call_1";
  call.type = "function";
  call.function = {"get_weather", R"({"city":"Rome"})"};
  agentkit::ModelCallOptions opts;
  opts.model = "other-model";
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
  EXPECT_EQ((*body)["tool_choice"], json::parse(R"({"type":"function","function":{"name":"get_weather"}})"));
  EXPECT_EQ((*body)["messages"], json::parse(R"([
    {"role":"system","content":"be brief"},
    {"role":"user","content":"weather?"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},
    {"role":"tool","content":"sunny","tool_call_id":"call_1"}])"));

  agentkit::ModelCallOptions none;
  none.tool_choice = agentkit::ToolChoice::None;
  auto no_tools = model->Client().BuildRequest({agentkit::UserMessage("x")}, none, false);
  ASSERT_TRUE(no_tools);
  EXPECT_EQ((*no_tools)["tool_choice"], "none");
}

TEST_F(ChatModelTest, CallbacksFireOncePerCall) {
  auto handler = std::make_shared<CountingHandler>();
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
  auto msg = agentkit::ConcatStream(std::move(*s));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "xy");
  EXPECT_EQ(handler->starts, 2);
  EXPECT_EQ(handler->stream_ends, 1);
  EXPECT_EQ(handler->streamed_chunks, 2);
  EXPECT_EQ(handler->ends, 1);

  server_.Enqueue(FakeOpenAIServer::Error(500, "boom", "server_error"));
  ASSERT_FALSE(model->Generate(Context::Background(), {agentkit::UserMessage("c")}));
  EXPECT_EQ(handler->starts, 3);
  EXPECT_EQ(handler->errors, 1);
  EXPECT_EQ(handler->ends, 1);
}

TEST_F(ChatModelTest, CancelingEndsAStreamPromptly) {
  FakeReply live;
  live.live = std::make_shared<Channel<std::string>>(4);
  live.live->Send(wire::Event(wire::ContentChunk("a")));
  server_.Enqueue(live);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = newModel(server_)->Stream(ctx, {agentkit::UserMessage("x")});
  ASSERT_TRUE(s) << s.error().Message();
  auto first = s->Recv();
  ASSERT_TRUE(first && *first);
  cancel();
  auto next = s->Recv();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(kCanceled));
  EXPECT_FALSE(IsRetryAble(ctx, next.error()));
  live.live->Close();
}

}  // namespace
}  // namespace vantrel::providers::openai
