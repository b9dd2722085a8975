// The QR codes shown for WeChat logins, by ticket: those of the channel's
// own logins and those of the logins the web UI starts. The image route
// serves every one of them; a cleanup task forgets old ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/time.h"

namespace vantrel::channels::weixin {

struct QRCodeSession {
  std::string Ticket;
  std::string QRCodeImgURL;  // the text to show as a QR code
  std::string Status;        // "pending", "scanned", "confirmed" or "error"
  uint64_t Version = 0;
  std::string BotID, UserID, BaseURL;
  Time CreatedAt;
  mutable std::shared_mutex mu;

  void SetStatus(std::string status) {
    std::unique_lock lock(mu);
    Status = std::move(status);
  }
};

// 32 lower-case hex characters from the secure random source.
std::string generateTicket();

// The next value of the process-wide QR version counter (the first is 1).
uint64_t nextQRVersion();

// "/api/vantrel/channels/wechat/qrcode/<ticket>/image?v=<version>".
std::string proxyImageURL(const std::string& ticket, uint64_t version);
// The same without the version (the channel's own codes).
std::string QRImagePath(const std::string& ticket);

inline constexpr auto kConfirmedSessionLife = std::chrono::minutes(5);
inline constexpr auto kSessionLife = std::chrono::minutes(35);

struct QRCodeStoreOptions {
  // The clock of CreatedAt and of the cleanup; Time::Now when unset.
  std::function<Time()> now;
  // 0: no cleanup task (expired sessions still go when new ones come).
  std::chrono::milliseconds cleanup_every = std::chrono::seconds(60);
  // Past this many sessions the oldest goes (logged), so a client that
  // starts logins in a loop cannot grow the store without end.
  size_t max_sessions = 1024;
};

class QRCodeStore {
 public:
  explicit QRCodeStore(QRCodeStoreOptions opts = {});
  ~QRCodeStore();
  QRCodeStore(const QRCodeStore&) = delete;
  QRCodeStore& operator=(const QRCodeStore&) = delete;

  // A new "pending" session with a fresh ticket, created now, kept.
  std::shared_ptr<QRCodeSession> NewSession();
  std::shared_ptr<QRCodeSession> Get(const std::string& ticket) const;
  size_t Size() const;
  // One cleanup round: "confirmed" sessions older than 5 minutes and all
  // others older than 35 go.
  void Cleanup();
  // Ends the cleanup task; the sessions stay readable.
  void Close();

 private:
  void cleanupLoop(std::stop_token stop);
  Time now() const;

  QRCodeStoreOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<QRCodeSession>> sessions_;
  std::condition_variable_any wake_;
  std::jthread cleanup_;
};

std::shared_ptr<QRCodeStore> NewQRCodeStore(QRCodeStoreOptions opts = {});

// The process-wide store the image route and the channel share. Made on
// first use when the program start has not set one.
std::shared_ptr<QRCodeStore> qrCodeStore();
// Replaces it (program start, tests); the one it replaces is closed.
void SetQRCodeStore(std::shared_ptr<QRCodeStore> store);

// A new session showing `text`; no login belongs to it and its status never
// changes.
std::shared_ptr<QRCodeSession> StoreQRImageURL(const std::string& text);
std::shared_ptr<QRCodeSession> GetQRSession(const std::string& ticket);

}  // namespace vantrel::channels::weixin
