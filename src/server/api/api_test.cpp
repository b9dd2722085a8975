/*
 * Exercises the API layer mostly in process: req() builds a request, Engine::Do runs it through
 * the filters and routes, and tables of cases state the expected status, headers and body. Tests
 * that need configuration use the APITest fixture, which opens a temporary application directory
 * and resets the process-wide login throttle and lifecycle state; they change settings through
 * config::Save between requests, and the same engine must follow. Token and throttle tests pass in
 * their own time instead of sleeping. One test starts a real server on loopback, because it needs
 * overlapping connections from many source addresses.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "common/fs.h"
#include "config/config.h"
#include "lifecycle/lifecycle.h"
#include "server/api/access.h"
#include "server/api/auth.h"
#include "server/api/mask.h"
#include "server/api/response.h"
#include "server/api/routes.h"
#include "server/engine/server.h"
#include "testing/app_dir.h"
#include "testing/wait.h"

namespace vantrel::server::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

engine::Request req(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  engine::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // The default Host matches AccessOptions' default port and serves as the backend's own origin in
  // the origin tests. A caller's Host is kept alone, since a second one would turn the expected
  // 403 of the host tests into 400.
  if (!r.HasHeader("Host")) r.headers.emplace_back("Host", "127.0.0.1:8215");
  return r;
}

// A database-backed configuration in a temporary application directory.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("api", {.log_to_file = true}));
    GlobalLoginThrottle().Reset();
    lifecycle::ResetForTest();
    engine::SetReleaseMode(true);
  }
  // A test may have set a shutdown function that captures its own locals by reference, so
  // lifecycle is reset again before the next test runs.
  void TearDown() override {
    lifecycle::ResetForTest();
    app_.Close();
  }

  // Replaces the auth section and leaves the rest of the configuration as it was. A failing ASSERT
  // ends this helper but not the calling test, which would go on with the old settings.
  void setAuth(bool enabled, std::string user, std::string password,
               std::string secret = "s3cr3t") {
    auto cfg = config::Get();
    cfg.Server.Auth = {enabled, std::move(user), std::move(password), std::move(secret)};
    ASSERT_TRUE(config::Save(cfg));
  }
  // Replaces the whole model list by one model. With an empty key or kSampleAPIKey the login
  // filter still treats set-up as required, which opens reading the configuration; another key
  // closes it.
  void setModelKey(std::string key) {
    auto cfg = config::Get();
    config::ModelConfig m;
    m.Name = "default";
    m.APIKey = std::move(key);
    cfg.Models = {m};
    ASSERT_TRUE(config::Save(cfg));
  }

  // The chain of the backend with login on, and a route behind every path
  // the filter decides on.
  std::unique_ptr<engine::Engine> loginEngine() {
    // Cors comes before Auth so that a preflight ends with 204 instead of failing the login test.
    // Most handlers are stubs that answer OK, so a 200 from them shows that the filter let the
    // request pass.
    auto e = std::make_unique<engine::Engine>();
    e->Use(Cors({kDesktopShellOrigin}));
    e->Use(Auth());
    RegisterPageRoutes(*e, true);
    e->GET("/health", HealthHandler);
    e->GET("/ws", [](engine::Ctx& c) { c.String(200, "", "upgraded"); });
    auto v = e->Group("/api/vantrel");
    v.POST("/login", LoginHandler);
    v.GET("/version", VersionHandler);
    for (const char* m : {"GET", "PUT"}) {
      v.Handle(m, "/config", [](engine::Ctx& c) { OK(c); });
    }
    v.GET("/config/tools", [](engine::Ctx& c) { OK(c); });
    // Differs from "/config" by one trailing letter, which catches a filter that matches the open
    // path as a bare prefix without a path boundary.
    v.GET("/configx", [](engine::Ctx& c) { OK(c); });
    v.GET("/setup/status", [](engine::Ctx& c) { OK(c); });
    v.POST("/setup/init", [](engine::Ctx& c) { OK(c); });
    v.POST("/runtime/reinit", [](engine::Ctx& c) { OK(c); });
    v.GET("/preview", [](engine::Ctx& c) { OK(c); });
    v.GET("/preview/:linkId", [](engine::Ctx& c) { OK(c); });
    v.DELETE("/preview/:linkId", [](engine::Ctx& c) { OK(c); });
    for (const char* m : {"GET", "DELETE"}) {
      v.Handle(m, "/files/serve/*filepath", [](engine::Ctx& c) { OK(c); });
    }
    return e;
  }

  testing::TempAppDir app_;
};

// Up to four bytes are hidden entirely. Longer keys show their last four behind max(4, length - 4)
// stars: 5 bytes give 4 stars and 8 characters, 13 bytes give 9 stars and 13 characters.
TEST(MaskTest, KeyMaskKeepsTheLastFourBytesBehindAtLeastFourStars) {
  struct Case {
    std::string key, mask;
  } cases[] = {
      {"", "****"},
      {"abcd", "****"},
      {"abcde", "****bcde"},  // 5 to 7 bytes become 8 characters
      {"abcdefg", "****defg"},
      {"sk-1234567890", "*********7890"},  // 13 bytes keep their length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskAPIKey(c.key), c.mask) << c.key;
    EXPECT_TRUE(isMasked(maskAPIKey(c.key))) << c.key;
  }
  // One star can occur in a real key and does not mark it as masked; two in a row do, even in the
  // middle of the text.
  EXPECT_FALSE(isMasked("sk-*-single"));
  EXPECT_TRUE(isMasked("new**key"));
}

TEST(EnvelopeTest, WritesCodeMessageAndDataInOrder) {
  engine::Engine e;
  engine::SetReleaseMode(true);
  e.GET("/ok", [](engine::Ctx& c) { OK(c); });
  e.GET("/map", [](engine::Ctx& c) { OK(c, json{{"zeta", 1}, {"alpha", "<&>"}}); });
  e.GET("/fail", [](engine::Ctx& c) { Fail(c, 404, "会话不存在"); });
  struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/ok", 200, R"({"code":0,"message":"success","data":null})"},
      {"/map", 200,
       R"({"code":0,"message":"success","data":{"alpha":"\u003c\u0026\u003e","zeta":1}})"},
      {"/fail", 404, R"({"code":1,"message":"会话不存在","data":null})"},
  };
  for (const auto& tc : cases) {
    auto r = e.Do(req("GET", tc.path));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(TokenTest, AcceptsOnlyUntamperedUnexpiredTokensUnderTheSameSecret) {
  // Noon UTC shown at offset +8 is 20:00. Seven days of lifetime later gives the expiry
  // 2026-03-08T20:00:00+08:00 that the payload check expects.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0).In(8 * 3600);
  std::string good = GenerateTokenWith("admin", "key", now);
  std::string piped = GenerateTokenWith("a|b", "key", now);
  // A token is the payload in hex, a dot, and the signature in hex, so the dot splits it without
  // ambiguity even when the user name holds odd characters.
  size_t dot = good.rfind('.');
  std::string upper = good.substr(0, dot + 1);
  // Upper-case hex stands for the same signature bytes, yet the token must be refused: one login
  // has exactly one accepted spelling.
  for (char ch : good.substr(dot + 1)) upper.push_back(static_cast<char>(std::toupper(ch)));
  std::string flipped = good;
  // Swaps the last digit for another valid hex digit, so the token stays well formed and can fail
  // only on the signature itself.
  flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';

  // The payload is readable: user "|" expiry in RFC 3339 with the offset.
  std::string payload;
  // Two hex digits make one payload byte, hence the step of two up to the dot.
  for (size_t i = 0; i < dot; i += 2) {
    payload.push_back(static_cast<char>(std::stoi(good.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(payload, "admin|2026-03-08T20:00:00+08:00");

  // A token holds while the time is before its expiry and the expiry lies no more than one
  // lifetime ahead. One second before expiry is valid and the expiry instant is not; a token made
  // one second in the future is refused too. An empty secret never validates, even for a token
  // signed with it.
  struct {
    std::string name, token, secret;
    Time at;
    bool valid;
  } cases[] = {
      {"fresh", good, "key", now, true},
      {"just before expiry", good, "key", now.Add(kTokenLifetime - std::chrono::seconds(1)), true},
      {"at expiry", good, "key", now.Add(kTokenLifetime), false},
      {"secret changed", good, "other", now, false},
      {"empty secret", GenerateTokenWith("admin", "", now), "", now, false},
      {"upper-case signature", upper, "key", now, false},
      {"tampered signature", flipped, "key", now, false},
      {"no dot", "abcdef", "key", now, false},
      {"payload not hex", "zz." + good.substr(dot + 1), "key", now, false},
      {"user name with a bar", piped, "key", now, true},
      {"empty", "", "key", now, false},
      // Signed under the right key, but no login ever issues such an expiry.
      {"expiry ten years ahead", GenerateTokenWith("admin", "key", now.Add(24h * 3650)), "key", now,
       false},
      {"expiry one second past the lifetime", GenerateTokenWith("admin", "key", now.Add(1s)), "key",
       now, false},
      {"issued in the past, still valid", GenerateTokenWith("admin", "key", now.Add(-24h)), "key",
       now, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ValidateTokenWith(tc.token, tc.secret, tc.at), tc.valid) << tc.name;
  }
}

// Tokens are tied to a key made from the user name, the stored password and the secret. Hashing
// the same password anew changes the stored text and so ends earlier tokens, while switching login
// off does not: ValidateToken accepts the token in the second case although Enabled is false.
TEST_F(APITest, ChangingThePasswordUserNameOrSecretEndsEarlierTokens) {
  struct {
    std::string name;
    config::ServerAuth after;
    bool valid;
  } cases[] = {
      {"nothing changed", {true, "admin", "pw", "s3cr3t"}, true},
      {"login switched off and on is no change", {false, "admin", "pw", "s3cr3t"}, true},
      {"password changed", {true, "admin", "pw2", "s3cr3t"}, false},
      {"password hashed anew", {true, "admin", *HashPassword("pw"), "s3cr3t"}, false},
      {"user name changed", {true, "root", "pw", "s3cr3t"}, false},
      {"secret changed", {true, "admin", "pw", "other"}, false},
  };
  for (const auto& tc : cases) {
    // Every case starts again from the same settings, and the ASSERT below proves the token valid
    // before the change, so a refusal afterwards comes from the change alone.
    setAuth(true, "admin", "pw");
    std::string token = GenerateToken("admin");
    ASSERT_TRUE(ValidateToken(token)) << tc.name;
    setAuth(tc.after.Enabled, tc.after.Username, tc.after.Password, tc.after.Secret);
    EXPECT_EQ(ValidateToken(token), tc.valid) << tc.name;
  }
  // The key depends on all three fields, never on the switch alone.
  EXPECT_EQ(TokenKey({true, "a", "b", ""}), "");
  // Joined without a boundary, "ab" + "" and "a" + "b" would give the same key, and a token could
  // survive a change that moves a letter from one field to the other.
  EXPECT_NE(TokenKey({true, "ab", "", "k"}), TokenKey({true, "a", "b", "k"}));
}

// The stored value may be a hash or plain text. Plain text must match exactly, including case and
// trailing spaces, and a damaged hash does not match "x". An empty stored password matches an
// empty one here; it is AuthEnabledIn that refuses such settings.
TEST(PasswordTest, HashesVerifyAndPlainTextComparesExactly) {
  auto hash = HashPassword("hunter2");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(IsPasswordHash(*hash));
  struct {
    std::string stored, given;
    bool ok;
  } cases[] = {
      {*hash, "hunter2", true},
      {*hash, "hunter3", false},
      {*hash, "", false},
      {"hunter2", "hunter2", true},
      {"hunter2", "Hunter2", false},
      {"hunter2", "hunter2 ", false},
      {"$2b$broken", "x", false},
      {"", "", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(VerifyPassword(tc.stored, tc.given), tc.ok) << tc.stored << " / " << tc.given;
  }
}

TEST(ThrottleTest, LocksOutTheAddressAndTheUserNameAfterRepeatedFailures) {
  // The throttle reads this variable through the lambda, so adding to it moves the throttle's
  // clock without waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LoginThrottle t(3, std::chrono::seconds(60), [&] { return now; });
  // Reserve returns 0 when an attempt may go ahead, otherwise the seconds to wait. An attempt that
  // got 0 has to be closed with Success or Failure, or it keeps holding its slot.
  auto fail = [&](const std::string& ip, const std::string& user) {
    ASSERT_EQ(t.Reserve(ip, user), 0) << ip << " " << user;
    t.Failure(ip, user);
  };
  fail("a", "admin");
  fail("a", "admin");
  EXPECT_EQ(t.Reserve("b", "other"), 0);  // other address and name: not affected
  t.Success("b", "other");
  // Third failure for address "a" after two with "admin", which reaches the limit of 3. The name
  // "admin" stands at two, so it is still free from address "c" until that attempt fails as well.
  fail("a", "x");
  EXPECT_EQ(t.Reserve("a", "y"), 60);     // the address is locked for every name
  EXPECT_EQ(t.Reserve("c", "admin"), 0);  // two failures for admin so far
  t.Failure("c", "admin");
  EXPECT_EQ(t.Reserve("d", "admin"), 60);  // the name is locked from every address
  EXPECT_EQ(t.Reserve("d", "nobody"), 0);
  t.Success("d", "nobody");
  now += std::chrono::seconds(59);
  // 59 of the 60 seconds have passed, so one is left; at exactly 60 the address is free again.
  EXPECT_EQ(t.Reserve("a", "y"), 1);
  now += std::chrono::seconds(1);
  EXPECT_EQ(t.Reserve("a", "y"), 0);
  t.Success("a", "y");

  // A success forgets earlier failures of its address and name.
  fail("e", "eve");
  fail("e", "eve");
  ASSERT_EQ(t.Reserve("e", "eve"), 0);
  t.Success("e", "eve");
  fail("e", "eve");
  fail("e", "eve");
  // Two failures came before the success and two after it. Had the success not cleared the first
  // pair, the limit of 3 would already be passed.
  EXPECT_EQ(t.Reserve("e", "eve"), 0);
  t.Success("e", "eve");
}

// Counting attempts when they start, not when they fail, is what stops parallel guesses from
// slipping past the limit while their passwords are still being checked.
TEST(ThrottleTest, ReservedAttemptsCountBeforeTheirResult) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LoginThrottle t(5, std::chrono::seconds(60), [&] { return now; });
  // Five attempts in flight from one address: a sixth must wait for them,
  // under any name.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Reserve("a", "u" + std::to_string(i)), 0);
  // One second rather than 60: the slots are taken by unfinished attempts, but nothing has failed
  // yet, so the client is told to try again soon.
  EXPECT_EQ(t.Reserve("a", "v"), 1);
  // A success frees its slot and clears the address's failures.
  t.Success("a", "u0");
  EXPECT_EQ(t.Reserve("a", "v"), 0);
  t.Failure("a", "v");
  // One failure for "v" and four for "u1" to "u4" make five for the address, which turns the short
  // wait into the full lock-out.
  for (int i = 1; i < 5; ++i) t.Failure("a", "u" + std::to_string(i));
  EXPECT_EQ(t.Reserve("a", "v"), 60);

  // The same for one name tried from many addresses.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Reserve("10.0.0." + std::to_string(i), "root"), 0);
  EXPECT_EQ(t.Reserve("10.0.1.1", "root"), 1);
  // Each address fails just once here, so the lock-out that follows can come only from the count
  // kept for the name.
  for (int i = 0; i < 5; ++i) t.Failure("10.0.0." + std::to_string(i), "root");
  EXPECT_EQ(t.Reserve("10.0.1.1", "root"), 60);
}

// In the fixture: a full table is logged to the application log.
TEST_F(APITest, AFullLoginThrottleRefusesNewClientsButKeepsLockouts) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // One failure locks, and the table holds eight entries. Four clients with an address and a name
  // each fill it exactly: 4 * 2 = 8.
  LoginThrottle t(
      1, std::chrono::seconds(60), [&] { return now; }, /*max_entries=*/8);
  // Four locked-out clients, each with its address and name: the table is full.
  for (int i = 0; i < 4; ++i) {
    std::string k = std::to_string(i);
    ASSERT_EQ(t.Reserve(k, k), 0);
    t.Failure(k, k);
  }
  // A full table makes the newcomer wait instead of dropping a lock-out to make room; otherwise a
  // flood of new names could free a locked client.
  EXPECT_EQ(t.Reserve("new", "new"), 60);
  EXPECT_EQ(t.Reserve("0", "0"), 60);  // still locked
  now += std::chrono::seconds(60);
  EXPECT_EQ(t.Reserve("new", "new"), 0);  // the expired lock-outs were forgotten
  t.Success("new", "new");
  EXPECT_THAT(fs::ReadFile(app_.Path() + "/log/vantrel.log").value_or(""),
              HasSubstr("login throttle full"));
}

TEST(AccessTest, HostHeaderMustNameThisServer) {
  struct Case {
    AccessOptions opts;
    std::string host;
    int status;
  };
  AccessOptions api;  // loopback, port 8215
  AccessOptions wide;
  wide.server_mode = true;
  wide.host = "0.0.0.0";
  AccessOptions named;
  named.server_mode = true;
  named.host = "box.lan";
  AccessOptions api_wide;  // API mode never widens
  api_wide.host = "0.0.0.0";
  Case cases[] = {
      {api, "127.0.0.1:8215", 200},
      {api, "localhost:8215", 200},
      {api, "[::1]:8215", 200},
      {api, "127.1.2.3:8215", 200},
      {api, "evil.example:8215", 403},
      {api, "127.0.0.1:9999", 403},
      {api, "127.0.0.1", 403},
      {api, "", 403},
      {api, "localhost.evil:8215", 403},
      {api, "127.0.0.1.evil:8215", 403},
      {wide, "192.168.1.9:8215", 200},
      {wide, "anything:1", 200},
      {named, "box.lan:8215", 200},
      {named, "BOX.lan:8215", 200},
      {named, "other.lan:8215", 403},
      {named, "127.0.0.1:8215", 200},
      {api_wide, "192.168.1.9:8215", 403},
  };
  for (const auto& tc : cases) {
    engine::Engine e;
    engine::SetReleaseMode(true);
    e.Use(HostCheck(tc.opts));
    e.GET("/health", HealthHandler);
    auto r = e.Do(req("GET", "/health", {{"Host", tc.host}}));
    EXPECT_EQ(r.status, tc.status) << tc.host << " server_mode=" << tc.opts.server_mode;
  }
}

TEST(AccessTest, HostCheckTakesOneHostAndTheTargetsAuthority) {
  AccessOptions api;
  api.port = 8215;
  // Two identical Host headers still give 400, because the count decides before the values are
  // looked at. In the last row the authority is cut at the slash to "evil.example" and gets port
  // 80, and the valid Host header does not save it.
  struct {
    std::string target;
    std::vector<std::string> hosts;
    int status;
  } cases[] = {
      {"/health", {"127.0.0.1:8215"}, 200},
      {"/health", {"127.0.0.1:8215", "127.0.0.1:8215"}, 400},
      {"/health", {"127.0.0.1:8215", "evil.example:8215"}, 400},
      // An absolute-form target names the host in place of the header.
      {"http://127.0.0.1:8215/health", {"127.0.0.1:8215"}, 200},
      {"http://evil.example:8215/health", {"127.0.0.1:8215"}, 403},
      {"http://evil.example/health?x=1", {"127.0.0.1:8215"}, 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " hosts=" + std::to_string(tc.hosts.size()));
    engine::Engine e;
    engine::SetReleaseMode(true);
    e.Use(HostCheck(api));
    e.GET("/health", HealthHandler);
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& host : tc.hosts) h.emplace_back("Host", host);
    auto r = req("GET", tc.target, h);
    // Set by hand so that absolute-form targets reach the route without this test depending on how
    // a path is derived from the target.
    r.path = "/health";
    EXPECT_EQ(e.Do(std::move(r)).status, tc.status);
  }
}

TEST(AccessTest, CorsAndOriginChecks) {
  engine::Engine e;
  engine::SetReleaseMode(true);
  e.Use(Cors({kDesktopShellOrigin}));
  e.Use(OriginCheck({kDesktopShellOrigin}));
  e.GET("/api/vantrel/version", [](engine::Ctx& c) { OK(c); });
  e.POST("/api/vantrel/sessions", [](engine::Ctx& c) { OK(c); });
  e.GET("/ws", [](engine::Ctx& c) { c.String(200, "", "ws"); });

  // The cors column says whether CORS headers are expected, which is independent of the status: a
  // GET from a foreign origin is served without them, so a browser keeps the reply from the page.
  // "null" has no "://" and is refused for a POST. The upgrade rows are GETs that must be judged
  // like state changes. "/whatever" has no route, so its 204 can come only from the Cors filter.
  struct {
    std::string method, path, origin;
    bool upgrade;
    int status;
    bool cors;
  } cases[] = {
      {"GET", "/api/vantrel/version", "", false, 200, false},
      {"GET", "/api/vantrel/version", "http://evil.example", false, 200, false},
      {"GET", "/api/vantrel/version", kDesktopShellOrigin, false, 200, true},
      {"POST", "/api/vantrel/sessions", "http://evil.example", false, 403, false},
      {"POST", "/api/vantrel/sessions", "null", false, 403, false},
      {"POST", "/api/vantrel/sessions", kDesktopShellOrigin, false, 200, true},
      // The backend's own pages are same-origin.
      {"POST", "/api/vantrel/sessions", "http://127.0.0.1:8215", false, 200, false},
      {"POST", "/api/vantrel/sessions", "http://127.0.0.1:9999", false, 403, false},
      // Same host and port under another scheme is another origin.
      {"POST", "/api/vantrel/sessions", "https://127.0.0.1:8215", false, 403, false},
      {"GET", "/ws", "wss://127.0.0.1:8215", true, 403, false},
      {"POST", "/api/vantrel/sessions", "", false, 200, false},
      {"GET", "/ws", "http://evil.example", true, 403, false},
      {"GET", "/ws", "http://127.0.0.1:8215", true, 200, false},
      {"GET", "/ws", "", true, 200, false},
      // Preflights end at once, for any path and origin.
      {"OPTIONS", "/whatever", "http://evil.example", false, 204, false},
      {"OPTIONS", "/api/vantrel/sessions", kDesktopShellOrigin, false, 204, true},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty origin in the table means that the header is not sent, as with clients that are not
    // browsers; a header with an empty value would be tested and refused.
    if (!tc.origin.empty()) h.emplace_back("Origin", tc.origin);
    if (tc.upgrade) {
      h.emplace_back("Upgrade", "websocket");
      h.emplace_back("Connection", "Upgrade");
    }
    auto r = e.Do(req(tc.method, tc.path, h));
    SCOPED_TRACE(tc.method + " " + tc.path + " origin=" + tc.origin);
    EXPECT_EQ(r.status, tc.status);
    // For rows without CORS this demands that the header is absent or empty, so a refused origin
    // is never echoed back.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), tc.cors ? tc.origin : "");
    if (tc.cors) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE, PUT");
      EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(r.Header("Vary"), "Origin");
    }
  }
}

TEST(AccessTest, DeclaredBodyOverTheLimitIs413) {
  engine::Engine e;
  engine::SetReleaseMode(true);
  e.Use(MaxBodySize(kMaxBodyBytes));
  e.POST("/x", [](engine::Ctx& c) { c.String(200, "", "in"); });
  // The header claims one byte more than the 104857600 allowed. No body is sent, because the
  // declared length alone decides; the exact limit passes in the last check.
  auto big = e.Do(req("POST", "/x", {{"Content-Length", "104857601"}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"code":1,"message":"request body too large"})");
  EXPECT_EQ(e.Do(req("POST", "/x", {{"Content-Length", "104857600"}})).status, 200);
}

TEST_F(APITest, AuthEnabledRefusesIncompleteLoginSettings) {
  // Incomplete settings give an error instead of "disabled", so a missing secret cannot quietly
  // turn the login off. With login off, empty fields are fine. The secret and the user name with
  // password have separate messages.
  struct {
    config::ServerAuth auth;
    bool ok, enabled;
    std::string error;
  } cases[] = {
      {{false, "", "", ""}, true, false, ""},
      {{true, "u", "p", "k"}, true, true, ""},
      {{true, "u", "p", ""}, false, false, "启用登录认证时 [server.auth] secret 不能为空"},
      {{true, "", "p", "k"},
       false,
       false,
       "启用登录认证时 [server.auth] username 和 password 不能为空"},
      {{true, "u", "", "k"},
       false,
       false,
       "启用登录认证时 [server.auth] username 和 password 不能为空"},
  };
  for (const auto& tc : cases) {
    auto r = AuthEnabledIn(tc.auth);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*r, tc.enabled);
    } else {
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

TEST_F(APITest, LoginFilterDecidesByPathMethodAndToken) {
  setAuth(true, "admin", "pw");
  setModelKey("");  // set-up still required
  auto e = loginEngine();
  std::string token = GenerateToken("admin");
  // Signed with the current key but issued one full lifetime ago, so its expiry has just been
  // reached and age is its one fault. The next token is the reverse: fresh, but signed with
  // another key.
  std::string expired = GenerateTokenWith("admin", TokenKey(config::Get().Server.Auth),
                                          Time::Now().Add(-kTokenLifetime));
  std::string foreign = GenerateTokenWith("admin", "other", Time::Now());
  const std::string kDenied = R"({"code":1,"message":"未登录或登录已过期"})";
  const std::string kLoginPage = "login-page";

  // Without a token, API and WebSocket paths get 401, while pages, "/health" included, get the
  // login page with status 200. An empty "Bearer " falls through to the query token, but a wrong
  // one is final even when the query holds a good token. A 404 or 400 with an empty body column
  // means the filter passed the request and a later stage answered: HEAD has no route for a share
  // link, and the login handler rejects an empty body.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // kDenied, kLoginPage, or "" for "passed"
  } cases[] = {
      {"GET", "/api/vantrel/version", {}, 401, kDenied},
      {"GET", "/ws", {}, 401, kDenied},
      {"GET", "/api/vantrel/nothing-here", {}, 401, kDenied},
      {"GET", "/", {}, 200, kLoginPage},
      {"GET", "/health", {}, 200, kLoginPage},
      {"GET", "/login", {}, 200, kLoginPage},
      {"GET", "/static/css/style.css", {}, 200, ""},
      {"GET", "/p/abc", {}, 200, ""},
      {"POST", "/api/vantrel/login", {}, 400, ""},
      // Token sources: header, then query, then cookie.
      {"GET", "/api/vantrel/version", {{"Authorization", "Bearer " + token}}, 200, ""},
      {"GET", "/api/vantrel/version?token=" + token, {}, 200, ""},
      {"GET", "/api/vantrel/version", {{"Cookie", "ql_token=" + token}}, 200, ""},
      {"GET", "/api/vantrel/version?token=" + token, {{"Authorization", "Bearer "}}, 200, ""},
      {"GET",
       "/api/vantrel/version?token=" + token,
       {{"Authorization", "Bearer bad"}},
       401,
       kDenied},
      {"GET", "/api/vantrel/version", {{"Authorization", "bearer " + token}}, 401, kDenied},
      {"GET", "/api/vantrel/version", {{"Authorization", "Bearer " + expired}}, 401, kDenied},
      {"GET", "/api/vantrel/version", {{"Authorization", "Bearer " + foreign}}, 401, kDenied},
      {"GET",
       "/health",
       {{"Authorization", "Bearer " + token}},
       200,
       R"({"code":0,"message":"success","data":{"status":"ok"}})"},
      // Share links: viewing one is open, listing or deleting needs the token.
      {"GET", "/api/vantrel/preview/abc", {}, 200, ""},
      {"HEAD", "/api/vantrel/preview/abc", {}, 404, ""},
      {"DELETE", "/api/vantrel/preview/abc", {}, 401, kDenied},
      {"GET", "/api/vantrel/preview", {}, 401, kDenied},
      // A served page's signed path is checked by its route, not the filter.
      {"GET", "/api/vantrel/files/serve/~123." + std::string(64, 'a') + "/docs/a.css", {}, 200, ""},
      {"DELETE",
       "/api/vantrel/files/serve/~123." + std::string(64, 'a') + "/docs/a.css",
       {},
       401,
       kDenied},
      {"GET", "/api/vantrel/files/serve/docs/a.css", {}, 401, kDenied},
      // Only that form: a folder whose name starts with "~" needs the login.
      {"GET", "/api/vantrel/files/serve/~notes/a.css", {}, 401, kDenied},
      {"GET", "/api/vantrel/files/serve/~123.abc/a.css", {}, 401, kDenied},
      {"GET",
       "/api/vantrel/files/serve/~123." + std::string(64, 'a') + "x/a.css",
       {},
       401,
       kDenied},
      {"GET",
       "/api/vantrel/files/servex/~123." + std::string(64, 'a') + "/a.css",
       {},
       401,
       kDenied},
      // Set-up: status is open, starting the installs is not.
      {"GET", "/api/vantrel/setup/status", {}, 200, ""},
      {"POST", "/api/vantrel/setup/init", {}, 401, kDenied},
      {"POST", "/api/vantrel/runtime/reinit", {}, 401, kDenied},
      // While set-up is required only reading the configuration is open.
      {"GET", "/api/vantrel/config", {}, 200, ""},
      {"GET", "/api/vantrel/config/tools", {}, 200, ""},
      {"PUT", "/api/vantrel/config", {}, 401, kDenied},
      {"GET", "/api/vantrel/configx", {}, 401, kDenied},
      {"OPTIONS", "/api/vantrel/version", {}, 204, ""},
      // A decoded line end in the path is refused before any filter logs it.
      {"GET", "/api/vantrel/x%0d%0aforged", {}, 400, ""},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& tc : cases) {
    auto r = e->Do(req(tc.method, tc.target, tc.headers));
    SCOPED_TRACE(tc.method + " " + tc.target +
                 (tc.headers.empty()
                      ? ""
                      : " " + tc.headers[0].first + ": " + tc.headers[0].second.substr(0, 12)));
    EXPECT_EQ(r.status, tc.status);
    // The login page is recognized by the login path it contains. An empty expectation leaves the
    // body unchecked, so for those rows the status alone shows the outcome.
    if (tc.body == kLoginPage) {
      EXPECT_THAT(r.body, HasSubstr("/api/vantrel/login"));
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    } else if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(R"(auth failed: ip=127.0.0.1, path="/api/vantrel/version")"));
  // The request with %0d%0a in its path must not be able to start a line of its own in the log.
  EXPECT_THAT(err, Not(HasSubstr("\nforged")));

  // Once a model has a real key, the configuration needs the token too.
  setModelKey(kSampleAPIKey);
  // The sample key does not count as a real one, so set-up is still required and reading stays
  // open.
  EXPECT_EQ(e->Do(req("GET", "/api/vantrel/config")).status, 200);
  setModelKey("sk-real");
  ::testing::internal::CaptureStderr();
  // The engine is the one built at the start, so the filter has to read the settings on each
  // request rather than keep those it saw when it was created.
  EXPECT_EQ(e->Do(req("GET", "/api/vantrel/config")).status, 401);
  EXPECT_EQ(e->Do(req("GET", "/api/vantrel/config/tools")).status, 401);
  ::testing::internal::GetCapturedStderr();

  // A new secret invalidates every token at once.
  setAuth(true, "admin", "pw", "rotated");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      e->Do(req("GET", "/api/vantrel/version", {{"Authorization", "Bearer " + token}})).status,
      401);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(APITest, LoginIssuesTokensOnlyForTheConfiguredUser) {
  auto e = loginEngine();
  auto login = [&](const std::string& body) {
    auto r = req("POST", "/api/vantrel/login", {{"Content-Type", "application/json"}});
    r.body = body;
    return e->Do(r);
  };

  // Login off: no token, even for matching (empty) credentials.
  setAuth(false, "", "");
  // The empty credentials equal the stored ones, so a comparison alone would succeed; the handler
  // has to refuse because login is off.
  auto r = login(R"({"username":"","password":""})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":1,"message":"登录认证未启用","data":null})");

  setAuth(true, "admin", "plain-pw");
  // Both a body that is no JSON and a user name of the wrong type are format errors, not failed
  // logins.
  EXPECT_EQ(login("not json").body, R"({"code":1,"message":"请求格式错误","data":null})");
  EXPECT_EQ(login(R"({"username":1})").status, 400);

  ::testing::internal::CaptureStderr();
  r = login(R"({"username":"admin","password":"wrong-pw"})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":1,"message":"用户名或密码错误","data":null})");
  EXPECT_THAT(err, HasSubstr(R"(login failed: username="admin", ip=127.0.0.1)"));
  // The log names the user and the address but must not contain the password that was tried.
  EXPECT_THAT(err, Not(HasSubstr("wrong-pw")));

  // Control bytes in a user name reach the log escaped, never as a line end.
  ::testing::internal::CaptureStderr();
  // The raw string holds JSON escapes, which decode to a real carriage return, line feed and zero
  // byte. The log has to show them as the text \r, \n and \x00.
  r = login(R"({"username":"ad\r\nmin\u0000 forged line","password":"x"})");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(err, HasSubstr(R"(login failed: username="ad\r\nmin\x00 forged line", ip=)"));
  // The one line end is that of the log line itself; a second would mean that the user name had
  // split it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  GlobalLoginThrottle().Reset();

  r = login(R"({"username":"admin","password":"plain-pw"})");
  ASSERT_EQ(r.status, 200);
  auto body = ParseJSON(r.body);
  ASSERT_TRUE(body);
  // This login also replaced the stored plain password by a hash, which changes the token key. The
  // token therefore has to be made with the key in force after the replacement, or it would be
  // invalid from the start.
  EXPECT_TRUE(ValidateToken((*body)["data"]["token"].get<std::string>()));
  // The plain password was replaced by its hash, and still logs in.
  std::string stored = config::Get().Server.Auth.Password;
  EXPECT_TRUE(IsPasswordHash(stored)) << stored;
  EXPECT_TRUE(VerifyPassword(stored, "plain-pw"));
  // The first login compared plain text; this one checks the same password against the stored
  // hash. The next line shows that the user name must match in case too.
  EXPECT_EQ(login(R"({"username":"admin","password":"plain-pw"})").status, 200);
  EXPECT_EQ(login(R"({"username":"Admin","password":"plain-pw"})").status, 401);

  // Five failures lock the address out, the right password included.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) login(R"({"username":"admin","password":"x"})");
  ::testing::internal::GetCapturedStderr();
  // The right password gets 429 rather than 200, so a guesser learns nothing during the lock-out,
  // even from a correct guess. Retry-After carries the remaining time in seconds.
  r = login(R"({"username":"admin","password":"plain-pw"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "60");
}

// One POST /api/vantrel/login over loopback, sent from the source address
// `from` (any 127.0.0.x is this machine); the status, 0 when nothing answered.
int loginOverSocket(int port, const std::string& from, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // A server that stops answering ends the read after 60 seconds, and the function returns 0
  // instead of hanging the test.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  std::string reply;
  // Binding before connecting sets the address the server sees as the client. The source port
  // stays 0, so the system picks a free one for each connection.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    std::string req = fmt::format(
        "POST /api/vantrel/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        port, body.size(), body);
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would kill the whole test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // The request asks for "Connection: close", so reading until recv returns 0 collects the
      // complete reply without parsing its length.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    }
  }
  ::close(fd);
  // "HTTP/1.1 " is 9 characters and the status has 3, so a usable reply has at least 12, and the
  // number starts at offset 9.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

TEST_F(APITest, LoginLockoutHoldsForParallelGuessesFromOneOrManyAddresses) {
  auto hash = HashPassword("right-pw");
  ASSERT_TRUE(hash);
  // A bcrypt hash: each check takes long enough for the guesses to overlap.
  setAuth(true, "admin", *hash);
  auto e = std::make_shared<engine::Engine>();
  e->POST("/api/vantrel/login", LoginHandler);
  engine::Server server(e);
  // Port 0 lets the system choose a free port, so the real number has to be read from the server
  // after Listen.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  server.Serve();
  const int port = server.Port();

  // The rows exercise the two limits. With one address both address and name count. With 50
  // addresses nobody sends more than four guesses (200 / 50), below the limit of five, so only the
  // count for the name "admin" can stop them.
  struct {
    const char* name;
    int guesses;
    int addresses;  // guesses come from 127.0.0.1 .. 127.0.0.<addresses>
  } cases[] = {
      {"200 parallel guesses from one address", 200, 1},
      {"50 parallel guesses from 50 addresses", 50, 50},
      {"200 parallel guesses from 50 addresses", 200, 50},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    GlobalLoginThrottle().Reset();
    // The counter covers the whole process, so the test works with the difference over this round.
    uint64_t before = LoginPasswordChecks();
    // Sized before the threads start, so each one writes its own element and no lock is needed;
    // the vector must not grow while they run.
    std::vector<int> status(tc.guesses);
    std::vector<std::thread> clients;
    for (int i = 0; i < tc.guesses; ++i) {
      clients.emplace_back([&, i] {
        // Guess i comes from 127.0.0.(1 + i % addresses): with 50 addresses, guesses 0 and 50 both
        // use 127.0.0.1.
        std::string from = "127.0.0." + std::to_string(1 + i % tc.addresses);
        status[i] = loginOverSocket(port, from, R"({"username":"admin","password":"guess"})");
      });
    }
    for (auto& t : clients) t.join();
    uint64_t checks = LoginPasswordChecks() - before;
    EXPECT_GE(checks, 1u);
    EXPECT_LE(checks, 5u);
    // Every checked guess must be answered 401 and every other one 429. The two counts add up to
    // the number of guesses, so a connection that got no answer, recorded as 0, makes the test
    // fail too.
    EXPECT_EQ(std::count(status.begin(), status.end(), 401), static_cast<long>(checks));
    EXPECT_EQ(std::count(status.begin(), status.end(), 429),
              static_cast<long>(tc.guesses - checks));
    // The name is locked out from a fresh address, the right password
    // included; another name from a fresh address is still checked.
    EXPECT_EQ(loginOverSocket(port, "127.0.0.200", R"({"username":"admin","password":"right-pw"})"),
              429);
    // Addresses .200 and .201 lie outside the range the guesses use, so a refusal cannot come from
    // the address. The failure recorded for "eve" is cleared by the reset at the start of the next
    // round.
    EXPECT_EQ(loginOverSocket(port, "127.0.0.201", R"({"username":"eve","password":"guess"})"),
              401);
  }
  ::testing::internal::GetCapturedStderr();
  // Without the reset the name "admin" would still be locked, and the right password would get 429
  // instead of the 200 expected here.
  GlobalLoginThrottle().Reset();
  EXPECT_EQ(loginOverSocket(port, "127.0.0.1", R"({"username":"admin","password":"right-pw"})"),
            200);
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(APITest, PageRoutesServeTheEmbeddedUI) {
  engine::Engine e;
  RegisterPageRoutes(e, /*login_enabled=*/false);
  auto index = e.Do(req("GET", "/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  // The chat path has to return the very same page as the root, byte for byte.
  EXPECT_EQ(e.Do(req("GET", "/chat")).body, index.body);
  EXPECT_THAT(e.Do(req("GET", "/p/link1")).body, HasSubstr("/api/vantrel/preview/"));
  auto logo = e.Do(req("GET", "/logo-hq.png"));
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte followed by the letters "PNG", so the comparison
  // begins at offset 1. It shows that binary content arrives undamaged.
  EXPECT_EQ(logo.body.substr(1, 3), "PNG");
  EXPECT_EQ(e.Do(req("GET", "/static/js/markdown.js")).status, 200);
  EXPECT_EQ(e.Do(req("GET", "/login")).status, 404);  // only with login on

  // The chat page is the application: what it links and every module those
  // scripts import load from the paths the page names, with their types.
  std::vector<std::string> todo, seen;
  // Takes src and href values that start with a lower-case letter and hold no colon, so relative
  // links match and full URLs do not.
  std::regex linked(R"re((?:src|href)="([a-z][^":]*\.(?:js|css))")re");
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), linked), end; it != end;
       ++it) {
    todo.push_back("/" + (*it)[1].str());
  }
  EXPECT_THAT(todo, ::testing::Contains("/js/main.js"));
  // Matches imports from the same directory written in single quotes; a module imported in another
  // style would not be followed by this walk.
  std::regex imported(R"re(from '\./([^']+\.js)')re");
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    // Modules may import each other, so a path already visited is skipped; without this a cycle
    // would keep the loop running forever.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    auto r = e.Do(req("GET", path));
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_THAT(r.Header("Content-Type"),
                HasSubstr(path.ends_with(".js") ? "javascript" : "text/css"))
        << path;
    if (!path.ends_with(".js")) continue;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), imported), end; it != end; ++it) {
      // An import is relative to the module that names it: "./x.js" in "/js/main.js" becomes
      // "/js/" + "x.js".
      todo.push_back(path.substr(0, path.rfind('/') + 1) + (*it)[1].str());
    }
  }
  // Guards the walk itself: if the patterns stopped matching, the loop would end early and pass
  // without having checked much.
  EXPECT_GT(seen.size(), 10u);
  // Unknown names, a path with ".." that would lead to an existing page, and a bare directory must
  // all give 404.
  for (const char* missing : {"/js/none.js", "/js/../index.html", "/css/", "/vendor/none.js"}) {
    EXPECT_EQ(e.Do(req("GET", missing)).status, 404) << missing;
  }
}

TEST_F(APITest, ShutdownAndRestartAnswerFirstThenEnd) {
  engine::Engine e;
  e.POST("/shutdown", ShutdownHandler);
  e.POST("/restart", RestartHandler);
  // No shutdown function is set yet, since SetUp has just reset lifecycle, so both handlers report
  // failure instead of claiming an end that cannot happen.
  EXPECT_EQ(e.Do(req("POST", "/shutdown")).body,
            R"({"code":1,"message":"shutdown not available","data":null})");
  EXPECT_EQ(e.Do(req("POST", "/restart")).body,
            R"({"code":1,"message":"restart not available","data":null})");

  // Atomic because the function runs after the handler has replied, possibly on another thread,
  // while this test reads the counter.
  std::atomic<int> calls{0};
  lifecycle::SetShutdownFunc([&] { calls++; });
  auto r = e.Do(req("POST", "/restart"));
  EXPECT_EQ(r.body, R"({"code":0,"message":"success","data":{"message":"server is restarting"}})");
  EXPECT_EQ(calls, 0);  // the reply comes before the end
  // Restart uses the same function as shutdown; the pending flag is what tells the two apart
  // afterwards.
  EXPECT_TRUE(lifecycle::RestartPending());
  EXPECT_TRUE(vantrel::testing::WaitFor([&] { return calls != 0; }));
  // WaitFor returns at the first call, and this confirms that a single request did not trigger the
  // function twice by then.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantrel::server::api
