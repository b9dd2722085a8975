/*
 * Checks the agent's loop against a scripted model, so that the replies, tool calls and failures
 * of a run are fixed in advance. A test builds an agent on the script and starts it through
 * AgentRunner; Drain then turns the events into short text lines to compare, while the model's
 * recorded inputs and call count show what went on behind them. Hooks, wrappers and callback
 * handlers write into logs shared with the test, which prove the order of the steps. A run goes on
 * outside the test's own thread, so the tests of cancelling and leaving use call counts and
 * promises to hit the right moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/test_util.h"

namespace vantrel::platform::agentkit::test {
namespace {

using vantrel::testing::BlockingStep;
using vantrel::testing::Call;
using vantrel::testing::ChunksStep;
using vantrel::testing::ErrorStep;
using vantrel::testing::ReplyStep;
using vantrel::testing::ToolCallStep;

class ModelAgentTest : public AgentTest {};

// One script is played whole and streamed. The expected lines differ just in the [stream] mark,
// and the history built up for the third call must be the same in both modes.
TEST_F(ModelAgentTest, ToolCallsThenAnswerWholeAndStreamed) {
  struct Case {
    bool streaming;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {false,
       {"assistant: let me look call echo{\"a\":1}", "tool(echo): echo:{\"a\":1}", "assistant:  call echo2{}",
        "tool(echo2): echo2:{}", "assistant: done"}},
      {true,
       {"assistant[stream]: let me look call echo{\"a\":1}", "tool(echo): echo:{\"a\":1}",
        "assistant[stream]:  call echo2{}", "tool(echo2): echo2:{}", "assistant[stream]: done"}},
  };
  // Filled in the order of the cases: index 0 is the whole run and index 1 the streamed one, which
  // the comparison after the loop relies on.
  std::vector<std::vector<ChatMessage>> third_inputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streaming ? "streaming" : "whole");
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
        ToolCallStep({Call("c1", "echo", "{\"a\":1}")}, "let me look"), ToolCallStep({Call("c2", "echo2", "{}")}),
        ReplyStep("done")});
    AgentRunner runner(RunnerConfig{MakeAgent(model, {Echo("echo"), Echo("echo2")}), c.streaming, nullptr});
    auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    EXPECT_EQ(d.lines, c.lines);
    for (const auto& ev : d.events) {
      EXPECT_EQ(ev->agent_name, "helper");
      EXPECT_EQ(ev->run_path, (std::vector<RunStep>{{"helper"}}));
    }
    auto inputs = model->Inputs();
    // Two turns with a tool call and the final answer make three model calls. This is an ASSERT
    // because the indexing below would run past the end on fewer.
    ASSERT_EQ(inputs.size(), 3u);
    // The second call sees the instruction, the input, the reply and the result.
    ASSERT_EQ(inputs[1].size(), 4u);
    EXPECT_EQ(inputs[1][0].role, Role::System);
    EXPECT_EQ(inputs[1][0].content, "be brief");
    EXPECT_EQ(inputs[1][2].tool_calls.at(0).id, "c1");
    EXPECT_EQ(inputs[1][3].role, Role::Tool);
    EXPECT_EQ(inputs[1][3].tool_call_id, "c1");
    EXPECT_EQ(inputs[1][3].content, "echo:{\"a\":1}");
    third_inputs.push_back(inputs[2]);
    ASSERT_EQ(model->BoundTools().size(), 2u);
  }
  // Streamed chunks concatenate into the same messages as the whole replies
  // (the stream's fragments carry call indexes, the whole replies none).
  for (auto& m : third_inputs[1]) {
    for (auto& c : m.tool_calls) c.index.reset();
  }
  EXPECT_EQ(json(third_inputs[0]), json(third_inputs[1]));
}

// A result is matched to its call by id, so when the model gives none the agent must make one up
// and put the same id on the reply and on the tool message.
TEST_F(ModelAgentTest, EmptyCallIdsGetGeneratedOnes) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("", "echo", "{}")}), ReplyStep("ok")});
  AgentRunner runner(RunnerConfig{MakeAgent(model, {Echo("echo")}), false, nullptr});
  Drain(runner.Run(Context{}, {UserMessage("hi")}));
  auto in = model->Inputs().at(1);
  const std::string& id = in.at(2).tool_calls.at(0).id;
  // rfind with position 0 can match at the start alone, so this is a prefix test: 0 when the id
  // begins with "call_", npos otherwise.
  EXPECT_EQ(id.rfind("call_", 0), 0u);
  // The prefix has 5 characters and the generated part 36, so the id is 41 long.
  EXPECT_EQ(id.size(), 5u + 36u);
  EXPECT_EQ(in.at(3).tool_call_id, id);
}

// Records every slot it is called in.
class RecordingHook final : public AgentHooks {
 public:
  RecordingHook(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(std::move(log)) {}
  Status BeforeAgent(Context&, AgentRunContext& rc) override {
    add("before_agent");
    // Leaves a trace of the chain order in the system message: h1 and then h2 turn "be
    // brief\n\nremember" into "be brief\n\nremember +h1 +h2".
    rc.instruction += " +" + name_;
    return {};
  }
  Status AfterAgent(const Context&, const AgentState&) override {
    add("after_agent");
    return {};
  }
  Status BeforeModelRewriteState(const Context&, AgentState&, const ModelCallContext& mc) override {
    add("before_model#" + std::to_string(mc.iteration));
    return {};
  }
  Status AfterModelRewriteState(const Context&, AgentState& st, const ModelCallContext&) override {
    add("after_model");
    // At this point the last message of the state is the reply just received. Only h2 edits it, so
    // "calling" becomes "calling (edited)" once, both in the event and in the input of the next
    // call.
    if (name_ == "h2") st.messages.back().content += " (edited)";
    return {};
  }
  Result<Ptr<ToolChatModel>> WrapModel(const Context&, Ptr<ToolChatModel> m) override {
    add("wrap_model");
    return m;
  }
  Result<InvokableEndpoint> WrapInvokableToolCall(const Context&, InvokableEndpoint next, const ToolContext& tc) override {
    // The endpoint captures copies of the name and the log pointer, not this, so it does not
    // depend on the hook staying alive.
    std::string n = name_;
    auto log = log_;
    // Ties this hook to scripts whose tool call has the id c1; another id fails here.
    EXPECT_EQ(tc.call_id, "c1");
    return InvokableEndpoint([n, log, next](const Context& c, const std::string& a, const ToolOptions& o) {
      // The marks before and after next enclose whatever the inner layers log, so the nesting can
      // be read from the log as "h1>" ... "<h1".
      log->push_back(n + ">");
      auto r = next(c, a, o);
      log->push_back("<" + n);
      return r;
    });
  }

 private:
  void add(const std::string& what) { log_->push_back(name_ + "." + what); }
  std::string name_;
  // Shared with the other hooks, the wrappers and the tool, which gives one order over all of
  // them. The vector has no lock, so a script may make just one tool call per turn; parallel calls
  // would race on it.
  std::shared_ptr<std::vector<std::string>> log_;
};

// Writes the same marks as RecordingHook does around a tool call, so wrappers from the config and
// from model call hooks can be placed against the agent hooks in one log.
ToolCallWrapper Recording(std::string n, std::shared_ptr<std::vector<std::string>> log) {
  ToolCallWrapper w;
  w.invokable = [n, log](InvokableEndpoint next, const ToolContext&) {
    return InvokableEndpoint([n, log, next](const Context& c, const std::string& a, const ToolOptions& o) {
      log->push_back(n + ">");
      auto r = next(c, a, o);
      log->push_back("<" + n);
      return r;
    });
  };
  return w;
}

// Before and after slots both run first to last: h1, h2, then the model call hook. Wrapping the
// model goes the other way, h2 before h1, which leaves h1 outermost. Around a tool call the layers
// nest as h1, h2, mch, w1, w2 and then the tool.
TEST_F(ModelAgentTest, HooksFireInChainOrderAndRewriteState) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Starts with no steps; each run below pushes its own two, so one model and one agent serve both
  // runs.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{});
  auto tool = std::make_shared<LambdaTool>("echo", [log](const Context&, const std::string&) {
    log->push_back("tool");
    return ToolOutcome<std::string>::Ok("r");
  });
  auto agent = MakeAgent(model, {tool}, "helper", [&](ModelAgentConfig& cfg) {
    cfg.hooks = {std::make_shared<RecordingHook>("h1", log), std::make_shared<RecordingHook>("h2", log)};
    ModelCallHooks mch;
    mch.additional_instruction = "remember";
    mch.before_model = [log](const Context&, AgentState& call) -> Status {
      log->push_back("mch.before_model " + call.messages.front().content);
      // Added to the state of this one call, not to the history. The second call would otherwise
      // hold six messages instead of five: system, user, reply, tool result and its own addition.
      call.messages.push_back(UserMessage("not kept"));
      return {};
    };
    mch.after_model = [log](const Context&, AgentState&) -> Status {
      log->push_back("mch.after_model");
      return {};
    };
    mch.wrap_tool_call = Recording("mch", log);
    cfg.model_call_hooks = {mch};
    cfg.tools.wrappers = {Recording("w1", log), Recording("w2", log)};
  });
  AgentRunner runner(RunnerConfig{agent, false, nullptr});
  // The second run must log exactly what the first did. Were the instruction kept from run to run,
  // its system message would end in "+h1 +h2 +h1 +h2".
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    log->clear();
    model->Push(ToolCallStep({Call("c1", "echo", "{}")}, "calling"));
    model->Push(ReplyStep("final"));
    auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    // The event shows the reply as the hooks left it.
    EXPECT_EQ(d.lines.front(), "assistant: calling (edited) call echo{}");
    // The agent slots and wrap_model come once per run, the model slots once per call, with
    // iterations counted from 1. The before_model entry also shows the finished system message,
    // with the additional instruction ahead of what the hooks append.
    std::vector<std::string> want = {
        "h1.before_agent", "h2.before_agent", "h2.wrap_model", "h1.wrap_model",
        "h1.before_model#1", "h2.before_model#1", "mch.before_model be brief\n\nremember +h1 +h2",
        "h1.after_model", "h2.after_model", "mch.after_model",
        "h1>", "h2>", "mch>", "w1>", "w2>", "tool", "<w2", "<w1", "<mch", "<h2", "<h1",
        "h1.before_model#2", "h2.before_model#2", "mch.before_model be brief\n\nremember +h1 +h2",
        "h1.after_model", "h2.after_model", "mch.after_model", "h1.after_agent", "h2.after_agent"};
    EXPECT_EQ(*log, want);
    auto inputs = model->Inputs();
    const auto& second = inputs.back();
    // The rewrite persisted; the first call's before_model addition did not
    // (the second call has its own, last).
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second[2].content, "calling (edited)");
    EXPECT_EQ(second[3].role, Role::Tool);
    EXPECT_EQ(second[4].content, "not kept");
  }
}

TEST_F(ModelAgentTest, RetryPolicy) {
  // Retries by the error's text: a message containing "503" is returned as the reason, anything
  // else gives up. The error pointer is null by default in RetryContext, so it is tested first.
  auto decide503 = [](const Context&, const RetryContext& rc) -> std::optional<std::string> {
    if (rc.error && rc.error->Message().find("503") != std::string::npos) return rc.error->Message();
    return std::nullopt;
  };
  // Opens normally, delivers "par" and then fails, so the error turns up while the stream is read
  // and not from the call itself.
  ScriptStep broken_stream;
  broken_stream.chunks = {AssistantMessage("par")};
  broken_stream.stream_error = Error("stream error: status code: 503");
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    bool streaming;
    int calls;
    std::vector<std::string> lines;
  };
  // With 3 retries a call is tried at most 1 + 3 = 4 times, so four 503s use up the policy and the
  // fifth step is not reached. A whole reply that failed and was retried leaves no line, whereas a
  // broken stream has already been shown and stays as an event ending in its error, followed by a
  // new stream.
  std::vector<Case> cases = {
      {"503 then success", {ErrorStep(Error("status code: 503")), ReplyStep("ok")}, false, 2, {"assistant: ok"}},
      {"404", {ErrorStep(Error("status code: 404")), ReplyStep("never")}, false, 1, {"error: status code: 404"}},
      {"four 503s",
       {ErrorStep(Error("status code: 503")), ErrorStep(Error("status code: 503")), ErrorStep(Error("status code: 503")),
        ErrorStep(Error("status code: 503")), ReplyStep("never")},
       false,
       4,
       {"error: status code: 503"}},
      {"a broken stream is retried as a new stream event",
       {broken_stream, ReplyStep("ok")},
       true,
       2,
       {"assistant[stream]: error stream error: status code: 503", "assistant[stream]: ok"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(c.script);
    auto agent = MakeAgent(model, {}, "helper", [&](ModelAgentConfig& cfg) {
      // Waits 1 ms per retry; the default backoff would take 1 + 2 + 4 = 7 seconds for the case
      // with four failures.
      cfg.retry = ModelRetryPolicy{3, decide503, [](int) { return std::chrono::milliseconds(1); }};
    });
    AgentRunner runner(RunnerConfig{agent, c.streaming, nullptr});
    auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    EXPECT_EQ(model->Calls(), c.calls);
    EXPECT_EQ(d.lines, c.lines);
  }
}

// Writes down the calls reported to it; a stream's chunks are joined.
class CallLog final : public CallbackHandler {
 public:
  Context OnStart(const Context& ctx, const RunInfo& info, const CallbackInput& in) override {
    add(fmt::format("start {}/{}/{} {} msgs", info.name, info.type, info.component,
                    in.messages.size()));
    return ctx;
  }
  Context OnEnd(const Context& ctx, const RunInfo&, const CallbackOutput& out) override {
    add("end " + out.message.content);
    return ctx;
  }
  Context OnError(const Context& ctx, const RunInfo&, const Error& e) override {
    add("error " + e.Message());
    return ctx;
  }
  // Reads its stream to the end before adding a single line. A failed Recv is an error and a good
  // one without a value is the end, so the result must be tested before it is dereferenced. A
  // stream that breaks after "par" gives "stream par | error status code: 503".
  Context OnEndWithStream(const Context& ctx, const RunInfo&,
                          StreamReader<CallbackOutput> stream) override {
    std::string line = "stream";
    for (;;) {
      auto r = stream.Recv();
      if (!r) {
        line += " | error " + r.error().Message();
        break;
      }
      if (!*r) break;
      line += " " + (*r)->message.content;
    }
    add(line);
    return ctx;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Guards lines_, as the reports can come from a thread of the run while the test reads from its
  // own.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A model that does not report its own calls is reported by the agent, under
// the agent's name, once per try; what the run shows is unchanged by it.
TEST_F(ModelAgentTest, ReportsTheCallsOfAModelThatDoesNotReportThem) {
  auto decide503 = [](const Context&, const RetryContext& rc) -> std::optional<std::string> {
    if (rc.error && rc.error->Message().find("503") != std::string::npos)
      return rc.error->Message();
    return std::nullopt;
  };
  ScriptStep broken_stream;
  broken_stream.chunks = {AssistantMessage("par")};
  broken_stream.stream_error = Error("status code: 503");
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    bool streaming;
    std::vector<std::string> reported;
    std::vector<std::string> lines;
  };
  // The two messages are the system instruction and the user's input. A second try reports the
  // same count, which shows that the text of the broken stream was not added to the input.
  const std::string start = "start helper/Scripted/ChatModel 2 msgs";
  // A stream that fails to open is reported through OnError, like a failed whole call. One that
  // breaks later is reported as a stream ending in an error, and its retry begins with a start
  // line of its own.
  std::vector<Case> cases = {
      {"a whole reply", {ReplyStep("ok")}, false, {start, "end ok"}, {"assistant: ok"}},
      {"a streamed reply",
       {ChunksStep({AssistantMessage("o"), AssistantMessage("k")})},
       true,
       {start, "stream o k"},
       {"assistant[stream]: ok"}},
      {"a failed call",
       {ErrorStep(Error("status code: 404"))},
       false,
       {start, "error status code: 404"},
       {"error: status code: 404"}},
      {"a stream that fails to open",
       {ErrorStep(Error("status code: 404"))},
       true,
       {start, "error status code: 404"},
       {"error: status code: 404"}},
      {"a broken stream tried again",
       {broken_stream, ReplyStep("ok")},
       true,
       {start, "stream par | error status code: 503", start, "stream o k"},
       {"assistant[stream]: error status code: 503", "assistant[stream]: ok"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CallLog>();
    // Global handlers outlive a case, so the list is emptied before the log is added and again
    // after the run; otherwise calls of other runs would reach this log too.
    ClearGlobalHandlers();
    AddGlobalHandler(log);
    auto model = std::make_shared<ScriptedModel>(c.script);
    auto agent = MakeAgent(model, {}, "helper", [&](ModelAgentConfig& cfg) {
      cfg.retry = ModelRetryPolicy{3, decide503, [](int) { return std::chrono::milliseconds(1); }};
    });
    AgentRunner runner(RunnerConfig{agent, c.streaming, nullptr});
    auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    ClearGlobalHandlers();
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(log->Lines(), c.reported);
  }
}

// The policy always retries and waits 60 seconds, so nothing but the cancel can end this run
// early. A wait that ignored it would hold the test for a minute and then reach the "never" reply.
TEST_F(ModelAgentTest, CancelDuringBackoffEndsAtOnce) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ErrorStep(Error("status code: 503")), ReplyStep("never")});
  auto agent = MakeAgent(model, {}, "helper", [](ModelAgentConfig& cfg) {
    cfg.retry = ModelRetryPolicy{3, [](const Context&, const RetryContext&) { return std::optional<std::string>("retry"); },
                                 [](int) { return std::chrono::milliseconds(60000); }};
  });
  auto [ctx, cancel] = WithCancel(Context{});
  AgentRunner runner(RunnerConfig{agent, false, nullptr});
  auto it = runner.Run(ctx, {UserMessage("hi")});
  while (model->Calls() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first call has been counted by now, so the cancel lands in the wait or just ahead of it;
  // the same single error is expected either way.
  cancel();
  auto d = Drain(std::move(it));
  EXPECT_EQ(d.lines, (std::vector<std::string>{"error: context canceled"}));
  EXPECT_TRUE(d.last()->error->Is(kCanceled));
  EXPECT_EQ(model->Calls(), 1);
}

// Turns a tool's failure into an ordinary result, so the run goes on and the model gets to read
// the error. With "broken" and the partial output "half", the tool message becomes "failed bad:
// broken after half".
class RecoverHook final : public AgentHooks {
 public:
  Result<InvokableEndpoint> WrapInvokableToolCall(const Context&, InvokableEndpoint next, const ToolContext& tc) override {
    std::string name = tc.name;
    return InvokableEndpoint([next, name](const Context& c, const std::string& a, const ToolOptions& o) {
      auto r = next(c, a, o);
      // An interrupt signal travels as an error too. It is passed on unchanged, since a text
      // result in its place would hide the interrupt from the run.
      if (r.error && !IsInterruptSignal(*r.error)) {
        return ToolOutcome<std::string>::Ok("failed " + name + ": " + r.error->Message() + " after " + r.output);
      }
      return r;
    });
  }
};

TEST_F(ModelAgentTest, MissingAndFailingTools) {
  auto bad = std::make_shared<LambdaTool>("bad", [](const Context&, const std::string&) {
    // Carries an error together with the output produced so far. Without a hook just the error
    // reaches the events; RecoverHook uses both.
    return ToolOutcome<std::string>::Err(Error("broken"), "half");
  });
  struct Case {
    const char* name;
    const char* tool;
    bool handler;
    bool hook;
    std::vector<std::string> lines;
  };
  // An error that nobody handles ends the run after the reply's line, with the "ok" step left
  // unused. An answer from the handler or the hook becomes a tool message, and the model is called
  // again.
  std::vector<Case> cases = {
      {"missing, no handler", "nope", false, false, {"assistant:  call nope{}", "error: tool nope not found"}},
      {"missing, handler", "nope", true, false,
       {"assistant:  call nope{}", "tool(nope): no tool nope with {}", "assistant: ok"}},
      {"failing, no hook", "bad", false, false, {"assistant:  call bad{}", "error: failed to run tool bad: broken"}},
      {"failing, error hook", "bad", false, true,
       {"assistant:  call bad{}", "tool(bad): failed bad: broken after half", "assistant: ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>(
        std::vector<ScriptStep>{ToolCallStep({Call("c1", c.tool, "{}")}), ReplyStep("ok")});
    // The agent has the tool bad in every case, so "nope" is missing from a list that is not
    // empty.
    auto agent = MakeAgent(model, {bad}, "helper", [&](ModelAgentConfig& cfg) {
      if (c.handler) {
        cfg.tools.unknown_tools_handler = [](const Context&, const std::string& n, const std::string& a) -> Result<std::string> {
          return "no tool " + n + " with " + a;
        };
      }
      if (c.hook) cfg.hooks = {std::make_shared<RecoverHook>()};
    });
    AgentRunner runner(RunnerConfig{agent, false, nullptr});
    EXPECT_EQ(Drain(runner.Run(Context{}, {UserMessage("hi")})).lines, c.lines);
  }
}

// An exception must not escape the task its tool runs in; it becomes the error of that call. A
// std::exception contributes its what() text, while a thrown int has none and is reported as
// "unknown exception".
TEST_F(ModelAgentTest, AToolThatThrowsEndsTheRunWithItsCallsError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string error;
  } cases[] = {
      {"int", [] { throw 42; },
       "error: failed to run tool boom: internal error: unknown exception"},
      {"std exception", [] { throw std::logic_error("bad state"); },
       "error: failed to run tool boom: internal error: bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boom = std::make_shared<LambdaTool>(
        "boom", [&](const Context&, const std::string&) -> ToolOutcome<std::string> {
          c.raise();
          return ToolOutcome<std::string>::Ok("never");
        });
    // The two calls run in parallel, each in a task of its own.
    auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
        ToolCallStep({Call("c1", "echo", "{}"), Call("c2", "boom", "{}")}), ReplyStep("never")});
    AgentRunner runner(RunnerConfig{MakeAgent(model, {Echo("echo"), boom}), false, nullptr});
    auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
    // The result of echo is still shown, ahead of the error of the call after it. The run then
    // ends without giving the model another turn.
    EXPECT_EQ(d.lines, (std::vector<std::string>{"assistant:  call echo{} call boom{}",
                                                 "tool(echo): echo:{}", c.error}));
    EXPECT_EQ(model->Calls(), 1);
  }
}

// Once the caller has dropped its iterator, tool calls that the model has asked for must not
// start, as nobody is left to see their effects.
TEST_F(ModelAgentTest, ARunDetachedWhileTheModelRepliesRunsNoTool) {
  std::atomic<int> runs{0};
  auto tool = std::make_shared<LambdaTool>("work", [&](const Context&, const std::string&) {
    ++runs;
    return ToolOutcome<std::string>::Ok("done");
  });
  // The two promises fix the order: the hook reports the reply, the test drops the iterator, and
  // only then may the hook return. The hook holds a shared future because std::function needs a
  // callable that can be copied, which a plain std::future is not.
  std::promise<void> replied, dropped;
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("c1", "work", "{}")}), ReplyStep("never")});
  auto agent = MakeAgent(model, {tool}, "helper", [&](ModelAgentConfig& cfg) {
    ModelCallHooks mch;
    // Holds the run between the reply and its calls until the caller left.
    mch.after_model = [&, left = dropped.get_future().share()](const Context&,
                                                               AgentState&) -> Status {
      // A promise can be set once, so this hook fits a run with a single model reply; a second one
      // would throw here.
      replied.set_value();
      left.wait();
      return Ok();
    };
    cfg.model_call_hooks = {mch};
  });
  AgentRunner runner(RunnerConfig{agent, false, nullptr});
  auto it = runner.Run(Context{}, {UserMessage("hi")});
  replied.get_future().wait();
  // Assigning an empty iterator gives up the old one, which is how a caller leaves a run. It has
  // to come before dropped is set, or the tool could start while the run still had its caller.
  it = EventIterator();
  dropped.set_value();
  // Waits for the run to finish before the counters are read; its tool and hook also refer to
  // locals of this test.
  JoinAllTasks();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(model->Calls(), 1);
}

// With a limit of 2, both allowed model calls ask for a tool, so the third call that would answer
// is refused and the error names the limit.
TEST_F(ModelAgentTest, IterationLimitAndConfigErrors) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{
      ToolCallStep({Call("c1", "echo", "{}")}), ToolCallStep({Call("c2", "echo", "{}")}), ReplyStep("never")});
  auto agent = MakeAgent(model, {Echo("echo")}, "helper", [](ModelAgentConfig& cfg) { cfg.max_iterations = 2; });
  AgentRunner runner(RunnerConfig{agent, false, nullptr});
  auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
  EXPECT_EQ(d.lines.back(), "error: exceeded max iterations (2)");
  // An empty config lacks both name and model; the name is checked first, so its error is the one
  // returned.
  EXPECT_EQ(NewModelAgent(Context{}, ModelAgentConfig{}).error().Message(), "agent name is required");
  ModelAgentConfig no_model;
  no_model.name = "x";
  EXPECT_EQ(NewModelAgent(Context{}, no_model).error().Message(), "model is required");
}

// The exit takes effect after the turn: the tool's own result is still shown, then the exit
// action, and the model is not called again.
TEST_F(ModelAgentTest, ExitRequestedByATool) {
  auto quit = std::make_shared<LambdaTool>("quit", [](const Context& ctx, const std::string&) {
    RequestExit(ctx);
    return ToolOutcome<std::string>::Ok("bye");
  });
  auto model = std::make_shared<ScriptedModel>(
      std::vector<ScriptStep>{ToolCallStep({Call("c1", "quit", "{}")}), ReplyStep("never")});
  AgentRunner runner(RunnerConfig{MakeAgent(model, {quit}), false, nullptr});
  auto d = Drain(runner.Run(Context{}, {UserMessage("hi")}));
  EXPECT_EQ(d.lines, (std::vector<std::string>{"assistant:  call quit{}", "tool(quit): bye", "exit"}));
  EXPECT_EQ(model->Calls(), 1);
}

// A cancel during a stream shows up twice: as the error that ends the stream already shown, and as
// the run's own final error.
TEST_F(ModelAgentTest, CancellingABlockedStreamEndsTheRun) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptStep>{BlockingStep({AssistantMessage("thinking")})});
  auto [ctx, cancel] = WithCancel(Context{});
  AgentRunner runner(RunnerConfig{MakeAgent(model, {}), true, nullptr});
  auto it = runner.Run(ctx, {UserMessage("hi")});
  // Drain blocks the test's thread until the run ends, so the cancel comes from another one. The
  // init capture gives the lambda its own copy of cancel, which is a structured binding.
  std::thread canceller([&, cancel = cancel] {
    while (model->Calls() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the run time to show the stream and block on it; a cancel before the stream opened
    // would leave no stream line.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto d = Drain(std::move(it));
  // A std::thread destroyed while still joinable ends the program, and this one uses model by
  // reference.
  canceller.join();
  EXPECT_EQ(d.lines, (std::vector<std::string>{"assistant[stream]: error context canceled", "error: context canceled"}));
  EXPECT_TRUE(d.last()->error->Is(kCanceled));
  // The last event can arrive while tasks are still winding down, so they are joined before
  // checking that the model's writer saw its stream closed and that no task is left.
  JoinAllTasks();
  EXPECT_TRUE(model->WriterSawClosed());
  EXPECT_EQ(RunningTasks(), 0u);
}

}  // namespace
}  // namespace vantrel::platform::agentkit::test
