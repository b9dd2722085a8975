// Filters that decide who may talk to the backend at all: the Host header
// (DNS rebinding), the Origin of state-changing requests and WebSocket
// upgrades, CORS for the allowed origins, and the body limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/engine.h"

namespace vantrel::server::api {

// The body limit of every request: 100 MiB.
inline constexpr uint64_t kMaxBodyBytes = 104857600;

// The origin under which the desktop shell serves its web UI.
inline constexpr const char* kDesktopShellOrigin = "vantrel://app";

struct AccessOptions {
  int port = 8215;
  // The configured listening host. Only in server mode does a host other than
  // loopback widen the Host headers that are accepted.
  std::string host = "127.0.0.1";
  bool server_mode = false;
  // Cross-origin callers that get CORS headers and may change state.
  std::vector<std::string> allowed_origins = {kDesktopShellOrigin};
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);
// True for "", "0.0.0.0" and "::" (every interface).
bool IsWildcardHost(std::string_view host);

// Splits "host:port" / "[v6]:port" / "host"; port 0 when absent or invalid.
void SplitHostPort(std::string_view hostport, std::string& host, int& port);

// 403 for a Host header that does not name this server (loopback with its port,
// or the configured host in server mode).
engine::HandlerFunc HostCheck(AccessOptions opts);
// CORS headers for allowed origins; OPTIONS is answered 204 for everyone.
engine::HandlerFunc Cors(std::vector<std::string> allowed_origins);
// 403 for a state-changing request or WebSocket upgrade whose Origin is
// present and neither allowed nor the backend's own.
engine::HandlerFunc OriginCheck(std::vector<std::string> allowed_origins);
// 413 {"code":1,"message":"request body too large"} for a declared length
// over the limit; a body without one that grew past it is marked cut off.
engine::HandlerFunc MaxBodySize(uint64_t limit);

// The WebSocket upgrader's origin test: no Origin, the backend's own origin
// (same host and port as the Host header) or an allowed origin.
bool CheckOrigin(const engine::Request& req, const std::vector<std::string>& allowed_origins);

}  // namespace vantrel::server::api
