/*
 * Runs the HTTP client against servers in this same process, so each test sees both sides: the
 * result the caller gets and the requests that arrived. Most tests queue scripted replies on a
 * FakeOpenAIServer; those that count connections, use TLS or send endless data give a
 * LoopbackHTTPServer a handler that writes the raw reply. The proxy environment is set up before a
 * client is made, since the client reads it then. Table tests share one server or client across
 * rows where the rows must not disturb each other, and compare counts with a value taken at the
 * start of the row.
 */
#include "platform/http/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "platform/http/sse.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_http_server.h"
#include "testing/proxy_env.h"
#include "testing/temp_dir.h"

namespace vantrel::platform::http {
namespace {

using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::LoopbackHTTPServer;
using testing::ProxyEnvGuard;
using testing::RawConn;
using testing::RawRequest;

// Builds a reply with a fixed body. It starts from a default FakeReply, so a caller can still add
// a delay or a Location header before queuing it, as the cancel and redirect tests do.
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
  // A space can't occur in a header name, so the input comes back unchanged instead of as "Bad
  // Header".
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  Headers h;
  h.Set("Authorization", "a");
  h.Set("authorization", "b");
  // Set replaces the value across spellings: the second call leaves the single value b, and a
  // lookup in a third spelling finds it.
  EXPECT_EQ(h.Values("AUTHORIZATION"), std::vector<std::string>{"b"});
}

// Feeds ParseHeadLine whole lines with their line ends still on. A field is split at its first
// colon only, so the Location row keeps the colons inside the address, and the blanks around a
// value are dropped. A status line may lack a reason, as the HTTP/2 row does.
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
    // Every member is compared for every kind, so a status line must leave name and value empty
    // and a field line must leave status at 0.
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.status, c.status) << c.line;
    EXPECT_EQ(h.reason, c.reason) << c.line;
    EXPECT_EQ(h.name, c.name) << c.line;
    EXPECT_EQ(h.value, c.value) << c.line;
  }
}

TEST(ClientTest, SendsRequestAndReadsReply) {
  ProxyEnvGuard env({});
  // Has to stand before the first client is made. A VANTREL_PROXY_URL from the developer's shell
  // would otherwise carry even these loopback requests away from the test server.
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
  // An Expect: 100-continue header would ask the server for an interim reply before the body is
  // sent, which costs a wait when the server doesn't give one.
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(ClientTest, ExtraHeadersReplaceTheRequestsOwnUnderCanonicalNames) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  server.Enqueue(plain("ok"));
  Client client(ClientOptions{.extra_headers = {{"x-tenant", "blue"}}});
  Request req;
  req.url = server.URL() + "/";
  // The request and the client options name the same header in different case with different
  // values. One value must arrive, and it must be the client's.
  req.headers.Set("X-Tenant", "red");
  ASSERT_TRUE(client.Do(Context::Background(), req));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-tenant"), "blue");
  // The map compares its keys by exact case, so finding "X-Tenant" shows that the option's
  // "x-tenant" was rewritten when the client was made.
  EXPECT_EQ(client.ExtraHeaders().count("X-Tenant"), 1u);
}

TEST(ClientTest, TransportFailureIsANetworkError) {
  ProxyEnvGuard env({});
  int port;
  {
    // The server lives only in this block. It lends a port number that was just in use, and
    // nothing in this test listens there when the request goes out.
    FakeOpenAIServer gone;
    port = gone.Port();
  }
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  auto r = Client().Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNetwork));
  // The message names the method as "Get" and quotes the address. Only the start is compared,
  // because the rest describes the failure itself and the port differs from run to run.
  EXPECT_TRUE(text::StartsWith(r.error().Message(), "Get \"http://127.0.0.1:"))
      << r.error().Message();
}

TEST(ClientTest, TimeLimitAlsoEndsAStreamedBody) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply slow;
  slow.events = std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"};
  // Eight events have at least seven gaps between them, 7 x 400 ms = 2.8 s, so the body is still
  // running when the 1.2 s limit is reached.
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
  // The limit belongs to the client and the Context here has no deadline, so the error is kNetwork
  // and not kDeadlineExceeded.
  EXPECT_TRUE(body.error().Is(kNetwork)) << body.error().Message();
}

TEST(ClientTest, CancelingTheContextAbortsAWaitingRequest) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply late = plain("late");
  late.delay = std::chrono::seconds(5);
  server.Enqueue(late);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Do blocks the calling thread until the reply or an abort, so the cancel has to come from
  // another thread. That thread holds its own copy of the cancel function.
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Request req;
  req.url = server.URL() + "/slow";
  // Left alone, the reply would come after 5 s and succeed.
  auto r = Client().Do(ctx, req);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceler.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Message();
  // The kinds must stay apart, so that a caller who looks for transport failures doesn't take its
  // own cancel for one.
  EXPECT_FALSE(r.error().Is(kNetwork));
}

TEST(ClientTest, ContextDeadlineEndsAStream) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  // The deadline must fall after the head and the first event: a machine too
  // busy for that within it gets the next round with twice the time.
  for (auto limit = std::chrono::milliseconds(1500); limit <= std::chrono::minutes(1);
       limit *= 2) {
    // The limit goes 1.5, 3, 6, 12, 24 and 48 s; the next doubling, 96 s, is over a minute, so
    // there are at most six rounds. Each round has its own reply, channel, Context and client.
    SCOPED_TRACE(limit.count());
    FakeReply live;
    live.live = std::make_shared<Channel<std::string>>(16);
    // Goes into the channel's buffer before any request exists, so the event is ready as soon as
    // the server starts the body.
    live.live->Send("data: first\n\n");
    server.Enqueue(live);
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    Request req;
    req.url = server.URL() + "/stream";
    // The client is a temporary and is gone after this statement, while the response is read
    // further on. The response must therefore hold all that its transfer needs.
    auto resp = Client().Send(ctx, req);
    if (resp) {
      SSEReader reader(*resp);
      auto first = reader.Next();
      // Next answers in two layers: the Result tells whether reading worked, and the value inside
      // it is empty at the end of the stream. Both must hold before there is an event to look at.
      if (first && *first) {
        EXPECT_EQ((*first)->data, "first");
        // Nothing more is sent and the channel is still open, so this call can end only by the
        // deadline.
        auto next = reader.Next();
        ASSERT_FALSE(next);
        EXPECT_TRUE(next.error().Is(kDeadlineExceeded)) << next.error().Message();
        live.live->Close();
        return;
      }
      // Too late for the first event: the deadline ended the call before it.
      ASSERT_FALSE(first) << "the stream ended before its first event";
      ASSERT_TRUE(first.error().Is(kDeadlineExceeded)) << first.error().Message();
    } else {
      // Only the deadline excuses a round without a head. Any other error fails the test here
      // instead of being tried again.
      ASSERT_TRUE(resp.error().Is(kDeadlineExceeded)) << resp.error().Message();
    }
    // Ends the stream of the round that came too late before the next round queues its own reply.
    live.live->Close();
    cancel();
  }
  FAIL() << "the head and the first event never arrived within a minute";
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
  // The header is looked up in lower case on purpose: Get has to find the name however the server
  // spelled it.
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
  // A body that ends properly is a success holding no event. The test of the cut body below
  // expects an error at the same place.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ClientTest, ABodyCutAfterTheHeadGivesWhatArrivedThenTheFailure) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply r = FakeOpenAIServer::Stream({json{{"n", 1}}});
  // With the closing marker left out, only the half event of the tail follows the first event.
  r.done_marker = false;
  // This line has no line end and its JSON is unfinished. The reader must not hand it out as an
  // event when the connection breaks.
  r.tail = "data: {\"n\":";
  r.cut = true;  // the body's last chunk never comes
  server.Enqueue(r);
  Request req;
  req.url = server.URL() + "/stream";
  // However soon the cut follows the head, the head is a reply.
  auto resp = Client().Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  SSEReader reader(*resp);
  auto first = reader.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, R"({"n":1})");
  auto cut = reader.Next();
  // At this point the reader already holds the piece of the second event. The failure has to win
  // over both a partial event and a quiet end of stream.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kNetwork)) << cut.error().Message();
}

// Each row goes through the same steps: script queues the replies and may return a channel, hook
// builds the client's hook around that channel, and check looks at the result of Send together
// with the requests the server recorded.
TEST(ClientTest, RequestHookWrapsEachExchange) {
  ProxyEnvGuard env({});
  struct Case {
    std::string name;
    // Scripts the server; the returned channel, when any, feeds a stream.
    std::function<std::shared_ptr<Channel<std::string>>(FakeOpenAIServer&)> script;
    std::function<RequestHook(std::shared_ptr<Channel<std::string>>)> hook;
    std::function<void(Result<Response>&, const std::vector<testing::FakeRequest>&)> check;
  };
  // Takes a channel it doesn't use, so that it fits the hook member of Case. The header is set in
  // lower case while the caller wrote "Authorization", so it must replace that value and not stand
  // beside it.
  auto replaceAuth = [](std::shared_ptr<Channel<std::string>>) -> RequestHook {
    return [](const Context& ctx, Request req, const Sender& next) {
      req.headers.Set("authorization", "Bearer from-hook");
      return next(ctx, std::move(req));
    };
  };
  std::vector<Case> cases = {
      {"its header replaces the caller's",
       [](FakeOpenAIServer& s) {
         s.Enqueue(plain("ok"));
         return nullptr;
       },
       replaceAuth,
       [](Result<Response>& r, const std::vector<testing::FakeRequest>& got) {
         ASSERT_TRUE(r) << r.error().Message();
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].Header("authorization"), "Bearer from-hook");
         EXPECT_EQ(got[0].Header("x-tenant"), "blue");  // extra headers come before the hook
       }},
      {"a repeat after 401 carries the same body",
       [](FakeOpenAIServer& s) {
         s.Enqueue(plain("refused", 401));
         s.Enqueue(plain("second"));
         return nullptr;
       },
       [](std::shared_ptr<Channel<std::string>>) -> RequestHook {
         return [](const Context& ctx, Request req, const Sender& next) -> Result<Response> {
           // The first call moves req into next, body and all, so the copy for a repeat has to be
           // taken before it.
           Request again = req;
           ASSIGN_OR_RETURN(auto first, next(ctx, std::move(req)));
           // Every status but 401 goes back to the caller with its body still unread.
           if (first.StatusCode() != 401) return first;
           // Ends the refused exchange, whose body nobody reads, before the repeat starts.
           first.Close();
           again.headers.Set("X-Attempt", "2");
           return next(ctx, std::move(again));
         };
       },
       [](Result<Response>& r, const std::vector<testing::FakeRequest>& got) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_EQ(r->StatusCode(), 200);
         EXPECT_EQ(r->ReadAll().value_or(""), "second");
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0].body, R"({"q":"same"})");
         // Compared with the first request, which was itself checked on the line above, so a
         // repeat with an empty or shortened body fails.
         EXPECT_EQ(got[1].body, got[0].body);
         EXPECT_EQ(got[1].Header("x-attempt"), "2");
       }},
      {"a stream's head comes before its body",
       [](FakeOpenAIServer& s) {
         FakeReply live;
         live.live = std::make_shared<Channel<std::string>>(4);
         s.Enqueue(live);
         // The queued reply and the hook share this one channel, so what the hook sends becomes
         // the body the server streams.
         return live.live;
       },
       [](std::shared_ptr<Channel<std::string>> feed) -> RequestHook {
         return [feed](const Context& ctx, Request req, const Sender& next) -> Result<Response> {
           ASSIGN_OR_RETURN(auto resp, next(ctx, std::move(req)));
           // No byte of the body has been sent yet: the head alone came back.
           if (resp.Header().Get("content-type") == "text/event-stream") {
             feed->Send("data: after the head\n\n");
           }
           // Closed whatever the content type was. With a wrong type the reader then meets the end
           // of the stream at once, and the test need not wait for its deadline.
           feed->Close();
           return resp;
         };
       },
       [](Result<Response>& r, const std::vector<testing::FakeRequest>&) {
         ASSERT_TRUE(r) << r.error().Message();
         SSEReader reader(*r);
         auto ev = reader.Next();
         // When Next succeeded without an event there is no error to print, so the message says
         // "end" instead.
         ASSERT_TRUE(ev && *ev) << (ev ? "end" : ev.error().Message());
         EXPECT_EQ((*ev)->data, "after the head");
       }},
      {"a hook error sends nothing",
       [](FakeOpenAIServer& s) {
         // A reply is ready although none should be fetched: a request sent by mistake would then
         // be answered and show up in the record that the check expects to be empty.
         s.Enqueue(plain("ok"));
         return nullptr;
       },
       [](std::shared_ptr<Channel<std::string>>) -> RequestHook {
         return [](const Context&, Request, const Sender&) -> Result<Response> {
           return Fail("no credential");
         };
       },
       [](Result<Response>& r, const std::vector<testing::FakeRequest>& got) {
         ASSERT_FALSE(r);
         // The hook's error reaches the caller word for word, without the method and address that
         // a failed transfer puts in front.
         EXPECT_EQ(r.error().Message(), "no credential");
         EXPECT_TRUE(got.empty());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer server;
    auto feed = c.script(server);
    // Made after the script ran, because the hook of the stream row needs the channel the script
    // returned.
    Client client(
        ClientOptions{.extra_headers = {{"x-tenant", "blue"}}, .request_hook = c.hook(feed)});
    Request req;
    req.method = "POST";
    req.url = server.URL() + "/hooked";
    req.headers.Set("Authorization", "Bearer from-caller");
    req.body = R"({"q":"same"})";
    // A hook that waited for the body would stall the stream case: the
    // deadline turns that into a failure instead of a hang.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = client.Send(ctx, req);
    // A failed ASSERT inside check returns only from that function, so the response is still
    // closed and the Context still canceled below.
    c.check(r, server.Requests());
    if (r) r->Close();
    cancel();
  }
}

TEST(ClientTest, RedirectKeepsSecretsOnlyOnTheSameOrigin) {
  ProxyEnvGuard env({});
  FakeOpenAIServer target;
  FakeOpenAIServer origin;
  struct Case {
    const char* name;
    std::string location;
    bool secrets_follow;
    // The server that gets the redirected request. For two of the rows it is also the one that
    // sent the redirect.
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
    // When the redirect leads back to origin, the /start request is counted there too. In the
    // first row origin has seen 0 requests, so before is 1, and after /start and /moved the count
    // is 2, which is before + 1.
    size_t before = c.lands_on->RequestCount() + (c.lands_on == &origin ? 1 : 0);
    FakeReply redirect = plain("", 307);
    redirect.headers = {{"Location", c.location}};
    origin.Enqueue(redirect);
    // The table holds a const pointer but both servers are non-const objects, so casting it away
    // is allowed. This reply must be queued after the redirect: where both come from origin,
    // /start has to take the redirect and /moved the final one.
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
    // Content-Type describes the body that is sent again, so it follows to any origin.
    EXPECT_EQ(last.Header("content-type"), "application/json");
    EXPECT_EQ(last.HasHeader("authorization"), c.secrets_follow);
    EXPECT_EQ(last.HasHeader("x-goog-api-key"), c.secrets_follow);
    // The client's own extra header is held back by the same rule as the caller's credentials,
    // whether or not its name looks like a secret.
    EXPECT_EQ(last.HasHeader("x-org"), c.secrets_follow);
  }
}

TEST(ClientTest, SeeOtherTurnsAPostIntoAGet) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  FakeReply redirect = plain("", 303);
  // A Location without scheme and host is resolved against the address of the request that was
  // redirected.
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
  // The body has to go along with the method: a GET that still carried "payload" would be a
  // different request.
  EXPECT_EQ(got[1].body, "");
}

// The transfer holds the body itself rather than a copy; a 307 and a 308
// send a body past any small-string size again, whole, after each hop.
TEST(ClientTest, ALongBodyFollowsRedirectsThatKeepTheMethod) {
  ProxyEnvGuard env({});
  FakeOpenAIServer server;
  for (int status : {307, 308}) {
    FakeReply redirect = plain("", status);
    redirect.headers = {{"Location", "/next"}};
    server.Enqueue(redirect);
  }
  server.Enqueue(plain("done"));
  // 256 << 10 is 262,144 bytes. This separate string stays for the comparison, since the request
  // is moved into the client below.
  std::string body(256 << 10, 'b');
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/submit";
  req.body = body;
  auto r = Client().Do(Context::Background(), std::move(req));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "done");
  auto got = server.Requests();
  // One request for /submit, answered with the 307, then /next answered with the 308, then /next
  // answered with 200.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_EQ(g.method, "POST");
    EXPECT_EQ(g.body, body);
  }
}

// Asks the client only which proxy it would choose, so no row opens a connection and the made-up
// hosts need not exist.
TEST(ClientTest, ProxyChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::string want;
  };
  // In the /33 row the prefix ends one bit into the third group: 8000 has that bit set and 7fff
  // has it clear, so the address is outside, though its first 32 bits are equal. The prefix ::/0
  // takes in every IPv6 address and still no IPv4 one. An entry with a leading dot covers
  // subdomains but not the domain itself, while a bare domain covers its subdomains too.
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://api.example.com/v1", ""},
      {"https by scheme",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https://api.example.com/v1",
       "http://p:1"},
      {"lower-case form",
       {{"https_proxy", "http://p:2"}},
       "https://api.example.com/v1",
       "http://p:2"},
      {"http variable not used for https",
       {{"HTTP_PROXY", "http://p:3"}},
       "https://a.example.com",
       ""},
      {"no scheme means http", {{"HTTP_PROXY", "p:4"}}, "http://a.example.com", "http://p:4"},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org, example.com"}},
       "https://api.example.com/v1",
       ""},
      {"no_proxy leading dot spares the domain itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       "http://p:1"},
      {"no_proxy cidr",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       ""},
      {"no_proxy cidr outside",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {"no_proxy ipv6 cidr",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}},
       "http://[fd12:3456::1]:8080/",
       ""},
      {"no_proxy ipv6 cidr off a byte boundary",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8:8000::/33"}},
       "http://[2001:db8:7fff::1]/",
       "http://p:1"},
      {"no_proxy bracketed ipv6 cidr",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::]/32"}},
       "http://[2001:db8:1::5]/",
       ""},
      {"no_proxy ipv6 cidr spares ipv4",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "::/0"}},
       "http://10.1.2.3/",
       "http://p:1"},
      {"no_proxy star",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "http://a.example.com/",
       ""},
      {"loopback never proxied by the standard variables",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://127.0.0.1:8080/",
       ""},
      {"VANTREL_PROXY_URL wins",
       {{"VANTREL_PROXY_URL", "http://own:9"}, {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "https://api.example.com/",
       "http://own:9"},
      {"VANTREL_PROXY_URL also for loopback",
       {{"VANTREL_PROXY_URL", "http://own:9"}},
       "http://127.0.0.1:1/",
       "http://own:9"},
      {"invalid VANTREL_PROXY_URL is ignored",
       {{"VANTREL_PROXY_URL", "::not a url"}, {"HTTPS_PROXY", "http://p:1"}},
       "https://api.example.com/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lasts for one row and is set up before the client of the row, which reads the variables as
    // it is made.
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
  for (const auto& c :
       {Case{"standard variable", "HTTP_PROXY"}, Case{"own variable", "VANTREL_PROXY_URL"}}) {
    SCOPED_TRACE(c.name);
    ProxyEnvGuard env(
        std::vector<std::pair<const char*, const char*>>{{c.var, proxy.URL().c_str()}});
    proxy.Enqueue(plain("via proxy"));
    Request req;
    // Names under .invalid are reserved never to resolve. The request can succeed only if the
    // client leaves the name to the proxy and doesn't look it up itself.
    req.url = "http://models.example.invalid/v1/models";
    auto r = Client().Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "via proxy");
    // The proxy server is shared by both rows, so the last request recorded is the one of this
    // row.
    auto got = proxy.Requests().back();
    // A plain http request to a proxy carries the whole address in its request line, not just the
    // path, so the proxy knows where to send it.
    EXPECT_EQ(got.target, "http://models.example.invalid/v1/models");
    EXPECT_EQ(got.Header("host"), "models.example.invalid");
  }
}

// The certificate of a TLS test server in a file a client can be pointed at.
class TrustFile {
 public:
  explicit TrustFile(const std::string& pem) : path_(dir_.Write("ca.pem", pem)) {}
  const std::string& Path() const { return path_; }

 private:
  // Must stay above path_: members are initialized in the order of their declaration, and path_ is
  // the result of writing into this directory.
  vantrel::testing::TempDir dir_{"http-ca"};
  std::string path_;
};

// The reply repeats the method and target of its request, so a test can tell that a shared
// connection gave it the answer to its own call.
LoopbackHTTPServer::Handler answerOK() {
  return [](const RawRequest& req, RawConn& conn) {
    return conn.Write(LoopbackHTTPServer::Reply(200, "ok " + req.method + " " + req.target));
  };
}

TEST(ClientReuseTest, SequentialRequestsShareOneConnection) {
  ProxyEnvGuard env({});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LoopbackHTTPServer server(answerOK(), tls);
    TrustFile trust(server.CertificatePEM());
    Client client(ClientOptions{.ca_file = tls ? trust.Path() : ""});
    // Copied before any request was sent, so the single connection counted below can't have come
    // from copying one that was already open.
    Client copy = client;  // copies share the connections
    for (int i = 0; i < 6; ++i) {
      Request req;
      req.method = i % 2 ? "POST" : "GET";
      req.url = fmt::format("{}/call/{}", server.URL(), i);
      req.body = i % 2 ? "{}" : "";
      // Calls 0 and 3 go through the copy, the others through the original. Do reads each body to
      // its end, which is what leaves the connection free for the next call.
      auto r = (i % 3 ? client : copy).Do(Context::Background(), req);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, fmt::format("ok {} /call/{}", req.method, i));
    }
    EXPECT_EQ(server.Requests(), 6u);
    EXPECT_EQ(server.Connections(), 1u);

    // A new client starts its own.
    Request req;
    req.url = server.URL() + "/other";
    ASSERT_TRUE(
        Client(ClientOptions{.ca_file = tls ? trust.Path() : ""}).Do(Context::Background(), req));
    // Connections belong to a client and its copies, not to the process, so a client made
    // separately opens a second one even with equal settings.
    EXPECT_EQ(server.Connections(), 2u);
  }
}

// Writes block after block until the client gives up (or 512 MiB went out).
bool flood(RawConn& conn, std::string_view head, std::string_view block) {
  if (!conn.Write(head)) return false;
  // The bound lets the handler finish even if a client never stops reading. It equals the
  // Content-Length of 536870912 that the callers announce, and only the blocks are counted, not
  // the head.
  for (size_t sent = 0; sent < (size_t{512} << 20); sent += block.size()) {
    if (!conn.Write(block)) return false;
  }
  return false;
}

TEST(ClientReuseTest, AResponseLeftUnreadCostsItsConnectionOnly) {
  ProxyEnvGuard env({});
  // Declared before the server because the handler refers to it: locals are destroyed in reverse
  // order, so the block outlives the server.
  const std::string block(1 << 16, 'x');
  LoopbackHTTPServer server([&](const RawRequest& req, RawConn& conn) {
    if (req.target == "/endless") {
      return flood(conn, "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n", block);
    }
    return conn.Write(LoopbackHTTPServer::Reply(200, "small", "text/plain"));
  });
  Client client;
  Request endless;
  endless.url = server.URL() + "/endless";
  auto resp = client.Send(Context::Background(), endless);
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[10];
  ASSERT_TRUE(resp->Read(buf, sizeof buf));
  // At most 10 bytes of the announced 512 MiB were read. The rest would stand in front of the next
  // reply, so this connection can't serve another request.
  resp->Close();
  for (int i = 0; i < 3; ++i) {
    Request small;
    small.url = server.URL() + "/small";
    auto r = client.Do(Context::Background(), small);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "small");
  }
  // One connection was given up with the endless reply, and the three small requests share the
  // second.
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(ClientReuseTest, ThreadsShareOneClient) {
  ProxyEnvGuard env({});
  LoopbackHTTPServer server(answerOK(), true);
  TrustFile trust(server.CertificatePEM());
  Client client(ClientOptions{.ca_file = trust.Path()});
  constexpr int kThreads = 4, kCalls = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value since the loop goes on changing t. Everything else is
    // used by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Request req;
        req.url = fmt::format("{}/t{}/{}", server.URL(), t, i);
        auto r = client.Do(Context::Background(), req);
        // Threads count their successes, and the test's own thread checks the sum. The path holds
        // both thread and call number, so an answer that reached the wrong thread isn't counted.
        if (r && r->body == fmt::format("ok GET /t{}/{}", t, i)) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // Each thread has one request under way at a time, so no more than four connections are ever
  // needed at once. There may be fewer when the threads hardly overlap.
  EXPECT_LE(server.Connections(), static_cast<size_t>(kThreads));
}

TEST(ClientReuseTest, CertificatesAreStillChecked) {
  ProxyEnvGuard env({});
  LoopbackHTTPServer server(answerOK(), true);
  LoopbackHTTPServer other(answerOK(), true);
  // A valid certificate file that belongs to a different server, so loading it works and the check
  // of the peer is what fails.
  TrustFile trust_other(other.CertificatePEM());
  struct Case {
    const char* name;
    std::string ca_file;
    std::string want;  // the start of the error
  } cases[] = {
      {"system bundle", "", "Get \""},
      {"another server's certificate", trust_other.Path(), "Get \""},
      {"missing file", "/nonexistent/ca.pem", "http: can't load the certificates in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = server.URL() + "/";
    // A new client for each row, because the certificate file is fixed in the client's settings.
    // The row with the missing file fails while loading it, so its message names no request.
    auto r = Client(ClientOptions{.ca_file = c.ca_file}).Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNetwork));
    EXPECT_TRUE(text::StartsWith(r.error().Message(), c.want)) << r.error().Message();
  }
  // The TLS handshake fails before any HTTP data is sent, so neither the address path nor a header
  // reaches a server that wasn't verified.
  EXPECT_EQ(server.Requests(), 0u);
}

TEST(ClientReuseTest, SocketsAreCloseOnExec) {
  ProxyEnvGuard env({});
  LoopbackHTTPServer server(answerOK());
  Client client;
  Request req;
  req.url = server.URL() + "/";
  ASSERT_TRUE(client.Do(Context::Background(), req));
  // The finished connection and the wake-up pair of its handle stay open in
  // the client; no socket of this process may reach a child.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    // Passes over descriptors that are no longer open and those that aren't sockets, such as the
    // directory the loop itself is reading.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
  }
  // Without a lower bound the test would also pass if the loop had found no sockets and so checked
  // nothing.
  EXPECT_GE(sockets, 3);  // server listener, client connection, wake-up pair
}

// The high-water mark of this process's memory, in MiB.
long peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, hence the division by 1024.
  return u.ru_maxrss / 1024;
}

TEST(ClientLimitsTest, HostilePeersMeetClearErrorsWithBoundedMemory) {
  ProxyEnvGuard env({});
  // Contains no line end, so a stream made of these blocks is one single line however long it
  // runs.
  const std::string line_block(1 << 20, 'a');
  // One filler line is 10 + 1000 + 2 = 1012 bytes, so the head passes kMaxHeadBytes, 1048576,
  // after roughly 1,037 of them.
  const std::string head_block = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  LoopbackHTTPServer server([&](const RawRequest& req, RawConn& conn) {
    if (req.target == "/endless-line") {
      // Gives no length, so the body ends only when the connection closes. What has to stop it is
      // the reader's limit for one line, not a limit for the whole reply.
      return flood(conn,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                   "Connection: close\r\n\r\ndata: ",
                   line_block);
    }
    if (req.target == "/huge-body") {
      return flood(conn, "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n", line_block);
    }
    if (req.target == "/huge-error") {
      return flood(conn, "HTTP/1.1 500 Oops\r\nContent-Length: 536870912\r\n\r\n{\"error\":\"",
                   line_block);
    }
    if (req.target == "/endless-head") {
      return flood(conn, "HTTP/1.1 200 OK\r\n", head_block);
    }
    return conn.Write(LoopbackHTTPServer::Reply(404, ""));
  });
  Client client;
  // The peak never falls, so the growth from here covers all rows together, and the server's share
  // too, as it runs in this process. The blocks above are already allocated. Keeping a single
  // reply whole would add about 512 MiB, well over the 300 allowed.
  long start = peakRSSMiB();

  struct Case {
    const char* name;
    std::string path;
    bool stream;
    std::string want;  // the error's text after the request; "" for success
  };
  // 67108864 is 64 << 20, the client's default max_reply_bytes; 16777216 is 16 << 20, the reader's
  // limit for a line. The head row looks only for the word "head" in the message.
  const std::vector<Case> cases = {
      {"endless event line", "/endless-line", true, "sse: line longer than 16777216 bytes"},
      {"huge body", "/huge-body", false, "reply larger than 67108864 bytes"},
      {"endless head", "/endless-head", false, "head"},
      {"huge error body", "/huge-error", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = server.URL() + c.path;
    if (c.stream) {
      auto resp = client.Send(Context::Background(), req);
      ASSERT_TRUE(resp) << resp.error().Message();
      SSEReader reader(*resp);
      auto ev = reader.Next();
      ASSERT_FALSE(ev);
      EXPECT_TRUE(ev.error().Is(kTooLarge));
      // The reader's own error, compared in full: unlike the errors of Do below, it doesn't start
      // with the method and address.
      EXPECT_EQ(ev.error().Message(), c.want);
      continue;
    }
    auto r = client.Do(Context::Background(), req);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status_code, 500);
      // An error reply over the limit is cut short and still counts as a success, so the caller
      // can see the status. Here the 10 bytes of {"error":" and 1,048,566 letters make up the 1
      // MiB that is kept.
      EXPECT_EQ(r->body.size(), kErrorBodyKeptBytes);
      EXPECT_TRUE(text::StartsWith(r->body, "{\"error\":\"aaa"));
      continue;
    }
    ASSERT_FALSE(r);
    // The client stops these transfers by itself, and that must not look like a cancel by the
    // caller.
    EXPECT_FALSE(r.error().Is(kCanceled));
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_TRUE(text::StartsWith(r.error().Message(), "Get \"" + req.url + "\": "))
        << r.error().Message();
  }
  // Each peer offered 512 MiB; what was kept stays within the limits.
  EXPECT_LT(peakRSSMiB() - start, 300) << "peak " << peakRSSMiB() << " MiB";

  // The client still works.
  Request req;
  req.url = server.URL() + "/fine";
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  // The handler has no case for /fine and answers with its final 404. Do returns that as an
  // ordinary reply, since only a failed exchange is an error.
  EXPECT_EQ(r->status_code, 404);
}

TEST(ClientLimitsTest, RedirectsStopAtTheTenth) {
  ProxyEnvGuard env({});
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  LoopbackHTTPServer server([](const RawRequest& req, RawConn& conn) {
    // Skips the five characters of "/hop/", so "/hop/10" gives 10.
    int n = std::stoi(req.target.substr(5));
    if (n == 0) return conn.Write(LoopbackHTTPServer::Reply(200, "landed", "text/plain"));
    return conn.Write(
        LoopbackHTTPServer::Reply(302, "", "", {{"Location", fmt::format("/hop/{}", n - 1)}}));
  });
  struct Case {
    int redirects;
    bool lands;
  } cases[] = {{1, true}, {9, true}, {10, false}, {30, false}};
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    // The server counts over all rows, so each row compares the difference.
    size_t before = server.Requests();
    Request req;
    req.url = fmt::format("{}/hop/{}", server.URL(), c.redirects);
    auto r = client.Do(Context::Background(), req);
    if (c.lands) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "landed");
      // Landing after n redirects takes n + 1 requests: from /hop/9 they go to 9, 8 and so on down
      // to 0, ten in all.
      EXPECT_EQ(server.Requests() - before, static_cast<size_t>(c.redirects + 1));
    } else {
      ASSERT_FALSE(r);
      // Named by the address whose reply was the tenth redirect.
      EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}/hop/{}\": stopped after 10 redirects",
                                                 server.URL(), c.redirects - 9));
      // From /hop/10 the requests run down to /hop/1, whose reply is the tenth redirect and isn't
      // followed, so /hop/0 is never asked. From /hop/30 they stop at /hop/21 in the same way,
      // which is why the message names the start minus 9.
      EXPECT_EQ(server.Requests() - before, 10u);
    }
  }
}

}  // namespace
}  // namespace vantrel::platform::http
