// WebSocket connections on top of the HTTP server: a handler upgrades its
// request and then reads and writes messages with blocking calls from its own
// thread. No Beast in this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::engine {

struct WebSocketOptions {
  // A larger message fails the read and closes that socket only.
  size_t max_message_bytes = size_t{32} << 20;
};

// True for a GET that asks to upgrade to "websocket".
bool IsWebSocketUpgrade(const Request& req);

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Blocks until one whole message arrives. Fails once the socket is closed
  // (CloseCode then tells the peer's close code, 0 when there was none).
  virtual Result<std::string> Read() = 0;
  // Writes one text message; blocks until written. Callers serialise writes.
  virtual Status WriteText(std::string_view text) = 0;
  // Sends a close frame (allowed beside a data write in progress), waits at
  // most `timeout` for it, then closes the socket.
  virtual void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) = 0;
  // Closes the socket at once; blocked reads and writes fail.
  virtual void Abort() = 0;
  virtual uint16_t CloseCode() const = 0;
};

// Takes over c's connection and completes the handshake. On failure the
// HTTP error has been answered (when the connection was still usable).
Result<std::unique_ptr<WebSocket>> Upgrade(Ctx& c, WebSocketOptions options = {});

}  // namespace vantrel::server::engine
