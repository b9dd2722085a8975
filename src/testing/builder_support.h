// Test helpers for agents assembled from hooks: a tool from a lambda and a
// runner that collects a run's events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/agent.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"

namespace vantrel::testing {

namespace ak = vantrel::platform::agentkit;

class FuncTool final : public ak::InvokableTool {
 public:
  using Fn = std::function<ak::ToolOutcome<std::string>(const Context&, const std::string&)>;
  FuncTool(std::string name, Fn fn) : info_(std::make_shared<ak::ToolInfo>()), fn_(std::move(fn)) {
    info_->name = std::move(name);
    info_->desc = "test tool";
  }
  Result<ak::Ptr<ak::ToolInfo>> Info(const Context&) override { return info_; }
  ak::ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                            const ak::ToolOptions&) override {
    return fn_(ctx, args);
  }

 private:
  ak::Ptr<ak::ToolInfo> info_;
  Fn fn_;
};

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
