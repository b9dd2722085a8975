#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"

#include "platform/http/sse.h"
#include "testing/fake_openai_server.h"
#include "testing/proxy_env.h"

namespace vantrel::platform::http {
namespace {

using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::ProxyEnvGuard;

FakeReply plain(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

TEST(HeadersTest, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  Headers h;
  h.Set("Authorization", "a");
  h.Set("authorization", "b");
  EXPECT_EQ(h.Values("AUTHORIZATION"), std::vector<std::string>{"b"});
}

TEST(HeadersTest, HeadLines) {
  struct Case {
    std::string line;
    HeadLine::Kind kind;
    int status;
    std::string reason, name, value;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", HeadLine::kStatus, 404, "Not Found", "", ""},
      {"HTTP/2 200\r\n", HeadLine::kStatus, 200, "", "", ""},
      {"Content-Type:  text/html; charset=utf-8 \r\n", HeadLine::kField, 0, "", "Content-Type",
       "text/html; charset=utf-8"},
      {"X-Empty:\r\n", HeadLine::kField, 0, "", "X-Empty", ""},
      {"Location: http://a/b?c=d:e\r\n", HeadLine::kField, 0, "", "Location", "http://a/b?c=d:e"},
      {"\r\n", HeadLine::kEnd, 0, "", "", ""},
      {"no colon here\r\n", HeadLine::kOther, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    HeadLine h = ParseHeadLine(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.status, c.status) << c.line;
    EXPECT_EQ(h.reason, c.reason) << c.line;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.value, c.value) << c.line;
  }
}

TEST(ClientTest, SendsRequestAndReadsReply) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  server.Enqueue(plain("hello", 201));
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/echo";
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"a":1})";
  auto reply = Client().Do(Context::Background(), req);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status_code, 201);
  EXPECT_EQ(reply->status, "201 Created");
  EXPECT_EQ(reply->body, "hello");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/echo");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(ClientTest, ExtraHeadersReplaceTheRequestsOwnUnderCanonicalNames) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  server.Enqueue(plain("ok"));
  Client client(ClientOptions{.extra_headers = {{"x-tenant", "blue"}}});
  Request req;
  req.url = server.URL() + "/";
  req.headers.Set("X-Tenant", "red");
  ASSERT_TRUE(client.Do(Context::Background(), req));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-tenant"), "blue");
  EXPECT_EQ(client.ExtraHeaders().count("X-Tenant"), 1u);
}

TEST(ClientTest, TransportFailureIsANetworkError) {
  ProxyEnvGuard env({});
  int port;
  {
    FakeOpenAIServer gone;
    port = gone.Port();
  }
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  auto r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNetwork));
  EXPECT_TRUE(text::StartsWith(r.error().Message(), "Get \"http://127.0.0.1:")) << r.error().Message();
}

TEST(ClientTest, TimeLimitAlsoEndsAStreamedBody) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply slow;
  slow.events = std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"};
  slow.event_gap = std::chrono::milliseconds(400);
  server.Enqueue(slow);
  // Long enough for the head on a loaded machine, far short of the body.
  Client client(ClientOptions{.timeout = std::chrono::milliseconds(1200)});
  Request req;
  req.url = server.URL() + "/stream";
  auto resp = client.Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode(), 200);
  auto body = resp->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(kNetwork)) << body.error().Message();
}

TEST(ClientTest, CancelingTheContextAbortsAWaitingRequest) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply late = plain("late");
  late.delay = std::chrono::seconds(5);
  server.Enqueue(late);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Request req;
  req.url = server.URL() + "/slow";
  auto start = std::chrono::steady_clock::now();
  auto r = Client().Do(ctx, req);
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(kNetwork));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ClientTest, ContextDeadlineEndsAStream) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply live;
  live.live = std::make_shared<Channel<std::string>>(16);
  live.live->Send("data: first\n\n");
  server.Enqueue(live);
  // Long enough for the head and first event on a loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  Request req;
  req.url = server.URL() + "/stream";
  auto resp = Client().Send(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  SSEReader reader(*resp);
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "first");
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(kDeadlineExceeded)) << next.error().Message();
  live.live->Close();
  cancel();
}

TEST(ClientTest, StreamedBodyArrivesPieceByPiece) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply live;
  live.live = std::make_shared<Channel<std::string>>(16);
  server.Enqueue(live);
  Request req;
  req.url = server.URL() + "/stream";
  auto resp = Client().Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Header().Get("content-type"), "text/event-stream");
  SSEReader reader(*resp);
  for (int i = 0; i < 3; ++i) {
    // The next piece is sent only after the previous one was read, so the
    // reader can't be waiting for the end of the body.
    live.live->Send(fmt::format("data: {}\n\n", i));
    auto ev = reader.Next();
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ((*ev)->data, std::to_string(i));
  }
  live.live->Close();
  auto end = reader.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ClientTest, RedirectKeepsSecretsOnlyOnTheSameOrigin) {
  ProxyEnvGuard env({});
  FakeOpenAIServer target;
  FakeOpenAIServer origin;
  struct Case {
    const char* name;
    std::string location;
    bool secrets_follow;
    const FakeOpenAIServer* lands_on;
  };
  // localhost and 127.0.0.1 are different hosts to the client, though the
  // same machine.
  const std::vector<Case> cases = {
      {"same origin", origin.URL() + "/moved", true, &origin},
      {"other port", target.URL() + "/moved", false, &target},
      {"other host name", fmt::format("http://localhost:{}/moved", origin.Port()), false, &origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = c.lands_on->RequestCount() + (c.lands_on == &origin ? 1 : 0);
    FakeReply redirect = plain("", 307);
    redirect.headers = {{"Location", c.location}};
    origin.Enqueue(redirect);
    const_cast<FakeOpenAIServer*>(c.lands_on)->Enqueue(plain("landed"));
    Client client(ClientOptions{.extra_headers = {{"X-Org", "acme"}}});
    Request req;
    req.method = "POST";
    req.url = origin.URL() + "/start";
    req.headers.Set("Authorization", "Bearer sk-secret");
    req.headers.Set("x-goog-api-key", "g-secret");
    req.headers.Set("Content-Type", "application/json");
    req.body = "{}";
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "landed");
    auto got = c.lands_on->Requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& last = got.back();
    EXPECT_EQ(last.Path(), "/moved");
    EXPECT_EQ(last.method, "POST");  // 307 keeps the method and body
    EXPECT_EQ(last.body, "{}");
    EXPECT_EQ(last.Header("content-type"), "application/json");
    EXPECT_EQ(last.HasHeader("authorization"), c.secrets_follow);
    EXPECT_EQ(last.HasHeader("x-goog-api-key"), c.secrets_follow);
    EXPECT_EQ(last.HasHeader("x-org"), c.secrets_follow);
  }
}

TEST(ClientTest, SeeOtherTurnsAPostIntoAGet) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply redirect = plain("", 303);
  redirect.headers = {{"Location", "/result"}};
  server.Enqueue(redirect);
  server.Enqueue(plain("done"));
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/submit";
  req.body = "payload";
  auto r = Client().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
}

TEST(ClientTest, ProxyChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://api.example.com/v1", ""},
      {"https by scheme", {{"HTTPS_PROXY", "http://p:1"}}, "https://api.example.com/v1", "http://p:1"},
      {"lower-case form", {{"https_proxy", "http://p:2"}}, "https://api.example.com/v1", "http://p:2"},
      {"http variable not used for https", {{"HTTP_PROXY", "http://p:3"}}, "https://a.example.com", ""},
      {"no scheme means http", {{"HTTP_PROXY", "p:4"}}, "http://a.example.com", "http://p:4"},
      {"no_proxy domain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org, example.com"}},
       "https://api.example.com/v1", ""},
      {"no_proxy leading dot spares the domain itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", "http://p:1"},
      {"no_proxy cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy cidr outside", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/",
       "http://p:1"},
      {"no_proxy ipv6 cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12:3456::1]:8080/",
       ""},
      {"no_proxy ipv6 cidr off a byte boundary", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8:8000::/33"}},
       "http://[2001:db8:7fff::1]/", "http://p:1"},
      {"no_proxy bracketed ipv6 cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::]/32"}},
       "http://[2001:db8:1::5]/", ""},
      {"no_proxy ipv6 cidr spares ipv4", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "::/0"}}, "http://10.1.2.3/",
       "http://p:1"},
      {"no_proxy star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.example.com/", ""},
      {"loopback never proxied by the standard variables", {{"HTTP_PROXY", "http://p:1"}},
       "http://127.0.0.1:8080/", ""},
      {"VANTREL_PROXY_URL wins", {{"VANTREL_PROXY_URL", "http://own:9"}, {"HTTPS_PROXY", "http://p:1"},
                                   {"NO_PROXY", "*"}}, "https://api.example.com/", "http://own:9"},
      {"VANTREL_PROXY_URL also for loopback", {{"VANTREL_PROXY_URL", "http://own:9"}},
       "http://127.0.0.1:1/", "http://own:9"},
      {"invalid VANTREL_PROXY_URL is ignored", {{"VANTREL_PROXY_URL", "::not a url"},
                                                {"HTTPS_PROXY", "http://p:1"}},
       "https://api.example.com/", "http://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvGuard guard(c.env);
    EXPECT_EQ(Client().ProxyFor(c.url), c.want);
  }
}

TEST(ClientTest, ProxyVariablesRouteRequestsThroughTheProxy) {
  FakeOpenAIServer proxy;
  struct Case {
    const char* name;
    const char* var;
  };
  for (const auto& c : {Case{"standard variable", "HTTP_PROXY"}, Case{"own variable", "VANTREL_PROXY_URL"}}) {
    SCOPED_TRACE(c.name);
    ProxyEnvGuard env(
        std::vector<std::pair<const char*, const char*>>{{c.var, proxy.URL().c_str()}});
    proxy.Enqueue(plain("via proxy"));
    Request req;
    req.url = "http://models.example.invalid/v1/models";
    auto r = Client().Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "via proxy");
    auto got = proxy.Requests().back();
    EXPECT_EQ(got.target, "http://models.example.invalid/v1/models");
    EXPECT_EQ(got.Header("host"), "models.example.invalid");
  }
}

}  // namespace
}  // namespace vantrel::platform::http
