// ModelAgent: the ReAct loop. Each step calls the model; a reply with tool
// calls runs them (in parallel, one task each), appends the tool messages and
// calls the model again; a reply without calls ends the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/hooks.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/model.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

struct ToolsConfig {
  std::vector<Ptr<Tool>> tools;
  // Answers a call of a tool that does not exist; empty: the run ends with
  // "tool %s not found".
  std::function<Result<std::string>(const Context&, const std::string& name, const std::string& args)>
      unknown_tools_handler;
  // Applied inside the hooks, first outermost.
  std::vector<ToolCallWrapper> wrappers;
  // Events of agents run inside tools (EmitInternalEvent) join this run.
  bool emit_internal_events = false;
};

struct RetryContext {
  int attempt = 0;  // 1 = after the first failure
  const std::vector<ChatMessage>* input = nullptr;
  const ModelCallOptions* options = nullptr;
  const ChatMessage* output = nullptr;
  const Error* error = nullptr;
};

// How the stream of a streamed model call that failed ends, for those who
// show it: marked kRetriedCall when the call is tried again (what it showed is
// void, superseded by the next try's stream), kFailedCall when it is the
// call's last try (the run's own error event reports the failure). The
// error's text is the call's.
inline constexpr ErrorKind kRetriedCall{"model call retried"};
inline constexpr ErrorKind kFailedCall{"model call failed"};

struct ModelRetryPolicy {
  int max_retries = 0;
  // A reason to retry, or nullopt to give up.
  std::function<std::optional<std::string>(const Context&, const RetryContext&)> decide;
  // Wait before retry n (1-based); empty: 1 s, 2 s, 4 s, ... at most 8 s.
  std::function<std::chrono::milliseconds(int)> backoff;
};

inline constexpr int kDefaultMaxIterations = 20;

struct ModelAgentConfig {
  std::string name;
  std::string description;
  std::string instruction;
  Ptr<ToolChatModel> model;
  ToolsConfig tools;
  int max_iterations = 0;  // 0 or less: kDefaultMaxIterations
  std::vector<Ptr<AgentHooks>> hooks;
  std::vector<ModelCallHooks> model_call_hooks;
  std::optional<ModelRetryPolicy> retry;
};

// Fails with "agent name is required" or "model is required".
Result<Ptr<Agent>> NewModelAgent(const Context& ctx, ModelAgentConfig config);

// From a tool: end the run with an exit action once this turn's calls are done.
void RequestExit(const Context& tool_ctx);
// From a tool: end the run with a break-loop action (a loop agent stops).
void RequestBreakLoop(const Context& tool_ctx);

}  // namespace vantrel::platform::agentkit
