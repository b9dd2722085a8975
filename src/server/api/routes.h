// The host routes: health, version, shutdown and restart, and the pages of
// the server mode.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::api {

// GET /health: {"code":0,"message":"success","data":{"status":"ok"}}.
void HealthHandler(engine::Ctx& c);
// GET /api/vantrel/version.
void VersionHandler(engine::Ctx& c);
// POST /api/vantrel/shutdown and /restart: answer first, end 200 ms later.
void ShutdownHandler(engine::Ctx& c);
void RestartHandler(engine::Ctx& c);

// The page routes of the server mode, in their order: /static/*filepath,
// /logo-hq.png, /login (only with login on), /, /chat, /p/:linkId.
void RegisterPageRoutes(engine::Engine& e, bool login_enabled);

}  // namespace vantrel::server::api
