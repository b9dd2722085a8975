#include "server/engine/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/log.h"
#include "server/engine/takeover.h"

namespace vantrel::server::engine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

void TakenConnectionDeleter::operator()(TakenConnection* conn) const { delete conn; }

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<const Engine> engine;
  ServerOptions options;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::string listen_addr;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  int active = 0;  // requests whose handler is running or whose reply is being written
  bool shutting_down = false;
  std::vector<std::function<void()>> on_shutdown;

  vantrel::Context base_ctx;
  CancelFunc cancel_all;
  // Set once the io threads are gone: a handler thread that still waits for a
  // write gives up instead of waiting forever.
  std::atomic<bool> stopped{false};

  void doAccept();
  void stopThreads() {
    work.reset();
    ioc.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    stopped = true;
  }
};

// One TCP connection: reads requests, hands each to a handler thread, writes
// the reply, and reads the next one while the peer keeps the connection.
class Connection : public std::enable_shared_from_this<Connection>, public Transport {
 public:
  // The server owns its connections; `server` outlives every strand callback.
  Connection(tcp::socket socket, Server::Impl* server)
      : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

  // Closes the connection if it is waiting for a request (called on shutdown).
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  void ForceClose() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  BodyStream& StartStream(int status,
                          const std::vector<std::pair<std::string, std::string>>& headers) override {
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, "Content-Length")) continue;
      res->insert(k, v);
    }
    res->chunked(true);
    res->keep_alive(keep_alive_);
    streamed_ = true;
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    std::promise<bool> done;
    auto fut = done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), res, sr, &done] {
      if (self->closed_) {
        done.set_value(false);
        return;
      }
      self->stream_.expires_at(self->write_deadline_);
      http::async_write_header(self->stream_, *sr,
                               [self, res, sr, &done](beast::error_code ec, size_t) {
                                 if (ec) self->stream_failed_ = true;
                                 done.set_value(!ec);
                               });
    });
    if (!waitWrite(fut)) stream_failed_ = true;
    chunk_writer_.conn = this;
    return chunk_writer_;
  }

  TakenConnectionPtr TakeOver() override {
    if (streamed_) return nullptr;
    TakenConnectionPtr taken(new TakenConnection());
    std::promise<bool> done;
    auto fut = done.get_future();
    // The handler owns the request, so nothing else runs on the strand for
    // this connection; the move still happens there to keep Asio happy.
    net::post(stream_.get_executor(), [self = shared_from_this(), &taken, &done] {
      if (self->closed_) return done.set_value(false);
      taken->socket.emplace(self->stream_.release_socket());
      taken->buffer = std::move(self->buffer_);
      taken->request = self->parser_->release();
      self->taken_ = true;
      done.set_value(true);
    });
    if (!waitWrite(fut)) return nullptr;
    taken->keep = server_->shared_from_this();
    taken->stopped = [impl = server_] { return impl->stopped.load(); };
    return taken;
  }

  bool WriteChunk(std::string_view chunk) {
    if (stream_failed_) return false;
    if (chunk.empty()) return true;
    auto data = std::make_shared<std::string>(chunk);
    std::promise<bool> done;
    auto fut = done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), data, &done] {
      if (self->closed_) {
        done.set_value(false);
        return;
      }
      self->stream_.expires_at(self->write_deadline_);
      net::async_write(self->stream_, http::make_chunk(net::buffer(*data)),
                       [self, data, &done](beast::error_code ec, size_t) { done.set_value(!ec); });
    });
    bool ok = waitWrite(fut);
    if (!ok) stream_failed_ = true;
    return ok;
  }

 private:
  bool waitWrite(std::future<bool>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (server_->stopped) return false;
    }
    return fut.get();
  }

  struct ChunkWriter : BodyStream {
    Connection* conn = nullptr;
    bool Write(std::string_view chunk) override { return conn->WriteChunk(chunk); }
  };

  void doRead() {
    if (closed_) return;
    bool stopping;
    {
      std::lock_guard lock(server_->mu);
      stopping = server_->shutting_down;
    }
    if (stopping) return close();
    busy_ = false;
    streamed_ = false;
    stream_failed_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
    parser_->body_limit(boost::none);
    stream_.expires_after(server_->options.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      busy_ = true;
      writeSimple(431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != net::error::operation_aborted &&
          ec != beast::error::timeout && ec != net::error::connection_reset &&
          ec != net::error::eof) {
        writeSimple(400, "400 Bad Request");
        return;
      }
      close();
      return;
    }
    busy_ = true;
    write_deadline_ = std::chrono::steady_clock::now() + server_->options.write_timeout;
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    auto declared = parser_->content_length();
    if (declared && *declared > server_->options.body_limit) {
      declared_too_large_ = true;
      keep_alive_ = false;
      dispatch();
      return;
    }
    declared_too_large_ = false;
    body_too_large_ = false;
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    parser_->body_limit(server_->options.body_limit);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         self->body_too_large_ = true;
                         self->keep_alive_ = false;
                       } else if (ec) {
                         return self->close();
                       }
                       self->dispatch();
                     });
  }

  void dispatch() {
    auto& breq = parser_->get();
    Request req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    for (const auto& f : breq) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(breq.body());
    req.remote_addr = remote_;
    req.declared_too_large = declared_too_large_;
    req.body_too_large = body_too_large_;
    bool bad_target = !SplitTarget(req.target, req.path, req.raw_query);
    {
      std::lock_guard lock(server_->mu);
      server_->active++;
    }
    // The handler may block (model calls, streams); it gets a thread of its own.
    // `keep` is declared first so it is destroyed last: the connection's socket
    // must go before the io_context that owns its services.
    std::thread([keep = server_->shared_from_this(), self = shared_from_this(),
                 req = std::move(req), bad_target]() mutable {
      self->runHandler(std::move(req), bad_target);
    }).detach();
  }

  void runHandler(Request req, bool bad_target) {
    auto [ctx, cancel] = WithCancel(server_->base_ctx);
    Ctx c(std::move(req), ctx, this);
    if (bad_target) {
      c.String(400, "text/plain; charset=utf-8", "400 Bad Request: invalid path");
    } else {
      try {
        server_->engine->Serve(c);
      } catch (const std::exception& e) {
        // Only reached when the chain has no Recovery middleware.
        log::Stderrf("[http] handler error: {}", e.what());
        if (!c.Streaming()) c.AbortWithStatus(500);
      } catch (...) {
        if (!c.Streaming()) c.AbortWithStatus(500);
      }
    }
    cancel();
    if (taken_) {
      // The handler owned the socket and closed it; only the bookkeeping is left.
      net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->requestDone();
        self->close();
      });
      return;
    }
    if (c.Streaming()) {
      finishStream();
    } else {
      auto res = std::make_shared<http::response<http::string_body>>();
      res->version(11);
      res->result(static_cast<unsigned>(c.StatusCode()));
      bool explicit_length = false;
      for (const auto& [k, v] : c.ResponseHeaders()) {
        if (beast::iequals(k, "Content-Length")) explicit_length = true;
        res->insert(k, v);
      }
      int status = c.StatusCode();
      bool head = c.Req().method == "HEAD";
      if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        res->erase(http::field::content_length);
      } else if (head && explicit_length) {
        // HEAD keeps the length the handler declared for the body it left out.
      } else {
        if (!head) res->body() = c.Body();
        res->erase(http::field::content_length);
        res->content_length(head ? 0 : res->body().size());
      }
      if (c.Body().empty() && !res->has_content_length() && status != 204 && status != 304) {
        res->content_length(0);
      }
      res->keep_alive(keep_alive_);
      net::post(stream_.get_executor(), [self = shared_from_this(), res] {
        if (self->closed_) return self->requestDone();
        self->stream_.expires_at(self->write_deadline_);
        http::async_write(self->stream_, *res, [self, res](beast::error_code ec, size_t) {
          self->afterReply(ec, res->keep_alive());
        });
      });
    }
  }

  void finishStream() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->closed_ || self->stream_failed_) {
        self->close();
        return self->requestDone();
      }
      self->stream_.expires_at(self->write_deadline_);
      net::async_write(self->stream_, http::make_chunk_last(),
                       [self](beast::error_code ec, size_t) { self->afterReply(ec, self->keep_alive_); });
    });
  }

  void afterReply(beast::error_code ec, bool keep_alive) {
    requestDone();
    if (ec || !keep_alive) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      close();
      return;
    }
    doRead();
  }

  void requestDone() {
    busy_ = false;
    std::lock_guard lock(server_->mu);
    server_->active--;
    server_->cv.notify_all();
  }

  void writeSimple(int status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    std::lock_guard lock(server_->mu);
    server_->conns.erase(shared_from_this());
    server_->cv.notify_all();
  }

  beast::tcp_stream stream_;
  Server::Impl* server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::chrono::steady_clock::time_point write_deadline_;
  bool keep_alive_ = true;
  bool declared_too_large_ = false;
  bool body_too_large_ = false;
  // Touched only on the connection's strand, except while a handler thread
  // owns the request (then the strand does not read them).
  bool busy_ = false;
  bool closed_ = false;
  std::atomic<bool> taken_{false};
  std::atomic<bool> streamed_{false};
  std::atomic<bool> stream_failed_{false};
  ChunkWriter chunk_writer_;
};

void Server::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [self = this](beast::error_code ec,
                                                             tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      log::Stderrf("[http] accept error: {}", ec.message());
    } else {
      auto conn = std::make_shared<Connection>(std::move(socket), self);
      {
        std::lock_guard lock(self->mu);
        if (self->shutting_down) return;
        self->conns.insert(conn);
      }
      conn->Start();
    }
    self->doAccept();
  });
}

Server::Server(std::shared_ptr<const Engine> engine, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->options = options;
  auto [ctx, cancel] = WithCancel(vantrel::Context::Background());
  impl_->base_ctx = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() {
  if (!impl_->threads.empty()) {
    (void)Shutdown(std::chrono::steady_clock::now());
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->cancel_all();
  impl_->stopThreads();
  std::lock_guard lock(impl_->mu);
  impl_->conns.clear();
}

Status Server::Listen(const std::string& host, int port) {
  std::string shown = fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Fail(fmt::format("listen tcp {}: {}: {}", shown, op, ec.message()));
  };
  beast::error_code ec;
  net::ip::address addr;
  if (host.empty()) {
    addr = net::ip::address_v4::any();
  } else if (host == "localhost") {
    addr = net::ip::address_v4::loopback();
  } else {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addr = net::ip::make_address(h, ec);
    if (ec) {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(h, std::to_string(port), ec);
      if (ec || results.empty()) return fail("lookup " + h, ec);
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) {
    impl_->acceptor.close();
    return fail("bind", ec);
  }
  impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.close();
    return fail("listen", ec);
  }
  return Ok();
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->doAccept();
  int n = std::max(1, impl_->options.io_threads);
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
}

void Server::RegisterOnShutdown(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(hook));
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return Ok();
    impl_->shutting_down = true;
    hooks.swap(impl_->on_shutdown);
  }
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& h : hooks) h();

  Status result = Ok();
  std::unique_lock lock(impl_->mu);
  while (true) {
    for (const auto& c : impl_->conns) c->CloseIfIdle();
    if (impl_->active == 0) break;
    if (impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      if (impl_->active > 0) result = Fail(DeadlineExceededError());
      break;
    }
  }
  for (const auto& c : impl_->conns) c->ForceClose();
  lock.unlock();
  impl_->cancel_all();
  // Give the io threads a moment to run the closes, then stop them.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  lock.lock();
  impl_->cv.wait_until(lock, until, [&] { return impl_->conns.empty(); });
  lock.unlock();
  impl_->stopThreads();
  std::lock_guard relock(impl_->mu);
  impl_->conns.clear();
  return result;
}

}  // namespace vantrel::server::engine
