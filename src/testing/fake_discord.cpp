#include "testing/fake_discord.h"

#include <chrono>
#include <regex>

namespace vantrel::testing {

using namespace std::chrono_literals;

FakeDiscord::FakeDiscord(Options options)
    : options_(std::move(options)),
      rate_limited_left_(options_.rate_limited_posts),
      gateway_([this](WSPeer& p) { session(p); }, options_.tls),
      rest_([this](const RawRequest& r, RawConn& c) { return rest(r, c); }) {}

FakeDiscord::~FakeDiscord() {
  std::lock_guard lock(mu_);
  end_code_ = 0;
}

std::string FakeDiscord::APIBase() const { return rest_.URL() + "/api/v10"; }

void FakeDiscord::AddChannel(const std::string& id, int type) {
  std::lock_guard lock(mu_);
  channels_[id] = type;
}

void FakeDiscord::Dispatch(json d) {
  std::lock_guard lock(mu_);
  outbox_.push_back(
      json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", ++seq_}, {"d", std::move(d)}}.dump());
}

void FakeDiscord::SendRaw(std::string frame) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(frame));
}

void FakeDiscord::EndSession(int code) {
  std::lock_guard lock(mu_);
  end_code_ = code;
}

bool FakeDiscord::Connected() const {
  std::lock_guard lock(mu_);
  return connected_ > 0;
}

void FakeDiscord::session(WSPeer& peer) {
  {
    std::lock_guard lock(mu_);
    connected_++;
    end_code_ = -1;
  }
  auto finish = [&] {
    std::lock_guard lock(mu_);
    connected_--;
    if (int c = peer.ClientCloseCode()) closes_.push_back(c);
  };
  if (options_.send_hello) {
    peer.Write(
        json{{"op", 10}, {"d", {{"heartbeat_interval", options_.heartbeat_interval_ms}}}}.dump());
  }
  while (!peer.Ended()) {
    std::vector<std::string> out;
    int end = -1;
    {
      std::lock_guard lock(mu_);
      out.swap(outbox_);
      end = end_code_;
    }
    for (const auto& f : out) {
      if (options_.before_write) options_.before_write();
      peer.Write(f);
    }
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
      {
        std::lock_guard lock(mu_);
        identifies_.push_back(j["d"]);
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
      ready_++;
    } else if (op == 6) {
      {
        std::lock_guard lock(mu_);
        resumes_.push_back(j["d"]);
      }
      peer.Write(R"({"op":0,"t":"RESUMED","s":2,"d":{}})");
      ready_++;
    }
  }
  while (!peer.Ended()) peer.Read(5ms);
  finish();
}

bool FakeDiscord::rest(const RawRequest& req, RawConn& conn) {
  static const std::regex channel(R"(/api/v10/channels/([0-9]+)(/messages|/typing)?)");
  std::smatch m;
  std::string auth;
  if (auto it = req.headers.find("authorization"); it != req.headers.end()) auth = it->second;
  if (req.target == "/api/v10/gateway/bot" && req.method == "GET") {
    return conn.Write(LoopbackHTTPServer::Reply(200, json{{"url", gateway_.URL()}}.dump()));
  }
  if (!std::regex_match(req.target, m, channel)) {
    return conn.Write(LoopbackHTTPServer::Reply(404, R"({"message":"404: Not Found","code":0})"));
  }
  std::string id = m[1];
  std::string what = m[2];
  std::lock_guard lock(mu_);
  if (what.empty() && req.method == "GET") {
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
    typing_.push_back(id);
    return conn.Write(LoopbackHTTPServer::Reply(204, ""));
  }
  if (what == "/messages" && req.method == "POST") {
    if (rate_limited_left_ > 0) {
      rate_limited_left_--;
      json body = {{"message", "You are being rate limited."},
                   {"retry_after", options_.retry_after},
                   {"global", false}};
      return conn.Write(LoopbackHTTPServer::Reply(429, body.dump()));
    }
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
  return it == lookups_.end() ? 0 : it->second;
}
std::vector<int> FakeDiscord::ClientCloses() const {
  std::lock_guard lock(mu_);
  return closes_;
}

}  // namespace vantrel::testing
