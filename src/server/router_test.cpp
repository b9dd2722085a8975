/*
 * Checks the composed router from three sides. The first test sends raw requests over a loopback
 * socket and counts what the server reads, the second asks the engine for the body rule of chosen
 * routes, and the third compares the registered routes with a text file. Only the first one opens
 * a socket; the others inspect an engine that never listens.
 */
#include "server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>

#include "common/fs.h"
#include "server/engine/server.h"

namespace vantrel::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

// The access filters decide on the request head: a refused request's large
// body is never read (counted on the server side).
TEST(RouterHead, RefusedRequestsLeaveTheirBodiesUnread) {
  engine::SetReleaseMode(true);
  api::AccessOptions access;
  access.port = 8215;  // what the Host header must name; the socket's port differs
  auto e = NewEngine(/*login_enabled=*/true, access);
  // The handler answers 200 with "read", so a request that slips past the filters shows up as a
  // wrong status.
  e->POST("/api/vantrel/echo", [](engine::Ctx& c) { c.String(200, "text/plain", "read"); });
  engine::Server srv(e);
  // Port 0 lets the system pick a free port; srv.Port() reports it for the connect below.
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
  srv.Serve();

  const uint64_t k95MB = 95ull << 20;
  // host and extra are pasted into the request head as they stand, so a non-empty extra must bring
  // its own line ending. declared is just the Content-Length value; the writer sends at most 8 MiB
  // whatever it says.
  struct Case {
    std::string name, host, extra;
    uint64_t declared;
    int status;
    std::string body;
  } cases[] = {
      {"foreign host", "evil.example:8215", "", k95MB, 403, "invalid host header"},
      {"foreign origin", "127.0.0.1:8215", "Origin: http://evil.example\r\n", k95MB, 403,
       "origin not allowed"},
      {"over the body limit", "127.0.0.1:8215", "", 200ull << 20, 413, "request body too large"},
      {"over the JSON default", "127.0.0.1:8215", "Authorization: Bearer x\r\n", 17ull << 20, 413,
       "request body too large"},
      {"no login", "127.0.0.1:8215", "", 15ull << 20, 401, "未登录或登录已过期"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter runs on across cases, so each case measures its own difference.
    uint64_t before = srv.BytesRead();
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(srv.Port())));
    std::string head =
        "POST /api/vantrel/echo HTTP/1.1\r\nHost: " + tc.host + "\r\n" + tc.extra +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(tc.declared) +
        "\r\n\r\n";
    net::write(s, net::buffer(head));
    // Sends up to 128 chunks of 64 KiB on a second thread. A server that leaves the body unread
    // lets the socket buffers fill and the write block, which on this thread would keep the
    // response from being read. A write error ends the loop.
    auto writer = std::async(std::launch::async, [&s] {
      std::string chunk(64 << 10, '{');
      boost::beast::error_code ec;
      for (size_t done = 0; done < (8u << 20) && !ec;)
        done += net::write(s, net::buffer(chunk), ec);
    });
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::beast::error_code ec;
    ::testing::internal::CaptureStderr();
    http::read(s, buf, res, ec);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(static_cast<int>(res.result_int()), tc.status);
    EXPECT_THAT(res.body(), HasSubstr(tc.body));
    // The margin of 1 MiB allows for the head and some read-ahead, yet is far below the 8 MiB on
    // offer.
    EXPECT_LT(srv.BytesRead() - before, uint64_t{1} << 20);
    // Shutting both directions makes a blocked write fail, so the writer can finish. get() then
    // waits for it before s, which it holds by reference, is destroyed. Errors are ignored because
    // the server may have closed first.
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    writer.get();
  }
  ASSERT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

// Chat and OpenAI-compatible requests may carry large attachments: their
// bodies go to disk up to the server's limit, never into memory; JSON
// routes keep their small in-memory limit.
TEST(RouterBodies, ChatAndOpenAIBodiesAreSpooledUpToTheServerLimit) {
  engine::SetReleaseMode(true);
  api::AccessOptions access;
  auto e = NewEngine(/*login_enabled=*/false, access);
  RegisterAPIRoutes(*e);
  struct {
    const char* method;
    const char* path;
    uint64_t limit;
    bool spooled;
  } cases[] = {
      {"POST", "/api/vantrel/chat", api::kMaxBodyBytes, true},
      {"POST", "/api/vantrel/stream/start", api::kMaxBodyBytes, true},
      {"POST", "/v1/chat/completions", api::kMaxBodyBytes, true},
      {"POST", "/api/vantrel/files/upload", api::kMaxBodyBytes, true},
      {"PUT", "/api/vantrel/config", engine::kDefaultBodyLimit, false},
      {"POST", "/api/vantrel/sessions", engine::kDefaultBodyLimit, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    // Looks the rule up by method and path without sending a request, so the large limits are
    // checked without large bodies.
    auto rule = e->RouteBodyRule(tc.method, tc.path);
    EXPECT_EQ(rule.limit, tc.limit);
    EXPECT_EQ(rule.spool_to_file, tc.spooled);
  }
}

// The composed server's routes are the checked-in list (testdata/routes.txt),
// in each mode: a route dropped, added or misspelled in the code fails here.
TEST(RouteTable, TheComposedServerServesTheCheckedInRoutes) {
  engine::SetReleaseMode(true);
  const char* dir = std::getenv("VANTREL_TEST_SOURCE_DIR");
  // Must stop the test here: building a std::string from a null pointer below would be undefined.
  ASSERT_NE(dir, nullptr);
  auto text = fs::ReadFile(std::string(dir) + "/testdata/routes.txt");
  ASSERT_TRUE(text) << text.error().Message();
  // "METHOD path" per mode, as listed.
  std::multiset<std::string> api_only, pages, login;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string method, path, when, extra;
    // Extraction fails on a blank line, which is skipped like a "#" line.
    if (!(fields >> method) || method.starts_with("#")) continue;
    ASSERT_TRUE(fields >> path >> when) << line;
    // A fourth field is an error, so a trailing remark on a route line fails the test.
    ASSERT_FALSE(fields >> extra) << line;
    const std::string route = method + " " + path;
    ASSERT_TRUE(when == "api" || when == "pages" || when == "login") << line;
    // The sets are nested: an "api" route goes into all three, a "pages" route into pages and
    // login, and a "login" route into login alone.
    if (when == "api") api_only.insert(route);
    if (when != "login") pages.insert(route);
    login.insert(route);
  }
  auto served = [](const engine::Engine& e) {
    std::multiset<std::string> out;
    for (const auto& r : e.Routes()) out.insert(r.method + " " + r.path);
    return out;
  };
  using RouteSet = std::multiset<std::string>;
  // The routes `want` holds more often than `got`, each once.
  auto missing = [](const RouteSet& want, const RouteSet& got) {
    std::string out;
    // upper_bound jumps to the next distinct route. With want {A, A, B} and got {A, B}, A is
    // reported once since 1 < 2, and B is not. Counting copies is why these are multisets: a route
    // registered twice is noticed too.
    for (auto it = want.begin(); it != want.end(); it = want.upper_bound(*it))
      if (got.count(*it) < want.count(*it)) out += *it + "\n";
    return out;
  };
  // Runs missing both ways with EXPECT, so one failure shows the dropped and the added routes
  // together.
  auto compare = [&](const engine::Engine& e, const RouteSet& listed) {
    auto got = served(e);
    EXPECT_EQ(missing(listed, got), "") << "listed, not served";
    EXPECT_EQ(missing(got, listed), "") << "served, not listed";
  };
  // Passing this default record to InitAPI and Init keeps the machine's stored configuration out
  // of the result.
  config::Config cfg;
  api::AccessOptions access;
  auto apiEngine = InitAPI(access, cfg);
  ASSERT_TRUE(apiEngine) << apiEngine.error().Message();
  {
    SCOPED_TRACE("API mode");
    // The first star unwraps the Result, the second the shared_ptr.
    compare(**apiEngine, api_only);
  }
  auto pageEngine = Init(access, cfg);
  ASSERT_TRUE(pageEngine) << pageEngine.error().Message();
  {
    SCOPED_TRACE("server mode");
    compare(**pageEngine, pages);
  }
  // Turns login on in the same record, so the difference from the run before comes from the login
  // setting alone.
  cfg.Server.Auth = {true, "admin", "secret-password", "signing-secret"};
  auto loginEngine = Init(access, cfg);
  ASSERT_TRUE(loginEngine) << loginEngine.error().Message();
  {
    SCOPED_TRACE("server mode with login");
    compare(**loginEngine, login);
  }
}

}  // namespace
}  // namespace vantrel::server
