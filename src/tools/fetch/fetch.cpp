/*
 * Fetches one http or https URL for an agent and returns its content in the asked format. Fetch
 * loops over hops: judgeHop resolves the host, refuses this program's own API and asks consent for
 * local addresses, perform runs the transfer, and the callbacks of Hop collect head and body and
 * check the actual peer. A redirect returns to the top of the loop, so its target is judged like
 * the first URL. A 200 body ends in processContent. One deadline covers hops and conversion, and
 * nearly all failures come back as a response with error_message.
 */
#include "tools/fetch/fetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "config/config.h"
#include "platform/dl/libcurl.h"
#include "platform/htmlmd/htmlmd.h"
#include "platform/http/client.h"
#include "tools/approval/approval.h"

namespace vantrel::tools::fetch {

namespace agentkit = platform::agentkit;

namespace {

// Test seams: called at fixed points of a fetch, set only by tests.
using Hook = std::shared_ptr<const std::function<void()>>;
// Guards both hook pointers; a fetch may read them on one thread while a test sets them on
// another.
std::mutex g_hooks_mu;
Hook g_head_hook;
Hook g_conversion_hook;

// Returns a copy of the shared pointer, so the caller can run the hook without the lock and the
// function stays alive even if it is replaced meanwhile. The global comes in by reference and is
// read only after locking.
Hook loadHook(const Hook& h) {
  std::lock_guard lock(g_hooks_mu);
  return h;
}

void storeHook(Hook& h, std::function<void()> fn) {
  std::lock_guard lock(g_hooks_mu);
  // An empty function is stored as null, so the callers' plain pointer test is enough before
  // calling.
  h = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

constexpr const char* kDescription =
    "从 URL 获取网络资源内容并返回指定格式的内容。\n"
    "\n"
    "## 何时使用\n"
    "使用此工具当你需要:\n"
    "- 获取网页的原始内容\n"
    "- 访问API接口获取JSON数据\n"
    "- 下载HTML/文本/Markdown内容\n"
    "- 对搜索结果中的关键来源进行原文核验\n"
    "\n"
    "不要使用此工具当你需要:\n"
    "- 只需要候选链接（先用搜索工具）\n"
    "- 访问需要登录、私有权限或动态交互的页面\n"
    "- 分析或总结网页内容（本工具只负责抓取；抓取后你再分析）\n"
    "\n"
    "## 功能特性\n"
    "- 支持四种输出格式: text(纯文本)、markdown(Markdown格式)、html(HTML格式)、json(JSON格式)\n"
    "- 自动处理HTTP重定向\n"
    "- 自动从HTML提取纯文本(text格式)\n"
    "- 自动将HTML转换为Markdown(markdown格式)\n"
    "- 设置合理的超时时间防止长时间等待\n"
    "- 限制响应大小(最大5MB)防止内存溢出\n"
    "\n"
    "## 使用提示\n"
    "- text格式: 适用于获取纯文本内容或从HTML中提取文本\n"
    "- markdown格式: 适用于需要格式化渲染的内容\n"
    "- html格式: 适用于需要原始HTML结构的场景\n"
    "- json格式: 适用于API接口返回的JSON数据\n"
    "- 根据网站速度设置合适的超时时间(默认30秒,最大120秒)\n"
    "- 抓取多个独立来源时可以并行调用\n"
    "- 如果 HTTP 状态、跳转或内容类型异常，要在结论中保留该限制";

// libcurl is opened on the first fetch (platform/dl/libcurl.h); without it
// every fetch fails with this error.
Status ensureCurl() {
  // The static is initialized once, even when several threads arrive together, and its result is
  // kept for the life of the process. A failed load is therefore not tried again. Global
  // initialization happens in the same step, ahead of the other curl calls.
  static const Status ready = []() -> Status {
    TRY(platform::dl::libcurl.Load());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return {};
  }();
  return ready;
}

// ---- the refused address ----------------------------------------------------

std::mutex g_backend_mu;
// Set while an override is in force; without a value the address comes from the configuration.
std::optional<std::pair<std::string, int>> g_backend;

std::pair<std::string, int> backendAddress() {
  {
    // The lock covers only the copy of the override and is released before the configuration is
    // read.
    std::lock_guard lock(g_backend_mu);
    if (g_backend) return *g_backend;
  }
  config::Config cfg = config::Get();
  // An empty host becomes loopback, and a port outside 1 to 65535 becomes 8215: a configured 0 or
  // 70000 both give 8215.
  std::string host = cfg.Server.Host.empty() ? "127.0.0.1" : cfg.Server.Host;
  int port =
      cfg.Server.Port > 0 && cfg.Server.Port < 65536 ? static_cast<int>(cfg.Server.Port) : 8215;
  return {host, port};
}

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6), so both forms compare.
using IP = std::array<unsigned char, 16>;

std::optional<IP> parseIP(std::string host) {
  // IPv6 hosts in URLs stand in brackets, which inet_pton doesn't accept, so they are stripped
  // first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // With bytes 10 and 11 set to 0xff and the four IPv4 bytes in 12 to 15, a dotted address
    // equals its "::ffff:" spelling, which the IPv6 branch parses to the same bytes. Without this
    // the same machine could compare as two addresses.
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// Compares only the first 12 bytes; the last four hold the IPv4 address itself. The range checks
// below call this before they read bytes 12 to 15 as octets.
bool isV4(const IP& ip) {
  static const IP prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, prefix.begin());
}
bool isUnspecified(const IP& ip) {
  IP zero{};
  // Both families count: sixteen zero bytes for IPv6, and the mapped form with four zero octets
  // for IPv4.
  if (ip == zero) return true;
  return isV4(ip) && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
}
bool isLoopback(const IP& ip) {
  // For IPv4 the whole block with first octet 127 is loopback, not just one address. IPv6 has the
  // single address ending in 1.
  if (isV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

// This machine's own addresses (every interface).
bool isLocalAddress(const IP& ip) {
  // Loopback and the unspecified address are settled first, without listing the interfaces.
  if (isLoopback(ip) || isUnspecified(ip)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface may come without an address, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    auto own = parseIP(buf);
    // Going through text and parseIP puts the interface's address into the same 16-byte form as
    // ip. The loop condition ends the walk at the first match.
    found = own && *own == ip;
  }
  freeifaddrs(list);
  return found;
}

// Every address a host name resolves to; nullopt when it doesn't resolve.
std::optional<std::vector<IP>> resolveHost(const std::string& host) {
  addrinfo hints{};
  // Asking for stream sockets alone keeps getaddrinfo from listing an address once for each socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<IP> out;
  for (addrinfo* r = res; r; r = r->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (r->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (r->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr, buf, sizeof buf);
    }
    // For another family buf stays empty and parseIP rejects it, so the entry is skipped. The
    // result can thus be an empty list, which judgeHop treats like a name that didn't resolve.
    if (auto a = parseIP(buf)) out.push_back(*a);
  }
  freeaddrinfo(res);
  return out;
}

// The addresses the backend's listening socket accepts connections on.
bool reachesBackend(const IP& ip, const std::string& listen_host) {
  if (auto listen = parseIP(listen_host)) {
    // A socket bound to the unspecified address accepts on each interface, so any address of this
    // machine reaches it. Bound to a specific address, it is reached by that address alone.
    if (isUnspecified(*listen)) return isLocalAddress(ip);
    return *listen == ip;
  }
  // A host name: whatever it resolves to.
  auto addrs = resolveHost(listen_host);
  // When the configured host name can't be resolved, loopback addresses are still taken as
  // reaching the backend.
  if (!addrs) return isLoopback(ip);
  for (const auto& a : *addrs) {
    if (a == ip || (isUnspecified(a) && isLocalAddress(ip))) return true;
  }
  return false;
}

// Through a proxy the target's name is resolved by the proxy, which may run
// on this machine: on the backend's port, every name and address of this
// machine counts as the backend.
bool namesThisMachine(std::string host, const std::string& backend_host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  // A trailing dot only marks a name as fully qualified, so it is removed before the comparison.
  // The host is expected in lower case, which splitURL provides.
  if (host == "localhost" || text::EndsWith(host, ".localhost")) return true;
  if (auto ip = parseIP(host)) return isLocalAddress(*ip) || reachesBackend(*ip, backend_host);
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name is
  // terminated even when it is cut.
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) == 0 && text::ToLower(own) == host) return true;
  auto addrs = resolveHost(host);
  if (!addrs) return false;
  for (const auto& a : *addrs) {
    if (isLocalAddress(a)) return true;
  }
  return false;
}

// ---- addresses that need the user's consent ------------------------------

std::string ipText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return buf;
  }
  // IPv6 text gets brackets, so that a port can follow after a colon and the entry can be used in
  // a CURLOPT_RESOLVE list.
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return std::string("[") + buf + "]";
}

// What an address is when a fetch of it needs the user's consent (this
// machine, a link, a private network, a cloud metadata service); nullptr for
// an ordinary public address. A page's text can point the agent anywhere, so
// a local admin port or a metadata service must not be one injection away.
const char* localClass(const IP& ip) {
  // Tests run from the special to the general, since the first match names the class. For IPv4,
  // all addresses with first octet 0 count as unspecified here, not only the all-zero one.
  if (isUnspecified(ip) || (isV4(ip) && ip[12] == 0)) return "未指定地址";
  if (isLoopback(ip)) return "回环地址";
  if (isV4(ip)) {
    const unsigned a = ip[12], b = ip[13], c = ip[14], d = ip[15];
    // These two single addresses lie inside ranges tested further down, link-local and 100.64/10,
    // so they have to come first to get their own label.
    if ((a == 169 && b == 254 && c == 169 && d == 254) ||
        (a == 100 && b == 100 && c == 100 && d == 200)) {
      return "云元数据地址";
    }
    if (a == 169 && b == 254) return "链路本地地址";
    // The masks pick out the ranges. For first octet 172, a second octet of 20 passes (20 & 0xf0 =
    // 16) and 32 doesn't, which leaves 16 to 31. For first octet 100, the mask 0xc0 leaves 64 to
    // 127, the shared carrier range.
    if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
        (a == 100 && (b & 0xc0) == 64)) {
      return "私有网络地址";
    }
    return nullptr;
  }
  static const IP kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x54};
  if (ip == kMetadataV6) return "云元数据地址";
  // The mask keeps the top two bits of the second byte, so fe80 up to febf match as link-local.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "链路本地地址";
  // Clearing the lowest bit matches both fc and fd, the unique local range; the second test covers
  // fec0 to feff, the old site-local range.
  if ((ip[0] & 0xfe) == 0xfc || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0xc0)) return "私有网络地址";
  return nullptr;
}

// Where a URL connects: the host in lower case, with brackets kept for IPv6, and the port, filled
// in from the scheme when the URL names none.
struct URLParts {
  std::string host;
  int port = 0;
};

// Uses curl's own URL parser, so the checks see the same host and port that the transfer will use.
// An https URL without a port gives 443. No value means that curl is unavailable or the URL
// doesn't parse.
std::optional<URLParts> splitURL(const std::string& url) {
  if (!ensureCurl()) return std::nullopt;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<URLParts> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = URLParts{text::ToLower(host), std::atoi(port)};
  }
  // The pointers start as null and curl_free accepts null, so this cleanup is right on each way
  // out of the condition above.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(h);
  return out;
}

// A Location header resolved against the URL it came from; "" when it
// doesn't parse.
std::string resolveLocation(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return "";
  std::string out;
  char* full = nullptr;
  // Setting a second URL on the same handle resolves it against the first: base path /a/b with
  // Location "c" gives /a/c. The flag lets unknown schemes parse, so that Fetch can name the
  // scheme in its error instead of reporting an unreadable header.
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(h);
  return out;
}

// A usable proxy setting must parse as a URL and name a host. Schemes curl's parser doesn't
// support are let through here, and the transfer deals with them.
bool validProxyURL(const std::string& value) {
  if (!ensureCurl()) return false;
  CURLU* h = curl_url();
  if (!h) return false;
  bool ok = false;
  char* host = nullptr;
  if (curl_url_set(h, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    ok = host && *host;
  }
  curl_free(host);
  curl_url_cleanup(h);
  return ok;
}

// ---- one hop ----------------------------------------------------------------

struct Hop {
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  int status = 0;
  // Set once the head of a final response is complete. Fetch uses it to tell a hop without an
  // answer from one that failed later, in the body.
  bool head_done = false;
  std::string content_type;
  bool has_content_type = false;
  std::string location;
  std::string body;
  bool limit_hit = false;
  bool stopped = false;  // the body was not wanted
  std::string refused;   // "ip:port" the guard refused
  // Borrowed from Fetch, where the string outlives the transfer. It must be set before perform,
  // since onPrereq dereferences it when the ports match.
  const std::string* backend_host = nullptr;
  int backend_port = 0;
  bool via_proxy = false;
  std::string url;
  std::vector<IP> judged;  // the addresses the hop was judged on (pinned)
  // Tells the two refusals apart for the error text: true for a peer outside the judged addresses,
  // false for this program's own API.
  bool unjudged = false;

  static bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

  // Receives the response head one line at a time. It must return the full size*n, because curl
  // takes any other count as a write error and ends the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Hop*>(p);
    using platform::http::HeadLine;
    HeadLine h = platform::http::ParseHeadLine(std::string_view(data, size * n));
    switch (h.kind) {
      case HeadLine::kStatus:
        // A new status line starts a new head. An interim answer such as 103 may come before the
        // final 200, and its fields must not leak into the final response, so they are cleared.
        self->status = h.status;
        self->content_type.clear();
        self->has_content_type = false;
        self->location.clear();
        break;
      case HeadLine::kField:
        // The first Content-Type wins, even an empty one, which is why a flag and not the text
        // records that it was seen. For Location, the first one that isn't empty is kept.
        if (!self->has_content_type && platform::http::EqualFold(h.name, "Content-Type")) {
          self->content_type = std::string(h.value);
          self->has_content_type = true;
        } else if (self->location.empty() && platform::http::EqualFold(h.name, "Location")) {
          self->location = std::string(h.value);
        }
        break;
      case HeadLine::kEnd:
        // The end of an interim 1xx head doesn't count; the final response is still to come.
        if (self->status >= 200) {
          self->head_done = true;
          if (auto hook = loadHook(g_head_hook)) (*hook)();
        }
        break;
      case HeadLine::kOther:
        break;
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Hop*>(p);
    size_t len = size * n;
    // The body is used only for status 200. For a redirect or an error status the transfer is
    // stopped here, and the stopped flag lets Fetch see that the write error was intended.
    if (self->status != 200) {
      self->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // The body is always shorter than the limit on entry, because reaching it ends the transfer,
    // so room can't wrap around. With 10 bytes of room, a chunk of 9 is stored whole, while one of
    // 10 or more fills the room and stops the transfer.
    size_t room = kMaxBodyBytes - self->body.size();
    if (len >= room) {
      self->body.append(data, room);
      self->limit_hit = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->body.append(data, len);
    return len;
  }

  // Runs once a connection is ready and before the request goes out, on
  // every hop: this is where the actual peer is known.
  static int onPrereq(void* p, char* primary_ip, char*, int primary_port, int) {
    auto* self = static_cast<Hop*>(p);
    auto ip = parseIP(primary_ip ? primary_ip : "");
    // The backend is refused by port and address together; another service on the same machine is
    // left to the consent asked for in judgeHop.
    bool refuse =
        primary_port == self->backend_port && ip && reachesBackend(*ip, *self->backend_host);
    if (!refuse && self->via_proxy) {
      // Through a proxy the peer is the proxy; the target itself is then
      // judged by the address its URL names.
      auto u = splitURL(self->url);
      refuse = u && u->port == self->backend_port && namesThisMachine(u->host, *self->backend_host);
    }
    if (refuse) {
      self->refused = fmt::format("{}:{}", primary_ip ? primary_ip : "", primary_port);
      return CURL_PREREQFUNC_ABORT;
    }
    // For a direct connection the peer must be one of the addresses that were judged, and a peer
    // address that can't be parsed is refused as well. With a proxy, judged is empty and the peer
    // is the proxy, so the comparison is skipped.
    if (!self->via_proxy && !self->judged.empty() &&
        (!ip || std::find(self->judged.begin(), self->judged.end(), *ip) == self->judged.end())) {
      // The connection went elsewhere than the address judged (pinned, so
      // this should not happen): never to an unchecked peer.
      self->refused = fmt::format("{}:{}", primary_ip ? primary_ip : "", primary_port);
      self->unjudged = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
};

// Owns one easy handle and the lists given to it. curl keeps only pointers to the lists, so they
// are freed after the handle is cleaned up.
struct EasyHandle {
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~EasyHandle() {
    if (e) curl_easy_cleanup(e);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }
};

// One hop judged before anything is sent: the addresses it may connect to
// (the name is resolved once, here, and the connection pinned to what was
// judged, so a second answer of the name server can't slip past), or why it
// is refused.
struct Judgement {
  // Empty when a proxy makes the connection or the URL didn't parse; onPrereq then has no list to
  // compare the peer with.
  std::vector<IP> addrs;
  std::string pin;      // a CURLOPT_RESOLVE entry; empty for none
  std::string refusal;  // set when refused
};

// Fails only with the approval's interrupt signal.
Result<Judgement> judgeHop(const Context& ctx, const std::string& url, bool via_proxy,
                           const std::string& backend_host, int backend_port) {
  Judgement j;
  auto u = splitURL(url);
  if (!u) return j;  // libcurl reports the bad URL
  const std::string& host = u->host;
  // A host written as an address needs no lookup, and no pin later.
  const auto literal = parseIP(host);
  if (literal) {
    j.addrs = {*literal};
  } else if (auto found = resolveHost(host); found && !found->empty()) {
    j.addrs = std::move(*found);
  } else if (!via_proxy) {
    // A direct fetch can't go on without an address. With a proxy the name may be known to the
    // proxy alone, so the hop continues with an empty list.
    j.refusal = fmt::format("Could not resolve host: {}", host);
    return j;
  }
  std::string bare = host;
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (j.addrs.empty() && (bare == "localhost" || text::EndsWith(bare, ".localhost"))) {
    j.addrs = {*parseIP("127.0.0.1")};  // judged as the proxy will resolve it
  }
  // This program's own API stays refused whatever the user answers.
  if (u->port == backend_port) {
    // Behind a proxy the host is judged by name, since the proxy does its own lookup; a direct hop
    // is judged by each resolved address in the loop below. One matching address among several is
    // enough to refuse.
    if (via_proxy && namesThisMachine(host, backend_host)) {
      j.refusal =
          fmt::format("refusing {}:{}: it is this program's own API address", host, u->port);
      return j;
    }
    for (const auto& a : j.addrs) {
      if (!via_proxy && reachesBackend(a, backend_host)) {
        j.refusal =
            fmt::format("refusing {}:{}: it is this program's own API address", ipText(a), u->port);
        return j;
      }
    }
  }
  if (!via_proxy && !literal && !j.addrs.empty()) {
    std::vector<std::string> texts;
    for (const auto& a : j.addrs) texts.push_back(ipText(a));
    // The entry has the form host:port:address,address. curl takes the addresses from it and asks
    // no name server, so it connects only to what was checked.
    j.pin = fmt::format("{}:{}:{}", host, u->port, text::Join(texts, ","));
  }

  // Collects the addresses that need consent. With one public and one private answer, only the
  // private one is listed, yet the whole hop waits for approval, as curl may connect to either.
  std::vector<std::string> local, shown;
  const char* first_class = nullptr;
  for (const auto& a : j.addrs) {
    const char* cls = localClass(a);
    if (!cls) continue;
    if (!first_class) first_class = cls;
    local.push_back(ipText(a));
    shown.push_back(fmt::format("{}（{}）", ipText(a), cls));
  }
  if (local.empty()) {
    // The list has served its purpose for the check; left in place, it would make onPrereq refuse
    // the proxy as an unjudged peer.
    if (via_proxy) j.addrs.clear();  // the proxy connects, not us
    return j;
  }
  const std::string where = fmt::format("{}:{}", text::Join(local, ","), u->port);
  // The approval key holds host, port and the local addresses, so a name that later resolves to
  // another local address, or the same host on another port, gives a different key.
  const std::string key = fmt::format("{}:{} {}", host, u->port, text::Join(local, ","));
  const std::string message = fmt::format("需要审批: 抓取本机或内网地址\n  URL: {}\n  地址: {}",
                                          text::QuoteIfNeeded(url), text::Join(shown, ", "));
  // With nobody to answer, the hop is refused at once instead of waiting for an approval.
  if (auto reg = approval::FromContext(ctx); reg && reg->Unattended()) {
    j.refusal =
        fmt::format("refusing {}: a {} needs the user's approval, and this run has no one to ask",
                    where, first_class);
    return j;
  }
  if (auto st = approval::Require(ctx, approval::kKindFetch, key, message); !st) {
    // A rejection by the user becomes an ordinary refusal, which the model reads in the response.
    // Other errors are the approval's signal to interrupt the run and must pass through unchanged.
    if (!approval::IsUserRejected(st.error())) return tl::unexpected(std::move(st).error());
    j.refusal = fmt::format("refusing {}: a {} needs the user's approval: {}", where, first_class,
                            st.error().Message());
    return j;
  }
  if (via_proxy) j.addrs.clear();
  return j;
}

// Runs the transfer on a multi handle so that the call's context can wake
// and end it at once.
CURLcode perform(const Context& ctx, CURL* easy, bool& canceled) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  {
    // curl_multi_wakeup may be called from another thread and ends the poll below early. The inner
    // block matters: the callback's destructor waits for a wakeup still running, so the multi
    // handle can't be cleaned up under it.
    std::stop_callback wake(ctx.StopToken(), [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      // Checked before each round, so a context that is already done ends the call before a byte
      // is sent. The flag lets Fetch report the context's error and not curl's.
      if (ctx.Done()) {
        canceled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // A single easy handle is attached, so its completion message ends the loop and holds the
        // transfer's result.
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Waits for socket activity, a timer or a wakeup, at most a second at a time.
      if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

std::string quoteURL(const std::string& url) { return "Get " + text::Quote(url); }

// Builds the response for a failed fetch: empty content, the reason in error_message, and status 0
// unless the caller passes the one received.
FetchResponse failure(std::string message, int status = 0, std::string content_type = "") {
  FetchResponse r;
  r.error_message = std::move(message);
  r.status_code = status;
  r.content_type = std::move(content_type);
  return r;
}

}  // namespace

// Overrides the configured backend address for the whole process until ResetBackendAddress. An
// empty host means loopback; the port is taken as given.
void SetBackendAddress(std::string host, int port) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::make_pair(host.empty() ? std::string("127.0.0.1") : std::move(host), port);
}

void ResetBackendAddress() {
  std::lock_guard lock(g_backend_mu);
  g_backend.reset();
}

void ResetBackendAddressForTest() { ResetBackendAddress(); }

namespace detail {

void SetHeadReadHookForTest(std::function<void()> hook) { storeHook(g_head_hook, std::move(hook)); }

void SetConversionHookForTest(std::function<void()> hook) {
  storeHook(g_conversion_hook, std::move(hook));
}

// Zero and negative requests give the default, larger ones are capped. The comparison is made in
// 64 bits before the cast, so a huge request ends at the cap and can't wrap in int.
int effectiveTimeout(int64_t requested) {
  if (requested <= 0) return kDefaultTimeoutSeconds;
  if (requested > kMaxTimeoutSeconds) return kMaxTimeoutSeconds;
  return static_cast<int>(requested);
}

ClientSettings createHTTPClient(int timeout_seconds) {
  ClientSettings s;
  s.timeout = std::chrono::seconds(timeout_seconds);
  // A set VANTREL_PROXY_URL replaces the standard proxy variables entirely; when it is empty,
  // s.proxy keeps its default.
  std::string forced = env::Get("VANTREL_PROXY_URL");
  if (!forced.empty()) {
    if (validProxyURL(forced)) {
      s.proxy = ClientSettings::Proxy::Forced;
      s.forced_proxy = forced;
    } else {
      // An unreadable setting means no proxy at all, not the standard ones.
      s.proxy = ClientSettings::Proxy::None;
    }
  }
  return s;
}

// Asked anew for each hop, since the environment's rule depends on the URL and a redirect can
// change scheme or host. An empty result means a direct connection.
std::string proxyFor(const ClientSettings& settings, const std::string& url) {
  switch (settings.proxy) {
    case ClientSettings::Proxy::Forced:
      return settings.forced_proxy;
    case ClientSettings::Proxy::None:
      return "";
    case ClientSettings::Proxy::Environment:
      break;
  }
  // VANTREL_PROXY_URL is unset here, so the shared client's rule is exactly
  // the standard variables'.
  return platform::http::Client(
             platform::http::ClientOptions{.timeout = std::chrono::milliseconds(0)})
      .ProxyFor(url);
}

Result<std::string> extractTextFromHTML(const std::string& html, const Context& ctx, bool* cut) {
  auto r = platform::htmlmd::ExtractText(html, ctx, cut);
  if (!r) return FailWrap("failed to parse HTML", r.error());
  return r;
}

Result<std::string> extractHTMLBody(const std::string& html, const Context& ctx, bool* cut) {
  auto r = platform::htmlmd::RenderBody(html, ctx, cut);
  if (!r) return FailWrap("failed to parse HTML", r.error());
  // When nothing is rendered, the caller gets the page as received rather than an empty shell.
  if (r->empty()) return html;
  return "<html>\n<body>\n" + *r + "\n</body>\n</html>";
}

Result<std::string> convertHTMLToMarkdown(const std::string& html, const Context& ctx, bool* cut) {
  auto r = platform::htmlmd::ToMarkdown(html, ctx, cut);
  if (!r) return FailWrap("failed to convert HTML to markdown", r.error());
  return r;
}

Result<std::string> processContent(const std::string& body, const std::string& content_type,
                                   const std::string& format, const Context& ctx, bool* cut) {
  // Conversion depends on the Content-Type: only HTML is converted. Anything else comes back
  // unchanged, apart from markdown, which puts it in a code fence. The json format falls through
  // to the last return, so the body isn't parsed or checked there. The format must already be in
  // lower case, as Fetch makes it.
  bool html = content_type.find("text/html") != std::string::npos;
  if (format == "text") return html ? extractTextFromHTML(body, ctx, cut) : body;
  if (format == "markdown") {
    return html ? convertHTMLToMarkdown(body, ctx, cut) : "```\n" + body + "\n```";
  }
  if (format == "html") return html ? extractHTMLBody(body, ctx, cut) : body;
  return body;
}

}  // namespace detail

Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& req) {
  if (req.url.empty()) return failure("URL is required");
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    return failure("URL must start with http:// or https://");
  }
  int timeout = detail::effectiveTimeout(req.timeout);
  std::string format = text::ToLower(req.format);
  if (format.empty()) format = "text";
  if (format != "text" && format != "markdown" && format != "html" && format != "json") {
    return failure("format must be one of: text, markdown, html, json");
  }

  if (auto ready = ensureCurl(); !ready) return failure(ready.error().Message());
  detail::ClientSettings client = detail::createHTTPClient(timeout);
  auto [backend_host, backend_port] = backendAddress();
  // Fixed once before the loop, so redirects don't renew the time: each hop and the conversion get
  // only what is left.
  auto deadline = std::chrono::steady_clock::now() + client.timeout;

  std::string url = req.url;
  for (int redirects = 0;; ++redirects) {
    // Each hop gets a fresh handle and a fresh Hop, so no pin, header or status of the previous
    // URL carries over.
    EasyHandle h;
    if (!h.e) return failure("failed to create request: out of memory");
    Hop hop;
    hop.backend_host = &backend_host;
    hop.backend_port = backend_port;
    hop.url = url;
    std::string proxy = detail::proxyFor(client, url);
    hop.via_proxy = !proxy.empty();
    // The one place where Fetch returns an error and not a response: the approval's interrupt
    // signal, which has to reach the runner.
    ASSIGN_OR_RETURN(Judgement judged,
                     judgeHop(ctx, url, hop.via_proxy, backend_host, backend_port));
    if (!judged.refusal.empty()) {
      return failure(fmt::format("failed to fetch URL: {}: {}", quoteURL(url), judged.refusal));
    }
    hop.judged = judged.addrs;

    CURL* e = h.e;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf.data());
    // Keeps curl from using signals for its timeouts, which would affect the whole threaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself, because the next target would then skip judgeHop and
    // its consent.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // curl decodes gzip itself, so the body limit counts decoded bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Both options are set even when empty: an empty proxy turns off curl's own reading of the
    // proxy variables, and an empty no-proxy list does the same for that variable. The connection
    // then matches what via_proxy says.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Keeps a proxy's answer to CONNECT away from onHeader; its 200 would otherwise look like the
    // page's final head and set head_done.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Hop::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
    if (!judged.pin.empty()) {
      h.resolve = curl_slist_append(nullptr, judged.pin.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolve);
    }
    // No header of our own but the User-Agent.
    h.headers = curl_slist_append(h.headers, "Expect:");
    h.headers = curl_slist_append(h.headers, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // curl reads a timeout of 0 as no limit, so a deadline that has already passed is sent as 1
    // ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));

    bool canceled = false;
    CURLcode rc = perform(ctx, e, canceled);

    // Picks the most telling reason first. A cancelled call and a refusal by onPrereq both end as
    // an aborted callback in curl, whose own text would hide the cause, so they are tested before
    // curl's message is used.
    auto cause = [&]() -> std::string {
      if (canceled || (ctx.Done() && rc == CURLE_ABORTED_BY_CALLBACK)) return ctx.Err()->Message();
      if (!hop.refused.empty()) {
        if (hop.unjudged)
          return fmt::format("refusing {}: not the address that was checked", hop.refused);
        return fmt::format("refusing {}: it is this program's own API address", hop.refused);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return fmt::format("timeout of {}s exceeded ({})", timeout, hop.errbuf.data());
      }
      return hop.errbuf[0] ? std::string(hop.errbuf.data()) : curl_easy_strerror(rc);
    };
    // A write error raised by onBody itself, for a full or unwanted body, is no failure; the flags
    // separate it from a real one.
    bool body_stopped = rc == CURLE_WRITE_ERROR && (hop.limit_hit || hop.stopped);

    if (!hop.head_done) {
      return failure(fmt::format("failed to fetch URL: {}: {}", quoteURL(url), cause()));
    }
    // A redirect status without a Location isn't followed and is reported below by its code. Once
    // Location is known, trouble in the body doesn't matter, so only a cancelled call stops here.
    if (Hop::isRedirect(hop.status) && !hop.location.empty()) {
      if (rc != CURLE_OK && !body_stopped && canceled) {
        return failure(fmt::format("failed to fetch URL: {}: {}", quoteURL(url), cause()));
      }
      // Counting starts at 0, so kMaxRedirects redirects are followed and the next one fails.
      if (redirects >= kMaxRedirects) {
        return failure(fmt::format("failed to fetch URL: {}: stopped after {} redirects",
                                   quoteURL(url), kMaxRedirects));
      }
      std::string next = resolveLocation(url, hop.location);
      if (next.empty()) {
        return failure(fmt::format("failed to fetch URL: {}: failed to parse Location header {}",
                                   quoteURL(url), text::Quote(hop.location)));
      }
      if (!next.starts_with("http://") && !next.starts_with("https://")) {
        return failure(fmt::format("failed to fetch URL: {}: unsupported protocol scheme in {}",
                                   quoteURL(url), text::Quote(next)));
      }
      url = std::move(next);
      continue;
    }
    if (hop.status != 200) {
      return failure(fmt::format("request failed with status code: {}", hop.status), hop.status);
    }
    if (rc != CURLE_OK && !body_stopped) {
      return failure(fmt::format("failed to read response body: {}", cause()), hop.status);
    }
    if (!text::ValidUTF8(hop.body)) {
      return failure("response content is not valid UTF-8", hop.status, hop.content_type);
    }
    // The conversion shares the call's time limit and ends with the call.
    auto [conv_ctx, conv_cancel] = WithDeadline(ctx, deadline);
    bool cut = false;
    if (auto hook = loadHook(g_conversion_hook)) (*hook)();
    auto content = detail::processContent(hop.body, hop.content_type, format, conv_ctx, &cut);
    conv_cancel();
    if (!content) {
      std::string why = content.error().Message();
      // Tells the tool's own time limit from a caller who gave up: only while the outer context
      // still runs is the expired deadline reported as a timeout.
      if (!ctx.Done() && content.error().Is(kDeadlineExceeded)) {
        why = fmt::format("timeout of {}s exceeded while converting the page", timeout);
      }
      return failure(fmt::format("failed to process content: {}", why), hop.status,
                     hop.content_type);
    }
    FetchResponse ok;
    ok.content = std::move(*content);
    ok.status_code = 200;
    ok.content_type = hop.content_type;
    // Also cut: a page nested too deep to convert whole.
    ok.is_truncated = hop.body.size() == kMaxBodyBytes || cut;
    return ok;
  }
}

Result<std::vector<agentkit::Ptr<agentkit::Tool>>> GetTools() {
  std::vector<agentkit::Ptr<agentkit::Tool>> tools;
  tools.push_back(agentkit::FunctionTool<FetchRequest, FetchResponse>(
      "fetch", kDescription,
      [](const Context& ctx, const FetchRequest& req) { return Fetch(ctx, req); }));
  return tools;
}

}  // namespace vantrel::tools::fetch
