#include "server/engine/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/log.h"
#include "server/engine/frame_queue.h"
#include "server/engine/spool_file.h"
#include "server/engine/takeover.h"
#include "server/engine/worker_pool.h"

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

// The library's field store throws on a name or value it cannot hold; this
// parser refuses such a field as a too-large header instead.
class RequestParser final : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// A body that goes straight to the request's spool file as it arrives. A
// short write (a full disk) fails the read; the write's errno is kept so the
// reply can say why.
struct SpoolBody {
  struct value_type {
    int fd = -1;
    uint64_t size = 0;
    int write_error = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
          ssize_t n = ::write(body_.fd, p, left);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            body_.write_error = n < 0 ? errno : ENOSPC;
            ec = beast::error_code(body_.write_error, beast::system_category());
            return total;
          }
          p += n;
          left -= static_cast<std::size_t>(n);
          total += static_cast<std::size_t>(n);
          body_.size += static_cast<uint64_t>(n);
        }
      }
      ec = {};
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using StringParser = http::request_parser<http::string_body>;
using SpoolParser = http::request_parser<SpoolBody>;

// A reply body held by shared pointer: a reply that many requests share is
// written from the one copy, and an owned body is moved in, never copied.
struct SharedTextBody {
  using value_type = std::shared_ptr<const std::string>;
  static std::uint64_t size(const value_type& v) { return v ? v->size() : 0; }
  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : body_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_ || body_->empty()) return boost::none;
      return {{net::const_buffer(body_->data(), body_->size()), false}};
    }

   private:
    const value_type& body_;
  };
};
using Reply = http::response<SharedTextBody>;

// While a handler runs, bytes the client sends ahead (the next request) are
// kept up to this many; past it the peer is no longer watched.
constexpr size_t kWatchBufferLimit = 64 * 1024;
// How long a connection whose request was refused unread stays half-open, so
// the client reads the reply before the close resets it.
constexpr auto kLingerTime = std::chrono::seconds(1);
// The read buffer while a body arrives.
constexpr size_t kBodyReadBytes = 64 * 1024;
// Accept errors (out of descriptors above all) back off this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

const char* kBusyBody = R"({"code":1,"message":"server busy","data":null})";

}  // namespace

void TakenConnectionDeleter::operator()(TakenConnection* conn) const { delete conn; }

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<const Engine> engine;
  ServerOptions options;
  // One event loop per io thread, each run by its thread alone: a
  // connection's handlers stay on one thread, with no lock taken or other
  // thread woken to hand them around. The first also accepts. The others are
  // declared first so that they go last.
  std::vector<std::unique_ptr<net::io_context>> more_ioc;
  net::io_context ioc{1};
  size_t next_ioc = 0;  // on the accepting thread only
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_timer{ioc};
  std::chrono::steady_clock::time_point accept_logged{};
  std::vector<std::thread> threads;
  std::unique_ptr<WorkerPool> pool;
  size_t max_connections = kMaxConnections;
  std::atomic<uint64_t> bytes_read{0};
  std::chrono::steady_clock::time_point slow_logged{};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  // Requests whose handler is running or whose reply is being written.
  // Counted without the lock, which the io threads would otherwise take
  // twice a request; Shutdown polls it.
  std::atomic<int> active{0};
  // Set under mu (accepting checks it there); read without it elsewhere.
  std::atomic<bool> shutting_down{false};
  std::vector<std::function<void()>> on_shutdown;
  std::map<TakenSession*, std::weak_ptr<TakenSession>> sessions;

  vantrel::Context base_ctx;
  CancelFunc cancel_all;
  // Set once the io threads are gone: a worker that still waits for a write
  // gives up instead of waiting forever.
  std::atomic<bool> stopped{false};

  // Connections closed to make room whose close has not run yet.
  std::set<const Connection*> closing;
  std::chrono::steady_clock::time_point full_logged{};

  void doAccept();
  void onAcceptReady();
  // Below the connection cap, or the slowest connection still sending
  // closed to get there; false when nothing can go.
  bool makeRoom();
  void refuseFull(tcp::socket& socket);
  void acceptBackoff(const std::string& why);

  // Runs `task` on a worker; while the queue is full it retries on `ex` a
  // little later (for work that must not be dropped: socket callbacks).
  void defer(net::any_io_executor ex, std::function<void()> task) {
    if (stopped) return;
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    // A task may hold the last reference to a socket's stream, which
    // unregisters from this server's io context when freed. A worker that
    // Stop left running can outlive every other owner of the server, so the
    // task keeps the server and lets go of its own captures first.
    struct Held {
      std::shared_ptr<Impl> server;  // declared first: freed last
      std::shared_ptr<std::function<void()>> task;
      void operator()() const { (*task)(); }
    };
    if (pool->TrySubmit(Held{shared_from_this(), shared})) return;
    auto timer = std::make_shared<net::steady_timer>(ex, std::chrono::milliseconds(10));
    timer->async_wait([weak = weak_from_this(), ex, timer, shared](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->defer(ex, [shared] { (*shared)(); });
    });
  }

  // Closed sessions stay listed while they live: the last Terminate at
  // shutdown still owes them their close notice if a worker never ran it.
  size_t liveSessions() {
    std::lock_guard lock(mu);
    size_t open = 0;
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto s = it->second.lock();
      if (!s) {
        it = sessions.erase(it);
        continue;
      }
      if (!s->Closed()) open++;
      ++it;
    }
    return open;
  }
  std::vector<std::shared_ptr<TakenSession>> takeSessions() {
    std::vector<std::shared_ptr<TakenSession>> out;
    std::lock_guard lock(mu);
    for (auto& [k, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  net::io_context& connectionContext() {
    size_t i = next_ioc++ % (more_ioc.size() + 1);
    return i == 0 ? ioc : *more_ioc[i - 1];
  }

  void stopThreads() {
    work.clear();
    ioc.stop();
    for (auto& c : more_ioc) c->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    stopped = true;
  }
};

// One TCP connection: reads a request head, runs its head filters and then
// its handler on a worker, writes the reply, and reads the next one while the
// peer keeps the connection. While a handler runs the connection watches the
// peer, so the request's Context ends as soon as the client leaves.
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
  // While the client is sending (a request head, or a body): when that began
  // (steady clock ticks) and the bytes it has sent since; a time of 0 while
  // the server has the turn. Read off the strand to pick whom to close at
  // the cap.
  int64_t SendingSince() const { return sending_since_; }
  uint64_t SentBytes() const { return sent_bytes_; }
  void ForceClose() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  std::shared_ptr<ReplyStream> OpenStream(
      int status, const std::vector<std::pair<std::string, std::string>>& headers,
      size_t capacity) override;

  TakenConnectionPtr TakeOver() override {
    // A spooled request's head moved to the other parser: nothing to hand over.
    if (streamed_ || spool_parser_) return nullptr;
    TakenConnectionPtr taken(new TakenConnection());
    std::promise<bool> done;
    auto fut = done.get_future();
    // The handler owns the request and no read is pending (upgrades are not
    // watched), so nothing else runs on the strand for this connection; the
    // move still happens there to keep Asio happy.
    net::post(stream_.get_executor(), [self = shared_from_this(), &taken, &done] {
      if (self->closed_) return done.set_value(false);
      taken->socket.emplace(self->stream_.release_socket());
      taken->buffer = std::move(self->buffer_);
      taken->request = self->parser_->release();
      self->taken_ = true;
      done.set_value(true);
    });
    if (!waitFor(fut)) return nullptr;
    std::weak_ptr<Server::Impl> weak = server_->shared_from_this();
    taken->keep = server_->shared_from_this();
    taken->stopped = [impl = server_] { return impl->stopped.load(); };
    taken->defer = [weak](net::any_io_executor ex, std::function<void()> task) {
      if (auto s = weak.lock()) s->defer(std::move(ex), std::move(task));
    };
    taken->track = [weak](std::weak_ptr<TakenSession> session) {
      auto s = weak.lock();
      auto p = session.lock();
      if (!s || !p) return;
      std::lock_guard lock(s->mu);
      s->sessions[p.get()] = session;
    };
    return taken;
  }

  // The io threads are gone: a queued stream can never be written.
  void Terminate() {
    if (auto q = queue_) q->Fail();
  }

 private:
  friend class StreamHandle;

  bool waitFor(std::future<bool>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (server_->stopped) return false;
    }
    return fut.get();
  }

  // Counts what a read moved off the socket: what the parser consumed plus
  // what it left in the buffer.
  void noteRead(size_t consumed, size_t buffered_before) {
    size_t now = buffer_.size();
    server_->bytes_read += consumed + (now > buffered_before ? now - buffered_before : 0);
  }

  void doRead() {
    if (closed_) return;
    if (server_->shutting_down) return close();
    busy_ = false;
    streamed_ = false;
    upgrade_ = false;
    peer_gone_ = false;
    queue_.reset();
    spool_parser_.reset();
    spool_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
    parser_->body_limit(boost::none);
    stream_.expires_after(server_->options.head_timeout);
    sent_bytes_ = 0;
    sending_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    size_t before = buffer_.size();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this(), before](beast::error_code ec, size_t n) {
                              self->noteRead(n, before);
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      busy_ = true;
      writeSimple(431, "431 Request Header Fields Too Large");
      return;
    }
    sending_since_ = 0;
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
    std::shared_ptr<Ctx> c;
    try {
      auto& breq = parser_->get();
      keep_alive_ = breq.keep_alive();
      http10_ = breq.version() < 11;
      body_pending_ = !parser_->is_done();
      Request req;
      req.method = std::string(breq.method_string());
      req.target = std::string(breq.target());
      for (const auto& f : breq) req.headers.emplace_back(f.name_string(), f.value());
      req.remote_addr = remote_;
      upgrade_ = req.method == "GET" && beast::iequals(breq[http::field::upgrade], "websocket");
      bad_target_ = !SplitTarget(req.target, req.path, req.raw_query);
      // Matched here, so the request goes to its lane at once.
      rule_ = bad_target_ ? BodyRule{} : server_->engine->RouteBodyRule(req.method, req.path);
      if (rule_.quick && !upgrade_) {
        // A quick handler returns before anything could cancel it: the
        // server's own context does.
        c = std::make_shared<Ctx>(std::move(req), server_->base_ctx, this);
      } else {
        auto [ctx, cancel] = WithCancel(server_->base_ctx);
        cancel_ = cancel;
        c = std::make_shared<Ctx>(std::move(req), ctx, this);
      }
    } catch (const std::exception& e) {
      log::Stderrf("[http] request head: {}", e.what());
      writeSimple(500, "500 Internal Server Error");
      return;
    }
    server_->active++;
    in_request_ = true;
    handler_running_ = true;
    if (!submitHandler([self = shared_from_this(), c] { self->headPhase(c); })) {
      handler_running_ = false;
      writeBusy();
    }
  }

  // On a worker: the filters that decide on the head alone.
  void headPhase(const std::shared_ptr<Ctx>& c) {
    Request& req = c->MutableReq();
    if (bad_target_) {
      c->String(400, "text/plain; charset=utf-8", "400 Bad Request: invalid path");
      return finishHandler(c);
    }
    uint64_t limit = server_->options.body_limit;
    bool spool = false;
    try {
      const BodyRule& rule = rule_;
      limit = std::min(limit, rule.limit);
      spool = rule.spool_to_file;
      auto declared = req.ContentLength();
      if (declared && static_cast<uint64_t>(*declared) > limit) req.declared_too_large = true;
      if (!server_->engine->ServeHead(*c)) {
        server_->engine->Serve(*c);
        return finishHandler(c);
      }
    } catch (const std::exception& e) {
      log::Stderrf("[http] head filter error: {}", e.what());
      if (!c->Streaming()) c->AbortWithStatus(500);
      return finishHandler(c);
    }
    if (!body_pending_ || req.declared_too_large) return runHandler(c);
    net::post(stream_.get_executor(),
              [self = shared_from_this(), c, limit, spool] { self->readBody(c, limit, spool); });
  }

  // On the strand: switches the parser to one that writes the body to an
  // unnamed file. No body byte has been read yet, so the head moves over
  // whole. False when it could not (the reply is on its way).
  bool startSpool() {
    auto fd = OpenSpoolFile(server_->options.spool_dir.empty() ? DefaultSpoolDir()
                                                               : server_->options.spool_dir);
    if (!fd) {
      log::Stderrf("[http] request body: {}", fd.error().Message());
      writeStoreFailed(fd.error().Message());
      return false;
    }
    spool_ = std::make_shared<SpooledBody>(*fd, 0);
    try {
      spool_parser_.emplace(std::move(static_cast<StringParser&>(*parser_)));
    } catch (const std::exception& e) {
      log::Stderrf("[http] request body: {}", e.what());
      spool_.reset();
      writeSimple(500, "500 Internal Server Error");
      return false;
    }
    spool_parser_->get().body().fd = spool_->fd;
    return true;
  }

  void readBody(const std::shared_ptr<Ctx>& c, uint64_t limit, bool spool) {
    handler_running_ = false;
    if (closed_) return finishRequest();
    bool expect_continue = beast::iequals(parser_->get()[http::field::expect], "100-continue");
    if (spool) {
      if (!startSpool()) return;
      spool_parser_->body_limit(limit);
    } else {
      parser_->body_limit(limit);
    }
    // Reads are as large as the buffer's room: a large body goes in large
    // pieces, not in the few hundred bytes left after the head.
    buffer_.reserve(kBodyReadBytes);
    body_started_ = std::chrono::steady_clock::now();
    body_deadline_ = body_started_ + server_->options.read_timeout;
    sent_bytes_ = 0;
    sending_since_ = body_started_.time_since_epoch().count();
    auto read = [self = shared_from_this(), c] { self->readBodyPiece(c); };
    if (expect_continue) {
      stream_.expires_after(server_->options.body_idle_timeout);
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this(), read](beast::error_code ec, size_t) {
                         if (ec) {
                           self->close();
                           return self->finishRequest();
                         }
                         read();
                       });
      return;
    }
    read();
  }

  // On the strand: one read of the body, under the body's progress rule.
  void readBodyPiece(const std::shared_ptr<Ctx>& c) {
    auto now = std::chrono::steady_clock::now();
    if (now >= body_deadline_) return onBody(c, beast::error::timeout);
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(
        body_deadline_ - now, server_->options.body_idle_timeout));
    size_t before = buffer_.size();
    auto done = [self = shared_from_this(), c, before](beast::error_code ec, size_t n) {
      self->noteRead(n, before);
      self->sent_bytes_ += n;
      self->onBodyPiece(c, ec);
    };
    if (spool_parser_) {
      http::async_read_some(stream_, buffer_, *spool_parser_, std::move(done));
    } else {
      http::async_read_some(stream_, buffer_, *parser_, std::move(done));
    }
  }

  void onBodyPiece(const std::shared_ptr<Ctx>& c, beast::error_code ec) {
    bool done = spool_parser_ ? spool_parser_->is_done() : parser_->is_done();
    if (ec || done) {
      sending_since_ = 0;
      return onBody(c, ec);
    }
    auto elapsed = std::chrono::steady_clock::now() - body_started_;
    const auto& o = server_->options;
    if (elapsed >= o.body_rate_grace &&
        static_cast<long double>(sent_bytes_) <
            static_cast<long double>(o.body_min_rate) *
                std::chrono::duration<long double>(elapsed).count()) {
      // A trickle holds a connection as long as a stalled head would: it goes
      // the same way.
      logSlow(c->Req());
      sending_since_ = 0;
      close();
      return finishRequest();
    }
    readBodyPiece(c);
  }

  void logSlow(const Request& req) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(server_->mu);
    if (now - server_->slow_logged < std::chrono::seconds(1)) return;
    server_->slow_logged = now;
    log::Stderrf("[http] body of {} {} from {} too slow ({} bytes in {:.0f} s): closed", req.method,
                 RedactTarget(req.target), remote_, sent_bytes_.load(),
                 std::chrono::duration<double>(now - body_started_).count());
  }

  // Quick routes run here on the connection's strand, the io threads being
  // their lane: no waiting behind busy workers, and no hand-off to a worker
  // and back (most of such a request's cost). They never block.
  template <class Task>
  bool submitHandler(Task&& task) {
    if (rule_.quick && !upgrade_) {
      on_strand_ = true;
      task();
      on_strand_ = false;
      return true;
    }
    return server_->pool->TrySubmit(std::forward<Task>(task));
  }

  void onBody(const std::shared_ptr<Ctx>& c, beast::error_code ec) {
    Request& req = c->MutableReq();
    if (spool_parser_ && spool_parser_->get().body().write_error != 0) {
      // Never a handler over a cut-off file: the client hears why.
      std::string why = std::strerror(spool_parser_->get().body().write_error);
      log::Stderrf("[http] request body for {}: write: {}", RedactTarget(req.target), why);
      spool_.reset();
      writeStoreFailed("write request body: " + why);
      return;
    }
    if (ec == http::error::body_limit) {
      // The rest is left unread; the client hears why.
      spool_.reset();
      finishRequest();
      writeSimple(413, R"({"code":1,"message":"request body too large"})",
                  "application/json; charset=utf-8");
      return;
    } else if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A malformed body (a bad chunk size above all) is answered, not dropped.
      spool_.reset();
      finishRequest();
      writeSimple(400, "400 Bad Request");
      return;
    } else if (ec) {
      close();
      return finishRequest();
    }
    body_pending_ = false;
    if (spool_parser_) {
      spool_->size = spool_parser_->get().body().size;
      req.spooled = std::move(spool_);
    } else {
      req.body = std::move(parser_->get().body());
    }
    handler_running_ = true;
    if (!submitHandler([self = shared_from_this(), c] { self->runHandler(c); })) {
      handler_running_ = false;
      writeBusy();
    }
  }

  // On a worker.
  void runHandler(const std::shared_ptr<Ctx>& c) {
    // A handler on the strand holds it until it returns: the peer can't be
    // watched meanwhile, and the reply goes out next anyway.
    if (!upgrade_ && !on_strand_) {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->watchPeer(); });
    }
    try {
      server_->engine->Serve(*c);
    } catch (const std::exception& e) {
      // Only reached when the chain has no Recovery middleware.
      log::Stderrf("[http] handler error: {}", e.what());
      if (!c->Streaming()) c->AbortWithStatus(500);
    } catch (...) {
      if (!c->Streaming()) c->AbortWithStatus(500);
    }
    finishHandler(c);
  }

  // On a worker, once the chain returned: sends the reply (or leaves it to
  // the open stream).
  void finishHandler(const std::shared_ptr<Ctx>& c) {
    if (taken_) {
      // The handler owns the socket now; only the bookkeeping is left.
      net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->close();
        self->handlerDone();
      });
      return;
    }
    if (c->StreamOpened()) {
      // The stream ends the request when its last handle goes (maybe now,
      // with c); the Context lives until then.
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->handlerDone(); });
      return;
    }
    auto res = std::make_shared<Reply>();
    try {
      buildReply(*c, *res);
    } catch (const std::exception& e) {
      // A header the library cannot hold (a huge value) must not end the process.
      log::Stderrf("[http] reply for {} {}: {}", c->Req().method, RedactTarget(c->Req().target),
                   e.what());
      res = std::make_shared<Reply>();
      res->version(11);
      res->result(http::status::internal_server_error);
      res->content_length(0);
    }
    // A body left unread ends the connection after the reply.
    bool linger = body_pending_;
    if (linger) keep_alive_ = false;
    applyKeepAlive(*res);
    auto send = [self = shared_from_this(), res, linger] {
      self->handlerDone();
      if (self->closed_) return;
      self->stream_.expires_at(self->write_deadline_);
      http::async_write(self->stream_, *res, [self, res, linger](beast::error_code ec, size_t) {
        if (linger && !ec) {
          self->finishRequest();
          return self->lingerClose();
        }
        self->afterReply(ec, res->keep_alive());
      });
    };
    if (on_strand_) return send();
    net::post(stream_.get_executor(), std::move(send));
  }

  // An HTTP/1.0 client keeps the connection only when the reply says so.
  template <class Message>
  void applyKeepAlive(Message& res) {
    res.keep_alive(keep_alive_);
    if (keep_alive_ && http10_) res.set(http::field::connection, "keep-alive");
  }

  // Takes the body over from c, so a large reply is not copied once more.
  void buildReply(Ctx& c, Reply& res) {
    res.version(11);
    res.result(static_cast<unsigned>(c.StatusCode()));
    bool explicit_length = false;
    for (const auto& [k, v] : c.ResponseHeaders()) {
      if (beast::iequals(k, "Content-Length")) explicit_length = true;
      res.insert(k, v);
    }
    int status = c.StatusCode();
    bool head = c.Req().method == "HEAD";
    const bool empty_body = c.Body().empty();
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
      res.erase(http::field::content_length);
    } else if (head && explicit_length) {
      // HEAD keeps the length the handler declared for the body it left out.
    } else {
      if (!head) res.body() = c.TakeBody();
      res.erase(http::field::content_length);
      res.content_length(head ? 0 : SharedTextBody::size(res.body()));
    }
    if (empty_body && !res.has_content_length() && status != 204 && status != 304) {
      res.content_length(0);
    }
  }

  // On the strand, while a handler runs: a read that only notices the peer
  // leaving. Bytes the client sends ahead stay in the buffer for the next
  // request.
  void watchPeer() {
    if (closed_ || watching_ || peer_gone_ || !in_request_ || buffer_.size() >= kWatchBufferLimit) {
      return;
    }
    watching_ = true;
    size_t before = buffer_.size();
    try {
      stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this(), before](
                                                                  beast::error_code ec, size_t n) {
        self->watching_ = false;
        self->buffer_.commit(n);
        self->noteRead(0, before);
        if (ec == net::error::operation_aborted && self->resume_read_) {
          self->resume_read_ = false;
          return self->doRead();
        }
        if (ec) {
          self->peerGone();
          return;
        }
        if (self->resume_read_) {
          self->resume_read_ = false;
          return self->doRead();
        }
        self->watchPeer();
      });
    } catch (const std::exception& e) {
      watching_ = false;
      log::Stderrf("[http] watch connection: {}", e.what());
    }
  }

  void peerGone() {
    peer_gone_ = true;
    if (cancel_) cancel_();
    if (queue_) queue_->Fail();
    if (resume_read_) {
      resume_read_ = false;
      close();
    }
  }

  // On the strand once the handler returned its worker.
  void handlerDone() {
    handler_running_ = false;
    if (pending_after_) {
      auto [ec, keep_alive] = *pending_after_;
      pending_after_.reset();
      return afterReply(ec, keep_alive);
    }
    if (closed_) finishRequest();
  }

  void afterReply(beast::error_code ec, bool keep_alive) {
    if (handler_running_) {
      // A stream ended before its handler returned: the next request waits.
      pending_after_.emplace(ec, keep_alive);
      return;
    }
    finishRequest();
    if (ec || !keep_alive || peer_gone_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      close();
      return;
    }
    if (watching_) {
      // The watching read ends first; its handler then reads the next request.
      resume_read_ = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    doRead();
  }

  // Ends the request's bookkeeping once (on the strand).
  void finishRequest() {
    if (!in_request_ || handler_running_) return;
    in_request_ = false;
    busy_ = false;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    if (--server_->active == 0 && server_->shutting_down) {
      std::lock_guard lock(server_->mu);
      server_->cv.notify_all();
    }
  }

  void writeBusy() {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(http::status::service_unavailable);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = kBusyBody;
    res->prepare_payload();
    bool linger = body_pending_;
    if (linger) keep_alive_ = false;
    applyKeepAlive(*res);
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, linger](beast::error_code ec, size_t) {
                        if (linger && !ec) {
                          self->finishRequest();
                          return self->lingerClose();
                        }
                        self->afterReply(ec, res->keep_alive());
                      });
  }

  // The body could not be stored: the rest of it stays unread and the
  // connection closes after the reply.
  void writeStoreFailed(const std::string& why) {
    ojson env = {{"code", 1}, {"message", why}, {"data", nullptr}};
    writeSimple(500, env.dump(-1, ' ', false, ojson::error_handler_t::replace),
                "application/json; charset=utf-8");
  }

  void writeSimple(int status, std::string body,
                   const char* content_type = "text/plain; charset=utf-8") {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, content_type);
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->lingerClose();
                      });
  }

  // The request was refused unread: stop sending, leave what the client
  // still sends unread, and close a little later so it gets the reply first.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    linger_.emplace(stream_.get_executor(), kLingerTime);
    linger_->async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (linger_) linger_->cancel();
    if (cancel_) cancel_();
    if (queue_) queue_->Fail();
    finishRequest();
    std::lock_guard lock(server_->mu);
    server_->conns.erase(shared_from_this());
    server_->closing.erase(this);
    server_->cv.notify_all();
  }

  beast::tcp_stream stream_;
  Server::Impl* server_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Set instead for a route whose body goes to a file (spool_).
  std::optional<SpoolParser> spool_parser_;
  std::shared_ptr<SpooledBody> spool_;
  std::optional<net::steady_timer> linger_;
  std::string remote_;
  std::chrono::steady_clock::time_point write_deadline_;
  std::chrono::steady_clock::time_point body_started_, body_deadline_;
  BodyRule rule_;
  CancelFunc cancel_;
  std::shared_ptr<FrameQueue> queue_;
  std::optional<std::pair<beast::error_code, bool>> pending_after_;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool body_pending_ = false;
  bool bad_target_ = false;
  bool upgrade_ = false;
  // Touched only on the connection's strand, except while a worker owns the
  // request (then the strand does not read them).
  bool busy_ = false;
  bool closed_ = false;
  bool in_request_ = false;
  bool handler_running_ = false;
  bool watching_ = false;
  bool resume_read_ = false;
  // A quick handler is running inline on the strand.
  bool on_strand_ = false;
  bool peer_gone_ = false;
  std::atomic<bool> taken_{false};
  std::atomic<bool> streamed_{false};
  std::atomic<int64_t> sending_since_{0};
  std::atomic<uint64_t> sent_bytes_{0};
};

// The handle a handler gets for a streamed reply; dropping the last one ends
// the reply.
class StreamHandle final : public ReplyStream {
 public:
  StreamHandle(std::shared_ptr<FrameQueue> q, std::weak_ptr<Connection> conn)
      : q_(std::move(q)), conn_(std::move(conn)) {}
  ~StreamHandle() override { End(); }
  bool Push(std::string frame, Written written) override {
    return q_->Push(std::move(frame), std::move(written));
  }
  void OnDrained(std::function<void()> fn, size_t at_most) override {
    q_->OnDrained(std::move(fn), at_most);
  }
  size_t Queued() const override { return q_->Queued(); }
  size_t Capacity() const override { return q_->Capacity(); }
  bool Gone() const override { return q_->Gone(); }
  void End() override {
    q_->Finish([conn = conn_](bool ok) {
      auto self = conn.lock();
      if (!self) return;
      if (!ok || self->closed_) {
        self->close();
        return self->finishRequest();
      }
      self->stream_.expires_after(self->server_->options.write_timeout);
      net::async_write(
          self->stream_, http::make_chunk_last(),
          [self](beast::error_code ec, size_t) { self->afterReply(ec, self->keep_alive_); });
    });
  }

 private:
  std::shared_ptr<FrameQueue> q_;
  std::weak_ptr<Connection> conn_;
};

std::shared_ptr<ReplyStream> Connection::OpenStream(
    int status, const std::vector<std::pair<std::string, std::string>>& headers, size_t capacity) {
  auto res = std::make_shared<http::response<http::empty_body>>();
  bool built = true;
  try {
    res->version(11);
    res->result(static_cast<unsigned>(status));
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, "Content-Length")) continue;
      res->insert(k, v);
    }
    res->chunked(true);
    // A body left unread ends the connection with the stream; so does an
    // HTTP/1.0 client, which cannot tell where a stream ends otherwise.
    if (body_pending_ || http10_) keep_alive_ = false;
    applyKeepAlive(*res);
  } catch (const std::exception& e) {
    log::Stderrf("[http] stream head: {}", e.what());
    built = false;
  }
  streamed_ = true;
  std::weak_ptr<Connection> weak = shared_from_this();
  std::weak_ptr<Server::Impl> server = server_->shared_from_this();
  auto q = std::make_shared<FrameQueue>(
      stream_.get_executor(), capacity,
      [server, ex = stream_.get_executor()](std::function<void()> task) {
        if (auto s = server.lock()) s->defer(ex, std::move(task));
      });
  // One chunk a write (the queue's batch is one frame).
  q->SetWriter([weak](std::vector<FrameQueue::Frame> frames, size_t,
                      std::function<void(bool, size_t)> done) {
    auto self = weak.lock();
    if (!self || self->closed_) return done(false, 0);
    // Each chunk gets the write timeout: a stream may live for hours, a
    // stalled peer may not.
    self->stream_.expires_after(self->server_->options.write_timeout);
    auto frame = frames.front();
    net::async_write(self->stream_, http::make_chunk(net::buffer(*frame)),
                     [frame, done](beast::error_code ec, size_t) { done(!ec, 0); });
  });
  q->SetOnFail([weak] {
    if (auto self = weak.lock()) self->close();
  });
  net::post(stream_.get_executor(), [self = shared_from_this(), res, q, built] {
    self->queue_ = q;
    if (self->closed_ || !built) {
      q->Fail();
      return;
    }
    if (self->peer_gone_) {
      q->Fail();
      return;
    }
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    self->stream_.expires_after(self->server_->options.write_timeout);
    http::async_write_header(self->stream_, *sr, [self, res, sr, q](beast::error_code ec, size_t) {
      if (ec) {
        q->Fail();
        return self->close();
      }
      q->Open();
    });
  });
  return std::make_shared<StreamHandle>(q, weak);
}

void Server::Impl::acceptBackoff(const std::string& why) {
  auto now = std::chrono::steady_clock::now();
  if (now - accept_logged >= std::chrono::seconds(1)) {
    accept_logged = now;
    log::Stderrf("[http] accept error: {}", why);
  }
  accept_timer.expires_after(kAcceptBackoff);
  accept_timer.async_wait([self = this](beast::error_code ec) {
    if (ec || !self->acceptor.is_open()) return;
    self->doAccept();
  });
}

void Server::Impl::doAccept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = this](beast::error_code ec) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->acceptBackoff(ec.message());
    }
    self->onAcceptReady();
  });
}

bool Server::Impl::makeRoom() {
  size_t open = liveSessions();
  std::shared_ptr<Connection> slowest;
  {
    std::lock_guard lock(mu);
    open += conns.size() - std::min(conns.size(), closing.size());
    if (open < max_connections) return true;
    // The fewest bytes a second since it began sending; among equals (idle
    // ones send none) the one that began first.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t best_since = 0;
    long double best_rate = 0;
    for (const auto& c : conns) {
      int64_t since = c->SendingSince();
      if (since == 0 || closing.contains(c.get())) continue;
      long double rate = static_cast<long double>(c->SentBytes()) /
                         static_cast<long double>(std::max<int64_t>(1, now - since));
      if (!slowest || rate < best_rate || (rate == best_rate && since < best_since)) {
        slowest = c;
        best_rate = rate;
        best_since = since;
      }
    }
    if (!slowest) return false;
    // Counted as gone from now on; it leaves the set once its strand closed it.
    closing.insert(slowest.get());
  }
  slowest->ForceClose();
  return true;
}

void Server::Impl::refuseFull(tcp::socket& socket) {
  static const std::string kFull =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 22\r\nConnection: close\r\n\r\ntoo many connections\r\n";
  beast::error_code ec;
  // Best effort on the fresh socket: its send buffer takes this much.
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(kFull), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  auto now = std::chrono::steady_clock::now();
  if (now - full_logged >= std::chrono::seconds(1)) {
    full_logged = now;
    log::Stderrf("[http] {} connections open, refusing more", max_connections);
  }
}

void Server::Impl::onAcceptReady() {
  // A few connections per wake-up, then back to the queue so one busy
  // listener does not starve the connections.
  for (int i = 0; i < 16; ++i) {
    beast::error_code ec;
#ifndef _WIN32
    // Accepted sockets are close-on-exec from the start: a child process
    // started meanwhile must not inherit them.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors (EMFILE, ENFILE) or memory: wait instead of spinning.
      return acceptBackoff(std::system_category().message(err));
    }
    // Only an accepted connection takes its turn among the loops.
    tcp::socket socket(net::make_strand(connectionContext()));
    socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      log::Stderrf("[http] accept error: {}", ec.message());
      continue;
    }
#else
    tcp::socket socket(net::make_strand(connectionContext()));
    acceptor.accept(socket, ec);
    if (ec == net::error::would_block) break;
    if (ec) return acceptBackoff(ec.message());
#endif
    // A reply goes out in several small writes (head, chunks, frames): with
    // Nagle on, each would wait for the peer's delayed ACK (about 40 ms).
    socket.set_option(tcp::no_delay(true), ec);
    try {
      if (!makeRoom()) {
        refuseFull(socket);
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket), this);
      {
        std::lock_guard lock(mu);
        if (shutting_down) return;
        conns.insert(conn);
      }
      conn->Start();
    } catch (const std::exception& e) {
      log::Stderrf("[http] accept error: {}", e.what());
    }
  }
  doAccept();
}

Server::Server(std::shared_ptr<const Engine> engine, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->options = options;
  impl_->pool = std::make_unique<WorkerPool>(
      static_cast<size_t>(std::max(1, options.worker_threads)), options.worker_queue);
  if (options.max_connections > 0) {
    impl_->max_connections = options.max_connections;
  } else {
    struct rlimit lim {};
    impl_->max_connections = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                                 ? ConnectionCapFor(lim.rlim_cur)
                                 : kMaxConnections;
  }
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
  impl_->pool->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  for (auto& s : impl_->takeSessions()) s->Terminate();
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
#ifndef _WIN32
  // Opened close-on-exec (and non-blocking, for the accept loop) at once.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", beast::error_code(errno, beast::system_category()));
  impl_->acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("socket", ec);
  }
#else
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  impl_->acceptor.non_blocking(true, ec);
#endif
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

uint64_t Server::BytesRead() const { return impl_->bytes_read.load(); }

size_t Server::MaxConnections() const { return impl_->max_connections; }

uint64_t RaiseDescriptorLimit() {
#ifndef _WIN32
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
#else
  return kMaxConnections * 2;
#endif
}

size_t ConnectionCapFor(uint64_t descriptor_limit) {
  // A quarter stays for everything else, at least 64 (half of a tiny
  // limit) and no more than 1024.
  uint64_t reserve = std::clamp<uint64_t>(descriptor_limit / 4,
                                          std::min<uint64_t>(64, descriptor_limit / 2), 1024);
  uint64_t cap = descriptor_limit > reserve ? descriptor_limit - reserve : 1;
  return static_cast<size_t>(std::clamp<uint64_t>(cap, 1, kMaxConnections));
}

void Server::Serve() {
  int n = std::max(1, impl_->options.io_threads);
  while (impl_->more_ioc.size() + 1 < static_cast<size_t>(n)) {
    impl_->more_ioc.push_back(std::make_unique<net::io_context>(1));
    // Its descriptors (the poller's) are made now, not at a first
    // connection that may find none left.
    tcp::socket make_poller(*impl_->more_ioc.back());
  }
  impl_->work.push_back(net::make_work_guard(impl_->ioc));
  for (auto& c : impl_->more_ioc) impl_->work.push_back(net::make_work_guard(*c));
  impl_->doAccept();
  for (int i = 0; i < n; ++i) {
    net::io_context& ctx = i == 0 ? impl_->ioc : *impl_->more_ioc[i - 1];
    impl_->threads.emplace_back([&ctx] {
      // Whatever a library call throws on an io thread is logged here and the
      // thread goes on serving.
      while (true) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          log::Stderrf("[http] io thread: {}", e.what());
        } catch (...) {
          log::Stderrf("[http] io thread: {}", "unknown exception");
        }
      }
    });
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
    impl->accept_timer.cancel();
  });
  for (auto& h : hooks) h();
  // Taken connections (WebSockets) finish their closes side by side, all
  // under one bound; the ones still open then are dropped.
  auto sessions_until =
      std::min(deadline, std::chrono::steady_clock::now() + impl_->options.close_timeout);
  bool sessions_aborted = false;

  Status result = Ok();
  std::unique_lock lock(impl_->mu);
  while (true) {
    for (const auto& c : impl_->conns) c->CloseIfIdle();
    lock.unlock();
    bool sessions_open = impl_->liveSessions() > 0;
    if (sessions_open && !sessions_aborted && std::chrono::steady_clock::now() >= sessions_until) {
      for (auto& s : impl_->takeSessions()) s->Abort();
      sessions_aborted = true;
    }
    lock.lock();
    if (impl_->active == 0 && (!sessions_open || sessions_aborted)) break;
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
  for (auto& s : impl_->takeSessions()) s->Abort();
  impl_->cancel_all();
  // Give the io threads a moment to run the closes, then stop them.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  lock.lock();
  impl_->cv.wait_until(lock, until, [&] { return impl_->conns.empty(); });
  lock.unlock();
  impl_->stopThreads();
  {
    std::lock_guard relock(impl_->mu);
    for (const auto& c : impl_->conns) c->Terminate();
  }
  // Workers that wait on the io threads give up within a poll; a handler that
  // blocks on something else is left to finish on its own.
  impl_->pool->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  for (auto& s : impl_->takeSessions()) s->Terminate();
  std::lock_guard relock(impl_->mu);
  impl_->conns.clear();
  return result;
}

}  // namespace vantrel::server::engine
