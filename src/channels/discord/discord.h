// The channel "discord": one bot on the Discord gateway. Private messages,
// and server messages that mention the bot, from admitted users go to the
// handler as "dm:<channel id>" or "guild:<channel id>"; replies are posted
// into the channel over REST.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channels.h"
#include "channels/gateway/bot_channel.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::channels::discord {

// Guild messages, direct messages and message content.
inline constexpr int kIntents = 0x9200;
inline constexpr std::chrono::seconds kTypingEvery{8};
inline constexpr const char* kDefaultAPIBase = "https://discord.com/api/v10";
// The longest rate-limit wait we sit out; a longer one fails the request.
inline constexpr std::chrono::seconds kMaxRetryAfter{30};
// A gateway that has not said hello by then is dropped.
inline constexpr std::chrono::seconds kHelloTimeout{30};

void Register();
Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler);

std::string extractChannelID(const std::string& chat_id);
std::string cleanMentions(std::string_view content, const std::string& bot_id);
MessageType guessAttachmentType(const std::string& file_name, const std::string& content_type);
std::vector<Attachment> extractAttachments(const json& list);
// The token without one leading "Bot ", as the session is made with
// "Bot " + token.
std::string normalizeToken(std::string token);

class DiscordChannel : public gateway::BotChannel,
                       public std::enable_shared_from_this<DiscordChannel> {
 public:
  // Settings (Extra): token, allow_from; api_base (the REST base, with its
  // version), gateway_url (else asked of REST), ca_file (a PEM file to trust
  // instead of the system's bundle), reconnect_delay_ms (the first back-off),
  // hello_timeout_ms.
  DiscordChannel(const ChannelConfig& config, MessageHandler handler);
  ~DiscordChannel() override;

  std::string Name() const override { return "discord"; }
  Status Send(const Context& ctx, const std::string& chat_id, const Message& msg) override;

  // For tests: what the gateway said so far.
  std::string BotID() const;

 private:
  struct Session;
  Result<Opened> open(const Context& ctx) override;
  void ended(const gateway::Session& s, const gateway::RunEnd& end) override;
  void stopped(bool by_stop, bool had_session) override;
  void messageCreate(const json& d);
  bool isDMChannel(const std::string& channel_id);
  void keepTyping(const Context& ctx, const std::string& channel_id);
  Result<json> rest(const Context& ctx, const std::string& method, const std::string& path,
                    const json* body);

  std::string token_;
  std::set<std::string> allow_from_;
  std::string api_base_, gateway_url_, ca_file_;
  std::chrono::milliseconds reconnect_delay_{1000};
  std::chrono::milliseconds hello_timeout_{kHelloTimeout};
  MessageHandler handler_;

  mutable std::mutex mu_;  // bot_id_, channel_types_, http_
  std::string bot_id_;
  std::map<std::string, int> channel_types_;
  std::optional<platform::http::Client> http_;
};

}  // namespace vantrel::channels::discord
