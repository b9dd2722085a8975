#include "server/engine/websocket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>

#include "common/text.h"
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

struct Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(net::ip::tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::atomic<uint16_t> close_code{0};
  std::atomic<bool> closed{false};
};

class Socket final : public WebSocket {
 public:
  Socket(std::shared_ptr<Impl> impl, std::function<bool()> stopped, std::shared_ptr<void> keep)
      : impl_(std::move(impl)), stopped_(std::move(stopped)), keep_(std::move(keep)) {}
  ~Socket() override { Abort(); }

  Result<std::string> Read() override {
    struct State {
      std::promise<beast::error_code> done;
      beast::flat_buffer buf;
    };
    auto st = std::make_shared<State>();
    auto fut = st->done.get_future();
    net::post(impl_->ws.get_executor(), [impl = impl_, st] {
      impl->ws.async_read(st->buf, [impl, st](beast::error_code ec, size_t) {
        if (ec == websocket::error::closed) impl->close_code = impl->ws.reason().code;
        st->done.set_value(ec);
      });
    });
    auto ec = wait(fut);
    if (!ec) return Fail("websocket: connection closed");
    if (*ec) return Fail(fmt::format("websocket: {}", ec->message()));
    return beast::buffers_to_string(st->buf.data());
  }

  Status WriteText(std::string_view data) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto payload = std::make_shared<std::string>(data);
    net::post(impl_->ws.get_executor(), [impl = impl_, done, payload] {
      if (impl->closed) return done->set_value(net::error::not_connected);
      impl->ws.text(true);
      impl->ws.async_write(net::buffer(*payload), [done, payload](beast::error_code ec, size_t) {
        done->set_value(ec);
      });
    });
    auto ec = wait(fut);
    if (!ec) return Fail("websocket: connection closed");
    if (*ec) return Fail(fmt::format("websocket: {}", ec->message()));
    return Ok();
  }

  void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    net::post(impl_->ws.get_executor(), [impl = impl_, done, cr] {
      if (impl->closed) return done->set_value();
      impl->ws.async_close(cr, [done](beast::error_code) { done->set_value(); });
    });
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fut.wait_until(std::min(until, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(100))) !=
               std::future_status::ready &&
           std::chrono::steady_clock::now() < until && !stopped_()) {
    }
    Abort();
  }

  void Abort() override {
    if (stopped_()) {
      closeNow(*impl_);
      return;
    }
    net::post(impl_->ws.get_executor(), [impl = impl_] { closeNow(*impl); });
  }

  uint16_t CloseCode() const override { return impl_->close_code; }

 private:
  static void closeNow(Impl& impl) {
    if (impl.closed.exchange(true)) return;
    beast::error_code ec;
    beast::get_lowest_layer(impl.ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl.ws).socket().close(ec);
  }

  // The result, or nullopt when the io threads are gone.
  template <class T>
  std::optional<T> wait(std::future<T>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopped_()) return std::nullopt;
    }
    return fut.get();
  }

  std::shared_ptr<Impl> impl_;
  std::function<bool()> stopped_;
  std::shared_ptr<void> keep_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> Upgrade(Ctx& c, WebSocketOptions options) {
  if (!IsWebSocketUpgrade(c.Req())) {
    c.String(400, "text/plain; charset=utf-8", "Bad Request");
    return Fail("websocket: the client is not using the websocket protocol");
  }
  auto taken = c.TakeOver();
  if (!taken) {
    c.String(500, "text/plain; charset=utf-8", "Internal Server Error");
    return Fail("websocket: connection cannot be taken over");
  }
  auto impl = std::make_shared<Impl>(std::move(*taken->socket));
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  auto req = std::make_shared<http::request<http::string_body>>(std::move(taken->request));
  size_t max = options.max_message_bytes;
  net::post(impl->ws.get_executor(), [impl, done, req, max] {
    impl->ws.read_message_max(max);
    impl->ws.auto_fragment(false);
    impl->ws.async_accept(*req, [impl, done, req](beast::error_code ec) { done->set_value(ec); });
  });
  auto sock = std::make_unique<Socket>(impl, taken->stopped, taken->keep);
  auto stopped = taken->stopped;
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopped()) return Fail("websocket: server stopped");
  }
  auto ec = fut.get();
  if (ec) return Fail(fmt::format("websocket: handshake: {}", ec.message()));
  return std::unique_ptr<WebSocket>(std::move(sock));
}

}  // namespace vantrel::server::engine
