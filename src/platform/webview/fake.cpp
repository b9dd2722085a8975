/*
 * Stands in for the windowing shell in tests by storing each request in a list that the test reads
 * back. Calls from the program append under the object's mutex, and the getters return copies
 * taken under the same mutex, so a test can read while other threads record. In the other
 * direction the test plays the user or the page: it sets the save answer, answers notifications
 * and makes page calls. Code supplied from outside is called with the mutex free.
 */
#include "platform/webview/fake.h"

namespace vantrel::platform::webview {

void FakeWindow::Present() {
  std::lock_guard lock(mu_);
  ++presented_;
}

void FakeWindow::RunScript(const std::string& script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(script);
}

int FakeWindow::Presented() const {
  std::lock_guard lock(mu_);
  return presented_;
}

std::vector<std::string> FakeWindow::Scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}

// The list and the caller share one window, so scripts run through the returned pointer can be
// seen through Windows().
Result<std::shared_ptr<Window>> FakeApp::NewWindow(const WindowOptions& options) {
  auto w = std::make_shared<FakeWindow>(options);
  std::lock_guard lock(mu_);
  windows_.push_back(w);
  return std::shared_ptr<Window>(w);
}

void FakeApp::Emit(const std::string& event, const std::string& json) {
  std::lock_guard lock(mu_);
  events_.push_back({event, json});
}

// The question is only stored; nothing here answers it.
void FakeApp::ShowQuestion(QuestionDialog dialog) {
  std::lock_guard lock(mu_);
  questions_.push_back(std::move(dialog));
}

Result<std::string> FakeApp::SaveFileDialog(const SaveDialogOptions& options) {
  // The answer is copied out under the lock and called after it is released. The mutex is not
  // recursive, so an answer that called, say, Windows() would otherwise deadlock.
  std::function<Result<std::string>(const SaveDialogOptions&)> answer;
  {
    std::lock_guard lock(mu_);
    save_dialogs_.push_back(options);
    answer = save_answer_;
  }
  if (!answer) return Fail("dialog cancelled");
  return answer(options);
}

void FakeApp::OpenExternal(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
}

Status FakeApp::RegisterNotificationCategory(const NotificationCategory& category) {
  std::lock_guard lock(mu_);
  // A refused request is not recorded, so Categories() and Notifications() list only those that
  // succeeded.
  if (!notification_failure_.empty()) return Fail(notification_failure_);
  categories_.push_back(category);
  return Ok();
}

Status FakeApp::SendNotification(const Notification& notification) {
  std::lock_guard lock(mu_);
  if (!notification_failure_.empty()) return Fail(notification_failure_);
  notifications_.push_back(notification);
  return Ok();
}

void FakeApp::SetNotificationHandler(NotificationHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

Status FakeApp::Run() {
  std::unique_lock lock(mu_);
  // The condition also covers a Quit that came before Run: quit_ is already true and the wait
  // returns at once. Nothing sets it back, so a later Run returns immediately too.
  cv_.wait(lock, [this] { return quit_; });
  return Ok();
}

void FakeApp::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

// Takes no lock, so a bound method is free to call Emit or other members of this object while it
// runs.
Result<std::string> FakeApp::CallFromPage(const std::string& uri, uint32_t id,
                                          const std::string& args_json) {
  if (!IsAppURI(uri)) return Fail(fmt::format("page {} may not call bound methods", uri));
  return DispatchCall(options_.bindings, id, args_json);
}

// The handler is copied first so that it may send another notification or replace itself without
// deadlocking. With no handler set, the response is dropped.
void FakeApp::Respond(const NotificationResponse& response) {
  NotificationHandler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  if (h) h(response);
}

void FakeApp::SetSaveAnswer(std::function<Result<std::string>(const SaveDialogOptions&)> answer) {
  std::lock_guard lock(mu_);
  save_answer_ = std::move(answer);
}

// An empty message makes notifications succeed again.
void FakeApp::FailNotifications(std::string message) {
  std::lock_guard lock(mu_);
  notification_failure_ = std::move(message);
}

// Each getter returns a copy, so the caller's list does not change as more is recorded. The type
// must not contain a comma outside parentheses, such as a two-argument map, because the macro
// would split it.
#define VANTREL_FAKE_GETTER(type, name, field) \
  type FakeApp::name() const {                 \
    std::lock_guard lock(mu_);                 \
    return field;                              \
  }
// Only the pointers are copied here; the windows themselves stay shared and keep recording.
VANTREL_FAKE_GETTER(std::vector<std::shared_ptr<FakeWindow>>, Windows, windows_)
VANTREL_FAKE_GETTER(std::vector<FakeEvent>, Events, events_)
VANTREL_FAKE_GETTER(std::vector<QuestionDialog>, Questions, questions_)
VANTREL_FAKE_GETTER(std::vector<SaveDialogOptions>, SaveDialogs, save_dialogs_)
VANTREL_FAKE_GETTER(std::vector<Notification>, Notifications, notifications_)
VANTREL_FAKE_GETTER(std::vector<NotificationCategory>, Categories, categories_)
VANTREL_FAKE_GETTER(std::vector<std::string>, OpenedExternally, opened_)
#undef VANTREL_FAKE_GETTER

}  // namespace vantrel::platform::webview
