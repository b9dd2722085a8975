// Turns the agent framework's raw events into run events and dispatches them.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "qlevent/event.h"

namespace vantrel::engine {

namespace ak = platform::agentkit;

// The member (sub-agent) call that produced a raw event.
struct MemberScope {
  std::string CallID;
  std::string ToolName;
  std::string Name;
};

// Converts one raw event into zero or more events, each dispatched in order.
// Fails with a callback error or a failure to merge tool-call fragments.
Status ProcessAgentEvent(const Context& ctx, const ak::Ptr<ak::RawAgentEvent>& raw);

// Marks a raw event as produced inside a member call. The mark lives until the
// event is processed or the event object is gone, whichever comes first.
void RegisterAgentEventScope(const ak::Ptr<ak::RawAgentEvent>& raw, const std::string& call_id,
                             const std::string& tool_name, const std::string& member_name);
// Number of scope marks held, for tests.
size_t AgentEventScopeCount();

// "content"/"result"/"output"/"text" of a JSON object result, else the text.
std::string NormalizeToolResultContent(const std::string& text);

}  // namespace vantrel::engine
