/*
 * Assembles the HTTP engine in two stages: NewEngine sets up the filter chain, then build adds the
 * page routes if asked and the API routes. InitAPI and Init both end in build and differ in the
 * pages flag; their shorter overloads read the stored configuration at the time of the call. The
 * login setting is worked out once in build and passed on to both the chain and the pages.
 */
#include "server/router.h"

#include "server/api/auth.h"
#include "server/api/routes.h"
#include "server/handler/cli_setup.h"
#include "server/handler/config_api.h"
#include "server/handler/files.h"
#include "server/handler/memory.h"
#include "server/handler/openai_api.h"
#include "server/handler/sessions.h"
#include "server/handler/setup.h"
#include "server/handler/share.h"
#include "server/handler/skills_api.h"
#include "server/handler/stream.h"
#include "server/handler/templates.h"
#include "server/handler/toolbox.h"
#include "server/handler/wechat_qr.h"
#include "server/handler/wikis.h"

namespace vantrel::server {

std::shared_ptr<engine::Engine> NewEngine(bool login_enabled, const api::AccessOptions& access) {
  auto e = std::make_shared<engine::Engine>();
  e->Use(engine::Logger());
  e->Use(engine::Recovery());
  // Decided on the request head: a refused request's body is never read.
  e->UseHead(api::HostCheck(access));
  e->UseHead(api::Cors(access.allowed_origins));
  e->UseHead(api::OriginCheck(access.allowed_origins));
  // Ahead of the login filter, so size is judged first: a 200 MiB request without a token gets
  // 413, not 401.
  e->UseHead(api::MaxBodySize(api::kMaxBodyBytes));
  if (login_enabled) e->UseHead(api::Auth());
  return e;
}

// Takes no login flag, so the API table is the same with login on or off.
void RegisterAPIRoutes(engine::Engine& e) {
  {
    // Cheap answers that must come however busy the other routes are.
    auto quick = e.Group("");
    quick.Quick();
    quick.GET("/health", api::HealthHandler);
    quick.GET("/api/vantrel/version", api::VersionHandler);
  }
  handler::RegisterOpenAIRoutes(e);

  // The prefix applies to routes added through v, so "/login" is served as /api/vantrel/login. The
  // Register calls below get e itself and gain no prefix from here.
  auto v = e.Group("/api/vantrel");
  v.POST("/login", api::LoginHandler);
  v.POST("/shutdown", api::ShutdownHandler);
  v.POST("/restart", api::RestartHandler);
  handler::RegisterSetupRoutes(e);
  handler::RegisterCliSetupRoutes(e);

  handler::RegisterRoutes(e);
  handler::RegisterChatRoutes(e);
  handler::RegisterConfigRoutes(e);
  handler::RegisterMemoryRoutes(e);
  handler::RegisterSkillRoutes(e);
  handler::RegisterTemplateRoutes(e);
  handler::RegisterFileRoutes(e);
  handler::RegisterShareRoutes(e);
  handler::RegisterWikiRoutes(e);
  handler::RegisterWechatQRRoutes(e);
  handler::RegisterToolboxRoutes(e);
}

namespace {

Result<std::shared_ptr<engine::Engine>> build(const api::AccessOptions& access, bool pages,
                                              const config::Config& cfg) {
  // Two layers: a failed Result means the auth settings could not be judged and ends the build,
  // while a false value inside it is a normal "login off".
  auto enabled = api::AuthEnabledIn(cfg.Server.Auth);
  if (!enabled) return FailWrap("check auth config", enabled.error());
  auto e = NewEngine(*enabled, access);
  if (pages) api::RegisterPageRoutes(*e, *enabled);
  RegisterAPIRoutes(*e);
  return e;
}

}  // namespace

Result<std::shared_ptr<engine::Engine>> InitAPI(const api::AccessOptions& access) {
  return build(access, false, config::Get());
}

// HTTPService::Listen passes the record it has already checked, so the routes and its own address
// check rest on the same settings.
Result<std::shared_ptr<engine::Engine>> InitAPI(const api::AccessOptions& access,
                                                const config::Config& cfg) {
  return build(access, false, cfg);
}

Result<std::shared_ptr<engine::Engine>> Init(const api::AccessOptions& access) {
  return build(access, true, config::Get());
}

Result<std::shared_ptr<engine::Engine>> Init(const api::AccessOptions& access,
                                             const config::Config& cfg) {
  return build(access, true, cfg);
}

}  // namespace vantrel::server
