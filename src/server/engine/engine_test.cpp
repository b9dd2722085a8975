/*
 * Runs requests built in memory through Engine::Do and compares the status, body and headers that
 * come back with expected values, mostly held in tables. Handlers echo the pattern they were
 * registered under, so a body shows which route won and what it captured. The query, cookie and
 * JSON checks skip the engine and build a Ctx by hand. Middleware order is read from a vector that
 * the lambdas append to, and log output is taken from the process's own stderr and stdout, so
 * those two tests depend on when the streams are redirected and restored.
 */
#include "server/engine/engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::server::engine {
namespace {

using ::testing::HasSubstr;

// Fills in only the method and target. Tests that go through Do rely on the engine to derive the
// path, while a test that builds a Ctx directly must split the target itself.
Request req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Each handler answers "<pattern>|<params...>" so a table can check which
// route matched and what it captured.
void addEcho(Engine& e, const std::string& method, const std::string& pattern) {
  e.Handle(method, pattern, [pattern](Ctx& c) {
    std::string out = pattern;
    // The order of this list, not of the pattern, fixes the order in the body:
    // "/api/preview/L1/render/x/y.html" gives filepath before linkId. A parameter name that is not
    // listed here never shows up in the echo.
    for (const char* p : {"id", "name", "filepath", "linkId", "version"}) {
      if (!c.Param(p).empty()) out += "|" + std::string(p) + "=" + c.Param(p);
    }
    c.String(200, "text/plain", out);
  });
}

TEST(RouterTest, MatchesByPriorityAndTrailingSlash) {
  SetReleaseMode(true);
  Engine e;
  addEcho(e, "GET", "/health");
  // Registered before the static "/api/sessions/rename" for GET, so the table proves that the
  // static route wins by priority and not by coming first.
  addEcho(e, "GET", "/api/sessions/:id");
  addEcho(e, "POST", "/api/sessions/rename");
  addEcho(e, "GET", "/api/sessions/rename");
  addEcho(e, "GET", "/api/files");
  addEcho(e, "GET", "/api/files/serve/*filepath");
  addEcho(e, "GET", "/api/preview/:linkId");
  addEcho(e, "GET", "/api/preview/:linkId/render/*filepath");
  addEcho(e, "GET", "/api/toolbox/:id/versions/:version/diff");
  addEcho(e, "GET", "/");

  // A redirect needs a route at the other spelling. "/api/files/serve" gains a slash because the
  // wildcard matches "/", whereas "/api/sessions/" is 404: no "/api/sessions" is registered, and
  // :id may not be empty.
  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  } cases[] = {
      {"GET", "/health", 200, "/health"},
      {"GET", "/api/sessions/abc", 200, "/api/sessions/:id|id=abc"},
      // A static segment wins over a parameter at the same place.
      {"GET", "/api/sessions/rename", 200, "/api/sessions/rename"},
      {"POST", "/api/sessions/rename", 200, "/api/sessions/rename"},
      // Parameters are decoded path segments.
      {"GET", "/api/sessions/a%20b", 200, "/api/sessions/:id|id=a b"},
      // A wildcard takes the rest, slashes included, with its leading slash.
      {"GET", "/api/files/serve/a/b/c.txt", 200, "/api/files/serve/*filepath|filepath=/a/b/c.txt"},
      {"GET", "/api/files/serve/", 200, "/api/files/serve/*filepath|filepath=/"},
      {"GET", "/api/preview/L1/render/x/y.html", 200,
       "/api/preview/:linkId/render/*filepath|filepath=/x/y.html|linkId=L1"},
      {"GET", "/api/toolbox/7/versions/3/diff", 200,
       "/api/toolbox/:id/versions/:version/diff|id=7|version=3"},
      {"GET", "/", 200, "/"},
      // Trailing-slash differences redirect: 301 for GET, 307 otherwise; the query stays.
      {"GET", "/health/", 301, "/health"},
      {"GET", "/api/files/?a=1", 301, "/api/files?a=1"},
      {"GET", "/api/files/serve", 301, "/api/files/serve/"},
      {"POST", "/api/sessions/rename/", 307, "/api/sessions/rename"},
      // Unknown paths, wrong methods and empty parameters are 404.
      {"GET", "/nope", 404, "404 page not found"},
      {"DELETE", "/health", 404, "404 page not found"},
      {"GET", "/api/sessions/", 404, "404 page not found"},
      {"GET", "/api/toolbox/7/versions/3", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = e.Do(req(tc.method, tc.target));
    EXPECT_EQ(r.status, tc.status);
    // For redirects the table's last column holds the expected Location; for other statuses it
    // holds the body.
    if (tc.status == 301 || tc.status == 307) {
      EXPECT_EQ(r.Header("Location"), tc.body_or_location);
    } else {
      EXPECT_EQ(r.body, tc.body_or_location);
    }
  }
}

TEST(RouterTest, GroupsJoinPathsAndRefuseDuplicates) {
  SetReleaseMode(true);
  Engine e;
  std::vector<std::string> order;
  auto api = e.Group("/api/vantrel");
  auto files = api.Group("/files", {[&](Ctx& c) {
                           order.push_back("files-mw");
                           c.Next();
                         }});
  // An empty path registers the group's own base path, with no trailing slash added.
  files.GET("", [&](Ctx& c) { c.String(200, "", "list"); });
  files.GET("/search", [&](Ctx& c) { c.String(200, "", "search"); });
  EXPECT_EQ(e.Do(req("GET", "/api/vantrel/files")).body, "list");
  EXPECT_EQ(e.Do(req("GET", "/api/vantrel/files/search")).body, "search");
  // One entry per request: the group's middleware ran for both of its routes.
  EXPECT_EQ(order.size(), 2u);
  // Conflicts surface at registration, not when a request arrives. The next check does the same
  // for a wildcard that is not the last segment: it takes the rest of the path, so nothing could
  // follow it.
  EXPECT_THROW(files.GET("/search", [](Ctx&) {}), std::logic_error);
  EXPECT_THROW(e.GET("/a/*rest/b", [](Ctx&) {}), std::logic_error);
}

// Routes of a group that keeps encoded slashes split the path as sent: "%2F"
// stays inside its parameter and never makes the path another route's.
TEST(RouterTest, GroupKeepingEncodedSlashes) {
  SetReleaseMode(true);
  Engine e;
  auto kept = e.Group("/kept");
  kept.KeepEncodedSlashes();
  // Created after the setting was made on its parent, and expected to inherit it. The
  // "/kept/sub/x%2F.." case checks this, and also that the decoded ".." stays plain parameter
  // text.
  auto sub = kept.Group("/sub");
  for (auto* g : {&kept, &sub}) {
    for (const std::string p : {"/:name", "/:name/history"}) {
      const std::string pattern = g->BasePath() + p;
      // Registers the path relative to the group but echoes the full pattern. Only the value
      // follows the bar, without the "name=" that addEcho writes.
      g->GET(p, [pattern](Ctx& c) { c.String(200, "", pattern + "|" + c.Param("name")); });
    }
  }
  addEcho(e, "GET", "/plain/:name");
  addEcho(e, "GET", "/plain/:name/history");
  // Splitting comes first and decoding second for the kept group: "a%2Fhistory" is one segment, so
  // it reaches "/:name" with "a/history". Static segments are still compared decoded, so
  // "%68istory" matches "history".
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/kept/a%2Fb", 200, "/kept/:name|a/b"},
      {"/kept/a%2fhistory", 200, "/kept/:name|a/history"},
      {"/kept/a%2Fb/history", 200, "/kept/:name/history|a/b"},
      {"/kept/a%20b/%68istory", 200, "/kept/:name/history|a b"},
      {"/kept/sub/x%2F..", 200, "/kept/sub/:name|x/.."},
      {"/kept/a/history", 200, "/kept/:name/history|a"},
      {"/kept/a/b", 404, "404 page not found"},
      // Other routes stay as they were: the path is decoded first.
      {"/plain/a%2Fhistory", 200, "/plain/:name/history|name=a"},
      {"/plain/a%2Fb", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = e.Do(req("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(MiddlewareTest, ChainOrderAbortAndUnmatchedRequests) {
  SetReleaseMode(true);
  Engine e;
  std::vector<std::string> seen;
  e.Use([&](Ctx& c) {
    seen.push_back("outer-before");
    c.Next();
    seen.push_back("outer-after");
  });
  // Does not call Next, yet the handler for "/ok" still runs: returning lets the chain go on, and
  // only Abort stops it.
  e.Use([&](Ctx& c) {
    seen.push_back("gate");
    if (c.Req().path == "/blocked") {
      c.String(403, "text/plain", "no");
      c.Abort();
    }
  });
  e.GET("/ok", [&](Ctx& c) {
    seen.push_back("handler");
    c.String(200, "", "fine");
  });
  // The route has to exist, so that an Abort that failed to stop the chain would leave "never" in
  // the list.
  e.GET("/blocked", [&](Ctx&) { seen.push_back("never"); });

  auto r = e.Do(req("GET", "/ok"));
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "gate", "handler", "outer-after"}));

  seen.clear();
  r = e.Do(req("GET", "/blocked"));
  EXPECT_EQ(r.status, 403);
  // Abort keeps later handlers from starting, but middleware already inside Next still resumes,
  // hence "outer-after".
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "gate", "outer-after"}));

  // Unmatched requests pass the middleware too (a login filter sees them).
  seen.clear();
  r = e.Do(req("GET", "/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "gate", "outer-after"}));
}

TEST(MiddlewareTest, RecoveryAnswers500WithEmptyBodyAndLogs) {
  SetReleaseMode(true);
  Engine e;
  e.Use(Recovery());
  // Sets a status, header and body before throwing, so the test can tell that the partial answer
  // is discarded and not merely given a new status.
  e.GET("/boom", [](Ctx& c) {
    c.SetHeader("X-Partial", "1");
    c.String(200, "text/plain", "half");
    throw std::runtime_error("kaboom");
  });
  // An int is not a std::exception, so recovery must also catch arbitrary thrown types.
  e.GET("/int", [](Ctx&) { throw 42; });
  ::testing::internal::CaptureStderr();
  auto r = e.Do(req("GET", "/boom?token=secret"));
  auto r2 = e.Do(req("GET", "/int"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Partial"), "");
  EXPECT_EQ(r2.status, 500);
  EXPECT_THAT(err, HasSubstr("kaboom"));
  EXPECT_THAT(err, Not(HasSubstr("secret")));
}

TEST(RequestTest, QueryCookieAndTargetParsing) {
  // "+" must become a space before percent escapes are decoded: "a+b" reads as "a b", while
  // "a%2Bb" keeps its plus. The broken "%zz" loses only its own pair, and the later token still
  // parses.
  Request r = req("GET", "/x?token=a%2Bb&empty=&plus=a+b&bad=%zz&token=second");
  r.headers = {{"cookie", "a=1; ql_token=\"tok\" ; other=2"}, {"Content-Length", "12"}};
  std::string path, query;
  ASSERT_TRUE(SplitTarget(r.target, path, query));
  r.path = path;
  r.raw_query = query;
  Ctx c(r, vantrel::Context::Background());
  EXPECT_EQ(c.Query("token"), "a+b");  // first value wins
  // GetQuery tells a parameter that is present but empty from one that is absent; a value that
  // cannot be decoded counts as absent.
  EXPECT_EQ(c.GetQuery("empty"), std::optional<std::string>(""));
  EXPECT_EQ(c.Query("plus"), "a b");
  EXPECT_FALSE(c.GetQuery("bad").has_value());
  EXPECT_FALSE(c.GetQuery("missing").has_value());
  EXPECT_EQ(c.Cookie("ql_token"), "tok");
  EXPECT_EQ(c.Cookie("nope"), "");
  EXPECT_EQ(c.Req().ContentLength(), 12);

  EXPECT_FALSE(SplitTarget("/a%zz", path, query));
  EXPECT_FALSE(SplitTarget("*", path, query));
  // In the absolute form the scheme, host and port are dropped, leaving the same path and query as
  // a plain target.
  ASSERT_TRUE(SplitTarget("http://h:1/p/q?x=1", path, query));
  EXPECT_EQ(path, "/p/q");
  EXPECT_EQ(query, "x=1");

  // Query names match whole and in either case, so "tokenx" stays and "TOKEN" is masked. A path
  // segment is masked only when a tilde (or "%7E"), digits, a dot and further text follow in turn;
  // the last row breaks that shape in four ways and passes unchanged.
  struct {
    std::string in, out;
  } redact[] = {
      {"/ws?token=abc&x=1", "/ws?token=***&x=1"},
      {"/p?password=pw", "/p?password=***"},
      {"/plain", "/plain"},
      {"/a?tokenx=1&TOKEN=2", "/a?tokenx=1&TOKEN=***"},
      // Signed links open folders without the login; their signatures stay out.
      {"/api/vantrel/files/serve/~1767225600.0a1b2c/dir/page.html",
       "/api/vantrel/files/serve/~1767225600.***/dir/page.html"},
      {"/api/vantrel/preview/abc/render/%7E17.ff/x?password=pw",
       "/api/vantrel/preview/abc/render/%7E17.***/x?password=***"},
      {"/dl?file=a.zip&signature=s1&sig=s2&access_token=t",
       "/dl?file=a.zip&signature=***&sig=***&access_token=***"},
      {"/files/~user.txt/~12/~.ab/~1.", "/files/~user.txt/~12/~.ab/~1."},
  };
  for (const auto& tc : redact) EXPECT_EQ(RedactTarget(tc.in), tc.out);
}

TEST(RequestTest, BindJSONReportsCutOffAndBadBodies) {
  // The third body is valid JSON but marked as cut off, so the flag alone must make binding fail.
  struct {
    std::string body;
    bool too_large;
    bool ok;
  } cases[] = {{R"({"a":1})", false, true}, {"{nope", false, false}, {R"({"a":1})", true, false}};
  for (const auto& tc : cases) {
    Request r = req("POST", "/");
    r.body = tc.body;
    r.body_too_large = tc.too_large;
    Ctx c(r, vantrel::Context::Background());
    json j;
    EXPECT_EQ(c.BindJSON(j).has_value(), tc.ok) << tc.body;
  }
}

// The request log's line is read by people and scripts alike: its layout
// (column widths, the quoted and redacted target) holds for every request.
TEST(LoggerTest, WritesOneLaidOutLinePerRequest) {
  SetReleaseMode(true);
  Engine e;
  e.Use(Logger());
  e.GET("/health", [](Ctx& c) { c.String(200, "text/plain", "ok"); });
  struct Case {
    std::string method, target, remote;
    std::string tail;  // the line after its time stamp
  } cases[] = {
      {"GET", "/health?token=abc&x=1", "127.0.0.1:5555",
       R"( \| 200 \| [ 0-9]{6}\.\d{3}ms \|       127\.0\.0\.1 \| GET     "/health\?token=\*\*\*&x=1")"},
      {"POST", "/missing", "[::1]:80",
       R"( \| 404 \| [ 0-9]{6}\.\d{3}ms \|             ::1 \| POST    "/missing")"},
      {"GET", "/a\"b", "10.0.0.2:1",
       R"( \| 404 \| [ 0-9]{6}\.\d{3}ms \|        10\.0\.0\.2 \| GET     "/a\\"b")"},
  };
  char path[] = "/tmp/logger-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Empties the stdio buffer before the switch; text still pending from earlier output would
  // otherwise land in the file and count as log lines.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // No expectations run inside this loop, because stdout points at the file and a failure message
  // would be mixed into the log.
  for (const auto& tc : cases) {
    Request r = req(tc.method, tc.target);
    r.remote_addr = tc.remote;
    e.Do(std::move(r));
  }
  // Must come before stdout is restored, or buffered log lines would go to the real output and be
  // missing from the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  // Reads at explicit offsets because the duplicated descriptor shares its file position with fd,
  // which the log writes have left at the end; a plain read would find nothing.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::unlink(path);
  std::vector<std::string> lines;
  // Collects only text ended by a newline, so an unterminated last line is left out and the count
  // below fails.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  // Stops the test on a mismatch, since the loop uses the line number as an index into cases.
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::regex want(R"(\[http\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2})" + cases[i].tail);
    EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];
  }
}

TEST(StaticFSTest, ServesEmbeddedFilesByPath) {
  // Four bytes with no terminating zero, so the length has to come from the array; the HEAD check
  // expects exactly 4.
  static const unsigned char kCSS[] = {'b', 'o', 'd', 'y'};
  static const EmbeddedFile kFiles[] = {{"css/style.css", kCSS}};
  static const EmbeddedFS fs(kFiles);
  SetReleaseMode(true);
  Engine e;
  e.GET("/static/*filepath", StaticFS(&fs));
  e.HEAD("/static/*filepath", StaticFS(&fs));
  auto r = e.Do(req("GET", "/static/css/style.css"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=utf-8");
  auto h = e.Do(req("HEAD", "/static/css/style.css"));
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "4");
  // With ".." simply dropped, the second path would name the stored stylesheet, so 404 shows it is
  // not resolved that way. "/static/" does match the wildcard route but names no file.
  for (const char* missing : {"/static/css/none.css", "/static/../css/style.css", "/static/"}) {
    EXPECT_EQ(e.Do(req("GET", missing)).status, 404) << missing;
  }
}

}  // namespace
}  // namespace vantrel::server::engine
