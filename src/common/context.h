// Context: a cancellation tree with deadlines and typed values, shared by every
// run, request and background task. Copying a Context is cheap (one shared
// pointer); children never outlive the effect of their parents' cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace vantrel {

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// A typed key: the key's address is its identity.
//   inline const ContextKey<std::string> kSessionIDKey{"session id"};
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context() = default;
  static Context Background() { return {}; }

  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded"
  // (kDeadlineExceeded) once done; nullopt before.
  std::optional<Error> Err() const;
  // Err() as a Status, for TRY(ctx.Check()).
  Status Check() const;
  // Stops when the context is done; usable with stop_callback and
  // condition_variable_any::wait.
  std::stop_token StopToken() const;
  std::optional<SteadyTime> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return withValue(&key, std::make_shared<const T>(std::move(value)));
  }

  // Sleeps for d or until the context is done; false when cut short.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Waits on cv until pred holds or the context is done; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);

  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const void* lookup(const void* key) const;
  Context withValue(const void* key, std::shared_ptr<const void> value) const;
  static std::pair<Context, CancelFunc> newCancelable(const Context& parent,
                                                      std::optional<SteadyTime> deadline);

  std::shared_ptr<const detail::ContextNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Keeps the parent's values but not its cancellation or deadline.
Context WithoutCancel(const Context& parent);

// The errors Err() reports, for comparisons in tests and callers.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace vantrel
