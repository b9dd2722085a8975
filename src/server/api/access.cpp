/*
 * Builds the filters that refuse a request by its Host, Origin or declared size before a handler
 * sees it. Each factory returns a lambda holding its own copy of the settings; a filter refuses by
 * writing a reply and calling Abort, and lets the chain go on by just returning. Host and origin
 * tests both parse through SplitHostPort, where port 0 stands for absent or invalid, so callers
 * fill in a scheme's default port only if the text has no colon at all. Cors ends OPTIONS itself,
 * so filters placed after it do not judge preflights.
 */
#include "server/api/access.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "server/api/response.h"

namespace vantrel::server::api {

namespace {

// The comparison is exact, so an unknown or lower-case method counts as state changing and gets
// the origin test.
bool isStateChanging(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A WebSocket handshake is a GET, which isStateChanging lets through, so OriginCheck needs this
// second test.
bool isWebSocketUpgrade(const engine::Request& req) {
  return text::ToLower(std::string(req.Header("Upgrade"))) == "websocket";
}

// The host and port an Origin names ("http://127.0.0.1:8215"); false when it
// is not of the scheme://host[:port] form.
bool originHostPort(std::string_view origin, std::string& host, int& port,
                    std::string* scheme_out = nullptr) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = text::ToLower(std::string(origin.substr(0, sep)));
  if (scheme_out) *scheme_out = scheme;
  std::string_view rest = origin.substr(sep + 3);
  // An Origin has no path, so a slash after the scheme makes it malformed.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  SplitHostPort(rest, host, port);
  // An explicit but invalid port such as ":99999" keeps port 0 instead of turning into the
  // scheme's default.
  if (port == 0 && rest.find(':') == std::string_view::npos) {
    if (scheme == "http" || scheme == "ws") port = 80;
    if (scheme == "https" || scheme == "wss") port = 443;
  }
  return !host.empty();
}

bool sameOrigin(const engine::Request& req, std::string_view origin) {
  std::string ohost, hhost;
  int oport = 0, hport = 0;
  std::string scheme;
  if (!originHostPort(origin, ohost, oport, &scheme)) return false;
  // This server speaks plain HTTP: a page of another scheme is another origin.
  if (scheme != "http") return false;
  std::string h = req.Header("Host");
  SplitHostPort(h, hhost, hport);
  if (hport == 0 && h.find(':') == std::string::npos) hport = 80;
  // Two unusable ports would compare equal as 0, hence the last condition.
  return text::ToLower(ohost) == text::ToLower(hhost) && oport == hport && oport != 0;
}

bool listed(const std::vector<std::string>& allowed, std::string_view origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = text::ToLower(std::string(host));
  // Lets "[::1]" and "::1" compare alike.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (const std::string& p : text::Split(h, ".")) {
    // Three digits at most keep stoi in range, and the digit test refuses names such as
    // "127.0.0.1.evil".
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
    if (std::stoi(p) > 255) return false;
    parts++;
  }
  return parts == 4;
}

bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

void SplitHostPort(std::string_view hostport, std::string& host, int& port) {
  port = 0;
  std::string_view portText;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      host.clear();
      return;
    }
    host = std::string(hostport.substr(1, end - 1));
    if (end + 1 < hostport.size() && hostport[end + 1] == ':') portText = hostport.substr(end + 2);
  } else {
    size_t colon = hostport.rfind(':');
    // A single colon separates host and port; several without brackets mean a bare IPv6 address,
    // so "::1" becomes the host whole, with port 0.
    if (colon != std::string_view::npos && hostport.find(':') == colon) {
      host = std::string(hostport.substr(0, colon));
      portText = hostport.substr(colon + 1);
    } else {
      host = std::string(hostport);
    }
  }
  // Five digits always fit an int. "99999" gets past this test but not the range test below, so
  // the port stays 0.
  if (!portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    int p = std::stoi(std::string(portText));
    if (p > 0 && p <= 65535) port = p;
  }
}

namespace {

bool hostAllowed(const AccessOptions& opts, std::string_view header) {
  std::string host;
  int port = 0;
  SplitHostPort(header, host, port);
  if (port == 0 && header.find(':') == std::string_view::npos) port = 80;
  bool ok = IsLoopbackHost(host) && port == opts.port;
  if (!ok && opts.server_mode && !IsLoopbackHost(opts.host)) {
    // A server reachable from the network (which requires login) accepts
    // the names it is reached by: any, when bound to every interface.
    ok = IsWildcardHost(opts.host) ||
         (text::ToLower(host) == text::ToLower(opts.host) && port == opts.port);
  }
  return ok;
}

// The authority of an absolute-form target ("http://host:port/path"), which
// names the host in place of the Host header; nullopt for the usual form.
std::optional<std::string_view> targetAuthority(std::string_view target) {
  size_t sep = target.find("://");
  // A leading slash marks the usual form, even if its query contains "://".
  if (sep == std::string_view::npos || target.starts_with("/")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  return rest.substr(0, end);
}

}  // namespace

engine::HandlerFunc HostCheck(AccessOptions opts) {
  return [opts](engine::Ctx& c) {
    const auto& req = c.Req();
    size_t hosts = 0;
    for (const auto& [k, v] : req.headers) hosts += text::ToLower(k) == "host" ? 1 : 0;
    // Two Host lines could be read differently by different code, so a repeat is refused even when
    // both values agree.
    if (hosts > 1) {
      Fail(c, 400, "invalid host header");
      c.Abort();
      return;
    }
    auto authority = targetAuthority(req.target);
    // An absolute-form target does not excuse a bad Host header: both have to name this server.
    if (!hostAllowed(opts, req.Header("Host")) || (authority && !hostAllowed(opts, *authority))) {
      Fail(c, 403, "invalid host header");
      c.Abort();
    }
  };
}

engine::HandlerFunc Cors(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](engine::Ctx& c) {
    std::string origin = c.Req().Header("Origin");
    // An unlisted origin gets no CORS headers but is not refused here; that is left to
    // OriginCheck.
    if (!origin.empty() && listed(allowed, origin)) {
      // The origin is echoed rather than "*" because browsers reject "*" for requests with
      // credentials; Vary keeps caches from reusing the reply for another origin.
      c.SetHeader("Access-Control-Allow-Origin", origin);
      c.SetHeader("Access-Control-Allow-Headers", "*");
      c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT");
      c.SetHeader("Access-Control-Expose-Headers",
                  "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                  "Content-Type");
      c.SetHeader("Access-Control-Allow-Credentials", "true");
      c.SetHeader("Vary", "Origin");
    }
    if (c.Req().method == "OPTIONS") {
      c.AbortWithStatus(204);
    }
  };
}

bool CheckOrigin(const engine::Request& req, const std::vector<std::string>& allowed_origins) {
  // A header that is present but empty does not count as absent and goes through the tests below.
  if (!req.HasHeader("Origin")) return true;
  std::string origin = req.Header("Origin");
  return listed(allowed_origins, origin) || sameOrigin(req, origin);
}

engine::HandlerFunc OriginCheck(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](engine::Ctx& c) {
    const auto& req = c.Req();
    if (!isStateChanging(req.method) && !isWebSocketUpgrade(req)) return;
    if (!CheckOrigin(req, allowed)) {
      Fail(c, 403, "origin not allowed");
      c.Abort();
    }
  };
}

engine::HandlerFunc MaxBodySize(uint64_t limit) {
  return [limit](engine::Ctx& c) {
    auto declared = c.Req().ContentLength();
    if (c.Req().declared_too_large || (declared && static_cast<uint64_t>(*declared) > limit)) {
      // Written out by hand because Fail would add a "data" field to the body.
      json body = {{"code", 1}, {"message", "request body too large"}};
      c.JSON(413, body);
      c.Abort();
      return;
    }
    auto& req = c.MutableReq();
    // Reached when no excessive length was declared. The body is cut to the limit and flagged, so
    // a handler has to look at body_too_large before treating it as complete.
    if (req.body.size() > limit) {
      req.body.resize(limit);
      req.body_too_large = true;
    }
  };
}

}  // namespace vantrel::server::api
