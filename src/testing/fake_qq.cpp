/*
 * Plays the QQ bot platform with three servers: a token endpoint, an HTTP API and a WebSocket
 * gateway. A client fetches a token, uses it to ask the API for the gateway's address and to post,
 * and identifies with it on the gateway. current_token_ joins them: each fetch replaces it, and
 * the other two accept just the newest. mu_ guards it together with identifies_ and posts_.
 */
#include "testing/fake_qq.h"

#include <chrono>
#include <regex>

namespace vantrel::testing {

using namespace std::chrono_literals;

// options has been moved from by the time the gateway is built, so its settings are read from
// options_.
FakeQQ::FakeQQ(Options options)
    : options_(std::move(options)),
      gateway_({.tls = options_.tls,
                .send_hello = options_.send_hello,
                .ack_heartbeats = options_.ack_heartbeats,
                .heartbeat_interval_ms = options_.heartbeat_interval_ms},
               [this](WSPeer& p, const json& j) { return payload(p, j); }),
      token_([this](const RawRequest& r, RawConn& c) { return token(r, c); }),
      api_([this](const RawRequest& r, RawConn& c) { return api(r, c); }) {}

bool FakeQQ::payload(WSPeer& peer, const json& j) {
  if (j.value("op", -1) != 2) return true;
  std::string want;
  {
    std::lock_guard lock(mu_);
    // Recorded before the check, so refused identifies show up as well.
    identifies_.push_back(j.value("d", json()));
    want = "QQBot " + current_token_;
  }
  json d = j.value("d", json());
  // is_object comes first because value throws on anything but an object.
  if (!d.is_object() || d.value("token", "") != want) {
    peer.Close(4004);
    return false;
  }
  json ready = {{"op", 0},
                {"t", "READY"},
                {"s", 1},
                {"d",
                 {{"version", 1},
                  {"session_id", "qq-sess-1"},
                  {"user", {{"id", "bot-1"}, {"username", "vbot"}, {"bot", true}}},
                  {"shard", {0, 1}}}}};
  peer.Write(ready.dump());
  ready_++;
  return true;
}

bool FakeQQ::token(const RawRequest& req, RawConn& conn) {
  json body = json::parse(req.body, nullptr, false);
  if (req.method != "POST" || RequestPath(req.target) != "/app/getAppAccessToken" ||
      !body.is_object() || body.value("appId", "") != kAppID ||
      body.value("clientSecret", "") != kAppSecret) {
    return conn.Write(
        LoopbackHTTPServer::Reply(401, R"({"code":100016,"message":"invalid appid or secret"})"));
  }
  // Each fetch raises the number, so once "tok-2" is handed out the API refuses "tok-1".
  std::string tok = "tok-" + std::to_string(++token_fetches_);
  {
    std::lock_guard lock(mu_);
    current_token_ = tok;
  }
  return conn.Write(LoopbackHTTPServer::Reply(
      200, json{{"access_token", tok}, {"expires_in", options_.token_lifetime}}.dump()));
}

bool FakeQQ::api(const RawRequest& req, RawConn& conn) {
  // "/v2/groups/g1/files" yields "groups", "g1" and "files".
  static const std::regex post(R"(/v2/(users|groups)/([^/]+)/(messages|files))");
  std::string auth;
  if (auto it = req.headers.find("authorization"); it != req.headers.end()) auth = it->second;
  {
    std::lock_guard lock(mu_);
    // Checked before the path, so a stale token gets 401 even where the path would give 404.
    if (auth != "QQBot " + current_token_) {
      return conn.Write(LoopbackHTTPServer::Reply(
          401, R"({"code":11244,"message":"token not exist or expire"})"));
    }
  }
  const std::string target = RequestPath(req.target);
  if (target == "/gateway" && req.method == "GET") {
    gateway_lookups_++;
    return conn.Write(LoopbackHTTPServer::Reply(200, json{{"url", GatewayURL()}}.dump()));
  }
  std::smatch m;
  if (req.method == "POST" && std::regex_match(target, m, post)) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    posts_.push_back({m[1], m[2], m[3], body, auth});
    // Counted after the push, so the first post is "r1". File uploads count too, though their
    // reply carries no id.
    json reply = {{"id", "r" + std::to_string(posts_.size())}, {"timestamp", 0}};
    if (m[3] == "files") reply = {{"file_uuid", "f"}, {"file_info", "i"}, {"ttl", 0}};
    return conn.Write(LoopbackHTTPServer::Reply(200, reply.dump()));
  }
  return conn.Write(LoopbackHTTPServer::Reply(404, R"({"code":404,"message":"not found"})"));
}

std::vector<json> FakeQQ::Identifies() const {
  std::lock_guard lock(mu_);
  return identifies_;
}
std::vector<FakeQQ::Posted> FakeQQ::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

}  // namespace vantrel::testing
