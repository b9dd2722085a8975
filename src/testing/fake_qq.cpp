#include "testing/fake_qq.h"

#include <chrono>
#include <regex>

namespace vantrel::testing {

using namespace std::chrono_literals;

FakeQQ::FakeQQ(Options options)
    : options_(std::move(options)),
      gateway_([this](WSPeer& p) { session(p); }, options_.tls),
      token_([this](const RawRequest& r, RawConn& c) { return token(r, c); }),
      api_([this](const RawRequest& r, RawConn& c) { return api(r, c); }) {}

FakeQQ::~FakeQQ() {
  std::lock_guard lock(mu_);
  end_code_ = 0;
}

void FakeQQ::Dispatch(const std::string& t, json d) {
  std::lock_guard lock(mu_);
  outbox_.push_back(json{{"op", 0}, {"t", t}, {"s", ++seq_}, {"d", std::move(d)}}.dump());
}

void FakeQQ::SendRaw(std::string frame) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(frame));
}

void FakeQQ::EndSession(int code) {
  std::lock_guard lock(mu_);
  end_code_ = code;
}

bool FakeQQ::Connected() const {
  std::lock_guard lock(mu_);
  return connected_ > 0;
}

void FakeQQ::session(WSPeer& peer) {
  {
    std::lock_guard lock(mu_);
    connected_++;
    end_code_ = -1;
  }
  if (options_.send_hello) {
    peer.Write(json{{"op", 10}, {"d", {{"heartbeat_interval", options_.heartbeat_interval_ms}}}}
                   .dump());
  }
  while (!peer.Ended()) {
    std::vector<std::string> out;
    int end = -1;
    {
      std::lock_guard lock(mu_);
      out.swap(outbox_);
      end = end_code_;
    }
    for (const auto& f : out) peer.Write(f);
    if (end == 0) {
      peer.Drop();
      break;
    }
    if (end > 0) {
      peer.Close(end);
      break;
    }
    auto m = peer.Read(5ms);
    if (!m) continue;
    json j = json::parse(*m, nullptr, false);
    if (!j.is_object()) continue;
    int op = j.value("op", -1);
    if (op == 1) {
      heartbeats_++;
      if (options_.ack_heartbeats) peer.Write(R"({"op":11})");
    } else if (op == 2) {
      std::string want;
      {
        std::lock_guard lock(mu_);
        identifies_.push_back(j["d"]);
        want = "QQBot " + current_token_;
      }
      if (!j["d"].is_object() || j["d"].value("token", "") != want) {
        peer.Close(4004);
        break;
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
    }
  }
  while (!peer.Ended()) peer.Read(5ms);
  std::lock_guard lock(mu_);
  connected_--;
  if (int c = peer.ClientCloseCode()) closes_.push_back(c);
}

bool FakeQQ::token(const RawRequest& req, RawConn& conn) {
  json body = json::parse(req.body, nullptr, false);
  if (req.method != "POST" || req.target != "/app/getAppAccessToken" || !body.is_object() ||
      body.value("appId", "") != kAppID || body.value("clientSecret", "") != kAppSecret) {
    return conn.Write(LoopbackHTTPServer::Reply(401, R"({"code":100016,"message":"invalid appid or secret"})"));
  }
  std::string tok = "tok-" + std::to_string(++token_fetches_);
  {
    std::lock_guard lock(mu_);
    current_token_ = tok;
  }
  return conn.Write(LoopbackHTTPServer::Reply(
      200, json{{"access_token", tok}, {"expires_in", options_.token_lifetime}}.dump()));
}

bool FakeQQ::api(const RawRequest& req, RawConn& conn) {
  static const std::regex post(R"(/v2/(users|groups)/([^/]+)/(messages|files))");
  std::string auth;
  if (auto it = req.headers.find("authorization"); it != req.headers.end()) auth = it->second;
  {
    std::lock_guard lock(mu_);
    if (auth != "QQBot " + current_token_) {
      return conn.Write(LoopbackHTTPServer::Reply(401, R"({"code":11244,"message":"token not exist or expire"})"));
    }
  }
  if (req.target == "/gateway" && req.method == "GET") {
    gateway_lookups_++;
    return conn.Write(LoopbackHTTPServer::Reply(200, json{{"url", GatewayURL()}}.dump()));
  }
  std::smatch m;
  if (req.method == "POST" && std::regex_match(req.target, m, post)) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    posts_.push_back({m[1], m[2], m[3], body, auth});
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
std::vector<int> FakeQQ::ClientCloses() const {
  std::lock_guard lock(mu_);
  return closes_;
}

}  // namespace vantrel::testing
