// A blocking WebSocket client of the backend's /ws endpoint on loopback that
// speaks JSON frames. Header-only: Beast stays out of the library.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vantrel::testing {

struct WSClient {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};

  explicit WSClient(int port) : WSClient(port, "/ws") {}
  // Another WebSocket endpoint on loopback (a browser's DevTools socket).
  WSClient(int port, const std::string& target) {
    namespace net = boost::asio;
    ws.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  void Send(const json& j) {
    ws.text(true);
    ws.write(boost::asio::buffer(j.dump()));
  }
  json Recv() {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return json::parse(boost::beast::buffers_to_string(buf.data()));
  }
  // Frames until one of `type` arrives (that one included).
  std::vector<json> Until(std::string_view type) {
    std::vector<json> out;
    while (true) {
      out.push_back(Recv());
      if (out.back()["type"] == type) return out;
    }
  }
};

}  // namespace vantrel::testing
