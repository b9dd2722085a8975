/*
 * Turns parsed HTTP requests into replies by matching them against the registered routes and
 * running one chain of handlers over a shared Ctx, which gathers status, headers and a body or
 * opens a reply stream. ServeHead can run the head filters ahead of Serve, and the head state in
 * the Ctx keeps them from running twice. Middleware calls Next to run the rest of the chain and
 * Abort to cut it short. The lists of routes and middleware have no lock, so registration has to
 * be finished before other threads serve requests. Engine::Do runs a request in process, without a
 * transport.
 */
#include "server/engine/engine.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <istream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <type_traits>

#include "common/text.h"
#include "log/log.h"

namespace vantrel::server::engine {

namespace {

// Folds the letters A to Z only, whatever the locale, which is what header names need; other bytes
// have to be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes percent escapes, so "%41" gives 4 * 16 + 1 = 65, the letter A. A cut-off or non-hex
// escape makes the whole text fail instead of being passed through. A plus sign becomes a space in
// queries only; in a path it stands for itself.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '%') {
      // Both hex digits have to be there: in "%4" the check is 0 + 2 >= 2, and the text is refused
      // before anything is read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::HexValue(s[i + 1]), lo = text::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (ch == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Shared by all engines of the process. Here it decides only whether addRoute prints each route,
// so it has to be set before the routes are registered to have an effect.
std::atomic<bool> g_release{false};

}  // namespace

// --- Request ---------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // The first header of that name wins. A missing header and an empty one both give an empty
  // string; HasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Gives nothing both for a missing header and for one that is not a plain number, so a caller who
// has to treat these differently asks HasHeader as well.
std::optional<int64_t> Request::ContentLength() const {
  if (!HasHeader("Content-Length")) return std::nullopt;
  std::string v = Header("Content-Length");
  // Eighteen digits stay below 10^18, well under the int64_t limit of about 9.2 * 10^18, so the
  // loop below can't overflow. Signs, spaces and lists fail its digit check.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// Splits a request target into a decoded path and a query left encoded: "/a%20b?x=1" gives "/a b"
// and "x=1". On false the path is untouched, but raw_query has already been set.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // Absolute-form targets ("http://host/path") carry the path after the authority.
  if (p.starts_with("http://") || p.starts_with("https://")) {
    size_t start = p.find("//") + 2;
    size_t slash = p.find('/', start);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  // Decoding comes after the cut at the question mark, so an encoded "%3F" stays part of the path
  // instead of starting a query.
  auto decoded = unescape(p, false);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return false;
  // A control byte in a path (an encoded CR or LF above all) has no meaning
  // here and must never reach a reply header or a log line.
  for (unsigned char ch : *decoded) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  path = std::move(*decoded);
  return true;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

// The first pair whose key matches and whose value can be decoded wins; broken pairs are passed
// over. In "a=%zz&a=2" the value of a is "2". A key without an equals sign counts as present with
// an empty value.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  for (std::string_view rest = raw_query; !rest.empty();) {
    size_t amp = rest.find('&');
    // Without an ampersand, find gives npos and substr takes all that is left; rest then becomes
    // empty, which ends the loop.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = eq == std::string_view::npos ? std::optional<std::string>("")
                                          : QueryUnescape(pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

// --- Ctx -------------------------------------------------------------------

namespace {

// Without a transport (tests, in-process calls) frames are appended to the
// reply body while the Ctx lives; later ones are dropped.
class CollectingStream final : public ReplyStream {
 public:
  explicit CollectingStream(std::string* out) : out_(out) {}
  // The notice is called after the lock is released, because one that pushes the next frame would
  // otherwise block on the same mutex. A dropped frame returns false and gets no notice.
  bool Push(std::string frame, Written written) override {
    {
      std::lock_guard lock(mu_);
      if (out_ == nullptr) return false;
      out_->append(frame);
    }
    if (written) written(true);
    return true;
  }
  // Nothing is ever queued here, so the stream counts as drained and the function runs at once on
  // the caller's thread.
  void OnDrained(std::function<void()> fn, size_t) override { fn(); }
  size_t Queued() const override { return 0; }
  size_t Capacity() const override { return SIZE_MAX; }
  bool Gone() const override {
    std::lock_guard lock(mu_);
    return out_ == nullptr;
  }
  void End() override { Detach(); }
  // Takes the same lock as Push: once this returns, no other thread can still be appending to the
  // string, and its owner may destroy it.
  void Detach() {
    std::lock_guard lock(mu_);
    out_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::string* out_;
};

// The blocking writer over a reply stream: each chunk waits for its own
// completion notice, so at most one frame of it is queued.
class BlockingStream final : public BodyStream {
 public:
  explicit BlockingStream(std::shared_ptr<ReplyStream> s) : s_(std::move(s)) {}
  bool Write(std::string_view chunk) override {
    // An empty chunk sends nothing and just reports whether the peer is still there.
    if (chunk.empty()) return !s_->Gone();
    // Shared with the callback because Write may give up while the notice is still outstanding; a
    // promise on this stack frame would be gone by the time the notice arrives.
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    if (!s_->Push(std::string(chunk), [done](bool ok) { done->set_value(ok); })) return false;
    // Gone() turns true when the peer leaves or the server stops; a notice
    // may then never come.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (s_->Gone()) return false;
    }
    return fut.get();
  }

 private:
  std::shared_ptr<ReplyStream> s_;
};

}  // namespace

Ctx::Ctx(Request request, vantrel::Context context, Transport* transport)
    : request_(std::move(request)), context_(std::move(context)), transport_(transport) {}

// A handler may have kept the stream beyond the life of the Ctx, and the stream points at body_,
// so it is cut loose here. The cast holds because OpenStream creates a CollectingStream whenever
// there is no transport.
Ctx::~Ctx() {
  if (transport_ == nullptr && open_stream_) {
    static_cast<CollectingStream*>(open_stream_.get())->Detach();
  }
}

std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Gives the same empty string for a missing key and an empty value; GetQuery keeps the two apart.
std::string Ctx::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::optional<std::string> Ctx::GetQuery(std::string_view key) const {
  return QueryValue(request_.raw_query, key);
}

// Looks through all Cookie headers in order and returns the first match. Cookie names are compared
// exactly, unlike header names, and the value is returned without percent decoding.
std::string Ctx::Cookie(std::string_view name) const {
  for (const auto& [k, v] : request_.headers) {
    if (!iequals(k, "Cookie")) continue;
    for (const std::string& part : text::Split(v, ";")) {
      std::string item(text::TrimSpace(part));
      size_t eq = item.find('=');
      if (eq == std::string::npos || item.substr(0, eq) != name) continue;
      // Cut at the first equals sign, so a value may hold more of them: "t=a=b" gives "a=b".
      std::string value = item.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

std::string Ctx::ClientIP() const {
  // Only the peer address counts: forwarded headers are written by the client
  // and would let it pick the address that throttling keys on.
  const std::string& addr = request_.remote_addr;
  // An IPv6 address stands in brackets because it holds colons itself. The part between the
  // brackets is returned; without a closing one the text is returned whole.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  // Otherwise the last colon separates the port, and an address without a port is returned as it
  // is.
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

namespace {

// Reads a spooled body in pieces, so parsing it never holds the whole text.
class SpoolReader final : public std::streambuf {
 public:
  // Keeps a reference, so the spooled body has to outlive the reader and the istream over it.
  explicit SpoolReader(const SpooledBody& body) : body_(body) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (offset_ >= body_.size) return traits_type::eof();
    // The last piece is cut to what remains: a body of 100000 bytes is read as 65536 and then
    // 34464.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), body_.size - offset_));
    ssize_t n;
    do {
      // pread works from its own offset and leaves the descriptor's file position alone, so a body
      // can be bound more than once from the start. A read interrupted by a signal is tried again.
      n = ::pread(body_.fd, buf_.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    // A read error and an early end of the file both look like the end of input to the parser.
    if (n <= 0) return traits_type::eof();
    offset_ += static_cast<uint64_t>(n);
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const SpooledBody& body_;
  uint64_t offset_ = 0;
  std::array<char, 64 * 1024> buf_{};
};

// Serves both JSON types and both places a body can be, in memory or spooled to a descriptor. The
// out parameter is assigned only after a successful parse, so the caller's value survives a
// failure.
template <class J>
Status bindBody(const Request& req, J& out) {
  // Checked before any parsing, so that a body over the limit is reported as too large and not as
  // broken JSON.
  if (req.body_too_large || req.declared_too_large) {
    return Fail(kInvalidArgument, "http: request body too large");
  }
  if (!req.spooled) {
    Result<J> parsed;
    if constexpr (std::is_same_v<J, ojson>) {
      parsed = ParseOrderedJSON(req.body);
    } else {
      parsed = ParseJSON(req.body);
    }
    if (!parsed) return Fail(parsed.error());
    out = std::move(*parsed);
    return Ok();
  }
  SpoolReader reader(*req.spooled);
  std::istream in(&reader);
  // The stream parser reports errors by throwing; they are turned into a Status here, so both
  // branches fail in the same way for the caller.
  try {
    out = J::parse(in);
  } catch (const std::exception& e) {
    return Fail(kInvalidArgument, std::string("invalid JSON: ") + e.what());
  }
  return Ok();
}

}  // namespace

Status Ctx::BindJSON(json& out) const { return bindBody(request_, out); }
Status Ctx::BindOrderedJSON(ojson& out) const { return bindBody(request_, out); }

void Ctx::Next() {
  if (chain_ == nullptr) return;
  while (index_ < chain_->size()) {
    if (aborted_) return;
    // The index moves on before the call and lives in the Ctx, so a nested Next goes on behind the
    // running handler. With A, B and C, where A calls Next, B and C run inside A, and the outer
    // loop then finds index 3 and stops. A handler that does not call Next doesn't stop the chain;
    // only Abort does.
    const HandlerFunc& h = (*chain_)[index_++];
    h(*this);
  }
}

// Replaces the first header of that name, keeping its place and spelling, or appends a new one.
void Ctx::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : response_headers_) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  response_headers_.emplace_back(std::move(name), std::move(value));
}

// Appends without looking for an existing header, for names that may occur several times, such as
// Set-Cookie.
void Ctx::AddHeader(std::string name, std::string value) {
  response_headers_.emplace_back(std::move(name), std::move(value));
}

std::string Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : response_headers_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

void Ctx::String(int code, std::string_view content_type, std::string body) {
  Data(code, content_type, std::move(body));
}

void Ctx::Data(int code, std::string_view content_type, std::string body) {
  // An open stream has already been given its status and headers, so a late reply is dropped.
  if (streaming_) return;
  status_ = code;
  if (!content_type.empty()) SetHeader("Content-Type", std::string(content_type));
  body_ = std::move(body);
  // The body is held either in body_ or in shared_body_. Each setter empties the other one, so the
  // last reply wins and TakeBody can't return an older one.
  shared_body_.reset();
  written_ = true;
}

// Keeps a reference to the caller's string instead of copying it, so one large body can serve many
// replies.
void Ctx::SharedData(int code, std::string_view content_type,
                     std::shared_ptr<const std::string> body) {
  if (streaming_) return;
  status_ = code;
  if (!content_type.empty()) SetHeader("Content-Type", std::string(content_type));
  body_.clear();
  shared_body_ = std::move(body);
  written_ = true;
}

// The body is moved out, so this is meant for one call, once the reply is complete.
std::shared_ptr<const std::string> Ctx::TakeBody() {
  if (shared_body_) return std::move(shared_body_);
  return std::make_shared<const std::string>(std::move(body_));
}

void Ctx::JSON(int code, const ojson& value) {
  Data(code, "application/json; charset=utf-8", ToJSON(value));
}

void Ctx::JSON(int code, const json& value) {
  Data(code, "application/json; charset=utf-8", ToJSON(value));
}

// Drops the headers as well as the body, so nothing a failed handler has set reaches the new
// reply. It does not stop the chain; Recovery calls Abort itself.
void Ctx::ResetReply(int code) {
  if (streaming_) return;
  response_headers_.clear();
  body_.clear();
  shared_body_.reset();
  status_ = code;
  written_ = true;
}

void Ctx::AbortWithStatus(int code) {
  // Headers set so far are kept, unlike in ResetReply. Once a stream is open only the abort has an
  // effect.
  if (!streaming_) {
    status_ = code;
    body_.clear();
    shared_body_.reset();
    written_ = true;
  }
  Abort();
}

void Ctx::Redirect(int code, std::string location) {
  // The empty content type passed on below makes Data leave the Content-Type header alone.
  SetHeader("Location", std::move(location));
  Data(code, "", "");
}

TakenConnectionPtr Ctx::TakeOver() {
  // Possible once, and only while no stream is open; a call in process has no connection to hand
  // out.
  if (transport_ == nullptr || taken_over_ || streaming_) return nullptr;
  auto conn = transport_->TakeOver();
  // Marked only after the transport has really given the connection up, so a handler that gets
  // null can still send an ordinary reply.
  if (conn) taken_over_ = true;
  return conn;
}

BodyStream& Ctx::Stream(int code) {
  if (local_stream_) return *local_stream_;
  // Room for one frame is enough, as the blocking writer waits for each chunk before it pushes the
  // next. If OpenStream was called earlier, that stream is wrapped and the code given here is
  // ignored.
  local_stream_ = std::make_unique<BlockingStream>(OpenStream(code, 1));
  return *local_stream_;
}

std::shared_ptr<ReplyStream> Ctx::OpenStream(int code, size_t capacity) {
  // The first call settles status, headers and capacity; later ones get the same stream and their
  // arguments are ignored. Headers therefore have to be set before the stream is opened.
  if (open_stream_) return open_stream_;
  status_ = code;
  streaming_ = true;
  written_ = true;
  shared_body_.reset();
  if (transport_ != nullptr) {
    // A capacity of zero is raised to one, so there is room for at least one frame.
    open_stream_ = transport_->OpenStream(code, response_headers_, std::max<size_t>(capacity, 1));
  } else {
    open_stream_ = std::make_shared<CollectingStream>(&body_);
  }
  return open_stream_;
}

// --- Router ----------------------------------------------------------------

namespace {

// The numbers are the ranking: match compares kinds with less-than, so reordering them would
// change which route wins.
enum class SegKind { Static = 0, Param = 1, Wild = 2 };
struct Seg {
  SegKind kind;
  std::string text;
};

std::vector<std::string> splitPath(std::string_view path) {
  // "/" -> {}, "/a/b" -> {a,b}, "/a/" -> {a,""}
  std::vector<std::string> out;
  if (path.size() <= 1) return out;
  // Patterns are split here and request paths by the lambda in match. Both have to treat empty
  // parts alike, or a pattern with a trailing slash would no longer fit its own path.
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Joins with exactly one slash at the seam: "/api/" and "/x" give "/api/x", "/" and "x" give "/x".
// An empty relative path leaves the base as it is, while "/" on "/api" gives "/api/", which is a
// different pattern.
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel[0] != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

struct Engine::Impl {
  // A route's whole chain, the root middleware in front (and the head
  // filters, for a request whose head was not filtered yet), made once per
  // set of middleware rather than copied for every request.
  struct Chains {
    // The value of Impl::version the lists were built for; any other value makes chainsOf build
    // them again.
    uint64_t version = 0;
    std::vector<HandlerFunc> with_head, after_head;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Seg> segs;
    std::vector<HandlerFunc> chain;
    BodyRule body;  // a limit of 0: the engine's default
    // Set for routes whose path is split before it is decoded, so that "a%2Fb" stays one segment
    // and its parameter becomes "a/b".
    bool keep_encoded_slashes = false;
    // An atomic can't be moved, but the routes vector has to move its elements when it grows, so
    // the atomic sits behind a pointer. That also lets chainsOf store through a const Route.
    std::unique_ptr<std::atomic<std::shared_ptr<const Chains>>> chains =
        std::make_unique<std::atomic<std::shared_ptr<const Chains>>>();
  };
  std::vector<HandlerFunc> global;
  std::vector<HandlerFunc> head;
  std::vector<Route> routes;
  // Whether any route splits the path as sent (only then is it decoded part by part).
  bool any_keep_encoded_slashes = false;
  uint64_t default_body_limit = kDefaultBodyLimit;
  // Bumped whenever the root middleware or the head filters change.
  std::atomic<uint64_t> version{0};

  std::shared_ptr<const Chains> chainsOf(const Route& r) const {
    // Read before the lists are copied, so the result is never labelled newer than what it was
    // built from. Two threads may build at the same time; each uses its own result, and the later
    // store stays in the cache.
    const uint64_t v = version.load();
    std::shared_ptr<const Chains> got = r.chains->load();
    if (got && got->version == v) return got;
    auto made = std::make_shared<Chains>();
    made->version = v;
    made->after_head = global;
    made->after_head.insert(made->after_head.end(), r.chain.begin(), r.chain.end());
    // The order is root middleware, head filters, then the route's own chain. after_head leaves
    // out the filters for requests that ServeHead has already let through.
    made->with_head = global;
    made->with_head.insert(made->with_head.end(), head.begin(), head.end());
    made->with_head.insert(made->with_head.end(), r.chain.begin(), r.chain.end());
    r.chains->store(made);
    return made;
  }

  // Best match for the method; fills params. Static beats param beats wildcard
  // at the first segment where candidates differ. Runs for every request:
  // candidates are compared without allocating, and only the winner's
  // params are taken. raw_path: the path as sent, for the routes that split
  // it before decoding.
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params,
                     std::string_view raw_path = {}) const {
    auto split = [](std::string_view p, std::vector<std::string_view>& out) {
      if (p.size() <= 1) return;
      std::string_view rest = p.substr(1);
      while (true) {
        size_t slash = rest.find('/');
        out.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
    };
    std::vector<std::string_view> decoded;
    split(path, decoded);
    std::vector<std::string> raw_store;
    // The segments as sent, decoded one by one; only when they differ may
    // they (routes that keep encoded slashes).
    std::vector<std::string_view> raw_parts;
    const std::vector<std::string_view>* raw = &decoded;
    // The second split costs allocations, so it is made only when some route asks for it and the
    // caller passed the path as sent.
    if (any_keep_encoded_slashes && !raw_path.empty() && raw_path[0] == '/') {
      std::vector<std::string_view> sent;
      split(raw_path, sent);
      raw_store.reserve(sent.size());
      for (std::string_view part : sent) {
        auto d = unescape(part, false);
        if (!d) {
          // One bad escape gives up the whole list. The sizes then differ below, and matching goes
          // on with the decoded path.
          raw_store.clear();
          break;
        }
        raw_store.push_back(std::move(*d));
      }
      if (raw_store.size() == sent.size()) {
        // The views are taken only after raw_store is complete, because they point into its
        // strings and would dangle if the vector moved them.
        raw_parts.assign(raw_store.begin(), raw_store.end());
        raw = &raw_parts;
      }
    }
    auto partsOf = [&](const Route& r) -> const std::vector<std::string_view>& {
      return r.keep_encoded_slashes ? *raw : decoded;
    };
    // Whether r serves the path.
    auto fits = [&](const Route& r) -> bool {
      const auto& parts = partsOf(r);
      for (size_t i = 0; i < r.segs.size(); ++i) {
        const Seg& s = r.segs[i];
        if (i >= parts.size()) return false;
        if (s.kind == SegKind::Wild) return true;
        // Fixed text has to be equal, and a parameter has to be non-empty, so "/a/:id" does not
        // serve "/a/".
        if (s.kind == SegKind::Static ? s.text != parts[i] : parts[i].empty()) return false;
      }
      return r.segs.size() == parts.size();
    };
    // Lexicographic order of the segment kinds, the shorter list first on a tie.
    auto ranksBefore = [](const Route& a, const Route& b) {
      // For "/a/b" the pattern "/a/:x" has kinds 0, 1 and "/:y/b" has 1, 0, so the first one wins
      // at the first segment.
      return std::lexicographical_compare(
          a.segs.begin(), a.segs.end(), b.segs.begin(), b.segs.end(),
          [](const Seg& x, const Seg& y) { return x.kind < y.kind; });
    };
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.method != method || !fits(r)) continue;
      // Only a strictly better route replaces the best one, so of two with the same kinds the one
      // registered first is kept.
      if (best == nullptr || ranksBefore(r, *best)) best = &r;
    }
    if (best != nullptr && params != nullptr) {
      const auto& parts = partsOf(*best);
      params->clear();
      for (size_t i = 0; i < best->segs.size(); ++i) {
        const Seg& s = best->segs[i];
        if (s.kind == SegKind::Param) {
          params->emplace_back(s.text, parts[i]);
        } else if (s.kind == SegKind::Wild) {
          std::string rest;
          for (size_t j = i; j < parts.size(); ++j) {
            rest += '/';
            rest += parts[j];
          }
          params->emplace_back(s.text, std::move(rest));
          break;
        }
      }
    }
    return best;
  }
};

void SetReleaseMode(bool release) { g_release = release; }
bool ReleaseMode() { return g_release; }

// The root group holds no middleware of its own, because RouterGroup::Use on it passes the handler
// to the engine.
Engine::Engine() : impl_(std::make_unique<Impl>()) { root_.reset(new RouterGroup(this, "/", {})); }
Engine::~Engine() = default;

void Engine::Use(HandlerFunc middleware) {
  impl_->global.push_back(std::move(middleware));
  // Makes the chains cached so far out of date, so the new middleware also covers routes that were
  // registered before it.
  impl_->version++;
}

void Engine::UseHead(HandlerFunc filter) {
  impl_->head.push_back(std::move(filter));
  impl_->version++;
}

void Engine::SetDefaultBodyLimit(uint64_t bytes) { impl_->default_body_limit = bytes; }

uint64_t Engine::BodyLimit(std::string_view method, std::string_view path) const {
  return RouteBodyRule(method, path).limit;
}

BodyRule Engine::RouteBodyRule(std::string_view method, std::string_view path) const {
  const Impl::Route* r = impl_->match(method, path, nullptr);
  // A path without a route gets an empty rule and with it the default limit, so there is a limit
  // for every request.
  BodyRule rule = r != nullptr ? r->body : BodyRule{};
  if (rule.limit == 0) rule.limit = impl_->default_body_limit;
  return rule;
}

RouterGroup Engine::Group(std::string_view relative, std::vector<HandlerFunc> middleware) {
  return root_->Group(relative, std::move(middleware));
}

void Engine::Handle(std::string_view method, std::string_view path, HandlerFunc handler) {
  root_->Handle(method, path, std::move(handler));
}

void Engine::addRoute(std::string method, std::string path, std::vector<HandlerFunc> chain,
                      BodyRule body, bool keep_encoded_slashes) {
  // Mistakes in a pattern throw at registration, so a wrong route table shows up at start and not
  // on some later request.
  if (path.empty() || path[0] != '/')
    throw std::logic_error("route path must begin with /: " + path);
  std::vector<Seg> segs;
  std::vector<std::string> parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (!p.empty() && p[0] == ':') {
      segs.push_back({SegKind::Param, p.substr(1)});
    } else if (!p.empty() && p[0] == '*') {
      // match stops at a wildcard and gives it all that is left, so segments behind it could never
      // be compared.
      if (i + 1 != parts.size()) throw std::logic_error("wildcard must end the path: " + path);
      segs.push_back({SegKind::Wild, p.substr(1)});
    } else {
      segs.push_back({SegKind::Static, p});
    }
  }
  for (const auto& r : impl_->routes) {
    // Only the very same pattern is refused. "/:a" and "/:b" are both accepted, and match then
    // prefers the earlier one.
    if (r.method == method && r.pattern == path) {
      throw std::logic_error("route registered twice: " + method + " " + path);
    }
  }
  if (!g_release) std::printf("[http-debug] %-6s %s\n", method.c_str(), path.c_str());
  impl_->any_keep_encoded_slashes |= keep_encoded_slashes;
  impl_->routes.push_back({std::move(method), std::move(path), std::move(segs), std::move(chain),
                           body, keep_encoded_slashes});
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : impl_->routes) out.push_back({r.method, r.pattern});
  return out;
}

namespace {

// The path of a target as sent, still encoded (absolute-form authority dropped).
std::string_view rawPath(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  if (p.starts_with("http://") || p.starts_with("https://")) {
    size_t start = p.find("//") + 2;
    size_t slash = p.find('/', start);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  return p;
}

}  // namespace

bool Engine::ServeHead(Ctx& c) const {
  // The outcome is kept in the Ctx, so asking again repeats the answer without running the filters
  // again.
  if (c.head_ != Ctx::Head::kNotRun) return c.head_ == Ctx::Head::kPassed;
  c.chain_ = &impl_->head;
  c.index_ = 0;
  c.Next();
  c.chain_ = nullptr;
  // A filter refuses by aborting or simply by writing a reply; true means that the request may go
  // on.
  bool refused = c.IsAborted() || c.Written();
  c.head_ = refused ? Ctx::Head::kRefused : Ctx::Head::kPassed;
  return !refused;
}

void Engine::Serve(Ctx& c) const {
  if (c.head_ == Ctx::Head::kRefused) {
    // The root middleware (logging) still sees the refusal.
    c.aborted_ = false;
    c.chain_ = &impl_->global;
    c.index_ = 0;
    c.Next();
    c.chain_ = nullptr;
    // The abort mark was lifted above because Next would not run a single handler with it set; now
    // the Ctx counts as refused again.
    c.aborted_ = true;
    return;
  }
  const Request& req = c.Req();
  std::vector<std::pair<std::string, std::string>> params;
  if (const Impl::Route* r = impl_->match(req.method, req.path, &params, rawPath(req.target))) {
    c.params_ = std::move(params);
    c.full_path_ = r->pattern;
    // The local pointer keeps the lists alive while the handlers run, even if another thread puts
    // a newer set into the route meanwhile.
    std::shared_ptr<const Impl::Chains> chains = impl_->chainsOf(*r);
    c.chain_ = c.head_ == Ctx::Head::kNotRun ? &chains->with_head : &chains->after_head;
    c.head_ = Ctx::Head::kPassed;
    c.index_ = 0;
    c.Next();
    c.chain_ = nullptr;
    return;
  }
  // With no route, the root middleware and any filters not run yet still come before the 404 or
  // the redirect, so such requests are logged and filtered too. The chain is local, which is
  // enough since Next finishes before it goes away.
  std::vector<HandlerFunc> chain = impl_->global;
  if (c.head_ == Ctx::Head::kNotRun) {
    chain.insert(chain.end(), impl_->head.begin(), impl_->head.end());
  }
  {
    // A path that differs from a route only by its trailing slash is redirected.
    std::string other = req.path;
    if (other.size() > 1 && other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    // The root path has no variant without its slash. For the others "/a/" looks for "/a" and "/a"
    // for "/a/", and a redirect is sent only if that route exists for the same method.
    if (req.path != "/" && impl_->match(req.method, other, nullptr) != nullptr) {
      // The Location keeps the path as sent, escapes and all: decoding it
      // would turn "%3F" into a query and "%0d%0a" into a header break.
      std::string location(rawPath(req.target));
      if (location.empty() || location[0] != '/') location = other;
      if (location.size() > 1 && location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      // "//host" would name another server.
      while (location.starts_with("//")) location.erase(0, 1);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      // Clients may turn a redirected POST into a GET after a 301; 307 makes them repeat the
      // method and the body.
      int code = req.method == "GET" ? 301 : 307;
      // The target decides the length of this header, so one that would exceed the field limit is
      // answered with 414 instead.
      if (location.size() > kMaxFieldBytes) {
        chain.push_back([](Ctx& c) { c.String(414, "text/plain", "414 URI Too Long"); });
      } else {
        chain.push_back([location, code](Ctx& c) { c.Redirect(code, location); });
      }
    } else {
      chain.push_back([](Ctx& c) { c.String(404, "text/plain", "404 page not found"); });
    }
  }
  c.head_ = Ctx::Head::kPassed;
  c.chain_ = &chain;
  c.index_ = 0;
  c.Next();
  c.chain_ = nullptr;
}

std::string Engine::Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

Engine::Reply Engine::Do(Request request) const {
  // A caller may fill in path and raw_query directly; the target is split only when the path is
  // empty.
  if (request.path.empty()) {
    std::string path, query;
    // As the server answers a path it can't use: never as some other path.
    if (!SplitTarget(request.target, path, query)) {
      return {
          400, "400 Bad Request: invalid path", {{"Content-Type", "text/plain; charset=utf-8"}}};
    }
    request.path = path;
    request.raw_query = query;
  }
  if (request.remote_addr.empty()) request.remote_addr = "127.0.0.1:40000";
  // Without a transport TakeOver gives null and streamed frames land in the body. A stream still
  // held after the return is detached when c is destroyed.
  Ctx c(std::move(request), vantrel::Context::Background());
  Serve(c);
  return {c.StatusCode(), c.Body(), c.ResponseHeaders()};
}

RouterGroup RouterGroup::Group(std::string_view relative, std::vector<HandlerFunc> middleware) {
  // The middleware is copied at this moment, so a later Use on the parent does not reach this
  // group. Body rules and slash handling are inherited in the same way.
  std::vector<HandlerFunc> mw = middleware_;
  mw.insert(mw.end(), middleware.begin(), middleware.end());
  return RouterGroup(engine_, joinPaths(base_, relative), std::move(mw), body_limit_, spool_body_,
                     quick_, keep_encoded_slashes_);
}

void RouterGroup::Use(HandlerFunc middleware) {
  // Middleware on the root group has to cover unmatched paths and routes registered earlier, which
  // only the engine's list does. For other groups Use affects just the routes and subgroups made
  // afterwards.
  if (engine_ != nullptr && this == engine_->root_.get()) {
    engine_->Use(std::move(middleware));
    return;
  }
  middleware_.push_back(std::move(middleware));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlerFunc handler) {
  // The handler goes last, behind a copy of the group's middleware, so each route owns its chain.
  std::vector<HandlerFunc> chain = middleware_;
  chain.push_back(std::move(handler));
  engine_->addRoute(std::string(method), joinPaths(base_, relative), std::move(chain),
                    BodyRule{body_limit_, spool_body_, quick_}, keep_encoded_slashes_);
}

// --- Standard middleware ---------------------------------------------------

namespace {

// The mark of a signed path element, "~" as sent or percent-encoded.
size_t signedMarkLength(std::string_view seg) {
  if (!seg.empty() && seg[0] == '~') return 1;
  if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '7' && (seg[2] == 'E' || seg[2] == 'e'))
    return 3;
  return 0;
}

// A path element "~<expiry>.<signature>" (the signed folder links of share
// previews and served pages) opens a folder without the login: its
// signature is masked, its expiry kept.
std::string redactSignedElements(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (true) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    const size_t mark = signedMarkLength(seg);
    const size_t dot = seg.find('.');
    // There has to be at least one character between the mark and the first dot, and the loop
    // below accepts digits only. "~1700.abc" becomes "~1700.***", while "~notes.txt" is left as it
    // is.
    bool digits = mark > 0 && dot != std::string_view::npos && dot > mark;
    for (size_t i = mark; digits && i < dot; ++i) digits = seg[i] >= '0' && seg[i] <= '9';
    if (digits && dot + 1 < seg.size()) {
      out.append(seg.substr(0, dot + 1)).append("***");
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Prepares a request target for the log: signatures in the path and the values of the parameters
// named below are replaced by stars, and the rest is kept as sent.
std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  std::string out = redactSignedElements(target.substr(0, q));
  if (q == std::string_view::npos) return out;
  out.push_back('?');
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    // The key is decoded and lower-cased for the comparison only, so "TOKEN=x" and "%74oken=x" are
    // masked too, while the output keeps the client's spelling.
    auto key = QueryUnescape(pair.substr(0, eq));
    std::string lower = key ? text::ToLower(*key) : std::string();
    if (eq != std::string_view::npos &&
        (lower == "token" || lower == "password" || lower == "ql_token" || lower == "api_key" ||
         lower == "access_token" || lower == "signature" || lower == "sig")) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

namespace {

// The local time of the request log, formatted once a second per thread:
// under load most lines share their second.
std::string_view logStamp(std::time_t now) {
  thread_local std::time_t last = -1;
  // The returned view points into this buffer, so it holds until the same thread formats a later
  // second.
  thread_local char stamp[32];
  thread_local size_t len = 0;
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    last = now;
  }
  return {stamp, len};
}

}  // namespace

// Measures the handlers behind it and writes its line after they return, when the status is final.
// An exception passing through would skip the line, so Recovery has to come after this one in the
// chain.
HandlerFunc Logger() {
  return [](Ctx& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A typical line fits the buffer's own room: no allocation.
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line),
                   FMT_COMPILE("[http] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} {}\n"),
                   logStamp(std::time(nullptr)), c.StatusCode(), ms, c.ClientIP(), c.Req().method,
                   text::Quote(RedactTarget(c.Req().target)));
    // The line goes out in one call, so lines from different threads don't mix.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

HandlerFunc Recovery() {
  return [](Ctx& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log::Stderrf("[Recovery] panic recovered: {} {}: {}", c.Req().method,
                 RedactTarget(c.Req().target), what);
    // Once a stream is open its status can't be changed any more, and all that is left is to stop
    // the chain.
    if (!c.Streaming()) {
      c.ResetReply(500);
    }
    // The exception ended the inner Next calls but left the index where it was; without the abort
    // the loop of the middleware in front would go on with the next handler.
    c.Abort();
  };
}

// --- Embedded files --------------------------------------------------------

const EmbeddedFile* EmbeddedFS::Open(std::string_view name) const {
  // Names are compared exactly, so there is no path resolution: a name with ".." in it is found
  // only if a file is stored under just that name.
  for (const EmbeddedFile& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // Only the text from the last dot counts, in lower case: "app.min.JS" is looked up as ".js".
  // Unknown or missing extensions get the generic binary type.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(text::ToLower(std::string(name.substr(dot))));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// The handler keeps just the pointer, so the file set has to outlive the engine. The parameter is
// expected to be the route's wildcard, whose leading slash is removed before the lookup.
HandlerFunc StaticFS(const EmbeddedFS* fs, std::string param) {
  return [fs, param](Ctx& c) {
    std::string name = c.Param(param);
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    const EmbeddedFile* f = fs->Open(name);
    if (f == nullptr) {
      c.String(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    std::string body;
    if (c.Req().method != "HEAD") body.assign(f->data.begin(), f->data.end());
    c.Data(200, ContentTypeFor(name), std::move(body));
    if (c.Req().method == "HEAD") {
      // A HEAD reply has no body but still has to announce the size a GET would return, so the
      // length is taken from the file.
      c.SetHeader("Content-Length", std::to_string(f->data.size()));
    }
  };
}

}  // namespace vantrel::server::engine
