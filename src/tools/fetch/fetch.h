// The fetch tool: one GET of a web resource, returned to the agent as plain
// text, Markdown, HTML or unchanged. Every call makes its own libcurl handle
// with its own time limit and proxy; failures are texts in error_message,
// never a failed call, but for the approval's interrupt.
//
// One address is never fetched: the one this program's own HTTP API listens
// on. That API serves the user's window only, and the agent must not reach it
// around its Host and Origin checks. It is checked on the address actually
// connected, at every redirect hop. Other loopback, link-local, private and
// unspecified addresses (judged after the name is resolved, at every hop,
// through a proxy too) need the user's approval: a user's own servers are
// legitimate targets, but not one that a page's text alone may choose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::fetch {

struct FetchRequest {
  std::string url;
  std::string format;
  int64_t timeout = 0;  // seconds
};

struct FetchResponse {
  std::string content;
  int status_code = 0;
  std::string content_type;
  bool is_truncated = false;
  std::string error_message;
};

inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr int kMaxTimeoutSeconds = 120;
inline constexpr size_t kMaxBodyBytes = 5242880;
inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kUserAgent = "QUILLET/1.0";

// The list with the one tool "fetch".
Result<std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>> GetTools();

// The handler; the context is the tool call's and its end aborts the request.
// Fails only with the approval's interrupt signal (the tool returns it as its
// error so the run stops to ask).
Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& req);

// Where this program's HTTP API listens; the host calls it once it is bound.
// Until then the configured server address (default 127.0.0.1:8215) counts.
void SetBackendAddress(std::string host, int port);
// Forgets the address (a new life of the backend sets it again).
void ResetBackendAddress();
void ResetBackendAddressForTest();

namespace detail {

// The body in the asked format (see the tool's description). Conversions
// end with the context; *cut tells when a page nested too deep was cut.
Result<std::string> processContent(const std::string& body, const std::string& content_type,
                                   const std::string& format, const Context& ctx, bool* cut);
Result<std::string> extractTextFromHTML(const std::string& html, const Context& ctx, bool* cut);
Result<std::string> extractHTMLBody(const std::string& html, const Context& ctx, bool* cut);
Result<std::string> convertHTMLToMarkdown(const std::string& html, const Context& ctx, bool* cut);

// Called on the fetching thread each time a response head has been read
// (tests use it to land a cancel while the body is being read).
void SetHeadReadHookForTest(std::function<void()> hook);
// Called on the fetching thread right before the body is converted.
void SetConversionHookForTest(std::function<void()> hook);

// The time limit in seconds a request's timeout stands for.
int effectiveTimeout(int64_t requested);

// One call's client settings.
struct ClientSettings {
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};
  enum class Proxy { Environment, Forced, None } proxy = Proxy::Environment;
  std::string forced_proxy;
};
ClientSettings createHTTPClient(int timeout_seconds);
// The proxy a request for url goes through under these settings; "" for none.
std::string proxyFor(const ClientSettings& settings, const std::string& url);

}  // namespace detail

}  // namespace vantrel::tools::fetch

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::fetch::FetchRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::fetch::FetchRequest::url, "url",
             "要获取内容的URL地址(必须以http://或https://开头)"),
      Member(&tools::fetch::FetchRequest::format, "format",
             "返回内容的格式(text/markdown/html/json),默认text。text格式会自动从HTML中提取纯文本,"
             "markdown格式会将HTML转换为markdown,html格式返回原始HTML,json格式保持JSON原样",
             kOmitEmpty),
      Member(&tools::fetch::FetchRequest::timeout, "timeout", "请求超时时间(秒),默认30秒,最大120秒",
             kOmitEmpty)};
};
template <>
struct Params<tools::fetch::FetchResponse> {
  static constexpr auto fields = std::tuple{
      Member(&tools::fetch::FetchResponse::content, "content"),
      Member(&tools::fetch::FetchResponse::status_code, "status_code", "", kOmitEmpty),
      Member(&tools::fetch::FetchResponse::content_type, "content_type", "", kOmitEmpty),
      Member(&tools::fetch::FetchResponse::is_truncated, "is_truncated", "", kOmitEmpty),
      Member(&tools::fetch::FetchResponse::error_message, "error_message", "", kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit
