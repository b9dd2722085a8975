/*
 * Checks what handlers and callers each see of an observed model call. RecordingHandler turns
 * every report into a log line, GappedOutputs supplies a stream with an error in its middle, and
 * drain collects what the caller reads. The first test runs a table of successes and failures
 * through the three Observe functions; the second covers a run info set beforehand and streams
 * opened with no handler. The handler list is process-wide, so it has to be cleared between cases
 * and tests.
 */
#include "platform/agentkit/callbacks.h"

#include <gtest/gtest.h>

namespace vantrel::platform::agentkit {
namespace {

// OnStart sets this key; finding it in the context given to the call proves that the handler's
// context was passed on.
const ContextKey<std::string> kStartedKey{"started by the handler"};

// Writes down what it is told; a stream is read to its end at once.
class RecordingHandler final : public CallbackHandler {
 public:
  Context OnStart(const Context& ctx, const RunInfo& info, const CallbackInput& in) override {
    // An empty name leaves nothing before the slash, as in "start /Typed 2 msgs, model m"; "-"
    // stands for no model in the options.
    log.push_back(fmt::format("start {}/{} {} msgs, model {}", info.name, info.type,
                              in.messages.size(),
                              in.options && in.options->model ? *in.options->model : "-"));
    return ctx.WithValue(kStartedKey, std::string("yes"));
  }
  Context OnEnd(const Context& ctx, const RunInfo&, const CallbackOutput& out) override {
    // -1 marks a message without usage, which keeps it apart from a reported total of 0.
    log.push_back(fmt::format("end {} usage {}", out.message.content,
                              out.usage ? out.usage->total_tokens : -1));
    return ctx;
  }
  Context OnError(const Context& ctx, const RunInfo&, const Error& e) override {
    log.push_back("error " + e.Message());
    return ctx;
  }
  Context OnEndWithStream(const Context& ctx, const RunInfo&,
                          StreamReader<CallbackOutput> stream) override {
    for (;;) {
      auto r = stream.Recv();
      if (!r) {
        log.push_back("chunk error " + r.error().Message());
        // Reading goes on after an error, so a chunk delivered behind it would show up in the log.
        // The loop relies on the stream ending at some point after the error.
        continue;
      }
      if (!*r) break;
      log.push_back(fmt::format("chunk {} usage {}", (*r)->message.content,
                                (*r)->usage ? (*r)->usage->total_tokens : -1));
    }
    return ctx;
  }

  std::vector<std::string> log;
};

// Only GetType matters here: the Observe functions get the actual call as a lambda, so Generate
// and Stream fail with "unused" should anything reach them.
class TypedModel final : public ToolChatModel {
 public:
  Result<ChatMessage> Generate(const Context&, const std::vector<ChatMessage>&,
                               const ModelCallOptions&) override {
    return Fail("unused");
  }
  Result<ChatStream> Stream(const Context&, const std::vector<ChatMessage>&,
                            const ModelCallOptions&) override {
    return Fail("unused");
  }
  Result<std::shared_ptr<ToolChatModel>> WithTools(std::vector<ToolInfo>) const override {
    return Fail("unused");
  }
  std::string GetType() const override { return "Typed"; }
};

// An assistant message with a usage total; a bare AssistantMessage serves where the tests expect
// "usage -1".
ChatMessage reply(std::string text, int64_t total) {
  ChatMessage m = AssistantMessage(std::move(text));
  ResponseMeta meta;
  meta.usage = TokenUsage{};
  meta.usage->total_tokens = total;
  m.response_meta = meta;
  return m;
}

// Two outputs with an error between them, as a model that reads its stream
// as callback outputs gives them.
class GappedOutputs final : public detail::StreamSource<CallbackOutput> {
 public:
  Result<std::optional<CallbackOutput>> Recv() override {
    // The step advances on each read, so the error in step 1 is passed once and a reader that
    // carries on gets "b" and then the end.
    switch (step_++) {
      case 0:
        return std::optional<CallbackOutput>(CallbackOutputOf(reply("a", 1)));
      case 1:
        return Fail("bad chunk");
      case 2:
        return std::optional<CallbackOutput>(CallbackOutputOf(AssistantMessage("b")));
      default:
        return std::optional<CallbackOutput>();
    }
  }
  // Jumps to the default branch: a read after Close gives the end of the stream.
  void Close() override { step_ = 3; }

 private:
  int step_ = 0;
};

// Errors become entries in the result and reading continues, which shows whether a stream ends at
// its error or goes on past it. It returns only at the end marker, so the stream must have one.
std::vector<std::string> drain(ChatStream s) {
  std::vector<std::string> got;
  for (;;) {
    auto r = s.Recv();
    if (!r) {
      got.push_back("error " + r.error().Message());
      continue;
    }
    if (!*r) return got;
    got.push_back((*r)->content);
  }
}

class ObserveTest : public ::testing::Test {
 protected:
  // A handler left in the list would also be called, and its copies made, in the tests that
  // follow.
  void TearDown() override { ClearGlobalHandlers(); }
};

TEST_F(ObserveTest, BracketsEachKindOfCall) {
  enum class Kind { Generate, Stream, OutputStream };
  struct Case {
    std::string name;
    Kind kind;
    bool fails;
    // log is what the handler must record and read what the caller must receive, both in order.
    std::vector<std::string> log;
    std::vector<std::string> read;
  };
  // The starts show 2 messages because the shared input holds a system and a user message. In the
  // "output stream" case both sides stop at "bad chunk" and neither sees "b", since copies of a
  // stream end at an error. A call that fails leaves nothing to read.
  const std::vector<Case> cases = {
      {"reply", Kind::Generate, false, {"start /Typed 2 msgs, model m", "end hi usage 7"}, {"hi"}},
      {"failed call", Kind::Generate, true, {"start /Typed 2 msgs, model m", "error refused"}, {}},
      {"stream",
       Kind::Stream,
       false,
       {"start /Typed 2 msgs, model m", "chunk a usage 1", "chunk b usage -1"},
       {"a", "b"}},
      {"stream not opened",
       Kind::Stream,
       true,
       {"start /Typed 2 msgs, model m", "error refused"},
       {}},
      {"output stream",
       Kind::OutputStream,
       false,
       {"start /Typed 2 msgs, model m", "chunk a usage 1", "chunk error bad chunk"},
       {"a", "error bad chunk"}},
      {"output stream not opened",
       Kind::OutputStream,
       true,
       {"start /Typed 2 msgs, model m", "error refused"},
       {}},
  };
  TypedModel model;
  const std::vector<ChatMessage> input = {SystemMessage("s"), UserMessage("u")};
  ModelCallOptions opts;
  opts.model = "m";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown runs only after the last case, so the handler of the previous case is removed here.
    ClearGlobalHandlers();
    auto handler = std::make_shared<RecordingHandler>();
    AddGlobalHandler(handler);
    std::vector<std::string> read;
    bool saw_start = false;
    // Runs inside the call itself, so saw_start stays false if the call is not made or gets a
    // context other than the one from OnStart.
    auto started = [&](const Context& ctx) { saw_start = ctx.Value(kStartedKey) != nullptr; };
    const Context ctx = Context::Background();
    if (c.kind == Kind::Generate) {
      auto r =
          ObserveGenerate(ctx, model, input, opts, [&](const Context& cc) -> Result<ChatMessage> {
            started(cc);
            if (c.fails) return Fail("refused");
            return reply("hi", 7);
          });
      if (r) read.push_back(r->content);
    } else if (c.kind == Kind::Stream) {
      auto r = ObserveStream(ctx, model, input, opts, [&](const Context& cc) -> Result<ChatStream> {
        started(cc);
        if (c.fails) return Fail("refused");
        // The first chunk carries a usage of 1 and the second none, hence "usage 1" and "usage -1"
        // in the log.
        return ChatStream::FromVector({reply("a", 1), AssistantMessage("b")});
      });
      if (r) read = drain(std::move(*r));
    } else {
      auto r = ObserveOutputStream(
          ctx, model, input, opts, [&](const Context& cc) -> Result<StreamReader<CallbackOutput>> {
            started(cc);
            if (c.fails) return Fail("refused");
            return StreamReader<CallbackOutput>(std::make_unique<GappedOutputs>());
          });
      if (r) read = drain(std::move(*r));
    }
    EXPECT_TRUE(saw_start);
    EXPECT_EQ(handler->log, c.log);
    EXPECT_EQ(read, c.read);
  }
}

TEST_F(ObserveTest, KeepsTheCallersRunInfoAndLeavesStreamsAloneWithoutHandlers) {
  TypedModel model;
  // This run info is set before the call, so the log below must say "helper/Agent" and not
  // "/Typed".
  Context agent = EnsureRunInfo(Context::Background(), RunInfo{"helper", "Agent", "ChatModel"});
  auto open = [](const Context&) -> Result<ChatStream> {
    // One chunk followed by an error, to follow a failure in mid-stream through both paths.
    return ChatStream::FromVector({AssistantMessage("a")}, Error("cut"));
  };
  // No handler is registered yet: this stream and the next must come through unchanged.
  auto plain = ObserveStream(agent, model, {}, {}, open);
  ASSERT_TRUE(plain);
  EXPECT_EQ(drain(std::move(*plain)), (std::vector<std::string>{"a", "error cut"}));
  auto outputs = ObserveOutputStream(agent, model, {}, {}, [](const Context&) {
    return Result<StreamReader<CallbackOutput>>(std::make_unique<GappedOutputs>());
  });
  ASSERT_TRUE(outputs);
  // "b" arrives after the error here, unlike in the table above, because without handlers no copy
  // is made.
  EXPECT_EQ(drain(std::move(*outputs)), (std::vector<std::string>{"a", "error bad chunk", "b"}));

  auto handler = std::make_shared<RecordingHandler>();
  AddGlobalHandler(handler);
  auto seen = ObserveStream(agent, model, {}, {}, open);
  ASSERT_TRUE(seen);
  // The handler has already read its own copy to the end by now; the caller's copy must still
  // deliver the chunk and the error.
  EXPECT_EQ(drain(std::move(*seen)), (std::vector<std::string>{"a", "error cut"}));
  // A single start is expected, as the two earlier calls ran before the handler was added. Empty
  // options give "model -", and the error appears as a chunk error because the stream itself
  // opened.
  EXPECT_EQ(handler->log, (std::vector<std::string>{"start helper/Agent 0 msgs, model -",
                                                    "chunk a usage -1", "chunk error cut"}));
}

}  // namespace
}  // namespace vantrel::platform::agentkit
