// The search tool: candidate web pages for a query from the DeepSeek web
// search API. One JSON POST per attempt, at most three attempts honouring
// Retry-After, and fixed texts that explain each failure to the model in
// terms of the user's settings. Failures are texts in error_message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "platform/agentkit/tool.h"
#include "platform/agentkit/tool_reply.h"
#include "platform/http/client.h"

namespace vantrel::tools::search {

struct TextSearchRequest {
  std::string query;
  int64_t count = 0;                 // 0: the tool's default
  std::optional<bool> need_content;  // absent: the tool's default
  std::string ori_question;
};

struct TextSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string summary;
  std::string content;
  std::string site_name;
  std::string site_icon;
  std::string date;
  double rerank_score = 0;
  int64_t authority = 0;
};

struct TextSearchResponse {
  std::string message;
  std::vector<TextSearchResult> results;
  std::string error_message;
};

// Options of NewTextSearchTool; empty name and description mean the defaults.
struct TextSearchConfig {
  std::string name;
  std::string description;
  std::string api_key;
  std::string base_url;
  int64_t count = 0;
  bool need_content = false;
  std::chrono::nanoseconds timeout{0};
  std::optional<platform::http::Client> http_client;  // replaces the one the tool makes
};

inline constexpr const char* kEndpointPath = "/v1/tools/search";
inline constexpr int kDefaultCount = 10;
inline constexpr int kMaxCount = 50;
inline constexpr size_t kMaxQueryRunes = 128;
inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::seconds kMaxRetryWait{10};
inline constexpr size_t kMaxReplyBytes = 20971520;
inline constexpr size_t kMaxErrorRunes = 300;

using ToolPtr = platform::agentkit::Ptr<platform::agentkit::Tool>;

// The one search tool, built from the configuration as it is now.
Result<std::vector<ToolPtr>> GetTools();
Result<ToolPtr> NewDeepSeekTool(const Context& ctx);
// A null options record counts as all-empty.
Result<ToolPtr> NewTextSearchTool(const Context& ctx, const TextSearchConfig* options);

// The key the tool uses: search.api_key, else the first DeepSeek model's key;
// "" for a null configuration.
std::string ResolveAPIKey(const config::Config* cfg);
bool IsConfigured(const config::Config* cfg);

// One built tool's settings, shared read-only by all its calls.
class Client {
 public:
  // Never fails the call; a null request is answered with its error text.
  TextSearchResponse TextSearch(const Context& ctx, const TextSearchRequest* req) const;
  // The tool's body: a failure is the text of the result.
  platform::agentkit::ToolReply<TextSearchResponse> Search(const Context& ctx,
                                                           const TextSearchRequest& req) const;

  platform::http::Client http;
  std::string api_key;
  std::string endpoint;
  int max_results = kDefaultCount;
  bool need_content = false;
  // Base wait before the retry after the given attempt.
  std::function<std::chrono::nanoseconds(int attempt)> retry_delay;
  // Each attempt's overall limit (request and reply); zero: none of ours.
  std::chrono::nanoseconds attempt_timeout{0};
  // How a retry wait is spent; false when the context ended it. Tests
  // replace it to see the waits without spending them.
  std::function<bool(const Context&, std::chrono::nanoseconds)> wait;
};

namespace detail {

// A reply with a status other than 200, or any other failure of doSearch.
struct SearchError {
  int status = 0;  // > 0: the service answered with this status
  std::string message;
  Error error;
  // "deepseek search returned HTTP <reason>[: message]" for a status.
  std::string Text() const;
};

Result<std::shared_ptr<Client>> buildClient(const Context& ctx, const TextSearchConfig& options);
Result<platform::http::Client> newHTTPClient(std::chrono::nanoseconds timeout);
std::string buildSearchEndpoint(const std::string& base);
ojson getTextSearchSchema(int max_results, bool need_content);
std::chrono::nanoseconds defaultSearchRetryDelay(int attempt);
std::chrono::nanoseconds parseRetryAfter(const std::string& value,
                                         std::chrono::system_clock::time_point now =
                                             std::chrono::system_clock::now());
bool waitBeforeRetry(const Client& c, const Context& ctx, int attempt, const std::string& retry_after);
std::string extractAPIError(const std::string& body);
std::string friendlySearchError(const SearchError& err);

}  // namespace detail

}  // namespace vantrel::tools::search

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::search::TextSearchRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::search::TextSearchRequest::query, "query"),
      Member(&tools::search::TextSearchRequest::count, "count", "", kOmitEmpty),
      Member(&tools::search::TextSearchRequest::need_content, "need_content"),
      Member(&tools::search::TextSearchRequest::ori_question, "ori_question", "", kOmitEmpty)};
};
template <>
struct Params<tools::search::TextSearchResult> {
  static constexpr auto fields = std::tuple{
      Member(&tools::search::TextSearchResult::title, "title"),
      Member(&tools::search::TextSearchResult::url, "url"),
      Member(&tools::search::TextSearchResult::snippet, "snippet", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::summary, "summary", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::content, "content", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::site_name, "site_name", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::site_icon, "site_icon", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::date, "date", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::rerank_score, "rerank_score", "", kOmitEmpty),
      Member(&tools::search::TextSearchResult::authority, "authority", "", kOmitEmpty)};
};
template <>
struct Params<tools::search::TextSearchResponse> {
  static constexpr auto fields = std::tuple{
      Member(&tools::search::TextSearchResponse::message, "message", "", kOmitEmpty),
      Member(&tools::search::TextSearchResponse::results, "results", "", kOmitEmpty),
      Member(&tools::search::TextSearchResponse::error_message, "error_message", "", kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit
