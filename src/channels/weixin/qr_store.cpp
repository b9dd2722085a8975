/*
 * Keeps login sessions in a map by ticket, bounded in number and, when a cleanup interval is set,
 * swept by a background thread. The store's mutex guards the map and each session's own lock
 * guards its changing fields; where both are held, the store's is taken first. Sessions are shared
 * pointers, so a caller can go on using one the store has dropped. The free functions at the end
 * work on one process-wide store, which has a separate mutex.
 */
#include "channels/weixin/qr_store.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>

#include "log/log.h"

namespace vantrel::channels::weixin {

namespace {

std::atomic<uint64_t> g_qr_version{0};

std::mutex g_store_mu;
std::shared_ptr<QRCodeStore> g_store;

}  // namespace

std::string generateTicket() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// fetch_add returns the value before the addition, hence the + 1. Concurrent callers get different
// numbers.
uint64_t nextQRVersion() { return g_qr_version.fetch_add(1) + 1; }

std::string QRImagePath(const std::string& ticket) {
  return "/api/vantrel/channels/wechat/qrcode/" + ticket + "/image";
}

std::string proxyImageURL(const std::string& ticket, uint64_t version) {
  return fmt::format("/api/vantrel/channels/wechat/qrcode/{}/image?v={}", ticket, version);
}

QRCodeStore::QRCodeStore(QRCodeStoreOptions opts) : opts_(std::move(opts)) {
  if (opts_.cleanup_every.count() > 0) {
    cleanup_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
  }
}

QRCodeStore::~QRCodeStore() { Close(); }

Time QRCodeStore::now() const { return opts_.now ? opts_.now() : Time::Now(); }

std::shared_ptr<QRCodeSession> QRCodeStore::NewSession() {
  auto s = std::make_shared<QRCodeSession>();
  s->Ticket = generateTicket();
  s->Status = "pending";
  s->CreatedAt = now();
  std::lock_guard lock(mu_);
  // Makes room before the insert: with a bound of 3 and 3 sessions kept, one goes and the new one
  // makes 3 again. The map is ordered by ticket, not by age, so finding the oldest takes a full
  // scan. A bound of 0 means no limit.
  while (opts_.max_sessions > 0 && sessions_.size() >= opts_.max_sessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second->CreatedAt.Sub(oldest->second->CreatedAt).count() < 0) oldest = it;
    }
    log::Printf("[wechat_qr] {} QR sessions kept; dropping the oldest, ticket={}", sessions_.size(),
                oldest->first);
    sessions_.erase(oldest);
  }
  sessions_[s->Ticket] = s;
  return s;
}

std::shared_ptr<QRCodeSession> QRCodeStore::Get(const std::string& ticket) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(ticket);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t QRCodeStore::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void QRCodeStore::Cleanup() {
  Time t = now();
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const QRCodeSession& s = *it->second;
    bool confirmed;
    {
      // This lock must end before the erase below, which may destroy the session together with its
      // mutex.
      std::shared_lock read(s.mu);
      confirmed = s.Status == "confirmed";
    }
    auto age = t.Sub(s.CreatedAt);
    // Age counts from creation, not from confirmation: a session confirmed in its 20th minute goes
    // in the next round.
    bool old = confirmed ? age > kConfirmedSessionLife : age > kSessionLife;
    it = old ? sessions_.erase(it) : std::next(it);
  }
}

void QRCodeStore::cleanupLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so only the timeout or a stop request ends the wait. The
      // lock is released before Cleanup, which takes the same non-recursive mutex and would
      // deadlock otherwise.
      wake_.wait_for(lock, stop, opts_.cleanup_every, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Cleanup();
  }
}

void QRCodeStore::Close() {
  // Nothing to join when no task was started or an earlier Close has ended it; the destructor
  // relies on this after an explicit Close.
  if (!cleanup_.joinable()) return;
  cleanup_.request_stop();
  cleanup_.join();
}

std::shared_ptr<QRCodeStore> NewQRCodeStore(QRCodeStoreOptions opts) {
  return std::make_shared<QRCodeStore>(std::move(opts));
}

std::shared_ptr<QRCodeStore> qrCodeStore() {
  std::lock_guard lock(g_store_mu);
  // Before the program made its store (a route or channel used alone) the
  // store runs no cleanup task: it stays bounded (past its bound the oldest
  // session goes), and nothing is left running that no stop would end.
  if (!g_store) g_store = NewQRCodeStore({.cleanup_every = std::chrono::milliseconds(0)});
  return g_store;
}

void SetQRCodeStore(std::shared_ptr<QRCodeStore> store) {
  std::shared_ptr<QRCodeStore> old;
  {
    std::lock_guard lock(g_store_mu);
    old = std::move(g_store);
    g_store = std::move(store);
  }
  // Closed outside the lock because Close waits for a running cleanup round, and callers of
  // qrCodeStore() would wait with it.
  if (old) old->Close();
}

std::shared_ptr<QRCodeSession> StoreQRImageURL(const std::string& text) {
  auto s = qrCodeStore()->NewSession();
  std::unique_lock lock(s->mu);
  s->QRCodeImgURL = text;
  return s;
}

std::shared_ptr<QRCodeSession> GetQRSession(const std::string& ticket) {
  return qrCodeStore()->Get(ticket);
}

}  // namespace vantrel::channels::weixin
