// Helpers shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/agent.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/agentkit/tasks.h"
#include "platform/agentkit/tool.h"
#include "testing/scripted_model.h"

namespace vantrel::platform::agentkit::test {

using vantrel::testing::ScriptedModel;
using vantrel::testing::ScriptStep;

// A plain tool from a lambda.
class LambdaTool final : public InvokableTool {
 public:
  using Fn = std::function<ToolOutcome<std::string>(const Context&, const std::string&)>;
  // The record is built once and shared, so marks a caller adds to its extra map are seen by later
  // Info calls. params stays unset, meaning the tool declares no input.
  LambdaTool(std::string name, Fn fn) : info_(std::make_shared<ToolInfo>()), fn_(std::move(fn)) {
    info_->name = std::move(name);
    info_->desc = "test tool";
  }
  Result<Ptr<ToolInfo>> Info(const Context&) override { return info_; }
  ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args, const ToolOptions&) override {
    return fn_(ctx, args);
  }

 private:
  Ptr<ToolInfo> info_;
  Fn fn_;
};

// The name is copied into both the tool and its lambda. Echo("a") run with {} answers a:{}, so a
// test can tell which tool ran and with what raw arguments.
inline Ptr<Tool> Echo(std::string name) {
  return std::make_shared<LambdaTool>(name, [name](const Context&, const std::string& args) {
    return ToolOutcome<std::string>::Ok(name + ":" + args);
  });
}

// One line per event: "assistant: text", "assistant[stream]: text",
// "tool(name): text", "interrupted(n)", "exit", "break", "error: text".
inline std::string Describe(const Ptr<RawAgentEvent>& ev) {
  // The order decides what is shown: an error hides any action or output in the same event, and an
  // action hides the output.
  if (ev->error) return "error: " + ev->error->Message();
  if (ev->action) {
    if (ev->action->interrupted) return "interrupted(" + std::to_string(ev->action->interrupted->points.size()) + ")";
    if (ev->action->exit) return "exit";
    if (ev->action->break_loop) return "break";
    return "action";
  }
  if (ev->output) {
    auto& o = *ev->output;
    std::string who = o.role == Role::Tool ? "tool(" + o.tool_name + ")" : std::string(RoleName(o.role));
    if (o.is_streaming) {
      // Reading the stream to its end uses it up, so a streaming event can be described only once.
      auto whole = ConcatStream(std::move(o.stream));
      if (!whole) return who + "[stream]: error " + whole.error().Message();
      std::string calls;
      for (auto& c : whole->tool_calls) calls += " call " + c.function.name + c.function.arguments;
      return who + "[stream]: " + whole->content + calls;
    }
    std::string calls;
    // Calls follow the text without a separator of their own: content "hi" and a call of f with {}
    // gives "assistant: hi call f{}".
    for (auto& c : o.message->tool_calls) calls += " call " + c.function.name + c.function.arguments;
    return who + ": " + o.message->content + calls;
  }
  return "empty";
}

struct Drained {
  std::vector<Ptr<RawAgentEvent>> events;
  std::vector<std::string> lines;
  // Needs at least one drained event, since back() on an empty vector is undefined.
  const Ptr<RawAgentEvent>& last() const { return events.back(); }
};

// Runs the iterator until Next() yields nothing, keeping lines[i] as the description of events[i].
// Describe has already consumed the streams of the stored events, so tests should check streamed
// text through lines.
inline Drained Drain(EventIterator it) {
  Drained d;
  while (auto ev = it.Next()) {
    d.lines.push_back(Describe(*ev));
    d.events.push_back(*ev);
  }
  return d;
}

inline Ptr<Agent> MakeAgent(Ptr<ScriptedModel> model, std::vector<Ptr<Tool>> tools, std::string name = "helper",
                            std::function<void(ModelAgentConfig&)> edit = nullptr) {
  ModelAgentConfig cfg;
  cfg.name = std::move(name);
  cfg.description = "test agent";
  cfg.instruction = "be brief";
  cfg.model = std::move(model);
  cfg.tools.tools = std::move(tools);
  // Runs after the defaults are filled in, so a test can override any of them, including the model
  // and tools.
  if (edit) edit(cfg);
  auto a = NewModelAgent(Context{}, std::move(cfg));
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  return *a;
}

// Waits for the framework's own tasks after each test, so none outlives it.
class AgentTest : public ::testing::Test {
 protected:
  // Blocks until the running set is empty, so a task that never ends hangs the test here. A
  // derived fixture with its own TearDown must still call this one. Fixture members are still
  // alive at this point, but locals of the test body are already gone.
  void TearDown() override { JoinAllTasks(); }
};

}  // namespace vantrel::platform::agentkit::test
