/*
 * Runs the WeChat bot as a channel. Start launches a task that logs in, publishes the bot in bot_
 * and then polls; each message goes through onMessage, which filters it, starts the typing
 * indicator and calls the handler. Send ends the indicator and passes the text to the bot. mu_
 * guards the bot, the cancel function and the task, while the typing loops have their own lock and
 * counter in a shared Typing. Stop takes the guarded members out, cancels, and waits for the task
 * and the typing loops.
 */
#include "channels/weixin/weixin.h"

#include "channels/weixin/qr_store.h"
#include "channels/weixin/sdk/auth.h"
#include "common/text.h"
#include "log/log.h"

namespace vantrel::channels::weixin {

namespace {

std::mutex g_broadcast_mu;
std::function<void(const json&)> g_broadcast;

}  // namespace

void SetBroadcastFunc(std::function<void(const json&)> fn) {
  std::lock_guard lock(g_broadcast_mu);
  g_broadcast = std::move(fn);
}

// Copies the function under the lock and calls it after release, so a slow receiver does not hold
// up others and one that calls SetBroadcastFunc does not deadlock.
void broadcastToAll(const json& value) {
  std::function<void(const json&)> fn;
  {
    std::lock_guard lock(g_broadcast_mu);
    fn = g_broadcast;
  }
  if (fn) fn(value);
}

std::string AllowListWarning() {
  if (!ParseAllowFrom(config::Get().Channels.Weixin.AllowFrom).empty()) return {};
  return EmptyAllowListNotice("weixin");
}

void AddAllowListWarning(json& status) {
  if (auto w = AllowListWarning(); !w.empty()) status["warning"] = std::move(w);
}

void Register() { RegisterFactory("weixin", NewChannel); }

Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler) {
  return std::make_shared<WeixinChannel>(config, std::move(handler));
}

WeixinChannel::WeixinChannel(const ChannelConfig& config, MessageHandler handler)
    : base_url_(config.Setting("base_url")),
      cdn_base_url_(config.Setting("cdn_base_url")),
      cred_path_(sdk::ResolveCredPath(config.Setting("cred_path"))),
      log_level_(config.Setting("log_level")),
      handler_(std::move(handler)) {}

// The task captures this, and destroying a std::thread that is still joinable ends the program, so
// the task has to be joined or detached first.
WeixinChannel::~WeixinChannel() { (void)Stop(Context::Background()); }

Status WeixinChannel::Start(const Context& ctx) {
  WarnIfAllowListEmpty("weixin");
  std::lock_guard lock(mu_);
  // A thread that has finished stays joinable until it is joined. After a failed login, Start
  // therefore does nothing until Stop has taken task_ away.
  if (task_.joinable()) return Ok();  // started already
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, run = run] {
    // An exception that leaves a thread's function terminates the whole program.
    try {
      loginAndPoll(run);
    } catch (const std::exception& e) {
      log::Printf("[weixin] error: {}", e.what());
    }
    // Covers the exits by exception, which skip the reset at the end of loginAndPoll.
    running_ = false;
  });
  return Ok();
}

void WeixinChannel::loginAndPoll(Context ctx) {
  sdk::BotOptions o;
  o.base_url = base_url_.empty() ? sdk::kDefaultBaseURL : base_url_;
  o.cdn_base_url = cdn_base_url_;
  o.cred_path = cred_path_;
  o.log_level = log_level_;
  o.on_qr_url = [](const std::string& text) {
    auto s = StoreQRImageURL(text);
    json status{{"type", "wechat_status"},
                {"status", "qr_ready"},
                {"qrcode_url", text},
                {"qrcode_img_url", QRImagePath(s->Ticket)},
                {"ticket", s->Ticket}};
    AddAllowListWarning(status);
    broadcastToAll(status);
    log::Printf("[weixin] 请在微信中扫描登录二维码: {}", text);
  };
  o.on_scanned = [] { log::Printf("[weixin] 二维码已扫描，等待确认..."); };
  o.on_expired = [] { log::Printf("[weixin] 二维码已过期"); };
  o.on_error = [](const Error& e) { log::Printf("[weixin] error: {}", e); };
  auto bot = std::make_shared<sdk::Bot>(std::move(o));
  auto creds = bot->Login(ctx, false);
  if (!creds) {
    log::Printf("[weixin] 登录失败（可通过 Web UI 扫码重试）: {}", creds.error());
    broadcastToAll(
        {{"type", "wechat_status"}, {"status", "error"}, {"message", creds.error().Message()}});
    // running_ is still false at this point, and the task ends without a retry.
    return;
  }
  if (ctx.Done()) return;  // stopped while the login finished
  log::Printf("[weixin] 登录成功 (user={})", creds->user_id);
  bot->OnMessage([this](const sdk::IncomingMessage& m) { onMessage(m); });
  {
    // From here on Send and startTyping find a bot; before this they see null and do nothing.
    std::lock_guard lock(mu_);
    bot_ = bot;
  }
  running_ = true;
  json confirmed{{"type", "wechat_status"}, {"status", "confirmed"}};
  AddAllowListWarning(confirmed);
  broadcastToAll(confirmed);
  // running_ stays true for as long as this call lasts.
  if (auto st = bot->Run(ctx); !st) log::Printf("[weixin] bot run error: {}", st.error());
  running_ = false;
}

void WeixinChannel::onMessage(const sdk::IncomingMessage& m) {
  size_t media = m.images.size() + m.voices.size() + m.videos.size() + m.files.size();
  log::Printf("[weixin] message received from user={}, text_len={}, attachments={}", m.user_id,
              m.text.size(), media);
  // Before any typing or reply: a stranger gets nothing at all.
  if (!SenderAllowed("weixin", m.user_id)) return;
  Message msg;
  // Text made only of whitespace becomes empty, so without attachments such a message is dropped
  // below.
  msg.Content = std::string(text::TrimSpace(m.text));
  // Images keep their URL and files their name; voices and videos are passed on as a bare type.
  for (const auto& i : m.images) msg.Attachments.push_back({MessageType::kImage, i.url, ""});
  for (size_t i = 0; i < m.voices.size(); ++i) msg.Attachments.push_back({MessageType::kVoice});
  for (size_t i = 0; i < m.videos.size(); ++i) msg.Attachments.push_back({MessageType::kVideo});
  for (const auto& f : m.files) msg.Attachments.push_back({MessageType::kFile, "", f.file_name});
  if (msg.Content.empty() && msg.Attachments.empty()) return;
  // The first attachment decides, in the order image, voice, video, file: a message with one file
  // and one voice is of type kVoice.
  msg.Type = msg.Attachments.empty() ? MessageType::kText : msg.Attachments.front().Type;
  // The context is not derived from the poll's, so cancelling the poll does not cancel the
  // handling of a message already accepted.
  Context ctx = WithChannelName(Context::Background(), "weixin");
  startTyping(m.user_id);
  log::Printf("[weixin] passing message to bridge: user={}, chatID={}", m.user_id, m.user_id);
  handler_(ctx, m.user_id, m.user_id, msg, false);
}

void WeixinChannel::startTyping(const std::string& user) {
  std::shared_ptr<sdk::Bot> bot;
  {
    std::lock_guard lock(mu_);
    bot = bot_;
  }
  if (!bot) return;
  // Leaves at most one registered loop per user. It has to come before the lock below, because
  // stopTyping takes the same non-recursive mutex.
  stopTyping(user);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto typing = typing_;
  // Held until the counter is raised, so that a loop that ends at once cannot lower running before
  // it was counted.
  std::lock_guard lock(typing->mu);
  try {
    // The thread is detached and holds shared pointers to the Typing and the bot instead of this.
    // It sends at once, then again each time SleepFor(kTypingEvery) returns true.
    std::thread([typing, bot, ctx = ctx, user] {
      do {
        (void)bot->SendTyping(ctx, user);
      } while (ctx.SleepFor(kTypingEvery));
      std::lock_guard l(typing->mu);
      typing->running--;
      typing->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // If no thread could be created, neither running nor loops has changed, and the message is
    // still handled, just without an indicator.
    log::Printf("[weixin] typing: {}", e.what());
    return;
  }
  typing->running++;
  typing->loops[user] = cancel;
}

void WeixinChannel::stopTyping(const std::string& user) {
  std::lock_guard lock(typing_->mu);
  auto it = typing_->loops.find(user);
  if (it == typing_->loops.end()) return;
  // Only signals the loop and does not wait for it; running drops later, when the loop gets to its
  // end.
  it->second();
  typing_->loops.erase(it);
}

Status WeixinChannel::Send(const Context& ctx, const std::string& chat_id, const Message& msg) {
  std::shared_ptr<sdk::Bot> bot;
  {
    std::lock_guard lock(mu_);
    bot = bot_;
  }
  // With no bot, before login or after Stop, the message is dropped and success is reported.
  if (!bot) return Ok();
  stopTyping(chat_id);
  // Comes after stopTyping, so an empty answer still ends the indicator.
  if (msg.Content.empty()) return Ok();
  return bot->Send(ctx, chat_id, msg.Content);
}

Status WeixinChannel::Stop(const Context&) {
  std::shared_ptr<sdk::Bot> bot;
  CancelFunc cancel;
  std::thread task;
  {
    std::lock_guard lock(mu_);
    // Everything is moved out under the lock, so a second Stop, such as the destructor's, finds
    // nothing left to end. The join happens after release because the task itself locks mu_.
    bot = std::move(bot_);
    bot_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    task = std::move(task_);
  }
  bool had = task.joinable();
  // Has to precede the join, which would otherwise wait for a poll that nobody has told to end.
  if (cancel) cancel();
  if (bot) bot->Stop();
  if (task.joinable()) {
    // The last holder of the channel may be its own poll task (a reply sent
    // from there after a restart dropped the channel): that task cannot wait
    // for itself, and ends on its own once cancelled.
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
  }
  {
    std::unique_lock lock(typing_->mu);
    for (auto& [user, stop] : typing_->loops) stop();
    typing_->loops.clear();
    // The wait releases the mutex, which each loop needs in order to lower running. Waiting for
    // the count also covers loops that stopTyping removed from the map but that have not ended
    // yet.
    typing_->cv.wait(lock, [&] { return typing_->running == 0; });
  }
  running_ = false;
  if (had) log::Printf("[weixin] 微信 bot 已停止");
  return Ok();
}

}  // namespace vantrel::channels::weixin
