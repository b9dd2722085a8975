// What a taken-over connection carries. Only network code includes this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <optional>

#include "server/engine/engine.h"

namespace vantrel::server::engine {

struct TakenConnection {
  // Bound to the connection's strand.
  std::optional<boost::asio::ip::tcp::socket> socket;
  // Bytes read past the request.
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  // True once the server's io threads are gone: blocking waits give up.
  std::function<bool()> stopped;
  // Keeps the server's io machinery alive while the connection lives.
  std::shared_ptr<void> keep;
};

}  // namespace vantrel::server::engine
