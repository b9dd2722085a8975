// Pull streams. A StreamReader yields items until the end or an error; the
// reader may close early, which the writer sees as a failed Send. Readers are
// move-only and close on destruction, so a forgotten reader never leaves a
// writer blocked.
#pragma once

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
  std::vector<StreamReader<T>> Copy(size_t n, const Context& ctx = {}) &&;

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
  Result<std::optional<T>> Recv() override {
    std::unique_lock lock(s_->mu);
    if (s_->finished || s_->reader_closed) return std::optional<T>{};
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->writer_closed || s_->canceled; });
    if (s_->canceled) {
      s_->finished = true;
      s_->cv.notify_all();
      auto err = s_->ctx.Err();
      return tl::unexpected<Error>(err ? *err : CanceledError());
    }
    if (!s_->items.empty()) {
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      s_->cv.notify_all();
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
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->items.clear();
    s_->cv.notify_all();
  }

 private:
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

template <class T>
struct CopyShared {
  std::mutex mu;
  std::condition_variable_any cv;
  StreamReader<T> source;
  Context ctx;
  bool fetching = false;
  size_t open = 0;
};

// One read of the source; an exception from it is the stream's error.
template <class T>
Result<std::optional<T>> recvChecked(StreamReader<T>& source) {
  try {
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
  CopySource(std::shared_ptr<CopyShared<T>> s, std::shared_ptr<CopyNode<T>> head)
      : s_(std::move(s)), cur_(std::move(head)) {}
  ~CopySource() override { Close(); }

  Result<std::optional<T>> Recv() override {
    if (!cur_) return std::optional<T>{};
    std::unique_lock lock(s_->mu);
    while (!cur_->filled) {
      if (s_->fetching) {
        std::stop_token stop = s_->ctx.StopToken();
        s_->cv.wait(lock, stop, [&] { return !s_->fetching || cur_->filled; });
        if (!cur_->filled && s_->fetching && stop.stop_requested()) {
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
      auto r = recvChecked(s_->source);
      lock.lock();
      s_->fetching = false;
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
      s_->cv.notify_all();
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

  void Close() override {
    cur_.reset();
    closeOnce();
  }

 private:
  void closeOnce() {
    if (closed_) return;
    closed_ = true;
    std::unique_lock lock(s_->mu);
    if (--s_->open == 0) {
      // Wait out a fetch in flight before closing the source under it.
      while (s_->fetching) s_->cv.wait(lock);
      s_->source.Close();
    }
  }

  std::shared_ptr<CopyShared<T>> s_;
  std::shared_ptr<CopyNode<T>> cur_;
  bool closed_ = false;
};

template <class T, class U>
class ConvertSource final : public StreamSource<U> {
 public:
  ConvertSource(StreamReader<T> in, std::function<Result<std::optional<U>>(T)> fn)
      : in_(std::move(in)), fn_(std::move(fn)) {}
  Result<std::optional<U>> Recv() override {
    if (done_) return std::optional<U>{};
    for (;;) {
      auto r = in_.Recv();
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
  void Close() override {
    done_ = true;
    in_.Close();
  }

 private:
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
    if (s_->reader_closed || s_->canceled || s_->finished || s_->writer_closed) return true;
    s_->items.push_back(std::move(item));
    s_->cv.notify_all();
    return false;
  }
  // Ends the stream with an error (the reader sees it after the items sent
  // before). True means the reader is gone.
  [[nodiscard]] bool SendError(Error error) {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    bool gone = s_->reader_closed || s_->canceled || s_->finished || s_->writer_closed;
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

// A bounded pipe. When ctx is done, Recv returns ctx.Err() at once and Send
// reports the stream closed.
template <class T>
std::pair<StreamReader<T>, StreamWriter<T>> Pipe(size_t capacity, const Context& ctx = {}) {
  auto s = std::make_shared<detail::PipeState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  s->ctx = ctx;
  std::weak_ptr<detail::PipeState<T>> weak = s;
  s->on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([weak] {
        if (auto p = weak.lock()) {
          std::lock_guard lock(p->mu);
          p->canceled = true;
          p->cv.notify_all();
        }
      }));
  return {StreamReader<T>(std::make_unique<detail::PipeSource<T>>(s)), StreamWriter<T>(s)};
}

template <class T>
std::vector<StreamReader<T>> StreamReader<T>::Copy(size_t n, const Context& ctx) && {
  std::vector<StreamReader<T>> out;
  if (n == 0) {
    Close();
    return out;
  }
  auto shared = std::make_shared<detail::CopyShared<T>>();
  shared->source = std::move(*this);
  shared->ctx = ctx;
  shared->open = n;
  auto head = std::make_shared<detail::CopyNode<T>>();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.emplace_back(std::make_unique<detail::CopySource<T>>(shared, head));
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
