// Chat channels: the connections to outside chat platforms. Each channel
// turns inbound chat messages into Messages for its MessageHandler and sends
// text back to a chat. This file holds what every channel and the bridge
// share: the message types, the factory registry, the Manager of the live
// channels, the lifecycle service "channels", Setup and RestartChannels.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "lifecycle/lifecycle.h"

namespace vantrel::channels {

enum class MessageType : int { kText = 0, kImage = 1, kVoice = 2, kVideo = 3, kFile = 4 };

struct Attachment {
  MessageType Type = MessageType::kFile;
  std::string URL;
  std::string FileName;

  // The kind word the agent's input names the file by.
  std::string TypeName() const;
};

struct Message {
  MessageType Type = MessageType::kText;
  std::string Content;
  std::vector<Attachment> Attachments;
};

struct ChannelConfig {
  bool Enabled = false;
  std::map<std::string, std::string> Extra;

  // The named setting, "" when absent.
  std::string Setting(const std::string& key) const {
    auto it = Extra.find(key);
    return it == Extra.end() ? std::string() : it->second;
  }
};

// Short tasks a channel starts on threads of their own (typing loops,
// message handlers); Wait returns once every one has ended, so a channel's
// Stop leaves nothing of it running.
class TaskGroup {
 public:
  // Runs fn on a new thread; a failure to start one or an exception from fn
  // is logged under the channel's tag ("[discord] task: …"). False when no
  // thread could be started.
  bool Spawn(const char* tag, std::function<void()> fn);
  // Runs fn on a thread of its own too, but after every fn given before
  // with the same key has ended: one chat's messages reach the bridge in
  // the order they came. At most kMaxInOrder wait per key; more are
  // dropped and logged.
  void SpawnInOrder(const char* tag, const std::string& key, std::function<void()> fn);
  void Wait();

  static constexpr size_t kMaxInOrder = 256;

 private:
  void done();
  void drainInOrder(const char* tag, const std::string& key);
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  // Per key: the task running first, then those waiting for it.
  std::map<std::string, std::deque<std::function<void()>>> in_order_;
};

// Called once per accepted inbound message, from the channel's own tasks,
// possibly several at once. The context carries the channel's name.
using MessageHandler =
    std::function<void(const Context& ctx, const std::string& chat_id, const std::string& sender_id,
                       const Message& msg, bool is_group)>;

class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool IsRunning() const = 0;
  virtual std::string Name() const = 0;
  virtual Status Send(const Context& ctx, const std::string& chat_id, const Message& msg) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;
using Factory = std::function<Result<ChannelPtr>(const ChannelConfig&, MessageHandler)>;

Context WithChannelName(const Context& ctx, std::string name);
// The name WithChannelName stored, else "unknown".
std::string ChannelNameOf(const Context& ctx);

// A second registration under a name replaces the first.
void RegisterFactory(const std::string& name, Factory factory);
std::optional<Factory> GetFactory(const std::string& name);

// The senders a channel admits. An empty list admits nobody: every admitted
// sender's turns run the agents' safe and medium-rated commands unasked, so
// the list is the barrier and nothing is open by default.
std::set<std::string> ParseAllowFrom(std::string_view text);
// Read from the live configuration at every call, so a changed list judges
// the next message. A refused sender is logged with its id.
bool SenderAllowed(const std::string& channel, const std::string& sender_id);
// The text a channel logs (and shows) when its list is empty.
std::string EmptyAllowListNotice(const std::string& channel);
// Logs EmptyAllowListNotice when the channel's live list is empty; true then.
bool WarnIfAllowListEmpty(const std::string& channel);

class Manager {
 public:
  explicit Manager(MessageHandler handler) : handler_(std::move(handler)) {}

  void SetHandler(MessageHandler handler);
  Status Register(const std::string& name, const ChannelConfig& config);
  // Starts every channel; each failure is logged ("start channel %s: ...")
  // and leaves that channel stopped while the others start. The first
  // failure is returned.
  Status StartAll(const Context& ctx);
  void StopAll(const Context& ctx);
  std::optional<ChannelPtr> Get(const std::string& name) const;
  void Unregister(const std::string& name);
  void UnregisterAll();
  Status Send(const Context& ctx, const std::string& channel, const std::string& chat_id,
              const Message& msg) const;
  Status SendText(const Context& ctx, const std::string& channel, const std::string& chat_id,
                  std::string text) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ChannelPtr> channels_;
  MessageHandler handler_;
};

class Service : public lifecycle::Service {
 public:
  explicit Service(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::string Name() const override { return "channels"; }
  // A channel that fails to start stays stopped and is logged; the backend
  // (and the settings page that would mend the channel) starts anyway.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  const std::shared_ptr<Manager>& GetManager() const { return manager_; }

 private:
  std::shared_ptr<Manager> manager_;
};

// nullptr (and no error) when no channel is enabled.
Result<std::shared_ptr<Service>> Setup(const std::vector<config::ChannelEntry>& entries);
// Rebuilds the channels and bridges from the configuration as saved now.
void RestartChannels();
// Routes an inbound message to the bridge of its channel.
void bridgeRoutingHandler(const Context& ctx, const std::string& chat_id,
                          const std::string& sender_id, const Message& msg, bool is_group);

// The manager Setup made, or nullptr.
std::shared_ptr<Manager> ActiveManager();

// Tests: forget the manager and the bridges, stop every bridge worker and
// wait for them to end.
void ResetForTest();

}  // namespace vantrel::channels
