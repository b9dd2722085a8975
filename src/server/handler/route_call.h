// For the routes' tests: one request through the engine as a client on the
// default address sends it, without a socket.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/engine/engine.h"

namespace vantrel::server::handler {

using RouteCallHeaders = std::vector<std::pair<std::string, std::string>>;

// `headers` come after the client's own (Host, Content-Type).
inline engine::Engine::Reply RouteCallRaw(const engine::Engine& e, std::string method,
                                          std::string target, std::string body = "",
                                          const RouteCallHeaders& headers = {}) {
  engine::Request r;
  r.method = std::move(method);
  r.target = target;
  engine::SplitTarget(target, r.path, r.raw_query);
  r.body = std::move(body);
  r.headers = {{"Host", "127.0.0.1:8215"}, {"Content-Type", "application/json"}};
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  return e.Do(std::move(r));
}

// The reply's JSON (an empty object when it is none) with "_status" added.
inline json RouteCall(const engine::Engine& e, std::string method, std::string target,
                      std::string body = "", const RouteCallHeaders& headers = {}) {
  auto reply = RouteCallRaw(e, std::move(method), std::move(target), std::move(body), headers);
  auto j = ParseJSON(reply.body);
  json out = j ? *j : json::object();
  out["_status"] = reply.status;
  return out;
}

}  // namespace vantrel::server::handler
