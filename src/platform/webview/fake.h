// The fake form of the shell: no display, every request recorded, page calls
// made by the test. Thread-safe; Dispatch runs its function at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/webview/webview.h"

namespace vantrel::platform::webview {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}
  void Present() override;
  void RunScript(const std::string& script) override;
  std::string Title() const override { return options_.title; }

  const WindowOptions& Options() const { return options_; }
  int Presented() const;
  std::vector<std::string> Scripts() const;

 private:
  WindowOptions options_;
  mutable std::mutex mu_;
  int presented_ = 0;
  std::vector<std::string> scripts_;
};

struct FakeEvent {
  std::string name;
  std::string json;
};

class FakeApp : public App {
 public:
  explicit FakeApp(AppOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options) override;
  void Emit(const std::string& event, const std::string& json) override;
  void ShowQuestion(QuestionDialog dialog) override;
  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override;
  void OpenExternal(const std::string& url) override;
  Status RegisterNotificationCategory(const NotificationCategory& category) override;
  Status SendNotification(const Notification& notification) override;
  void SetNotificationHandler(NotificationHandler handler) override;
  void Dispatch(std::function<void()> fn) override { fn(); }
  Status Run() override;
  void Quit() override;

  // A page at uri calls the method with this id: refused outside the app's
  // origin, as the real forms do.
  Result<std::string> CallFromPage(const std::string& uri, uint32_t id,
                                   const std::string& args_json);
  // The user answers a notification.
  void Respond(const NotificationResponse& response);

  // What the save dialog answers; by default "cancelled".
  void SetSaveAnswer(std::function<Result<std::string>(const SaveDialogOptions&)> answer);
  // Notification failures to report.
  void FailNotifications(std::string message);

  const AppOptions& Options() const { return options_; }
  std::vector<std::shared_ptr<FakeWindow>> Windows() const;
  std::vector<FakeEvent> Events() const;
  std::vector<QuestionDialog> Questions() const;
  std::vector<SaveDialogOptions> SaveDialogs() const;
  std::vector<Notification> Notifications() const;
  std::vector<NotificationCategory> Categories() const;
  std::vector<std::string> OpenedExternally() const;

 private:
  AppOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<FakeEvent> events_;
  std::vector<QuestionDialog> questions_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::vector<Notification> notifications_;
  std::vector<NotificationCategory> categories_;
  std::vector<std::string> opened_;
  std::function<Result<std::string>(const SaveDialogOptions&)> save_answer_;
  std::string notification_failure_;
  NotificationHandler handler_;
};

}  // namespace vantrel::platform::webview
