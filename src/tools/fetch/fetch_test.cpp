/*
 * Runs the fetch tool against small HTTP servers on loopback and checks the replies, the error
 * texts and which requests really arrived. The fixture registers one server as the program's own
 * API and serves the test pages from another. Since loopback targets need approval, most tests go
 * through fetchApproved, which grants it beforehand. The approval test uses ToolCall instead,
 * which repeats a call with an answer and the state kept from the run before. The backend address,
 * the hooks and the proxy environment outlive a single call, so each test has to put back what it
 * sets.
 */
#include "tools/fetch/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>

#include "common/text.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/scope.h"
#include "testing/proxy_env.h"
#include "testing/wait.h"
#include "tools/approval/approval.h"
#include "tools/fetch/test_server.h"

namespace vantrel::tools::fetch {
namespace {

using testing::ProxyEnvGuard;
using testsupport::Conn;
using testsupport::SeenRequest;
using testsupport::TestServer;

// Compresses in one deflate call. Z_FINISH can complete in a single pass because the output buffer
// is sized for the worst case up front, and total_out then gives the length to keep.
std::string gzipped(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own, which is what Content-Encoding: gzip promises.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for zlib's 6 bytes of wrapping, while gzip's take 18, so the extra 64
  // bytes cover the difference.
  std::string out(compressBound(data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The pages of the test site.
void site(const SeenRequest& r, Conn& c) {
  // Targets are compared whole, except for the /r/ prefix. A mistyped path gets the 500 at the
  // end, so it shows up as a failed fetch and not as an empty page.
  const std::string& p = r.target;
  if (p == "/page") {
    c.Reply(200, "text/html; charset=utf-8",
            "<html><head><title>T</title><style>p{}</style></head><body><h1>Hi</h1>"
            "<script>var x=1;</script><p>one &amp; <b>two</b></p></body></html>");
  } else if (p == "/404") {
    c.Reply(404, "text/plain", "nope");
  } else if (p == "/201") {
    c.Reply(201, "text/plain", "made");
  } else if (p == "/204") {
    c.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  } else if (p == "/no-type") {
    // This body is HTML but is not announced as such. The expected results show it handled as
    // plain text: the tags stay in, and markdown only puts a fence around it.
    c.Reply(200, "", "<p>a</p>");
  } else if (p == "/json") {
    c.Reply(200, "application/json", R"({"a":1})");
  } else if (p == "/exact") {
    // Exactly the limit, with no byte beyond it. The body limit test expects even this page to be
    // reported as truncated.
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes, 'a'));
  } else if (p == "/big") {
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes + 100, 'a'));
  } else if (p == "/cut") {
    // The two-byte character starts at the last byte within the limit, so the cut keeps C3 and
    // drops A9. What is left is not valid UTF-8.
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes - 1, 'a') + "\xC3\xA9 and more");
  } else if (p == "/image") {
    // The length is given because the data holds zero bytes: built from the bare literal, the
    // string would end after the 8 bytes before the first zero instead of holding all 17.
    c.Reply(200, "image/png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff", 17));
  } else if (p == "/ab") {
    // No white space stands between the two paragraphs, so their text joins to "ab". The div
    // supplies the padded and blank lines that the text format has to trim and drop.
    c.Reply(200, "text/html", "<p>a</p><p>b</p><div>\n  line one  \n\n\t line two\n</div>");
  } else if (p == "/empty-body") {
    c.Reply(200, "text/html", "<html><head><title>only a head</title></head><body></body></html>");
  } else if (p == "/gzip") {
    // The 4096 bytes beyond the limit exist only after decoding, since a run of one letter
    // compresses to a small fraction. A limit counted on the bytes received would not trigger
    // here.
    if (r.headers.count("accept-encoding") && r.headers.at("accept-encoding") == "gzip") {
      c.Reply(200, "text/plain", gzipped(std::string(kMaxBodyBytes + 4096, 'z')),
              {{"Content-Encoding", "gzip"}});
    } else {
      c.Reply(400, "text/plain", "no gzip asked");
    }
  } else if (p.starts_with("/r/")) {
    // Skips the three characters of "/r/". Each reply counts down by one, so /r/10 takes ten
    // redirects to reach /r/0. From /r/11 the tenth redirect leads to /r/1, whose own redirect is
    // one too many, and that is why the expected error names /r/1.
    int left = std::atoi(p.c_str() + 3);
    if (left == 0) {
      c.Reply(200, "text/plain", "arrived");
    } else {
      c.Reply(302, "text/plain", "moved", {{"Location", "/r/" + std::to_string(left - 1)}});
    }
  } else if (p == "/to-ftp") {
    c.Reply(302, "", "", {{"Location", "ftp://127.0.0.1/x"}});
  } else if (p == "/slow") {
    // Must stay well above the 1 second limit used by the timeout test, and long enough for the
    // cancellation test to act while the head is still awaited.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    c.Reply(200, "text/plain", "late");
  } else if (p == "/trickle") {
    // The head and a first piece, then more pieces until the reader leaves.
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nfirst");
    // Sends at most 5 + 100 bytes of the 100000 announced, so the reader is still waiting for more
    // when the cancel comes. A failed write ends the loop early once the client has gone;
    // otherwise it runs for about 5 seconds.
    for (int i = 0; i < 100 && c.Write("."); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    c.Reply(500, "text/plain", "unknown page");
  }
}

// The test servers all listen on loopback: a context whose user has allowed
// every local fetch.
FetchResponse fetchApproved(const Context& base, const FetchRequest& req) {
  // A new registry for each call keeps one call's approvals from reaching the next.
  auto reg = approval::NewRegistry();
  reg->get(approval::kKindFetch)->setApproveAll();
  auto r = Fetch(approval::WithRegistry(base, reg), req);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // Fetch fails only when it wants to ask the user, which must not happen here. The expectation
  // above records it, and the empty response lets the test go on without reading a missing value.
  return r ? *r : FetchResponse{};
}
FetchResponse fetchApproved(const FetchRequest& req) {
  return fetchApproved(Context::Background(), req);
}

// The servers are members, so they are constructed before SetUp runs and the backend's port is
// known by then. Tests reach the site through server_; a request seen by backend_ means that the
// refusal of the program's own address failed.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBackendAddress("127.0.0.1", backend_.Port()); }
  // The address is kept outside the fixture. Left in place, it would make later tests refuse a
  // port that may by then belong to another server.
  void TearDown() override { ResetBackendAddressForTest(); }

  std::string call(FetchRequest req) {
    return platform::agentkit::EncodeResult(fetchApproved(req));
  }

  // Declared first so that it is constructed before the servers and destroyed after them.
  ProxyEnvGuard env_{{}};
  TestServer server_{site};
  TestServer backend_{
      [](const SeenRequest&, Conn& c) { c.Reply(200, "text/plain", "backend API"); }};
};

TEST_F(FetchTest, EdgeCases) {
  const std::string u = server_.URL("");
  struct Case {
    const char* name;
    FetchRequest req;
    std::string want;  // the whole result as the model sees it
  } cases[] = {
      {"empty url", {"", "", 0}, R"({"content":"","error_message":"URL is required"})"},
      {"scheme in capitals",
       {"HTTP://127.0.0.1/", "", 0},
       R"({"content":"","error_message":"URL must start with http:// or https://"})"},
      {"ftp",
       {"ftp://127.0.0.1/x", "", 0},
       R"({"content":"","error_message":"URL must start with http:// or https://"})"},
      {"format in mixed case",
       {u + "/page", "Markdown", 0},
       R"({"content":"# Hi\n\none \u0026 **two**","status_code":200,"content_type":"text/html; charset=utf-8"})"},
      {"format xml",
       {u + "/page", "xml", 0},
       R"({"content":"","error_message":"format must be one of: text, markdown, html, json"})"},
      {"text drops head, script and style",
       {u + "/page", "", 0},
       R"({"content":"Hione \u0026 two","status_code":200,"content_type":"text/html; charset=utf-8"})"},
      {"json leaves html alone",
       {u + "/page", "json", 0},
       R"({"content":"\u003chtml\u003e\u003chead\u003e\u003ctitle\u003eT\u003c/title\u003e\u003cstyle\u003ep{}\u003c/style\u003e\u003c/head\u003e\u003cbody\u003e\u003ch1\u003eHi\u003c/h1\u003e\u003cscript\u003evar x=1;\u003c/script\u003e\u003cp\u003eone \u0026amp; \u003cb\u003etwo\u003c/b\u003e\u003c/p\u003e\u003c/body\u003e\u003c/html\u003e","status_code":200,"content_type":"text/html; charset=utf-8"})"},
      {"html renders the body",
       {u + "/page", "html", 0},
       R"({"content":"\u003chtml\u003e\n\u003cbody\u003e\n\u003ch1\u003eHi\u003c/h1\u003e\u003cscript\u003evar x=1;\u003c/script\u003e\u003cp\u003eone \u0026amp; \u003cb\u003etwo\u003c/b\u003e\u003c/p\u003e\n\u003c/body\u003e\n\u003c/html\u003e","status_code":200,"content_type":"text/html; charset=utf-8"})"},
      {"404",
       {u + "/404", "", 0},
       R"({"content":"","status_code":404,"error_message":"request failed with status code: 404"})"},
      {"201",
       {u + "/201", "", 0},
       R"({"content":"","status_code":201,"error_message":"request failed with status code: 201"})"},
      {"204",
       {u + "/204", "", 0},
       R"({"content":"","status_code":204,"error_message":"request failed with status code: 204"})"},
      {"no content type, text",
       {u + "/no-type", "text", 0},
       R"({"content":"\u003cp\u003ea\u003c/p\u003e","status_code":200})"},
      {"no content type, html",
       {u + "/no-type", "html", 0},
       R"({"content":"\u003cp\u003ea\u003c/p\u003e","status_code":200})"},
      {"no content type, markdown",
       {u + "/no-type", "markdown", 0},
       R"({"content":"```\n\u003cp\u003ea\u003c/p\u003e\n```","status_code":200})"},
      {"json as markdown is fenced",
       {u + "/json", "markdown", 0},
       R"({"content":"```\n{\"a\":1}\n```","status_code":200,"content_type":"application/json"})"},
      {"a cut inside a UTF-8 sequence",
       {u + "/cut", "", 0},
       R"({"content":"","status_code":200,"content_type":"text/plain","error_message":"response content is not valid UTF-8"})"},
      {"an image",
       {u + "/image", "", 0},
       R"({"content":"","status_code":200,"content_type":"image/png","error_message":"response content is not valid UTF-8"})"},
      {"adjacent paragraphs, trimmed lines",
       {u + "/ab", "text", 0},
       R"({"content":"ab\nline one\nline two","status_code":200,"content_type":"text/html"})"},
      {"empty body as html",
       {u + "/empty-body", "html", 0},
       R"({"content":"\u003chtml\u003e\u003chead\u003e\u003ctitle\u003eonly a head\u003c/title\u003e\u003c/head\u003e\u003cbody\u003e\u003c/body\u003e\u003c/html\u003e","status_code":200,"content_type":"text/html"})"},
      {"10 redirects pass",
       {u + "/r/10", "", 0},
       R"({"content":"arrived","status_code":200,"content_type":"text/plain"})"},
      {"11 redirects fail",
       {u + "/r/11", "", 0},
       R"({"content":"","error_message":"failed to fetch URL: Get \"http://127.0.0.1:)" +
           std::to_string(server_.Port()) + R"(/r/1\": stopped after 10 redirects"})"},
      {"redirect to ftp",
       {u + "/to-ftp", "", 0},
       R"({"content":"","error_message":"failed to fetch URL: Get \"http://127.0.0.1:)" +
           std::to_string(server_.Port()) +
           R"(/to-ftp\": unsupported protocol scheme in \"ftp://127.0.0.1/x\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server_.Requests().size();
    EXPECT_EQ(call(c.req), c.want);
    // A URL with the wrong scheme must be turned down on its text alone, so the server's request
    // count may not move.
    if (c.want.find("must start with") != std::string::npos) {
      EXPECT_EQ(server_.Requests().size(), before);
    }
  }
}

TEST_F(FetchTest, TimeoutIsClamped) {
  struct Case {
    int64_t asked;
    int used;
  } cases[] = {{0, 30}, {-1, 30}, {45, 45}, {500, 120}, {120, 120}, {1, 1}};
  // Zero and negative values mean the default, so -1 gives 30. Larger ones are capped, so 500
  // gives 120, and the values between pass unchanged.
  for (auto c : cases) EXPECT_EQ(detail::effectiveTimeout(c.asked), c.used) << c.asked;

  // A reply slower than the limit fails the fetch (the page would come after 2.5 s).
  auto r = fetchApproved({server_.URL("/slow"), "", 1});
  // Only the start of the message is compared; whatever follows the limit is left open.
  EXPECT_TRUE(r.error_message.starts_with("failed to fetch URL: Get \"" + server_.URL("/slow") +
                                          "\": timeout of 1s"))
      << r.error_message;
  // No response head arrived within the limit, so there is no status to report.
  EXPECT_EQ(r.status_code, 0);
}

TEST_F(FetchTest, BodyLimitCountsDecodedBytes) {
  struct Case {
    const char* path;
    bool truncated;
  } cases[] = {{"/exact", true}, {"/big", true}, {"/gzip", true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetchApproved({server_.URL(c.path), "", 0});
    EXPECT_EQ(r.error_message, "");
    // Holds for all three pages, and for /gzip it shows that the content is the decoded text cut
    // at the limit, not the compressed bytes.
    EXPECT_EQ(r.content.size(), kMaxBodyBytes);
    EXPECT_EQ(r.is_truncated, c.truncated);
    EXPECT_EQ(r.content_type, "text/plain");
  }
}

TEST_F(FetchTest, SendsOnlyItsUserAgent) {
  ASSERT_EQ(fetchApproved({server_.URL("/json"), "json", 0}).error_message, "");
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.method, "GET");
  std::map<std::string, std::string> want = {
      {"host", "127.0.0.1:" + std::to_string(server_.Port())},
      {"user-agent", "QUILLET/1.0"},
      {"accept-encoding", "gzip"}};
  EXPECT_EQ(seen.headers, want);
}

TEST_F(FetchTest, CancellationEndsTheCall) {
  // The cancel lands in the phase each case is about: while the body is read
  // (once the head is in), or while the head is awaited (once the server has
  // the request and sits on it).
  struct Case {
    const char* path;
    bool after_head;
    int status;
    const char* error;
  } cases[] = {
      {"/trickle", true, 200, "failed to read response body: context canceled"},
      {"/slow", false, 0, "failed to fetch URL: Get \"%s\": context canceled"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> head_read{false};
    // The hook refers to a local variable of this loop pass, so it must be removed before the pass
    // ends.
    detail::SetHeadReadHookForTest([&] { head_read = true; });
    // Taken before the thread starts; a count read inside the thread could already include the
    // request it waits for.
    size_t before = server_.Requests().size();
    // Waits for an event instead of a fixed time, so the cancel lands in the intended phase on a
    // slow machine too.
    std::jthread canceller([&, cancel = cancel] {
      ASSERT_TRUE(vantrel::testing::WaitFor([&] {
        return c.after_head ? head_read.load() : server_.Requests().size() > before;
      }));
      cancel();
    });
    auto r = fetchApproved(ctx, {server_.URL(c.path), "", 0});
    // The thread uses head_read and before by reference, so it has to finish before they go out of
    // scope.
    canceller.join();
    detail::SetHeadReadHookForTest(nullptr);
    // The status shows the phase: with the head already read the 200 is kept, while a cancel
    // before the head leaves 0.
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.error_message, text::ReplaceAll(c.error, "%s", server_.URL(c.path)));
  }
}

// Pages whose conversion is the slow part: deep nesting is cut short, and a
// big page is ended by a cancel or by the call's time limit.
TEST_F(FetchTest, ConversionsEndWithinTheCall) {
  // 40000 tags of 5 bytes make about 200 KB, far below the body limit. If is_truncated is set for
  // this page, it can only come from the cut in nesting depth.
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "<div>";
  deep += "bottom";
  // Each piece is 28 bytes and the loop stops 40 short of the limit, so this page is as large as
  // possible without being truncated for its size.
  std::string big;
  while (big.size() + 40 < kMaxBodyBytes) big += "<p>some <b>text</b> here</p>";
  // The handler reads deep and big by reference, so the server is declared after them and is
  // destroyed first.
  TestServer pages([&](const SeenRequest& r, Conn& c) {
    c.Reply(200, "text/html", r.target == "/deep" ? deep : big);
  });
  for (const char* format : {"markdown", "text", "html"}) {
    SCOPED_TRACE(format);
    auto start = std::chrono::steady_clock::now();
    auto r = fetchApproved({pages.URL("/deep"), format, 0});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fetch of 40000 nested <div> as %s: %.3f s\n", format, secs);
    EXPECT_EQ(r.error_message, "");
    EXPECT_TRUE(r.is_truncated);
    // Cutting the nesting must not lose the text inside: the innermost word still has to appear in
    // each format.
    EXPECT_NE(r.content.find("bottom"), std::string::npos);
  }
  {
    // The cancel lands once the body is read, right as the conversion starts:
    // the conversion must notice it and end the call.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The hook runs on the fetching thread just before the conversion, so the context has already
    // ended when parsing begins, whatever the timing.
    detail::SetConversionHookForTest([cancel = cancel] { cancel(); });
    auto r = fetchApproved(ctx, {pages.URL("/big"), "markdown", 0});
    detail::SetConversionHookForTest(nullptr);
    EXPECT_EQ(r.error_message,
              "failed to process content: failed to convert HTML to markdown: "
              "parsing HTML: context canceled");
  }
  auto start = std::chrono::steady_clock::now();
  auto r = fetchApproved({pages.URL("/big"), "markdown", 1});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fetch of the big page with timeout 1: %.3f s\n", secs);
  // A fast machine may finish within the second, so success is accepted too. If the call does
  // fail, it must be in the conversion and not while the page was being read.
  if (!r.error_message.empty()) {
    EXPECT_EQ(r.error_message,
              "failed to process content: timeout of 1s exceeded while converting the page");
  }
}

TEST_F(FetchTest, TheBackendsOwnAddressIsRefusedAtEveryHop) {
  std::string port = std::to_string(backend_.Port());
  // /start leads to /hop on the same server, and /hop leads to the backend, so the refused address
  // first appears at the second redirect.
  TestServer hopper([&](const SeenRequest& r, Conn& c) {
    if (r.target == "/hop") {
      c.Reply(302, "", "", {{"Location", "http://localhost:" + port + "/api/vantrel/config"}});
    } else {
      c.Reply(302, "", "", {{"Location", "/hop"}});
    }
  });
  struct Case {
    std::string url;
    std::string refused_url;
  } cases[] = {
      {backend_.URL("/api"), backend_.URL("/api")},
      {"http://localhost:" + port + "/api", "http://localhost:" + port + "/api"},
      // Two hops on another server first, then the backend by name.
      {hopper.URL("/start"), "http://localhost:" + port + "/api/vantrel/config"},
  };
  // These calls run with every local fetch approved, so the test also shows that an approval does
  // not lift the refusal of the program's own address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = fetchApproved({c.url, "", 0});
    EXPECT_TRUE(r.error_message.starts_with("failed to fetch URL: Get " +
                                            text::Quote(c.refused_url) + ": refusing "))
        << r.error_message;
    EXPECT_NE(r.error_message.find(":" + port + ": it is this program's own API address"),
              std::string::npos)
        << r.error_message;
    EXPECT_EQ(r.content, "");
  }
  // Not a byte of a request reached it.
  EXPECT_TRUE(backend_.Requests().empty());
  // Another loopback server stays reachable.
  EXPECT_EQ(fetchApproved({server_.URL("/r/0"), "", 0}).content, "arrived");
}

TEST_F(FetchTest, ProxySettings) {
  // A client sends the full URL in the request line when it talks to an HTTP proxy, so echoing the
  // target proves both the route and the address asked for.
  TestServer proxy([](const SeenRequest& r, Conn& c) {
    c.Reply(200, "text/plain", "via proxy for " + r.target);
  });
  std::string proxy_url = proxy.URL("");
  // Nothing is expected to listen on port 1, so a request sent through this proxy would fail. A
  // page that arrives shows that the proxy was passed over.
  std::string dead = "http://127.0.0.1:1";
  std::string target = server_.URL("/r/0");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string content;
  } cases[] = {
      {"parsable: everything goes through it, loopback too",
       {{"VANTREL_PROXY_URL", proxy_url.c_str()}},
       "via proxy for " + target},
      {"unparsable: no proxy at all",
       {{"VANTREL_PROXY_URL", "http://[::1"},
        {"HTTP_PROXY", dead.c_str()},
        {"http_proxy", dead.c_str()}},
       "arrived"},
      {"unset: the standard variables, which skip loopback",
       {{"HTTP_PROXY", dead.c_str()}},
       "arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case only, so the settings of one case do not mix with the next.
    ProxyEnvGuard env(c.env);
    auto r = fetchApproved({target, "", 0});
    EXPECT_EQ(r.error_message, "");
    EXPECT_EQ(r.content, c.content);
  }

  // What each setting means for a host the standard variables do cover.
  struct Decision {
    std::vector<std::pair<const char*, const char*>> env;
    const char* proxy;
  } decisions[] = {
      {{{"HTTP_PROXY", "http://std:1"}}, "http://std:1"},
      {{{"HTTP_PROXY", "http://std:1"}, {"VANTREL_PROXY_URL", "not a url"}}, ""},
      {{{"HTTP_PROXY", "http://std:1"}, {"VANTREL_PROXY_URL", "http://own:2"}}, "http://own:2"},
      {{{"HTTP_PROXY", "http://std:1"}, {"NO_PROXY", "example.com"}}, ""},
  };
  for (const auto& d : decisions) {
    ProxyEnvGuard env(d.env);
    // Only asks which proxy would be chosen. No request is sent, so the hosts named in these cases
    // need not exist.
    EXPECT_EQ(detail::proxyFor(detail::createHTTPClient(30), "http://example.com/"), d.proxy);
  }

  // Through a proxy the backend is judged by the URL's own address: any name
  // or address of this machine on the backend's port.
  {
    ProxyEnvGuard env(
        std::vector<std::pair<const char*, const char*>>{{"VANTREL_PROXY_URL", proxy_url.c_str()}});
    const std::string port = std::to_string(backend_.Port());
    // The buffer is zeroed and one byte is held back, because gethostname need not terminate a
    // name it had to shorten.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::vector<std::string> targets = {"127.0.0.1", "localhost", "localhost.", "0.0.0.0",
                                        "[::1]",     "[::]",      host,         "127.0.0.2"};
    // The first address of an interface other than loopback, when there is one.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        // rfind with position 0 is a prefix test: it passes over the 127.x addresses, which the
        // list above already covers.
        if (std::string(buf).rfind("127.", 0) != 0) {
          targets.push_back(buf);
          break;
        }
      }
      freeifaddrs(list);
    }
    // The count must stay the same over all targets: the refusal has to come before anything is
    // handed to the proxy.
    const size_t seen = proxy.Requests().size();
    for (const auto& t : targets) {
      auto r = fetchApproved({"http://" + t + ":" + port + "/api", "", 0});
      EXPECT_NE(r.error_message.find("own API address"), std::string::npos)
          << t << ": " << r.error_message;
    }
    EXPECT_EQ(proxy.Requests().size(), seen);
    // Another port of this machine still goes through.
    auto other = fetchApproved({"http://0.0.0.0:1/x", "", 0});
    // The same unspecified address is let through on port 1, so it is the address together with
    // the port that counts as the backend.
    EXPECT_EQ(other.content, "via proxy for http://0.0.0.0:1/x");
  }
}

// One tool call as the run drives it: the first run, then re-runs with the
// user's answer and the state its interrupt kept.
class ToolCall {
 public:
  // The registry stays in the context for all runs of this object, so an approval remembered in
  // one run still holds in the next.
  explicit ToolCall(std::shared_ptr<approval::Registry> reg)
      : ctx_(approval::WithRegistry(Context::Background(), std::move(reg))) {}
  // Each run gets a fresh scope. Without an answer it looks like a new call; with one it looks
  // like a resumed call, carrying the answer and the state saved by the last interrupt.
  Result<FetchResponse> run(const FetchRequest& req, std::optional<int> answer = std::nullopt) {
    namespace ak = platform::agentkit;
    auto scope = std::make_shared<ak::detail::ToolCallScope>();
    if (answer) {
      scope->was_interrupted = true;
      scope->point_id = "p";
      // The saved state lets the call recall addresses allowed earlier. A redirect needs it,
      // because every run starts again from the first URL and the new answer settles only the
      // latest question.
      if (last_ && last_->has_state) {
        scope->has_state = true;
        scope->state = last_->state;
      }
      // The key must equal point_id above, as that is how the answer is matched to the interrupted
      // call.
      scope->targets =
          std::make_shared<ak::ResumeTargets>(ak::ResumeTargets{{"p", ak::AnyValue::Of(*answer)}});
    }
    auto r = Fetch(ctx_.WithValue(ak::detail::kToolCallScopeKey, scope), req);
    std::lock_guard lock(scope->mu);
    // Kept for two uses: the state feeds the next resumed run, and question() reads the text shown
    // to the user.
    last_ = scope->signal;
    return r;
  }
  std::string question() const { return last_ ? last_->info.Text() : ""; }

 private:
  Context ctx_;
  std::optional<platform::agentkit::detail::InterruptSignal> last_;
};

// Loopback, link-local and metadata addresses, a name that resolves to
// loopback, and a redirect to each: the user is asked (once per address of
// the call), a denial sends nothing there, an approval goes through.
TEST_F(FetchTest, LocalAddressesNeedTheUsersApproval) {
  TestServer v6(site, true);
  TestServer proxy([](const SeenRequest& r, Conn& c) {
    c.Reply(200, "text/plain", "via proxy for " + r.target);
  });
  const std::string port = std::to_string(server_.Port());
  // Filled after the server has started, which works because the handler looks the entry up only
  // when a request comes in.
  std::vector<std::string> hops;
  TestServer hopper([&](const SeenRequest& r, Conn& c) {
    // The target is a slash and an index, so "/1" redirects to hops[1].
    c.Reply(302, "", "", {{"Location", hops.at(std::stoi(r.target.substr(1)))}});
  });
  // Returns a counter that reads the server's log each time it is called, so comparing two calls
  // shows whether a request arrived between them.
  auto hitsOn = [](const TestServer& s, std::string what) {
    return [&s, what] {
      size_t n = 0;
      for (const auto& r : s.Requests()) n += r.target.find(what) != std::string::npos;
      return n;
    };
  };
  const std::string meta = "http://169.254.169.254/latest/meta-data/";
  struct Case {
    std::string name;
    std::string url;
    std::string asked;  // the address the last question names
    std::function<size_t()> hits;
    std::string content;
    bool via_proxy = false;
  };
  std::vector<Case> cases = {
      {"another port", server_.URL("/r/0"), "127.0.0.1（回环地址）", hitsOn(server_, "/r/0"),
       "arrived"},
      {"name of loopback", "http://localhost:" + port + "/r/0", "（回环地址）",
       hitsOn(server_, "/r/0"), "arrived"},
      {"metadata through a proxy", meta, "169.254.169.254（云元数据地址）",
       hitsOn(proxy, "169.254"), "via proxy for " + meta, true},
  };
  // Port 0 means that the IPv6 server is not available on this machine, and its cases are then
  // left out.
  if (v6.Port() != 0) {
    cases.push_back(
        {"ipv6 loopback", v6.URL("/r/0"), "[::1]（回环地址）", hitsOn(v6, "/r/0"), "arrived"});
  }
  // The count is fixed before the loop because the body appends to the same vector; testing
  // against the current size would make redirects to redirects without end.
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    // With the proxy set, a request for the redirecting server would go to the proxy too and be
    // answered there, so no redirect would take place.
    if (cases[i].via_proxy) continue;
    hops.push_back(cases[i].url);
    // A copy, not a reference, since push_back may move the elements.
    Case c = cases[i];
    c.name = "redirect to " + c.name;
    c.url = hopper.URL("/" + std::to_string(hops.size() - 1));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxyEnvGuard> env;
    if (c.via_proxy) {
      env.emplace(std::vector<std::pair<const char*, const char*>>{
          {"VANTREL_PROXY_URL", proxy.URL("").c_str()}});
    }
    const bool redirect = c.name.starts_with("redirect");
    // 0 rejects the fetch and 1 allows it.
    for (int answer : {0, 1}) {
      SCOPED_TRACE(answer);
      const size_t before = c.hits();
      // A new registry for each answer, so that nothing allowed in an earlier pass can suppress
      // the question.
      ToolCall call(approval::NewRegistry());
      auto r = call.run({c.url, "", 0});
      ASSERT_FALSE(r.has_value());
      ASSERT_TRUE(platform::agentkit::IsInterruptSignal(r.error())) << r.error().Message();
      if (redirect) {
        EXPECT_NE(call.question().find("127.0.0.1（回环地址）"), std::string::npos);
        r = call.run({c.url, "", 0}, 1);  // the first hop allowed
        ASSERT_FALSE(r.has_value());
      }
      EXPECT_TRUE(call.question().starts_with("需要审批: 抓取本机或内网地址\n  URL: "))
          << call.question();
      EXPECT_NE(call.question().find(c.asked), std::string::npos) << call.question();
      // Asking must come before sending: no request may have reached the target while the question
      // is open.
      EXPECT_EQ(c.hits(), before);
      r = call.run({c.url, "", 0}, answer);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      if (answer == 0) {
        EXPECT_NE(r->error_message.find("needs the user's approval: user rejected the operation"),
                  std::string::npos)
            << r->error_message;
        EXPECT_EQ(c.hits(), before);
      } else {
        EXPECT_EQ(r->error_message, "");
        EXPECT_EQ(r->content, c.content);
        // Exactly one more request: the earlier runs stopped before the target, so only the
        // approved run gets there.
        EXPECT_EQ(c.hits(), before + 1);
      }
    }
  }

  // Direct to the metadata address: asked, and nothing is sent on a denial.
  ToolCall direct(approval::NewRegistry());
  ASSERT_FALSE(direct.run({meta, "", 2}).has_value());
  EXPECT_NE(direct.question().find("169.254.169.254（云元数据地址）"), std::string::npos);
  // The rejected call returns a normal result with the reason in error_message. Its status of 0
  // shows that no response was received from the address.
  auto denied = direct.run({meta, "", 2}, 0);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->status_code, 0);
  EXPECT_NE(denied->error_message.find("refusing 169.254.169.254:80: a 云元数据地址 needs"),
            std::string::npos)
      << denied->error_message;

  // An unattended run has no one to ask: refused at once, nothing sent.
  const size_t before = server_.Requests().size();
  auto unattended =
      Fetch(approval::WithRegistry(Context::Background(), approval::NewAutoApproveRegistry()),
            {server_.URL("/r/0"), "", 0});
  // With no one to ask, the call must not end in an interrupt, so the refusal comes back as a
  // result with an error text.
  ASSERT_TRUE(unattended.has_value());
  EXPECT_EQ(unattended->error_message,
            "failed to fetch URL: Get " + text::Quote(server_.URL("/r/0")) +
                ": refusing 127.0.0.1:" + port +
                ": a 回环地址 needs the user's approval, and this run has no one to ask");
  EXPECT_EQ(server_.Requests().size(), before);

  // Decision 2 remembers the address for the run; the same host elsewhere asks.
  ToolCall remember(approval::NewRegistry());
  ASSERT_FALSE(remember.run({server_.URL("/r/0"), "", 0}).has_value());
  ASSERT_EQ(remember.run({server_.URL("/r/0"), "", 0}, 2)->content, "arrived");
  // No answer is given, so this run has no saved state and the permission must come from the
  // registry. /r/1 redirects to /r/0 on the same address and port, so both hops are covered.
  EXPECT_EQ(remember.run({server_.URL("/r/1"), "", 0})->content, "arrived");
  // Uses another loopback address when there is no IPv6 server. Nothing needs to listen there, as
  // the question comes before the request.
  EXPECT_FALSE(
      remember.run({v6.Port() ? v6.URL("/r/0") : "http://127.0.0.2:1/", "", 0}).has_value());
}

TEST(FetchToolTest, DescribesItself) {
  auto tools = GetTools();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  auto info = (*tools)[0]->Info(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->name, "fetch");
  // 29 line breaks pin the length of the description, so an added or lost line in the text for the
  // model fails here.
  EXPECT_EQ(std::count((*info)->desc.begin(), (*info)->desc.end(), '\n'), 29);
  EXPECT_TRUE(
      (*info)->desc.starts_with("从 URL 获取网络资源内容并返回指定格式的内容。\n\n## 何时使用\n"));
  // Only url is required; format and timeout are declared with kOmitEmpty and may be left out.
  EXPECT_EQ(ToJSON((*info)->params->at("required")), R"(["url"])");
  EXPECT_EQ(ToJSON((*info)->params->at("properties").at("timeout").at("type")), R"("integer")");
}

}  // namespace
}  // namespace vantrel::tools::fetch
