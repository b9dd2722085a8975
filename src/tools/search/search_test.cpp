/*
 * Checks the search tool from three sides: whole calls against a fake HTTP service, the helpers in
 * detail called directly, and tools built from a saved configuration. In the first kind a test
 * queues replies, calls TextSearch, then compares the encoded response, the number of requests
 * that arrived and the waits asked for between attempts. The client's wait function is swapped for
 * a recorder, so the backoff costs no time; the cancellation test alone sleeps for real. The
 * configuration tests run in a temporary application directory and depend on the configuration
 * being saved before the registry is asked for a tool or a status.
 */
#include "tools/search/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/appdir.h"
#include "common/fs.h"
#include "testing/app_dir.h"
#include "testing/fake_openai_server.h"
#include "testing/source_dir.h"
#include "tools/registry.h"

namespace vantrel::tools::search {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::FakeOpenAIServer;
using vantrel::testing::FakeReply;
using detail::SearchError;

// Only the status and body are usually given; the long plain-text case overrides the content type,
// and the Retry-After cases pass headers.
FakeReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string content_type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.content_type = std::move(content_type);
  return r;
}

// Each character takes three bytes in UTF-8, so 128 of them are 384 bytes: a limit that counted
// bytes would refuse a query that has to pass.
std::string chinese(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "搜";
  return s;
}

// The padding and the absent summary are deliberate: kFoundOne shows what the client makes of
// them.
const std::string kOK = R"J({"results":[{"title":" T ","url":" https://a.example/ ","snippet":" s ","rerank_score":0.5,"authority":3}]})J";
// Title, url and snippet come back trimmed, and the summary, which the service did not send, is
// filled from the snippet.
const std::string kFoundOne =
    R"J({"message":"Found 1 results successfully.","results":[{"title":"T","url":"https://a.example/","snippet":"s","summary":"s","rerank_score":0.5,"authority":3}]})J";

// One fake service and one list of waits are shared by all the clients a test makes, so tests that
// loop over cases compare request counts as differences or look at the latest request, and clear
// the waits where they matter.
class SearchTest : public ::testing::Test {
 protected:
  // A client against the fake service whose waits are recorded, not spent.
  std::shared_ptr<Client> client(TextSearchConfig o) {
    // A base URL set by the test is kept, which lets a case aim at an address where nothing
    // answers.
    if (o.base_url.empty()) o.base_url = server_.URL();
    auto c = detail::buildClient(Context::Background(), o);
    EXPECT_TRUE(c);
    (*c)->wait = [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      // Milliseconds are enough for the expected values, which are whole seconds, and keep the
      // tables short.
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      // True tells the retry loop the wait ran its full length, so it goes on to the next attempt
      // at once.
      return true;
    };
    return *c;
  }
  // Returns a copy taken under the lock, so the caller can compare it freely.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  FakeOpenAIServer server_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(SearchTest, EdgeCases) {
  // Longer than kMaxErrorRunes, so the case that uses it sees 300 characters kept and 100 dropped.
  std::string long_text(400, 'x');
  struct Case {
    const char* name;
    TextSearchConfig config;
    TextSearchRequest req;
    std::vector<FakeReply> replies;
    std::string want;
    // Zero means the request was refused before anything was sent.
    size_t requests;
    // One entry for each retry: three 503 replies give 1000 and 2000 ms, with nothing after the
    // last attempt. Retry-After 120 is cut to 10000 ms, while a date in the past leaves the base
    // wait of 1000 ms in force.
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"blank query", {.api_key = "k"}, {.query = " \t　"}, {},
       R"J({"error_message":"query is required and cannot be blank"})J", 0, {}},
      {"129 characters", {.api_key = "k"}, {.query = chinese(129)}, {},
       R"J({"error_message":"query must be at most 128 Unicode characters (got 129)"})J", 0, {}},
      {"128 characters pass", {.api_key = "k"}, {.query = chinese(128)}, {reply(200, kOK)}, kFoundOne, 1, {}},
      {"no key", {.api_key = "  "}, {.query = "q"}, {},
       R"J({"error_message":"DeepSeek search API key is not configured. Add it in Settings \u003e Search, or configure a DeepSeek model API key."})J",
       0, {}},
      {"count 51", {.api_key = "k"}, {.query = "q", .count = 51}, {},
       R"J({"error_message":"count must be between 1 and 50"})J", 0, {}},
      {"count -1", {.api_key = "k"}, {.query = "q", .count = -1}, {},
       R"J({"error_message":"count must be between 1 and 50"})J", 0, {}},
      {"503 three times", {.api_key = "k"}, {.query = "q"},
       {reply(503, "busy"), reply(503, "busy"), reply(503, "busy")},
       R"J({"error_message":"DeepSeek search service is temporarily unavailable (HTTP 503). Please retry later."})J",
       3, {1000ms, 2000ms}},
      {"503 then success", {.api_key = "k"}, {.query = "q"}, {reply(503, "busy"), reply(200, kOK)}, kFoundOne, 2,
       {1000ms}},
      {"Retry-After 120 is capped", {.api_key = "k"}, {.query = "q"},
       {reply(429, "", {{"Retry-After", "120"}}), reply(429, "", {{"Retry-After", "120"}}),
        reply(429, "", {{"Retry-After", "120"}})},
       R"J({"error_message":"DeepSeek search rate limit exceeded (5 QPS per account). Please retry later."})J", 3,
       {10000ms, 10000ms}},
      {"Retry-After in the past", {.api_key = "k"}, {.query = "q"},
       {reply(503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), reply(408, ""), reply(200, kOK)},
       kFoundOne, 3, {1000ms, 2000ms}},
      {"401 is not retried", {.api_key = "k"}, {.query = "q"}, {reply(401, R"J({"error":{"message":"bad key"}})J")},
       R"J({"error_message":"DeepSeek search API key is missing or invalid. Update it in Settings \u003e Search."})J",
       1, {}},
      {"400 with the service's message", {.api_key = "k"}, {.query = "q"},
       {reply(400, R"J({"error":{"message":" count too large ","type":"invalid_request","code":"bad"}})J")},
       R"J({"error_message":"DeepSeek search rejected the request: count too large"})J", 1, {}},
      {"400 whose code is a number keeps the raw body", {.api_key = "k"}, {.query = "q"},
       {reply(400, R"J({"error":{"message":"m","code":7}})J")},
       R"J({"error_message":"DeepSeek search rejected the request: {\"error\":{\"message\":\"m\",\"code\":7}}"})J", 1,
       {}},
      {"a long plain-text error is cut to 300", {.api_key = "k"}, {.query = "q"},
       {reply(400, long_text, {}, "text/plain")},
       R"J({"error_message":"DeepSeek search rejected the request: )J" + std::string(300, 'x') + R"J("})J", 1, {}},
      {"no results key", {.api_key = "k"}, {.query = "q"}, {reply(200, R"J({"other":1})J")},
       R"J({"message":"No results found for your query. Try different keywords, broaden the query, or adjust the search syntax."})J",
       1, {}},
      {"blank URLs are dropped", {.api_key = "k"}, {.query = "q"},
       {reply(200, R"J({"results":[{"title":"gone","url":"  "},null,{"title":"kept","url":"u","summary":" sum ","content":" body ","site_name":" n ","date":" d "}]})J")},
       R"J({"message":"Found 1 results successfully.","results":[{"title":"kept","url":"u","summary":"sum","content":" body ","site_name":"n","date":"d"}]})J",
       1, {}},
      {"a result field of the wrong type", {.api_key = "k"}, {.query = "q"},
       {reply(200, R"J({"results":[{"title":5,"url":"u"}]})J")},
       R"J({"error_message":"DeepSeek search request failed: decode search response: json: cannot decode number into results.title of type string"})J",
       1, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service counts over the whole test, so only the difference belongs to this case.
    size_t before = server_.RequestCount();
    // Every case queues exactly as many replies as it expects requests. A surplus reply would stay
    // in the queue and be served to a later case.
    for (auto& r : c.replies) server_.Enqueue(r);
    waits_.clear();
    auto cli = client(c.config);
    EXPECT_EQ(platform::agentkit::EncodeResult(cli->TextSearch(Context::Background(), &c.req)), c.want);
    EXPECT_EQ(server_.RequestCount() - before, c.requests);
    EXPECT_EQ(waits(), c.waits);
  }
  // A null request is answered with a text like any other failure, and must not be dereferenced.
  EXPECT_EQ(platform::agentkit::EncodeResult(client({.api_key = "k"})->TextSearch(Context::Background(), nullptr)),
            R"J({"error_message":"search request is required"})J");
}

// The body is compared as text, so the order of the keys and the absence of an empty ori_question
// are fixed too. A configured count of 80 is lowered to 50, whereas a count of 51 in the request
// itself is an error in EdgeCases. The 130-character question loses its outer spaces first and is
// then cut, so all 128 characters left are real ones.
TEST_F(SearchTest, WhatIsSent) {
  struct Case {
    const char* name;
    TextSearchConfig config;
    TextSearchRequest req;
    std::string body;
  } cases[] = {
      {"defaults from the configuration", {.api_key = " key ", .count = 7, .need_content = true}, {.query = " q "},
       R"J({"query":"q","count":7,"need_content":true})J"},
      {"explicit need_content false", {.api_key = "key", .need_content = true}, {.query = "q", .need_content = false},
       R"J({"query":"q","count":10,"need_content":false})J"},
      {"a configured 80 becomes 50", {.api_key = "key", .count = 80}, {.query = "q"},
       R"J({"query":"q","count":50,"need_content":false})J"},
      {"the question is trimmed and cut to 128",
       {.api_key = "key"},
       {.query = "q", .count = 3, .ori_question = "  " + chinese(130) + " "},
       R"J({"query":"q","count":3,"need_content":false,"ori_question":")J" + chinese(128) + R"J("})J"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(reply(200, kOK));
    auto r = client(c.config)->TextSearch(Context::Background(), &c.req);
    EXPECT_EQ(r.error_message, "");
    // The service keeps the requests of earlier cases, so the last one is this case's.
    auto seen = server_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.Path(), "/v1/tools/search");
    EXPECT_EQ(seen.body, c.body);
    // The first case configures the key with spaces around it; they must not reach the header.
    EXPECT_EQ(seen.Header("authorization"), "Bearer key");
    EXPECT_EQ(seen.Header("content-type"), "application/json");
    EXPECT_EQ(seen.Header("accept"), "application/json");
  }
}

// A base may be a bare host, end in /v1 or already be the full endpoint, and the path must not be
// doubled in any form. Outer spaces and trailing slashes are dropped, another path such as /api is
// kept in front of /v1, and a blank base falls back to the public service.
TEST(SearchEndpointTest, BaseURLForms) {
  struct Case {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"http://h:1/v1", "http://h:1/v1/tools/search"},
      {"http://h:1/v1/", "http://h:1/v1/tools/search"},
      {"http://h:1/v1/tools/search", "http://h:1/v1/tools/search"},
      {" http://h:1/v1/tools/search// ", "http://h:1/v1/tools/search"},
      {"http://h:1", "http://h:1/v1/tools/search"},
      {"http://h:1/api", "http://h:1/api/v1/tools/search"},
      {"  ", "https://api.deepseek.com/v1/tools/search"},
  };
  for (auto c : cases) EXPECT_EQ(detail::buildSearchEndpoint(c.base), c.endpoint) << c.base;
}

// The header holds either whole seconds or a date in one of the three HTTP forms. Fractions,
// negative numbers, words and past dates all come out as zero, which leaves the base delay to
// decide.
TEST(SearchRetryTest, RetryAfterValues) {
  // A fixed clock makes the date cases exact: 07:28:30 is 30 s ahead of it, and 07:27:00 is
  // already past.
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 0s},
      {" 7 ", 7s},
      {"0", 0s},
      {"-3", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", 60s},
      {"Wed Oct 21 07:28:05 2015", 5s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},
  };
  for (auto c : cases) EXPECT_EQ(detail::parseRetryAfter(c.value, now), c.want) << c.value;

  // No HTTP client or key is needed here, since waitBeforeRetry is exercised only through
  // retry_delay and wait.
  Client cli;
  std::vector<std::chrono::nanoseconds> seen;
  cli.retry_delay = detail::defaultSearchRetryDelay;
  cli.wait = [&](const Context&, std::chrono::nanoseconds d) {
    seen.push_back(d);
    return true;
  };
  // The base delay for attempt 2 is 2 s, and the longer of the two wins: "5" gives 5 s.
  EXPECT_TRUE(detail::waitBeforeRetry(cli, Context::Background(), 2, "5"));
  // A header of 1 s does not shorten the base delay, so 2 s are waited.
  EXPECT_TRUE(detail::waitBeforeRetry(cli, Context::Background(), 2, "1"));
  // That many seconds would not fit in 64-bit nanoseconds; the result must still be the 10 s cap,
  // not a wrapped value.
  EXPECT_TRUE(detail::waitBeforeRetry(cli, Context::Background(), 1, "99999999999999"));
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{5s, 2s, 10s}));
}

// A positive status selects the text by status code; otherwise the error decides. Cancellation and
// deadline must be recognised through the wrapping message, since that is how they are built here.
TEST(SearchErrorTest, FriendlyTexts) {
  auto http = [](int status, std::string message) {
    SearchError e;
    e.status = status;
    e.message = std::move(message);
    return e;
  };
  // The status stays 0, which marks a failure without an answer from the service.
  auto other = [](Error err) {
    SearchError e;
    e.error = std::move(err);
    return e;
  };
  struct Case {
    SearchError err;
    std::string want;
  } cases[] = {
      {http(400, " bad "), "DeepSeek search rejected the request: bad"},
      {http(400, " "), "DeepSeek search rejected the request; check the query and count."},
      {http(402, ""), "DeepSeek account balance is insufficient. Top up the account and retry."},
      {http(403, ""), "DeepSeek search request was rejected by the security policy."},
      {http(404, ""), "DeepSeek search endpoint was not found (HTTP 404); check the Base URL in Settings > Search."},
      {http(408, ""), "DeepSeek search request timed out. Please retry."},
      {http(413, ""), "DeepSeek search request is too large."},
      {http(502, "x"), "DeepSeek search service is temporarily unavailable (HTTP 502). Please retry later."},
      {http(418, "teapot"), "DeepSeek search failed (HTTP 418): teapot"},
      {http(418, ""), "DeepSeek search failed (HTTP 418)."},
      {other(Error::Wrap("search request failed", CanceledError())), "DeepSeek search request was canceled."},
      {other(Error::Wrap("read search response", DeadlineExceededError())),
       "DeepSeek search request timed out. Increase the timeout in Settings > Search or retry later."},
      {other(Error(kNetwork, "search request failed: connection refused")),
       "DeepSeek search request failed: search request failed: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::friendlySearchError(c.err), c.want);
  EXPECT_EQ(http(503, "busy").Text(), "deepseek search returned HTTP Service Unavailable: busy");
  // 599 has no standard reason phrase, and with an empty message the colon is left out as well.
  EXPECT_EQ(http(599, "").Text(), "deepseek search returned HTTP unknown status");
}

TEST_F(SearchTest, CancellationDuringAWait) {
  // Three replies are queued although one should be used: if the loop wrongly went on, it would be
  // answered and the request count would show it.
  for (int i = 0; i < 3; ++i) server_.Enqueue(reply(503, "busy"));
  // Built directly because the fixture's client() would install the recorder, whose waits cannot
  // be interrupted.
  auto c = detail::buildClient(Context::Background(), {.api_key = "k", .base_url = server_.URL()});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The wait after the first refusal is spent for real, and cancelled once it has begun:
  // it must come back cut short, and no second request follows.
  std::promise<void> waiting;
  // Counts the calls and also guards the promise, which may be fulfilled only once.
  std::atomic<int> waits{0};
  std::atomic<bool> cut_short{false};
  (*c)->wait = [&](const Context& wctx, std::chrono::nanoseconds d) {
    if (waits++ == 0) waiting.set_value();
    // Returns false when the context ends first. The base delay here is 1 s, which leaves the
    // canceller time to act.
    bool whole = wctx.SleepFor(d);
    cut_short = !whole;
    return whole;
  };
  // Declared after everything it refers to, so its destructor joins the thread while those objects
  // still exist.
  std::jthread canceller([&, cancel = cancel] {
    // Holding back until the wait has begun ensures the first request was already answered, so it
    // is the wait that gets cancelled and not the request.
    waiting.get_future().wait();
    cancel();
  });
  TextSearchRequest req{.query = "q"};
  auto r = (*c)->TextSearch(ctx, &req);
  // The cancellation is reported, not the 503 that led to the wait.
  EXPECT_EQ(r.error_message, "DeepSeek search request was canceled.");
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(cut_short);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(SearchTest, TransportFailuresAndTimeouts) {
  // A service slower than the limit: every attempt times out.
  FakeReply slow = reply(200, kOK);
  // Far above the 200 ms limit set below, so a slow machine does not turn a timeout into a
  // success.
  slow.delay = 1500ms;
  for (int i = 0; i < 3; ++i) server_.Enqueue(slow);
  auto cli = client({.api_key = "k", .timeout = 200ms});
  TextSearchRequest req{.query = "q"};
  EXPECT_EQ(cli->TextSearch(Context::Background(), &req).error_message,
            "DeepSeek search request timed out. Increase the timeout in Settings > Search or retry later.");
  // Two waits stand for three attempts: a timeout is retried like a 503.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));

  // Nobody listening: three attempts, then the plain failure text.
  waits_.clear();
  auto dead = client({.api_key = "k", .base_url = "http://127.0.0.1:1"});
  auto r = dead->TextSearch(Context::Background(), &req);
  // Only the start is compared, because the rest comes from the transport and differs between
  // systems.
  EXPECT_TRUE(r.error_message.starts_with("DeepSeek search request failed: search request failed: ")) << r.error_message;
  EXPECT_EQ(waits().size(), 2u);
}

// Builds from the stored configuration, like the registry does.
class ConfiguredSearchTest : public ::testing::Test {
 protected:
  // A proxy variable inherited from the environment would affect how the client is built, so it is
  // removed before each test.
  void SetUp() override {
    unsetenv("VANTREL_PROXY_URL");
    ASSERT_TRUE(app_.Open("search"));
  }
  void TearDown() override {
    app_.Close();
    // Environment variables belong to the whole process; one set by a test would otherwise carry
    // over into later ones.
    unsetenv("VANTREL_PROXY_URL");
  }
  testing::TempAppDir app_;
};

TEST_F(ConfiguredSearchTest, KeyResolution) {
  auto model = [](const char* provider, const char* base, const char* key) {
    config::ModelConfig m;
    m.Provider = provider;
    m.BaseURL = base;
    m.APIKey = key;
    return m;
  };
  struct Case {
    const char* name;
    std::string search_key;
    std::vector<config::ModelConfig> models;
    std::string want;
  } cases[] = {
      {"the search key, trimmed", "  sk ", {model("deepseek", "", "mk")}, "sk"},
      {"a DeepSeek model in any case; an empty key is skipped", " ",
       {model("openai", "", "ok"), model("DeepSeek", "", ""), model("DEEPseek", "", " dk ")}, "dk"},
      {"a model on the DeepSeek host", "", {model("openai", "https://API.DeepSeek.com/v1", "hk")}, "hk"},
      {"nothing", "", {model("openai", "https://api.openai.com/v1", "ok")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from what the previous case saved, so both fields that influence the key are set
    // again.
    config::Config cfg = config::Get();
    cfg.Search.APIKey = c.search_key;
    cfg.Models = c.models;
    EXPECT_EQ(ResolveAPIKey(&cfg), c.want);
    EXPECT_EQ(IsConfigured(&cfg), !c.want.empty());
    // ProbeToolStatus takes no configuration, so the case has to be stored before it is called.
    ASSERT_TRUE(config::Save(cfg));
    auto status = ProbeToolStatus();
    auto it = std::find_if(status.begin(), status.end(), [](const ToolStatus& s) { return s.name == "search"; });
    ASSERT_NE(it, status.end());
    EXPECT_EQ(it->available, !c.want.empty());
    EXPECT_EQ(it->reason, c.want.empty() ? "DeepSeek 搜索 API Key 未配置" : "");
  }
  EXPECT_EQ(ResolveAPIKey(nullptr), "");
}

// Goes through the registry by name, so the registration is covered together with the schema.
TEST_F(ConfiguredSearchTest, SchemaShowsTheConfiguredDefaults) {
  config::Config cfg = config::Get();
  // Deliberately above kMaxCount, so the schema is built from a value that has to be limited
  // first.
  cfg.Search.Count = 80;
  cfg.Search.NeedContent = true;
  ASSERT_TRUE(config::Save(cfg));
  auto tools = GetToolsByName("search");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  auto info = (*tools)[0]->Info(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->name, "search");
  // Ten line breaks, so the description has eleven lines if it does not end with one.
  EXPECT_EQ(std::count((*info)->desc.begin(), (*info)->desc.end(), '\n'), 10);
  auto golden = fs::ReadFile((vantrel::testing::SourceDir() / "testdata" / "schema.json").string());
  ASSERT_TRUE(golden);
  // An exact text comparison: a change in key order, wording or a default requires updating
  // schema.json. The line break is added because the stored file ends with one.
  EXPECT_EQ(ToJSONIndent(*(*info)->params, 2) + "\n", *golden);
}

TEST_F(ConfiguredSearchTest, UnparsableProxyFailsTheBuild) {
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed.
  setenv("VANTREL_PROXY_URL", "http://[::1", 1);
  auto tools = GetTools();
  ASSERT_FALSE(tools);
  // The error names the step and the variable, and quotes the value; the parser's own wording
  // after that is left open.
  EXPECT_TRUE(tools.error().Message().starts_with(
      "failed to create DeepSeek search client: invalid VANTREL_PROXY_URL: parse \"http://[::1\": "))
      << tools.error().Message();
  // A well-formed proxy lets the build succeed; no search is sent through it here.
  setenv("VANTREL_PROXY_URL", "http://127.0.0.1:3128", 1);
  EXPECT_TRUE(GetTools());
}

}  // namespace
}  // namespace vantrel::tools::search
