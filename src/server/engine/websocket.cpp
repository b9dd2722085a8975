#include "server/engine/websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "common/text.h"
#include "server/engine/frame_queue.h"
#include "server/engine/takeover.h"

namespace vantrel::server::engine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

bool IsWebSocketUpgrade(const Request& req) {
  if (req.method != "GET") return false;
  return text::ToLower(req.Header("Upgrade")) == "websocket";
}

namespace {

std::atomic<size_t> live_states{0};

// The header of one unmasked, unfragmented text frame (server to client).
size_t textFrameHead(size_t len, char out[10]) {
  out[0] = static_cast<char>(0x81);
  if (len < 126) {
    out[1] = static_cast<char>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(uint64_t{len} >> (56 - 8 * i));
  return 10;
}

// One text message as its frame's bytes.
std::string textFrame(std::string payload) {
  char head[10];
  size_t n = textFrameHead(payload.size(), head);
  payload.insert(0, head, n);
  return payload;
}

// The layer under the library's WebSocket stream. Reads pass through (first
// the bytes the HTTP reader took past the upgrade request); writes, the
// handshake reply and the control frames the library sends, go through the
// socket's FrameQueue, which frames our own messages and owns the send side.
// Being the lowest layer, it also sees every close the library makes.
class Gate {
 public:
  using executor_type = net::any_io_executor;
  using Reader = beast::buffered_read_stream<net::ip::tcp::socket, beast::flat_buffer>;

  explicit Gate(net::ip::tcp::socket socket) : reader_(std::move(socket)) {}

  executor_type get_executor() noexcept { return reader_.get_executor(); }
  net::ip::tcp::socket& socket() { return reader_.next_layer(); }
  beast::flat_buffer& early() { return reader_.buffer(); }
  // Set before the handshake.
  void SetQueue(std::shared_ptr<FrameQueue> q) { queue_ = std::move(q); }
  // Once the handshake is done every write is one whole frame.
  void SetFraming() { framing_ = true; }
  FrameQueue& queue() { return *queue_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return reader_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          std::string bytes(net::buffer_size(b), '\0');
          net::buffer_copy(net::buffer(bytes), b);
          size_t n = bytes.size();
          auto h = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
          bool closes = framing_ && n > 0 && (static_cast<unsigned char>(bytes[0]) & 0x0F) == 0x8;
          queue_->PushControl(
              std::move(bytes),
              [h, n](bool ok) {
                (*h)(ok ? beast::error_code{} : beast::error_code(net::error::broken_pipe),
                     ok ? n : 0);
              },
              closes);
        },
        token, buffers);
  }

  // Every close of the socket comes here first: no direct send may reach a
  // descriptor that was closed (and maybe reused).
  void Close() {
    if (queue_) queue_->Seal();
    beast::error_code ec;
    socket().close(ec);
  }

 private:
  Reader reader_;
  std::shared_ptr<FrameQueue> queue_;
  bool framing_ = false;
};

void beast_close_socket(Gate& gate) { gate.Close(); }

template <class Handler>
void async_teardown(beast::role_type role, Gate& gate, Handler&& handler) {
  gate.queue().Seal();
  websocket::async_teardown(role, gate.socket(), std::forward<Handler>(handler));
}

using DeferFn = std::function<void(net::any_io_executor, std::function<void()>)>;

// The socket's state. Pending operations hold it; it holds nothing of the
// server, so a stopped server can be torn down around it.
struct State : std::enable_shared_from_this<State>, TakenSession {
  State(net::ip::tcp::socket socket, DeferFn defer_fn, std::function<bool()> stopped_fn)
      : ws(std::move(socket)),
        strand(ws.get_executor()),
        defer(std::move(defer_fn)),
        stopped(std::move(stopped_fn)) {
    live_states++;
  }
  ~State() override {
    if (queue) queue->Seal();
    live_states--;
  }

  // The client may send its first frame right behind the upgrade request;
  // what the HTTP reader took of it is read first.
  websocket::stream<Gate> ws;
  net::any_io_executor strand;
  DeferFn defer;
  std::function<bool()> stopped;
  std::shared_ptr<FrameQueue> queue;
  beast::flat_buffer buf;
  std::optional<net::steady_timer> close_timer;
  std::atomic<uint16_t> close_code{0};
  std::atomic<bool> closed{false};

  // Strand only.
  bool accepted = false;
  bool reading = false;
  bool closing = false;

  std::mutex mu;
  WebSocketHandlers handlers;
  bool started = false;
  bool delivering = false;     // a message handler is running
  bool close_pending = false;  // the close notice waits for it
  bool close_notified = false;
  std::string close_why;

  bool Closed() const override { return closed; }

  void Abort() override {
    if (stopped()) return Terminate();
    net::post(strand, [self = shared_from_this()] { self->finish("connection closed"); });
  }

  // Also what a stopped server owes every session: what waited for the strand
  // (a frame's notice, a close under way) runs here, and the handlers go, so
  // no cycle through the queue or the handlers' captures outlives the server.
  void Terminate() override {
    closeNow();
    {
      std::lock_guard lock(mu);
      if (close_why.empty()) close_why = "server stopped";
    }
    queue->Terminate();
    deliverClose();
  }

  // On the strand.
  void closeNow() {
    if (closed.exchange(true)) return;
    beast::error_code ec;
    queue->Seal();
    auto& sock = ws.next_layer().socket();
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (close_timer) close_timer->cancel();
  }

  // On the strand, from the read of a close frame whose code no endpoint may
  // send (past 4999; the library refuses the others itself): the connection
  // fails with a protocol error (1002) instead of echoing the code.
  void failProtocol() {
    close_code = 1002;
    // Between frames only: our own close frame goes out now or not at all.
    static constexpr char kClose[] = {static_cast<char>(0x88), 0x02, 0x03, static_cast<char>(0xEA)};
    queue->SendLast(std::string_view(kClose, sizeof kClose));
    finish("protocol error: close code out of range");
  }

  // On the strand: the socket is done, for whatever reason.
  void finish(const std::string& why) {
    closeNow();
    queue->Fail();
    // A frame still being written gets its notice before the close notice.
    queue->WhenIdle([self = shared_from_this(), why] { self->notifyClosed(why); });
  }

  void notifyClosed(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (close_why.empty()) close_why = why;
      // Before Start there is no one to tell yet; Start tells.
      if (close_notified || !started) return;
      if (delivering) {
        close_pending = true;
        return;
      }
    }
    // A stopped server runs no deferred task.
    if (stopped()) return deliverClose();
    defer(strand, [self = shared_from_this()] { self->deliverClose(); });
  }

  // On a worker (or the stopping thread): the one close notice. The handlers
  // go with it, which ends any cycle through their captures.
  void deliverClose() {
    WebSocketHandlers h;
    std::string why;
    {
      std::lock_guard lock(mu);
      // Before Start the handlers are not there yet: Start tells.
      if (close_notified || !started) return;
      close_notified = true;
      h = std::move(handlers);
      handlers = {};
      why = close_why;
    }
    if (h.on_close) h.on_close(close_code, Error(fmt::format("websocket: {}", why)));
  }

  // On the strand.
  void maybeRead() {
    if (!accepted || reading || closed) return;
    {
      std::lock_guard lock(mu);
      if (!started || delivering) return;
    }
    reading = true;
    ws.async_read(buf,
                  [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    reading = false;
    if (ec) {
      if (ec == websocket::error::closed) close_code = ws.reason().code;
      return finish(ec.message());
    }
    auto msg = std::make_shared<std::string>(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    {
      std::lock_guard lock(mu);
      delivering = true;
    }
    defer(strand, [self = shared_from_this(), msg] { self->deliver(std::move(*msg)); });
  }

  // On a worker.
  void deliver(std::string msg) {
    std::function<void(std::string)> fn;
    {
      std::lock_guard lock(mu);
      if (!close_notified) fn = handlers.on_message;
    }
    if (fn) fn(std::move(msg));
    bool close_now;
    {
      std::lock_guard lock(mu);
      delivering = false;
      close_now = close_pending;
    }
    if (close_now) return deliverClose();
    net::post(strand, [self = shared_from_this()] { self->maybeRead(); });
  }

  // On the strand.
  void startClose(websocket::close_reason cr, std::chrono::milliseconds timeout) {
    if (closed || closing) return;
    closing = true;
    if (!accepted) return finish("closed before the handshake");
    // The bound covers the queued messages and the close handshake.
    close_timer.emplace(strand, timeout);
    close_timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish("close timed out");
    });
    queue->Finish([self = shared_from_this(), cr](bool ok) {
      if (!ok || self->closed) return self->finish("connection closed");
      self->ws.async_close(
          cr, [self](beast::error_code ec) { self->finish(ec ? ec.message() : "closed"); });
    });
  }
};

class Socket final : public WebSocket {
 public:
  Socket(std::shared_ptr<State> st, std::shared_ptr<void> keep)
      : keep_(std::move(keep)), st_(std::move(st)) {}
  ~Socket() override { st_->Abort(); }

  bool Push(std::string frame, Written written) override {
    return st_->queue->Push(textFrame(std::move(frame)), std::move(written));
  }
  bool Push(std::string frame, Written written,
            std::shared_ptr<const std::atomic<bool>> withdrawn) override {
    return st_->queue->Push(textFrame(std::move(frame)), std::move(written), std::move(withdrawn));
  }
  void OnDrained(std::function<void()> fn, size_t at_most) override {
    st_->queue->OnDrained(std::move(fn), at_most);
  }
  size_t Queued() const override { return st_->queue->Queued(); }
  size_t Capacity() const override { return st_->queue->Capacity(); }
  bool Gone() const override { return st_->queue->Gone(); }

  void Start(WebSocketHandlers handlers) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->started) return;
      st_->started = true;
      st_->handlers = std::move(handlers);
    }
    // Started after the server stopped: no strand runs the notice.
    if (st_->stopped()) return st_->Terminate();
    net::post(st_->strand, [st = st_] {
      // Closed before Start: the notice waited for the handlers.
      if (st->closed) return st->finish("connection closed");
      st->maybeRead();
    });
  }

  void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    if (st_->stopped()) return st_->Terminate();
    net::post(st_->strand, [st = st_, cr, timeout] { st->startClose(cr, timeout); });
  }

  void Abort() override { st_->Abort(); }
  uint16_t CloseCode() const override { return st_->close_code; }

 private:
  // Declared first, so freed last: the server (its io context and the
  // WebSocket service a stream unregisters from) outlives the stream.
  std::shared_ptr<void> keep_;
  std::shared_ptr<State> st_;
};

}  // namespace

size_t LiveWebSocketsForTest() { return live_states.load(); }

Result<std::shared_ptr<WebSocket>> Upgrade(Ctx& c, WebSocketOptions options) {
  if (!IsWebSocketUpgrade(c.Req())) {
    c.String(400, "text/plain; charset=utf-8", "Bad Request");
    return Fail("websocket: the client is not using the websocket protocol");
  }
  auto taken = c.TakeOver();
  if (!taken) {
    c.String(500, "text/plain; charset=utf-8", "Internal Server Error");
    return Fail("websocket: connection cannot be taken over");
  }
  auto st = std::make_shared<State>(std::move(*taken->socket), taken->defer, taken->stopped);
  {
    auto& early = st->ws.next_layer().early();
    auto bytes = taken->buffer.data();
    early.commit(net::buffer_copy(early.prepare(bytes.size()), bytes));
  }
  std::weak_ptr<State> weak = st;
  // Up to this many frames go out in one write.
  constexpr size_t kBatch = 64;
  st->queue = std::make_shared<FrameQueue>(
      st->strand, std::max<size_t>(options.send_queue, 1),
      [defer = taken->defer, ex = st->strand](std::function<void()> task) {
        defer(ex, std::move(task));
      },
      kBatch);
  st->ws.next_layer().SetQueue(st->queue);
  st->queue->SetWriter([weak](std::vector<FrameQueue::Frame> frames, size_t offset,
                              std::function<void(bool, size_t)> done) {
    auto self = weak.lock();
    if (!self || self->closed) return done(false, 0);
    std::vector<net::const_buffer> bufs;
    bufs.reserve(frames.size());
    for (const auto& f : frames) bufs.push_back(net::buffer(*f));
    bufs.front() += offset;
    net::async_write(
        self->ws.next_layer().socket(), bufs,
        [frames = std::move(frames), done](beast::error_code ec, size_t n) { done(!ec, n); });
  });
  // A frame pushed while the socket is idle goes out from the pushing
  // thread, sparing a wake of the strand; a socket that would block takes
  // the rest through the strand.
  st->queue->SetDirect([fd = st->ws.next_layer().socket().native_handle()](std::string_view b) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : size_t{0};
  });
  st->queue->SetOnFail([weak] {
    if (auto self = weak.lock()) self->finish("write failed");
  });
  taken->track(st);
  auto req = std::make_shared<http::request<http::string_body>>(std::move(taken->request));
  size_t max = options.max_message_bytes;
  auto idle = options.idle_timeout;
  net::post(st->strand, [st, req, max, idle] {
    try {
      st->ws.read_message_max(max);
      st->ws.auto_fragment(false);
      websocket::stream_base::timeout bounds{};
      bounds.handshake_timeout = std::chrono::seconds(30);
      bounds.idle_timeout = idle;
      bounds.keep_alive_pings = true;
      st->ws.set_option(bounds);
      std::weak_ptr<State> weak = st;
      st->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (self && kind == websocket::frame_type::close && self->ws.reason().code > 4999)
          self->failProtocol();
      });
      st->ws.async_accept(*req, [st, req](beast::error_code ec) {
        if (ec) return st->finish(fmt::format("handshake: {}", ec.message()));
        st->ws.next_layer().SetFraming();
        st->accepted = true;
        st->queue->Open();
        st->maybeRead();
      });
    } catch (const std::exception& e) {
      st->finish(fmt::format("handshake: {}", e.what()));
    }
  });
  return std::shared_ptr<WebSocket>(std::make_shared<Socket>(st, taken->keep));
}

}  // namespace vantrel::server::engine
