// Agents and their events. Run returns an EventIterator at once; the agent
// works in tasks of its own and pushes RawAgentEvents (messages whole or
// streamed, actions, errors) until it closes the iterator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit {

// One agent on the path from the top agent to the one that produced an event.
struct RunStep {
  std::string agent_name;
  bool operator==(const RunStep&) const = default;
};

// A message output: a whole message or a stream of chunks (one of the two).
struct MessageVariant {
  bool is_streaming = false;
  std::optional<ChatMessage> message;
  ChatStream stream;
  Role role = Role::Unset;
  std::string tool_name;  // for tool results
};

struct InterruptInfo {
  std::vector<InterruptPoint> points;  // pre-order, call order
  json state;                          // the agent's state tree, for the checkpoint
};

struct AgentAction {
  bool exit = false;
  std::optional<InterruptInfo> interrupted;
  std::string transfer_to;
  bool break_loop = false;
};

uint64_t NextEventUid();

// Shared by pointer: a wrapper may forward the same object, and its owner may
// replace the stream (e.g. with one copy of it).
struct RawAgentEvent {
  const uint64_t uid = NextEventUid();
  std::string agent_name;
  std::vector<RunStep> run_path;
  std::optional<MessageVariant> output;
  std::optional<AgentAction> action;
  std::optional<Error> error;
};

Ptr<RawAgentEvent> MessageEvent(std::string agent_name, ChatMessage message);
Ptr<RawAgentEvent> StreamEvent(std::string agent_name, ChatStream stream, Role role,
                               std::string tool_name = {});
Ptr<RawAgentEvent> ErrorEvent(std::string agent_name, Error error);
Ptr<RawAgentEvent> ActionEvent(std::string agent_name, AgentAction action);

namespace detail {
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual std::optional<Ptr<RawAgentEvent>> Next() = 0;
};
struct EventQueue;
}  // namespace detail

// The pull side. Next blocks until an event or the end (nullopt: closed and
// drained). Dropping the iterator detaches it: the producer's Send returns
// false and the agent stops at its next step.
class EventIterator {
 public:
  EventIterator() = default;
  explicit EventIterator(std::shared_ptr<detail::EventSource> src) : src_(std::move(src)) {}
  EventIterator(EventIterator&&) noexcept = default;
  EventIterator& operator=(EventIterator&&) noexcept = default;
  EventIterator(const EventIterator&) = delete;
  EventIterator& operator=(const EventIterator&) = delete;
  ~EventIterator();

  std::optional<Ptr<RawAgentEvent>> Next() { return src_ ? src_->Next() : std::nullopt; }

  // An iterator pulling from fn (called in the consumer's thread).
  static EventIterator FromFunction(std::function<std::optional<Ptr<RawAgentEvent>>()> fn);

 private:
  std::shared_ptr<detail::EventSource> src_;
};

// The push side: thread-safe and unbounded; copies share one queue.
class EventGenerator {
 public:
  EventGenerator() = default;
  // False when the iterator is gone (or the generator closed).
  bool Send(Ptr<RawAgentEvent> event) const;
  void Close() const;
  bool Detached() const;

 private:
  friend std::pair<EventIterator, EventGenerator> NewEventPipe();
  std::shared_ptr<detail::EventQueue> q_;
};

std::pair<EventIterator, EventGenerator> NewEventPipe();

// Interrupt id → value handed back to the interrupted calls.
using ResumeTargets = std::map<std::string, AnyValue>;

struct ResumeInfo {
  json state;  // what the agent put into its interrupt event
  Ptr<const ResumeTargets> targets;
};

struct AgentInput {
  std::vector<ChatMessage> messages;
  bool enable_streaming = false;
};

struct RunOptions {
  std::optional<ResumeInfo> resume;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Name(const Context& ctx) const = 0;
  virtual std::string Description(const Context& ctx) const = 0;
  virtual EventIterator Run(const Context& ctx, AgentInput input, RunOptions options = {}) = 0;
};
using RunnableAgent = Agent;

// From inside a tool call: prefixes the calling agent's run path onto the
// event (the same object) and pushes it into the calling run. False when that
// run has internal events off, or ctx is not a tool call's context.
bool EmitInternalEvent(const Context& tool_ctx, Ptr<RawAgentEvent> event);

}  // namespace vantrel::platform::agentkit
