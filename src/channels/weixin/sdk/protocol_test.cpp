/*
 * Checks the protocol client against a fake HTTP service on the local machine. A test queues a
 * reply for an endpoint with Push, makes the call, and then looks at the result, at the recorded
 * requests, or at Violations, where the fake notes requests that break the protocol. callEndpoint
 * reduces the POST calls to a plain Status so that one loop can drive them all. The last tests
 * need no fake: one calls a port without a server, the other checks generated values directly.
 */
#include "channels/weixin/sdk/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fake_ilink_server.h"
#include "testing/free_port.h"

namespace vantrel::channels::weixin::sdk {
namespace {

using testing::FakeILinkServer;
using testing::ILinkReply;

// Every call of the client, by the endpoint it uses, with the token "tok".
Status callEndpoint(const Client& c, const std::string& base, const std::string& endpoint) {
  Context ctx;
  if (endpoint == "getupdates") {
    auto r = c.GetUpdates(ctx, base, "tok", "");
    // Only success or the error matters to the callers, so the decoded record is dropped.
    return r ? Ok() : Status(tl::unexpected(r.error()));
  }
  if (endpoint == "sendmessage")
    return c.SendMessage(ctx, base, "tok", BuildTextMessage("u", "ct", "hi"));
  if (endpoint == "getconfig") {
    auto r = c.GetConfig(ctx, base, "tok", "u", "ct");
    return r ? Ok() : Status(tl::unexpected(r.error()));
  }
  if (endpoint == "sendtyping") return c.SendTyping(ctx, base, "tok", "u", "ticket", 1);
  // Reached for "getuploadurl", but also for any name not matched above, so a misspelt endpoint
  // ends up here.
  auto r = c.GetUploadURL(ctx, base, "tok", GetUploadURLRequest{});
  return r ? Ok() : Status(tl::unexpected(r.error()));
}

TEST(ILinkProtocol, EnvelopeDecidesSuccessByRetAlone) {
  struct Case {
    const char* name;
    const char* endpoint;
    ILinkReply reply;
    std::string error;  // "" for success; a trailing "…" matches a prefix
    bool session_expired;
  };
  // The rows pin down the order of the checks in apiPost: HTTP status first, then ret, and errcode
  // only once ret is nonzero. The last row passes the envelope check and fails in GetUploadURL's
  // own decoding.
  const std::vector<Case> cases = {
      {"ret 0 ignores errcode", "getupdates", {200, R"({"ret":0,"errcode":-14})"}, "", false},
      {"body not JSON", "getconfig", {200, "<html>busy</html>"}, "", false},
      {"http 500 text",
       "sendmessage",
       {500, "upstream broke"},
       "ilink api: upstream broke (http=500, errcode=0)",
       false},
      {"ret without errmsg",
       "sendtyping",
       {200, R"({"ret":-1})"},
       "ilink api: ret=-1 (http=200, errcode=-1)",
       false},
      {"session expired",
       "getupdates",
       {200, R"({"ret":1,"errcode":-14,"errmsg":"expired"})"},
       "ilink api: expired (http=200, errcode=-14)",
       true},
      {"errcode -14 on http error is not looked at",
       "getconfig",
       {403, R"({"ret":1,"errcode":-14})"},
       "ilink api: {\"ret\":1,\"errcode\":-14} (http=403, errcode=0)",
       false},
      {"upload url undecodable",
       "getuploadurl",
       {200, "not json"},
       "getuploadurl decode: …",
       false},
  };
  FakeILinkServer fake;
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is queued under the endpoint that the next call uses, so each row consumes its
    // own.
    fake.Push(c.endpoint, c.reply);
    Status st = callEndpoint(client, fake.URL(), c.endpoint);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // Success rows stop here, because the checks below read st.error(), which exists only on
      // failure.
      continue;
    }
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    // The character "…" takes three bytes in UTF-8, hence the 3 in the size check and in both
    // substr calls.
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "…") {
      // rfind with position 0 can only match at the start, which makes this a prefix test. The
      // text after the prefix comes from the JSON parser and is left open.
      EXPECT_EQ(msg.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(IsSessionExpired(st.error()), c.session_expired);
    // Reads as "expired implies API error". The decode failure row is neither, so Is(kAPIError)
    // cannot be demanded of each row.
    EXPECT_TRUE(st.error().Is(kAPIError) || !c.session_expired);
  }
  EXPECT_TRUE(fake.Violations().empty());
}

TEST(ILinkProtocol, NonJSONReplyGivesZeroRecords) {
  FakeILinkServer fake;
  Client client;
  fake.Push("getupdates", {200, "not json"});
  auto up = client.GetUpdates({}, fake.URL(), "tok", "c1");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(up->msgs.empty());
  EXPECT_EQ(up->get_updates_buf, "");
  fake.Push("get_qrcode_status", {200, "<html>"});
  auto st = client.PollQRStatus({}, fake.URL(), "qr 1&x");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status, "");
  // The id reaches the service intact through query escaping.
  EXPECT_EQ(fake.Requests("get_qrcode_status").at(0).query.at("qrcode"), "qr 1&x");
  EXPECT_TRUE(fake.Violations().empty());
}

TEST(ILinkProtocol, EveryPostCarriesBaseInfoAuthAndAFreshUIN) {
  FakeILinkServer fake;
  Client client;
  for (const char* e : {"getupdates", "sendmessage", "getconfig", "sendtyping", "getuploadurl"}) {
    // No reply is queued, so the fake answers with its default, which has to count as success for
    // all five calls.
    Status st = callEndpoint(client, fake.URL(), e);
    EXPECT_TRUE(st) << e << ": " << st.error().Message();
  }
  // The fake refuses any POST without base_info, auth headers or its body keys.
  EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().front();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::set<std::string> uins;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
    uins.insert(r.headers.at("x-wechat-uin"));
  }
  // A set drops duplicates, so equal sizes mean that no two requests shared a value. Five draws
  // from 32 bits collide by chance about once in 400 million runs.
  EXPECT_EQ(uins.size(), reqs.size());
  // aeskey goes out even when empty.
  auto upload = json::parse(fake.Requests("getuploadurl").at(0).body);
  ASSERT_TRUE(upload.contains("aeskey"));
  EXPECT_EQ(upload["aeskey"], "");
  EXPECT_EQ(upload["base_info"], json({{"channel_version", "2.0.0"}}));
}

TEST(ILinkProtocol, FakeRefusesRequestsThatBreakTheProtocol) {
  FakeILinkServer fake;
  // A bare HTTP client is needed, since Client adds base_info and the headers to each POST and
  // could not send these requests.
  platform::http::Client raw;
  platform::http::Request req;
  req.method = "POST";
  req.url = fake.URL() + "/ilink/bot/getupdates";
  req.headers = AuthHeaders("tok");
  req.body = R"({"get_updates_buf":""})";  // no base_info
  auto r = raw.Do({}, req);
  // An HTTP 400 is still a reply at this level; only a transport failure would make r false.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 400);
  // The body is now complete and one header is removed, so the second 400 can only be due to that
  // header.
  req.body = R"({"get_updates_buf":"","base_info":{"channel_version":"2.0.0"}})";
  req.headers.Del("X-Wechat-Uin");
  r = raw.Do({}, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 400);
  EXPECT_EQ(fake.Violations().size(), 2u);
}

TEST(ILinkProtocol, TransportFailureNamesThePath) {
  Client client;
  std::string base = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto r = client.GetUpdates({}, base, "tok", "");
  ASSERT_FALSE(r);
  // apiPost prefixes a transport error with the request path, while GetQRCode uses the short name
  // "get_bot_qrcode".
  EXPECT_EQ(r.error().Message().rfind("/ilink/bot/getupdates: ", 0), 0u) << r.error().Message();
  auto q = client.GetQRCode({}, base);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message().rfind("get_bot_qrcode: ", 0), 0u) << q.error().Message();
}

TEST(ILinkProtocol, UINUUIDAndTextMessageForms) {
  EXPECT_EQ(WechatUINFromNumber(1), "MQ==");
  // The largest 32-bit value shows that the number is treated as unsigned: its digits are
  // "4294967295", not "-1".
  EXPECT_EQ(WechatUINFromNumber(4294967295u), "NDI5NDk2NzI5NQ==");
  std::string id = NewUUID();
  // 32 hex digits and 4 dashes. Position 14 opens the third group and position 19 the fourth,
  // where the variant bits 10 leave only 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(NewUUID(), id);

  ojson m = BuildTextMessage("u1", "ct", "hello");
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  // Insertion order must survive; an object with sorted keys would start with client_id.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"from_user_id", "to_user_id", "client_id", "message_type",
                                      "message_state", "context_token", "item_list"}));
  EXPECT_EQ(m["from_user_id"], "");
  EXPECT_EQ(m["message_type"], 2);
  EXPECT_EQ(m["message_state"], 2);
  EXPECT_EQ(m["item_list"], ojson::parse(R"([{"type":1,"text_item":{"text":"hello"}}])"));
}

}  // namespace
}  // namespace vantrel::channels::weixin::sdk
