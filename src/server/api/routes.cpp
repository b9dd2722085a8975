/*
 * Answers the host requests and hangs the browser pages on an engine. The handlers build their
 * JSON replies through OK and Fail; shutdown and restart write the reply before they trigger the
 * lifecycle. Page routes serve embedded files, either one fixed file through page() or a folder
 * through StaticFS. Both keep pointers to the file systems, so these must outlive the routes.
 */
#include "server/api/routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "server/api/response.h"
#include "server/assets/assets.h"
#include "version/version.h"

namespace vantrel::server::api {

void HealthHandler(engine::Ctx& c) {
  // The same answer every time: made once, sent from the one copy.
  static const auto kBody = [] {
    ojson j;
    to_json(j, Response{0, "success", ojson{{"status", "ok"}}});
    return std::make_shared<const std::string>(ToJSON(j));
  }();
  c.SharedData(200, "application/json; charset=utf-8", kBody);
}

void VersionHandler(engine::Ctx& c) {
  ojson data;
  version::to_json(data, version::Get());
  OK(c, data);
}

void ShutdownHandler(engine::Ctx& c) {
  // Asked before anything is sent, so the success reply goes out only when a shutdown can be
  // triggered.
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

// The handler keeps the address of fs and the bare char pointers, so callers pass string literals
// and long-lived file systems. The file is looked up on each request: a missing one gives a 404
// with the given text, not an error at registration.
engine::HandlerFunc page(const engine::EmbeddedFS& fs, const char* name, const char* content_type,
                         const char* missing) {
  return [fs = &fs, name, content_type, missing](engine::Ctx& c) {
    const engine::EmbeddedFile* f = fs->Open(name);
    if (f == nullptr) {
      c.String(404, "text/plain; charset=utf-8", missing);
      return;
    }
    c.Data(200, content_type, std::string(f->data.begin(), f->data.end()));
  };
}

// The application's files under one folder ("js/"), named without it: the
// page at "/" loads them by paths relative to itself ("js/main.js").
struct AppFolder {
  AppFolder(const char* route, std::string_view folder) : route(route) {
    for (const auto& f : assets::App().Files()) {
      // Under "js/" the file "js/main.js" is stored as "main.js", the part that the route's
      // *filepath stands for.
      if (f.name.starts_with(folder)) files.push_back({f.name.substr(folder.size()), f.data});
    }
    fs = engine::EmbeddedFS(files);
  }
  const char* route;
  std::vector<engine::EmbeddedFile> files;
  engine::EmbeddedFS fs;
};

}  // namespace

void RegisterPageRoutes(engine::Engine& e, bool login_enabled) {
  const engine::EmbeddedFS* fs = &assets::Web();
  e.GET("/static/*filepath", engine::StaticFS(fs));
  e.HEAD("/static/*filepath", engine::StaticFS(fs));
  e.GET("/logo-hq.png", page(*fs, "logo-hq.png", "image/png", "Image not found"));
  if (login_enabled) {
    e.GET("/login", page(*fs, "login.html", "text/html; charset=utf-8", "Page not found"));
  }
  // The chat page is the application the desktop window shows. Never freed:
  // the routes of every engine point into it.
  static const AppFolder* const kFolders = new const AppFolder[3]{
      {"/js/*filepath", "js/"}, {"/css/*filepath", "css/"}, {"/vendor/*filepath", "vendor/"}};
  // The pointers go to members inside the heap array, which is never moved or resized.
  for (int i = 0; i < 3; ++i) {
    e.GET(kFolders[i].route, engine::StaticFS(&kFolders[i].fs));
    e.HEAD(kFolders[i].route, engine::StaticFS(&kFolders[i].fs));
  }
  auto index = page(assets::App(), "index.html", "text/html; charset=utf-8", "Page not found");
  e.GET("/", index);
  e.GET("/chat", index);
  e.GET("/p/:linkId", page(*fs, "preview.html", "text/html; charset=utf-8", "Page not found"));
}

}  // namespace vantrel::server::api
