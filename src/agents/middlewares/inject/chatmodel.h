// A chat model wrapper that gives every call a short background note (local
// time, operating system, working folder) as one extra user message at the
// end. The agent's own messages, state and history never hold the note.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"

namespace vantrel::agents::middlewares::inject {

namespace ak = platform::agentkit;

// The wrapper. Since it stands between the framework and the model, it
// reports each call to the callback handlers itself unless the wrapped model
// already does.
std::shared_ptr<ak::ToolChatModel> New(std::shared_ptr<ak::ToolChatModel> model);

// The note, made afresh for each call.
std::string buildDynamicContext();

// The messages followed by the note as a user message; the input is unchanged.
std::vector<ak::ChatMessage> injectDynamicContext(const std::vector<ak::ChatMessage>& messages);

}  // namespace vantrel::agents::middlewares::inject
