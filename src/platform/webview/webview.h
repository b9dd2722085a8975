// A small desktop shell: an application loop with windows over web pages
// served from memory, services bound to those pages, events, dialogs,
// notifications with actions and a single-instance guard. One interface; the
// Linux form runs on GTK 3 + WebKitGTK, the fake form records what it is asked
// to do so the services above it can be tested without a display.
//
// Page side (injected into every page of the app's own origin):
//   window.vantrelBridge.call(name, ...args) -> Promise of the result
//   window.vantrelBridge.on(event, fn) -> function that removes fn
// where name is a bound method's numeric id, "main.<Type>.<Method>" or the bare
// method name when only one service has it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::webview {

// The scheme and host of the pages the app serves itself: vantrel://app/...
inline constexpr const char* kScheme = "vantrel";
inline constexpr const char* kHost = "app";
inline constexpr const char* kAppOrigin = "vantrel://app";

// The 32-bit FNV-1a hash of text: the id a bound method is called by.
uint32_t FNV1a(std::string_view text);
// "main.<type>.<method>".
std::string BindingName(std::string_view type, std::string_view method);

// A bound method: arguments as a JSON array text, result as JSON text. An
// error rejects the page's promise with its message.
using Method = std::function<Result<std::string>(const std::string& args_json)>;

struct Binding {
  std::string name;  // "main.<Type>.<Method>"
  Method method;
};

// A file served at vantrel://app/<path>.
struct Asset {
  std::string content_type;
  std::span<const unsigned char> data;
};
// nullopt: 404. The path has no leading "/"; "" asks for the index.
using AssetHandler = std::function<std::optional<Asset>(std::string_view path)>;

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  // "/..." for the app's own pages; any other text is loaded as it is (a data URL).
  std::string url;
  // Run at the start of every page of the app's origin, after the bridge.
  std::string page_script;
  bool devtools = false;
};

class Window {
 public:
  virtual ~Window() = default;
  // Shows the window, un-minimised, in front, with the focus.
  virtual void Present() = 0;
  // Runs script in the window's current page (tests and the shell itself).
  virtual void RunScript(const std::string& script) = 0;
  virtual std::string Title() const = 0;
};

struct DialogButton {
  std::string label;
  bool is_default = false;
  bool is_cancel = false;
  std::function<void()> action;  // may be empty
};

struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<DialogButton> buttons;
};

struct SaveDialogOptions {
  std::string suggested_name;
  bool can_create_directories = true;
};

struct NotificationAction {
  std::string id;
  std::string title;
  bool destructive = false;
};

struct NotificationCategory {
  std::string id;
  std::vector<NotificationAction> actions;
  bool has_reply_field = false;
};

struct Notification {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string category_id;
};

struct NotificationResponse {
  std::string notification_id;
  std::string action_id;  // "" or the default action for a click on the body
  std::string category_id;
  std::string title;
  std::string subtitle;
  std::string body;
  std::string user_text;
  std::string error;  // not empty when the response is an error
};
using NotificationHandler = std::function<void(const NotificationResponse&)>;

struct AppOptions {
  // Reverse-DNS id, for the system's notifications.
  std::string app_id;
  std::string name;
  std::string description;
  std::vector<Binding> bindings;
  AssetHandler assets;
  bool quit_on_last_window_closed = true;
};

class App {
 public:
  virtual ~App() = default;

  // Safe from any thread; the window is shown when the loop runs.
  virtual Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) = 0;
  // Sends a named event with a JSON value to every page of the app's origin.
  virtual void Emit(const std::string& event, const std::string& json) = 0;
  // Shown from the UI thread; returns at once.
  virtual void ShowQuestion(QuestionDialog dialog) = 0;
  // Blocks until the user chose: the path, "" or an error whose text
  // contains "cancelled". Must not be called on the UI thread.
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
  // Opens url in the system's browser.
  virtual void OpenExternal(const std::string& url) = 0;

  virtual Status RegisterNotificationCategory(const NotificationCategory& category) = 0;
  virtual Status SendNotification(const Notification& notification) = 0;
  // Replaces the previous handler.
  virtual void SetNotificationHandler(NotificationHandler handler) = 0;

  // Runs fn on the UI thread, soon.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Blocks until Quit or the last window closed.
  virtual Status Run() = 0;
  virtual void Quit() = 0;
};

// The platform's form. Fails without a display.
Result<std::unique_ptr<App>> NewApp(AppOptions options);

// JSON text of the page-side bridge for these bindings (the id table and
// window.vantrelBridge); the native forms inject it into every app page.
std::string BridgeScript(const std::vector<Binding>& bindings);

// The outcome of one page call, shared by the forms: finds the binding by id
// and runs it. The message carries {"method": <id>, "args": [...]}.
Result<std::string> DispatchCall(const std::vector<Binding>& bindings, uint32_t id,
                                 const std::string& args_json);

// Whether a page at uri may reach the bound services: the app's own origin only.
bool IsAppURI(std::string_view uri);

}  // namespace vantrel::platform::webview
