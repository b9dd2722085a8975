// A hook that repairs the conversation before each model call: an assistant
// tool call that never got a tool message (a turn cut off by cancellation or
// a crash, an edited history) gets a placeholder result, since providers
// reject a call without its result.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/message.h"

namespace vantrel::platform::agentkit {

struct ToolCallPatcherConfig {
  // The tool message for an unanswered call; empty: a built-in notice in the
  // current language.
  std::function<Result<ChatMessage>(const Context&, const MessageToolCall&)> patched_message;
};

Ptr<AgentHooks> NewToolCallPatcher(ToolCallPatcherConfig config = {});

}  // namespace vantrel::platform::agentkit
