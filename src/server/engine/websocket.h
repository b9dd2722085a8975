// WebSocket connections on top of the HTTP server. A socket holds no thread:
// messages arrive by callback on a worker thread, writes go through the
// socket's bounded queue on its strand. No Beast in this header.
//
//   auto ws = Upgrade(c);
//   (*ws)->Start({.on_message = [](std::string m) { ... },
//                 .on_close = [](uint16_t code) { ... }});
//   (*ws)->Push("hello");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/engine/engine.h"

namespace vantrel::server::engine {

struct WebSocketOptions {
  // A larger message fails the read and closes that socket only.
  size_t max_message_bytes = size_t{32} << 20;
  // Messages that may wait in the send queue.
  size_t send_queue = 4096;
  // A peer silent this long (it answers no ping) is gone: the socket closes.
  // Pings go out after half of it without a frame. Long, as a client that
  // merely stops reading for a while answers no ping either.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

// True for a GET that asks to upgrade to "websocket".
bool IsWebSocketUpgrade(const Request& req);

struct WebSocketHandlers {
  // One whole message, on a worker thread, one at a time: the next message
  // is read once this returns, so a slow handler slows its own client only.
  std::function<void(std::string message)> on_message;
  // Once, on a worker thread, when the socket is gone (a close from either
  // side, an error, Abort, a failed handshake); then no more messages come.
  // `code` is the peer's close code, 0 when there was none.
  std::function<void(uint16_t code, const Error& why)> on_close;
};

// Pushes queue text messages (see Outbox); a socket whose queue is full
// stays open, and the caller decides (most close it).
class WebSocket : public Outbox {
 public:
  using Outbox::Push;
  // Push, but the frame is dropped unwritten (its notice says false) if
  // `withdrawn` is set before its write begins.
  virtual bool Push(std::string frame, Written written,
                    std::shared_ptr<const std::atomic<bool>> withdrawn) = 0;
  // Begins reading (once the handshake is done). Call once.
  virtual void Start(WebSocketHandlers handlers) = 0;
  // Sends the queued messages and then a close frame, and closes the socket
  // once the peer answers or `timeout` passed (messages still unsent then are
  // dropped, their notices say false). No pushes after it. Never blocks.
  virtual void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) = 0;
  // Closes the socket at once.
  virtual void Abort() = 0;
  // The peer's close code, 0 while there was none.
  virtual uint16_t CloseCode() const = 0;
};

// Takes over c's connection and starts the handshake on its strand;
// messages pushed meanwhile are sent once it is done. On
// failure the HTTP error has been answered (when the connection was still
// usable).
Result<std::shared_ptr<WebSocket>> Upgrade(Ctx& c, WebSocketOptions options = {});

// Sockets whose state is still in memory, for tests that check a stopped
// server frees every one.
size_t LiveWebSocketsForTest();

}  // namespace vantrel::server::engine
