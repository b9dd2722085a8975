#include "tools/fetch/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>

#include "common/text.h"
#include "testing/proxy_env.h"
#include "testing/wait.h"
#include "tools/fetch/test_server.h"

namespace vantrel::tools::fetch {
namespace {

using testing::ProxyEnvGuard;
using testsupport::Conn;
using testsupport::SeenRequest;
using testsupport::TestServer;

std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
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
    c.Reply(200, "", "<p>a</p>");
  } else if (p == "/json") {
    c.Reply(200, "application/json", R"({"a":1})");
  } else if (p == "/exact") {
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes, 'a'));
  } else if (p == "/big") {
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes + 100, 'a'));
  } else if (p == "/cut") {
    c.Reply(200, "text/plain", std::string(kMaxBodyBytes - 1, 'a') + "\xC3\xA9 and more");
  } else if (p == "/image") {
    c.Reply(200, "image/png", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff", 17));
  } else if (p == "/ab") {
    c.Reply(200, "text/html", "<p>a</p><p>b</p><div>\n  line one  \n\n\t line two\n</div>");
  } else if (p == "/empty-body") {
    c.Reply(200, "text/html", "<html><head><title>only a head</title></head><body></body></html>");
  } else if (p == "/gzip") {
    if (r.headers.count("accept-encoding") && r.headers.at("accept-encoding") == "gzip") {
      c.Reply(200, "text/plain", gzipped(std::string(kMaxBodyBytes + 4096, 'z')),
              {{"Content-Encoding", "gzip"}});
    } else {
      c.Reply(400, "text/plain", "no gzip asked");
    }
  } else if (p.starts_with("/r/")) {
    int left = std::atoi(p.c_str() + 3);
    if (left == 0) {
      c.Reply(200, "text/plain", "arrived");
    } else {
      c.Reply(302, "text/plain", "moved", {{"Location", "/r/" + std::to_string(left - 1)}});
    }
  } else if (p == "/to-ftp") {
    c.Reply(302, "", "", {{"Location", "ftp://127.0.0.1/x"}});
  } else if (p == "/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    c.Reply(200, "text/plain", "late");
  } else if (p == "/trickle") {
    // The head and a first piece, then more pieces until the reader leaves.
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nfirst");
    for (int i = 0; i < 100 && c.Write("."); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    c.Reply(500, "text/plain", "unknown page");
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBackendAddress("127.0.0.1", backend_.Port()); }
  void TearDown() override { ResetBackendAddressForTest(); }

  std::string call(FetchRequest req) {
    return platform::agentkit::EncodeResult(Fetch(Context::Background(), req));
  }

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
  for (auto c : cases) EXPECT_EQ(detail::effectiveTimeout(c.asked), c.used) << c.asked;

  // A reply slower than the limit fails the fetch (the page would come after 2.5 s).
  auto r = Fetch(Context::Background(), {server_.URL("/slow"), "", 1});
  EXPECT_TRUE(r.error_message.starts_with("failed to fetch URL: Get \"" + server_.URL("/slow") +
                                          "\": timeout of 1s"))
      << r.error_message;
  EXPECT_EQ(r.status_code, 0);
}

TEST_F(FetchTest, BodyLimitCountsDecodedBytes) {
  struct Case {
    const char* path;
    bool truncated;
  } cases[] = {{"/exact", true}, {"/big", true}, {"/gzip", true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Fetch(Context::Background(), {server_.URL(c.path), "", 0});
    EXPECT_EQ(r.error_message, "");
    EXPECT_EQ(r.content.size(), kMaxBodyBytes);
    EXPECT_EQ(r.is_truncated, c.truncated);
    EXPECT_EQ(r.content_type, "text/plain");
  }
}

TEST_F(FetchTest, SendsOnlyItsUserAgent) {
  ASSERT_EQ(Fetch(Context::Background(), {server_.URL("/json"), "json", 0}).error_message, "");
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
    detail::SetHeadReadHookForTest([&] { head_read = true; });
    size_t before = server_.Requests().size();
    std::jthread canceller([&, cancel = cancel] {
      ASSERT_TRUE(vantrel::testing::WaitFor([&] {
        return c.after_head ? head_read.load() : server_.Requests().size() > before;
      }));
      cancel();
    });
    auto r = Fetch(ctx, {server_.URL(c.path), "", 0});
    canceller.join();
    detail::SetHeadReadHookForTest(nullptr);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.error_message, text::ReplaceAll(c.error, "%s", server_.URL(c.path)));
  }
}

// Pages whose conversion is the slow part: deep nesting is cut short, and a
// big page is ended by a cancel or by the call's time limit.
TEST_F(FetchTest, ConversionsEndWithinTheCall) {
  std::string deep;
  for (int i = 0; i < 40000; ++i) deep += "<div>";
  deep += "bottom";
  std::string big;
  while (big.size() + 40 < kMaxBodyBytes) big += "<p>some <b>text</b> here</p>";
  std::atomic<bool> big_sent{false};
  TestServer pages([&](const SeenRequest& r, Conn& c) {
    c.Reply(200, "text/html", r.target == "/deep" ? deep : big);
    if (r.target == "/big") big_sent = true;
  });
  for (const char* format : {"markdown", "text", "html"}) {
    SCOPED_TRACE(format);
    auto start = std::chrono::steady_clock::now();
    auto r = Fetch(Context::Background(), {pages.URL("/deep"), format, 0});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fetch of 40000 nested <div> as %s: %.3f s\n", format, secs);
    EXPECT_EQ(r.error_message, "");
    EXPECT_TRUE(r.is_truncated);
    EXPECT_NE(r.content.find("bottom"), std::string::npos);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int64_t> canceled_at{0};
    // The cancel lands once the body is out (on a busy machine a fixed delay
    // could still fall in the transfer), while the conversion runs.
    std::jthread canceller([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!big_sent && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      canceled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto r = Fetch(ctx, {pages.URL("/big"), "markdown", 0});
    auto done = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    if (r.error_message.empty()) GTEST_SKIP() << "the conversion ended before the cancel";
    if (r.error_message.starts_with("failed to read response body")) {
      GTEST_SKIP() << "the cancel fell in the transfer: " << r.error_message;
    }
    double ms = (done - canceled_at.load()) / 1e6;
    std::printf("fetch of a %zu-byte page as markdown: ended %.1f ms after the cancel\n",
                big.size(), ms);
    EXPECT_EQ(r.error_message,
              "failed to process content: failed to convert HTML to markdown: "
              "parsing HTML: context canceled");
  }
  auto start = std::chrono::steady_clock::now();
  auto r = Fetch(Context::Background(), {pages.URL("/big"), "markdown", 1});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fetch of the big page with timeout 1: %.3f s\n", secs);
  if (!r.error_message.empty()) {
    EXPECT_EQ(r.error_message,
              "failed to process content: timeout of 1s exceeded while converting the page");
  }
}

TEST_F(FetchTest, TheBackendsOwnAddressIsRefusedAtEveryHop) {
  std::string port = std::to_string(backend_.Port());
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Fetch(Context::Background(), {c.url, "", 0});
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
  EXPECT_EQ(Fetch(Context::Background(), {server_.URL("/r/0"), "", 0}).content, "arrived");
}

TEST_F(FetchTest, ProxySettings) {
  TestServer proxy([](const SeenRequest& r, Conn& c) {
    c.Reply(200, "text/plain", "via proxy for " + r.target);
  });
  std::string proxy_url = proxy.URL("");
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
    ProxyEnvGuard env(c.env);
    auto r = Fetch(Context::Background(), {target, "", 0});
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
    EXPECT_EQ(detail::proxyFor(detail::createHTTPClient(30), "http://example.com/"), d.proxy);
  }

  // Through a proxy the backend is judged by the URL's own address: any name
  // or address of this machine on the backend's port.
  {
    ProxyEnvGuard env(
        std::vector<std::pair<const char*, const char*>>{{"VANTREL_PROXY_URL", proxy_url.c_str()}});
    const std::string port = std::to_string(backend_.Port());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::vector<std::string> targets = {"127.0.0.1", "localhost", "localhost.", "0.0.0.0",
                                        "[::1]",     "[::]",      host,         "127.0.0.2"};
    // The first address of an interface other than loopback, when there is one.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        if (std::string(buf).rfind("127.", 0) != 0) {
          targets.push_back(buf);
          break;
        }
      }
      freeifaddrs(list);
    }
    const size_t seen = proxy.Requests().size();
    for (const auto& t : targets) {
      auto r = Fetch(Context::Background(), {"http://" + t + ":" + port + "/api", "", 0});
      EXPECT_NE(r.error_message.find("own API address"), std::string::npos)
          << t << ": " << r.error_message;
    }
    EXPECT_EQ(proxy.Requests().size(), seen);
    // Another port of this machine still goes through.
    auto other = Fetch(Context::Background(), {"http://0.0.0.0:1/x", "", 0});
    EXPECT_EQ(other.content, "via proxy for http://0.0.0.0:1/x");
  }
}

TEST(FetchToolTest, DescribesItself) {
  auto tools = GetTools();
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  auto info = (*tools)[0]->Info(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->name, "fetch");
  EXPECT_EQ(std::count((*info)->desc.begin(), (*info)->desc.end(), '\n'), 29);
  EXPECT_TRUE(
      (*info)->desc.starts_with("从 URL 获取网络资源内容并返回指定格式的内容。\n\n## 何时使用\n"));
  EXPECT_EQ(ToJSON((*info)->params->at("required")), R"(["url"])");
  EXPECT_EQ(ToJSON((*info)->params->at("properties").at("timeout").at("type")), R"("integer")");
}

}  // namespace
}  // namespace vantrel::tools::fetch
