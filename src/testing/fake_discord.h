// A fake Discord: the gateway (WebSocket, plain or TLS) and the REST API on
// loopback ports, speaking the published protocol's JSON. Tests script it:
// which channels exist, what the gateway does on hello and heartbeats, which
// messages it dispatches, when it drops or closes; and read back what the
// bot sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "testing/fake_gateway.h"
#include "testing/loopback_http_server.h"

namespace vantrel::testing {

class FakeDiscord {
 public:
  struct Posted {
    std::string channel_id;
    std::string content;
    std::string authorization;
  };
  struct Options {
    bool tls = false;
    bool send_hello = true;
    bool ack_heartbeats = true;
    int heartbeat_interval_ms = 45000;
    // The first so many message posts are answered 429 with this retry_after.
    int rate_limited_posts = 0;
    double retry_after = 0.05;
    // Called on the session's thread just before each scripted frame
    // (Dispatch, SendRaw) goes out, for timing what the bot does with it.
    std::function<void()> before_write;
    // Off for long runs that would otherwise grow the fake's own list.
    bool record_typing = true;
  };

  explicit FakeDiscord(Options options);
  FakeDiscord() : FakeDiscord(Options{}) {}

  // The REST base the bot is configured with ("http://127.0.0.1:<port>/api/v10").
  std::string APIBase() const;
  std::string GatewayURL() const { return gateway_.URL(); }
  // The CA file that trusts the gateway, for the TLS fake.
  const std::string& CAFile() const { return gateway_.CAFile(); }

  static constexpr const char* kBotID = "900";

  // A channel GET /channels/<id> knows; type 1 is a private conversation.
  void AddChannel(const std::string& id, int type);
  // Sends a MESSAGE_CREATE with d to the connected session.
  void Dispatch(json d) { gateway_.Dispatch("MESSAGE_CREATE", std::move(d)); }
  // Sends any frame to the connected session.
  void SendRaw(std::string frame) { gateway_.SendRaw(std::move(frame)); }
  // Ends the connected session: with a close frame of code, or (0) by
  // dropping the connection.
  void EndSession(int code) { gateway_.EndSession(code); }

  // What the bot did, as seen here.
  std::vector<json> Identifies() const;
  std::vector<json> Resumes() const;
  int Heartbeats() const { return gateway_.Heartbeats(); }
  std::vector<Posted> Posts() const;
  std::vector<std::string> Typing() const;
  int Lookups(const std::string& channel_id) const;
  // The close codes the bot sent, one per session it closed.
  std::vector<int> ClientCloses() const { return gateway_.ClientCloses(); }
  size_t GatewayConnections() const { return gateway_.Connections(); }
  // Sessions that have said READY (or RESUMED).
  int Ready() const { return ready_; }
  // Whether a session is connected now.
  bool Connected() const { return gateway_.Connected(); }

 private:
  bool payload(WSPeer& peer, const json& j);
  bool rest(const RawRequest& req, RawConn& conn);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, int> channels_;
  std::map<std::string, int> lookups_;
  std::vector<json> identifies_, resumes_;
  std::vector<Posted> posts_;
  std::vector<std::string> typing_;
  std::atomic<int> ready_{0};
  std::atomic<int> rate_limited_left_{0};

  FakeGateway gateway_;
  LoopbackHTTPServer rest_;
};

}  // namespace vantrel::testing
