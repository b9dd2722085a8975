/*
 * Checks that failures turn into readable results in all four call forms, first on bare wrapped
 * endpoints and then inside an agent run. The direct tests feed the hook small fake endpoints with
 * chosen outcomes and compare the exact text. The run uses a scripted model, which lets the test
 * look at the messages the model was given after a tool failed and at the event that ends an
 * interrupted run.
 */
#include "agents/middlewares/tools/warperror/warperror.h"

#include <gtest/gtest.h>

#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/tasks.h"
#include "testing/builder_support.h"
#include "testing/scripted_model.h"

namespace vantrel::agents::middlewares::tools::warperror {
namespace {

using vantrel::testing::Call;
using vantrel::testing::NewFuncTool;
using vantrel::testing::ReplyStep;
using vantrel::testing::ScriptedModel;
using vantrel::testing::ToolCallStep;

// The name appears in every message expected from the direct tests, so changing it means changing
// those strings.
const ak::ToolContext kTool{"file_read", "call_1"};

// Sets the text for any part type, images too, so that a test can prove the text of an image part
// is left out.
ak::ToolResult parts(std::vector<std::pair<ak::ToolPartType, std::string>> ps) {
  ak::ToolResult r;
  for (auto& [t, s] : ps) {
    ak::ToolOutputPart p;
    p.type = t;
    p.text = s;
    r.parts.push_back(p);
  }
  return r;
}

TEST(WarpErrorTest, PlainAndRichFailuresBecomeResults) {
  auto hook = NewHandler(defaultErrorHandler);
  struct Case {
    std::string name;
    std::optional<Error> err;
    std::string partial;
    std::string want;
  };
  // The first row has no error and must come through unchanged; the others differ only in the
  // partial output, which decides whether the second half of the message appears.
  const std::vector<Case> cases = {
      {"ok", std::nullopt, "fine", "fine"},
      {"no output", Error("boom"), "", "工具调用失败 'file_read'，错误信息: 'boom'"},
      {"with output", Error("boom"), "line 1",
       "工具调用失败 'file_read'，错误信息: 'boom'\n工具输出:\nline 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_args;
    // Captures the current case and seen_args by reference, so the endpoint is only good within
    // this turn of the loop.
    ak::InvokableEndpoint next = [&](const Context&, const std::string& args, const ak::ToolOptions&) {
      seen_args = args;
      return ak::ToolOutcome<std::string>{c.partial, c.err};
    };
    auto wrapped = hook->WrapInvokableToolCall(Context::Background(), next, kTool);
    ASSERT_TRUE(wrapped);
    auto out = (*wrapped)(Context::Background(), "{\"a\":1}", {});
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.output, c.want);
    // The wrapper must hand the arguments on as they came, also when the call fails.
    EXPECT_EQ(seen_args, "{\"a\":1}");

    // The rich form gets the same text as a single text part.
    ak::EnhancedInvokableEndpoint rich = [&](const Context&, const ak::ToolArgument&,
                                             const ak::ToolOptions&) {
      // An empty partial still makes one part, with empty text. It reads back as "", so the "no
      // output" row gets the short message here as well.
      return ak::ToolOutcome<ak::ToolResult>{parts({{ak::ToolPartType::Text, c.partial}}), c.err};
    };
    auto rw = hook->WrapEnhancedInvokableToolCall(Context::Background(), rich, kTool);
    ASSERT_TRUE(rw);
    auto ro = (*rw)(Context::Background(), ak::ToolArgument{"{}"}, {});
    EXPECT_TRUE(ro.ok());
    ASSERT_EQ(ro.output.parts.size(), 1u);
    EXPECT_EQ(ro.output.parts[0].type, ak::ToolPartType::Text);
    EXPECT_EQ(ro.output.parts[0].text, c.want);
  }
}

TEST(WarpErrorTest, RichPartialOutputJoinsTextParts) {
  auto hook = NewHandler(defaultErrorHandler);
  ak::EnhancedInvokableEndpoint rich = [](const Context&, const ak::ToolArgument&, const ak::ToolOptions&) {
    // Fails with output already produced. The image sits between the texts to show that it adds
    // neither its own text nor a second line feed.
    return ak::ToolOutcome<ak::ToolResult>::Err(
        Error("bad"), parts({{ak::ToolPartType::Text, "a"}, {ak::ToolPartType::Image, "img"},
                             {ak::ToolPartType::Text, "b"}}));
  };
  auto rw = hook->WrapEnhancedInvokableToolCall(Context::Background(), rich, kTool);
  auto out = (*rw)(Context::Background(), ak::ToolArgument{}, {});
  EXPECT_EQ(out.output.parts.at(0).text, "工具调用失败 'file_read'，错误信息: 'bad'\n工具输出:\na\nb");
  EXPECT_EQ(toolResultText(nullptr), "");
}

TEST(WarpErrorTest, StreamingFailuresGiveOneChunk) {
  // The null pointer becomes an empty std::function, which NewHandler replaces.
  auto hook = NewHandler(nullptr);  // default handler
  ak::StreamableEndpoint plain = [](const Context&, const std::string&, const ak::ToolOptions&)
      -> Result<ak::StreamReader<std::string>> { return Fail("down"); };
  auto w = hook->WrapStreamableToolCall(Context::Background(), plain, kTool);
  auto s = (*w)(Context::Background(), "", {});
  ASSERT_TRUE(s);
  auto first = s->Recv();
  // Recv wraps an optional in a result: the outer check rules out an error, the inner one the end
  // of the stream.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "工具调用失败 'file_read'，错误信息: 'down'");
  auto end = s->Recv();
  ASSERT_TRUE(end);
  // The read itself succeeds but holds no value, which marks the end after the single chunk.
  EXPECT_FALSE(*end);

  ak::EnhancedStreamableEndpoint rich = [](const Context&, const ak::ToolArgument&, const ak::ToolOptions&)
      -> Result<ak::StreamReader<ak::ToolResult>> { return Fail("down"); };
  auto rw = hook->WrapEnhancedStreamableToolCall(Context::Background(), rich, kTool);
  auto rs = (*rw)(Context::Background(), ak::ToolArgument{}, {});
  ASSERT_TRUE(rs);
  auto r1 = rs->Recv();
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(ak::ToolResultText(**r1), "工具调用失败 'file_read'，错误信息: 'down'");
  EXPECT_FALSE(*rs->Recv());
}

// Inside a run: a failing tool's error reaches the model as its result, and
// an interrupt raised by a tool still stops the run for the user.
TEST(WarpErrorTest, InsideAgentRun) {
  // One script serves both runs in order: the first run uses the call to broken and the reply, the
  // second starts at the call to asker. A change in how often the first run asks the model would
  // shift the second.
  auto model = std::make_shared<ScriptedModel>(std::vector<testing::ScriptStep>{
      ToolCallStep({Call("c1", "broken", "{}")}), ReplyStep("done"),
      ToolCallStep({Call("c2", "asker", "{}")})});
  auto broken = NewFuncTool("broken", [](const Context&, const std::string&) {
    return ak::ToolOutcome<std::string>::Err(Error("disk full"), "half");
  });
  auto asker = NewFuncTool("asker", [](const Context& ctx, const std::string&) {
    // An interrupt travels as an error outcome too, so only the wrapper's interrupt check keeps it
    // from becoming text.
    return ak::ToolOutcome<std::string>::Err(ak::Interrupt(ctx, ak::AnyValue::Of("allow?")));
  });
  ak::ModelAgentConfig cfg;
  cfg.name = "a";
  cfg.model = model;
  cfg.tools.tools = {broken, asker};
  cfg.hooks = {NewHandler(defaultErrorHandler)};
  auto agent = ak::NewModelAgent(Context::Background(), cfg);
  ASSERT_TRUE(agent);

  auto events = testing::CollectRun(**agent, Context::Background(), {ak::UserMessage("go")});
  // One call asks for the tool, and the next one follows its result. If the error had ended the
  // run, there would be no second call.
  ASSERT_EQ(model->Calls(), 2);
  const auto inputs = model->Inputs();
  // The messages given to the second call; the last of them must be the tool result with the error
  // and the partial output.
  const auto& second = inputs[1];
  EXPECT_EQ(second.back().role, ak::Role::Tool);
  EXPECT_EQ(second.back().content, "工具调用失败 'broken'，错误信息: 'disk full'\n工具输出:\nhalf");
  for (const auto& e : events) EXPECT_FALSE(e.event->error) << e.event->error->Message();

  events = testing::CollectRun(**agent, Context::Background(), {ak::UserMessage("ask")});
  ASSERT_FALSE(events.empty());
  const auto& last = events.back().event;
  // The run has to end in an interrupt with one point, not in a tool result that quotes the
  // question.
  ASSERT_TRUE(last->action && last->action->interrupted);
  EXPECT_EQ(last->action->interrupted->points.size(), 1u);
  ak::JoinAllTasks();
}

}  // namespace
}  // namespace vantrel::agents::middlewares::tools::warperror
