/*
 * Keeps outbound messages in a locked list and passes inbound ones to the handler on the caller's
 * own thread, so a test drives both directions without a network. The registered factory adds the
 * channels it makes to a shared list, through which the test reaches those that the code under
 * test created.
 */
#include "testing/channels/fake_channel.h"

namespace vantrel::testing {

Status FakeChannel::Send(const Context&, const std::string& chat_id, const channels::Message& msg) {
  std::lock_guard lock(mu_);
  sent_.push_back({chat_id, msg.Content});
  return Ok();
}

Status FakeChannel::Start(const Context&) {
  // Counted before the failure check, so Starts() includes the failed attempts.
  starts_++;
  if (!fail_start.empty()) return Fail(fail_start);
  channels::WarnIfAllowListEmpty(name_);
  running_ = true;
  return Ok();
}

Status FakeChannel::Stop(const Context&) {
  stops_++;
  running_ = false;
  return Ok();
}

void FakeChannel::Deliver(const std::string& chat_id, const std::string& sender_id,
                          channels::Message msg, bool is_group) {
  // A refused sender returns before the count, so Delivered() tells how many messages went to the
  // handler.
  if (!channels::SenderAllowed(name_, sender_id)) return;
  delivered_++;
  handler_(channels::WithChannelName(Context::Background(), name_), chat_id, sender_id, msg,
           is_group);
}

void FakeChannel::DeliverText(const std::string& chat_id, const std::string& sender_id,
                              std::string text) {
  channels::Message msg;
  msg.Content = std::move(text);
  Deliver(chat_id, sender_id, std::move(msg));
}

std::vector<FakeChannel::Sent> FakeChannel::SentMessages() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> FakeChannel::TextsTo(const std::string& chat_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : sent_)
    if (s.chat_id == chat_id) out.push_back(s.text);
  return out;
}

std::shared_ptr<FakeChannel> FakeChannels::Last() {
  std::lock_guard lock(mu);
  return made.empty() ? nullptr : made.back();
}

size_t FakeChannels::Count() {
  std::lock_guard lock(mu);
  return made.size();
}

std::shared_ptr<FakeChannels> RegisterFakeChannel(const std::string& name) {
  auto list = std::make_shared<FakeChannels>();
  // The lambda shares ownership of the list, which therefore outlives the caller's own pointer for
  // as long as the factory is kept.
  channels::RegisterFactory(
      name, [name, list](const channels::ChannelConfig&,
                         channels::MessageHandler handler) -> Result<channels::ChannelPtr> {
        std::lock_guard lock(list->mu);
        if (!list->fail_create.empty()) return Fail(list->fail_create);
        auto ch = std::make_shared<FakeChannel>(name, std::move(handler));
        // Copied at creation: changing the list's fail_start later affects only channels made
        // afterwards.
        ch->fail_start = list->fail_start;
        list->made.push_back(ch);
        return ch;
      });
  return list;
}

}  // namespace vantrel::testing
