// Pull streams. A StreamReader yields items until the end or an error; the
// reader may close early, which the writer sees as a failed Send. Readers are
// move-only and close on destruction, so a forgotten reader never leaves a
// writer blocked.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/message.h"

// GCC 12 reports a false "may be used uninitialized" for optional<string>
// moved through expected<optional<T>> once these are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vantrel::platform::agentkit {

namespace detail {

template <class T>
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // item | nullopt (end) | error; after an end or an error only nullopt follows.
  virtual Result<std::optional<T>> Recv() = 0;
  // Recv, except that a wait for the next item gives up with ctx's error once
  // ctx is done, setting gave_up: then nothing was taken and the stream reads
  // on. A source whose reads ctx cannot cut short (a transfer with a context
  // of its own) reads as Recv does.
  virtual Result<std::optional<T>> RecvWhile(const Context& ctx, bool& gave_up) {
    (void)ctx;
    (void)gave_up;
    return Recv();
  }
  virtual void Close() = 0;
};

}  // namespace detail

template <class T>
class StreamReader {
 public:
  // An empty reader: already at its end.
  StreamReader() = default;
  explicit StreamReader(std::unique_ptr<detail::StreamSource<T>> source) : src_(std::move(source)) {}
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      Close();
      src_ = std::move(other.src_);
    }
    return *this;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { Close(); }

  // The next item, nullopt at the end (sticky), or the error that ended the
  // stream (reported once, then nullopt).
  Result<std::optional<T>> Recv() {
    if (!src_) return std::optional<T>{};
    return src_->Recv();
  }
  // Recv on the caller's thread that gives up waiting with ctx's error once
  // ctx is done; the reader stays open. `gave_up`, when given, tells such an
  // error from the stream's own.
  Result<std::optional<T>> Recv(const Context& ctx, bool* gave_up = nullptr) {
    bool cut = false;
    if (!src_) return std::optional<T>{};
    auto r = src_->RecvWhile(ctx, cut);
    if (gave_up) *gave_up = cut;
    return r;
  }

  // Stops reading; the writer's next Send reports the stream closed.
  void Close() {
    if (src_) {
      src_->Close();
      src_.reset();
    }
  }

  bool Valid() const { return src_ != nullptr; }

  // n independent readers that each see every item, the end and the error.
  // Buffering is unbounded, so a slow copy never stalls the others; the source
  // closes once every copy has closed. n == 0 closes the source. A source
  // that throws ends the stream with that error for every copy. A copy that
  // waits for another one's read gives up with ctx's error once ctx is done.
  // The last `followers` copies are for readers that only want the whole
  // stream: they leave the reading of the source to the others and are woken
  // per batch of items and at the end rather than per item, so a live reader
  // reads on its own thread; they read the source themselves only while no
  // other copy is open or reads.
  std::vector<StreamReader<T>> Copy(size_t n, const Context& ctx = {}, size_t followers = 0) &&;

  // A reader over fixed items (and optionally a final error).
  static StreamReader FromVector(std::vector<T> items, std::optional<Error> error = std::nullopt);

 private:
  std::unique_ptr<detail::StreamSource<T>> src_;
};

template <class T>
class StreamWriter;

namespace detail {

template <class T>
struct PipeState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<T> items;
  size_t capacity = 1;
  bool writer_closed = false;
  bool reader_closed = false;
  bool canceled = false;
  bool finished = false;  // the reader saw the end or the error
  std::optional<Error> error;
  Context ctx;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;
};

template <class T>
class PipeSource final : public StreamSource<T> {
 public:
  explicit PipeSource(std::shared_ptr<PipeState<T>> s) : s_(std::move(s)) {}
  Result<std::optional<T>> Recv() override { return read(nullptr, nullptr); }
  Result<std::optional<T>> RecvWhile(const Context& ctx, bool& gave_up) override {
    return read(&ctx, &gave_up);
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->items.clear();
    s_->cv.notify_all();
  }

 private:
  Result<std::optional<T>> read(const Context* call, bool* gave_up) {
    std::unique_lock lock(s_->mu);
    if (s_->finished || s_->reader_closed) return std::optional<T>{};
    auto ready = [&] { return !s_->items.empty() || s_->writer_closed || s_->canceled; };
    if (!call) {
      s_->cv.wait(lock, ready);
    } else if (!s_->cv.wait(lock, call->StopToken(), ready)) {
      *gave_up = true;
      auto err = call->Err();
      return tl::unexpected<Error>(err ? *err : CanceledError());
    }
    // The context counts from when it is done, not from when its stop
    // callback got round to this pipe.
    if (s_->canceled || s_->ctx.Done()) {
      s_->finished = true;
      s_->cv.notify_all();
      auto err = s_->ctx.Err();
      return tl::unexpected<Error>(err ? *err : CanceledError());
    }
    if (!s_->items.empty()) {
      // Only a writer waiting for room needs waking: none does below capacity.
      bool was_full = s_->items.size() >= s_->capacity;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      if (was_full) s_->cv.notify_all();
      return std::optional<T>(std::move(v));
    }
    s_->finished = true;
    if (s_->error) {
      Error e = std::move(*s_->error);
      s_->error.reset();
      return tl::unexpected<Error>(std::move(e));
    }
    return std::optional<T>{};
  }

  std::shared_ptr<PipeState<T>> s_;
};

template <class T>
class VectorSource final : public StreamSource<T> {
 public:
  VectorSource(std::vector<T> items, std::optional<Error> error)
      : items_(std::move(items)), error_(std::move(error)) {}
  Result<std::optional<T>> Recv() override {
    if (pos_ < items_.size()) return std::optional<T>(std::move(items_[pos_++]));
    if (error_) {
      Error e = std::move(*error_);
      error_.reset();
      return tl::unexpected<Error>(std::move(e));
    }
    return std::optional<T>{};
  }
  void Close() override {
    items_.clear();
    pos_ = 0;
    error_.reset();
  }

 private:
  std::vector<T> items_;
  size_t pos_ = 0;
  std::optional<Error> error_;
};

// Shared state of the copies of one stream: a singly linked list of nodes that
// each copy walks at its own pace. A node is freed once every copy has passed
// it (shared_ptr ownership from the previous node and the copies' cursors).
template <class T>
struct CopyNode {
  bool filled = false;
  bool terminal = false;  // end or error
  std::optional<T> item;
  std::optional<Error> error;
  std::shared_ptr<CopyNode> next;

  CopyNode() = default;
  CopyNode(const CopyNode&) = delete;
  CopyNode& operator=(const CopyNode&) = delete;
  // Unlinks the chain a node alone holds one by one: a copy far behind the
  // others holds a long chain, which recursive destruction would overflow
  // the stack with.
  ~CopyNode() {
    std::shared_ptr<CopyNode> n = std::move(next);
    while (n && n.use_count() == 1) n = std::move(n->next);
  }
};

// How often a follower copy is woken while the others read, and how long the
// others may leave the source unread before a waiting follower reads it
// itself (so a reader that holds its copy unread never stalls the rest).
inline constexpr size_t kFollowerBatch = 64;
inline constexpr std::chrono::milliseconds kFollowerIdle{50};

template <class T>
struct CopyShared {
  std::mutex mu;
  std::condition_variable_any cv;           // leaders wait here, woken per item
  std::condition_variable_any follower_cv;  // followers, woken per batch
  StreamReader<T> source;
  Context ctx;
  bool stopped = false;  // ctx is done
  bool fetching = false;
  size_t open = 0;
  size_t leaders_open = 0;
  bool followed = false;   // some copies are followers
  size_t unannounced = 0;  // items fetched since the followers were last woken
  // The last read by a leader; a follower waits while it is recent.
  std::chrono::steady_clock::time_point leader_seen = std::chrono::steady_clock::now();
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;
};

// One read of the source; an exception from it is the stream's error.
template <class T>
Result<std::optional<T>> recvChecked(StreamReader<T>& source, const Context* call, bool& gave_up) {
  try {
    if (call) return source.Recv(*call, &gave_up);
    return source.Recv();
  } catch (const std::exception& e) {
    return tl::unexpected<Error>(Error(fmt::format("stream source failed: {}", e.what())));
  } catch (...) {
    return tl::unexpected<Error>(Error("stream source failed: unknown exception"));
  }
}

template <class T>
class CopySource final : public StreamSource<T> {
 public:
  CopySource(std::shared_ptr<CopyShared<T>> s, std::shared_ptr<CopyNode<T>> head, bool follower)
      : s_(std::move(s)), cur_(std::move(head)), follower_(follower) {}
  ~CopySource() override { Close(); }

  Result<std::optional<T>> Recv() override { return read(nullptr, nullptr); }
  Result<std::optional<T>> RecvWhile(const Context& ctx, bool& gave_up) override {
    return read(&ctx, &gave_up);
  }

  void Close() override {
    cur_.reset();
    closeOnce();
  }

 private:
  // Whether this copy must wait for another one rather than read the source.
  bool mustWaitLocked() const {
    if (s_->fetching) return true;
    return follower_ && s_->leaders_open > 0 &&
           std::chrono::steady_clock::now() - s_->leader_seen < kFollowerIdle;
  }

  Result<std::optional<T>> read(const Context* call, bool* gave_up) {
    if (!cur_) return std::optional<T>{};
    std::unique_lock lock(s_->mu);
    std::stop_token stop = call ? call->StopToken() : std::stop_token();
    if (!follower_ && s_->followed) s_->leader_seen = std::chrono::steady_clock::now();
    while (!cur_->filled) {
      if (mustWaitLocked()) {
        if (follower_ && s_->leaders_open > 0) {
          // Timed: a leader may stop reading without closing its copy.
          s_->follower_cv.wait_for(lock, stop, kFollowerIdle, [&] {
            return cur_->filled || s_->leaders_open == 0 || s_->stopped;
          });
        } else {
          s_->cv.wait(lock, stop, [&] { return !s_->fetching || cur_->filled || s_->stopped; });
        }
        if (cur_->filled) break;
        if (stop.stop_requested()) {
          // The caller's context: this copy stays where it is.
          *gave_up = true;
          auto err = call->Err();
          return tl::unexpected<Error>(err ? *err : CanceledError());
        }
        if (s_->stopped && mustWaitLocked()) {
          // Cancelled while another copy reads: this copy ends here.
          cur_.reset();
          lock.unlock();
          closeOnce();
          auto err = s_->ctx.Err();
          return tl::unexpected<Error>(err ? *err : CanceledError());
        }
        continue;
      }
      // This copy is ahead: fetch one item for everyone, without the lock.
      s_->fetching = true;
      lock.unlock();
      bool cut = false;
      auto r = recvChecked(s_->source, call, cut);
      lock.lock();
      s_->fetching = false;
      if (!follower_ && s_->followed) s_->leader_seen = std::chrono::steady_clock::now();
      s_->cv.notify_all();
      if (cut) {
        // Nothing was taken: another copy may read on.
        s_->follower_cv.notify_all();
        *gave_up = true;
        return tl::unexpected<Error>(std::move(r).error());
      }
      cur_->filled = true;
      cur_->next = std::make_shared<CopyNode<T>>();
      if (!r) {
        cur_->terminal = true;
        cur_->error = std::move(r).error();
      } else if (!*r) {
        cur_->terminal = true;
      } else {
        cur_->item = std::move(**r);
      }
      if (cur_->terminal || ++s_->unannounced >= kFollowerBatch) {
        s_->unannounced = 0;
        s_->follower_cv.notify_all();
      }
    }
    auto node = cur_;
    if (node->terminal) {
      cur_.reset();
      lock.unlock();
      closeOnce();
      if (node->error) return tl::unexpected<Error>(*node->error);
      return std::optional<T>{};
    }
    cur_ = node->next;
    return std::optional<T>(*node->item);
  }

  void closeOnce() {
    if (closed_) return;
    closed_ = true;
    std::unique_lock lock(s_->mu);
    if (!follower_ && --s_->leaders_open == 0) s_->follower_cv.notify_all();
    if (--s_->open == 0) {
      // Wait out a fetch in flight before closing the source under it.
      while (s_->fetching) s_->cv.wait(lock);
      s_->source.Close();
    }
  }

  std::shared_ptr<CopyShared<T>> s_;
  std::shared_ptr<CopyNode<T>> cur_;
  bool follower_ = false;
  bool closed_ = false;
};

template <class T, class U>
class ConvertSource final : public StreamSource<U> {
 public:
  ConvertSource(StreamReader<T> in, std::function<Result<std::optional<U>>(T)> fn)
      : in_(std::move(in)), fn_(std::move(fn)) {}
  Result<std::optional<U>> Recv() override { return read(nullptr, nullptr); }
  Result<std::optional<U>> RecvWhile(const Context& ctx, bool& gave_up) override {
    return read(&ctx, &gave_up);
  }
  void Close() override {
    done_ = true;
    in_.Close();
  }

 private:
  Result<std::optional<U>> read(const Context* call, bool* gave_up) {
    if (done_) return std::optional<U>{};
    for (;;) {
      auto r = call ? in_.Recv(*call, gave_up) : in_.Recv();
      if (!r && gave_up && *gave_up) return tl::unexpected<Error>(std::move(r).error());
      if (!r) {
        done_ = true;
        in_.Close();
        return tl::unexpected<Error>(std::move(r).error());
      }
      if (!*r) {
        done_ = true;
        in_.Close();
        return std::optional<U>{};
      }
      auto c = fn_(std::move(**r));
      if (!c) {
        done_ = true;
        in_.Close();
        return tl::unexpected<Error>(std::move(c).error());
      }
      if (*c) return c;  // nullopt from fn skips the item
    }
  }

  StreamReader<T> in_;
  std::function<Result<std::optional<U>>(T)> fn_;
  bool done_ = false;
};

}  // namespace detail

template <class T>
class StreamWriter {
 public:
  StreamWriter() = default;
  explicit StreamWriter(std::shared_ptr<detail::PipeState<T>> s) : s_(std::move(s)) {}
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&& other) noexcept {
    if (this != &other) {
      Close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter() { Close(); }

  // Waits while the pipe is full. True means the reader is gone (closed, or
  // the pipe's context is done): stop producing.
  [[nodiscard]] bool Send(T item) {
    if (!s_) return true;
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] {
      return s_->items.size() < s_->capacity || s_->reader_closed || s_->canceled || s_->finished;
    });
    if (s_->reader_closed || s_->canceled || s_->finished || s_->writer_closed || s_->ctx.Done())
      return true;
    s_->items.push_back(std::move(item));
    // The reader waits only on an empty pipe.
    if (s_->items.size() == 1) s_->cv.notify_all();
    return false;
  }
  // Ends the stream with an error (the reader sees it after the items sent
  // before). True means the reader is gone.
  [[nodiscard]] bool SendError(Error error) {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    bool gone =
        s_->reader_closed || s_->canceled || s_->finished || s_->writer_closed || s_->ctx.Done();
    if (!gone) {
      s_->error = std::move(error);
      s_->writer_closed = true;
      s_->cv.notify_all();
    }
    return gone;
  }
  // Ends the stream; the reader sees the end after the buffered items.
  void Close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->writer_closed = true;
      s_->cv.notify_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::PipeState<T>> s_;
};

namespace detail {

// Runs `f` on the shared state, under its lock, once ctx is done (if the
// state still lives then).
template <class S, class F>
std::unique_ptr<std::stop_callback<std::function<void()>>> onStop(const Context& ctx,
                                                                  const std::shared_ptr<S>& s,
                                                                  F f) {
  std::weak_ptr<S> weak = s;
  return std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([weak, f] {
        if (auto p = weak.lock()) {
          std::lock_guard lock(p->mu);
          f(*p);
        }
      }));
}

}  // namespace detail

// A bounded pipe. When ctx is done, Recv returns ctx.Err() at once and Send
// reports the stream closed.
template <class T>
std::pair<StreamReader<T>, StreamWriter<T>> Pipe(size_t capacity, const Context& ctx = {}) {
  auto s = std::make_shared<detail::PipeState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  s->ctx = ctx;
  s->on_stop = detail::onStop(ctx, s, [](detail::PipeState<T>& p) {
    p.canceled = true;
    p.cv.notify_all();
  });
  return {StreamReader<T>(std::make_unique<detail::PipeSource<T>>(s)), StreamWriter<T>(s)};
}

template <class T>
std::vector<StreamReader<T>> StreamReader<T>::Copy(size_t n, const Context& ctx,
                                                   size_t followers) && {
  std::vector<StreamReader<T>> out;
  if (n == 0) {
    Close();
    return out;
  }
  auto shared = std::make_shared<detail::CopyShared<T>>();
  shared->source = std::move(*this);
  shared->ctx = ctx;
  shared->open = n;
  shared->leaders_open = n - std::min(n, followers);
  shared->followed = shared->leaders_open < n;
  shared->on_stop = detail::onStop(ctx, shared, [](detail::CopyShared<T>& p) {
    p.stopped = true;
    p.cv.notify_all();
    p.follower_cv.notify_all();
  });
  auto head = std::make_shared<detail::CopyNode<T>>();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    bool follower = i >= shared->leaders_open;
    out.emplace_back(std::make_unique<detail::CopySource<T>>(shared, head, follower));
  }
  return out;
}

template <class T>
StreamReader<T> StreamReader<T>::FromVector(std::vector<T> items, std::optional<Error> error) {
  return StreamReader<T>(std::make_unique<detail::VectorSource<T>>(std::move(items), std::move(error)));
}

// A lazy conversion: fn runs as the reader pulls. fn may return nullopt to
// skip an item, or an error that ends the stream.
template <class T, class U>
StreamReader<U> ConvertStream(StreamReader<T> in, std::function<Result<std::optional<U>>(T)> fn) {
  return StreamReader<U>(std::make_unique<detail::ConvertSource<T, U>>(std::move(in), std::move(fn)));
}

using ChatStream = StreamReader<ChatMessage>;

// Reads the stream to its end and merges the chunks (ConcatMessages). A
// stream error is returned unchanged; an empty stream is an error.
Result<ChatMessage> ConcatStream(ChatStream stream);

}  // namespace vantrel::platform::agentkit

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
