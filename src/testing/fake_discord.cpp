/*
 * Plays both ends of a chat platform that a bot talks to: gateway payloads arrive in payload(),
 * HTTP requests in rest(), and both run on the servers' threads while a test reads the results
 * from its own. What the bot sent is stored under mu_, and the getters hand out copies taken under
 * the same lock. The REST side names the gateway's URL, so a bot can start from APIBase() alone
 * and find its way to the WebSocket.
 */
#include "testing/fake_discord.h"

#include <chrono>
#include <regex>

namespace vantrel::testing {

using namespace std::chrono_literals;

// Both handlers capture this, so gateway_ and rest_ are declared last: the lists and the mutex
// exist before a request can arrive and outlive the servers on destruction. rate_limited_left_
// reads options_, not the moved-from parameter, and so needs options_ declared ahead of it.
FakeDiscord::FakeDiscord(Options options)
    : options_(std::move(options)),
      rate_limited_left_(options_.rate_limited_posts),
      gateway_({.tls = options_.tls,
                .send_hello = options_.send_hello,
                .ack_heartbeats = options_.ack_heartbeats,
                .heartbeat_interval_ms = options_.heartbeat_interval_ms,
                .before_write = options_.before_write},
               [this](WSPeer& p, const json& j) { return payload(p, j); }),
      rest_([this](const RawRequest& r, RawConn& c) { return rest(r, c); }) {}

std::string FakeDiscord::APIBase() const { return rest_.URL() + "/api/v10"; }

void FakeDiscord::AddChannel(const std::string& id, int type) {
  std::lock_guard lock(mu_);
  channels_[id] = type;
}

bool FakeDiscord::payload(WSPeer& peer, const json& j) {
  int op = j.value("op", -1);
  if (op == 2) {
    {
      // The lock ends before the write below, so a slow peer can't hold up a test that is reading
      // the lists.
      std::lock_guard lock(mu_);
      identifies_.push_back(j.value("d", json()));
    }
    json ready = {{"op", 0},
                  {"t", "READY"},
                  {"s", 1},
                  {"d",
                   {{"session_id", "sess-1"},
                    {"resume_gateway_url", gateway_.URL()},
                    {"user", {{"id", kBotID}, {"username", "vbot"}, {"bot", true}}},
                    {"private_channels", json::array()},
                    {"guilds", json::array()}}}};
    peer.Write(ready.dump());
    // Raised only after the write, so a test that sees Ready() go up knows the READY frame was
    // already handed to the peer.
    ready_++;
  } else if (op == 6) {
    {
      std::lock_guard lock(mu_);
      resumes_.push_back(j.value("d", json()));
    }
    peer.Write(R"({"op":0,"t":"RESUMED","s":2,"d":{}})");
    ready_++;
  }
  // True keeps the session going, also for an op that is not handled here.
  return true;
}

bool FakeDiscord::rest(const RawRequest& req, RawConn& conn) {
  // Group 1 is the id and group 2 the action, empty for the bare channel:
  // "/api/v10/channels/42/typing" gives "42" and "/typing". The whole target must match, so one
  // with a query string gets the 404.
  static const std::regex channel(R"(/api/v10/channels/([0-9]+)(/messages|/typing)?)");
  std::smatch m;
  std::string auth;
  if (auto it = req.headers.find("authorization"); it != req.headers.end()) auth = it->second;
  const std::string target = RequestPath(req.target);
  if (target == "/api/v10/gateway/bot" && req.method == "GET") {
    return conn.Write(LoopbackHTTPServer::Reply(200, json{{"url", gateway_.URL()}}.dump()));
  }
  if (!std::regex_match(target, m, channel)) {
    return conn.Write(LoopbackHTTPServer::Reply(404, R"({"message":"404: Not Found","code":0})"));
  }
  std::string id = m[1];
  std::string what = m[2];
  std::lock_guard lock(mu_);
  if (what.empty() && req.method == "GET") {
    // Counted before the channel is looked up, so lookups of unknown channels show in Lookups()
    // too.
    lookups_[id]++;
    auto it = channels_.find(id);
    if (it == channels_.end()) {
      return conn.Write(
          LoopbackHTTPServer::Reply(404, R"({"message":"Unknown Channel","code":10003})"));
    }
    return conn.Write(
        LoopbackHTTPServer::Reply(200, json{{"id", id}, {"type", it->second}}.dump()));
  }
  if (what == "/typing" && req.method == "POST") {
    if (options_.record_typing) typing_.push_back(id);
    return conn.Write(LoopbackHTTPServer::Reply(204, ""));
  }
  if (what == "/messages" && req.method == "POST") {
    // A post answered 429 is not added to posts_. With rate_limited_posts = 2, the first two posts
    // are turned away and the third is the first one recorded, with id "1".
    if (rate_limited_left_ > 0) {
      rate_limited_left_--;
      json body = {{"message", "You are being rate limited."},
                   {"retry_after", options_.retry_after},
                   {"global", false}};
      return conn.Write(LoopbackHTTPServer::Reply(429, body.dump()));
    }
    // Parsing without exceptions turns a malformed body into a non-object, which is recorded as a
    // post with empty content.
    json body = json::parse(req.body, nullptr, false);
    std::string content = body.is_object() ? body.value("content", "") : "";
    posts_.push_back({id, content, auth});
    return conn.Write(LoopbackHTTPServer::Reply(
        200, json{{"id", std::to_string(posts_.size())}, {"channel_id", id}}.dump()));
  }
  return conn.Write(LoopbackHTTPServer::Reply(405, R"({"message":"405: Method Not Allowed"})"));
}

std::vector<json> FakeDiscord::Identifies() const {
  std::lock_guard lock(mu_);
  return identifies_;
}
std::vector<json> FakeDiscord::Resumes() const {
  std::lock_guard lock(mu_);
  return resumes_;
}
std::vector<FakeDiscord::Posted> FakeDiscord::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}
std::vector<std::string> FakeDiscord::Typing() const {
  std::lock_guard lock(mu_);
  return typing_;
}
int FakeDiscord::Lookups(const std::string& channel_id) const {
  std::lock_guard lock(mu_);
  auto it = lookups_.find(channel_id);
  // find() leaves the map as it is; a channel that was never asked for reads as 0.
  return it == lookups_.end() ? 0 : it->second;
}

}  // namespace vantrel::testing
