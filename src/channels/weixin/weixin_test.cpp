// The WeChat channel against the fake iLink service, with the real bridge
// and the agents answering through the fake model.
#include "channels/weixin/weixin.h"

#include <gtest/gtest.h>

#include <mutex>

#include "channels/bridge.h"
#include "channels/weixin/qr_store.h"
#include "channels/weixin/sdk/auth.h"
#include "common/text.h"
#include "config/config.h"
#include "testing/chat/chat_backend.h"
#include "testing/fake_ilink_server.h"
#include "testing/streamed_reply.h"
#include "testing/wait.h"

namespace vantrel::channels::weixin {
namespace {

namespace fo = testing::fake_openai;
using testing::ILinkReply;
using testing::WaitFor;

// The token is the part the tests trace: a reply has to quote the token of the message it answers,
// so a distinct token for each message shows which one got through.
json wireMessage(const std::string& from, const std::string& token, json items) {
  return json{{"message_type", 1},
              {"from_user_id", from},
              {"to_user_id", "bot@im"},
              {"context_token", token},
              {"create_time_ms", 1700000000000},
              {"item_list", std::move(items)}};
}
json textItem(const std::string& text) {
  return json{{"type", 1}, {"text_item", {{"text", text}}}};
}
// Everything in msgs arrives in one poll, so the channel must sort wanted from unwanted messages
// within a single batch.
ILinkReply updates(json msgs) {
  return {200, json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", "c1"}}.dump()};
}

// Runs the channel against a fake WeChat service and a fake model. Broadcasts are recorded from
// the service's side while the test thread reads them, so broadcasts_ is touched only under mu_.
// ilink_ is declared before backend_ and therefore outlives it.
class WeixinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only u1@im is on the allow list; a sender such as x@im plays the stranger.
    auto configure = [this](config::Config& c) {
      c.Memory.Enabled = false;
      c.Channels.Weixin.Enabled = true;
      c.Channels.Weixin.BaseURL = ilink_.URL();
      c.Channels.Weixin.CDNBaseURL = ilink_.CDNURL();
      c.Channels.Weixin.CredPath = "";
      c.Channels.Weixin.LogLevel = "silent";
      c.Channels.Weixin.AllowFrom = "u1@im";
      c.Channels.Weixin.Mode = "coder";
    };
    ASSERT_TRUE(backend_.Open("weixin", {.configure = configure}));
    // The answer is the same whatever the model is asked, so a test can compare the text sent to
    // the user exactly.
    backend_.Model().SetHandler([](const testing::FakeRequest&) -> std::optional<testing::FakeReply> {
      return fo::StreamedReply("好的");
    });
    Register();
    SetBroadcastFunc([this](const json& v) {
      std::lock_guard lock(mu_);
      broadcasts_.push_back(v);
    });
  }
  // Order matters: the service is stopped first, then the broadcast function is dropped because
  // its lambda captures this fixture, and the backend closes last. svc_ is null if start() was not
  // called or failed early, hence the check.
  void TearDown() override {
    if (svc_) (void)svc_->Stop(Context::Background());
    SetBroadcastFunc(nullptr);
    ResetForTest();
    backend_.Close();
  }
  // ASSERT macros need a function returning void, and a failure here leaves only start(), not the
  // calling test.
  void start() {
    auto svc = channels::Setup(config::Get().Channels.List());
    ASSERT_TRUE(svc && *svc);
    svc_ = *svc;
    ASSERT_TRUE(svc_->Start(Context::Background()));
  }
  // Returns copies taken under the lock, so a caller can poll it from WaitFor and keep the result
  // while more broadcasts arrive.
  std::vector<json> statuses(const std::string& status) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& b : broadcasts_)
      if (b.value("type", "") == "wechat_status" && b.value("status", "") == status)
        out.push_back(b);
    return out;
  }
  std::vector<std::string> userTexts() {
    std::vector<std::string> out;
    for (const auto& r : backend_.Model().Requests()) {
      // value() returns an array of its own, so the loop doesn't depend on the temporary from
      // JSON(). Content that isn't a plain string is skipped.
      for (const auto& m : r.JSON().value("messages", json::array()))
        if (m.value("role", "") == "user" && m["content"].is_string())
          out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

  testing::FakeILinkServer ilink_;
  testing::ChatBackend backend_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<json> broadcasts_;
};

TEST_F(WeixinTest, StoredLoginPollsAndAnAdmittedUsersMessageIsAnsweredWithItsToken) {
  ASSERT_TRUE(sdk::SaveCredentials({"bt-1", ilink_.URL(), "bot@im", "owner@im", ""}, ""));
  // One batch holds three cases: a sender who isn't allowed, an allowed sender with only spaces,
  // and an allowed sender with only an image. Just the last one should be answered.
  ilink_.Push("getupdates",
              updates(json::array({
                  wireMessage("x@im", "ctx-x", json::array({textItem("let me in")})),
                  wireMessage("u1@im", "ctx-blank", json::array({textItem("   ")})),
                  wireMessage("u1@im", "ctx-img",
                              json::array({{{"type", 2}, {"image_item", {{"url", "http://img/1"}}}}})),
              })));
  for (int i = 0; i < 4; ++i) ilink_.Push("getconfig", {200, R"({"ret":0,"typing_ticket":"tk"})"});
  start();
  ASSERT_TRUE(ilink_.WaitForRequests("sendmessage", 1));
  // Awaited separately from the reply, so the test doesn't depend on which of the two is seen
  // first.
  ASSERT_TRUE(WaitFor([&] { return !statuses("confirmed").empty(); }));
  auto sent = ilink_.Requests("sendmessage");
  auto msg = json::parse(sent[0].body)["msg"];
  EXPECT_EQ(msg["to_user_id"], "u1@im");
  // ctx-x or ctx-blank here would mean that the wrong message was answered.
  EXPECT_EQ(msg["context_token"], "ctx-img");
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "好的");

  // The image alone reached the agent as one attachment; the blank message
  // and the stranger reached nothing.
  auto texts = userTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "http://img/1\n[图片: http://img/1]"),
            texts.end());
  for (const auto& t : texts) {
    EXPECT_FALSE(text::Contains(t, "let me in")) << t;
  }
  EXPECT_TRUE(ilink_.Violations().empty());
  // Typing went to the admitted user before the reply, never to the stranger.
  bool typing_before_reply = false;
  // The loop ends at the first sendmessage, so a sendtyping listed after the reply doesn't count.
  for (const auto& r : ilink_.Requests()) {
    if (r.endpoint == "getconfig" || r.endpoint == "sendtyping") {
      EXPECT_FALSE(text::Contains(r.body, "x@im")) << r.body;
      typing_before_reply = typing_before_reply || r.endpoint == "sendtyping";
    }
    if (r.endpoint == "sendmessage") break;
  }
  EXPECT_TRUE(typing_before_reply);
  EXPECT_NE(ilink_.Requests("sendmessage")[0].body.find("ctx-img"), std::string::npos);
  // bt-1 is the token stored by SaveCredentials above; it must not turn up in the body of any
  // request.
  for (const auto& r : ilink_.Requests()) EXPECT_EQ(r.body.find("bt-1"), std::string::npos);
}

TEST_F(WeixinTest, WithoutCredentialsAQRCodeIsShownAndStopEndsTheLogin) {
  // No credentials were saved here, so starting leads to the QR login instead of polling for
  // messages.
  start();
  ASSERT_TRUE(WaitFor([&] { return !statuses("qr_ready").empty(); }));
  auto qr = statuses("qr_ready")[0];
  const std::string ticket = qr["ticket"];
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(qr["qrcode_img_url"], QRImagePath(ticket));
  EXPECT_FALSE(text::Contains(qr["qrcode_img_url"].get<std::string>(), "?v="));
  EXPECT_FALSE(qr.contains("qr_version"));
  // The broadcast ticket is also the key of the stored session, which must hold the same URL that
  // was broadcast.
  auto session = GetQRSession(ticket);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->QRCodeImgURL, qr["qrcode_url"].get<std::string>());

  auto ch = ActiveManager()->Get("weixin");
  ASSERT_TRUE(ch);
  // A channel still waiting for its login doesn't count as running.
  EXPECT_FALSE((*ch)->IsRunning());
  // Stop cuts the status long poll short and returns once the login task has
  // ended (it joins it): a login cut off this way never confirms.
  ASSERT_TRUE((*ch)->Stop(Context::Background()));
  EXPECT_FALSE((*ch)->IsRunning());
  EXPECT_TRUE(statuses("confirmed").empty());
  // Sending without a login drops the text without an error.
  EXPECT_TRUE((*ch)->Send(Context::Background(), "u1@im", Message{MessageType::kText, "hi", {}}));
  // Send reports success either way, so the fake service's request list is what proves that
  // nothing went out.
  EXPECT_TRUE(ilink_.Requests("sendmessage").empty());
}

}  // namespace
}  // namespace vantrel::channels::weixin
