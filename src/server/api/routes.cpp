#include "server/api/routes.h"

#include "lifecycle/lifecycle.h"
#include "server/api/response.h"
#include "server/assets/assets.h"
#include "version/version.h"

namespace vantrel::server::api {

void HealthHandler(engine::Ctx& c) { OK(c, json{{"status", "ok"}}); }

void VersionHandler(engine::Ctx& c) {
  ojson data;
  version::to_json(data, version::Get());
  OK(c, data);
}

void ShutdownHandler(engine::Ctx& c) {
  if (!lifecycle::IsShutdownAvailable()) return Fail(c, 500, "shutdown not available");
  OK(c, json{{"message", "server is shutting down"}});
  lifecycle::TriggerShutdown();
}

void RestartHandler(engine::Ctx& c) {
  if (!lifecycle::IsShutdownAvailable()) return Fail(c, 500, "restart not available");
  OK(c, json{{"message", "server is restarting"}});
  lifecycle::TriggerRestart();
}

namespace {

engine::HandlerFunc page(const char* name, const char* content_type, const char* missing) {
  return [=](engine::Ctx& c) {
    const engine::EmbeddedFile* f = assets::Web().Open(name);
    if (f == nullptr) {
      c.String(404, "text/plain; charset=utf-8", missing);
      return;
    }
    c.Data(200, content_type, std::string(f->data.begin(), f->data.end()));
  };
}

}  // namespace

void RegisterPageRoutes(engine::Engine& e, bool login_enabled) {
  const engine::EmbeddedFS* fs = &assets::Web();
  e.GET("/static/*filepath", engine::StaticFS(fs));
  e.HEAD("/static/*filepath", engine::StaticFS(fs));
  e.GET("/logo-hq.png", page("logo-hq.png", "image/png", "Image not found"));
  if (login_enabled) {
    e.GET("/login", page("login.html", "text/html; charset=utf-8", "Page not found"));
  }
  auto index = page("index.html", "text/html; charset=utf-8", "Page not found");
  e.GET("/", index);
  e.GET("/chat", index);
  e.GET("/p/:linkId", page("preview.html", "text/html; charset=utf-8", "Page not found"));
}

}  // namespace vantrel::server::api
