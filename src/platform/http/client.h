// The one outgoing HTTP client of the program (model services, MCP over HTTP,
// downloads). Transfers run on the calling thread; a done Context aborts them.
//
// Every transport failure is an Error of kind kNetwork; a request cut short by
// its Context carries the Context's error (kCanceled / kDeadlineExceeded); a
// reply over one of the size limits is an Error of kind kTooLarge.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "platform/http/headers.h"

namespace vantrel::platform::http {

// The overall limit of one exchange, body included, so it also ends a stream
// that runs longer.
inline constexpr std::chrono::milliseconds kDefaultTimeout{600'000};

// The most a whole reply read at once (ReadAll, Do) may hold.
inline constexpr size_t kDefaultMaxReplyBytes = size_t{64} << 20;
// What ReadAll keeps of a reply whose status isn't 2xx; the rest is dropped.
inline constexpr size_t kErrorBodyKeptBytes = size_t{1} << 20;
// All head lines of one exchange together.
inline constexpr size_t kMaxHeadBytes = size_t{1} << 20;
// Redirects followed before the request fails.
inline constexpr int kMaxRedirects = 10;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

namespace detail {
struct Transfer;
class Pool;
}  // namespace detail

// A response whose head has arrived; the body is read from it as it comes.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int StatusCode() const { return status_code_; }
  // "429 Too Many Requests".
  const std::string& Status() const { return status_; }
  const Headers& Header() const { return headers_; }
  // The address that answered, after redirects.
  const std::string& URL() const { return url_; }

  // Up to n bytes of the body; 0 at its end. Blocks until some arrive.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body: for a 2xx status at most the client's
  // max_reply_bytes (more is a kTooLarge error), otherwise its first
  // kErrorBodyKeptBytes, enough for any error record, and the rest is dropped.
  Result<std::string> ReadAll();
  // Ends the transfer early; further reads report the end.
  void Close();

 private:
  friend class Client;
  int status_code_ = 0;
  std::string status_;
  Headers headers_;
  std::string url_;
  size_t max_reply_bytes_ = kDefaultMaxReplyBytes;
  std::unique_ptr<detail::Transfer> transfer_;
};

// A fully read reply.
struct Reply {
  int status_code = 0;
  std::string status;
  Headers headers;
  std::string body;
};

// The rest of the way of one request: the exchange itself, returning once the
// response head arrived.
using Sender = std::function<Result<Response>(const Context&, Request)>;
// A round-tripper around every request of a client (Send and Do): it gets the
// request with the extra headers already set, may change it, sees the
// response head before any of the body (streams too), and may call next once
// more (a repeat after a refused credential). An error it returns without
// calling next sends nothing. Redirects happen inside next.
using RequestHook = std::function<Result<Response>(const Context&, Request, const Sender& next)>;

struct ClientOptions {
  // Zero means no limit.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Set on every request under their canonical names, replacing the
  // request's own values.
  std::map<std::string, std::string> extra_headers;
  // The limit of ReadAll and Do for a 2xx reply.
  size_t max_reply_bytes = kDefaultMaxReplyBytes;
  // A PEM file of the certificates to trust instead of the system's bundle
  // (a private service, a loopback test server); "" for the system's.
  std::string ca_file;
  // Empty for none.
  RequestHook request_hook;
};

// Whether url can be requested at all (an http or https scheme and a host);
// the error reads 'parse "<url>": ...'.
Status CheckURL(const std::string& url);

// Cheap to copy; copies share their settings, which are read-only, and their
// connections: a client keeps finished connections open for the next request
// to the same place, and shares its DNS answers, TLS sessions and the CA
// bundle (loaded once, on the first https request) among all its transfers.
// Concurrent requests each get a connection of their own. Safe to use from
// several threads at once.
//
// Proxy: VANTREL_PROXY_URL, when set to a valid URL, carries every request;
// otherwise HTTPS_PROXY / HTTP_PROXY (or their lower-case forms) by scheme,
// with NO_PROXY, and never for loopback hosts. The environment is read when
// the client is made.
//
// Redirects are followed (at most kMaxRedirects); one to another scheme, host or port
// keeps only content-neutral headers, so no key or extra header leaves the
// service it was meant for.
class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  // Sends the request and returns once the response head arrived.
  Result<Response> Send(const Context& ctx, Request req) const;
  // Send, then read the whole body.
  Result<Reply> Do(const Context& ctx, Request req) const;

  std::chrono::milliseconds Timeout() const;
  const std::map<std::string, std::string>& ExtraHeaders() const;
  // The proxy a request for url would use; "" for none.
  std::string ProxyFor(const std::string& url) const;

 private:
  struct Settings;
  Result<Response> sendDirect(const Context& ctx, Request req,
                              std::optional<std::chrono::steady_clock::time_point> deadline) const;

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace vantrel::platform::http
