// Test helpers for agents assembled from hooks: a tool from a lambda and a
// runner that collects a run's events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/agent.h"
#include "platform/agentkit/prebuilt/simple_tool.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"

namespace vantrel::testing {

namespace ak = vantrel::platform::agentkit;

// A tool named name, described as "test tool", that runs fn.
inline ak::Ptr<ak::InvokableTool> NewFuncTool(std::string name, ak::SimpleToolFunc fn) {
  ak::ToolInfo info;
  info.name = std::move(name);
  info.desc = "test tool";
  return ak::NewSimpleTool(std::move(info), std::move(fn));
}

// Every event of the run; streamed messages are read to their end and kept
// as whole messages in `message`.
struct CollectedEvent {
  ak::Ptr<ak::RawAgentEvent> event;
  std::optional<ak::ChatMessage> message;
};

inline std::vector<CollectedEvent> CollectRun(ak::RunnableAgent& agent, const Context& ctx,
                                              std::vector<ak::ChatMessage> input, bool streaming = false) {
  std::vector<CollectedEvent> out;
  auto it = agent.Run(ctx, ak::AgentInput{std::move(input), streaming});
  while (auto ev = it.Next()) {
    CollectedEvent c{*ev, std::nullopt};
    if ((*ev)->output) {
      auto& mv = *(*ev)->output;
      if (mv.is_streaming) {
        auto m = ak::ConcatStream(std::move(mv.stream));
        if (m) c.message = *m;
      } else if (mv.message) {
        c.message = *mv.message;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vantrel::testing
