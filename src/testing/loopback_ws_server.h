// A WebSocket server on a loopback port, plain or TLS, for tests of the
// gateway clients. Each accepted connection is handed to the handler on a
// thread of its own, which scripts the peer: what it sends, what it waits
// for, when it closes. The TLS certificate is made by `openssl req -x509`
// when the server starts, and the client trusts it as its CA file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

class WSPeer {
 public:
  virtual ~WSPeer() = default;
  // The next message, or nullopt once the client closed or wait passed.
  virtual std::optional<std::string> Read(std::chrono::milliseconds wait) = 0;
  // False once the connection is gone.
  virtual bool Write(std::string_view text) = 0;
  // A close frame with code, then the end of the connection.
  virtual void Close(int code) = 0;
  // Ends the connection with no close frame, as a dropped network does.
  virtual void Drop() = 0;
  // The close code the client sent; 0 until it did.
  virtual int ClientCloseCode() const = 0;
  // True once the connection ended either way.
  virtual bool Ended() const = 0;
  // The request target of the upgrade ("/?v=10&encoding=json").
  virtual const std::string& Target() const = 0;
};

class LoopbackWSServer {
 public:
  using Handler = std::function<void(WSPeer&)>;

  explicit LoopbackWSServer(Handler handler, bool tls = false);
  ~LoopbackWSServer();
  LoopbackWSServer(const LoopbackWSServer&) = delete;
  LoopbackWSServer& operator=(const LoopbackWSServer&) = delete;

  int Port() const;
  // "ws://127.0.0.1:<port>" or "wss://...".
  std::string URL() const;
  // The PEM file of the server's certificate, the CA a client must trust; ""
  // without TLS.
  const std::string& CAFile() const;
  // WebSocket handshakes completed so far.
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::testing
