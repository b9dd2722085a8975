/*
 * Runs one scripted WebSocket session per connected client. Test calls never touch the socket:
 * they leave frames in outbox_ and an end code in end_code_ under mu_, and the session loop picks
 * them up on its next turn, writes, then reads one client message. Heartbeats are dealt with in
 * the loop, other JSON objects go to the handler.
 */
#include "testing/fake_gateway.h"

#include <chrono>

namespace vantrel::testing {

using namespace std::chrono_literals;

FakeGateway::FakeGateway(Options options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      server_([this](WSPeer& p) { session(p); }, options_.tls) {}

FakeGateway::~FakeGateway() {
  // Tells a session still in its loop to drop its peer. The lock is released before the members
  // go, and server_, declared last, goes first, so a session can still take mu_ meanwhile.
  std::lock_guard lock(mu_);
  end_code_ = 0;
}

void FakeGateway::Dispatch(const std::string& t, json d) {
  std::lock_guard lock(mu_);
  outbox_.push_back(json{{"op", 0}, {"t", t}, {"s", ++seq_}, {"d", std::move(d)}}.dump());
}

void FakeGateway::SendRaw(std::string frame) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(frame));
}

void FakeGateway::EndSession(int code) {
  std::lock_guard lock(mu_);
  end_code_ = code;
}

bool FakeGateway::Connected() const {
  std::lock_guard lock(mu_);
  return connected_ > 0;
}

std::vector<int> FakeGateway::ClientCloses() const {
  std::lock_guard lock(mu_);
  return closes_;
}

void FakeGateway::session(WSPeer& peer) {
  {
    std::lock_guard lock(mu_);
    connected_++;
    // Clears the code that ended an earlier session, which would otherwise end this one at once.
    // outbox_ is not cleared: frames queued while nobody was connected go to the next session.
    end_code_ = -1;
  }
  if (options_.send_hello) {
    peer.Write(
        json{{"op", 10}, {"d", {{"heartbeat_interval", options_.heartbeat_interval_ms}}}}.dump());
  }
  while (!peer.Ended()) {
    std::vector<std::string> out;
    int end = -1;
    {
      std::lock_guard lock(mu_);
      // Frames and end code are taken under one lock, so a frame queued before EndSession() still
      // goes out ahead of the close. Writing happens unlocked, which lets before_write call back
      // into this object.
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
    // The short wait bounds how long a queued frame or an end code sits unnoticed while the client
    // is silent.
    auto m = peer.Read(5ms);
    if (!m) continue;
    json j = json::parse(*m, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("op", -1) == 1) {
      heartbeats_++;
      if (options_.ack_heartbeats) peer.Write(R"({"op":11})");
    } else if (!handler_(peer, j)) {
      break;
    }
  }
  while (!peer.Ended()) peer.Read(5ms);
  std::lock_guard lock(mu_);
  connected_--;
  // A code of 0 means the client sent none, so such a session adds nothing to closes_.
  if (int c = peer.ClientCloseCode()) closes_.push_back(c);
}

std::string RequestPath(const std::string& target) {
  size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
  size_t path = target.find('/', scheme + 3);
  return path == std::string::npos ? "/" : target.substr(path);
}

}  // namespace vantrel::testing
