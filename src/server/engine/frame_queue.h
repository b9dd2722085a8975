// The one asynchronous writer behind streamed replies and WebSockets: a
// bounded queue of frames that the connection's strand writes one at a time.
// Producers push from any thread without blocking. Only network code
// includes this.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/engine/engine.h"

namespace vantrel::server::engine {

class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  using Frame = std::shared_ptr<const std::string>;
  // Starts writing one frame on the strand; `done` runs there afterwards.
  using WriteFn = std::function<void(const Frame&, std::function<void(bool ok)> done)>;
  // Runs a task on a worker thread (the server's pool).
  using DeferFn = std::function<void(std::function<void()>)>;

  FrameQueue(boost::asio::any_io_executor strand, size_t capacity, DeferFn defer)
      : strand_(std::move(strand)), capacity_(capacity), defer_(std::move(defer)) {}

  // Set on the strand before Open.
  void SetWriter(WriteFn write) { write_ = std::move(write); }
  // Runs on the strand once the writes failed (the peer is gone).
  void SetOnFail(std::function<void()> fn) { on_fail_ = std::move(fn); }

  // Once `withdrawn` is set, the frame is dropped (its notice says false)
  // instead of written, unless its write has begun.
  using Withdrawn = std::shared_ptr<const std::atomic<bool>>;

  bool Push(std::string frame, Outbox::Written written, Withdrawn withdrawn = nullptr) {
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      if (gone_ || finishing_ || items_.size() >= capacity_) return false;
      items_.push_back({std::make_shared<const std::string>(std::move(frame)), std::move(written),
                        std::move(withdrawn)});
      if (open_ && !writing_) writing_ = kick = true;
    }
    if (kick) post([self = shared_from_this()] { self->writeNext(); });
    return true;
  }

  void OnDrained(std::function<void()> fn, size_t at_most) {
    {
      std::lock_guard lock(mu_);
      if (!gone_ && items_.size() > at_most) {
        drains_.emplace_back(at_most, std::move(fn));
        return;
      }
    }
    defer_(std::move(fn));
  }

  size_t Queued() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  bool Gone() const {
    std::lock_guard lock(mu_);
    return gone_ || finishing_;
  }
  // A frame's write is under way (its bytes may be half out).
  bool Writing() const {
    std::lock_guard lock(mu_);
    return writing_ && !items_.empty();
  }
  bool Failed() const {
    std::lock_guard lock(mu_);
    return gone_;
  }

  // Writes begin (on the strand): the head or the handshake is out.
  void Open() {
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      if (!writing_ && (!items_.empty() || finishing_)) writing_ = kick = true;
    }
    if (kick) writeNext();
  }

  // No more pushes; once the queued frames are written `fin` runs on the
  // strand with true, or with false when the peer is gone.
  void Finish(std::function<void(bool ok)> fin) {
    bool now = false, ok = false;
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      fin_ = std::move(fin);
      if (gone_) {
        now = true;
      } else if (open_ && !writing_) {
        writing_ = true;
        now = true;
        ok = true;
      }
    }
    if (now) {
      post([self = shared_from_this(), ok] {
        if (ok) return self->writeNext();
        self->runFin(false);
      });
    }
  }

  // Runs `fn` on the strand once no frame is being written (called on the
  // strand, after Fail): a frame's notice then comes before it.
  void WhenIdle(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (writing_) {
        idle_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // The io threads are gone: nothing runs on the strand again, so what
  // would have waited for it runs here. Every notice still owed says false
  // (the frame being written included), the close and idle callbacks run,
  // and the queue keeps nothing that may hold its owner alive.
  void Terminate() {
    std::deque<Item> items;
    std::vector<std::function<void()>> drains;
    std::vector<std::function<void()>> idle;
    std::function<void(bool)> fin;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      writing_ = false;
      items.swap(items_);
      for (auto& d : drains_) drains.push_back(std::move(d.second));
      drains_.clear();
      idle.swap(idle_);
      if (!fin_ran_ && finishing_) {
        fin_ran_ = true;
        fin = std::move(fin_);
      }
      fin_ = nullptr;
    }
    for (auto& item : items) {
      if (item.written) item.written(false);
    }
    for (auto& d : drains) defer_(std::move(d));
    for (auto& fn : idle) fn();
    if (fin) fin(false);
  }

  // The peer is gone (or the connection was closed): queued frames are
  // dropped with their notices, waiting producers hear of it.
  void Fail() {
    std::vector<Outbox::Written> dropped;
    std::vector<std::function<void()>> drains;
    bool fin = false;
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_ = true;
      // The frame being written keeps its slot; its own completion says false.
      size_t keep = writing_ && !items_.empty() ? 1 : 0;
      while (items_.size() > keep) {
        dropped.push_back(std::move(items_.back().written));
        items_.pop_back();
      }
      for (auto& d : drains_) drains.push_back(std::move(d.second));
      drains_.clear();
      fin = finishing_ && !writing_;
    }
    for (auto& w : dropped) {
      if (w) w(false);
    }
    for (auto& d : drains) defer_(std::move(d));
    if (fin) post([self = shared_from_this()] { self->runFin(false); });
  }

 private:
  struct Item {
    Frame data;
    Outbox::Written written;
    Withdrawn withdrawn;
  };

  template <class F>
  void post(F&& f) {
    boost::asio::post(strand_, std::forward<F>(f));
  }

  // On the strand, with writing_ set.
  void writeNext() {
    Frame next;
    bool fin = false, ok = false;
    std::vector<std::function<void()>> idle;
    std::vector<Outbox::Written> withdrawn;
    std::vector<std::function<void()>> drains;
    {
      std::lock_guard lock(mu_);
      while (!gone_ && !items_.empty() && items_.front().withdrawn && *items_.front().withdrawn) {
        withdrawn.push_back(std::move(items_.front().written));
        items_.pop_front();
      }
      if (!withdrawn.empty()) takeDrainsLocked(drains);
      if (gone_ || items_.empty()) {
        writing_ = false;
        fin = finishing_;
        ok = !gone_;
        idle.swap(idle_);
      } else {
        next = items_.front().data;
      }
    }
    for (auto& w : withdrawn) {
      if (w) w(false);
    }
    for (auto& d : drains) defer_(std::move(d));
    for (auto& fn : idle) fn();
    if (fin) return runFin(ok);
    if (!next) return;
    write_(next, [self = shared_from_this()](bool ok) { self->onWritten(ok); });
  }

  void onWritten(bool ok) {
    Outbox::Written w;
    std::vector<std::function<void()>> drains;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        w = std::move(items_.front().written);
        items_.pop_front();
      }
      if (ok) takeDrainsLocked(drains);
    }
    if (w) w(ok);
    for (auto& d : drains) defer_(std::move(d));
    if (!ok) {
      Fail();
      if (on_fail_) on_fail_();
    }
    writeNext();
  }

  // The drain waits the queue is now short enough for.
  void takeDrainsLocked(std::vector<std::function<void()>>& out) {
    for (auto it = drains_.begin(); it != drains_.end();) {
      if (items_.size() <= it->first) {
        out.push_back(std::move(it->second));
        it = drains_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void runFin(bool ok) {
    std::function<void(bool)> fin;
    {
      std::lock_guard lock(mu_);
      if (fin_ran_) return;
      fin_ran_ = true;
      fin = std::move(fin_);
    }
    if (fin) fin(ok);
  }

  boost::asio::any_io_executor strand_;
  size_t capacity_;
  DeferFn defer_;
  WriteFn write_;
  std::function<void()> on_fail_;

  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::vector<std::pair<size_t, std::function<void()>>> drains_;
  std::vector<std::function<void()>> idle_;
  bool open_ = false;
  bool writing_ = false;
  bool gone_ = false;
  bool finishing_ = false;
  bool fin_ran_ = false;
  std::function<void(bool)> fin_;
};

}  // namespace vantrel::server::engine
