// The one writer behind streamed replies and WebSockets: a bounded queue of
// frames that the connection's strand writes in order, a batch at a time.
// Producers push from any thread without blocking. A queue given a direct
// sender writes a frame from the pushing thread when the socket is idle, and
// falls back to the strand when the socket would block or a write is under
// way. Control writes (a WebSocket's pings, pongs, close and handshake) go
// through the same queue, between frames. Only network code includes this.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/engine/engine.h"

namespace vantrel::server::engine {

class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  using Frame = std::shared_ptr<const std::string>;
  // Starts writing `frames` on the strand, the first from `offset` bytes on
  // (the rest of a frame sent in part directly); `done` runs there afterwards
  // with the bytes that went out.
  using WriteFn = std::function<void(std::vector<Frame> frames, size_t offset,
                                     std::function<void(bool ok, size_t bytes)> done)>;
  // Sends from the calling thread without blocking: the bytes that went out
  // (0 when the socket would block or failed; the queued write then tells).
  using SendFn = std::function<size_t(std::string_view bytes)>;
  // Runs a task on a worker thread (the server's pool).
  using DeferFn = std::function<void(std::function<void()>)>;

  // `max_batch`: frames one write may carry.
  FrameQueue(boost::asio::any_io_executor strand, size_t capacity, DeferFn defer,
             size_t max_batch = 1)
      : strand_(std::move(strand)),
        capacity_(capacity),
        max_batch_(std::max<size_t>(max_batch, 1)),
        defer_(std::move(defer)) {}

  // Set on the strand before Open.
  void SetWriter(WriteFn write) { write_ = std::move(write); }
  // Runs on the strand once the writes failed (the peer is gone).
  void SetOnFail(std::function<void()> fn) { on_fail_ = std::move(fn); }
  // Set before Open. Frames pushed while nothing is queued or being written
  // go out from the pushing thread; the queue holds its lock meanwhile, so
  // Seal waits for a send under way.
  void SetDirect(SendFn send) {
    std::lock_guard lock(mu_);
    direct_ = std::move(send);
  }
  // No direct send from now on: the socket is about to close (its
  // descriptor may then be reused). Any thread.
  void Seal() {
    SendFn gone;
    std::lock_guard lock(mu_);
    gone.swap(direct_);
  }

  // Once `withdrawn` is set, the frame is dropped (its notice says false)
  // instead of written, unless its write has begun.
  using Withdrawn = std::shared_ptr<const std::atomic<bool>>;

  // A frame that goes out at once gets its notice before Push returns.
  bool Push(std::string frame, Outbox::Written written, Withdrawn withdrawn = nullptr) {
    bool kick = false;
    {
      std::unique_lock lock(mu_);
      if (gone_ || finishing_ || data_closed_ || items_.size() >= capacity_) return false;
      if (direct_ && open_ && !writing_ && items_.empty() && controls_.empty()) {
        if (withdrawn && *withdrawn) {
          lock.unlock();
          if (written) written(false);
          return true;
        }
        writing_ = true;
        size_t sent = direct_(frame);
        if (sent == frame.size()) {
          lock.unlock();
          if (written) written(true);
          afterDirect();
          return true;
        }
        // The rest goes from the strand; its write has begun, so a
        // withdrawal no longer stops it.
        items_.push_back(
            {std::make_shared<const std::string>(std::move(frame)), std::move(written), nullptr});
        offset_ = sent;
        kick = true;
      } else {
        items_.push_back({std::make_shared<const std::string>(std::move(frame)), std::move(written),
                          std::move(withdrawn)});
        if (open_ && !writing_) writing_ = kick = true;
      }
    }
    if (kick) post([self = shared_from_this()] { self->writeNext(); });
    return true;
  }

  // On the strand: writes `bytes` ahead of the queued frames, between two
  // of them (before Open as well); `done` runs on the strand afterwards,
  // never inside this call. `closes`: no frame may follow (a close frame);
  // the queued ones are dropped with their notices.
  void PushControl(std::string bytes, std::function<void(bool ok)> done, bool closes = false) {
    std::vector<Outbox::Written> dropped;
    std::vector<std::function<void()>> drains;
    bool kick = false, failed = false;
    {
      std::lock_guard lock(mu_);
      if (gone_) {
        failed = true;
      } else {
        controls_.push_back(
            {std::make_shared<const std::string>(std::move(bytes)), std::move(done)});
        if (closes && !data_closed_) {
          data_closed_ = true;
          dropQueuedLocked(dropped, drains);
        }
        if (!writing_) writing_ = kick = true;
      }
    }
    for (auto& w : dropped) {
      if (w) w(false);
    }
    for (auto& d : drains) defer_(std::move(d));
    if (failed) return post([done = std::move(done)] { done(false); });
    if (kick) post([self = shared_from_this()] { self->writeNext(); });
  }

  // Sends a last frame (a close) directly, whole or in part, unless another
  // frame is half out; no frame is pushed after it either way.
  void SendLast(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_closed_ = true;
    if (inflight_ > 0 || control_inflight_ || offset_ > 0 || !direct_) return;
    direct_(bytes);
  }

  void OnDrained(std::function<void()> fn, size_t at_most) {
    {
      std::lock_guard lock(mu_);
      if (!gone_ && !data_closed_ && items_.size() > at_most) {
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
    return gone_ || finishing_ || data_closed_;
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
      if (!writing_ && (!items_.empty() || !controls_.empty() || finishing_))
        writing_ = kick = true;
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
  // and the queue keeps nothing that may hold its owner alive. Control
  // writes are dropped unanswered, as the strand's other work is.
  void Terminate() {
    std::deque<Item> items;
    std::deque<Control> controls;
    std::vector<std::function<void()>> drains;
    std::vector<std::function<void()>> idle;
    std::function<void(bool)> fin;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      writing_ = false;
      inflight_ = 0;
      control_inflight_ = false;
      offset_ = 0;
      items.swap(items_);
      controls.swap(controls_);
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
    controls.clear();
    for (auto& d : drains) defer_(std::move(d));
    for (auto& fn : idle) fn();
    if (fin) fin(false);
  }

  // The peer is gone (or the connection was closed): queued frames are
  // dropped with their notices, waiting producers hear of it.
  void Fail() {
    std::vector<Outbox::Written> dropped;
    std::vector<std::function<void()>> drains;
    std::vector<std::function<void(bool)>> controls;
    bool fin = false;
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_ = true;
      dropQueuedLocked(dropped, drains);
      // A control write under way keeps its slot; its own completion says
      // false.
      while (controls_.size() > (control_inflight_ ? 1 : 0)) {
        controls.push_back(std::move(controls_.back().done));
        controls_.pop_back();
      }
      fin = finishing_ && !writing_;
    }
    for (auto& w : dropped) {
      if (w) w(false);
    }
    for (auto& d : drains) defer_(std::move(d));
    for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
      post([done = std::move(*it)] { done(false); });
    }
    if (fin) post([self = shared_from_this()] { self->runFin(false); });
  }

 private:
  struct Item {
    Frame data;
    Outbox::Written written;
    Withdrawn withdrawn;
  };
  struct Control {
    Frame data;
    std::function<void(bool ok)> done;
  };

  template <class F>
  void post(F&& f) {
    boost::asio::post(strand_, std::forward<F>(f));
  }

  // Drops the queued frames whose writes have not begun, newest first (the
  // order the notices always had), with the drain waits.
  void dropQueuedLocked(std::vector<Outbox::Written>& dropped,
                        std::vector<std::function<void()>>& drains) {
    size_t keep = inflight_ > 0 ? inflight_ : (offset_ > 0 ? 1 : 0);
    while (items_.size() > keep) {
      dropped.push_back(std::move(items_.back().written));
      items_.pop_back();
    }
    for (auto& d : drains_) drains.push_back(std::move(d.second));
    drains_.clear();
  }

  // After a direct send's notice, on the pushing thread: what was queued
  // meanwhile (or the finish it waited for) goes to the strand.
  void afterDirect() {
    std::vector<std::function<void()>> idle;
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      if (gone_ || finishing_ || !items_.empty() || !controls_.empty()) {
        kick = true;
      } else {
        writing_ = false;
        idle.swap(idle_);
      }
    }
    if (kick) return post([self = shared_from_this()] { self->writeNext(); });
    for (auto& fn : idle) fn();
  }

  // On the strand, with writing_ set.
  void writeNext() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (gone_) break;
      if (!controls_.empty()) {
        control_inflight_ = true;
        Frame bytes = controls_.front().data;
        lock.unlock();
        return write_({std::move(bytes)}, 0,
                      [self = shared_from_this()](bool ok, size_t) { self->onControlWritten(ok); });
      }
      if (!open_) break;
      // Frames withdrawn before their write began are dropped here.
      std::vector<Outbox::Written> withdrawn;
      while (offset_ == 0 && !items_.empty() && items_.front().withdrawn &&
             *items_.front().withdrawn) {
        withdrawn.push_back(std::move(items_.front().written));
        items_.pop_front();
      }
      if (!withdrawn.empty()) {
        std::vector<std::function<void()>> drains;
        takeDrainsLocked(drains);
        lock.unlock();
        for (auto& w : withdrawn) {
          if (w) w(false);
        }
        for (auto& d : drains) defer_(std::move(d));
        lock.lock();
        continue;
      }
      if (items_.empty()) break;
      std::vector<Frame> batch;
      for (const auto& item : items_) {
        if (batch.size() == max_batch_) break;
        // A frame another socket may take over goes out only at the head of
        // a write: once a write has begun its frames reach this peer, and a
        // take-over must find at most the one under way written twice.
        if (!batch.empty() && item.withdrawn) break;
        batch.push_back(item.data);
      }
      inflight_ = batch.size();
      size_t offset = offset_;
      lock.unlock();
      return write_(std::move(batch), offset,
                    [self = shared_from_this()](bool ok, size_t n) { self->onWritten(ok, n); });
    }
    // Idle: nothing is left to write, or it cannot be written.
    writing_ = false;
    bool fin = finishing_ && (gone_ || open_);
    bool ok = !gone_;
    std::vector<std::function<void()>> idle;
    idle.swap(idle_);
    // Frames a failure kept because their writes had begun, and whose
    // writes then never came.
    std::deque<Item> unsent;
    if (gone_) unsent.swap(items_);
    lock.unlock();
    for (auto& item : unsent) {
      if (item.written) item.written(false);
    }
    for (auto& fn : idle) fn();
    if (fin) runFin(ok);
  }

  void onWritten(bool ok, size_t bytes) {
    std::vector<Outbox::Written> notices;
    std::vector<std::function<void()>> drains;
    std::vector<bool> sent;
    {
      std::lock_guard lock(mu_);
      size_t n = std::min(inflight_, items_.size());
      // A frame went out when its bytes all did, even if the write then
      // failed (it raced a close).
      size_t left = bytes, skip = offset_;
      for (size_t i = 0; i < n; ++i) {
        size_t size = items_.front().data->size() - skip;
        skip = 0;
        bool whole = ok || (size > 0 && left >= size);
        left -= std::min(left, size);
        notices.push_back(std::move(items_.front().written));
        sent.push_back(whole);
        items_.pop_front();
      }
      inflight_ = 0;
      offset_ = 0;
      if (ok) takeDrainsLocked(drains);
    }
    for (size_t i = 0; i < notices.size(); ++i) {
      if (notices[i]) notices[i](sent[i]);
    }
    for (auto& d : drains) defer_(std::move(d));
    if (!ok) {
      Fail();
      if (on_fail_) on_fail_();
    }
    writeNext();
  }

  void onControlWritten(bool ok) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu_);
      if (control_inflight_ && !controls_.empty()) {
        done = std::move(controls_.front().done);
        controls_.pop_front();
      }
      control_inflight_ = false;
    }
    if (done) done(ok);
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
  size_t max_batch_;
  DeferFn defer_;
  WriteFn write_;
  std::function<void()> on_fail_;

  mutable std::mutex mu_;
  SendFn direct_;
  std::deque<Item> items_;
  std::deque<Control> controls_;
  std::vector<std::pair<size_t, std::function<void()>>> drains_;
  std::vector<std::function<void()>> idle_;
  size_t inflight_ = 0;  // frames at the head that the strand is writing
  size_t offset_ = 0;    // bytes of the head frame a direct send got out
  bool control_inflight_ = false;
  bool open_ = false;
  bool writing_ = false;
  bool gone_ = false;
  bool finishing_ = false;
  bool data_closed_ = false;
  bool fin_ran_ = false;
  std::function<void(bool)> fin_;
};

}  // namespace vantrel::server::engine
