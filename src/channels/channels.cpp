/*
 * Connects chat channels to bridges: factories registered by name build the channels, a manager
 * holds and drives them, and incoming messages are routed to the bridge published under the
 * channel's name. Setup publishes the manager and bridges before it registers channels, and the
 * returned service starts and stops them. An incoming message passes through bridgeRoutingHandler,
 * which reads the channel name from the context, finds the bridge and checks the sender against
 * allow_from before handing over. RestartChannels rebuilds bridges and channels from the live
 * configuration on the same manager. TaskGroup runs background work on detached threads,
 * optionally in order per key.
 */
#include "channels/channels.h"

#include <mutex>
#include <thread>

#include "channels/bridge.h"
#include "common/text.h"
#include "log/log.h"

namespace vantrel::channels {

namespace {

const ContextKey<std::string> kChannelNameKey{"channel name"};

std::shared_mutex g_factories_mu;
// Takes no lock itself, so callers hold g_factories_mu for as long as they use the returned
// reference. The map is created on the first call, so it exists even for a registration made
// during static initialization.
std::map<std::string, Factory>& factories() {
  static std::map<std::string, Factory> m;
  return m;
}

std::shared_mutex g_manager_mu;
std::shared_ptr<Manager> g_manager;

std::shared_mutex g_bridges_mu;
// The map is never edited after publication; a restart swaps in a whole new one. A handler that
// has already copied out its bridge pointer therefore finishes on the old bridge.
std::shared_ptr<const std::map<std::string, std::shared_ptr<Bridge>>> g_bridges;

std::mutex g_restart_mu;

// Builds the map before taking the lock, so readers wait only for the pointer swap. If two entries
// share a name, the later one wins.
void publishBridges(const std::shared_ptr<Manager>& manager,
                    const std::vector<config::ChannelEntry>& entries) {
  auto bridges = std::make_shared<std::map<std::string, std::shared_ptr<Bridge>>>();
  for (const auto& e : entries) (*bridges)[e.Name] = NewBridge(manager, e.Mode, e.DefaultAgent);
  std::unique_lock lock(g_bridges_mu);
  g_bridges = std::move(bridges);
}

// The allow_from of a channel in the live configuration; empty when the
// channel is not enabled there or has no such setting.
std::string liveAllowFrom(const std::string& channel) {
  for (const auto& e : config::Get().Channels.List()) {
    if (e.Name != channel) continue;
    auto it = e.Extra.find("allow_from");
    return it == e.Extra.end() ? std::string() : it->second;
  }
  return {};
}

}  // namespace

std::string Attachment::TypeName() const {
  switch (Type) {
    case MessageType::kImage:
      return "图片";
    case MessageType::kVoice:
      return "语音";
    case MessageType::kVideo:
      return "视频";
    case MessageType::kFile:
      return "文件";
    default:
      return "附件";
  }
}

Context WithChannelName(const Context& ctx, std::string name) {
  return ctx.WithValue(kChannelNameKey, std::move(name));
}

// A context that never went through WithChannelName yields "unknown", which normally matches no
// bridge, so bridgeRoutingHandler drops the message.
std::string ChannelNameOf(const Context& ctx) {
  const std::string* name = ctx.Value(kChannelNameKey);
  return name ? *name : "unknown";
}

void RegisterFactory(const std::string& name, Factory factory) {
  std::unique_lock lock(g_factories_mu);
  factories()[name] = std::move(factory);
}

std::optional<Factory> GetFactory(const std::string& name) {
  std::shared_lock lock(g_factories_mu);
  auto it = factories().find(name);
  if (it == factories().end()) return std::nullopt;
  return it->second;
}

// Blank parts are skipped and duplicates collapse: "12, ,34,12" gives {"12", "34"}, and an empty
// text gives an empty set.
std::set<std::string> ParseAllowFrom(std::string_view text) {
  std::set<std::string> out;
  for (const auto& part : text::Split(text, ",")) {
    auto id = text::TrimSpace(part);
    if (!id.empty()) out.emplace(id);
  }
  return out;
}

// Reads the list again for each message, so an edit to the live allow_from applies without a
// restart. Ids must match exactly, and an empty list admits nobody; the two cases differ only in
// what is logged.
bool SenderAllowed(const std::string& channel, const std::string& sender_id) {
  auto allowed = ParseAllowFrom(liveAllowFrom(channel));
  if (allowed.count(sender_id)) return true;
  if (allowed.empty()) {
    log::Printf("[channels] {}: message dropped: sender {} not admitted (allow_from is empty)",
                channel, sender_id);
  } else {
    log::Printf("[channels] {}: message dropped: sender {} not in allow_from", channel, sender_id);
  }
  return false;
}

std::string EmptyAllowListNotice(const std::string& channel) {
  return fmt::format("[channels] {}: allow_from is empty, no sender is admitted", channel);
}

// Returns true when it has warned. A channel that is not enabled in the live configuration also
// counts as having an empty list.
bool WarnIfAllowListEmpty(const std::string& channel) {
  if (!ParseAllowFrom(liveAllowFrom(channel)).empty()) return false;
  log::Printf("{}", EmptyAllowListNotice(channel));
  return true;
}

void Manager::SetHandler(MessageHandler handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

// A disabled config succeeds without creating anything. The channel gets a copy of the handler as
// it is now, so a later SetHandler does not reach it. Registering a name again replaces the entry
// without calling Stop on the old channel.
Status Manager::Register(const std::string& name, const ChannelConfig& config) {
  if (!config.Enabled) return Ok();
  auto factory = GetFactory(name);
  if (!factory) return Fail(fmt::format("unknown channel: {}", name));
  MessageHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = handler_;
  }
  // The factory runs outside the lock: it may take its time.
  auto channel = (*factory)(config, std::move(handler));
  if (!channel) return FailWrap(fmt::format("create channel {}", name), channel.error());
  std::unique_lock lock(mu_);
  channels_[name] = std::move(*channel);
  return Ok();
}

// One failure does not keep the others from starting: if two of three channels fail, both errors
// are logged, the third still runs, and the first error is returned. The shared lock is held
// throughout, so a channel's Start must not call Register, Unregister or SetHandler on this
// manager, which would wait for that lock.
Status Manager::StartAll(const Context& ctx) {
  std::shared_lock lock(mu_);
  Status first = Ok();
  for (const auto& [name, channel] : channels_) {
    auto st = channel->Start(ctx);
    if (st) continue;
    Error err = Error::Wrap(fmt::format("start channel {}", name), st.error());
    log::Printf("{}", err);
    if (first) first = tl::unexpected(std::move(err));
  }
  return first;
}

void Manager::StopAll(const Context& ctx) {
  std::shared_lock lock(mu_);
  for (const auto& [name, channel] : channels_) (void)channel->Stop(ctx);
}

std::optional<ChannelPtr> Manager::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

void Manager::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  channels_.erase(name);
}

void Manager::UnregisterAll() {
  std::unique_lock lock(mu_);
  channels_.clear();
}

Status Manager::Send(const Context& ctx, const std::string& channel, const std::string& chat_id,
                     const Message& msg) const {
  // Get releases the lock on return, so a slow send does not hold up Register or Unregister. A
  // send already under way may thus outlast the channel's removal from the map.
  auto ch = Get(channel);
  if (!ch) return Fail(fmt::format("channel not found: {}", channel));
  return (*ch)->Send(ctx, chat_id, msg);
}

Status Manager::SendText(const Context& ctx, const std::string& channel, const std::string& chat_id,
                         std::string text) const {
  Message msg;
  msg.Content = std::move(text);
  return Send(ctx, channel, chat_id, msg);
}

Status Service::Start(const Context& ctx) {
  log::Printf("[channels] starting all channels...");
  // Each failure was logged by StartAll; the backend starts regardless.
  (void)manager_->StartAll(ctx);
  return Ok();
}

Status Service::Stop(const Context& ctx) {
  log::Printf("[channels] stopping all channels...");
  manager_->StopAll(ctx);
  return Ok();
}

Result<std::shared_ptr<Service>> Setup(const std::vector<config::ChannelEntry>& entries) {
  // Success with a null pointer means there is nothing to run, so callers must check the pointer
  // as well as the result.
  if (entries.empty()) return std::shared_ptr<Service>();
  auto manager = std::make_shared<Manager>(bridgeRoutingHandler);
  {
    std::unique_lock lock(g_manager_mu);
    g_manager = manager;
  }
  publishBridges(manager, entries);
  for (const auto& e : entries) {
    if (auto st = manager->Register(e.Name, {true, e.Extra}); !st)
      return FailWrap(fmt::format("register channel {}", e.Name), st.error());
    log::Printf("[channels] registered channel: {} (mode={}, default_agent={})", e.Name, e.Mode,
                e.DefaultAgent);
  }
  return std::make_shared<Service>(manager);
}

void bridgeRoutingHandler(const Context& ctx, const std::string& chat_id,
                          const std::string& sender_id, const Message& msg, bool is_group) {
  std::string name = ChannelNameOf(ctx);
  std::shared_ptr<Bridge> bridge;
  {
    std::shared_lock lock(g_bridges_mu);
    if (g_bridges) {
      auto it = g_bridges->find(name);
      if (it != g_bridges->end()) bridge = it->second;
    }
  }
  if (!bridge) {
    log::Printf("[channels] bridge not found for channel {}, message dropped (sender={})",
                text::Quote(name), sender_id);
    return;
  }
  // The one check every channel's message passes, whatever the channel did.
  if (!SenderAllowed(name, sender_id)) return;
  bridge->HandleMessage(ctx, chat_id, sender_id, msg, is_group);
}

void RestartChannels() {
  // Keeps two restarts from interleaving their stop, clear and register steps.
  std::lock_guard restart(g_restart_mu);
  auto manager = ActiveManager();
  if (!manager) return;
  log::Printf("[channels] restarting all channels due to config change...");
  // Stopping comes before UnregisterAll because that only drops the pointers and never calls Stop.
  manager->StopAll(Context::Background());
  auto entries = config::Get().Channels.List();
  publishBridges(manager, entries);
  manager->UnregisterAll();
  for (const auto& e : entries) {
    if (auto st = manager->Register(e.Name, {true, e.Extra}); !st) {
      log::Printf("[channels] re-register channel {} failed: {}", e.Name, st.error());
      // Unlike Setup, which gives up at the first failure, a restart skips the failing channel and
      // brings up the rest.
      continue;
    }
    log::Printf("[channels] re-registered channel: {} (mode={}, default_agent={})", e.Name, e.Mode,
                e.DefaultAgent);
  }
  if (auto st = manager->StartAll(Context::Background()); !st)
    log::Printf("[channels] restart channels failed: {}", st.error());
  log::Printf("[channels] all channels restarted");
}

std::shared_ptr<Manager> ActiveManager() {
  std::shared_lock lock(g_manager_mu);
  return g_manager;
}

void ResetForTest() {
  std::lock_guard restart(g_restart_mu);
  {
    std::unique_lock lock(g_bridges_mu);
    g_bridges.reset();
  }
  {
    std::unique_lock lock(g_manager_mu);
    g_manager.reset();
  }
  detail::StopWorkersForTest();
}

// The thread is detached and uses this and tag, so the group must outlive its tasks, with Wait
// called before it is destroyed, and tag should be a string literal. Returns false if the thread
// could not be started.
bool TaskGroup::Spawn(const char* tag, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so a Wait right after Spawn cannot miss the task; the
    // catch below takes the count back if creation fails.
    running_++;
  }
  try {
    std::thread([this, tag, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Printf("[{}] task: {}", tag, e.what());
      }
      done();
    }).detach();
  } catch (const std::exception& e) {
    log::Printf("[{}] task: {}", tag, e.what());
    done();
    return false;
  }
  return true;
}

// Tasks with the same key run one at a time, in order of arrival. With A, B and C for one key, A
// makes the queue size 1 and starts a thread, while B and C find it running and only queue up.
void TaskGroup::SpawnInOrder(const char* tag, const std::string& key, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    auto& queue = in_order_[key];
    if (queue.size() >= kMaxInOrder) {
      log::Printf("[{}] too many tasks waiting for one chat, dropping one", tag);
      return;
    }
    queue.push_back(std::move(fn));
    if (queue.size() > 1) return;  // the key's thread takes it after the others
  }
  if (!Spawn(tag, [this, tag, key] { drainInOrder(tag, key); })) {
    std::lock_guard lock(mu_);
    // Without this the queue would stay non-empty with no thread to drain it, and later tasks for
    // the key would wait forever.
    in_order_.erase(key);
  }
}

void TaskGroup::drainInOrder(const char* tag, const std::string& key) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // The running task stays at the front until it ends, so SpawnInOrder sees a non-empty queue
      // and starts no second thread. It also counts towards kMaxInOrder.
      fn = in_order_[key].front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log::Printf("[{}] task: {}", tag, e.what());
    }
    std::lock_guard lock(mu_);
    auto it = in_order_.find(key);
    it->second.pop_front();
    if (it->second.empty()) {
      // The emptiness check and the erase share one lock, so a new task either lands in the queue
      // before the check or finds no entry and starts a new thread.
      in_order_.erase(it);
      return;
    }
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void TaskGroup::done() {
  std::lock_guard lock(mu_);
  running_--;
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying the group,
  // before notify_all has finished.
  cv_.notify_all();
}

}  // namespace vantrel::channels
