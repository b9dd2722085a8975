// The gateway half the fake chat platforms share: a WebSocket server on
// loopback (plain or TLS) whose sessions say hello, answer heartbeats, send
// what the test queued and end when told. Each platform's own payloads
// (identify, resume) go to its handler.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "testing/loopback_ws_server.h"

namespace vantrel::testing {

class FakeGateway {
 public:
  struct Options {
    bool tls = false;
    bool send_hello = true;
    bool ack_heartbeats = true;
    int heartbeat_interval_ms = 45000;
    // Called just before each queued frame goes out.
    std::function<void()> before_write;
  };
  // Takes a payload of the client's other than a heartbeat; false ends the
  // session (the handler has closed it).
  using Handler = std::function<bool(WSPeer& peer, const json& payload)>;

  FakeGateway(Options options, Handler handler);
  ~FakeGateway();

  std::string URL() const { return server_.URL(); }
  const std::string& CAFile() const { return server_.CAFile(); }

  // Queues a dispatch (op 0) of event type t with the next sequence number.
  void Dispatch(const std::string& t, json d);
  // Queues any frame.
  void SendRaw(std::string frame);
  // Ends the connected session: with a close frame of code, or (0) by
  // dropping the connection.
  void EndSession(int code);

  int Heartbeats() const { return heartbeats_; }
  // The close codes the client sent, one per session it closed.
  std::vector<int> ClientCloses() const;
  size_t Connections() const { return server_.Connections(); }
  // Whether a session is connected now.
  bool Connected() const;

 private:
  void session(WSPeer& peer);

  Options options_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> outbox_;
  int end_code_ = -1;
  int connected_ = 0;
  int seq_ = 0;
  std::vector<int> closes_;
  std::atomic<int> heartbeats_{0};

  LoopbackWSServer server_;
};

// The path of a request to the fakes' REST halves. A request may come in
// absolute form ("http://127.0.0.1:<port>/path"): tinyproxy relays every
// request after the first of a kept-alive connection as the client sent it.
std::string RequestPath(const std::string& target);

}  // namespace vantrel::testing
