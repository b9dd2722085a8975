/*
 * Tests the model listing, the client's extra headers and the usage counts. The listing tests
 * mostly talk to a local fake server: a case queues a reply, calls ListOpenAIModels, then checks
 * the result or the request the server recorded, so Enqueue has to come before the call.
 * GoogleTest builds a new fixture for each TEST_F, so server_ carries nothing over from one test
 * to the next.
 */
#include "providers/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_openai_server.h"

namespace vantrel::providers {
namespace {

using testing::FakeOpenAIServer;
using testing::FakeReply;

FakeReply reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// NewHTTPClient takes its proxy from the environment, so one set on the machine could draw off the
// requests meant for server_.
class ListOpenAIModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VANTREL_PROXY_URL", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
  FakeOpenAIServer server_;
};

// The last two cases give only the wrapper text, since what follows it depends on the parser or
// the shape check. In the first case {"object":"model"} has no id and must come out as "" in
// fourth place.
TEST_F(ListOpenAIModelsTest, RepliesMapToModelsOrTexts) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::string> ids;  // when no error
    std::string error;             // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"list in reply order, duplicates and empty ids kept",
       reply(200, R"({"object":"list","data":[{"id":"b"},{"id":"a"},{"id":"b"},{"object":"model"}]})"),
       {"b", "a", "b", ""}, ""},
      {"empty list", reply(200, R"({"data":[]})"), {}, ""},
      {"no data member", reply(200, R"({"object":"list"})"), {}, ""},
      {"not found", reply(404, "{}"), {}, "该服务商不支持模型列表查询，请手动输入模型名称"},
      {"unauthorized", reply(401, "{}"), {}, "API Key 认证失败（401），请检查密钥是否正确"},
      {"forbidden", reply(403, "{}"), {}, "API Key 认证失败（403），请检查密钥是否正确"},
      {"server error", reply(500, "{}"), {}, "模型列表请求返回状态 500"},
      {"rate limited", reply(429, "{}"), {}, "模型列表请求返回状态 429"},
      {"undecodable body", reply(200, "<html>"), {}, "解析模型列表失败: "},
      {"data of the wrong shape", reply(200, R"({"data":{"id":"x"}})"), {}, "解析模型列表失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    Config cfg;
    cfg.BaseURL = server_.BaseURL();
    cfg.APIKey = "sk-list";
    auto got = ListOpenAIModels(Context::Background(), cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      std::vector<std::string> ids;
      for (const auto& m : *got) ids.push_back(m.ID);
      EXPECT_EQ(ids, c.ids);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

// Each suffix must lead to the target /v1/models, and the case with an empty key must send no
// Authorization header at all.
TEST_F(ListOpenAIModelsTest, RequestPathKeyAndHeaders) {
  struct Case {
    const char* name;
    std::string suffix;
    std::string key;
  };
  for (const auto& c : {Case{"no slash", "/v1", "sk-1"}, Case{"one slash", "/v1/", ""},
                        Case{"several slashes", "/v1///", "sk-3"}}) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(reply(200, R"({"data":[]})"));
    Config cfg;
    cfg.BaseURL = server_.URL() + c.suffix;
    cfg.APIKey = c.key;
    cfg.ExtraHeaders = std::map<std::string, std::string>{{"x-org-id", "acme"}};
    ASSERT_TRUE(ListOpenAIModels(Context::Background(), cfg));
    auto req = server_.Requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.HasHeader("authorization"), !c.key.empty());
    if (!c.key.empty()) {
      EXPECT_EQ(req.Header("authorization"), "Bearer " + c.key);
    }
    EXPECT_EQ(req.Header("x-org-id"), "acme");
  }
}

TEST_F(ListOpenAIModelsTest, FailuresBeforeAReply) {
  Config none;
  auto empty = ListOpenAIModels(Context::Background(), none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "未配置 base_url");

  Config bad;
  bad.BaseURL = "not a url";
  auto malformed = ListOpenAIModels(Context::Background(), bad);
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().Message(), ::testing::StartsWith("parse "));

  int port;
  {
    // The inner scope destroys the server but keeps its port number, so the later request finds
    // nobody listening.
    FakeOpenAIServer gone;
    port = gone.Port();
  }
  Config down;
  down.BaseURL = fmt::format("http://127.0.0.1:{}/v1", port);
  auto refused = ListOpenAIModels(Context::Background(), down);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("请求模型列表失败: "));
  // Wrapping keeps the kind of the cause: the error still matches kNetwork under the listing's own
  // text.
  EXPECT_TRUE(refused.error().Is(kNetwork));
}

// An absent and an empty map both take the plain-client path. The last case goes through
// ClientOptions instead, so it also checks that the 600 s limit holds there.
TEST(HTTPClientWithHeadersTest, HeadersOnlyWhenGiven) {
  EXPECT_TRUE(HTTPClientWithHeaders(std::nullopt).ExtraHeaders().empty());
  EXPECT_TRUE(HTTPClientWithHeaders(std::map<std::string, std::string>{}).ExtraHeaders().empty());
  auto c = HTTPClientWithHeaders(std::map<std::string, std::string>{{"x-trace-id", "t"}});
  EXPECT_EQ(c.ExtraHeaders(), (std::map<std::string, std::string>{{"X-Trace-Id", "t"}}));
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(600));
}

// Runs each record through both overloads. 1e30 is a float past the 9.0e18 bound and [42] fails
// the object check, so both give 0, while -3 passes through: negative counts aren't clamped.
TEST(UsageCountTest, OddValuesCountZero) {
  struct Case {
    const char* usage;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {R"({"n": 42})", 42},   {R"({"n": -3})", -3},
      {R"({"n": 12.9})", 12}, {R"({"n": 18446744073709551615})", 0},  // beyond int64
      {R"({"n": 1e30})", 0},  {R"({"n": "42"})", 0},
      {R"({"n": null})", 0},  {R"({"m": 1})", 0},
      {R"([42])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(UsageCount(json::parse(c.usage), "n"), c.want);
    EXPECT_EQ(UsageCount(ojson::parse(c.usage), "n"), c.want);
  }
}

}  // namespace
}  // namespace vantrel::providers
