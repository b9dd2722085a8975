/*
 * Lets a model search the web through DeepSeek's HTTP API. Configuration is resolved into a
 * Client, whose Search method is exposed as a tool with a schema carrying the configured defaults.
 * A search checks its input, posts it with retries, decodes the reply strictly and then tidies the
 * results. Failures are gathered in a SearchError, whose status is above zero only when the
 * service answered with something other than 200, and are turned into a sentence for the user at
 * the end. The Client's settings are fixed when it is built, so changed configuration needs a new
 * tool.
 */
#include "tools/search/search.h"

#include <algorithm>
#include <ctime>

#include "common/env.h"
#include "common/text.h"
#include "platform/dl/libcurl.h"
#include "platform/htmlmd/htmlmd.h"

namespace vantrel::tools::search {

namespace agentkit = platform::agentkit;
namespace http = platform::http;

namespace {

constexpr const char* kDefaultName = "search";
// Used when the options give no description. It is an instruction to the model, so changing the
// wording changes how the tool gets used.
constexpr const char* kDefaultDescription =
    "DeepSeek web search.\n"
    "\n"
    "Use when the answer may depend on current or external information, or when you need candidate "
    "URLs before fetching source pages.\n"
    "\n"
    "Tips:\n"
    "- The query supports DeepSeek search syntax: site:, -site:, -keyword, \"exact phrase\", "
    "lang:zh,en, after:2025, before:2026-06-01.\n"
    "- Prefer official, primary, authoritative, or original sources when available.\n"
    "- Search results are candidates, not final evidence; use fetch for pages that matter or when "
    "snippets conflict.\n"
    "- Set need_content=true when the page body is needed directly; otherwise use fetch for the most "
    "important URLs.\n"
    "- Avoid repeated identical searches; vary language, entity names, or source type when "
    "broadening coverage.\n"
    "- When answering from web results, preserve the URLs you actually used so the final answer can "
    "cite sources.";

constexpr const char* kNoResults =
    "No results found for your query. Try different keywords, broaden the query, or adjust the "
    "search syntax.";

std::string trim(std::string_view s) { return std::string(platform::htmlmd::TrimUnicodeSpace(s)); }

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  return std::string(s.substr(0, text::RunePrefixBytes(s, n)));
}

// A code not listed gives an empty string, which SearchError::Text shows as "unknown status".
std::string reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// These statuses may clear up by themselves. Other codes, such as 400 or 401, would meet the same
// answer again, so doSearch gives up on them at once.
bool retryable(int status) { return status == 408 || status == 429 || status >= 500; }

// A field of a reply record: absent and null leave it empty, another type
// fails the decoding as it would for the service's own schema.
template <class T>
Status field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(fmt::format("json: cannot decode {} into results.{} of type string", it->type_name(), key));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return Fail(fmt::format("json: cannot decode {} into results.{} of type number", it->type_name(), key));
    out = it->get<double>();
  } else {
    // A number written with a fraction, such as 3.0, is parsed as floating point and is refused
    // here even though its value is whole.
    if (!it->is_number_integer()) return Fail(fmt::format("json: cannot decode {} into results.{} of type integer", it->type_name(), key));
    out = it->get<int64_t>();
  }
  return Ok();
}

using RawResults = std::vector<std::optional<TextSearchResult>>;

// A null reply and a missing or null results list count as no results. Null entries are kept as
// empty optionals for convertResults to skip, whereas one field of a wrong type fails the entire
// reply.
Result<RawResults> decodeReply(const std::string& body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  RawResults out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(fmt::format("json: cannot decode {} into the search reply", parsed->type_name()));
  auto it = parsed->find("results");
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(fmt::format("json: cannot decode {} into results", it->type_name()));
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(fmt::format("json: cannot decode {} into a result", e.type_name()));
    TextSearchResult r;
    TRY(field(e, "rerank_score", r.rerank_score));
    TRY(field(e, "title", r.title));
    TRY(field(e, "url", r.url));
    TRY(field(e, "snippet", r.snippet));
    TRY(field(e, "summary", r.summary));
    TRY(field(e, "content", r.content));
    TRY(field(e, "site_name", r.site_name));
    TRY(field(e, "site_icon", r.site_icon));
    TRY(field(e, "date", r.date));
    TRY(field(e, "authority", r.authority));
    out.push_back(std::move(r));
  }
  return out;
}

// Results without a URL are dropped, since they could be neither fetched nor cited. Text fields
// are trimmed except content, which keeps the page body as it was sent.
std::vector<TextSearchResult> convertResults(const RawResults& raw) {
  std::vector<TextSearchResult> out;
  for (const auto& e : raw) {
    if (!e || trim(e->url).empty()) continue;
    TextSearchResult r;
    r.title = trim(e->title);
    r.url = trim(e->url);
    r.snippet = trim(e->snippet);
    r.summary = trim(e->summary);
    // A result without a summary repeats its snippet there, so readers can rely on summary
    // whenever either was sent.
    if (r.summary.empty()) r.summary = r.snippet;
    r.content = e->content;
    r.site_name = trim(e->site_name);
    r.site_icon = trim(e->site_icon);
    r.date = trim(e->date);
    r.rerank_score = e->rerank_score;
    r.authority = e->authority;
    out.push_back(std::move(r));
  }
  return out;
}

// The DeepSeek API host, for recognising DeepSeek models by base URL.
std::string deepSeekHost() {
  std::string_view base = config::kDefaultSearchBaseURL;
  auto pos = base.find("://");
  return std::string(pos == std::string_view::npos ? base : base.substr(pos + 3));
}

// On failure err holds the details that friendlySearchError words for the user; the returned error
// carries the same cause. Only failed sends and retryable statuses lead to another attempt.
Result<RawResults> doSearch(const Client& c, const Context& ctx, const std::string& query, int64_t count,
                            bool need_content, const std::string& question, detail::SearchError& err) {
  ojson body = ojson::object();
  body["query"] = query;
  body["count"] = count;
  body["need_content"] = need_content;
  if (!question.empty()) body["ori_question"] = question;
  std::string payload = ToJSON(body);

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    http::Request req;
    req.method = "POST";
    req.url = c.endpoint;
    req.body = payload;
    req.headers.Set("Authorization", "Bearer " + c.api_key);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json");
    // A malformed URL would fail the same way each time, so it ends the search without a retry.
    if (auto st = http::CheckURL(req.url); !st) {
      err.error = Error::Wrap("create search request", st.error());
      return tl::unexpected(err.error);
    }

    Context actx = ctx;
    CancelFunc cancel_attempt;
    // The deadline derives from ctx but covers a single attempt, including reading the body. A
    // slow attempt can then expire while ctx still allows another.
    if (c.attempt_timeout.count() > 0) std::tie(actx, cancel_attempt) = WithTimeout(ctx, c.attempt_timeout);
    // Cancels the attempt's context on each way out of the iteration, including continue and the
    // early returns. It refers to cancel_attempt, which must be declared before it, and does
    // nothing when no timeout was set.
    struct Release {
      CancelFunc& f;
      ~Release() {
        if (f) f();
      }
    } release{cancel_attempt};
    auto resp = c.http.Send(actx, req);
    if (!resp) {
      // Tests the caller's ctx, not actx: if the caller has stopped, the search ends with that
      // reason, whereas an expired attempt falls through and may be retried.
      if (ctx.Done()) {
        err.error = *ctx.Err();
        return tl::unexpected(err.error);
      }
      err.error = Error::Wrap("search request failed", resp.error());
      if (attempt == kMaxAttempts) return tl::unexpected(err.error);
      if (!detail::waitBeforeRetry(c, ctx, attempt, "")) {
        err.error = *ctx.Err();
        return tl::unexpected(err.error);
      }
      continue;
    }
    std::string data;
    char buf[65536];
    for (;;) {
      // Reading stops at kMaxReplyBytes without an error at this point. A JSON reply cut off
      // midway then fails in decodeReply.
      size_t room = kMaxReplyBytes - data.size();
      if (room == 0) break;
      auto n = resp->Read(buf, std::min(room, sizeof buf));
      // Unlike a failed send, a failure while reading the body ends the search without another
      // attempt.
      if (!n) {
        err.error = Error::Wrap("read search response", n.error());
        return tl::unexpected(err.error);
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    std::string retry_after = resp->Header().Get("Retry-After");
    int status = resp->StatusCode();
    resp->Close();

    // Only 200 counts as success; another 2xx code takes the error path below. A body that does
    // not decode is not retried, and err.status stays 0 for it.
    if (status == 200) {
      auto decoded = decodeReply(data);
      if (!decoded) {
        err.error = Error::Wrap("decode search response", decoded.error());
        return tl::unexpected(err.error);
      }
      return decoded;
    }
    err.status = status;
    err.message = detail::extractAPIError(data);
    err.error = Error(err.Text());
    if (!retryable(status) || attempt == kMaxAttempts) return tl::unexpected(err.error);
    if (!detail::waitBeforeRetry(c, ctx, attempt, retry_after)) {
      // The wait was cut short, so the HTTP status is wiped. Otherwise friendlySearchError, which
      // looks at the status first, would report the earlier response and not the cancellation.
      err = detail::SearchError{};
      err.error = *ctx.Err();
      return tl::unexpected(err.error);
    }
    // Cleared before the next attempt, so that a transport failure there is not reported under
    // this attempt's status.
    err = detail::SearchError{};
  }
  return tl::unexpected(err.error);  // not reached: the last attempt returns
}

}  // namespace

namespace detail {

// Status 429 with the message "slow down" gives "deepseek search returned HTTP Too Many Requests:
// slow down".
std::string SearchError::Text() const {
  std::string reason = reasonPhrase(status);
  std::string out = "deepseek search returned HTTP " + (reason.empty() ? std::string("unknown status") : reason);
  if (!message.empty()) out += ": " + message;
  return out;
}

// Parses the proxy setting up front only to report a bad value clearly; the parsed pieces are
// thrown away. The client gets a zero timeout because doSearch limits each attempt through its
// context.
Result<http::Client> newHTTPClient(std::chrono::nanoseconds timeout) {
  std::string proxy = env::Get("VANTREL_PROXY_URL");
  if (!proxy.empty()) {
    // libcurl is loaded at run time, so this must succeed before the curl calls below.
    TRY(platform::dl::libcurl.Load());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLU* h = curl_url();
    // The flag lets the URL parser accept schemes this libcurl does not support, so the check
    // concerns the form of the URL and not its scheme. A null handle is reported as out of memory.
    CURLUcode rc = h ? curl_url_set(h, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) : CURLUE_OUT_OF_MEMORY;
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_HOST, &host, 0);
    // Worked out before host is freed. A URL can parse and still lack a host, which the error
    // below words as "missing host".
    bool has_host = rc == CURLUE_OK && host && *host;
    curl_free(host);
    if (h) curl_url_cleanup(h);
    if (!has_host) {
      return Fail(kInvalidArgument,
                  fmt::format("invalid VANTREL_PROXY_URL: parse {}: {}", text::Quote(proxy),
                              rc == CURLUE_OK ? "missing host" : curl_url_strerror(rc)));
    }
  }
  (void)timeout;  // the limit is applied per attempt through the context
  // The shared client carries VANTREL_PROXY_URL, or else the standard
  // proxy variables, on every request.
  return http::Client(http::ClientOptions{.timeout = std::chrono::milliseconds(0)});
}

// Accepts a bare base, one ending in /v1 or the full endpoint, with or without trailing slashes.
// "host/v1/" becomes "host/v1/tools/search", and a URL already ending in kEndpointPath is returned
// unchanged, so the path is not added twice.
std::string buildSearchEndpoint(const std::string& base) {
  std::string b = trim(base);
  if (b.empty()) b = config::kDefaultSearchBaseURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.ends_with(kEndpointPath)) return b;
  if (b.ends_with("/v1")) return b + "/tools/search";
  return b + kEndpointPath;
}

// Grows linearly: 1 second after the first attempt, 2 after the second.
std::chrono::nanoseconds defaultSearchRetryDelay(int attempt) { return std::chrono::seconds(attempt); }

// Reads either form of Retry-After, a number of seconds or an HTTP date. Zero means no usable
// hint: empty, unreadable or already past.
std::chrono::nanoseconds parseRetryAfter(const std::string& value, std::chrono::system_clock::time_point now) {
  std::string v = trim(value);
  if (v.empty()) return std::chrono::nanoseconds(0);
  // Eighteen digits always fit in a long long, so stoll cannot throw. The cap of 365 days,
  // 31,536,000 seconds, keeps the conversion to nanoseconds within 64 bits; 999999999999999999 is
  // cut to that.
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 18) {
    long long secs = std::stoll(v);
    if (secs > 0) return std::chrono::seconds(std::min<long long>(secs, 86400LL * 365));
  }
  // The three date forms HTTP allows: the current one, the older one with a two-digit year, and
  // that of asctime. A layout counts only if it consumes the whole string, and timegm reads the
  // result as UTC.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(v.c_str(), layout, &tm);
    if (!end || *end != '\0') continue;
    auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
    if (when > now) return std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(0);
}

// Waits for the longer of the client's own delay and the server's hint, but at most kMaxRetryWait.
// On attempt 2 with the default delay, "5" beats 2 seconds and gives 5, if the cap allows it.
// Callers read ctx.Err() when this returns false, so a custom wait may return false only once ctx
// has ended.
bool waitBeforeRetry(const Client& c, const Context& ctx, int attempt, const std::string& retry_after) {
  auto base = c.retry_delay ? c.retry_delay(attempt) : defaultSearchRetryDelay(attempt);
  auto wait = std::min<std::chrono::nanoseconds>(std::max(base, parseRetryAfter(retry_after)), kMaxRetryWait);
  if (wait.count() <= 0) return true;
  if (c.wait) return c.wait(ctx, wait);
  return ctx.SleepFor(wait);
}

// Prefers the message inside the reply's error object and otherwise falls back to the start of the
// raw body, so proxies that answer in plain text or HTML still leave a trace.
std::string extractAPIError(const std::string& body) {
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    auto e = parsed->find("error");
    bool ok = true;
    std::string message;
    if (e != parsed->end() && !e->is_null()) {
      if (!e->is_object()) {
        ok = false;
      } else {
        for (const char* key : {"message", "type", "code"}) {
          auto f = e->find(key);
          // One field of a wrong type discredits the whole error object. With
          // {"error":{"message":"bad","code":7}} the numeric code makes ok false, and the raw body
          // is returned in place of "bad".
          if (f != e->end() && !f->is_null() && !f->is_string()) ok = false;
        }
        auto m = e->find("message");
        if (ok && m != e->end() && m->is_string()) message = trim(m->get<std::string>());
      }
    }
    if (ok && !message.empty()) return message;
  }
  return firstRunes(trim(body), kMaxErrorRunes);
}

// Looks at the HTTP status first. Status 0 covers everything else: an unusable URL, failures in
// sending or reading, a reply that did not decode, and cancellation.
std::string friendlySearchError(const SearchError& err) {
  if (err.status > 0) {
    std::string msg = trim(err.message);
    switch (err.status) {
      case 400:
        return msg.empty() ? "DeepSeek search rejected the request; check the query and count."
                           : "DeepSeek search rejected the request: " + msg;
      case 401: return "DeepSeek search API key is missing or invalid. Update it in Settings > Search.";
      case 402: return "DeepSeek account balance is insufficient. Top up the account and retry.";
      case 403: return "DeepSeek search request was rejected by the security policy.";
      case 404:
        return "DeepSeek search endpoint was not found (HTTP 404); check the Base URL in Settings > Search.";
      case 408: return "DeepSeek search request timed out. Please retry.";
      case 413: return "DeepSeek search request is too large.";
      case 429: return "DeepSeek search rate limit exceeded (5 QPS per account). Please retry later.";
      default: break;
    }
    if (err.status >= 500) {
      return fmt::format("DeepSeek search service is temporarily unavailable (HTTP {}). Please retry later.",
                         err.status);
    }
    if (!msg.empty()) return fmt::format("DeepSeek search failed (HTTP {}): {}", err.status, msg);
    return fmt::format("DeepSeek search failed (HTTP {}).", err.status);
  }
  if (err.error.Is(kCanceled)) return "DeepSeek search request was canceled.";
  if (err.error.Is(kDeadlineExceeded)) {
    return "DeepSeek search request timed out. Increase the timeout in Settings > Search or retry later.";
  }
  return "DeepSeek search request failed: " + err.error.Message();
}

// Shows the model the configured defaults, the same values Search falls back on when count or
// need_content is missing. The ranges in the descriptions are plain text, so a change to kMaxCount
// or kMaxQueryRunes must be repeated here.
ojson getTextSearchSchema(int max_results, bool need_content) {
  ojson props = ojson::object();
  props["query"] = ojson{{"type", "string"},
                         {"description",
                          "搜索关键词（1-128 字符），支持 site:、lang:、after:、before:、-关键词、\"精确短语\" 等语法"}};
  props["count"] = ojson{{"type", "integer"},
                         {"default", max_results},
                         {"description", "返回条数，范围 1-50；不传时使用系统默认值"}};
  props["need_content"] = ojson{{"type", "boolean"},
                                {"default", need_content},
                                {"description", "是否在结果中返回网页正文；不传时使用系统默认值"}};
  props["ori_question"] =
      ojson{{"type", "string"},
            {"description", "触发搜索的用户原始问题（可选，1-128 字符），有助于搜索引擎理解意图"}};
  ojson schema = ojson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = ojson::array({"query"});
  return schema;
}

Result<std::shared_ptr<Client>> buildClient(const Context&, const TextSearchConfig& o) {
  auto c = std::make_shared<Client>();
  // With a supplied client the timeout option is not applied and attempt_timeout keeps its initial
  // value; limits are then up to that client. Without one, a zero or negative timeout becomes 30
  // seconds.
  if (o.http_client) {
    c->http = *o.http_client;
  } else {
    auto timeout = o.timeout.count() > 0 ? o.timeout : std::chrono::seconds(30);
    ASSIGN_OR_RETURN(c->http, newHTTPClient(timeout));
    c->attempt_timeout = timeout;
  }
  c->api_key = trim(o.api_key);
  c->endpoint = buildSearchEndpoint(o.base_url);
  // A configured count is corrected quietly: zero or less gives the default and too large a value
  // gives the maximum. Search, by contrast, refuses a bad count in a request.
  c->max_results = o.count <= 0 ? kDefaultCount : o.count > kMaxCount ? kMaxCount : static_cast<int>(o.count);
  c->need_content = o.need_content;
  c->retry_delay = defaultSearchRetryDelay;
  return c;
}

}  // namespace detail

// For callers that want a response in every case: a null request or a failed search comes back as
// error_message with no results.
TextSearchResponse Client::TextSearch(const Context& ctx, const TextSearchRequest* req) const {
  TextSearchResponse out;
  if (!req) {
    out.error_message = "search request is required";
    return out;
  }
  auto r = Search(ctx, *req);
  if (r) return *std::move(r);
  out.error_message = r.error().Message();
  return out;
}

// All checks run before any network traffic. Their messages go to the model as they are, so each
// names the limit or setting to correct.
agentkit::ToolReply<TextSearchResponse> Client::Search(const Context& ctx,
                                                       const TextSearchRequest& req) const {
  std::string query = trim(req.query);
  TRY(agentkit::Require(!query.empty(), "query is required and cannot be blank"));
  // Counts code points, not bytes: 100 Chinese characters take 300 bytes in UTF-8 but count as
  // 100.
  size_t runes = text::RuneCount(query);
  if (runes > kMaxQueryRunes) {
    return Fail(
        fmt::format("query must be at most {} Unicode characters (got {})", kMaxQueryRunes, runes));
  }
  TRY(agentkit::Require(!api_key.empty(),
                        "DeepSeek search API key is not configured. Add it in Settings > Search, "
                        "or configure a DeepSeek model API key."));
  // Zero means the request left count out. A negative value is not replaced and fails the range
  // check below.
  int64_t count = req.count == 0 ? max_results : req.count;
  if (count < 1 || count > kMaxCount) {
    return Fail(fmt::format("count must be between {} and {}", 1, kMaxCount));
  }
  bool content = req.need_content.value_or(need_content);
  // Cut to the limit rather than refused, because it is only an optional hint and should not sink
  // a valid query.
  std::string question = firstRunes(trim(req.ori_question), kMaxQueryRunes);

  detail::SearchError err;
  auto raw = doSearch(*this, ctx, query, count, content, question, err);
  if (!raw) return Fail(detail::friendlySearchError(err));
  TextSearchResponse out;
  out.results = convertResults(*raw);
  out.message = out.results.empty() ? kNoResults : fmt::format("Found {} results successfully.", out.results.size());
  return out;
}

// The key set for search wins. Otherwise the first model in configured order with a non-blank key
// that belongs to DeepSeek, by provider name or base URL, lends its key. An empty result means
// search is not configured.
std::string ResolveAPIKey(const config::Config* cfg) {
  if (!cfg) return "";
  std::string key = trim(cfg->Search.APIKey);
  if (!key.empty()) return key;
  std::string host = deepSeekHost();
  for (const auto& m : cfg->Models) {
    std::string k = trim(m.APIKey);
    if (k.empty()) continue;
    // Only the model's URL is lowered, so the match relies on the host in kDefaultSearchBaseURL
    // being lower case.
    if (http::EqualFold(m.Provider, "deepseek") || text::Contains(text::ToLower(m.BaseURL), host)) return k;
  }
  return "";
}

bool IsConfigured(const config::Config* cfg) { return !ResolveAPIKey(cfg).empty(); }

// Null options mean all defaults. A missing API key does not fail here; Search reports it on the
// first call, so the tool can be offered before a key is set.
Result<ToolPtr> NewTextSearchTool(const Context& ctx, const TextSearchConfig* options) {
  TextSearchConfig empty;
  const TextSearchConfig& o = options ? *options : empty;
  auto client = detail::buildClient(ctx, o);
  if (!client) return FailWrap("failed to create DeepSeek search client", client.error());
  std::shared_ptr<const Client> c = *client;
  auto tool = agentkit::MethodTool(
      c, o.name.empty() ? std::string(kDefaultName) : o.name,
      o.description.empty() ? std::string(kDefaultDescription) : o.description, &Client::Search);
  ASSIGN_OR_RETURN(auto info, tool->Info(ctx));
  // Replaces the tool's parameters with the schema that carries this client's corrected defaults.
  info->params = detail::getTextSearchSchema(c->max_results, c->need_content);
  return ToolPtr(tool);
}

// Copies the settings once, so a key or URL changed later is picked up only by building another
// tool. A Timeout of 0 becomes 30 seconds in buildClient.
Result<ToolPtr> NewDeepSeekTool(const Context& ctx) {
  config::Config cfg = config::Get();
  TextSearchConfig o;
  o.api_key = ResolveAPIKey(&cfg);
  o.base_url = cfg.Search.BaseURL;
  o.count = cfg.Search.Count;
  o.need_content = cfg.Search.NeedContent;
  o.timeout = std::chrono::seconds(cfg.Search.Timeout);
  return NewTextSearchTool(ctx, &o);
}

Result<std::vector<ToolPtr>> GetTools() {
  ASSIGN_OR_RETURN(auto tool, NewDeepSeekTool(Context::Background()));
  return std::vector<ToolPtr>{tool};
}

}  // namespace vantrel::tools::search
