// The HTTP engine: a router with middleware over plain request records. The
// network side lives in server.h; nothing here pulls in Beast, so handler
// packages stay cheap to compile.
//
//   Engine e;
//   e.Use(Logger());
//   e.GET("/api/items/:id", [](Ctx& c) { c.JSON(200, {{"id", c.Param("id")}}); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantrel::server::engine {

// A request body the server wrote to an unnamed temporary file instead of
// memory (routes that take files; see RouterGroup::SpoolBodyToFile). The
// descriptor is read with pread and closed with the last reference, which the
// request holds until it ends.
struct SpooledBody {
  SpooledBody(int fd, uint64_t size) : fd(fd), size(size) {}
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  int fd = -1;
  uint64_t size = 0;
};

// One received request. Header names compare case-insensitively.
struct Request {
  std::string method;     // "GET"
  std::string target;     // as sent: path and query, still encoded
  std::string path;       // decoded path without the query
  std::string raw_query;  // the part after "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` on a route that spools its body to disk.
  std::shared_ptr<const SpooledBody> spooled;
  std::string remote_addr;  // "ip:port" of the peer
  // The declared Content-Length was over the body limit; the body was not read.
  bool declared_too_large = false;
  // The body grew past the limit while it was read; `body` (or the spooled
  // file) holds a prefix.
  bool body_too_large = false;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::optional<int64_t> ContentLength() const;
};

// Splits a target into decoded path and raw query; false for a bad escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query);
// Percent-decodes one query component ("+" is a blank); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// The value of `key` in an encoded query text (first occurrence), or nullopt.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// Sends a streamed body. Write blocks until the bytes are handed to the
// socket; false once the peer is gone or the write deadline passed. Only for
// a handler on a worker thread: it holds that worker while it streams.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual bool Write(std::string_view chunk) = 0;
};

// The sending half of a long-lived reply (a streamed body, server-sent
// events, a WebSocket): frames are queued without blocking and written in
// order on the connection's strand, so no thread waits on a slow peer.
// Thread-safe.
class Outbox {
 public:
  // Runs once per pushed frame (keep it short, never block), on an io thread
  // or, for a frame that went out at once, inside Push: true when the frame
  // went out, false when it was dropped (the peer left).
  using Written = std::function<void(bool written)>;
  virtual ~Outbox() = default;
  // Queues one frame; never blocks. False (the frame dropped, `written` not
  // called) when the queue is full, the peer is gone or the reply ended.
  virtual bool Push(std::string frame, Written written = nullptr) = 0;
  // Runs `fn` once on a worker thread as soon as at most `at_most` frames are
  // queued (at once if that holds already) or the peer is gone: a producer
  // that pulls from a log refills the queue from there.
  virtual void OnDrained(std::function<void()> fn, size_t at_most = 0) = 0;
  // Frames queued and not yet written.
  virtual size_t Queued() const = 0;
  virtual size_t Capacity() const = 0;
  // True once the peer is gone or the reply ended; pushes fail from then on.
  virtual bool Gone() const = 0;
};

// A streamed (chunked) reply that may outlive its handler: each frame is one
// chunk. The reply ends (last chunk) once End is called or the last handle is
// dropped; the request's Context is cancelled when it ends or the peer leaves.
class ReplyStream : public Outbox {
 public:
  virtual void End() = 0;
};

class Ctx;
using HandlerFunc = std::function<void(Ctx&)>;

// A connection the server handed over to a handler (WebSocket upgrades);
// defined in takeover.h, which only the network code includes.
struct TakenConnection;
struct TakenConnectionDeleter {
  void operator()(TakenConnection* conn) const;
};
using TakenConnectionPtr = std::unique_ptr<TakenConnection, TakenConnectionDeleter>;

// What the server needs to send a reply while the handler runs (streaming).
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the head (status and headers) and then the queued frames as chunks.
  virtual std::shared_ptr<ReplyStream> OpenStream(
      int status, const std::vector<std::pair<std::string, std::string>>& headers,
      size_t capacity) = 0;
  // Hands the raw connection to the handler, which then owns it: the server
  // writes no reply and forgets the connection once the handler returns.
  // nullptr when the connection cannot be handed over.
  virtual TakenConnectionPtr TakeOver() { return nullptr; }
};

// The per-request state that middleware and handlers share.
class Ctx {
 public:
  Ctx(Request request, vantrel::Context context, Transport* transport = nullptr);
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const Request& Req() const { return request_; }
  Request& MutableReq() { return request_; }
  const vantrel::Context& Context() const { return context_; }

  // Route parameters (":id" gives Param("id"); "*path" gives "/rest/of/path").
  std::string Param(std::string_view name) const;
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Cookie(std::string_view name) const;
  // The peer's address without the port.
  std::string ClientIP() const;
  // The route pattern that matched ("" when none did).
  const std::string& FullPath() const { return full_path_; }

  // Parses the body as JSON into `out`. Fails with a clear error when the body
  // was cut off at the limit or is not JSON.
  Status BindJSON(json& out) const;
  // The same with the keys in their order (a body passed on as it came).
  Status BindOrderedJSON(ojson& out) const;

  // Chain control.
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Reply writers. The last writer wins until the reply is sent.
  void SetStatus(int code) { status_ = code; }
  // Drops whatever was written (headers and body) and sets a bare status.
  void ResetReply(int code);
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  void String(int code, std::string_view content_type, std::string body);
  void Data(int code, std::string_view content_type, std::string body);
  // The same with text that many replies share (one kept for many requests):
  // it is sent as it is, not copied for each.
  void SharedData(int code, std::string_view content_type, std::shared_ptr<const std::string> body);
  void JSON(int code, const ojson& value);
  void JSON(int code, const json& value);
  // Status only, no body.
  void AbortWithStatus(int code);
  void Redirect(int code, std::string location);

  // Starts a streamed (chunked) reply; later writes go straight to the
  // socket. Without a transport (tests) the chunks are collected in Body().
  BodyStream& Stream(int code);
  // Starts a streamed reply that outlives the handler: the handler hands the
  // stream to a producer and returns its thread. At most `capacity` frames
  // wait in the queue. Without a transport the frames go to Body().
  std::shared_ptr<ReplyStream> OpenStream(int code, size_t capacity = 1024);
  bool StreamOpened() const { return open_stream_ != nullptr; }
  // See Transport::TakeOver; nullptr without a transport (tests).
  TakenConnectionPtr TakeOver();
  bool TakenOver() const { return taken_over_; }

  int StatusCode() const { return status_; }
  const std::string& Body() const { return shared_body_ ? *shared_body_ : body_; }
  // For the server once the chain returned: the body, moved out.
  std::shared_ptr<const std::string> TakeBody();
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const {
    return response_headers_;
  }
  std::string ResponseHeader(std::string_view name) const;
  bool Streaming() const { return streaming_; }
  // True once anything was written (a status, a body or a stream).
  bool Written() const { return written_; }

 private:
  friend class Engine;
  Request request_;
  vantrel::Context context_;
  Transport* transport_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;

  int status_ = 200;
  bool written_ = false;
  bool streaming_ = false;
  bool taken_over_ = false;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // set: the body instead of body_
  std::vector<std::pair<std::string, std::string>> response_headers_;
  std::unique_ptr<BodyStream> local_stream_;
  std::shared_ptr<ReplyStream> open_stream_;
  enum class Head { kNotRun, kPassed, kRefused };
  Head head_ = Head::kNotRun;
};

class Engine;

// A set of routes under a common prefix with middleware of its own.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative, std::vector<HandlerFunc> middleware = {});
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view relative, HandlerFunc handler);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }
  void HEAD(std::string_view p, HandlerFunc h) { Handle("HEAD", p, std::move(h)); }
  const std::string& BasePath() const { return base_; }
  // The body limit of the routes registered through this group from now on
  // (and of its subgroups); 0 keeps the engine's default.
  void SetBodyLimit(uint64_t bytes) { body_limit_ = bytes; }
  // The routes registered through this group from now on (and its subgroups)
  // get their bodies in a temporary file (Request::spooled), not in memory:
  // for routes that take files.
  void SpoolBodyToFile() { spool_body_ = true; }
  // The routes registered through this group from now on (and its
  // subgroups) split the path as sent before decoding it, so an encoded "/"
  // stays inside its parameter for the handler to refuse, rather than
  // making the path name another route.
  void KeepEncodedSlashes() { keep_encoded_slashes_ = true; }
  // The routes registered through this group from now on run on the
  // server's quick lane: for cheap handlers that must answer however busy
  // the others are (they must never block).
  void Quick() { quick_ = true; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base, std::vector<HandlerFunc> middleware,
              uint64_t body_limit = 0, bool spool_body = false, bool quick = false,
              bool keep_encoded_slashes = false)
      : engine_(engine),
        base_(std::move(base)),
        middleware_(std::move(middleware)),
        body_limit_(body_limit),
        spool_body_(spool_body),
        quick_(quick),
        keep_encoded_slashes_(keep_encoded_slashes) {}
  Engine* engine_;
  std::string base_;
  std::vector<HandlerFunc> middleware_;
  uint64_t body_limit_ = 0;
  bool spool_body_ = false;
  bool quick_ = false;
  bool keep_encoded_slashes_ = false;
};

// How the server reads the body of a route, and the lane it runs in.
struct BodyRule {
  uint64_t limit = 0;
  bool spool_to_file = false;
  bool quick = false;
};

// The body limit of a route that sets none: JSON requests stay small.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t{16} << 20;
// The longest header field (name or value) and the longest Location a
// redirect may carry; the HTTP library refuses longer ones.
inline constexpr size_t kMaxFieldBytes = 65533;

// Release mode silences the route-registration lines; process-wide.
void SetReleaseMode(bool release);
bool ReleaseMode();

struct RouteInfo {
  std::string method;
  std::string path;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Middleware on the root runs for every request, matched or not.
  void Use(HandlerFunc middleware);
  // Head middleware runs once the request head is read, before the body is:
  // a filter that writes a reply or aborts refuses the request, and its body
  // is never read. It runs after the root middleware, before the route's
  // chain, and sees an empty body.
  void UseHead(HandlerFunc filter);
  // The body limit of routes that set none (kDefaultBodyLimit).
  void SetDefaultBodyLimit(uint64_t bytes);
  // The body limit of the route that serves method and path.
  uint64_t BodyLimit(std::string_view method, std::string_view path) const;
  // The limit and the place of the body of the route that serves method and path.
  BodyRule RouteBodyRule(std::string_view method, std::string_view path) const;
  RouterGroup& Root() { return *root_; }
  RouterGroup Group(std::string_view relative, std::vector<HandlerFunc> middleware = {});
  void Handle(std::string_view method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }
  void HEAD(std::string_view p, HandlerFunc h) { Handle("HEAD", p, std::move(h)); }

  // Runs the middleware chain and the matched handler (or the not-found /
  // trailing-slash redirect) for one request. An exception that escapes a
  // handler propagates; the Recovery middleware is what turns it into a 500.
  void Serve(Ctx& c) const;
  // Runs the head middleware on a request whose body is not read yet; false
  // when a filter refused it (the reply is in c). Serve then runs the root
  // middleware around the refusal, or the route's chain when it passed.
  bool ServeHead(Ctx& c) const;

  // Convenience for tests and in-process callers.
  struct Reply {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(std::string_view name) const;
  };
  Reply Do(Request request) const;

  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Impl;
  void addRoute(std::string method, std::string path, std::vector<HandlerFunc> chain, BodyRule body,
                bool keep_encoded_slashes);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RouterGroup> root_;
};

// --- Standard middleware -------------------------------------------------

// One line per request on standard output. Secret query values (token,
// password) are masked so they never reach a log.
HandlerFunc Logger();
// Catches what a later handler throws: logs it to standard error and answers
// 500 with an empty body (unless a stream had already begun).
HandlerFunc Recovery();

// The request target as it may appear in a log: values of secret query keys
// and the signatures of signed path elements ("~<expiry>.<signature>")
// replaced by "***".
std::string RedactTarget(std::string_view target);

// --- Embedded files --------------------------------------------------------

struct EmbeddedFile {
  std::string_view name;  // "css/style.css"
  std::span<const unsigned char> data;
};

// A read-only file set compiled into the program.
class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}
  // nullptr when missing. Names are exact: no "..", no leading "/".
  const EmbeddedFile* Open(std::string_view name) const;
  size_t Size() const { return files_.size(); }
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// Content type by file extension ("text/css; charset=utf-8", ...).
std::string ContentTypeFor(std::string_view name);

// A handler for "<prefix>/*filepath" that serves files of `fs` (GET and HEAD);
// missing files get 404.
HandlerFunc StaticFS(const EmbeddedFS* fs, std::string param = "filepath");

}  // namespace vantrel::server::engine
