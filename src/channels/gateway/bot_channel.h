// The lifecycle a bot channel on a gateway session shares: Start opens the
// session and runs it on a thread of its own, Stop ends it and waits for the
// channel's tasks, and a session that ends by itself leaves the channel
// stopped, so a later Start opens a new one. A channel gives how its session
// is opened (its settings, look-ups and protocol) and what it logs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/channels.h"
#include "channels/gateway/gateway.h"

namespace vantrel::channels::gateway {

class BotChannel : public Channel {
 public:
  bool IsRunning() const override { return running_; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

 protected:
  // What a channel's open made of a Start.
  struct Opened {
    // Connected as far as Start waits for. It may point into the object that
    // owns it (the channel's protocol), which it keeps alive.
    std::shared_ptr<Session> session;
    // Whether hello and identify are done; else Run does them first.
    bool connected = false;
    // Logged once the session runs.
    std::string started_log;
    // Each runs on a thread of its own beside the session's, until the
    // session's context ends.
    std::vector<std::function<void()>> beside;
  };

  // A channel's destructor calls Stop: the session's thread calls into it.
  ~BotChannel() override = default;

  // Called by Start while no session runs; a failure fails Start.
  virtual Result<Opened> open(const Context& ctx) = 0;
  // On the session's thread, as Run returned (the session's context may
  // still be live: a refused bot, say).
  virtual void ended(const Session& s, const RunEnd& end) = 0;
  // The channel was left stopped: by Stop (`had_session` when it ended one),
  // or by its session's own end.
  virtual void stopped(bool by_stop, bool had_session) = 0;

  // The running session, or nullptr.
  std::shared_ptr<Session> session() const;

  // The message handlers and typing loops; Stop waits for them.
  TaskGroup tasks_;

 private:
  void run(std::shared_ptr<Session> s, bool connected);

  std::atomic<bool> running_{false};
  mutable std::mutex mu_;  // session_, threads_
  std::shared_ptr<Session> session_;
  // The session's thread and those beside it, joined by Stop (or by the next
  // Start, once their session ended by itself).
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::channels::gateway
