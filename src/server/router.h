// The backend's request handler: the middleware chain in front of every route
// and the table of routes, in registration order.
#pragma once

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "server/api/access.h"
#include "server/engine/engine.h"

namespace vantrel::server {

// The engine of the API-only mode (the desktop program): health and API routes.
// The login is on when cfg says so (the stored configuration when not given).
Result<std::shared_ptr<engine::Engine>> InitAPI(const api::AccessOptions& access);
Result<std::shared_ptr<engine::Engine>> InitAPI(const api::AccessOptions& access,
                                                const config::Config& cfg);
// The same plus the pages of the browser UI (server mode).
Result<std::shared_ptr<engine::Engine>> Init(const api::AccessOptions& access);
Result<std::shared_ptr<engine::Engine>> Init(const api::AccessOptions& access,
                                             const config::Config& cfg);

// A fresh engine with the chain: request log, recovery, and on the request
// head (before any body is read) Host check, CORS, Origin check, body limit,
// and the login filter when login is on.
std::shared_ptr<engine::Engine> NewEngine(bool login_enabled, const api::AccessOptions& access);
void RegisterAPIRoutes(engine::Engine& e);

}  // namespace vantrel::server
