/*
 * Checks login and credential storage against a fake iLink server. Replies are queued by endpoint
 * name before Login runs; afterwards the tests read back which requests came in, which callbacks
 * ran and what reached the disk. The order of the queue is the script of a login, so a test that
 * wants another outcome pushes its reply first.
 */
#include "channels/weixin/sdk/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "channels/weixin/sdk/weixin_test_dir.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "testing/fake_ilink_server.h"

namespace vantrel::channels::weixin::sdk {
namespace {

using testing::FakeILinkServer;
using testing::ILinkReply;
namespace stdfs = std::filesystem;

class WeixinAppDir : public WeixinTestDir {
 protected:
  // The callbacks capture the fixture, so their counts cover all logins made with these options.
  // The 1 ms interval spares the scripted polls the default pause of two seconds.
  LoginOptions options(const FakeILinkServer& fake) {
    LoginOptions o;
    o.base_url = fake.URL();
    o.poll_interval = std::chrono::milliseconds(1);
    o.on_qr_url = [this](const std::string& url) { qr_urls_.push_back(url); };
    o.on_scanned = [this] { ++scanned_; };
    o.on_expired = [this] { ++expired_; };
    return o;
  }

  static ILinkReply status(const std::string& body) { return {200, body}; }
  // An empty baseurl is still sent as a field; Login has to treat it like a missing one and keep
  // the address it asked.
  static ILinkReply confirmed(const std::string& baseurl = "") {
    return {200, R"({"status":"confirmed","bot_token":"bt-1","ilink_bot_id":"bot@im",)"
                 R"("ilink_user_id":"user@im","baseurl":")" +
                     baseurl + R"("})"};
  }

  std::vector<std::string> qr_urls_;
  int scanned_ = 0;
  int expired_ = 0;
};

TEST_F(WeixinAppDir, LoginFollowsScanExpiryAndConfirmation) {
  FakeILinkServer fake;
  // Code qr-1 gets scaned, scaned and expired, then qr-2 gets scaned and confirmed: five polls,
  // two codes, and on_scanned runs twice although three replies say scaned.
  fake.Push("get_qrcode_status", status(R"({"status":"scaned"})"));
  fake.Push("get_qrcode_status", status(R"({"status":"scaned"})"));
  fake.Push("get_qrcode_status", status(R"({"status":"expired"})"));
  fake.Push("get_qrcode_status", status(R"({"status":"scaned"})"));
  fake.Push("get_qrcode_status", confirmed());
  Client client;
  LoginOptions o = options(fake);
  o.now = [] { return Time::Date(2026, 3, 4, 5, 6, 7); };
  auto creds = Login({}, client, o);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->saved_at, "2026-03-04T05:06:07Z");
  EXPECT_EQ(qr_urls_, (std::vector<std::string>{"https://qr.example/1", "https://qr.example/2"}));
  EXPECT_EQ(scanned_, 2);  // once per code
  EXPECT_EQ(expired_, 1);
  auto polls = fake.Requests("get_qrcode_status");
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_EQ(polls[2].query.at("qrcode"), "qr-1");
  EXPECT_EQ(polls[3].query.at("qrcode"), "qr-2");
  EXPECT_EQ(creds->token, "bt-1");
  EXPECT_EQ(creds->base_url, fake.URL());  // no baseurl in the reply
  EXPECT_TRUE(fake.Violations().empty());

  // Saved where the configuration's default path points: the app folder.
  std::string path = dir_ + "/weixin_credentials.json";
  EXPECT_FALSE(stdfs::exists(dir_ + "/channels"));
  auto text = fs::ReadFile(path);
  ASSERT_TRUE(text);
  // The whole text is compared, so key order, two-space indentation and the final newline are all
  // fixed.
  std::string expected = "{\n  \"token\": \"bt-1\",\n  \"baseUrl\": \"" + fake.URL() +
                         "\",\n  \"accountId\": \"bot@im\",\n  \"userId\": \"user@im\",\n"
                         "  \"savedAt\": \"" +
                         creds->saved_at + "\"\n}\n";
  EXPECT_EQ(*text, expected);
  EXPECT_FALSE(creds->saved_at.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WeixinAppDir, StoredCredentialsSkipTheServiceUnlessForced) {
  FakeILinkServer fake;
  Credentials stored{"old", "https://stored", "a", "u", ""};
  // Saved under the empty path and looked up below under the configuration's default path, which
  // must lead to the same file.
  ASSERT_TRUE(SaveCredentials(stored, ""));
  Client client;
  LoginOptions o = options(fake);
  o.cred_path = "channels/weixin/credentials.json";
  auto creds = Login({}, client, o);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->token, "old");
  EXPECT_TRUE(fake.Requests().empty());

  // With force the stored file no longer counts: a code is requested, and the new token and
  // address replace the old ones.
  o.force = true;
  fake.Push("get_qrcode_status", confirmed("https://returned"));
  creds = Login({}, client, o);
  ASSERT_TRUE(creds) << creds.error().Message();
  EXPECT_EQ(creds->token, "bt-1");
  EXPECT_EQ(creds->base_url, "https://returned");
  EXPECT_EQ(fake.Requests("get_bot_qrcode").size(), 1u);
  auto reread = LoadCredentials("");
  ASSERT_TRUE(reread && *reread);
  EXPECT_EQ((*reread)->token, "bt-1");
}

TEST_F(WeixinAppDir, LoadAndClearCredentials) {
  auto none = LoadCredentials("");
  // A missing file is a success that holds nullopt, while the broken JSON below is an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(ClearCredentials(""));  // nothing to delete is reported
  ASSERT_TRUE(fs::AtomicWriteFile(dir_ + "/weixin_credentials.json", "{broken", 0600));
  EXPECT_FALSE(LoadCredentials(""));
  EXPECT_TRUE(ClearCredentials(""));
  EXPECT_FALSE(stdfs::exists(dir_ + "/weixin_credentials.json"));
  // Own path in a new folder: the folder is made private.
  std::string own = dir_ + "/sub/creds.json";
  ASSERT_TRUE(SaveCredentials({"t", "b", "a", "u", ""}, own));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = fs::ReadFile(own);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("savedAt"), std::string::npos);
}

TEST_F(WeixinAppDir, LoginFailures) {
  FakeILinkServer fake;
  Client client;
  LoginOptions o = options(fake);
  o.force = true;
  // Confirmed, but without bot_token: Login must fail and leave no file, or a later start would
  // load an unusable identity.
  fake.Push("get_qrcode_status",
            status(R"({"status":"confirmed","ilink_bot_id":"b","ilink_user_id":"u"})"));
  auto r = Login({}, client, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "login confirmed but missing credentials");
  EXPECT_FALSE(stdfs::exists(dir_ + "/weixin_credentials.json"));

  fake.Push("get_bot_qrcode", {200, "not json"});
  r = Login({}, client, o);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the JSON
  // library's own wording open.
  EXPECT_EQ(r.error().Message().rfind("get QR code: get_bot_qrcode decode: ", 0), 0u)
      << r.error().Message();
}

TEST_F(WeixinAppDir, CancellingDuringThePauseEndsTheLoginAtOnce) {
  FakeILinkServer fake;
  Client client;
  LoginOptions o = options(fake);
  o.force = true;
  o.poll_interval = std::chrono::hours(1);  // only cancellation can end it
  auto [ctx, cancel] = WithCancel(Context{});
  // Cancels once the first status request has arrived. The init-capture copies cancel, since a
  // C++17 lambda can't capture a structured binding.
  std::thread stopper([&, cancel = cancel] {
    fake.WaitForRequests("get_qrcode_status", 1);
    cancel();
  });
  auto r = Login(ctx, client, o);
  // Joined before the first ASSERT, which could return and destroy a joinable thread, ending the
  // process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("poll QR status: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(r.error().Is(kCanceled));
}

}  // namespace
}  // namespace vantrel::channels::weixin::sdk
