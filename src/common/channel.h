// A bounded multi-producer multi-consumer queue with close, in the manner of a
// buffered channel. Send blocks while full; Recv blocks while empty; after
// Close, Send fails and Recv drains what is left, then reports the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace vantrel {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed (the value is dropped).
  bool Send(T value) { return Send(Context::Background(), std::move(value)); }
  // False when the channel is closed or ctx is done first.
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    bool ready = ctx.Wait(not_full_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (!ready || closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // nullopt once closed and drained.
  std::optional<T> Recv() { return Recv(Context::Background()); }
  // nullopt once closed and drained, or when ctx is done first.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    bool ready = ctx.Wait(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
    if (!ready || items_.empty()) return std::nullopt;
    return popLocked();
  }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vantrel
