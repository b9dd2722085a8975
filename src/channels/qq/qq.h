// The channel "qq": one bot of the QQ bot open platform. Private (C2C)
// messages and group messages that @-mention the bot, from admitted users,
// go to the handler as "c2c:<user id>" or "group:<group id>"; replies are
// posted back as passive replies to the chat's last inbound message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/gateway/bot_channel.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::channels::qq {

// Group and C2C message events.
inline constexpr int kIntents = 1 << 25;
inline constexpr const char* kDefaultAPIBase = "https://api.sgroup.qq.com";
inline constexpr const char* kDefaultSandboxAPIBase = "https://sandbox.api.sgroup.qq.com";
inline constexpr const char* kDefaultTokenURL = "https://bots.qq.com/app/getAppAccessToken";
inline constexpr std::chrono::seconds kAPITimeout{10};
inline constexpr std::chrono::seconds kCleanupEvery{120};
inline constexpr std::chrono::minutes kSeenFor{5};
inline constexpr std::chrono::minutes kStateFor{30};
// A gateway that has not said hello (or ready) by then is dropped.
inline constexpr std::chrono::seconds kHelloTimeout{30};
// A token is fetched again this long before it expires.
inline constexpr std::chrono::seconds kTokenMargin{60};

using Clock = std::chrono::steady_clock;

// The channel's own time: the seen ids, chat states, token expiry and the
// cleanup timer all go by it, so a test moves one clock by hand.
class ChannelClock {
 public:
  virtual ~ChannelClock() = default;
  virtual Clock::time_point Now() = 0;
  // Returns true once Now() has reached t, false when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, Clock::time_point t) = 0;
};
// The steady clock.
std::shared_ptr<ChannelClock> SystemClock();

void Register();
Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler);

MessageType guessAttachmentType(const std::string& url, const std::string& file_name);
std::vector<Attachment> extractAttachments(const json& message);
// The platform's rich-media file type: 1 image, 2 video, 3 voice.
int qqFileType(MessageType type);

class QQChannel : public gateway::BotChannel, public std::enable_shared_from_this<QQChannel> {
 public:
  // Settings (Extra): app_id, app_secret, sandbox (exactly "true" for the
  // sandbox), allow_from; api_base and sandbox_api_base (the open-API bases),
  // token_url, ca_file (a PEM file to trust instead of the system's bundle),
  // reconnect_delay_ms, hello_timeout_ms.
  QQChannel(const ChannelConfig& config, MessageHandler handler);
  ~QQChannel() override;

  std::string Name() const override { return "qq"; }
  Status Send(const Context& ctx, const std::string& chat_id, const Message& msg) override;

  // The open-API base in use: production or sandbox.
  const std::string& APIBase() const { return api_base_; }
  // For tests, before Start: the clock the channel goes by.
  void SetClock(std::shared_ptr<ChannelClock> clock) { clock_ = std::move(clock); }
  // One pruning pass, as the cleanup task makes every two minutes.
  void cleanupSeen();

 private:
  struct ChatState {
    std::mutex mu;  // msg_id, last_seen
    std::string msg_id;
    std::atomic<uint32_t> msg_seq{0};
    std::optional<Clock::time_point> last_seen;
  };
  struct Session;

  Result<Opened> open(const Context& ctx) override;
  void ended(const gateway::Session& s, const gateway::RunEnd& end) override;
  void stopped(bool by_stop, bool had_session) override;
  Result<std::string> token(const Context& ctx);
  Result<json> api(const Context& ctx, const std::string& path, const json& body);
  bool isDuplicate(const std::string& id);
  std::shared_ptr<ChatState> getState(const std::string& chat_id);
  void updateState(const std::string& chat_id, const std::string& id);
  void onMessage(const json& d, bool group);

  std::string app_id_, app_secret_;
  bool sandbox_ = false;
  std::string api_base_, token_url_, ca_file_;
  std::chrono::milliseconds reconnect_delay_{1000};
  std::chrono::milliseconds hello_timeout_{kHelloTimeout};
  MessageHandler handler_;
  std::shared_ptr<ChannelClock> clock_ = SystemClock();

  std::mutex mu_;  // http_
  std::optional<platform::http::Client> http_;

  std::mutex token_mu_;
  std::string token_;
  Clock::time_point token_expiry_{};

  std::mutex seen_mu_;
  std::map<std::string, Clock::time_point> seen_;
  std::shared_mutex states_mu_;
  std::map<std::string, std::shared_ptr<ChatState>> states_;
};

}  // namespace vantrel::channels::qq
