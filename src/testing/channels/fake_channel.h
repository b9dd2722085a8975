// A chat channel that records what it is asked to send and delivers what a
// test hands it, for the tests of the manager, the bridge and the routes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels/channels.h"

namespace vantrel::testing {

class FakeChannel : public channels::Channel {
 public:
  struct Sent {
    std::string chat_id;
    std::string text;
  };

  FakeChannel(std::string name, channels::MessageHandler handler)
      : name_(std::move(name)), handler_(std::move(handler)) {}

  bool IsRunning() const override { return running_; }
  std::string Name() const override { return name_; }
  Status Send(const Context& ctx, const std::string& chat_id, const channels::Message& msg) override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // Hands an inbound message to the handler as the channel's own task would:
  // only when the sender is admitted.
  void Deliver(const std::string& chat_id, const std::string& sender_id, channels::Message msg,
               bool is_group = false);
  void DeliverText(const std::string& chat_id, const std::string& sender_id, std::string text);

  std::vector<Sent> SentMessages() const;
  // The texts sent to one chat, in order.
  std::vector<std::string> TextsTo(const std::string& chat_id) const;
  int Starts() const { return starts_; }
  int Stops() const { return stops_; }
  int Delivered() const { return delivered_; }

  // Start fails with this message when not empty.
  std::string fail_start;

 private:
  std::string name_;
  channels::MessageHandler handler_;
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0}, stops_{0}, delivered_{0};
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Registers a factory under `name` that makes FakeChannels and keeps each
// in the returned list (newest last). A factory given `fail` fails with it.
struct FakeChannels {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeChannel>> made;
  std::string fail_create;
  std::string fail_start;
  std::shared_ptr<FakeChannel> Last();
  size_t Count();
};
std::shared_ptr<FakeChannels> RegisterFakeChannel(const std::string& name);

}  // namespace vantrel::testing
