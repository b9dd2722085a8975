/*
 * Builds the event objects agents emit and the pipe that carries them from producer to consumer.
 * NewEventPipe makes one EventQueue and hands it to both ends: the generator appends under the
 * queue's mutex, the iterator waits on its condition variable. Either side can end the flow:
 * closed, set by the producer, still lets queued events drain, while detached, set when the
 * iterator's handle dies, drops them. The tool-call helpers at the end reach the calling run
 * through the scope held in the context.
 */
#include "platform/agentkit/agent.h"

#include <uuid/uuid.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/agentkit/scope.h"

namespace vantrel::platform::agentkit {

// The atomic counter gives events built on different threads distinct uids, starting at 1.
uint64_t NextEventUid() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Ptr<RawAgentEvent> MessageEvent(std::string agent_name, ChatMessage message) {
  auto ev = std::make_shared<RawAgentEvent>();
  ev->agent_name = agent_name;
  // The name is moved only here, after its copy into agent_name; swapping the two lines would
  // leave that field moved-from.
  ev->run_path.push_back(RunStep{std::move(agent_name)});
  MessageVariant mv;
  // role and tool_name must be read before message is moved into the variant below.
  mv.role = message.role;
  mv.tool_name = message.tool_name;
  mv.message = std::move(message);
  ev->output = std::move(mv);
  return ev;
}

Ptr<RawAgentEvent> StreamEvent(std::string agent_name, ChatStream stream, Role role, std::string tool_name) {
  auto ev = std::make_shared<RawAgentEvent>();
  ev->agent_name = agent_name;
  ev->run_path.push_back(RunStep{std::move(agent_name)});
  MessageVariant mv;
  mv.is_streaming = true;
  mv.stream = std::move(stream);
  mv.role = role;
  mv.tool_name = std::move(tool_name);
  ev->output = std::move(mv);
  return ev;
}

Ptr<RawAgentEvent> ErrorEvent(std::string agent_name, Error error) {
  auto ev = std::make_shared<RawAgentEvent>();
  ev->agent_name = agent_name;
  ev->run_path.push_back(RunStep{std::move(agent_name)});
  ev->error = std::move(error);
  return ev;
}

Ptr<RawAgentEvent> ActionEvent(std::string agent_name, AgentAction action) {
  auto ev = std::make_shared<RawAgentEvent>();
  ev->agent_name = agent_name;
  ev->run_path.push_back(RunStep{std::move(agent_name)});
  ev->action = std::move(action);
  return ev;
}

namespace detail {

struct EventQueue final : EventSource {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Ptr<RawAgentEvent>> items;
  bool closed = false;
  bool detached = false;

  std::optional<Ptr<RawAgentEvent>> Next() override {
    std::unique_lock lock(mu);
    // The predicate is rechecked under the lock, so a Close or Send that came before the wait is
    // not missed.
    cv.wait(lock, [&] { return closed || !items.empty(); });
    // Empty after the wait means closed. Two Sends and then Close give two events and then
    // nullopt.
    if (items.empty()) return std::nullopt;
    auto ev = std::move(items.front());
    items.pop_front();
    return ev;
  }
};

// The iterator's handle; its destruction detaches the queue.
struct QueueHandle final : EventSource {
  // A separate object from the queue because generators own the queue too: the queue's own
  // destructor would not run when just the iterator goes away.
  explicit QueueHandle(std::shared_ptr<EventQueue> q) : q(std::move(q)) {}
  ~QueueHandle() override {
    std::lock_guard lock(q->mu);
    q->detached = true;
    q->items.clear();
  }
  std::optional<Ptr<RawAgentEvent>> Next() override { return q->Next(); }
  std::shared_ptr<EventQueue> q;
};

struct FunctionSource final : EventSource {
  explicit FunctionSource(std::function<std::optional<Ptr<RawAgentEvent>>()> fn) : fn(std::move(fn)) {}
  std::optional<Ptr<RawAgentEvent>> Next() override {
    if (done) return std::nullopt;
    auto ev = fn();
    if (!ev) {
      // After the first nullopt fn is not called again; resetting it also releases whatever it
      // captured.
      done = true;
      fn = nullptr;
    }
    return ev;
  }
  std::function<std::optional<Ptr<RawAgentEvent>>()> fn;
  bool done = false;
};

const ContextKey<std::shared_ptr<ToolCallScope>> kToolCallScopeKey{"agentkit tool call scope"};

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text plus the terminating NUL.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf);
}

}  // namespace detail

EventIterator::~EventIterator() = default;

EventIterator EventIterator::FromFunction(std::function<std::optional<Ptr<RawAgentEvent>>()> fn) {
  return EventIterator(std::make_shared<detail::FunctionSource>(std::move(fn)));
}

bool EventGenerator::Send(Ptr<RawAgentEvent> event) const {
  if (!q_ || !event) return false;
  std::lock_guard lock(q_->mu);
  if (q_->closed || q_->detached) return false;
  q_->items.push_back(std::move(event));
  q_->cv.notify_all();
  return true;
}

void EventGenerator::Close() const {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->closed = true;
  q_->cv.notify_all();
}

bool EventGenerator::Detached() const {
  // A generator without a queue counts as detached, so a producer polling this stops.
  if (!q_) return true;
  std::lock_guard lock(q_->mu);
  return q_->detached;
}

std::pair<EventIterator, EventGenerator> NewEventPipe() {
  auto q = std::make_shared<detail::EventQueue>();
  EventGenerator gen;
  gen.q_ = q;
  return {EventIterator(std::make_shared<detail::QueueHandle>(q)), std::move(gen)};
}

bool EmitInternalEvent(const Context& tool_ctx, Ptr<RawAgentEvent> event) {
  auto* scope = detail::ScopeOf(tool_ctx);
  if (!scope || !scope->emit || !event) return false;
  return scope->emit(std::move(event));
}

std::string GetToolCallID(const Context& ctx) {
  auto* scope = detail::ScopeOf(ctx);
  return scope ? scope->call_id : std::string();
}

}  // namespace vantrel::platform::agentkit
