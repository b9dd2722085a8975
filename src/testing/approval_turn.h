// A model and a tool for turns that stop at an approval: the model asks for
// the tool with the turn's own question, the tool stops the run until it is
// answered, and the model's last reply names the turn and the tool's result.
// Every call depends only on its input, so turns of one agent may run at the
// same time and each tells which state it was resumed from.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/model.h"
#include "platform/agentkit/tool.h"

namespace vantrel::testing {

namespace ak = vantrel::platform::agentkit;

// The last user message is the turn's question q. Without a tool result after
// it: a call of "guarded" with {"turn": q} (id "call_<q>"); with one: the
// answer "done <q>: <result>".
class TurnModel final : public ak::ToolChatModel {
 public:
  Result<ak::ChatMessage> Generate(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                   const ak::ModelCallOptions& opts = {}) override;
  // The same reply in chunks.
  Result<ak::ChatStream> Stream(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                const ak::ModelCallOptions& opts = {}) override;
  Result<std::shared_ptr<ak::ToolChatModel>> WithTools(
      std::vector<ak::ToolInfo> tools) const override;
  std::string GetType() const override { return "Turn"; }
};

// "guarded": the first run of a call stops the run with the info
// "approve <arguments>?"; a re-run that is answered with the integer 1 gives
// "ran <arguments>", any other answer "rejected <arguments>".
class ApprovalTool final : public ak::InvokableTool {
 public:
  Result<ak::Ptr<ak::ToolInfo>> Info(const Context& ctx) override;
  ak::ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                            const ak::ToolOptions& opts) override;
  std::atomic<int> asked{0}, ran{0};

 private:
  ak::Ptr<ak::ToolInfo> info_ = [] {
    auto i = std::make_shared<ak::ToolInfo>();
    i->name = "guarded";
    i->desc = "runs after approval";
    return i;
  }();
};

}  // namespace vantrel::testing
