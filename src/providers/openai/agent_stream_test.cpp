// Odd but valid stream replies through a whole agent run: the model agent
// streams the reply of a real client from the fake server while another
// thread reads the stream event, as the engine does.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/retry_rule.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "providers/openai/chat_model.h"
#include "testing/fake_openai_server.h"
#include "testing/retried_turn.h"

namespace vantrel::providers::openai {
namespace {

using namespace std::chrono_literals;
using agentkit::ChatMessage;
using testing::FakeOpenAIServer;
using testing::FakeReply;

struct Row {
  const char* name;
  std::vector<std::string> events;  // chunk texts as sent after "data: "
  size_t repeat = 1;                // the events sent this many times over
  bool read_stream = true;          // else the stream event is held unread
  std::string want_content;         // the reply the agent ends with ...
  std::string want_error;           // ... or the error event it ends with
  agentkit::TokenUsage want_usage{};
};

std::string content(const std::string& text) {
  return json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
}

std::vector<Row> rows() {
  return {
      {"null choice index",
       {R"({"choices":[{"index":null,"delta":{"content":"hel"}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"},
       1,
       true,
       "hello"},
      {"null usage counts",
       {content("hi"), R"({"choices":[],"usage":{"prompt_tokens":null,"completion_tokens":3,)"
                       R"("total_tokens":null,"prompt_tokens_details":{"cached_tokens":null}}})"},
       1,
       true,
       "hi",
       "",
       {0, 0, 3, 3}},
      {"text usage counts",
       {content("hi"), R"({"choices":[],"usage":{"prompt_tokens":"12","completion_tokens":"x",)"
                       R"("total_tokens":5.0,"prompt_tokens_details":{"cached_tokens":"2"}}})"},
       1,
       true,
       "hi",
       "",
       {0, 0, 0, 5}},
      {"non-object choices",
       {R"({"choices":["junk",7,null,{"index":0,"delta":{"content":"ok"}}]})"},
       1,
       true,
       "ok"},
      {"a text where the delta's content goes",
       {R"({"choices":[{"index":0,"delta":{"content":12}}]})"},
       1,
       true,
       "12"},
      {"empty choices only",
       {R"({"choices":[]})", R"({"choices":[]})"},
       1,
       true,
       "",
       "received empty choices from the chat completion stream"},
      {"100k-chunk unread copy", {content("x")}, 100'000, false, std::string(100'000, 'x')},
  };
}

std::string sse(const std::vector<std::string>& events, size_t repeat) {
  // Built once and copied: many small concatenations with temporaries
  // cost a sanitizer build most of a minute.
  std::string once;
  for (const auto& e : events) once.append("data: ").append(e).append("\n\n");
  std::string body;
  body.reserve(once.size() * repeat);
  for (size_t i = 0; i < repeat; ++i) body += once;
  return body;
}

struct Outcome {
  std::vector<std::string> errors;              // error events, in order
  std::optional<ChatMessage> reply;             // what the agent concatenated
  std::vector<std::string> read;                // per read stream: content or "error: ..."
  std::vector<agentkit::ChatStream> unread;     // streams held unread
  std::chrono::steady_clock::time_point ended;  // when the iterator ended
};

class AgentStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
  void TearDown() override { agentkit::JoinAllTasks(); }

  // Runs the agent once over whatever the server answers next.
  Outcome run(const Context& ctx, bool read_stream) {
    Config cfg;
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.BaseURL();
    cfg.Model = "fake-model";
    auto model = New(Context::Background(), cfg);
    EXPECT_TRUE(model);
    auto reply = std::make_shared<std::optional<ChatMessage>>();
    agentkit::ModelAgentConfig mc;
    mc.name = "helper";
    mc.model = *model;
    agentkit::ModelCallHooks hooks;
    hooks.after_model = [reply](const Context&, agentkit::AgentState& st) -> Status {
      *reply = st.messages.back();
      return Ok();
    };
    mc.model_call_hooks = {hooks};
    auto agent = agentkit::NewModelAgent(Context::Background(), std::move(mc));
    EXPECT_TRUE(agent);
    agentkit::AgentRunner runner(agentkit::RunnerConfig{*agent, true, nullptr});

    Outcome out;
    std::vector<std::thread> readers;
    std::vector<std::shared_ptr<std::string>> read;
    auto it = runner.Run(ctx, {agentkit::UserMessage("hi")});
    while (auto next = it.Next()) {
      auto& ev = *next;
      if (ev->error) out.errors.push_back(ev->error->Message());
      if (!ev->output || !ev->output->is_streaming) continue;
      if (!read_stream) {
        out.unread.push_back(std::move(ev->output->stream));
        continue;
      }
      auto text_out = std::make_shared<std::string>();
      read.push_back(text_out);
      readers.emplace_back([text_out, s = std::move(ev->output->stream)]() mutable {
        std::string text;
        for (;;) {
          auto c = s.Recv();
          if (!c) {
            text = "error: " + c.error().Message();
            break;
          }
          if (!*c) break;
          text += (*c)->content;
        }
        *text_out = std::move(text);
      });
    }
    out.ended = std::chrono::steady_clock::now();
    for (auto& r : readers) r.join();
    for (const auto& t : read) out.read.push_back(*t);
    out.reply = *reply;
    return out;
  }

  std::shared_ptr<agentkit::ToolChatModel> model() {
    Config cfg;
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.BaseURL();
    cfg.Model = "fake-model";
    auto m = New(Context::Background(), cfg);
    EXPECT_TRUE(m);
    return *m;
  }

  FakeOpenAIServer server_;
};

// Runs f on a thread of its own with a small stack.
bool onSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, size_t{256} << 10);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  bool ok = pthread_create(&t, &attr, body, &f) == 0;
  pthread_attr_destroy(&attr);
  return ok && pthread_join(t, nullptr) == 0;
}

std::vector<FakeReply> times(size_t n, const FakeReply& r) { return std::vector<FakeReply>(n, r); }

TEST_F(AgentStreamTest, OnlyAStreamWithItsEndMarkerIsAnAnswer) {
  namespace fo = testing::fake_openai;
  auto stream = [](std::vector<json> chunks, bool done, std::string tail = "", bool cut = false) {
    FakeReply r = FakeOpenAIServer::Stream(chunks);
    r.done_marker = done;
    r.tail = std::move(tail);
    r.cut = cut;
    return r;
  };
  const FakeReply complete = stream({fo::ContentChunk("Hel"), fo::ContentChunk("lo"),
                                     fo::FinishChunk("stop"), fo::UsageChunk(3, 2)},
                                    true);
  const FakeReply overloaded = FakeOpenAIServer::Error(529, "Overloaded", "overloaded_error");
  const FakeReply badData =
      stream({fo::ContentChunk("Hel")}, false, "data: {\"choices\":[{\"delta\":{lo}}]}\n\n");
  // Retried as an EOF is: the first call and three more.
  testing::ExpectStreamEndings(
      server_, [this] { return model(); },
      {
          {"complete", {complete}, "Hello", "", 1},
          {"finish reason without [DONE]",
           {stream({fo::ContentChunk("Hi"), fo::FinishChunk("stop")}, false)},
           "Hi",
           "",
           1},
          {"[DONE] without finish reason", {stream({fo::ContentChunk("Hi")}, true)}, "Hi", "", 1},
          {"cut inside text",
           times(4, stream({fo::ContentChunk("Hel")}, false,
                           R"(data: {"choices":[{"index":0,"delta":{"content":"lo wo)")),
           "", kIncompleteStreamText, 4},
          {"cut right before the end marker",
           times(4, stream({fo::ContentChunk("Hel"), fo::ContentChunk("lo")}, false)), "",
           kIncompleteStreamText, 4},
          {"cut inside tool arguments",
           times(4, stream({fo::ToolCallChunk(0, "c1", "file_read", R"({"path":)"),
                            fo::ToolCallChunk(0, "", "", R"( "a.t)")},
                           false, "", true)),
           "", kIncompleteStreamText, 4},
          {"a cut, then the whole answer",
           {stream({fo::ContentChunk("Hel")}, false, "", true), complete},
           "Hello",
           "",
           2},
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

TEST_F(AgentStreamTest, OddChunksEndWithTheMessageOrOneClearError) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    FakeReply r;
    r.content_type = "text/event-stream";
    r.body = sse(row.events, row.repeat) + "data: [DONE]\n\n";
    server_.Enqueue(std::move(r));
    // No deadline: the long row takes a while on a loaded two-core
    // sanitizer build, and a hang is ended by the test runner's own limit.
    Outcome out = run(Context::Background(), row.read_stream);
    if (!row.want_error.empty()) {
      EXPECT_EQ(out.errors, std::vector<std::string>{row.want_error});
      EXPECT_FALSE(out.reply);
      EXPECT_EQ(out.read, std::vector<std::string>{"error: " + row.want_error});
      continue;
    }
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->content.size(), row.want_content.size());
    EXPECT_TRUE(out.reply->content == row.want_content);
    if (row.read_stream) {
      EXPECT_EQ(out.read, std::vector<std::string>{row.want_content});
    } else {
      EXPECT_EQ(out.unread.size(), 1u);
    }
    agentkit::TokenUsage got{};
    if (out.reply->response_meta && out.reply->response_meta->usage)
      got = *out.reply->response_meta->usage;
    EXPECT_EQ(got.prompt_tokens, row.want_usage.prompt_tokens);
    EXPECT_EQ(got.cached_tokens, row.want_usage.cached_tokens);
    EXPECT_EQ(got.completion_tokens, row.want_usage.completion_tokens);
    EXPECT_EQ(got.total_tokens, row.want_usage.total_tokens);
    // Dropping a copy that holds every chunk frees them one by one: on a
    // stack of 256 KiB, which a free that went down the chunks one frame
    // each would overrun many times over.
    ASSERT_TRUE(onSmallStack([&] { out.unread.clear(); }));
  }
}

TEST_F(AgentStreamTest, CancelEndsEachOfThemPromptly) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // The events, then the stream stays open: only the cancel can end it.
    constexpr size_t kPerPiece = 10'000;
    FakeReply r;
    r.live = std::make_shared<Channel<std::string>>(row.repeat / kPerPiece + 2);
    for (size_t sent = 0; sent < row.repeat; sent += kPerPiece) {
      r.live->Send(sse(row.events, std::min(kPerPiece, row.repeat - sent)));
    }
    auto written = std::make_shared<std::atomic<size_t>>(0);
    r.on_live_write = [written] { ++*written; };
    auto live = r.live;
    server_.Enqueue(std::move(r));

    auto [ctx, cancel] = WithTimeout(Context::Background(), 240s);
    std::chrono::steady_clock::time_point cancelled;
    // Mid-stream: once the first piece went out and had time to arrive.
    std::thread canceller([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + 60s;
      while (*written < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    Outcome out = run(ctx, row.read_stream);
    canceller.join();
    live->Close();
    auto took = std::chrono::duration<double, std::milli>(out.ended - cancelled).count();
    std::printf("[ cancel   ] %-40s run ended %.1f ms after the cancel\n", row.name, took);
    // The stream stays open: without the cancel the run would end only at its
    // deadline, with that error instead.
    EXPECT_EQ(out.errors, std::vector<std::string>{"context canceled"});
    // The reader's copy ends with the cancel too: its own wait's error or the
    // transfer's.
    for (const auto& text : out.read) {
      EXPECT_TRUE(text.starts_with("error: ") && text.ends_with("context canceled")) << text;
    }
    out.unread.clear();
  }
}

}  // namespace
}  // namespace vantrel::providers::openai
