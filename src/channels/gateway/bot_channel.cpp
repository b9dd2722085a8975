#include "channels/gateway/bot_channel.h"

#include "log/log.h"

namespace vantrel::channels::gateway {

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // A channel stopped from its own session's thread can't wait for it.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

}  // namespace

std::shared_ptr<Session> BotChannel::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

Status BotChannel::Start(const Context& ctx) {
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mu_);
    if (session_) return Ok();
    left.swap(threads_);
  }
  // A session that ended by itself left its threads ending or ended.
  joinAll(left);
  auto opened = open(ctx);
  if (!opened) return tl::unexpected(opened.error());
  std::shared_ptr<Session> s = opened->session;
  {
    // Running before the thread starts, so a session that ends at once
    // leaves the channel stopped.
    std::lock_guard lock(mu_);
    session_ = s;
    running_ = true;
    threads_.emplace_back([this, s, connected = opened->connected] { run(s, connected); });
    for (auto& fn : opened->beside) threads_.emplace_back(std::move(fn));
  }
  log::Printf("{}", opened->started_log);
  return Ok();
}

void BotChannel::run(std::shared_ptr<Session> s, bool connected) {
  RunEnd end = s->Run(connected);
  ended(*s, end);
  // Ends what runs beside it.
  s->Cancel();
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (session_ == s) {
      session_.reset();
      running_ = false;
      mine = true;
    }
  }
  if (mine) stopped(false, true);
}

Status BotChannel::Stop(const Context&) {
  std::shared_ptr<Session> s;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    s = std::move(session_);
    session_.reset();
    threads.swap(threads_);
  }
  if (s) s->Cancel();
  joinAll(threads);
  tasks_.Wait();
  running_ = false;
  stopped(true, s != nullptr);
  return Ok();
}

}  // namespace vantrel::channels::gateway
