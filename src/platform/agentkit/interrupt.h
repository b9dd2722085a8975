// Interrupts: a tool stops the run to ask the user something and is called
// again on resume. A tool raises by returning the Error that Interrupt()
// gives; the agent turns it into an InterruptPoint of the run's interrupt
// event. On resume the call is run again with the same context values and can
// learn that it was interrupted and whether it is a target with a value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit {

// One step of an interrupt's address: "agent:coder" or "tool:call_7".
struct AddressSegment {
  std::string kind;  // "agent" or "tool"
  std::string id;    // the agent's name or the tool call's id
  bool operator==(const AddressSegment&) const = default;
};
// "agent:coordinator/tool:call_1/agent:coder/tool:call_7".
std::string FormatAddress(const std::vector<AddressSegment>& address);

struct InterruptPoint {
  std::string id;  // a UUID, kept while the call stays interrupted
  std::vector<AddressSegment> address;
  AnyValue info;  // a text, an ask record, or empty (an agent-tool parent)
  bool is_root_cause = false;
  std::string parent_id;  // "" for a top-level point
};

// JSON form for checkpoints; the info goes through EncodeValue, so its type
// must be registered (built-in types are).
Result<json> EncodeInterruptPoint(const InterruptPoint& point);
Result<InterruptPoint> DecodeInterruptPoint(const json& j);
Result<json> EncodeInterruptPoints(const std::vector<InterruptPoint>& points);
Result<std::vector<InterruptPoint>> DecodeInterruptPoints(const json& j);

// The signal a tool returns to interrupt the run. Outside a tool call (no
// scope in ctx) it is an ordinary failure with the info's text.
Error Interrupt(const Context& tool_ctx, AnyValue info);
// The same, keeping a state that the re-run call gets from GetInterruptState.
Error StatefulInterrupt(const Context& tool_ctx, AnyValue info, AnyValue state);
// For tools that run something that interrupted in turn (an agent used as a
// tool): the children become points under this call's point.
Error CompositeInterrupt(const Context& tool_ctx, AnyValue info, AnyValue state,
                         std::vector<InterruptPoint> children);
// True for the signal (also when wrapped).
bool IsInterruptSignal(const Error& error);

struct InterruptState {
  bool was_interrupted = false;  // this call is a re-run of an interrupted call
  bool has_state = false;
  AnyValue state;
};
InterruptState GetInterruptState(const Context& tool_ctx);

template <class T>
struct ResumeContext {
  bool is_target = false;  // the resume targets name this call's point
  bool has_data = false;   // the target value is a T
  T data{};
};

namespace detail {
struct ResumeLookup {
  bool is_target = false;
  const AnyValue* value = nullptr;
};
ResumeLookup LookupResume(const Context& tool_ctx);
}  // namespace detail

template <class T>
ResumeContext<T> GetResumeContext(const Context& tool_ctx) {
  ResumeContext<T> out;
  auto r = detail::LookupResume(tool_ctx);
  out.is_target = r.is_target;
  if (r.is_target && r.value) {
    if (const T* p = r.value->template Get<T>()) {
      out.has_data = true;
      out.data = *p;
    }
  }
  return out;
}

}  // namespace vantrel::platform::agentkit
