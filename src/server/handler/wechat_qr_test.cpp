// The WeChat QR login routes against the fake iLink service, with a raw
// WebSocket client watching the "wechat_status" broadcasts.
#include "server/handler/wechat_qr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>

#include "channels/weixin/qr_store.h"
#include "channels/weixin/sdk/auth.h"
#include "common/text.h"
#include "config/config.h"
#include "server/handler/route_call.h"
#include "server/handler/ws.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_ilink_server.h"
#include "testing/qr_decode.h"
#include "testing/wait.h"
#include "testing/ws_client.h"

namespace vantrel::server::handler {
namespace {

namespace weixin = channels::weixin;
namespace sdk = channels::weixin::sdk;
using namespace std::chrono_literals;
using testing::ILinkReply;
using testing::WaitFor;

const char* kBase = "/api/vantrel/channels/wechat/qrcode";

// A poll answer from the fake service. The service spells the scan "scaned", while the routes
// under test report "scanned".
ILinkReply qrStatus(const std::string& st) { return {200, json{{"status", st}}.dump()}; }
ILinkReply confirmedStatus() {
  return {200, json{{"status", "confirmed"},
                    {"bot_token", "bt-secret-1"},
                    {"ilink_bot_id", "bot@im"},
                    {"ilink_user_id", "owner@im"}}
                   .dump()};
}

// Each test gets its own fake login service and chat backend, with the QR routes mounted on the
// latter. The WebSocket client exists only in tests that call watch().
class WechatQRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto configure = [this](config::Config& c) {
      c.Memory.Enabled = false;
      c.Channels.Weixin.BaseURL = ilink_.URL();
      // Left empty so that the default applies, which is the file credPath() names.
      c.Channels.Weixin.CredPath = "";
      c.Channels.Weixin.AllowFrom = "u1@im";
    };
    ASSERT_TRUE(backend_.Open("wechatqr", {.configure = configure,
                                            .routes = {RegisterWechatQRRoutes}}));
    InitWechatQR();
    SetWechatQRTimesForTest(3s, 20ms);
  }
  void TearDown() override {
    // The login thread is ended while the backend and its config are still there. ShutdownWechatQR
    // closes the current store, so the store can be set to null only after it.
    ws_.reset();
    ShutdownWechatQR();
    weixin::SetQRCodeStore(nullptr);  // a test's clock goes with it
    // The times are global to the process and would otherwise carry over into later tests.
    SetWechatQRTimesForTest(3s, 2s);
    backend_.Close();
  }
  // The result is the reply's JSON with the HTTP status added as "_status".
  json call(std::string method, std::string target, std::string body = "") {
    return RouteCall(backend_.Engine(), std::move(method), std::move(target), std::move(body));
  }
  json status(const std::string& ticket) {
    return call("POST", std::string(kBase) + "/status", json{{"ticket", ticket}}.dump());
  }
  // Call this before starting the login to be observed: it returns once the server counts the
  // socket, and broadcasts sent earlier would be missed.
  void watch() {
    ws_ = std::make_unique<testing::WSClient>(backend_.Port());
    // A broken flow fails the test instead of blocking it.
    timeval tv{60, 0};
    ::setsockopt(ws_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(WaitFor([] { return OpenWebSocketCount() == 1; }));
  }
  // The "wechat_status" frames of a ticket, read until one has `last`.
  std::vector<std::string> statusesUntil(const std::string& ticket, const std::string& last,
                                         std::vector<json>* frames = nullptr) {
    std::vector<std::string> out;
    // Frames of other tickets or types are read and dropped, so a later call cannot find them
    // again. The order in which tickets are read therefore matters.
    while (out.empty() || out.back() != last) {
      json f = ws_->Recv();
      if (f.value("type", "") != "wechat_status" || f.value("ticket", "") != ticket) continue;
      out.push_back(f.value("status", ""));
      if (frames) frames->push_back(f);
    }
    return out;
  }
  std::string credPath() const { return backend_.AppPath() + "/weixin_credentials.json"; }

  testing::FakeILinkServer ilink_;
  testing::ChatBackend backend_;
  std::unique_ptr<testing::WSClient> ws_;
};

TEST_F(WechatQRTest, ALoginShowsItsCodeFollowsTheScanAndConfirmsWithoutTheToken) {
  watch();
  // Queued before the start, so the first poll sees the scan and the next one the confirmation, 20
  // ms apart.
  ilink_.Push("get_qrcode_status", qrStatus("scaned"));
  ilink_.Push("get_qrcode_status", confirmedStatus());
  // Differs from the configured file, so the login must ignore it; the end of the test checks that
  // nothing was created there.
  const std::string elsewhere = backend_.AppPath() + "/elsewhere/creds.json";
  auto start = call("POST", kBase, json{{"cred_path", elsewhere}}.dump());
  ASSERT_EQ(start["_status"], 200) << start.dump();
  const json& d = start["data"];
  const std::string ticket = d["ticket"];
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["qrcode_url"], "https://qr.example/1");
  uint64_t v = d["qr_version"];
  EXPECT_GE(v, 1u);
  EXPECT_EQ(d["qrcode_img_url"], weixin::proxyImageURL(ticket, v));
  EXPECT_TRUE(text::Contains(d["qrcode_img_url"].get<std::string>(), "?v="));

  // Works whether or not the login has confirmed by now, since the code stays in the session. The
  // raw call is used because the body is a PNG and not JSON.
  auto image = RouteCallRaw(backend_.Engine(), "GET", std::string(kBase) + "/" + ticket + "/image");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_EQ(image.Header("Cache-Control"), "no-store");
  auto size = testing::PNGSize(image.body);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(256u, 256u));
  EXPECT_EQ(testing::DecodeQR(image.body), "https://qr.example/1");

  std::vector<json> frames;
  // The whole list is compared, so a repeated or extra status would fail as well.
  EXPECT_EQ(statusesUntil(ticket, "confirmed", &frames),
            (std::vector<std::string>{"qr_ready", "scanned", "confirmed"}));
  EXPECT_EQ(frames[0]["qrcode_img_url"], d["qrcode_img_url"]);
  EXPECT_EQ(frames[0]["qr_version"], v);
  auto st = status(ticket);
  ASSERT_EQ(st["_status"], 200);
  EXPECT_EQ(st["data"]["status"], "confirmed");
  EXPECT_EQ(st["data"]["bot_id"], "bot@im");
  EXPECT_EQ(st["data"]["user_id"], "owner@im");
  EXPECT_EQ(st["data"]["base_url"], ilink_.URL());
  EXPECT_EQ(st["data"]["qrcode_url"], "https://qr.example/1");
  EXPECT_FALSE(st["data"].contains("warning"));  // u1@im is admitted
  // The token is stored, and goes into no reply and no broadcast.
  for (const auto& f : frames) EXPECT_FALSE(text::Contains(f.dump(), "bt-secret-1"));
  EXPECT_FALSE(text::Contains(st.dump(), "bt-secret-1"));
  EXPECT_FALSE(text::Contains(start.dump(), "bt-secret-1"));
  // The body's other path changed nothing: the configured file has them.
  auto saved = sdk::LoadCredentials(credPath());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->token, "bt-secret-1");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(ilink_.Violations().empty());
}

// No poll answer is queued at first, so neither login confirms, and the first is still running
// when the second starts.
TEST_F(WechatQRTest, VersionsRiseAndANewLoginEndsThePreviousOne) {
  watch();
  auto a = call("POST", kBase)["data"];
  auto b = call("POST", kBase)["data"];
  const std::string ta = a["ticket"], tb = b["ticket"];
  ASSERT_NE(ta, tb);
  // Versions come from one counter shared by the sessions, so they rise across logins and not just
  // within one.
  EXPECT_GT(b["qr_version"].get<uint64_t>(), a["qr_version"].get<uint64_t>());
  EXPECT_NE(a["qrcode_url"], b["qrcode_url"]);
  // The first login ended when the second began.
  std::vector<json> frames;
  // The second start joins the first thread before its own begins, so this "error" was sent before
  // any frame of tb. Reading ta up to it loses nothing that the checks below need.
  EXPECT_EQ(statusesUntil(ta, "error", &frames), (std::vector<std::string>{"qr_ready", "error"}));
  EXPECT_FALSE(frames.back().value("message", "").empty());
  EXPECT_EQ(status(ta)["data"]["status"], "error");

  // An expired code is renewed under a higher version, with no broadcast of
  // the expiry itself.
  ilink_.Push("get_qrcode_status", qrStatus("expired"));
  frames.clear();
  // This frame belongs to the code from the start request; the next read gets the renewed one.
  // Both lists hold a single entry, which shows that nothing was sent between the two.
  EXPECT_EQ(statusesUntil(tb, "qr_ready", &frames), std::vector<std::string>{"qr_ready"});
  frames.clear();
  EXPECT_EQ(statusesUntil(tb, "qr_ready", &frames), std::vector<std::string>{"qr_ready"});
  uint64_t renewed = frames.back()["qr_version"];
  EXPECT_GT(renewed, b["qr_version"].get<uint64_t>());
  // Needs no wait: the session is written before the frame is broadcast.
  auto st = status(tb)["data"];
  EXPECT_EQ(st["qr_version"], renewed);
  EXPECT_EQ(st["status"], "pending");
  EXPECT_NE(st["qrcode_url"], b["qrcode_url"]);
  EXPECT_EQ(st["qrcode_img_url"], weixin::proxyImageURL(tb, renewed));
}

TEST_F(WechatQRTest, StoredCredentialsConfirmAtOnceAndAFailedLoginIsReported) {
  // Stored credentials bring no code, so the start route waits its full time; 200 ms instead of 3
  // s keeps that short.
  SetWechatQRTimesForTest(200ms, 20ms);
  ASSERT_TRUE(config::Update([](config::Config& c) {
    // Only blanks and a comma, so no sender remains and the status reply must carry the warning.
    c.Channels.Weixin.AllowFrom = " , ";
    return Ok();
  }));
  ASSERT_TRUE(sdk::SaveCredentials({"bt-secret-2", "http://stored.example", "bot2@im", "me@im", ""},
                                   credPath()));
  auto start = call("POST", kBase);
  ASSERT_EQ(start["_status"], 200);
  EXPECT_EQ(start["data"].size(), 2u) << start.dump();  // ticket and status only
  const std::string ticket = start["data"]["ticket"];
  json st;
  // The login confirms on its own thread, so the status is asked for until it changes; `st` keeps
  // the last answer for the checks below.
  ASSERT_TRUE(WaitFor([&] {
    st = status(ticket)["data"];
    return st["status"] == "confirmed";
  }));
  EXPECT_EQ(st["bot_id"], "bot2@im");
  EXPECT_EQ(st["user_id"], "me@im");
  EXPECT_EQ(st["base_url"], "http://stored.example");
  // No code was ever shown, so the version is still at its starting value.
  EXPECT_EQ(st["qr_version"], 0);
  EXPECT_FALSE(st.contains("qrcode_url"));
  EXPECT_EQ(st["warning"], "[channels] weixin: allow_from is empty, no sender is admitted");
  EXPECT_FALSE(text::Contains(st.dump(), "bt-secret-2"));
  auto image = call("GET", std::string(kBase) + "/" + ticket + "/image");
  EXPECT_EQ(image["_status"], 404);
  EXPECT_EQ(image["message"], "QR code image not available yet");
  EXPECT_TRUE(ilink_.Requests("get_bot_qrcode").empty());

  // The service refuses a code: the login fails, and says so.
  ASSERT_TRUE(sdk::ClearCredentials(credPath()));
  ilink_.Push("get_bot_qrcode", {500, "down"});
  watch();
  auto failed = call("POST", kBase)["data"];
  std::vector<json> frames;
  // The failure comes before any code exists, so there is no "qr_ready" ahead of it.
  EXPECT_EQ(statusesUntil(failed["ticket"], "error", &frames), std::vector<std::string>{"error"});
  EXPECT_TRUE(text::Contains(frames[0]["message"].get<std::string>(), "get QR code"))
      << frames[0].dump();
  EXPECT_EQ(status(failed["ticket"])["data"]["status"], "error");
}

TEST_F(WechatQRTest, TheCleanupForgetsConfirmedLoginsAfterFiveMinutesAndOthersAfter35) {
  // Minutes the test's clock is ahead of t0. Atomic because the store's cleanup task reads the
  // clock while the test moves it.
  std::atomic<int64_t> minutes{0};
  Time t0 = Time::Now();
  weixin::SetQRCodeStore(weixin::NewQRCodeStore(
      {.now = [&] { return t0.Add(std::chrono::minutes(minutes.load())); },
       .cleanup_every = 5ms}));
  // Stands for a code shown by the channel itself: it has a session and a ticket but no login
  // thread of these routes.
  auto shown = weixin::StoreQRImageURL("https://qr.example/channel");
  auto confirmed = weixin::qrCodeStore()->NewSession();
  confirmed->SetStatus("confirmed");
  auto waiting = weixin::qrCodeStore()->NewSession();
  // A QR code holds at most 2953 bytes, so 3000 characters can be stored but not drawn, which
  // leads to the 500 below.
  auto huge = weixin::StoreQRImageURL(std::string(3000, 'x'));
  auto image = [&](const std::string& ticket) {
    return call("GET", std::string(kBase) + "/" + ticket + "/image");
  };
  EXPECT_EQ(image(shown->Ticket)["_status"], 200);
  EXPECT_EQ(image(waiting->Ticket)["message"], "QR code image not available yet");
  auto bad = image(huge->Ticket);
  EXPECT_EQ(bad["_status"], 500);
  EXPECT_EQ(bad["message"], "failed to generate QR code image");

  // Past the 5 minutes for confirmed logins but short of the 35 for others: only `confirmed` may
  // go.
  minutes = 6;
  // The clock jumps at once, but the session goes with the next cleanup pass, one every 5 ms of
  // real time.
  ASSERT_TRUE(WaitFor([&] { return status(confirmed->Ticket)["_status"] == 404; }));
  EXPECT_EQ(status(confirmed->Ticket)["message"], "session not found or expired");
  EXPECT_EQ(image(shown->Ticket)["_status"], 200);
  EXPECT_EQ(status(waiting->Ticket)["data"]["status"], "pending");

  // One minute past the longer limit, so the sessions that never confirmed go too.
  minutes = 36;
  ASSERT_TRUE(WaitFor([&] { return image(shown->Ticket)["_status"] == 404; }));
  EXPECT_EQ(image(shown->Ticket)["message"], "session not found or expired");
  EXPECT_EQ(status(waiting->Ticket)["_status"], 404);
}

}  // namespace
}  // namespace vantrel::server::handler
