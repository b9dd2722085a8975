// The QR codes shown for WeChat logins, by ticket: those of the channel's
// own logins and, later, of the logins the web UI starts. The image route
// serves every one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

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

// A new session showing `text`; its status never changes.
std::shared_ptr<QRCodeSession> StoreQRImageURL(const std::string& text);
std::shared_ptr<QRCodeSession> GetQRSession(const std::string& ticket);
// "/api/vantrel/channels/wechat/qrcode/<ticket>/image".
std::string QRImagePath(const std::string& ticket);

}  // namespace vantrel::channels::weixin
