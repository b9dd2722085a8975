// The two HTTP transports: streamable HTTP (every message a POST, answered
// with JSON or an event stream, a session id from the server) and the older
// server-sent events form (one GET stream carries the answers, messages are
// POSTed to the endpoint the stream announces).
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/http/client.h"
#include "platform/http/sse.h"
#include "platform/mcp/client.h"

namespace vantrel::platform::mcp {

namespace {

using namespace std::chrono_literals;

// How long an SSE server may take to announce its endpoint.
constexpr auto kEndpointWait = 10s;
// Bounds the DELETE sent while closing, which also runs from the destructor, so a server that
// doesn't answer can't hold up shutdown for good.
constexpr auto kDeleteTimeout = 5s;

// The configured headers go on every request, the session's DELETE too.
http::Client streamClient(HeaderMap headers) {
  http::ClientOptions opts;
  opts.extra_headers = std::move(headers);
  // Streams and tool calls end with their contexts, not with a clock here.
  opts.timeout = std::chrono::milliseconds(0);
  // Going over this bound surfaces as kTooLarge, which the streamable transport's Send looks for
  // to fail the client.
  opts.max_reply_bytes = kMaxMessageBytes;
  return http::Client(std::move(opts));
}

// Keeps error messages short: a trimmed body of 1000 bytes becomes its first 300 and "...".
std::string bodyExcerpt(const std::string& body) {
  std::string_view b = text::TrimSpace(body);
  if (b.size() > 300) return std::string(b.substr(0, 300)) + "...";
  return std::string(b);
}

Error statusError(const std::string& what, const http::Response& resp, const std::string& body) {
  std::string msg = fmt::format("{}: HTTP {}", what, resp.Status());
  if (!body.empty()) msg += ": " + bodyExcerpt(body);
  return Error(kNetwork, msg);
}

bool isEventStream(const http::Response& resp) {
  // Searched rather than compared, since the value may carry parameters, as in "text/event-stream;
  // charset=utf-8".
  return text::ToLower(resp.Header().Get("Content-Type")).find("text/event-stream") !=
         std::string::npos;
}

// scheme://host[:port] of an absolute URL; "" when it has none.
std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end == std::string::npos ? url.size() : end);
}

// The endpoint an SSE stream announced, resolved against the stream's URL.
// Only the stream's own origin is accepted: the messages may carry what the
// stream's server was trusted with.
Result<std::string> resolveEndpoint(const std::string& base, const std::string& endpoint) {
  std::string origin = originOf(base);
  std::string target(text::TrimSpace(endpoint));
  if (target.empty()) return Fail(Error("SSE endpoint event without a URL"));
  if (target.find("://") != std::string::npos) {
    // Scheme and host names don't depend on case, so both sides are lowered before they are
    // compared.
    if (text::ToLower(originOf(target)) != text::ToLower(origin)) {
      return Fail(Error(fmt::format("SSE endpoint {} is not on the server's origin {}",
                                    text::Quote(target), origin)));
    }
    return target;
  }
  // Putting the origin in front keeps even "//other/x" on the stream's server, as a path rather
  // than another host.
  if (target.front() == '/') return origin + target;
  std::string path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + dir + target;
}

// Hands every "message" event of a stream on; an error ends the stream.
Status pumpEvents(http::Response& resp, const Transport::MessageSink& sink) {
  http::SSEReader reader(resp);
  for (;;) {
    ASSIGN_OR_RETURN(auto ev, reader.Next());
    // No event and no error means that the server ended the stream normally.
    if (!ev) return Ok();
    if (ev->type == "message" && !ev->data.empty()) sink(ev->data);
  }
}

// Holds no connection between messages: each Send is an exchange of its own and delivers its
// answers on the calling thread. Sends may overlap, so mu_ guards the session, the version and the
// closed flag, and is not held during a request or a callback.
class StreamableHTTPTransport final : public Transport {
 public:
  StreamableHTTPTransport(std::string url, HeaderMap headers)
      : url_(std::move(url)), client_(streamClient(std::move(headers))) {}
  ~StreamableHTTPTransport() override { Close(); }

  Status Start(const Context& ctx, MessageSink on_message, CloseSink on_close) override {
    // Nothing is sent yet. A malformed URL fails here, while a server that can't be reached shows
    // up only at the first Send.
    TRY(ctx.Check());
    TRY(http::CheckURL(url_));
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    return Ok();
  }

  Status Send(const Context& ctx, const std::string& message) override {
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClientClosed, "mcp client closed");
      // Both values are empty until the handshake has supplied them, so the first request goes
      // without these headers.
      if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
      if (!version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
    }
    req.body = message;
    auto resp = client_.Send(ctx, std::move(req));
    if (!resp) return FailWrap("send to MCP server", resp.error());
    // A message over the bound fails the client, as on the other transports.
    auto tooLarge = [&](const Error& e) {
      if (e.Is(kTooLarge) && on_close_) on_close_(Error::Wrap("MCP server's reply", e));
    };
    if (std::string sid = resp->Header().Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      // The first id the server gives is kept; ids in later replies don't replace it.
      if (session_.empty()) session_ = sid;
    }
    // Accepted with nothing to read, the usual answer to a notification.
    if (resp->StatusCode() == 202) return Ok();
    if (resp->StatusCode() / 100 != 2) {
      // The body only enriches the message; if it can't be read, the status alone is reported.
      auto body = resp->ReadAll();
      Error err = statusError("send to MCP server", *resp, body ? *body : "");
      // A 404 is fatal only when a session exists. Without one it may just be a wrong URL, so this
      // Send fails but the client is not told that its connection is gone.
      if (resp->StatusCode() == 404) {
        bool had_session = false;
        {
          std::lock_guard lock(mu_);
          had_session = !session_.empty();
        }
        // The server forgot the session: nothing more will work on it.
        if (had_session && on_close_) {
          on_close_(Error::Wrap("MCP session expired", err));
        }
      }
      return Fail(std::move(err));
    }
    if (isEventStream(*resp)) {
      // One POST may bring several messages, such as notifications ahead of the answer, and each
      // is handed on as it arrives.
      auto st = pumpEvents(*resp, on_message_);
      if (!st) {
        tooLarge(st.error());
        return FailWrap("read MCP server's event stream", st.error());
      }
      return Ok();
    }
    auto body = resp->ReadAll();
    if (!body) {
      tooLarge(body.error());
      return FailWrap("read MCP server's reply", body.error());
    }
    // A successful reply with a blank body carries no message, and passing it on would look like
    // invalid JSON to the client.
    if (!text::TrimSpace(*body).empty()) on_message_(*body);
    return Ok();
  }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard lock(mu_);
    version_ = version;
  }

  // The flag is set under the lock before anything is sent, so a second call, such as the
  // destructor's after an explicit Close, returns early and the session is deleted once. The
  // values are copied out so that the lock is free during the request.
  void Close() override {
    std::string session;
    std::string version;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      session = session_;
      version = version_;
    }
    if (session.empty()) return;
    // Ends the session on the server; a server that doesn't allow it says 405.
    http::Request req;
    req.method = "DELETE";
    req.url = url_;
    req.headers.Set("Mcp-Session-Id", session);
    if (!version.empty()) req.headers.Set("MCP-Protocol-Version", version);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
    (void)client_.Do(ctx, std::move(req));
    cancel();
  }

 private:
  std::string url_;
  http::Client client_;
  // Start sets both callbacks and Send reads them without the lock, so Start must have finished
  // before the first Send.
  MessageSink on_message_;
  CloseSink on_close_;
  std::mutex mu_;
  std::string session_, version_;
  bool closed_ = false;
};

// Two paths meet here: Send POSTs on the caller's thread, while a reader thread takes answers from
// the one long GET stream. They share endpoint_, ended_ and closed_ under mu_. Start returns only
// once the reader has an endpoint, so Send can count on having one.
class SSETransport final : public Transport {
 public:
  SSETransport(std::string url, HeaderMap headers)
      : url_(std::move(url)), client_(streamClient(std::move(headers))) {}
  ~SSETransport() override { Close(); }

  Status Start(const Context& ctx, MessageSink on_message, CloseSink on_close) override {
    TRY(http::CheckURL(url_));
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    // Derived from the background context, so the stream doesn't end when the caller's start
    // context does.
    auto [stream_ctx, cancel] = WithCancel(Context::Background());
    cancel_stream_ = cancel;
    // The stream lives until Close, beyond the context of the start; only
    // the wait for its head and endpoint is bounded by it.
    std::stop_callback stop_on_start(ctx.StopToken(), [cancel] { cancel(); });
    http::Request req;
    req.url = url_;
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.Send(stream_ctx, std::move(req));
    if (!resp) {
      cancel();
      return FailWrap("connect to MCP server's event stream", resp.error());
    }
    if (resp->StatusCode() != 200) {
      // Read before the cancel, which would end the context this body arrives under.
      auto body = resp->ReadAll();
      cancel();
      return Fail(statusError("connect to MCP server's event stream", *resp, body ? *body : ""));
    }
    // Must be in place before the thread starts, as readStream uses it at once.
    stream_ = std::make_unique<http::Response>(std::move(*resp));
    reader_ = std::thread([this] { readStream(); });
    std::unique_lock lock(mu_);
    // A cancelled start wakes this wait by way of the reader: the stop callback cancels the
    // stream, the reader fails, records ended_ and notifies.
    bool got = cv_.wait_for(lock, kEndpointWait,
                            [&] { return !endpoint_.empty() || ended_.has_value() || ctx.Done(); });
    // Checked before ended_, so a stream that announced its endpoint and then closed still counts
    // as started; the next Send reports the end.
    if (!endpoint_.empty()) return Ok();
    Error why = ended_       ? *ended_
                : ctx.Done() ? *ctx.Err()
                : got        ? Error("no endpoint")
                             : Error(kDeadlineExceeded,
                                     "MCP server's event stream announced no endpoint within 10s");
    // stopStream joins the reader, which needs mu_ to record its end, so keeping the lock here
    // would deadlock.
    lock.unlock();
    stopStream();
    return Fail(Error::Wrap("start SSE transport", std::move(why)));
  }

  Status Send(const Context& ctx, const std::string& message) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      // Closing also makes the reader set ended_, so closed_ is checked first to report the close
      // rather than a broken stream.
      if (closed_) return Fail(kClientClosed, "mcp client closed");
      if (ended_) return Fail(*ended_);
      endpoint = endpoint_;
    }
    http::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.headers.Set("Content-Type", "application/json");
    req.body = message;
    auto reply = client_.Do(ctx, std::move(req));
    if (!reply) return FailWrap("send to MCP server", reply.error());
    if (reply->status_code / 100 != 2) {
      std::string msg = fmt::format("send to MCP server: HTTP {}", reply->status);
      if (!reply->body.empty()) msg += ": " + bodyExcerpt(reply->body);
      return Fail(Error(kNetwork, msg));
    }
    // Success means only that the server took the message. Its answer comes over the stream,
    // possibly before this returns, and the body of this reply is ignored.
    return Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    stopStream();
  }

 private:
  // The order matters: the cancel frees a reader blocked on the stream, the join waits until it is
  // done, and only then may the response it reads from be destroyed. Running it again after a
  // failed start is harmless, as the thread is no longer joinable. It must not run on the reader
  // thread, which can't join itself.
  void stopStream() {
    if (cancel_stream_) cancel_stream_();
    if (reader_.joinable()) reader_.join();
    stream_.reset();
  }

  void readStream() {
    http::SSEReader reader(*stream_);
    // The reason that stands when the stream simply ends; a read error or a refused endpoint
    // replaces it.
    Error why("MCP server's event stream ended");
    for (;;) {
      auto ev = reader.Next();
      if (!ev) {
        why = Error::Wrap("MCP server's event stream failed", ev.error());
        break;
      }
      if (!*ev) break;
      if ((*ev)->type == "endpoint") {
        auto resolved = resolveEndpoint(url_, (*ev)->data);
        // The break below leaves this scope and releases the lock, which the block after the loop
        // takes again.
        std::lock_guard lock(mu_);
        if (!resolved) {
          why = resolved.error();
          break;
        }
        // A later endpoint event replaces the address, and each Send copies the current one.
        endpoint_ = *resolved;
        cv_.notify_all();
      } else if ((*ev)->type == "message" && !(*ev)->data.empty()) {
        // Called without mu_, so a slow handler delays the stream but not a Send on another
        // thread.
        on_message_((*ev)->data);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Copied, since the reason is moved into the callback below. It is recorded first, so that
      // by the time the client hears of the end, Send already refuses with the same cause.
      ended_ = why;
      cv_.notify_all();
    }
    // Runs on the reader thread whatever ended the stream, Close included. The kind marks the
    // client as closed, while the text keeps the cause.
    if (on_close_) on_close_(std::move(why).WithKind(kClientClosed));
  }

  std::string url_;
  http::Client client_;
  MessageSink on_message_;
  CloseSink on_close_;
  CancelFunc cancel_stream_;
  std::unique_ptr<http::Response> stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string endpoint_;
  std::optional<Error> ended_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> NewSSETransport(std::string url, HeaderMap headers) {
  return std::make_unique<SSETransport>(std::move(url), std::move(headers));
}

std::unique_ptr<Transport> NewStreamableHTTPTransport(std::string url, HeaderMap headers) {
  return std::make_unique<StreamableHTTPTransport>(std::move(url), std::move(headers));
}

}  // namespace vantrel::platform::mcp
