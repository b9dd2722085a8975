/*
 * Runs WeChat QR logins in the background and lets web clients follow them by ticket. A start
 * request makes a session and hands it to a thread, which puts the code, its version and the
 * outcome into the session under the session's lock and broadcasts each step. The start, status
 * and image routes read that same session, so polling clients and WebSocket clients learn of the
 * same progress. At most one login thread is kept, and a new start or a shutdown cancels and joins
 * the old one first.
 */
#include "server/handler/wechat_qr.h"

#include <mutex>
#include <thread>

#include "channels/weixin/qr_image.h"
#include "channels/weixin/qr_store.h"
#include "channels/weixin/sdk/auth.h"
#include "channels/weixin/weixin.h"
#include "config/config.h"
#include "log/log.h"
#include "server/api/response.h"
#include "server/handler/ws.h"

namespace vantrel::server::handler {

namespace {

namespace weixin = channels::weixin;
namespace sdk = channels::weixin::sdk;
using weixin::QRCodeSession;

constexpr auto kLoginLife = std::chrono::minutes(30);
constexpr auto kLookEvery = std::chrono::milliseconds(100);

// Atomic because the setter may run while request and login threads read them. A login reads its
// poll interval once at its start, so a change reaches later logins only.
std::atomic<int64_t> g_wait_ms{3000};
std::atomic<int64_t> g_poll_ms{2000};

json status(const std::string& ticket, const char* st) {
  return json{{"type", "wechat_status"}, {"ticket", ticket}, {"status", st}};
}

// The one HTTP login in progress. A new one ends it first: two logins would
// only race to write the same credentials file.
struct Logins {
  std::mutex mu;
  std::string ticket;
  CancelFunc cancel;
  std::thread task;

  // The caller holds `lock` on `mu`, and holds it again on return, but not in between. Moving both
  // members out first means that whoever takes the lock in the gap finds nothing here and cannot
  // join the same thread twice.
  void stopCurrent(std::unique_lock<std::mutex>& lock) {
    CancelFunc c = std::move(cancel);
    std::thread t = std::move(task);
    // Moving from a function object need not leave it empty, so it is emptied by hand.
    cancel = nullptr;
    ticket.clear();
    lock.unlock();
    // Cancelled before the join, which would otherwise wait for the login to end by itself, up to
    // kLoginLife.
    if (c) c();
    if (t.joinable()) t.join();
    lock.lock();
  }
};

Logins& logins() {
  static Logins* l = new Logins();  // never destroyed: tasks may end after exit starts
  return *l;
}

// Body of the login thread. It holds the session by shared_ptr, so the session outlives its
// removal from the store while a login still writes to it.
void loginTask(const Context& ctx, const std::shared_ptr<QRCodeSession>& session,
               const std::string& body_cred_path) {
  const std::string ticket = session->Ticket;
  try {
    config::ChannelWeixin wx = config::Get().Channels.Weixin;
    std::string base_url = wx.BaseURL.empty() ? sdk::kDefaultBaseURL : wx.BaseURL;
    // The configured file is where the channel looks at its next start; the
    // body may only name that same file, so any other path gives way to it.
    std::string cred_path = sdk::ResolveCredPath(wx.CredPath);
    // Both sides are compared in resolved form, so an empty setting and the spelled-out default
    // path count as the same file.
    if (!body_cred_path.empty() && sdk::ResolveCredPath(body_cred_path) != cred_path) {
      log::Printf("[wechat_qr] ticket={} cred_path in the request ignored; using the configured one",
                  ticket);
    }
    sdk::LoginOptions opts;
    opts.base_url = base_url;
    opts.cred_path = cred_path;
    opts.poll_interval = std::chrono::milliseconds(g_poll_ms.load());
    // Runs for the first code and again for each renewed one. Text, status and version change
    // under one lock, so no reader pairs a new code with an old version. The status returns to
    // "pending" even if the earlier code was already scanned.
    opts.on_qr_url = [session, ticket](const std::string& text) {
      uint64_t v = weixin::nextQRVersion();
      {
        std::unique_lock lock(session->mu);
        session->QRCodeImgURL = text;
        session->Status = "pending";
        session->Version = v;
      }
      log::Printf("[wechat_qr] ticket={} qr_ready (v={})", ticket, v);
      json j = status(ticket, "qr_ready");
      j["qrcode_url"] = text;
      j["qrcode_img_url"] = weixin::proxyImageURL(ticket, v);
      j["qr_version"] = v;
      weixin::AddAllowListWarning(j);
      BroadcastToAll(j);
    };
    opts.on_scanned = [session, ticket] {
      session->SetStatus("scanned");
      log::Printf("[wechat_qr] ticket={} scanned", ticket);
      BroadcastToAll(status(ticket, "scanned"));
    };
    opts.on_expired = [ticket] {
      // Nothing is written to the session here: the old code stays in it until on_qr_url brings
      // the next one.
      log::Printf("[wechat_qr] ticket={} qr expired, auto-renewing...", ticket);
    };
    sdk::Client client;
    auto creds = sdk::Login(ctx, client, opts);
    // A login cancelled by a newer start or by shutdown also ends here, and is reported as
    // "error".
    if (!creds) {
      log::Printf("[wechat_qr] ticket={} login error: {}", ticket, creds.error());
      // Set before the broadcast, so a client that asks for the status on seeing the message
      // already gets "error".
      session->SetStatus("error");
      json j = status(ticket, "error");
      j["message"] = creds.error().Message();
      BroadcastToAll(j);
      return;
    }
    {
      // The account fields are filled under the same lock as the status, so whoever reads
      // "confirmed" finds them complete. The token is left out of the session and so out of the
      // replies built from it.
      std::unique_lock lock(session->mu);
      session->Status = "confirmed";
      session->BotID = creds->account_id;
      session->UserID = creds->user_id;
      session->BaseURL = creds->base_url;
    }
    log::Printf("[wechat_qr] ticket={} confirmed: bot_id={}", ticket, creds->account_id);
    json j = status(ticket, "confirmed");
    weixin::AddAllowListWarning(j);
    BroadcastToAll(j);
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would end the process through std::terminate.
    log::Printf("[wechat_qr] ticket={} login task failed: {}", ticket, e.what());
    json j = status(ticket, "error");
    j["message"] = fmt::format("internal error: {}", e.what());
    BroadcastToAll(j);
  }
}

void startLogin(const std::shared_ptr<QRCodeSession>& session, std::string body_cred_path) {
  auto& l = logins();
  std::unique_lock lock(l.mu);
  // Another start may slip in while the lock is let go for the join: end
  // whatever is running until nothing is, so one task is left.
  do {
    l.stopCurrent(lock);
  } while (l.task.joinable());
  // Built on the background context, not the request's, because the login has to go on after the
  // start request is answered.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLoginLife);
  try {
    // The thread and `l` each keep a copy of `cancel`. A login that ended by itself has called its
    // own, and the next stopCurrent calls the other, so cancelling twice must be harmless. The
    // finished thread stays joinable until then.
    l.task = std::thread([ctx = ctx, cancel = cancel, session, path = std::move(body_cred_path)] {
      loginTask(ctx, session, path);
      cancel();
    });
  } catch (const std::exception& e) {
    cancel();
    log::Printf("[wechat_qr] ticket={} login task failed: {}", session->Ticket, e.what());
    session->SetStatus("error");
    return;
  }
  l.cancel = cancel;
  l.ticket = session->Ticket;
}

// POST /channels/wechat/qrcode
void HandleWechatQRCode(engine::Ctx& c) {
  std::string cred_path;
  json body;
  if (c.BindJSON(body) && body.is_object()) {
    auto it = body.find("cred_path");
    if (it != body.end() && it->is_string()) cred_path = it->get<std::string>();
  }
  auto session = weixin::qrCodeStore()->NewSession();
  startLogin(session, std::move(cred_path));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  // Looks first, then sleeps for the shorter of the time left and 100 ms. With a wait of 250 ms it
  // looks at about 0, 100, 200 and 250 ms, then gives up. Only a code ends the wait with a full
  // answer; a login that confirms without one is learned from the status route.
  for (;;) {
    std::string text;
    uint64_t version = 0;
    {
      std::shared_lock lock(session->mu);
      text = session->QRCodeImgURL;
      version = session->Version;
    }
    if (!text.empty()) {
      return api::OK(c, ojson{{"ticket", session->Ticket},
                              {"qrcode_url", text},
                              {"qrcode_img_url", weixin::proxyImageURL(session->Ticket, version)},
                              {"qr_version", version},
                              {"status", "pending"}});
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Sleeps on the request's context, so the wait can stop early; the login itself goes on.
    if (!c.Context().SleepFor(std::min<std::chrono::nanoseconds>(left, kLookEvery))) break;
  }
  api::OK(c, ojson{{"ticket", session->Ticket}, {"status", "pending"}});
}

// POST /channels/wechat/qrcode/status
void HandleWechatQRStatus(engine::Ctx& c) {
  std::string ticket;
  json body;
  if (c.BindJSON(body) && body.is_object()) {
    auto it = body.find("ticket");
    if (it != body.end() && it->is_string()) ticket = it->get<std::string>();
  }
  // An unreadable body, a missing key and a ticket that is no string all end up here.
  if (ticket.empty()) return api::Fail(c, 400, "missing ticket");
  auto session = weixin::qrCodeStore()->Get(ticket);
  if (!session) return api::Fail(c, 404, "session not found or expired");
  ojson data;
  {
    // One hold for all fields keeps status, version and code of the same moment together.
    std::shared_lock lock(session->mu);
    data["ticket"] = session->Ticket;
    data["status"] = session->Status;
    data["qr_version"] = session->Version;
    if (session->Status == "confirmed") {
      data["bot_id"] = session->BotID;
      data["user_id"] = session->UserID;
      data["base_url"] = session->BaseURL;
    }
    if (!session->QRCodeImgURL.empty()) {
      data["qrcode_url"] = session->QRCodeImgURL;
      data["qrcode_img_url"] = weixin::proxyImageURL(session->Ticket, session->Version);
    }
  }
  if (auto w = weixin::AllowListWarning(); !w.empty()) data["warning"] = std::move(w);
  api::OK(c, std::move(data));
}

// GET /channels/wechat/qrcode/:ticket/image
void HandleWechatQRImage(engine::Ctx& c) {
  std::string ticket = c.Param("ticket");
  if (ticket.empty()) return api::Fail(c, 400, "missing ticket");
  auto session = weixin::qrCodeStore()->Get(ticket);
  if (!session) return api::Fail(c, 404, "session not found or expired");
  std::string text;
  {
    std::shared_lock lock(session->mu);
    // Copied out so that rendering runs without the lock and does not hold up the login's
    // callbacks.
    text = session->QRCodeImgURL;
  }
  if (text.empty()) return api::Fail(c, 404, "QR code image not available yet");
  auto png = weixin::RenderQRCodePNG(text);
  if (!png) {
    log::Printf("[wechat_qr] failed to generate QR code for ticket={}: {}", ticket, png.error());
    return api::Fail(c, 500, "failed to generate QR code image");
  }
  // The ticket's address can show another code after a renewal, so a stored copy could be an
  // expired one.
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, "image/png", std::move(*png));
}

}  // namespace

void RegisterWechatQRRoutes(engine::Engine& e) {
  auto g = e.Group("/api/vantrel/channels/wechat/qrcode");
  g.POST("", HandleWechatQRCode);
  g.POST("/status", HandleWechatQRStatus);
  g.GET("/:ticket/image", HandleWechatQRImage);
}

void InitWechatQR() { weixin::SetQRCodeStore(weixin::NewQRCodeStore()); }

// The login goes first and the store after it, so no login is left running when the store closes.
void ShutdownWechatQR() {
  auto& l = logins();
  {
    std::unique_lock lock(l.mu);
    l.stopCurrent(lock);
  }
  weixin::qrCodeStore()->Close();
}

void SetWechatQRTimesForTest(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  g_wait_ms = wait.count();
  g_poll_ms = poll.count();
}

}  // namespace vantrel::server::handler
