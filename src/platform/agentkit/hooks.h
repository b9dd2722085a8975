// Hooks: code that runs at the start and end of a run and around each model
// and tool call of a ModelAgent. In a chain the first hook is the outermost.
// Shared hooks must be thread-safe: tool calls of one reply run in parallel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

// The conversation of a run, without the instruction. Rewrites persist.
struct AgentState {
  std::vector<ChatMessage> messages;
};

// Built fresh for every run (and every resume): hooks may edit both.
struct AgentRunContext {
  std::string instruction;
  std::vector<Ptr<Tool>> tools;
  bool resuming = false;
};

struct ModelCallContext {
  std::string agent_name;
  std::vector<ToolInfo> tools;  // the tools bound for this call
  int iteration = 0;            // 1 for the first model call of the run
};

class AgentHooks {
 public:
  virtual ~AgentHooks() = default;
  // May derive ctx (values seen by the whole run) and edit the run context.
  virtual Status BeforeAgent(Context& ctx, AgentRunContext& run);
  // After the final answer (a reply without tool calls).
  virtual Status AfterAgent(const Context& ctx, const AgentState& state);
  virtual Status BeforeModelRewriteState(const Context& ctx, AgentState& state, const ModelCallContext& mc);
  // The reply is the last message; edits happen before any tool runs.
  virtual Status AfterModelRewriteState(const Context& ctx, AgentState& state, const ModelCallContext& mc);
  virtual Result<Ptr<ToolChatModel>> WrapModel(const Context& ctx, Ptr<ToolChatModel> model);
  virtual Result<InvokableEndpoint> WrapInvokableToolCall(const Context& ctx, InvokableEndpoint next,
                                                          const ToolContext& tc);
  virtual Result<StreamableEndpoint> WrapStreamableToolCall(const Context& ctx, StreamableEndpoint next,
                                                            const ToolContext& tc);
  virtual Result<EnhancedInvokableEndpoint> WrapEnhancedInvokableToolCall(
      const Context& ctx, EnhancedInvokableEndpoint next, const ToolContext& tc);
  virtual Result<EnhancedStreamableEndpoint> WrapEnhancedStreamableToolCall(
      const Context& ctx, EnhancedStreamableEndpoint next, const ToolContext& tc);
};
using BaseAgentHooks = AgentHooks;

// A lighter hook record, applied inside the AgentHooks chain.
struct ModelCallHooks {
  std::string additional_instruction;  // appended to the instruction ("\n\n" between)
  std::vector<Ptr<Tool>> additional_tools;
  // Sees this call's input (system message first); changes are not kept.
  std::function<Status(const Context&, AgentState& call)> before_model;
  // Sees the state with the reply last; changes are kept.
  std::function<Status(const Context&, AgentState&)> after_model;
  ToolCallWrapper wrap_tool_call;
};

}  // namespace vantrel::platform::agentkit
