// Internal: what the agent puts into each tool call's context. Not part of
// the public API; use the functions of interrupt.h, agent.h and tool.h.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "platform/agentkit/agent.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit::detail {

struct InterruptSignal {
  AnyValue info;
  bool has_state = false;
  AnyValue state;
  std::vector<InterruptPoint> children;
};

struct TurnFlags {
  std::atomic<bool> exit{false};
  std::atomic<bool> break_loop{false};
};

struct ToolCallScope {
  std::string call_id;
  std::string tool_name;
  std::string agent_name;       // the agent running the call
  bool enable_streaming = false;  // the agent's run streams
  // Pushes an event into the agent's run (prefixing its run path); empty when
  // internal events are off.
  std::function<bool(Ptr<RawAgentEvent>)> emit;
  std::shared_ptr<TurnFlags> flags;

  // Resume data of a re-run call.
  bool was_interrupted = false;
  bool has_state = false;
  AnyValue state;
  std::string point_id;
  AnyValue previous_info;
  Ptr<const ResumeTargets> targets;

  std::mutex mu;
  std::optional<InterruptSignal> signal;  // filled by Interrupt*
};

extern const ContextKey<std::shared_ptr<ToolCallScope>> kToolCallScopeKey;

inline ToolCallScope* ScopeOf(const Context& ctx) {
  auto p = ctx.Value(kToolCallScopeKey);
  return p ? p->get() : nullptr;
}

// A fresh UUID text.
std::string NewUUID();

}  // namespace vantrel::platform::agentkit::detail
