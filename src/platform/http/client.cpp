/*
 * Performs HTTP requests over libcurl and returns replies as a stream or as one string.
 * Client::Send checks the URL, merges the client's extra headers and passes the request, directly
 * or through a hook, to sendDirect, which runs one transfer per hop and follows redirects itself.
 * There is no worker thread: whoever waits for the head or reads the body drives curl, whose
 * callbacks fill the Transfer's buffer for Response to drain. Handles come from a Pool that each
 * Transfer co-owns, so a reply can still be read after its client is gone.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "common/text.h"
#include "platform/dl/libcurl.h"
#include "platform/dl/openssl.h"

namespace vantrel::platform::http {

namespace {

// libcurl is opened on first use (platform/dl/libcurl.h), not at start: a
// backend that makes no transfer never loads it. Without the library every
// transfer fails with this error.
Status ensureCurl() {
  // The initialiser of a local static runs once even when several threads arrive together. A
  // failed load is remembered as well, so later calls return the same error without another try.
  static const Status ready = []() -> Status {
    if (auto loaded = dl::libcurl.Load(); !loaded) return FailWrap("http", loaded.error());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return {};
  }();
  return ready;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still consulted.
std::string envEither(const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// Scheme and host are in lower case, so they can be compared with ==. An IPv6 host keeps its
// brackets.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;  // explicit or the scheme's default
};

// Uses curl's own URL parser, so that the checks made here and the transfer itself agree on which
// host is meant. Gives nothing for a URL that doesn't parse, and also when libcurl can't be
// loaded.
std::optional<URLParts> parseURL(const std::string& url) {
  if (!ensureCurl()) return std::nullopt;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The default-port flag fills in 443 for an https URL that names no port, so an explicit 443
    // and an omitted one compare equal later.
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = URLParts{text::ToLower(scheme), text::ToLower(host), port};
    } else if (scheme && host) {
      out = URLParts{text::ToLower(scheme), text::ToLower(host), ""};
    }
    // The strings were allocated by curl and have been copied by now. curl_free ignores null, so a
    // lookup that failed halfway needs no special case.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// URLs write an IPv6 address in brackets, but inet_pton and the suffix comparisons need it bare.
std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Judges the written host alone, without a DNS lookup: a name that merely resolves to a loopback
// address doesn't count. For IPv4 the whole 127 block matches, since ntohl puts the first octet in
// the top byte and the shift leaves just that.
bool isLoopbackHost(const std::string& raw) {
  std::string host = stripBrackets(raw);
  if (host == "localhost" || text::EndsWith(host, ".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Whether addr lies in the network net/bits; both are IPv4 or both IPv6
// (brackets allowed), else no match.
bool inCIDR(const std::string& net, int bits, const std::string& addr) {
  std::array<unsigned char, 16> n{}, a{};
  size_t len = 0;
  if (inet_pton(AF_INET, net.c_str(), n.data()) == 1) {
    if (inet_pton(AF_INET, addr.c_str(), a.data()) != 1) return false;
    len = 4;
  } else if (inet_pton(AF_INET6, stripBrackets(net).c_str(), n.data()) == 1) {
    if (inet_pton(AF_INET6, addr.c_str(), a.data()) != 1) return false;
    len = 16;
  } else {
    return false;
  }
  if (bits <= 0) return true;
  if (bits > static_cast<int>(len * 8)) return false;
  // Compares whole bytes first, then the leading bits of the next one. With bits = 20, whole is 2,
  // rest is 4 and the mask is 0xf0: third bytes 16 and 31 agree, 16 and 32 don't.
  size_t whole = static_cast<size_t>(bits) / 8;
  if (std::memcmp(n.data(), a.data(), whole) != 0) return false;
  int rest = bits % 8;
  // With bits = 128, whole is 16, one past the arrays, so the masked comparison must not be
  // reached.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (n[whole] & mask) == (a[whole] & mask);
}

// One NO_PROXY entry: "*", a host or domain (".x.com" only subdomains,
// "x.com" also the domain itself), optionally with ":port", or an IPv4 or
// IPv6 CIDR.
bool noProxyEntryMatches(std::string entry, const URLParts& u) {
  entry = text::ToLower(text::TrimSpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string host = stripBrackets(u.host);
  auto slash = entry.find('/');
  if (slash != std::string::npos) {
    return inCIDR(entry.substr(0, slash), std::atoi(entry.c_str() + slash + 1), host);
  }
  std::string port;
  auto colon = entry.rfind(':');
  // Exactly one colon separates a port. A bare IPv6 address has several and stays in one piece.
  if (colon != std::string::npos && entry.find(':') == colon) {
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  entry = stripBrackets(entry);
  if (!port.empty() && port != u.port) return false;
  if (entry.front() == '.') return text::EndsWith(host, entry);
  // The added dot ties the match to a label boundary: x.com covers a.x.com but not ax.com.
  return host == entry || text::EndsWith(host, "." + entry);
}

// Proxy variables often hold just host:port, which curl's URL parser would refuse without a
// scheme. An empty value stays empty and so still means no proxy.
std::string withScheme(std::string proxy) {
  if (proxy.empty() || proxy.find("://") != std::string::npos) return proxy;
  return "http://" + proxy;
}

bool validProxyURL(const std::string& url) {
  auto u = parseURL(url);
  return u && !u->scheme.empty() && !u->host.empty();
}

// Turns GET into Get for error messages; the request itself keeps the caller's spelling. The early
// return keeps the write to out[0] off an empty string.
std::string goMethodName(const std::string& method) {
  if (method.empty()) return method;
  std::string out = text::ToLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Stands in when the status line carried no reason phrase, as with HTTP/2, which has none.
std::string standardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Headers that say nothing about who the caller is; the only ones that follow
// a redirect to another origin.
bool contentNeutralHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNeutral = {"Accept",          "Accept-Encoding",
                                                               "Accept-Language", "Cache-Control",
                                                               "Content-Type",    "User-Agent"};
  for (auto n : kNeutral) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

}  // namespace

// Filled in Client's constructor and only read after that. A timeout of zero or less means no
// deadline. A proxy string is empty if none was set or if its URL didn't parse.
struct Client::Settings {
  std::chrono::milliseconds timeout{kDefaultTimeout};
  std::map<std::string, std::string> extra_headers;
  std::string forced_proxy;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  size_t max_reply_bytes = kDefaultMaxReplyBytes;
  RequestHook request_hook;
};

namespace detail {

// Easy handles, each with the multi handle that drives it and so keeps its
// finished connections, taken by one transfer at a time. DNS answers and TLS
// sessions go through a share object, so even a new connection skips the
// lookup and the full handshake; the CA bundle is parsed once into a store
// every TLS context of this client uses.
class Pool {
 public:
  // The two are pooled and freed as a pair, because the open connections belong to the multi
  // handle and are reused only by going through it again.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // Nothing of libcurl until the first transfer: clients are made at start.
  explicit Pool(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  // Handles go before the share: curl_share_cleanup refuses to free a share that an easy handle
  // still uses. No handle is out at this point, since each Transfer that took one co-owns the
  // pool.
  ~Pool() {
    for (auto& h : idle_) destroy(h);
    if (share_) curl_share_cleanup(share_);
    if (store_) X509_STORE_free(store_);
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A handle for one transfer; libcurl must be loaded (ensureCurl).
  std::optional<Handle> Take() {
    // First transfers may start in parallel. call_once makes the others wait until share_ is ready
    // to be read further down.
    std::call_once(share_once_, [this] { makeShare(); });
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // Takes the handle given back last, whose connections have had the least time to be closed
        // by the server.
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handle h;
    {
      // curl_multi_init opens a socket pair for wake-ups without
      // close-on-exec; mark what it opened.
      std::lock_guard lock(descriptorMutex());
      std::set<int> before = openDescriptors();
      h.multi = curl_multi_init();
      for (int fd : openDescriptors()) {
        // Whatever appears in the second listing and not in the first is marked. Without the flag,
        // a program started with exec would inherit these descriptors.
        if (!before.count(fd)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
      }
    }
    h.easy = curl_easy_init();
    if (!h.easy || !h.multi) {
      // One of the two may exist without the other; destroy frees whichever is there.
      destroy(h);
      return std::nullopt;
    }
    // Needed once per handle: the curl_easy_reset in Give keeps the share attached.
    if (share_) curl_easy_setopt(h.easy, CURLOPT_SHARE, share_);
    return h;
  }

  // The handle back after its transfer was removed from the multi handle.
  void Give(Handle h) {
    // Drops the options of the last transfer, among them pointers to its error buffer, body,
    // header list and callback data, which are about to be freed. Open connections survive a
    // reset.
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    // Outside the lock, because closing connections can take time and other transfers would have
    // to wait for it.
    destroy(h);
  }

  // The store of trusted certificates; null for curl's own handling (no
  // bundle found). An unreadable ca_file is an error.
  Result<X509_STORE*> Store() {
    // Loads once; later calls get the same store or the same error. The pool keeps ownership of
    // the store, so callers must not free it.
    std::call_once(store_once_, [this] {
      std::string file = ca_file_;
      std::string dir;
      // curl's built-in locations count only if the client named no file. With a ca_file, dir
      // stays empty and the certificates in that file are the only ones trusted.
      if (file.empty()) {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (v->cainfo) file = v->cainfo;
        if (v->capath) dir = v->capath;
      }
      X509_STORE* store = X509_STORE_new();
      bool loaded = store && !file.empty() && X509_STORE_load_file(store, file.c_str()) == 1;
      // The hashed folder is only looked into for a certificate the bundle
      // lacks, so adding it costs nothing up front.
      if (store && !dir.empty() && X509_STORE_load_path(store, dir.c_str()) == 1) loaded = true;
      if (loaded) {
        // As curl sets on its own stores: a trusted intermediate is enough.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        store_ = store;
      } else {
        if (store) X509_STORE_free(store);
        // Only a file the caller asked for makes this an error. If curl's default locations yield
        // nothing, store_ stays null.
        if (!ca_file_.empty()) {
          store_error_ =
              fmt::format("http: can't load the certificates in {}", text::Quote(ca_file_));
        }
      }
    });
    // Read without a lock: both members are written inside call_once alone, which has finished by
    // now.
    if (!store_error_.empty()) return Fail(kNetwork, store_error_);
    return store_;
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  // Accepts a pair with a null half, and clears h so that the freed pointers don't linger. The
  // easy handle must already be out of the multi handle.
  static void destroy(Handle& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    h = {};
  }

  // One mutex for the process rather than one per pool: descriptors are process-wide, and two
  // pools taking their listings at once would mix up each other's.
  static std::mutex& descriptorMutex() {
    static std::mutex mu;
    return mu;
  }

  static std::set<int> openDescriptors() {
    std::set<int> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      // The listing's own descriptor is left out because closedir frees its number. If it stayed
      // in the first listing and curl_multi_init got the same number, that descriptor would look
      // old and go unmarked.
      if (fd != own) out.insert(fd);
    }
    closedir(d);
    return out;
  }

  // curl names the kind of data it is about to touch. Each kind has its own mutex, so a DNS lookup
  // doesn't wait for a TLS session, and unlock finds the same mutex from the same value.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->share_locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->share_locks_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  // The lock functions are set before anything is shared, since several threads use the share at
  // once. If curl_share_init fails, share_ stays null and handles work with their own caches.
  // Connections are not shared here; they stay with their multi handle.
  void makeShare() {
    share_ = curl_share_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  std::array<std::mutex, kLocks> share_locks_;
  std::once_flag share_once_;
  CURLSH* share_ = nullptr;

  // Guards idle_ alone.
  std::mutex mu_;
  std::vector<Handle> idle_;

  std::string ca_file_;
  std::once_flag store_once_;
  X509_STORE* store_ = nullptr;
  std::string store_error_;
};

// One request on its way, with everything curl holds pointers into: the error buffer, the body,
// the header list and the object itself as callback data. It must therefore keep its address while
// curl runs, which is why it lives behind a unique_ptr.
struct Transfer {
  std::shared_ptr<Pool> pool;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::string method;
  std::string url;
  std::string body_in;
  Context ctx;

  // The bytes from buf_pos to the end have arrived but are not yet read.
  std::string buf;
  size_t buf_pos = 0;
  // Set at the end of a head with status 200 or above, or by the first body bytes. sendDirect
  // waits for it.
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  std::string reason;
  Headers headers;
  // Counts all heads of the transfer together, 1xx ones included; a new status line doesn't reset
  // it.
  size_t head_bytes = 0;
  // Set when a limit of ours ended the transfer.
  std::string too_large;
  // Wakes curl_multi_poll when the context is cancelled, so a waiting reader needn't sit out its
  // timeout.
  std::optional<std::stop_callback<std::function<void()>>> waker;

  ~Transfer() {
    // The waker touches multi; it goes first, and its destructor waits for a
    // callback running on another thread.
    waker.reset();
    // Removing an unfinished transfer closes its connection; a finished one
    // stays in the multi handle's cache for the next request.
    if (added) curl_multi_remove_handle(multi, easy);
    // Must follow the removal above, because the next transfer may take the handle as soon as it
    // is back in the pool.
    if (easy) pool->Give(Pool::Handle{easy, multi});
    // Freed after Give, since until the reset there the easy handle still refers to the list.
    if (header_list) curl_slist_free_all(header_list);
  }

  // Sets close-on-exec in the socket call itself, which leaves no gap in which another thread
  // could fork and pass the socket on.
  static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // The set1 call takes a reference of its own, so freeing a TLS context leaves the pool's store
  // alive.
  static CURLcode onSSLContext(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->head_bytes += size * n;
    if (self->head_bytes > kMaxHeadBytes) {
      self->too_large = fmt::format("response head larger than {} bytes", kMaxHeadBytes);
      // A count other than the one received makes curl abort the transfer. too_large then lets
      // failure() name the limit instead of curl's write error.
      return 0;
    }
    HeadLine h = ParseHeadLine(std::string_view(data, size * n));
    switch (h.kind) {
      case HeadLine::kStatus:
        // A new head (after 1xx or a redirect) starts afresh.
        self->headers.Clear();
        self->status = h.status;
        self->reason = std::string(h.reason);
        break;
      case HeadLine::kField:
        self->headers.Add(std::string(h.name), std::string(h.value));
        break;
      case HeadLine::kEnd:
        // The end of a 1xx head isn't the end of waiting: the head of the real reply is still to
        // come.
        if (self->status >= 200) self->head_done = true;
        break;
      case HeadLine::kOther:
        break;
    }
    return size * n;
  }

  // Appends behind the unread bytes. Once everything has been read it starts again at position 0,
  // so a long stream doesn't pile up what the reader has already taken.
  static size_t onBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->buf_pos == self->buf.size()) {
      self->buf.clear();
      self->buf_pos = 0;
    }
    self->buf.append(data, size * n);
    self->head_done = true;
    return size * n;
  }

  // A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which failure() then
  // reports as the context's error.
  static int onProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    return self->ctx.Done() ? 1 : 0;
  }

  // The order decides which cause is named: cancellation first, then our own size limit, then
  // curl's text. Cancellation counts only if the result fits it, so a context that ends after a
  // refused connection doesn't hide the refusal.
  Error failure() const {
    std::string what = fmt::format("{} {}", goMethodName(method), text::Quote(url));
    if (ctx.Done() && (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_OK)) {
      return Error::Wrap(what, *ctx.Err());
    }
    if (!too_large.empty()) return Error(kTooLarge, fmt::format("{}: {}", what, too_large));
    std::string detail = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(result);
    return Error(kNetwork, fmt::format("{}: {}", what, detail));
  }

  // Runs curl until pred holds or the transfer ends.
  template <class Pred>
  void pumpUntil(Pred pred) {
    // Returns at once if the transfer has ended or pred already holds, so a reader with buffered
    // bytes causes no network work.
    while (!done && !pred()) {
      if (ctx.Done()) {
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf.data(), errbuf.size(), "%s", curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The multi handle carries a single easy handle, so a finished message can only be about
        // this transfer.
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Asked again before sleeping: curl_multi_perform may just have delivered what pred waits
      // for, and polling then would hold it back for up to a second.
      if (done || pred()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  bool bufferEmpty() const { return buf_pos >= buf.size(); }
};

}  // namespace detail

namespace {

// Sets up one transfer and hands it to curl without waiting for an answer. Takes the body out of
// req and leaves the rest in place for a further hop. A remaining of 0 means no time limit. On any
// early return the Transfer's destructor gives the handle back.
Result<std::unique_ptr<detail::Transfer>> startTransfer(const Context& ctx, const Client& client,
                                                        const std::shared_ptr<detail::Pool>& pool,
                                                        Request& req,
                                                        std::chrono::milliseconds remaining) {
  if (auto ready = ensureCurl(); !ready) return Fail(kNetwork, ready.error().Message());
  auto t = std::make_unique<detail::Transfer>();
  t->pool = pool;
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  // The transfer holds the body while it is sent (not a copy: a body can be
  // large); a redirect that sends it again takes it back.
  t->body_in = std::move(req.body);
  t->ctx = ctx;
  auto handle = pool->Take();
  if (!handle) return Fail(kNetwork, "http: can't start a transfer");
  t->easy = handle->easy;
  t->multi = handle->multi;
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  // Keeps curl from using signals for timeouts, which doesn't work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // sendDirect follows redirects itself, because it has to drop headers when the origin changes.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps a proxy's answer to CONNECT away from onHeader, where its 200 would pass for the status
  // of the reply.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // curl calls the progress function only while this is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &detail::Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A connection idle for more than 90 seconds is not reused, as the other side may well have
  // dropped it.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::Transfer::openSocket);
  if (text::StartsWith(text::ToLower(t->url), "https:")) {
    ASSIGN_OR_RETURN(X509_STORE * store, pool->Store());
    if (store) {
      // Nothing is read from disk per connection; every TLS context gets the
      // one parsed store.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &detail::Transfer::onSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
    }
  }
  if (remaining.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  }
  // However long a transfer may run, reaching its host may not: one that
  // never answers fails here rather than after curl's five minutes.
  constexpr long kConnectTimeoutMs = 20000;
  // The smaller of the two limits holds: with 5000 ms left the connection gets 5000, with 60000
  // left it gets 20000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   remaining.count() > 0
                       ? std::min<long>(kConnectTimeoutMs, static_cast<long>(remaining.count()))
                       : kConnectTimeoutMs);
  // An empty proxy turns off curl's own reading of the environment; the
  // client has already decided.
  std::string proxy = client.ProxyFor(t->url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  const std::string& m = t->method;
  if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl doesn't copy this data, so body_in must stay unchanged while the transfer runs. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_in.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_in.size()));
    // Still sent the way a POST is, body included; only the method word in the request line
    // changes.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& [name, value] : req.headers.Entries()) {
    // curl reads a name with a colon and no value as an order to leave that header out. The form
    // with a semicolon sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return Fail(kNetwork, "http: can't start a transfer");
  }
  // Tells the destructor that there is something to remove; the early returns above leave it
  // false.
  t->added = true;
  CURLM* multi = t->multi;
  // Comes last, when multi is set and in use: if the context is already cancelled, the callback
  // runs right here. curl_multi_wakeup is the one multi call meant to be made from another thread.
  t->waker.emplace(ctx.StopToken(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  return t;
}

}  // namespace

// The scheme comes back from parseURL in lower case, so HTTP in capitals passes while ftp is
// refused.
Status CheckURL(const std::string& url) {
  auto u = parseURL(url);
  if (!u || u->host.empty()) {
    return Fail(kInvalidArgument, fmt::format("parse {}: invalid URL", text::Quote(url)));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(kInvalidArgument, fmt::format("parse {}: unsupported protocol scheme {}",
                                              text::Quote(url), text::Quote(u->scheme)));
  }
  return Ok();
}

// ---- Response ----

Response::Response() = default;
// Moving a Response is possible in mid-transfer, because curl's callbacks point to the Transfer
// and not to this object.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Blocks until at least one byte is there or the transfer ends. With 10 bytes buffered and n = 4,
// three calls give 4, 4 and 2. Zero means the end of the body, a closed response or n = 0. Bytes
// that arrived before a failure are handed out first; the error follows on a later call.
Result<size_t> Response::Read(char* out, size_t n) {
  if (!transfer_ || n == 0) return size_t{0};
  auto& t = *transfer_;
  t.pumpUntil([&] { return !t.bufferEmpty(); });
  if (!t.bufferEmpty()) {
    size_t k = std::min(n, t.buf.size() - t.buf_pos);
    std::memcpy(out, t.buf.data() + t.buf_pos, k);
    t.buf_pos += k;
    return k;
  }
  if (t.result != CURLE_OK) return Fail(t.failure());
  return size_t{0};
}

// Collects what Read has not yet taken. A reply outside 2xx has a limit of its own and is cut
// there without an error, whereas a 2xx reply over its limit fails.
Result<std::string> Response::ReadAll() {
  std::string out;
  if (!transfer_) return out;
  auto& t = *transfer_;
  const bool ok_status = status_code_ >= 200 && status_code_ < 300;
  const size_t limit = ok_status ? max_reply_bytes_ : kErrorBodyKeptBytes;
  for (;;) {
    t.pumpUntil([&] { return !t.bufferEmpty(); });
    size_t k = t.buf.size() - t.buf_pos;
    // Checked before appending, so out never exceeds limit and the subtraction below can't wrap.
    // With a limit of 10, 8 bytes held and 5 new ones, an error reply keeps 2 more.
    if (out.size() + k > limit) {
      if (!ok_status) {
        // An error record is short; the rest of a long one says nothing more.
        out.append(t.buf, t.buf_pos, limit - out.size());
        Close();
        return out;
      }
      // Built before Close, which destroys the Transfer that t refers to.
      std::string what = fmt::format("{} {}", goMethodName(t.method), text::Quote(url_));
      Close();
      return Fail(kTooLarge, fmt::format("{}: reply larger than {} bytes", what, limit));
    }
    out.append(t.buf, t.buf_pos);
    t.buf.clear();
    t.buf_pos = 0;
    // Tested after the append, because the last bytes and the end of the transfer can arrive in
    // the same round.
    if (t.done) break;
  }
  if (t.result != CURLE_OK) return Fail(t.failure());
  return out;
}

// Drops the Transfer, whose destructor returns the handle to the pool. A later Read then reports
// the end of the body, and a second Close does nothing.
void Response::Close() { transfer_.reset(); }

// ---- Client ----

Client::Client() : Client(ClientOptions{}) {}

// Reads the environment once, so later changes to it don't affect this client. A proxy URL that
// doesn't parse is dropped without an error. Header names are brought to one spelling, so of two
// that differ only in that the later one wins.
Client::Client(ClientOptions options) {
  auto s = std::make_shared<Settings>();
  s->timeout = options.timeout;
  for (auto& [name, value] : options.extra_headers) {
    s->extra_headers[CanonicalHeaderKey(name)] = value;
  }
  std::string forced = env("VANTREL_PROXY_URL");
  // Unlike the two below, this value gets no scheme added and must bring its own.
  if (!forced.empty() && validProxyURL(forced)) s->forced_proxy = forced;
  s->http_proxy = withScheme(envEither("HTTP_PROXY", "http_proxy"));
  s->https_proxy = withScheme(envEither("HTTPS_PROXY", "https_proxy"));
  s->no_proxy = envEither("NO_PROXY", "no_proxy");
  if (!s->http_proxy.empty() && !validProxyURL(s->http_proxy)) s->http_proxy.clear();
  if (!s->https_proxy.empty() && !validProxyURL(s->https_proxy)) s->https_proxy.clear();
  s->max_reply_bytes = options.max_reply_bytes;
  s->request_hook = std::move(options.request_hook);
  settings_ = std::move(s);
  pool_ = std::make_shared<detail::Pool>(std::move(options.ca_file));
}

std::chrono::milliseconds Client::Timeout() const { return settings_->timeout; }

const std::map<std::string, std::string>& Client::ExtraHeaders() const {
  return settings_->extra_headers;
}

// The forced proxy comes before everything else and so applies to loopback hosts and NO_PROXY
// entries too. Otherwise loopback hosts go direct, the URL's scheme picks the proxy, and the first
// NO_PROXY entry that matches cancels it.
std::string Client::ProxyFor(const std::string& url) const {
  const Settings& s = *settings_;
  if (!s.forced_proxy.empty()) return s.forced_proxy;
  auto u = parseURL(url);
  if (!u || isLoopbackHost(u->host)) return "";
  std::string proxy = u->scheme == "https"  ? s.https_proxy
                      : u->scheme == "http" ? s.http_proxy
                                            : "";
  if (proxy.empty()) return "";
  for (const auto& entry : text::Split(s.no_proxy, ",")) {
    if (noProxyEntryMatches(entry, *u)) return "";
  }
  return proxy;
}

Result<Response> Client::Send(const Context& ctx, Request req) const {
  if (auto err = ctx.Err()) {
    return FailWrap(fmt::format("{} {}", goMethodName(req.method), text::Quote(req.url)), *err);
  }
  TRY(CheckURL(req.url));
  // Merged before the hook runs, so it sees them. They become part of the request and are
  // therefore filtered like the caller's own headers when a redirect leaves the origin.
  for (const auto& [name, value] : settings_->extra_headers) req.headers.Set(name, value);

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  // A point in time rather than a duration, so that all hops draw on the same allowance. The
  // steady clock isn't moved by changes to the system time.
  if (settings_->timeout.count() > 0) deadline = clock::now() + settings_->timeout;
  if (!settings_->request_hook) return sendDirect(ctx, std::move(req), deadline);
  // One limit for the whole exchange, a repeat by the hook included.
  Sender next = [this, deadline](const Context& c, Request r) -> Result<Response> {
    if (auto err = c.Err()) {
      return FailWrap(fmt::format("{} {}", goMethodName(r.method), text::Quote(r.url)), *err);
    }
    TRY(CheckURL(r.url));
    return sendDirect(c, std::move(r), deadline);
  };
  return settings_->request_hook(ctx, std::move(req), next);
}

// Runs one transfer per hop and returns as soon as a final head is in; the body comes in while the
// Response is read.
Result<Response> Client::sendDirect(
    const Context& ctx, Request req,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  using clock = std::chrono::steady_clock;
  auto remaining = [&] {
    if (!deadline) return std::chrono::milliseconds(0);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
    // At least 1 ms, because startTransfer takes 0 as no limit: a deadline that has just passed
    // would otherwise turn into an unlimited transfer.
    return std::max(left, std::chrono::milliseconds(1));
  };

  for (int hop = 0;; ++hop) {
    ASSIGN_OR_RETURN(auto transfer, startTransfer(ctx, *this, pool_, req, remaining()));
    auto& t = *transfer;
    t.pumpUntil([&] { return t.head_done; });
    // A failure after the head belongs to the body: its reader gets what
    // arrived, then the failure.
    if (t.done && t.result != CURLE_OK && !t.head_done) return Fail(t.failure());

    bool redirect =
        t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
    char* location = nullptr;
    // curl works out the absolute address even though it isn't told to follow. The string belongs
    // to the easy handle, so it is copied into next before the transfer goes away.
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (redirect && location && *location) {
      // Counts requests: if the limit were 3, redirects at hops 0 and 1 would be followed and one
      // at hop 2 would fail.
      if (hop + 1 >= kMaxRedirects) {
        return Fail(kNetwork,
                    fmt::format("{} {}: stopped after {} redirects", goMethodName(req.method),
                                text::Quote(req.url), kMaxRedirects));
      }
      std::string next = location;
      auto from = parseURL(req.url);
      auto to = parseURL(next);
      if (!to || (to->scheme != "http" && to->scheme != "https")) {
        return Fail(kNetwork,
                    fmt::format("{} {}: redirect to an unsupported address {}",
                                goMethodName(req.method), text::Quote(req.url), text::Quote(next)));
      }
      // Another scheme or port on the same host is also another origin, so a step from http to
      // https loses the caller's other headers as well.
      if (!from || from->scheme != to->scheme || from->host != to->host || from->port != to->port) {
        Headers kept;
        for (const auto& [name, value] : req.headers.Entries()) {
          if (contentNeutralHeader(name)) kept.Add(name, value);
        }
        req.headers = std::move(kept);
      }
      bool keep_method = t.status == 307 || t.status == 308;
      // 307 and 308 repeat the request unchanged. The other three turn anything but GET and HEAD
      // into a GET: a POST answered with 303 goes on without its body and the headers describing
      // it.
      if (keep_method || req.method == "GET" || req.method == "HEAD") {
        // curl still points at this body, but the old transfer is not driven again before its
        // destructor removes it.
        req.body = std::move(t.body_in);  // sent again as it was
      } else {
        req.method = "GET";
        req.body.clear();
        req.headers.Del("Content-Type");
        req.headers.Del("Content-Length");
      }
      req.url = std::move(next);
      // Ends the scope of the old transfer, so its handle is back in the pool before the next hop
      // asks for one.
      continue;
    }

    Response resp;
    resp.status_code_ = t.status;
    std::string reason = t.reason.empty() ? standardReason(t.status) : t.reason;
    resp.status_ =
        reason.empty() ? std::to_string(t.status) : fmt::format("{} {}", t.status, reason);
    resp.headers_ = t.headers;
    // The address of the last hop, which after a redirect differs from the one the caller asked
    // for.
    resp.url_ = req.url;
    resp.max_reply_bytes_ = settings_->max_reply_bytes;
    // The handle stays with the Response until that is closed or destroyed. A caller who keeps
    // replies open therefore keeps their handles out of the pool.
    resp.transfer_ = std::move(transfer);
    return resp;
  }
}

// Reads the whole body before returning. A status such as 404 is not an error here: the caller
// gets a Reply and must look at status_code. If the body fails halfway, the error is returned and
// the head is lost.
Result<Reply> Client::Do(const Context& ctx, Request req) const {
  ASSIGN_OR_RETURN(auto resp, Send(ctx, std::move(req)));
  ASSIGN_OR_RETURN(auto body, resp.ReadAll());
  Reply r;
  r.status_code = resp.StatusCode();
  r.status = resp.Status();
  r.headers = resp.Header();
  r.body = std::move(body);
  return r;
}

}  // namespace vantrel::platform::http
