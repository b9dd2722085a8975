// The updater bound to the desktop page (its about view checks for updates
// and starts the installation), the update notification with its two actions
// and the question dialog that follows a click on it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/updater/updater.h"
#include "platform/webview/webview.h"

namespace vantrel::desktop {

inline constexpr const char* kUpdateCategory = "UPDATE_AVAILABLE";
inline constexpr const char* kActionUpdateNow = "UPDATE_NOW";
inline constexpr const char* kActionRemindLater = "REMIND_LATER";

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_notes;
  std::string error;
};
// {"available":…,"currentVersion":…} with the three texts left out when empty.
std::string UpdateInfoJSON(const UpdateInfo& info);

class UpdaterService {
 public:
  // settings: those of the program's updater (feed, key, version); with
  // notifications false the program has no notification service.
  UpdaterService(platform::updater::Settings settings, bool notifications);
  ~UpdaterService();

  void SetApp(platform::webview::App* app);
  // Fails without an application, or when the updater cannot be made (no
  // key, a bad feed address).
  Status InitUpdater();
  UpdateInfo CheckForUpdate();
  // Starts the installation in the background; Ok at once.
  Status DownloadAndInstall();
  void ShowUpdateDialog();
  void SkipVersion(const std::string& version);
  std::string GetCurrentVersion() const;

  bool HasNotifications() const { return notifications_; }
  platform::webview::App* App() const;
  std::string NotifiedVersion() const;
  // Waits for a running installation (tests).
  void WaitInstall();

  // The methods the page can call, under "main.UpdaterService.<Method>".
  std::vector<platform::webview::Binding> Bindings();

 private:
  platform::updater::Settings settings_;
  bool notifications_;
  std::unique_ptr<platform::updater::Updater> updater_;
  std::atomic<platform::webview::App*> app_{nullptr};
  mutable std::mutex mu_;
  std::string notified_version_;
  std::mutex task_mu_;
  std::thread task_;
  std::atomic<bool> installing_{false};
};

// Registers the category and sends "update-available-<version>".
void SendUpdateNotification(platform::webview::App& app, const std::string& version);
// The handler a notification service starts with: log lines only.
platform::webview::NotificationHandler DefaultNotificationHandler();
// UPDATE_NOW installs, REMIND_LATER does nothing, a click on the notification
// runs fallback (bring the window forward, then the question dialog).
platform::webview::NotificationHandler HandleUpdateNotificationActions(
    UpdaterService& updater, std::function<void()> fallback);

}  // namespace vantrel::desktop
