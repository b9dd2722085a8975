// The channel "weixin": the WeChat bot logged in (stored credentials, else a
// QR code shown in the web UI), its long poll handing each admitted user's
// message to the manager's handler, the typing indicator while an answer is
// pending, and replies sent back as text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channels/channels.h"
#include "channels/weixin/sdk/bot.h"
#include "common/json.h"

namespace vantrel::channels::weixin {

inline constexpr std::chrono::seconds kTypingEvery{8};

// Where "wechat_status" messages go: every open web UI. Set at program start
// by the server; unset, they go nowhere.
void SetBroadcastFunc(std::function<void(const json&)> fn);
void broadcastToAll(const json& value);

// EmptyAllowListNotice("weixin") while the configured allow_from admits
// nobody, else "": the WeChat statuses carry it as "warning", so the web UI
// says why nobody gets an answer.
std::string AllowListWarning();
// Adds "warning" to a "wechat_status" value when AllowListWarning has one.
void AddAllowListWarning(json& status);

// Registers NewChannel as the factory "weixin".
void Register();
Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler);

class WeixinChannel : public Channel {
 public:
  WeixinChannel(const ChannelConfig& config, MessageHandler handler);
  ~WeixinChannel() override;

  bool IsRunning() const override { return running_; }
  std::string Name() const override { return "weixin"; }
  Status Send(const Context& ctx, const std::string& chat_id, const Message& msg) override;
  // Starts the login and the poll on a task of their own; login failures
  // are broadcast, never returned.
  Status Start(const Context& ctx) override;
  // Also ends a login still waiting for its scan, and every typing loop.
  Status Stop(const Context& ctx) override;

 private:
  void loginAndPoll(Context ctx);
  void onMessage(const sdk::IncomingMessage& m);
  void startTyping(const std::string& user);
  void stopTyping(const std::string& user);

  std::string base_url_, cdn_base_url_, cred_path_, log_level_;
  MessageHandler handler_;
  std::atomic<bool> running_{false};

  std::mutex mu_;  // bot_, cancel_, task_
  std::shared_ptr<sdk::Bot> bot_;
  CancelFunc cancel_;  // the login's and the poll's
  std::thread task_;

  struct Typing {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, CancelFunc> loops;
    int running = 0;
  };
  std::shared_ptr<Typing> typing_ = std::make_shared<Typing>();
};

}  // namespace vantrel::channels::weixin
