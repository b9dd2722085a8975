/*
 * Reads counts out of JSON usage records, holds the Copilot hosts in use, builds HTTP clients and
 * fetches an OpenAI-style model list. ListOpenAIModels checks the base URL before sending, sorts
 * the reply by status, then checks the shape of the JSON, and a failure at any of these steps ends
 * it with an error Result. The two host strings are the only state kept between calls, shared
 * through one object with a mutex.
 */
#include "providers/config.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/text.h"

namespace vantrel::providers {

namespace http = platform::http;

namespace {

template <class J>
int64_t usageCount(const J& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned must be tested first: nlohmann's is_number_integer is also true for unsigned values,
  // and 18446744073709551615 would then convert to -1 instead of giving 0.
  if (it->is_number_unsigned()) {
    uint64_t u = it->template get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->template get<int64_t>();
  if (it->is_number_float()) {
    double d = it->template get<double>();
    // Casting a double outside int64 is undefined, so the bound of 9.0e18 stays below 2^63 (about
    // 9.22e18). The cast drops the fraction: 12.9 gives 12.
    if (std::isfinite(d) && d >= -9.0e18 && d <= 9.0e18) return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

int64_t UsageCount(const json& obj, const char* key) { return usageCount(obj, key); }
int64_t UsageCount(const ojson& obj, const char* key) { return usageCount(obj, key); }

namespace endpoints {
namespace {
struct CopilotEndpoints {
  std::mutex mu;
  std::string github_api = kGitHubAPI;
  std::string copilot_api = kCopilotAPI;
};
// Built on the first call, which C++ makes thread-safe for a local static; access to the strings
// still needs mu.
CopilotEndpoints& copilotEndpoints() {
  static CopilotEndpoints e;
  return e;
}
}  // namespace

// Returns a copy made under the lock, so the caller's string doesn't change when the hosts are set
// again.
std::string GitHubAPI() {
  auto& e = copilotEndpoints();
  std::lock_guard lock(e.mu);
  return e.github_api;
}

std::string CopilotAPI() {
  auto& e = copilotEndpoints();
  std::lock_guard lock(e.mu);
  return e.copilot_api;
}

void SetCopilotEndpointsForTest(std::string github_api, std::string copilot_api) {
  auto& e = copilotEndpoints();
  std::lock_guard lock(e.mu);
  e.github_api = github_api.empty() ? kGitHubAPI : std::move(github_api);
  e.copilot_api = copilot_api.empty() ? kCopilotAPI : std::move(copilot_api);
}
}  // namespace endpoints

void to_json(json& j, const ModelInfo& m) { j = json{{"id", m.ID}}; }
void to_json(ojson& j, const ModelInfo& m) { j = ojson{{"id", m.ID}}; }

http::Client NewHTTPClient() { return http::Client(); }

http::Client HTTPClientWithHeaders(
    const std::optional<std::map<std::string, std::string>>& headers) {
  if (!headers || headers->empty()) return NewHTTPClient();
  return http::Client(http::ClientOptions{.timeout = http::kDefaultTimeout,
                                          .extra_headers = *headers});
}

Result<std::vector<ModelInfo>> ListOpenAIModels(const Context& ctx, const Config& cfg) {
  if (cfg.BaseURL.empty()) return Fail("未配置 base_url");
  // Trailing slashes go so that the join has exactly one: "/v1///" becomes "/v1", then
  // "/v1/models".
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.url = base + "/models";
  TRY(http::CheckURL(req.url));
  if (!cfg.APIKey.empty()) req.headers.Set("Authorization", "Bearer " + cfg.APIKey);
  if (cfg.ExtraHeaders) {
    for (const auto& [name, value] : *cfg.ExtraHeaders) {
      req.headers.Set(http::CanonicalHeaderKey(name), value);
    }
  }
  auto reply = NewHTTPClient().Do(ctx, std::move(req));
  if (!reply) return FailWrap("请求模型列表失败", std::move(reply).error());
  switch (reply->status_code) {
    case 200:
      break;
    case 404:
      return Fail("该服务商不支持模型列表查询，请手动输入模型名称");
    case 401:
    case 403:
      return Fail(fmt::format("API Key 认证失败（{}），请检查密钥是否正确", reply->status_code));
    default:
      return Fail(fmt::format("模型列表请求返回状态 {}", reply->status_code));
  }
  auto parsed = ParseJSON(reply->body);
  if (!parsed) return FailWrap("解析模型列表失败", std::move(parsed).error());
  std::vector<ModelInfo> out;
  const json& doc = *parsed;
  auto bad = [](const std::string& what) {
    return FailWrap("解析模型列表失败", Error(what));
  };
  if (!doc.is_object()) return bad("reply is not a JSON object");
  auto data = doc.find("data");
  // A missing or null list counts as no models, while any other non-array fails.
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) return bad("\"data\" is not a list");
  for (const auto& item : *data) {
    if (!item.is_object()) return bad("an entry of \"data\" is not an object");
    ModelInfo m;
    auto id = item.find("id");
    // An entry whose id is absent or null stays in the list with an empty ID; an id of another
    // type fails the whole listing.
    if (id != item.end() && !id->is_null()) {
      if (!id->is_string()) return bad("an \"id\" is not a text");
      m.ID = id->get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vantrel::providers
