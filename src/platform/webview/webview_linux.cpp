// The Linux form: GTK 3 windows holding WebKitGTK views. Every GTK and WebKit
// call runs on the thread that made the App (the UI thread); other threads
// hand their work over through Dispatch. The heavy headers stay in this file.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "platform/webview/webview.h"

// After our own headers: Xlib defines macros (Status, None, Bool) that would
// rewrite them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#endif

namespace vantrel::platform::webview {

namespace {

// Page calls running at once; more are refused rather than piling up threads.
constexpr int kMaxCallsInFlight = 64;

struct Core;

// The widgets of one window. Signal closures and queued jobs hold it weakly and must test both
// lock() and the pointer they use, because onWindowDestroy nulls the pointers while a LinuxWindow
// may still own the state.
struct WindowState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The address after makeWindow resolved it; onDecidePolicy reads it to tell whether the window
  // was opened on a data URL.
  std::string initial_uri;
};

// State shared by the app object, its windows, queued jobs and call threads. Those that outlive
// the call that made them hold a shared_ptr, so the Core stays valid for them after the LinuxApp
// is gone.
struct Core : std::enable_shared_from_this<Core> {
  AppOptions options;
  std::thread::id ui_thread;
  std::string bridge;
  // Guards categories, sent and handler, which are used from the UI thread and from callers'
  // threads.
  std::mutex mu;
  std::vector<std::shared_ptr<WindowState>> windows;  // UI thread only
  // Null when app_id is empty or not a valid id, and again once the LinuxApp is destroyed.
  GApplication* gapp = nullptr;
  bool notifications_ok = false;
  std::map<std::string, NotificationCategory> categories;
  std::map<std::string, Notification> sent;
  NotificationHandler handler;
  std::atomic<bool> running{false};
  // Set when Run returns or the app is destroyed; from then on onUI gives up instead of waiting
  // for a loop that no longer serves its queue.
  std::atomic<bool> ended{false};
  // Page calls that hold a thread now, checked against kMaxCallsInFlight.
  std::atomic<int> calls{0};

  bool onUIThread() const { return std::this_thread::get_id() == ui_thread; }
};

// The one Core of the process: the scheme handler and GLib callbacks find it here.
std::shared_ptr<Core>& theCore() {
  static std::shared_ptr<Core> core;
  return core;
}

// Runs one queued job inside a GLib callback. The catch keeps a std::exception from unwinding
// through GLib's C frames.
gboolean runDispatched(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::Printf("[webview] dispatched function failed: {}", e.what());
  }
  // dispatch allocated the function and registered no destroy notifier, so it is freed here, after
  // its single run.
  delete fn;
  return G_SOURCE_REMOVE;
}

// Queues fn for the main loop; g_idle_add_full may be called from other threads. Default priority
// puts the job level with ordinary events, where the usual idle priority would let redraws go
// first. Nothing runs until a main loop turns, but the nested loop of a modal dialog counts as
// one.
void dispatch(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runDispatched, new std::function<void()>(std::move(fn)),
                  nullptr);
}

// Runs fn on the UI thread and waits for it; at once when already there.
template <typename T>
T onUI(Core& core, std::function<T()> fn, T when_ended) {
  // Queueing and then waiting on the UI thread would block the very loop that has to run the job.
  if (core.onUIThread()) return fn();
  if (core.ended) return when_ended;
  // Shared with the queued job, so that a job that runs after the caller gave up still has a live
  // promise to fill.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  dispatch([fn = std::move(fn), promise] { promise->set_value(fn()); });
  // The wait is cut into 200 ms slices so that ended is noticed even if the job is never reached.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (core.ended) return when_ended;
  }
  return future.get();
}

void evaluate(WebKitWebView* view, const std::string& script) {
  // The null world name selects the page's default script world, where the bridge was injected.
  // With no callback, the script's result and errors are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- the vantrel://app scheme -------------------------------------------------

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  auto core = theCore();
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  std::optional<Asset> asset;
  if (core && IsAppURI(uri) && core->options.assets) asset = core->options.assets(path);
  if (!asset) {
    // Static because the memory stream borrows the bytes instead of copying them; the minus one
    // leaves out the closing NUL, so 9 bytes are sent.
    static const char kNotFound[] = "not found";
    GInputStream* stream =
        g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    return;
  }
  // The bytes are the program's own, alive for the whole process.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The request keeps its own references, so ours are released here.
  g_object_unref(resp);
  g_object_unref(stream);
}

// --- page calls -----------------------------------------------------------------

void settle(const std::weak_ptr<WindowState>& weak, int64_t seq, bool ok,
            const std::string& value_json) {
  // Called from call threads as well as the UI thread, so the work is queued; by the time it runs
  // the window may have closed, which the weak pointer and the null view reveal.
  dispatch([weak, seq, ok, value_json] {
    auto w = weak.lock();
    if (!w || !w->view) return;
    // Tested again because the view may have moved to another page while the method ran.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !IsAppURI(uri)) return;
    // value_json is pasted into the script as a literal, so it must be valid JSON and not empty.
    // For seq 3 and value true the script ends in _settle(3, true, true).
    evaluate(w->view,
             fmt::format("window.vantrelBridge && window.vantrelBridge._settle({}, {}, {});", seq,
                         ok ? "true" : "false", value_json));
  });
}

// Receives what the bridge's post() sends: checks the sender, unpacks the message, and gives the
// method a thread of its own whose outcome returns to the page through settle.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto core = theCore();
  auto* holder = static_cast<std::weak_ptr<WindowState>*>(data);
  auto w = holder->lock();
  if (!core || !w || !w->view) return;
  // Only the app's own pages reach the services.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !IsAppURI(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge posts JSON text, so other value types are ignored.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);

  int64_t seq = 0;
  uint32_t method = 0;
  std::string args = "[]";
  try {
    auto j = nlohmann::json::parse(message);
    seq = j.at("seq").get<int64_t>();
    method = j.at("method").get<uint32_t>();
    if (j.contains("args")) args = j["args"].dump();
  } catch (const std::exception&) {
    // Without a readable seq there is no promise to settle, so a malformed message is dropped
    // without an answer.
    return;
  }
  std::weak_ptr<WindowState> weak = w;
  // fetch_add returns the count before this call: the 64th concurrent call sees 63 and runs, the
  // 65th sees 64, takes its own count back and is rejected at once.
  if (core->calls.fetch_add(1) >= kMaxCallsInFlight) {
    core->calls.fetch_sub(1);
    settle(weak, seq, false, nlohmann::json("too many calls in flight").dump());
    return;
  }
  // The services block (downloads, dialogs): never on the UI thread.
  std::thread([core, weak, seq, method, args] {
    Result<std::string> r = Fail("call failed");
    // An exception that escaped a std::thread would end the process, so it becomes a rejection
    // instead.
    try {
      r = DispatchCall(core->options.bindings, method, args);
    } catch (const std::exception& e) {
      r = Fail(e.what());
    }
    if (r) {
      // An empty result would leave a hole in the argument list of the _settle script, so it is
      // sent as null.
      settle(weak, seq, true, r->empty() ? "null" : *r);
    } else {
      // The dump turns the message into a quoted, escaped string literal.
      settle(weak, seq, false, nlohmann::json(r.error().Message()).dump());
    }
    core->calls.fetch_sub(1);
  }).detach();
}

// Anything but the app's own pages (and the window's first address) opens in
// the system's browser, so no foreign page ever holds the bridge.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // FALSE hands the decision back to WebKit; response decisions are not filtered here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* holder = static_cast<std::weak_ptr<WindowState>*>(data);
  auto w = holder->lock();
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  // A window opened on a data URL (the start-up error page) has no bridge.
  bool data_window = w && w->initial_uri.rfind("data:", 0) == 0 && uri.rfind("data:", 0) == 0;
  bool own = IsAppURI(uri) || uri == "about:blank" || data_window;
  // The app's own pages load in place. A request for a new window is not let through even for
  // them: it falls to the ignore below.
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A script-driven navigation to a foreign page is just cancelled. The browser opens only for a
  // clicked link or a new-window request, and only for http and https, so a mailto: link does
  // nothing.
  bool user_link =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user_link && (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0)) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      log::Printf("[webview] open {} in the browser: {}", uri, err ? err->message : "failed");
      if (err) g_error_free(err);
    }
  }
  // TRUE tells WebKit the decision has been made, which ignore() did above.
  return TRUE;
}

// GLib calls this when a signal closure is destroyed. Each connection therefore needs its own
// heap-allocated weak_ptr; sharing one would free it twice.
void freeHolder(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

// --- windows ------------------------------------------------------------------------

class LinuxWindow : public Window {
 public:
  // A handle that can be used from other threads: it never touches widgets itself but queues jobs,
  // and title_ does not change after construction.
  LinuxWindow(std::shared_ptr<Core> core, std::shared_ptr<WindowState> state, std::string title)
      : core_(std::move(core)), state_(std::move(state)), title_(std::move(title)) {}

  void Present() override {
    std::weak_ptr<WindowState> weak = state_;
    dispatch([weak] {
      auto w = weak.lock();
      if (!w || !w->window) return;
      GtkWindow* win = GTK_WINDOW(w->window);
      gtk_window_deiconify(win);
      // Window managers may refuse focus to a request without a real timestamp. On X11 the
      // server's time is fetched; elsewhere, or before the window has a GdkWindow,
      // GDK_CURRENT_TIME stays.
      guint32 stamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      if (gdk && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
#endif
      gtk_window_present_with_time(win, stamp);
    });
  }

  void RunScript(const std::string& script) override {
    std::weak_ptr<WindowState> weak = state_;
    // Unlike settle and Emit, this does not test the page's address, so the script runs in
    // whatever the view shows.
    dispatch([weak, script] {
      auto w = weak.lock();
      if (w && w->view) evaluate(w->view, script);
    });
  }

  std::string Title() const override { return title_; }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<WindowState> state_;
  std::string title_;
};

void onWindowDestroy(GtkWidget*, gpointer data) {
  auto core = theCore();
  auto* holder = static_cast<std::weak_ptr<WindowState>*>(data);
  auto w = holder->lock();
  if (!core || !w) return;
  // Cleared first, so that jobs still queued for this window see null instead of a dead widget.
  w->window = nullptr;
  w->view = nullptr;
  auto& list = core->windows;
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
  // Ends the gtk_main that Run is blocked in.
  if (list.empty() && core->options.quit_on_last_window_closed) gtk_main_quit();
}

// Builds and shows one window; must run on the UI thread. Scripts, message handler and signals are
// in place before the load starts, so the first page already has the bridge.
std::shared_ptr<WindowState> makeWindow(Core& core, const WindowOptions& o) {
  auto state = std::make_shared<WindowState>();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge comes first, so page_script can use window.vantrelBridge at once.
  std::string script = core.bridge;
  if (!o.page_script.empty()) {
    // The page's own start-up script, on the app's pages only.
    script += "if (location.protocol === 'vantrel:' && location.host === 'app') {\n" +
              o.page_script + "\n}\n";
  }
  // Injected in the top frame only. The null lists mean no filter by address, which is why both
  // script parts test protocol and host themselves.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // This name makes window.webkit.messageHandlers.vantrel exist for the bridge's post(), and the
  // signal detail on the next line must match it.
  webkit_user_content_manager_register_script_message_handler(ucm, "vantrel");
  g_signal_connect_data(ucm, "script-message-received::vantrel", G_CALLBACK(onScriptMessage),
                        new std::weak_ptr<WindowState>(state), freeHolder, GConnectFlags(0));

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, o.devtools);
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(onDecidePolicy),
                        new std::weak_ptr<WindowState>(state), freeHolder, GConnectFlags(0));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), o.width > 0 ? o.width : 1024,
                              o.height > 0 ? o.height : 768);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect_data(win, "destroy", G_CALLBACK(onWindowDestroy),
                        new std::weak_ptr<WindowState>(state), freeHolder, GConnectFlags(0));
  state->window = win;
  state->view = WEBKIT_WEB_VIEW(view);
  std::string uri = o.url;
  if (uri.empty() || uri.front() == '/') uri = std::string(kAppOrigin) + (uri.empty() ? "/" : uri);
  // Set before the load, because onDecidePolicy compares against it when the navigation is
  // decided.
  state->initial_uri = uri;
  webkit_web_view_load_uri(state->view, uri.c_str());
  gtk_widget_show_all(win);
  core.windows.push_back(state);
  return state;
}

// --- notifications ------------------------------------------------------------------

void onNotificationAction(GSimpleAction*, GVariant* parameter, gpointer) {
  // Handles clicks on the notification body and on its buttons; both arrive as a pair of
  // notification id and action id, the latter empty for the body.
  auto core = theCore();
  if (!core || !parameter) return;
  const char* id = nullptr;
  const char* action = nullptr;
  // The & forms lend pointers into parameter, so the strings are copied into r below.
  g_variant_get(parameter, "(&s&s)", &id, &action);
  NotificationResponse r;
  r.notification_id = id ? id : "";
  r.action_id = action ? action : "";
  NotificationHandler handler;
  {
    std::lock_guard lock(core->mu);
    // For an id no longer in sent, the response still goes out, with just the two ids filled.
    if (auto it = core->sent.find(r.notification_id); it != core->sent.end()) {
      r.category_id = it->second.category_id;
      r.title = it->second.title;
      r.subtitle = it->second.subtitle;
      r.body = it->second.body;
    }
    // Copied so that it can be called after the lock is released; a handler that calls
    // SendNotification would otherwise lock mu twice and hang.
    handler = core->handler;
  }
  if (handler) handler(r);
}

void setUpNotifications(Core& core) {
  // Leaving here keeps notifications_ok false, so SendNotification reports an error while the rest
  // of the app works.
  if (core.options.app_id.empty() || !g_application_id_is_valid(core.options.app_id.c_str())) {
    return;
  }
  core.gapp = g_application_new(core.options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GSimpleAction* action = g_simple_action_new("vantrel-notification", G_VARIANT_TYPE("(ss)"));
  g_signal_connect(action, "activate", G_CALLBACK(onNotificationAction), nullptr);
  // Actions in the application's map are addressed with the prefix "app.", hence
  // "app.vantrel-notification" in SendNotification.
  g_action_map_add_action(G_ACTION_MAP(core.gapp), G_ACTION(action));
  g_object_unref(action);
  GError* err = nullptr;
  if (!g_application_register(core.gapp, nullptr, &err)) {
    log::Printf("[webview] notifications unavailable: {}", err ? err->message : "register failed");
    if (err) g_error_free(err);
    return;
  }
  // Another process of the same id on this bus owns the name: its
  // notifications are its own.
  core.notifications_ok = !g_application_get_is_remote(core.gapp);
}

// --- the app --------------------------------------------------------------------------

class LinuxApp : public App {
 public:
  explicit LinuxApp(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LinuxApp() override {
    // Releases threads waiting in onUI; each notices at its next 200 ms check.
    core_->ended = true;
    if (core_->gapp) g_object_unref(core_->gapp);
    core_->gapp = nullptr;
  }

  Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) override {
    auto core = core_;
    // On the UI thread the window is made directly, even before Run. Another thread blocks until
    // the loop gets to the job, and null comes back if the app ends first.
    auto state = onUI<std::shared_ptr<WindowState>>(
        *core, [core, options] { return makeWindow(*core, options); }, nullptr);
    if (!state) return Fail("the application has ended");
    return std::shared_ptr<Window>(std::make_shared<LinuxWindow>(core, state, options.title));
  }

  void Emit(const std::string& event, const std::string& json) override {
    auto core = core_;
    // The event name is encoded here, but json is pasted in unchanged and must already be valid.
    // Emit("tick", "") runs _emit("tick", null).
    std::string script = fmt::format("window.vantrelBridge && window.vantrelBridge._emit({}, {});",
                                     nlohmann::json(event).dump(), json.empty() ? "null" : json);
    // The window list belongs to the UI thread, so it is walked in a queued job.
    dispatch([core, script] {
      for (const auto& w : core->windows) {
        if (!w->view) continue;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (uri && IsAppURI(uri)) evaluate(w->view, script);
      }
    });
  }

  void ShowQuestion(QuestionDialog dialog) override {
    auto core = core_;
    dispatch([core, dialog = std::move(dialog)] {
      GtkWindow* parent = nullptr;
      if (!core->windows.empty() && core->windows.front()->window) {
        parent = GTK_WINDOW(core->windows.front()->window);
      }
      // The message goes through "%s" because GTK treats this argument as a printf format; a
      // percent sign in the text is then shown as it is.
      GtkWidget* d =
          gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
      int cancel = -1;
      for (size_t i = 0; i < dialog.buttons.size(); ++i) {
        // The response id is the button's index. GTK's own responses are negative, so the two
        // cannot collide.
        gtk_dialog_add_button(GTK_DIALOG(d), dialog.buttons[i].label.c_str(), static_cast<int>(i));
        if (dialog.buttons[i].is_default) gtk_dialog_set_default_response(GTK_DIALOG(d), int(i));
        if (dialog.buttons[i].is_cancel) cancel = static_cast<int>(i);
      }
      int response = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      // Closing the dialog counts as the cancel button; with none marked, -1 fails the range test
      // and no action runs.
      if (response == GTK_RESPONSE_DELETE_EVENT) response = cancel;
      if (response >= 0 && static_cast<size_t>(response) < dialog.buttons.size()) {
        if (auto& act = dialog.buttons[static_cast<size_t>(response)].action) {
          // On its own thread, so the action may block or call SaveFileDialog, which refuses the
          // UI thread.
          std::thread([act] { act(); }).detach();
        }
      }
    });
  }

  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override {
    auto core = core_;
    if (core->onUIThread()) return Fail("the save dialog cannot be opened on the UI thread");
    using Answer = std::pair<bool, std::string>;  // chosen?, path
    // The calling thread waits here for as long as the dialog is open, while gtk_dialog_run keeps
    // events flowing on the UI thread.
    Answer a = onUI<Answer>(
        *core,
        [core, options]() -> Answer {
          GtkWindow* parent = nullptr;
          if (!core->windows.empty() && core->windows.front()->window) {
            parent = GTK_WINDOW(core->windows.front()->window);
          }
          GtkWidget* d = gtk_file_chooser_dialog_new(
              "保存文件", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消", GTK_RESPONSE_CANCEL, "保存",
              GTK_RESPONSE_ACCEPT, nullptr);
          GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
          gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
          gtk_file_chooser_set_create_folders(fc, options.can_create_directories);
          if (!options.suggested_name.empty()) {
            gtk_file_chooser_set_current_name(fc, options.suggested_name.c_str());
          }
          Answer out{false, ""};
          if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            char* f = gtk_file_chooser_get_filename(fc);
            if (f) out = {true, f};
            g_free(f);
          }
          gtk_widget_destroy(d);
          return out;
        },
        Answer{false, ""});
    // Reached both when the user cancels and when the app ends during the wait.
    if (!a.first) return Fail("save dialog cancelled");
    return a.second;
  }

  void OpenExternal(const std::string& url) override {
    dispatch([url] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        log::Printf("[webview] open {}: {}", url, err ? err->message : "failed");
        if (err) g_error_free(err);
      }
    });
  }

  Status RegisterNotificationCategory(const NotificationCategory& category) override {
    std::lock_guard lock(core_->mu);
    // Looked up when a notification is built, so a category must be registered before the
    // notifications that use it; the same id again replaces the earlier entry.
    core_->categories[category.id] = category;
    return Ok();
  }

  Status SendNotification(const Notification& n) override {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->notifications_ok) return Fail("notifications are unavailable");
      // Recorded before the job is queued, so a click finds the title and body to send back.
      core_->sent[n.id] = n;
      // Bounded: only the newest few can still be answered.
      if (core_->sent.size() > 64) core_->sent.erase(core_->sent.begin());
    }
    auto core = core_;
    dispatch([core, n] {
      GNotification* g = g_notification_new(n.title.c_str());
      // GNotification has no subtitle, so it becomes the first line of the body.
      std::string body = n.subtitle.empty() ? n.body : n.subtitle + "\n" + n.body;
      g_notification_set_body(g, body.c_str());
      g_notification_set_default_action_and_target(g, "app.vantrel-notification", "(ss)",
                                                   n.id.c_str(), "");
      std::vector<NotificationAction> actions;
      {
        std::lock_guard lock(core->mu);
        if (auto it = core->categories.find(n.category_id); it != core->categories.end()) {
          // Copied under the lock, so that no GLib call is made while mu is held.
          actions = it->second.actions;
        }
      }
      for (const auto& a : actions) {
        g_notification_add_button_with_target(g, a.title.c_str(), "app.vantrel-notification",
                                              "(ss)", n.id.c_str(), a.id.c_str());
      }
      // Sending an id that is still shown replaces that notification. gapp is null if the app was
      // destroyed before this job ran.
      if (core->gapp) g_application_send_notification(core->gapp, n.id.c_str(), g);
      g_object_unref(g);
    });
    // Ok means accepted and queued, not that the system displayed it.
    return Ok();
  }

  void SetNotificationHandler(NotificationHandler handler) override {
    std::lock_guard lock(core_->mu);
    core_->handler = std::move(handler);
  }

  void Dispatch(std::function<void()> fn) override { dispatch(std::move(fn)); }

  Status Run() override {
    if (!core_->onUIThread()) return Fail("Run must be called on the thread that made the app");
    core_->running = true;
    // Skipped if a Quit job has already run; a Quit still in the queue is carried out once this
    // loop starts.
    if (!quit_requested_) gtk_main();
    core_->running = false;
    // No loop serves the queue after this, so threads blocked in onUI must stop waiting.
    core_->ended = true;
    return Ok();
  }

  void Quit() override {
    dispatch([this] {
      quit_requested_ = true;
      // gtk_main_quit needs a running main loop, so the level is checked first; the flag covers
      // the other case.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  std::shared_ptr<Core> core_;
  std::atomic<bool> quit_requested_{false};
};

}  // namespace

Result<std::unique_ptr<App>> NewApp(AppOptions options) {
  // theCore() is set once and not cleared, so a process gets one app even after that app is
  // destroyed.
  if (theCore()) return Fail("the application exists already");
  // Comes before theCore() is filled, so a failure here leaves a later attempt possible.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display");
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  // Whichever thread calls NewApp becomes the UI thread and must also call Run.
  core->ui_thread = std::this_thread::get_id();
  core->bridge = BridgeScript(core->options.bindings);
  // Must precede the registrations below, whose callbacks find their state through theCore().
  theCore() = core;

  // makeWindow names no context for its views, so they use this default one and the scheme
  // registered on it.
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Lets WebKit treat the app's pages as a secure origin, which some web features require; the
  // next call lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  setUpNotifications(*core);
  return std::unique_ptr<App>(std::make_unique<LinuxApp>(core));
}

}  // namespace vantrel::platform::webview
