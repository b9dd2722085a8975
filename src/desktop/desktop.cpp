#include "desktop/desktop.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/appdir.h"
#include "common/json.h"
#include "config/config.h"
#include "desktop/download_service.h"
#include "desktop/helper_guard.h"
#include "desktop/startup.h"
#include "desktop/stderr_log.h"
#include "desktop/updater_service.h"
#include "lifecycle/instance_lock.h"
#include "lifecycle/lifecycle.h"
#include "platform/webview/single_instance.h"
#include "server/assets/assets.h"
#include "server/command_line.h"
#include "server/serve.h"
#include "version/version.h"

#ifndef VANTREL_UPDATE_FEED_URL
#define VANTREL_UPDATE_FEED_URL ""
#endif
#ifndef VANTREL_UPDATE_PUBLIC_KEY
#define VANTREL_UPDATE_PUBLIC_KEY ""
#endif

namespace vantrel::desktop {

namespace wv = platform::webview;

namespace {

std::string contentType(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  } static const kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

// A build without frontend/ still opens a window, one that says so.
const unsigned char kNoFrontend[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Molvane</title></head>"
    "<body style=\"font-family:sans-serif;padding:40px;background:#f4f6fb;color:#1d2939\">"
    "<h1 style=\"color:#3056d3\">Molvane</h1>"
    "<p>This build carries no desktop page (frontend/).</p></body></html>";

}  // namespace

std::optional<wv::Asset> FrontendAsset(std::string_view path) {
  std::string_view name = path.empty() ? "index.html" : path;
  if (auto q = name.find_first_of("?#"); q != std::string_view::npos) name = name.substr(0, q);
  if (name.empty() || name.back() == '/') name = "index.html";
  for (const auto& f : server::assets::App().Files()) {
    if (f.name == name) return wv::Asset{contentType(name), f.data};
  }
  if (name == "index.html") {
    return wv::Asset{contentType(name),
                     std::span<const unsigned char>(kNoFrontend, sizeof kNoFrontend - 1)};
  }
  return std::nullopt;
}

int RunDesktop(const std::vector<std::string>& args, const DesktopOptions& options) {
  // --addr HOST:PORT moves the backend off 127.0.0.1:8215 (a second
  // program beside another one, each with its own VANTREL_APP_DIR).
  server::AddrOverride addr{"127.0.0.1", kBackendPort};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--addr" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with("--addr=")) {
      value = args[i].substr(7);
    } else {
      continue;
    }
    auto parsed = server::ParseAddr(value);
    if (!parsed || parsed->host.empty() || parsed->port <= 0) {
      std::fprintf(stderr, "invalid --addr %s: want HOST:PORT with a port from 1 to 65535\n",
                   value.c_str());
      return 2;
    }
    addr = *parsed;
  }
  const std::string host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
  const std::string base = fmt::format("http://{}:{}", host, addr.port);
  // Before any thread: the guard is a fork of this process.
  StartHelperGuard();
  SetupDesktopEnv();

  // The second launch hands over before anything else is touched.
  std::mutex window_mu;
  std::shared_ptr<wv::Window> main_window;
  auto present = [&window_mu, &main_window] {
    std::lock_guard lock(window_mu);
    if (main_window) main_window->Present();
  };
  auto instance = wv::SingleInstance::Acquire(
      AppDir(), kUniqueID, [&present](const wv::SecondLaunch&) { present(); }, args);
  if (!instance) {
    Logf("[desktop] single-instance lock: {}", instance.error().Message());
    return 1;
  }
  if (!*instance) return 0;

  // The backend starts at once, beside the shell's own start: this process
  // holds the instance lock, and the window waits for the backend anyway.
  BackendResult result;
  std::atomic<bool> bound{false}, quitting{false}, backend_done{false};
  // The running app, for the backend's end to close: a signal (SIGTERM,
  // SIGINT, SIGHUP reach the backend's lifecycle) or the shutdown route ends
  // the whole program, never leaving a window that talks to nothing.
  std::mutex app_mu;
  wv::App* running_app = nullptr;
  bool backend_stopped = false;
  std::thread backend([&] {
    for (;;) {
      (void)config::Init();  // an unusable database shows when the backend starts
      Status st = ApplyDesktopServerSettings(addr.host, addr.port);
      if (st) {
        server::ServeOptions so;
        so.on_bound = [&bound] { bound = true; };
        so.restart_in_place = true;
        st = server::RunServe(addr, so);
      }
      // A restart request runs the backend again here; the window stays.
      if (st && lifecycle::RestartPending() && !quitting) {
        Logf("[desktop] restarting the local service in place");
        continue;
      }
      if (!st) Logf("[desktop] local service ended: {}", st.error().Message());
      bool orderly = static_cast<bool>(st);
      result.Put(std::move(st));
      // A failed start keeps the program up: its window says why.
      if (orderly && !quitting) {
        std::lock_guard lock(app_mu);
        backend_stopped = true;
        if (running_app != nullptr) running_app->Quit();
      }
      break;
    }
    backend_done = true;
  });

  platform::updater::Settings us;
  us.current_version = version::Get().Version;
  us.feed_url = VANTREL_UPDATE_FEED_URL;
  us.public_key = VANTREL_UPDATE_PUBLIC_KEY;
  us.before_restart = [inst = instance->get()] {
    inst->Release();
    lifecycle::UnlockAppDir();
  };
  UpdaterService updater(us, true);
  DownloadService downloads;

  wv::AppOptions ao;
  ao.app_id = kUniqueID;
  ao.name = kAppName;
  ao.description = kAppDescription;
  ao.bindings = updater.Bindings();
  for (auto& b : downloads.Bindings()) ao.bindings.push_back(std::move(b));
  ao.assets = FrontendAsset;
  ao.quit_on_last_window_closed = true;
  auto stop_backend = [&] {
    quitting = true;
    lifecycle::TriggerShutdown();
    for (int i = 0; i < 150 && !backend_done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!backend_done) {
      Logf("[desktop] the local service did not stop in time");
      return false;
    }
    backend.join();
    return true;
  };
  auto app = wv::NewApp(std::move(ao));
  if (!app) {
    Logf("[desktop] {}", app.error().Message());
    // Only once it has bound can it be told to stop.
    (void)WaitForBackend(base, std::chrono::seconds(30), result, bound);
    if (!stop_backend()) ::_exit(1);
    return 1;
  }
  {
    std::lock_guard lock(app_mu);
    running_app = app->get();
    if (backend_stopped) running_app->Quit();
  }
  (*app)->SetNotificationHandler(DefaultNotificationHandler());
  updater.SetApp(app->get());
  downloads.SetApp(app->get());
  if (auto st = updater.InitUpdater(); !st) Logf("[Updater] 初始化失败: {}", st.error().Message());
  if (updater.HasNotifications()) {
    (*app)->SetNotificationHandler(HandleUpdateNotificationActions(updater, [&] {
      present();
      updater.ShowUpdateDialog();
    }));
  }

  Status ready = WaitForBackend(base, std::chrono::seconds(30), result, bound);
  if (!ready) {
    Logf("[desktop] Molvane启动失败: {}", ready.error().Message());
    wv::WindowOptions wo;
    wo.title = "Molvane启动失败";
    wo.width = 620;
    wo.height = 280;
    wo.url = StartupErrorURL(ready.error().Message());
    if (auto w = (*app)->NewWindow(wo); !w) Logf("[desktop] {}", w.error().Message());
  } else {
    wv::WindowOptions wo;
    wo.title = kAppName;
    wo.width = 1280;
    wo.height = 800;
    wo.url = "/";
    wo.page_script = "window.IS_DESKTOP = true; window.VANTREL_API_BASE = " + json(base).dump() + ";";
    if (!options.extra_page_script.empty()) wo.page_script += "\n" + options.extra_page_script;
    wo.devtools = false;
    auto w = (*app)->NewWindow(wo);
    if (!w) {
      Logf("[desktop] {}", w.error().Message());
    } else {
      std::lock_guard lock(window_mu);
      main_window = *w;
    }
  }

  std::thread check([&] {
    for (int i = 0; i < 30 && !quitting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!quitting) (void)updater.CheckForUpdate();
  });

  Status run = (*app)->Run();
  // The last window closed (or the backend ended): the backend ends with
  // the program.
  {
    std::lock_guard lock(app_mu);
    quitting = true;
    running_app = nullptr;
  }
  check.join();
  if (!stop_backend()) {
    std::fflush(nullptr);
    ::_exit(run ? 0 : 1);
  }
  if (!run) {
    Logf("[desktop] {}", run.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace vantrel::desktop
