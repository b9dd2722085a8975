/*
 * Serves WebSocket peers with the network work on one io thread, while each peer's handler runs on
 * a thread of its own. A connection passes through accept, a TLS handshake if asked for, the HTTP
 * upgrade and then a read loop that queues messages for the handler to take. Writing, closing and
 * dropping post their work to the io thread and block until it is done, so they must not be called
 * on that thread. For the same reason the loop has to keep running until the handlers are joined.
 */
#include "testing/loopback_ws_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace vantrel::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Runs the openssl command found on PATH with its output discarded, and waits for it. Failing to
// start, dying from a signal and a non-zero exit all throw.
void runOpenSSL(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn; posix_spawnp needs the null entry
  // that follows them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("loopback ws server: openssl req -x509 failed");
  }
}

}  // namespace

// The server's mu guards peers, handlers and stopping. The acceptor is declared after ioc, so it
// is destroyed before the context it depends on.
struct LoopbackWSServer::Impl {
  Handler handler;
  bool tls = false;
  std::unique_ptr<TempDir> dir;
  std::string ca_file;
  asio::io_context ioc;
  ssl::context tls_ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // Keeps the loop running while handlers may still post to it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io;
  // Counts finished WebSocket upgrades, so a TCP connection that fails its handshake is not
  // included.
  std::atomic<size_t> connections{0};

  struct Peer;
  std::mutex mu;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::thread> handlers;
  bool stopping = false;

  // One connection, shared between the io thread and its handler's thread. Operations on the
  // stream run on the io thread; inbox, ended and close_code pass between the two under the peer's
  // own mu. Pending callbacks hold a shared_ptr, which keeps the peer alive until they have run.
  struct Peer : WSPeer, std::enable_shared_from_this<Peer> {
    Impl* server = nullptr;
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
    beast::flat_buffer buffer;
    std::string target;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> inbox;
    bool ended = false;
    int close_code = 0;

    template <class F>
    decltype(auto) with(F&& f) {
      // Plain and TLS streams are different types, so f is a generic callable compiled for both.
      // decltype(auto) lets lowest() pass a reference through.
      if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&stream)) return f(**p);
      return f(*std::get<std::unique_ptr<TlsWs>>(stream));
    }
    beast::tcp_stream& lowest() {
      return with([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
    }

    void end() {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }

    void readLoop() {
      // Each finished read starts the next one, so a single read is pending at a time. An error
      // ends the chain and wakes the waiting threads.
      auto self = shared_from_this();
      with([&](auto& s) {
        s.async_read(buffer, [self, &s](error_code ec, size_t) {
          if (ec) {
            std::lock_guard lock(self->mu);
            // Only a close handshake carries a code; a connection that just breaks leaves
            // close_code at 0.
            if (ec == websocket::error::closed) self->close_code = s.reason().code;
            self->ended = true;
            self->cv.notify_all();
            return;
          }
          {
            std::lock_guard lock(self->mu);
            self->inbox.push_back(beast::buffers_to_string(self->buffer.data()));
            self->cv.notify_all();
          }
          // Without this the next message would be appended to the one already delivered.
          self->buffer.consume(self->buffer.size());
          self->readLoop();
        });
      });
    }

    std::optional<std::string> Read(std::chrono::milliseconds wait) override {
      std::unique_lock lock(mu);
      cv.wait_for(lock, wait, [&] { return !inbox.empty() || ended; });
      // Messages that came before the end are still handed out after it. An empty result means
      // either that the wait ran out or that the peer ended with nothing left.
      if (inbox.empty()) return std::nullopt;
      std::string m = std::move(inbox.front());
      inbox.pop_front();
      return m;
    }

    template <class F>
    void onIo(F&& f) {
      // Runs f on the io thread and blocks until f calls the function it was given. Capturing the
      // caller's locals by reference works because of that wait. f must call it exactly once:
      // without the call the wait never ends, and a second call would throw.
      std::promise<void> done;
      auto fut = done.get_future();
      asio::post(server->ioc, [&] { f([&done] { done.set_value(); }); });
      fut.wait();
    }

    bool Write(std::string_view text) override {
      if (Ended()) return false;
      bool ok = false;
      std::string copy(text);
      onIo([&](auto finish) {
        with([&](auto& s) {
          s.text(true);
          s.async_write(asio::buffer(copy), [&ok, finish](error_code ec, size_t) {
            // Success means the frame was handed to the connection, not that the peer has read it.
            ok = !ec;
            finish();
          });
        });
      });
      return ok;
    }

    void Close(int code) override {
      if (Ended()) return;
      onIo([&](auto finish) {
        with([&](auto& s) {
          s.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                        [finish](error_code) { finish(); });
        });
      });
      // The read loop marks the peer ended, not the close itself, so give it up to five seconds;
      // after that ClientCloseCode normally holds the peer's code.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; });
    }

    // Cuts the connection without a close frame. Errors are ignored, so dropping a peer that has
    // already gone does no harm, and end() wakes a blocked Read at once.
    void Drop() override {
      onIo([&](auto finish) {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
        finish();
      });
      end();
    }

    int ClientCloseCode() const override {
      std::lock_guard lock(mu);
      return close_code;
    }
    bool Ended() const override {
      std::lock_guard lock(mu);
      return ended;
    }
    const std::string& Target() const override { return target; }
  };

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket sock) {
      // Closing the acceptor in the destructor arrives here as an error, and returning without
      // another accept ends the chain.
      if (ec) return;
      // Frames written back to back go out at once, not behind the peer's
      // delayed acknowledgement.
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto peer = std::make_shared<Peer>();
      peer->server = this;
      if (tls) {
        peer->stream = std::make_unique<TlsWs>(std::move(sock), tls_ctx);
      } else {
        peer->stream = std::make_unique<PlainWs>(std::move(sock));
      }
      start(peer);
      // Accepting goes on at once, without waiting for the new peer's handshake.
      accept();
    });
  }

  void start(const std::shared_ptr<Peer>& peer) {
    peer->with([&](auto& s) { handshake(peer, s); });
  }

  template <class Ws>
  void handshake(const std::shared_ptr<Peer>& peer, Ws& s) {
    // The branch is chosen at compile time because a plain stream's next layer has no
    // async_handshake.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      s.next_layer().async_handshake(ssl::stream_base::server, [this, peer, &s](error_code ec) {
        if (ec) return;
        upgrade(peer, s);
      });
    } else {
      upgrade(peer, s);
    }
  }

  template <class Ws>
  void upgrade(const std::shared_ptr<Peer>& peer, Ws& s) {
    // The read outlives this function, so its callback shares ownership of the request and buffer.
    // Reading the request here, before accepting it, is what makes the target available.
    auto req = std::make_shared<beast::http::request<beast::http::string_body>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    beast::http::async_read(s.next_layer(), *buf, *req,
                            [this, peer, &s, req, buf](error_code ec, size_t) {
                              if (ec) return;
                              peer->target = std::string(req->target());
                              // 64u << 20 is 67108864 bytes (64 MiB); a larger message fails the
                              // read and so ends the peer.
                              s.read_message_max(64u << 20);
                              s.async_accept(*req, [this, peer](error_code ec2) {
                                if (ec2) return;
                                connections++;
                                // Reading begins before the handler's thread exists, and messages
                                // that arrive early wait in the inbox.
                                peer->readLoop();
                                std::lock_guard lock(mu);
                                // Once the destructor has set the flag no handler may start, since
                                // its thread would miss the join.
                                if (stopping) return;
                                peers.push_back(peer);
                                handlers.emplace_back([this, peer] { handler(*peer); });
                              });
                            });
  }
};

LoopbackWSServer::LoopbackWSServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = tls;
  if (tls) {
    impl_->dir = std::make_unique<TempDir>("ws-ca");
    std::string dir = impl_->dir->Path().string();
    impl_->ca_file = dir + "/ca.pem";
    std::string key = dir + "/key.pem";
    runOpenSSL({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", key, "-out", impl_->ca_file, "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    // The certificate is self-signed, so one file serves both as the server's chain and as the CA
    // file for clients.
    impl_->tls_ctx.use_certificate_chain_file(impl_->ca_file);
    impl_->tls_ctx.use_private_key_file(key, ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, which Port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The first accept is queued before the io thread starts, so the loop has work from the
  // beginning.
  impl_->accept();
  impl_->io = std::thread([this] { impl_->ioc.run(); });
}

LoopbackWSServer::~LoopbackWSServer() {
  std::vector<std::shared_ptr<Impl::Peer>> peers;
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so an upgrade finishing now has either listed its peer already or sees
    // the flag and starts no handler.
    impl_->stopping = true;
    peers = impl_->peers;
  }
  // The io thread uses the acceptor, so the close is posted there instead of being done from this
  // thread.
  asio::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
  });
  // Done without holding mu: Drop waits for the io thread, which may itself be waiting for mu in
  // an upgrade, and the two would deadlock.
  for (auto& p : peers) p->Drop();
  {
    std::lock_guard lock(impl_->mu);
    handlers.swap(impl_->handlers);
  }
  // The loop is still running here because a handler may be inside Write or Close, waiting for the
  // io thread. Stopping it first could leave this join waiting forever.
  for (auto& t : handlers) t.join();
  impl_->work.reset();
  // With the handlers gone nobody waits on the loop, so pending operations can be abandoned.
  impl_->ioc.stop();
  impl_->io.join();
}

int LoopbackWSServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackWSServer::URL() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port());
}

const std::string& LoopbackWSServer::CAFile() const { return impl_->ca_file; }

size_t LoopbackWSServer::Connections() const { return impl_->connections.load(); }

}  // namespace vantrel::testing
