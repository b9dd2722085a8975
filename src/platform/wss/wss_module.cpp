// vantrel_wss: a WebSocket client over Beast, plain or TLS (asio's OpenSSL),
// optionally through an HTTP proxy's CONNECT tunnel, behind the C interface
// of wss_module.h. Each connection owns its io_context and runs it only on
// the calling thread, inside read, write and close, so the program needs no
// io thread per connection; interrupt wakes that loop from elsewhere.
#include "platform/wss/wss_module.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How long an interrupted write or handshake may still take.
constexpr std::chrono::milliseconds kInterruptGrace{250};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

void say(VantrelWsSink sink, void* ctx, const std::string& text) {
  if (sink != nullptr) sink(ctx, text.data(), text.size());
}

// The parts of a URL that dialling needs. host has no brackets around an IPv6 address, so code
// that writes it into a header or authority adds them; target stays percent-encoded, while
// user_info is decoded.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string user_info;
};

bool parseEndpoint(const std::string& url, bool proxy, Endpoint& out, std::string& why) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    why = "invalid URL";
    return false;
  }
  std::string scheme = u->scheme();
  if (proxy) {
    if (scheme != "http") {
      why = "proxy scheme " + scheme + " not supported";
      return false;
    }
  } else if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    why = "scheme " + scheme + " not supported";
    return false;
  }
  out.host = u->host_address();
  if (out.host.empty()) {
    why = "no host";
    return false;
  }
  out.port = u->has_port() ? std::string(u->port()) : proxy ? "80" : out.tls ? "443" : "80";
  out.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) out.target += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) out.user_info = u->userinfo();
  return true;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct VantrelWs {
  // Declared first so it outlives the streams whose handlers it may hold.
  asio::io_context ioc;
  ssl::context tls_ctx{ssl::context::tls_client};
  // Empty until openWs picks plain or TLS. lowest and withStream take whatever is not plain to be
  // TLS, so neither may be called before that; std::get would throw.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
  // Set from another thread and never cleared, so once a connection is interrupted each later
  // apiRead returns at once.
  std::atomic<bool> interrupted{false};

  beast::flat_buffer buffer;
  // A read may outlast the apiRead that started it: on a timeout it stays in flight, and the next
  // call waits for it instead of starting a second one.
  bool reading = false;
  // The read has finished but its result has not been handed out. This can happen while apiWrite
  // runs the loop, and the next apiRead then delivers it without waiting.
  bool read_done = false;
  error_code read_ec;

  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&stream)) {
      return beast::get_lowest_layer(**p);
    }
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsWs>>(stream));
  }

  template <class F>
  auto withStream(F&& f) {
    // f is compiled for both stream types and must return the same type for each.
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&stream)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(stream));
  }

  // Runs the loop until done. An interrupt gives the pending operation a
  // moment to finish (a frame cut off halfway would leave no room for the
  // close frame that follows), then closes the socket, so it ends with an
  // error instead of waiting out its timeout.
  void runUntil(const bool& done) {
    std::optional<asio::steady_timer> grace;
    // Shared with the timer's handler, which may still be queued when this function returns and so
    // must not refer to a local.
    auto expired = std::make_shared<bool>(false);
    bool closed = false;
    while (!done) {
      if (interrupted.load() && !grace) {
        grace.emplace(ioc, kInterruptGrace);
        grace->async_wait([expired](error_code ec) {
          if (!ec) *expired = true;
        });
      }
      if (*expired && !closed) {
        closed = true;
        error_code ignored;
        lowest().socket().close(ignored);
      }
      // A loop that ran out of work stays stopped, and run_one would return at once without
      // running anything until it is restarted.
      if (ioc.stopped()) ioc.restart();
      // Blocks until one handler has run. The empty handler posted by apiInterrupt is enough to
      // come back round and see the flag.
      ioc.run_one();
    }
    if (grace) grace->cancel();
  }

  // Starts an operation whose handler takes an error_code (and maybe a size)
  // and waits for it.
  template <class Start>
  error_code await(Start&& start) {
    // The handler writes to these locals by reference. That holds because runUntil returns only
    // once done is true, that is, after the handler has run.
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    runUntil(done);
    return result;
  }
};

namespace {

template <class Ws>
bool handshakeWs(VantrelWs* ws, Ws& s, const Endpoint& ep, const VantrelWsOptions* o,
                 std::string& why) {
  auto timeout = std::chrono::milliseconds(o->timeout_ms > 0 ? o->timeout_ms : 30000);
  // The socket's own deadline, set for the earlier stages, would otherwise fire later on a healthy
  // connection. From here the websocket stream's timeouts apply.
  beast::get_lowest_layer(s).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout;
  // A quiet peer is not cut off here; how long to wait is decided by the timeout of each apiRead.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
  s.read_message_max(o->max_message > 0 ? o->max_message : 16u << 20);
  s.auto_fragment(false);
  std::string headers = o->headers != nullptr ? o->headers : "";
  // The stream keeps this function among its options, so it captures a copy of the header text,
  // not the caller's pointer.
  s.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "vantrel");
    size_t start = 0;
    // For "A: 1\nB: 2" the first pass takes 0 to 4 and sets A to 1, the second 5 to 9 and sets B
    // to 2. A line without a colon is skipped. set replaces, so a caller's User-Agent wins over
    // the one above, and of a repeated name the last value stays.
    while (start < headers.size()) {
      size_t end = headers.find('\n', start);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(start, end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.set(line.substr(0, colon), value);
      }
      start = end + 1;
    }
  }));
  // The port is named only when it isn't the scheme's default: h on 443 over TLS stays h, while
  // ::1 on 8443 becomes [::1]:8443.
  std::string host_header = ep.host;
  bool default_port = (ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80");
  if (host_header.find(':') != std::string::npos) host_header = "[" + host_header + "]";
  if (!default_port) host_header += ":" + ep.port;
  error_code ec = ws->await([&](auto h) { s.async_handshake(host_header, ep.target, h); });
  if (ec) {
    why = "websocket handshake: " + ec.message();
    return false;
  }
  return true;
}

// Dials in stages: resolve, connect, the proxy's CONNECT if there is one, TLS for wss, then the
// websocket handshake. Each stage runs to its end before the next starts, since each speaks
// through the one before. An early return frees everything through the unique_ptr; on success the
// caller owns the result and must pass it to apiFree.
VantrelWs* openWs(const VantrelWsOptions* o, std::string& why) {
  Endpoint ep;
  if (o == nullptr || o->url == nullptr || !parseEndpoint(o->url, false, ep, why)) {
    // parseEndpoint explains its own failures, so an empty why means there were no options or no
    // URL.
    if (why.empty()) why = "no URL";
    return nullptr;
  }
  Endpoint proxy;
  bool use_proxy = o->proxy_url != nullptr && o->proxy_url[0] != '\0';
  if (use_proxy && !parseEndpoint(o->proxy_url, true, proxy, why)) {
    why = "proxy: " + why;
    return nullptr;
  }
  // The limit applies to each stage, not to the whole dial: connecting may take up to it, and the
  // TLS handshake then gets the full time again. Zero or less means 30 seconds.
  auto timeout = std::chrono::milliseconds(o->timeout_ms > 0 ? o->timeout_ms : 30000);
  auto ws = std::make_unique<VantrelWs>();

  if (ep.tls) {
    error_code ec;
    ws->tls_ctx.set_verify_mode(ssl::verify_peer, ec);
    // A given file takes the place of the system's certificates; the two are not combined.
    if (o->ca_file != nullptr && o->ca_file[0] != '\0') {
      ws->tls_ctx.load_verify_file(o->ca_file, ec);
      if (ec) {
        why = std::string("CA file ") + o->ca_file + ": " + ec.message();
        return nullptr;
      }
    } else {
      ws->tls_ctx.set_default_verify_paths(ec);
      if (ec) {
        why = "system CA bundle: " + ec.message();
        return nullptr;
      }
    }
    // Built after the context is set up, because an SSL object copies the verify mode from its
    // context when it is created.
    ws->stream = std::make_unique<TlsWs>(ws->ioc, ws->tls_ctx);
  } else {
    ws->stream = std::make_unique<PlainWs>(ws->ioc);
  }

  // Resolve and connect to the proxy or the peer itself.
  const Endpoint& first = use_proxy ? proxy : ep;
  tcp::resolver resolver(ws->ioc);
  tcp::resolver::results_type addrs;
  {
    // A loop of its own, because await keeps only the error code and would drop the addresses.
    bool done = false;
    error_code rec;
    resolver.async_resolve(first.host, first.port,
                           [&](error_code e, tcp::resolver::results_type r) {
                             rec = e;
                             addrs = std::move(r);
                             done = true;
                           });
    while (!done) {
      if (ws->interrupted.load()) resolver.cancel();
      if (ws->ioc.stopped()) ws->ioc.restart();
      ws->ioc.run_one();
    }
    if (rec) {
      why = "resolve " + first.host + ": " + rec.message();
      return nullptr;
    }
  }
  beast::tcp_stream& sock = ws->lowest();
  sock.expires_after(timeout);
  error_code ec = ws->await([&](auto h) {
    sock.async_connect(addrs, [h](error_code e, const tcp::endpoint&) mutable { h(e); });
  });
  if (ec) {
    why = (use_proxy ? "connect to proxy: " : "connect: ") + ec.message();
    return nullptr;
  }

  if (use_proxy) {
    // CONNECT needs the port even when it is the default, as in h:443 or [::1]:443.
    std::string authority =
        (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + ep.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.user_info.empty()) {
      std::string enc(beast::detail::base64::encoded_size(proxy.user_info.size()), '\0');
      // The string is first sized for the encoded text, then cut to what was written: 3 bytes of
      // login make 4 characters.
      enc.resize(beast::detail::base64::encode(enc.data(), proxy.user_info.data(),
                                               proxy.user_info.size()));
      req.set(http::field::proxy_authorization, "Basic " + enc);
    }
    sock.expires_after(timeout);
    ec = ws->await([&](auto h) { http::async_write(sock, req, h); });
    if (ec) {
      why = "proxy CONNECT: " + ec.message();
      return nullptr;
    }
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    ec = ws->await([&](auto h) { http::async_read_header(sock, buf, parser, h); });
    if (ec) {
      why = "proxy CONNECT: " + ec.message();
      return nullptr;
    }
    unsigned status = parser.get().result_int();
    // Any 2xx opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and ends the dial.
    if (status / 100 != 2) {
      why = "proxy CONNECT refused: " + std::to_string(status);
      return nullptr;
    }
    // In TLS and in websocket the client speaks first, so nothing should follow the reply yet.
    // Bytes left in this local buffer would also be lost to the handshake that comes next.
    if (buf.size() != 0) {
      why = "proxy CONNECT: unexpected bytes after the reply";
      return nullptr;
    }
  }

  if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&ws->stream)) {
    auto& ssl_stream = (*tls)->next_layer();
    // The server name extension carries host names only, so an IP address is left out of it.
    if (!isIPLiteral(ep.host) &&
        !SSL_set_tlsext_host_name(ssl_stream.native_handle(), ep.host.c_str())) {
      why = "TLS: can't set the server name";
      return nullptr;
    }
    // Checks the certificate against the peer's name, not the proxy's, even through a tunnel. It
    // has to be in place before the handshake, which is when it is called.
    ssl_stream.set_verify_callback(ssl::host_name_verification(ep.host));
    sock.expires_after(timeout);
    ec = ws->await([&](auto h) { ssl_stream.async_handshake(ssl::stream_base::client, h); });
    if (ec) {
      why = "TLS handshake: " + ec.message();
      return nullptr;
    }
  }
  bool ok = ws->withStream([&](auto& s) { return handshakeWs(ws.get(), s, ep, o, why); });
  if (!ok) return nullptr;
  return ws.release();
}

// The caller is on the far side of a C interface, so no exception may leave; each one becomes a
// message to err and a null result.
VantrelWs* apiOpen(const VantrelWsOptions* options, VantrelWsSink err, void* err_ctx) {
  std::string why;
  try {
    VantrelWs* ws = openWs(options, why);
    if (ws == nullptr) say(err, err_ctx, why);
    return ws;
  } catch (const std::exception& e) {
    say(err, err_ctx, e.what());
  } catch (...) {
    say(err, err_ctx, "unknown failure");
  }
  return nullptr;
}

// Waits for one whole message by running the loop here until the read, the timer or an interrupt
// ends the wait. msg gets the data before the return, and its pointer is good only during that
// call.
int apiRead(VantrelWs* ws, int timeout_ms, VantrelWsSink msg, void* msg_ctx, int* close_code,
            VantrelWsSink err, void* err_ctx) {
  if (close_code != nullptr) *close_code = 0;
  try {
    if (ws->interrupted.load()) return VANTREL_WS_INTERRUPTED;
    if (!ws->reading && !ws->read_done) {
      ws->reading = true;
      ws->withStream([&](auto& s) {
        s.async_read(ws->buffer, [ws](error_code ec, size_t) {
          ws->reading = false;
          ws->read_done = true;
          ws->read_ec = ec;
        });
      });
    }
    // Cancelling the timer only queues its handler, which may run in a later call's loop, so the
    // flag is shared rather than a local.
    auto fired = std::make_shared<bool>(false);
    asio::steady_timer timer(ws->ioc);
    timer.expires_after(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
    timer.async_wait([fired](error_code ec) {
      if (!ec) *fired = true;
    });
    while (!ws->read_done && !*fired && !ws->interrupted.load()) {
      if (ws->ioc.stopped()) ws->ioc.restart();
      ws->ioc.run_one();
    }
    timer.cancel();
    // A finished read wins over a timer or an interrupt that came in during the same wait.
    if (!ws->read_done) {
      return ws->interrupted.load() ? VANTREL_WS_INTERRUPTED : VANTREL_WS_TIMEOUT;
    }
    ws->read_done = false;
    if (ws->read_ec) {
      // Only a proper close by the peer carries a code. A dropped connection reports its error
      // text and leaves close_code at 0.
      if (ws->read_ec == websocket::error::closed) {
        if (close_code != nullptr) {
          *close_code = ws->withStream([](auto& s) { return static_cast<int>(s.reason().code); });
        }
        say(err, err_ctx, "closed by the peer");
      } else {
        say(err, err_ctx, ws->read_ec.message());
      }
      return VANTREL_WS_CLOSED;
    }
    auto data = ws->buffer.data();
    if (msg != nullptr) msg(msg_ctx, static_cast<const char*>(data.data()), data.size());
    // The next read appends to this buffer, so a message left here would turn up again in front of
    // the following one.
    ws->buffer.consume(ws->buffer.size());
    return VANTREL_WS_MESSAGE;
  } catch (const std::exception& e) {
    say(err, err_ctx, e.what());
  }
  return VANTREL_WS_CLOSED;
}

// Sends one text message and returns 1, or 0 with the reason in err. data is not copied; it stays
// valid because await doesn't return until the write has ended.
int apiWrite(VantrelWs* ws, const char* data, size_t size, VantrelWsSink err, void* err_ctx) {
  try {
    error_code ec = ws->withStream([&](auto& s) {
      s.text(true);
      return ws->await([&](auto h) { s.async_write(asio::buffer(data, size), h); });
    });
    if (ec) {
      say(err, err_ctx, ec.message());
      return 0;
    }
    return 1;
  } catch (const std::exception& e) {
    say(err, err_ctx, e.what());
  }
  return 0;
}

void apiClose(VantrelWs* ws, int code, int timeout_ms) {
  try {
    bool open = ws->withStream([](auto& s) { return s.is_open(); });
    if (!open) return;
    auto fired = std::make_shared<bool>(false);
    asio::steady_timer timer(ws->ioc);
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([fired](error_code ec) {
      if (!ec) *fired = true;
    });
    bool done = false;
    ws->withStream([&](auto& s) {
      // The handler refers to the local done, so it has to run before this function returns.
      s.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                    [&done](error_code) { done = true; });
    });
    // async_close reads on to the peer's close frame itself, or lets a
    // read in flight see it.
    while (!done && !*fired) {
      if (ws->ioc.stopped()) ws->ioc.restart();
      ws->ioc.run_one();
    }
    timer.cancel();
    if (!done) {
      error_code ignored;
      ws->lowest().socket().close(ignored);
    }
    // After a timeout the closed socket makes the pending handlers ready. Polling runs them now,
    // while done is still in scope.
    ws->ioc.restart();
    ws->ioc.poll();
  } catch (...) {
  }
}

void apiInterrupt(VantrelWs* ws) {
  // The flag is set before the post, so the loop that the post wakes finds it already true. Both
  // steps may be taken from any thread.
  ws->interrupted.store(true);
  asio::post(ws->ioc, [] {});
}

// Drops the socket without a close frame; apiClose comes first when the peer should get one. No
// other thread may still be using ws, not even to interrupt it, as the loop is deleted with it.
void apiFree(VantrelWs* ws) {
  if (ws == nullptr) return;
  try {
    error_code ignored;
    ws->lowest().socket().close(ignored);
  } catch (...) {
  }
  delete ws;
}

// Filled by position, so the order must follow the fields of VantrelWsApi.
const VantrelWsApi kApi = {VANTREL_WS_API_VERSION, apiOpen, apiRead, apiWrite, apiClose,
                           apiInterrupt,           apiFree};

}  // namespace

// Found by dlsym, so it needs an unmangled name and default visibility, and the name must stay the
// one in VANTREL_WS_ENTRY. The table is static and lasts as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const VantrelWsApi* vantrel_wss_api(void) {
  return &kApi;
}
