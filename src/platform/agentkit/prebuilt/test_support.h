// Helpers for this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/agent.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/prebuilt/language.h"
#include "platform/agentkit/prebuilt/simple_tool.h"
#include "platform/agentkit/tasks.h"
#include "platform/agentkit/tool.h"
#include "testing/scripted_model.h"

namespace vantrel::platform::agentkit::prebuilt_test {

using vantrel::testing::Call;
using vantrel::testing::ErrorStep;
using vantrel::testing::ReplyStep;
using vantrel::testing::ScriptedModel;
using vantrel::testing::ScriptStep;
using vantrel::testing::ToolCallStep;

// Only the name and the function vary between test tools; the description is fixed, so tests
// should tell tools apart by name.
inline Ptr<Tool> MakeTool(std::string name, SimpleToolFunc fn) {
  ToolInfo info;
  info.name = std::move(name);
  info.desc = "test tool";
  return NewSimpleTool(std::move(info), std::move(fn));
}

// The separator is added only once something is in the result: steps a and b give "a > b", one
// step gives "a", and an empty run path gives "".
inline std::string PathOf(const RawAgentEvent& ev) {
  std::string out;
  for (const RunStep& s : ev.run_path) out += (out.empty() ? "" : " > ") + s.agent_name;
  return out;
}

// "path | role: content call name args" for messages, "path | error: ...",
// "path | interrupted(n)", "path | exit", "path | break". Streams are read
// to the end, so draining leaves no writer waiting.
inline std::string Describe(RawAgentEvent& ev) {
  // The checks run in order of precedence: an error hides an action, and an action hides an
  // output, so an event carrying several of them is described by the first alone.
  std::string head = PathOf(ev) + " | ";
  if (ev.error) return head + "error: " + ev.error->Message();
  if (ev.action) {
    if (ev.action->interrupted) {
      return head + "interrupted(" + std::to_string(ev.action->interrupted->points.size()) + ")";
    }
    if (ev.action->exit) return head + "exit";
    if (ev.action->break_loop) return head + "break";
    return head + "action";
  }
  if (!ev.output) return head + "empty";
  MessageVariant& o = *ev.output;
  ChatMessage m;
  if (o.is_streaming) {
    // Reading moves the stream out of the event. A test cannot read it again afterwards, and
    // describing the same event twice gives a stream error, because an empty stream cannot be
    // merged.
    auto whole = ConcatStream(std::move(o.stream));
    if (!whole) return head + "stream error: " + whole.error().Message();
    m = std::move(*whole);
  } else {
    // Copied, so the event keeps its message for later checks. An output that does not stream must
    // have its message set.
    m = *o.message;
  }
  // Role and tool name come from the event's output, not from the merged message, so streamed and
  // whole messages get the same prefix.
  std::string who =
      o.role == Role::Tool ? "tool(" + o.tool_name + ")" : std::string(RoleName(o.role));
  std::string line = head + who + ": " + m.content;
  for (const MessageToolCall& c : m.tool_calls)
    line += " call " + c.function.name + c.function.arguments;
  return line;
}

// Both vectors grow together: lines[i] describes events[i].
struct Drained {
  std::vector<Ptr<RawAgentEvent>> events;
  std::vector<std::string> lines;
};

// Pulls until the iterator ends, so it returns only when the run is over. The streams of the kept
// events are already used up by then; check their text through the lines.
inline Drained Drain(EventIterator it) {
  Drained d;
  while (auto ev = it.Next()) {
    d.lines.push_back(Describe(**ev));
    d.events.push_back(*ev);
  }
  return d;
}

inline Ptr<Agent> MakeAgent(std::string name, Ptr<ScriptedModel> model,
                            std::vector<Ptr<Tool>> tools = {},
                            std::vector<Ptr<AgentHooks>> hooks = {}) {
  ModelAgentConfig cfg;
  cfg.name = std::move(name);
  // Reads cfg.name because the parameter was moved from on the line above.
  cfg.description = "test agent " + cfg.name;
  cfg.instruction = "be brief";
  cfg.model = std::move(model);
  cfg.tools.tools = std::move(tools);
  // Lets events that tools emit while they run appear in the agent's own event stream, where Drain
  // can record them.
  cfg.tools.emit_internal_events = true;
  cfg.hooks = std::move(hooks);
  auto a = NewModelAgent(Context{}, std::move(cfg));
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. On
  // failure the caller goes on with a null agent.
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

// Shows role and text only; tool calls in a message leave no trace here.
inline std::vector<std::string> Contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages)
    out.push_back(std::string(RoleName(m.role)) + ": " + m.content);
  return out;
}

// Keeps the process-wide language of a test from leaking into the next one
// and waits for the framework's tasks.
class PrebuiltTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetLanguage(); }
  void TearDown() override {
    // Joined before the language is restored, so that tasks the test started finish under the
    // language it set.
    JoinAllTasks();
    SetLanguage(saved_);
  }

 private:
  Language saved_ = Language::English;
};

}  // namespace vantrel::platform::agentkit::prebuilt_test
