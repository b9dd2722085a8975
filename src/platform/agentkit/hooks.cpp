/*
 * Supplies the do-nothing defaults of the agent hooks, so a subclass overrides just the steps it
 * cares about. The run and state hooks report success and leave their arguments untouched, while
 * the wrap hooks hand back the model or endpoint they were given.
 */
#include "platform/agentkit/hooks.h"

namespace vantrel::platform::agentkit {

Status AgentHooks::BeforeAgent(Context&, AgentRunContext&) { return {}; }
Status AgentHooks::AfterAgent(const Context&, const AgentState&) { return {}; }
Status AgentHooks::BeforeModelRewriteState(const Context&, AgentState&, const ModelCallContext&) { return {}; }
Status AgentHooks::AfterModelRewriteState(const Context&, AgentState&, const ModelCallContext&) { return {}; }
// Passing the model through adds no layer to the chain. An override that returns its own wrapper
// has to forward to this model itself, or the layers inside it are never reached.
Result<Ptr<ToolChatModel>> AgentHooks::WrapModel(const Context&, Ptr<ToolChatModel> model) { return model; }
Result<InvokableEndpoint> AgentHooks::WrapInvokableToolCall(const Context&, InvokableEndpoint next,
                                                            const ToolContext&) {
  return next;
}
Result<StreamableEndpoint> AgentHooks::WrapStreamableToolCall(const Context&, StreamableEndpoint next,
                                                              const ToolContext&) {
  return next;
}
Result<EnhancedInvokableEndpoint> AgentHooks::WrapEnhancedInvokableToolCall(const Context&,
                                                                            EnhancedInvokableEndpoint next,
                                                                            const ToolContext&) {
  return next;
}
Result<EnhancedStreamableEndpoint> AgentHooks::WrapEnhancedStreamableToolCall(
    const Context&, EnhancedStreamableEndpoint next, const ToolContext&) {
  return next;
}

}  // namespace vantrel::platform::agentkit
