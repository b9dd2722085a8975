// What a taken-over connection carries. Only network code includes this.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "server/engine/engine.h"

namespace vantrel::server::engine {

// Something living on a taken connection that the server must end when it
// stops (a WebSocket).
class TakenSession {
 public:
  virtual ~TakenSession() = default;
  // True once the connection is closed.
  virtual bool Closed() const = 0;
  // Closes at once (from any thread).
  virtual void Abort() = 0;
  // The io threads are gone: closes now and delivers the close notice.
  virtual void Terminate() = 0;
};

struct TakenConnection {
  // Bound to the connection's strand.
  std::optional<boost::asio::ip::tcp::socket> socket;
  // Bytes read past the request.
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  // True once the server's io threads are gone: blocking waits give up.
  std::function<bool()> stopped;
  // Runs a task on a worker thread (waits for a free queue slot if need be).
  std::function<void(boost::asio::any_io_executor, std::function<void()>)> defer;
  // Registers a session until it is dropped (weakly held), so shutdown can
  // close it.
  std::function<void(std::weak_ptr<TakenSession>)> track;
  // Keeps the server's io machinery alive while the connection lives.
  std::shared_ptr<void> keep;
};

}  // namespace vantrel::server::engine
