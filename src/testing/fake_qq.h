// A fake QQ bot open platform on loopback ports: the access-token service,
// the open API (gateway lookup, message and rich-media posts) and the
// WebSocket gateway (plain or TLS), speaking the published protocol's JSON.
// Tests script what the gateway sends and read back what the bot did.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "testing/fake_gateway.h"
#include "testing/loopback_http_server.h"

namespace vantrel::testing {

class FakeQQ {
 public:
  struct Posted {
    std::string scope;   // "users" or "groups"
    std::string target;  // the user's or group's id
    std::string kind;    // "messages" or "files"
    json body;
    std::string authorization;
  };
  struct Options {
    bool tls = false;
    bool send_hello = true;
    bool ack_heartbeats = true;
    int heartbeat_interval_ms = 41250;
    // expires_in of each token handed out, as the platform sends it: text.
    std::string token_lifetime = "7200";
  };

  explicit FakeQQ(Options options);
  FakeQQ() : FakeQQ(Options{}) {}

  static constexpr const char* kAppID = "1024";
  static constexpr const char* kAppSecret = "s3cr3t-app-secret";

  std::string TokenURL() const { return token_.URL() + "/app/getAppAccessToken"; }
  std::string APIBase() const { return api_.URL(); }
  std::string GatewayURL() const { return gateway_.URL() + "/websocket"; }
  const std::string& CAFile() const { return gateway_.CAFile(); }

  // Sends a dispatch of event type t (C2C_MESSAGE_CREATE, ...) with d.
  void Dispatch(const std::string& t, json d) { gateway_.Dispatch(t, std::move(d)); }
  void SendRaw(std::string frame) { gateway_.SendRaw(std::move(frame)); }
  // Ends the connected session: a close frame of code, or (0) a dropped
  // connection.
  void EndSession(int code) { gateway_.EndSession(code); }

  // Tokens handed out so far, "tok-1", "tok-2", ...; bad credentials get none.
  int TokenFetches() const { return token_fetches_; }
  int GatewayLookups() const { return gateway_lookups_; }
  std::vector<json> Identifies() const;
  int Heartbeats() const { return gateway_.Heartbeats(); }
  std::vector<Posted> Posts() const;
  std::vector<int> ClientCloses() const { return gateway_.ClientCloses(); }
  size_t GatewayConnections() const { return gateway_.Connections(); }
  bool Connected() const { return gateway_.Connected(); }
  int Ready() const { return ready_; }

 private:
  bool payload(WSPeer& peer, const json& j);
  bool token(const RawRequest& req, RawConn& conn);
  bool api(const RawRequest& req, RawConn& conn);

  Options options_;
  mutable std::mutex mu_;
  std::string current_token_;
  std::vector<json> identifies_;
  std::vector<Posted> posts_;
  std::atomic<int> token_fetches_{0};
  std::atomic<int> gateway_lookups_{0};
  std::atomic<int> ready_{0};

  FakeGateway gateway_;
  LoopbackHTTPServer token_;
  LoopbackHTTPServer api_;
};

}  // namespace vantrel::testing
