#include "channels/weixin/qr_store.h"

#include <openssl/rand.h>

#include <chrono>
#include <map>
#include <mutex>

#include <stdexcept>

namespace vantrel::channels::weixin {

namespace {

// A shown code is of no use after half an hour; older sessions go when a
// new one comes, so the store stays small.
constexpr auto kSessionLife = std::chrono::minutes(30);

struct Store {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<QRCodeSession>> sessions;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: login tasks may still use it
  return *s;
}

}  // namespace

std::string generateTicket() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::shared_ptr<QRCodeSession> StoreQRImageURL(const std::string& text) {
  auto s = std::make_shared<QRCodeSession>();
  s->Ticket = generateTicket();
  s->QRCodeImgURL = text;
  s->Status = "pending";
  s->CreatedAt = Time::Now();
  auto& st = store();
  std::lock_guard lock(st.mu);
  auto now = std::chrono::system_clock::now();
  for (auto it = st.sessions.begin(); it != st.sessions.end();) {
    bool old = now - it->second->CreatedAt.ToSys() > kSessionLife;
    it = old ? st.sessions.erase(it) : std::next(it);
  }
  st.sessions[s->Ticket] = s;
  return s;
}

std::shared_ptr<QRCodeSession> GetQRSession(const std::string& ticket) {
  auto& st = store();
  std::lock_guard lock(st.mu);
  auto it = st.sessions.find(ticket);
  return it == st.sessions.end() ? nullptr : it->second;
}

std::string QRImagePath(const std::string& ticket) {
  return "/api/vantrel/channels/wechat/qrcode/" + ticket + "/image";
}

}  // namespace vantrel::channels::weixin
