/*
 * Builds contexts as constant nodes that point at their parents, with cancellation kept apart in a
 * CancelState that several nodes may share. A value node reuses its parent's state, while a
 * cancelable one gets a new state linked to the parent's by a stop callback, so cancellation runs
 * down the tree and not up. Cancel functions, parents and the deadline thread meet in
 * CancelState::Cancel, and the first reason stored there is the one Err() reports.
 */
#include "common/context.h"
#include "common/thread_name.h"

#include <atomic>
#include <map>
#include <thread>

namespace vantrel {

namespace detail {

struct CancelState {
  std::stop_source source;
  std::atomic<const ErrorKind*> reason{nullptr};
  // Set before the state is shared and not changed afterwards, so Deadline() reads it without a
  // lock.
  std::optional<SteadyTime> deadline;
  // Declared last so it is unregistered before the rest goes away.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  // The exchange succeeds once, so later callers leave the first reason in place. The reason must
  // be stored before the stop request, because request_stop() runs the callbacks and a child's
  // callback reads it.
  void Cancel(const ErrorKind* why) {
    const ErrorKind* expected = nullptr;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancelable ancestor (or self)
  // Null in nodes that carry no value; lookup() passes over them, since the address of a key is
  // never null.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: threads may still use it
    return *timer;
  }

  void Add(SteadyTime at, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] {
      SetThreadName("~deadlines");
      loop();
    });
    timers_.emplace(at, std::move(state));
    // The new entry may be due before the one being waited for, so the loop has to wake and look
    // at the first entry again.
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      timers_.erase(first);
      if (state) {
        // Cancel runs stop callbacks on this thread, and one that creates a context with a
        // deadline would block in Add() if mu_ were still held.
        lock.unlock();
        state->Cancel(&kDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<CancelState>> timers_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

Error CanceledError() { return Error(kCanceled, "context canceled"); }
Error DeadlineExceededError() { return Error(kDeadlineExceeded, "context deadline exceeded"); }

bool Context::Done() const {
  return node_ && node_->cancel && node_->cancel->reason.load() != nullptr;
}

std::optional<Error> Context::Err() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  const ErrorKind* why = node_->cancel->reason.load();
  if (why == nullptr) return std::nullopt;
  return why == &kDeadlineExceeded ? DeadlineExceededError() : CanceledError();
}

Status Context::Check() const {
  if (auto err = Err()) return Fail(std::move(*err));
  return {};
}

std::stop_token Context::StopToken() const {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->source.get_token();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = StopToken();
  // The predicate stays false, so a spurious wakeup doesn't end the sleep; only the time or a stop
  // request does.
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

const void* Context::lookup(const void* key) const {
  // The nearest node wins, so setting a key again hides the older value from the new context and
  // its descendants.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::withValue(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = node_;
  node->cancel = node_ ? node_->cancel : nullptr;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> Context::newCancelable(const Context& parent,
                                                      std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<detail::CancelState>();
  auto parent_deadline = parent.Deadline();
  // The earlier deadline holds: asking for 10 s under a parent with 5 s left gives 5 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;

  if (parent.node_ && parent.node_->cancel) {
    auto parent_state = parent.node_->cancel;
    detail::CancelState* self = state.get();
    // With a parent already canceled the callback runs right here, so its reason is stored before
    // the deadline check below. The callback holds self as a raw pointer because a shared one,
    // stored inside the state itself, would keep it from being freed.
    state->parent_link.emplace(parent_state->source.get_token(), [self, parent_state] {
      self->Cancel(parent_state->reason.load());
    });
  }
  if (deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      state->Cancel(&kDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Instance().Add(*deadline, state);
    }
  }

  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  std::weak_ptr<detail::CancelState> weak = state;
  // Holding the state weakly means a kept cancel function doesn't keep it alive, and calling it
  // late does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(&kCanceled);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::newCancelable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return Context::newCancelable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->cancel = nullptr;
  return Context(std::move(node));
}

}  // namespace vantrel
