// The network side of the engine: an async HTTP/1.1 server on a small pool of
// io threads. Sockets are read and written on the io threads; handler chains
// run on a bounded pool of worker threads, so blocking work never stalls the
// io threads and the number of threads never follows the number of clients.
// Quick routes (RouterGroup::Quick: /health and the like, which never block)
// run on the io threads themselves, so they never wait behind slow handlers.
// Long-lived replies (streams, WebSockets) hold no thread at all: they are
// written from a bounded queue on the connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::engine {

// Open connections (WebSockets included) the server holds at most, however
// many descriptors it may open. Past its cap a new connection closes the
// slowest one still sending (a request head or body: the fewest bytes per
// second since that began, idle ones first), or, when none is sending, is
// answered 503 and closed.
inline constexpr size_t kMaxConnections = 2048;

// Raises the soft limit of open descriptors to the hard limit (once, at
// start); returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();
// The connection cap under a descriptor limit: what is left after a reserve
// for files, the database and children's pipes, at most kMaxConnections.
size_t ConnectionCapFor(uint64_t descriptor_limit);

struct ServerOptions {
  // A request head must arrive within this; also the longest idle
  // keep-alive time.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // The body, from the end of its head.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(600)};
  // A body that sends nothing for body_idle_timeout, or that has come slower
  // than body_min_rate bytes a second on average once body_rate_grace has
  // passed, is cut off like a head that does not arrive: the connection
  // closes.
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
  uint64_t body_min_rate = 1024;
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(20)};
  // Open connections at most; 0: ConnectionCapFor the soft descriptor limit.
  size_t max_connections = 0;
  // From the end of a request's header to the end of its response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(900)};
  size_t header_limit = 1 << 20;
  // Bodies are read up to this many bytes (or the route's own, smaller,
  // limit); a larger declared length is not read at all (the request is
  // marked and the connection closed afterwards).
  uint64_t body_limit = 104857600;
  // Where routes that spool their bodies to disk keep them (unnamed files);
  // empty: DefaultSpoolDir().
  std::string spool_dir;
  int io_threads = 2;
  // Handler threads, and how many requests may wait for one; past that a
  // request is answered 503.
  int worker_threads = 32;
  size_t worker_queue = 256;
  // At shutdown, how long taken-over connections (WebSockets) get to finish
  // their close, all together.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(1)};
};

class Server {
 public:
  explicit Server(std::shared_ptr<const Engine> engine, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket now, so a taken port is an error of the caller:
  // "listen tcp 127.0.0.1:8215: bind: address already in use".
  Status Listen(const std::string& host, int port);
  // The bound port (useful after listening on port 0).
  int Port() const;
  // Starts accepting connections on the io threads.
  void Serve();
  // Called once when Shutdown begins (before idle connections are closed).
  void RegisterOnShutdown(std::function<void()> hook);
  // Stops accepting, runs the shutdown hooks, closes idle connections and
  // waits for running requests until the deadline; then closes the rest.
  // Fails with "context deadline exceeded" when requests outlived the deadline.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Bytes read off client sockets so far (requests and their bodies).
  uint64_t BytesRead() const;
  // The connection cap in force.
  size_t MaxConnections() const;

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::server::engine
