/*
 * Connects the updater library with the desktop page, the native dialog and the notifications.
 * SetApp has to come before InitUpdater, and without InitUpdater a check only reports an error. A
 * check that finds a release may raise a notification and records its version, which the dialog
 * later reads. Page, dialog and notification all install through DownloadAndInstall, which runs
 * the work on one background thread. The recorded version is guarded by mu_, the thread handle by
 * task_mu_.
 */
#include "desktop/updater_service.h"

#include <nlohmann/json.hpp>

#include "desktop/stderr_log.h"
#include "version/version.h"

namespace vantrel::desktop {

namespace wv = platform::webview;

// The two fields every answer has are always written; the optional ones are left out when empty,
// so the page can test for their presence.
std::string UpdateInfoJSON(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["available"] = info.available;
  j["currentVersion"] = info.current_version;
  if (!info.latest_version.empty()) j["latestVersion"] = info.latest_version;
  if (!info.release_notes.empty()) j["releaseNotes"] = info.release_notes;
  if (!info.error.empty()) j["error"] = info.error;
  return j.dump();
}

UpdaterService::UpdaterService(platform::updater::Settings settings, bool notifications)
    : settings_(std::move(settings)), notifications_(notifications) {
  // Filled in before InitUpdater hands the settings on, so the updater compares against the same
  // version the page is shown.
  if (settings_.current_version.empty()) settings_.current_version = version::Get().Version;
}

// The install thread uses this object, and destroying a std::thread that is still joinable ends
// the program, so destruction waits for it.
UpdaterService::~UpdaterService() { WaitInstall(); }

void UpdaterService::SetApp(wv::App* app) { app_ = app; }

wv::App* UpdaterService::App() const { return app_.load(); }

Status UpdaterService::InitUpdater() {
  if (!app_) return Fail("the desktop shell's updater is unavailable: no application");
  // A second call is refused because replacing updater_ would destroy the object an install thread
  // may be using.
  if (updater_) return Fail("the updater is initialised already");
  auto u = platform::updater::Updater::New(settings_);
  if (!u) return tl::unexpected(u.error());
  updater_ = std::move(*u);
  return Ok();
}

std::string UpdaterService::GetCurrentVersion() const { return settings_.current_version; }

std::string UpdaterService::NotifiedVersion() const {
  std::lock_guard lock(mu_);
  return notified_version_;
}

// Failures travel in info.error with available left false; current_version is set on every path.
UpdateInfo UpdaterService::CheckForUpdate() {
  UpdateInfo info;
  info.current_version = settings_.current_version;
  if (!updater_) {
    info.error = "更新服务未初始化";
    return info;
  }
  Logf("[Updater] 开始检查更新，当前版本: {}", info.current_version);
  auto r = updater_->Check(Context::Background());
  if (!r) {
    Logf("[Updater] 检查更新出错: {}", r.error().Message());
    info.error = r.error().Message();
    return info;
  }
  // Two levels: the outer result failed if the check did, while an empty inner value means there
  // is no newer release.
  if (!*r) {
    Logf("[Updater] 已是最新版本");
    return info;
  }
  const auto& release = **r;
  Logf("[Updater] 发现新版本: {}", release.version);
  // Read once, so the null test and the later use see the same pointer.
  wv::App* app = app_;
  if (notifications_ && app) {
    bool notify = false;
    {
      // Compare and set happen under one lock, so two checks that both find 1.3.0 send one
      // notification, while a later 1.4.0 sends another. The sending itself waits until the lock
      // is released.
      std::lock_guard lock(mu_);
      if (notified_version_ != release.version) {
        notified_version_ = release.version;
        notify = true;
      }
    }
    if (notify) SendUpdateNotification(*app, release.version);
  }
  info.available = true;
  info.latest_version = release.version;
  info.release_notes = release.notes;
  return info;
}

// Ok does not mean that an installation finished or even began: it is also the answer without an
// updater or while one is running. A failure inside the thread is only logged.
Status UpdaterService::DownloadAndInstall() {
  if (!updater_) return Ok();
  Logf("[Updater] 打开更新窗口并开始下载...");
  std::lock_guard lock(task_mu_);
  if (installing_) return Ok();  // one installation at a time
  // A finished thread stays joinable until joined, and assigning over a joinable std::thread ends
  // the program. The flag is cleared as the thread's last step, so this join is short.
  if (task_.joinable()) task_.join();
  // Set before the thread exists; set inside it, a second call could slip in first and block in
  // the join above.
  installing_ = true;
  task_ = std::thread([this] {
    if (auto st = updater_->CheckAndInstall(Context::Background()); !st) {
      Logf("[Updater] 更新流程失败: {}", st.error().Message());
    }
    // Cleared without taking task_mu_: WaitInstall holds that lock while it joins, so locking here
    // would deadlock.
    installing_ = false;
  });
  return Ok();
}

void UpdaterService::WaitInstall() {
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

// Needs a version recorded by CheckForUpdate, which happens only with notifications on and an
// application set; otherwise no dialog appears.
void UpdaterService::ShowUpdateDialog() {
  wv::App* app = app_;
  if (!app) return;
  std::string version = NotifiedVersion();
  if (version.empty()) return;
  wv::QuestionDialog d;
  d.title = "发现新版本";
  d.message = fmt::format("Molvane v{} 已可用，是否立即更新？", version);
  wv::DialogButton now;
  now.label = "立即更新";
  now.is_default = true;
  // Runs when the user presses the button, after this method may have returned, so the service
  // must outlive the dialog.
  now.action = [this] {
    if (auto st = DownloadAndInstall(); !st) {
      Logf("[Updater] 打开更新窗口失败: {}", st.error().Message());
    }
  };
  wv::DialogButton later;
  later.label = "稍后提醒";
  later.is_cancel = true;
  d.buttons = {now, later};
  app->ShowQuestion(std::move(d));
}

void UpdaterService::SkipVersion(const std::string& version) {
  if (!updater_) return;
  updater_->SkipVersion(version);
  Logf("[Updater] 用户跳过版本: {}", version);
}

// Each handler takes the call's arguments as JSON text and answers with JSON text; "null" stands
// for a method without a value.
std::vector<wv::Binding> UpdaterService::Bindings() {
  auto name = [](const char* m) { return wv::BindingName("UpdaterService", m); };
  return {
      {name("CheckForUpdate"),
       [this](const std::string&) -> Result<std::string> {
         return UpdateInfoJSON(CheckForUpdate());
       }},
      {name("DownloadAndInstall"),
       [this](const std::string&) -> Result<std::string> {
         TRY(DownloadAndInstall());
         return std::string("null");
       }},
      {name("GetCurrentVersion"),
       [this](const std::string&) -> Result<std::string> {
         // Goes through the JSON library to get the quotes and escapes: 1.3.0 becomes "1.3.0" with
         // its quotes.
         return nlohmann::json(GetCurrentVersion()).dump();
       }},
      // The application is the shell's own; a page cannot hand one over.
      {name("SetApp"), nullptr},
      {name("SkipVersion"),
       [this](const std::string& args) -> Result<std::string> {
         std::string version;
         try {
           auto j = nlohmann::json::parse(args);
           // The arguments come as an array, so ["1.3.0"] yields 1.3.0; further elements are
           // ignored.
           if (j.is_array() && !j.empty() && j[0].is_string()) version = j[0].get<std::string>();
         } catch (const std::exception&) {
           return Fail("SkipVersion: the arguments are not JSON");
         }
         SkipVersion(version);
         return std::string("null");
       }},
  };
}

void SendUpdateNotification(wv::App& app, const std::string& version) {
  wv::NotificationCategory category;
  category.id = kUpdateCategory;
  category.actions = {{kActionUpdateNow, "立即更新", false},
                      {kActionRemindLater, "稍后提醒", false}};
  category.has_reply_field = false;
  // A failed registration is logged and the notification is still attempted.
  if (auto st = app.RegisterNotificationCategory(category); !st) {
    Logf("[Notification] 注册通知分类失败: {}", st.error().Message());
  }
  wv::Notification n;
  n.id = "update-available-" + version;
  n.title = "🚀 Molvane有新版本可用";
  n.body = "v" + version + " 已就绪，可在应用内「关于系统」中更新";
  // The same id as the category registered above, which ties the two action buttons to this
  // notification.
  n.category_id = kUpdateCategory;
  if (auto st = app.SendNotification(n); !st) {
    Logf("[Notification] 发送更新通知失败: {}", st.error().Message());
  }
}

wv::NotificationHandler DefaultNotificationHandler() {
  return [](const wv::NotificationResponse& r) {
    if (!r.error.empty()) {
      Logf("[Notification] 通知响应出错: {}", r.error);
      return;
    }
    Logf("[Notification] 用户响应通知: id={}, actionID={}", r.notification_id, r.action_id);
  };
}

wv::NotificationHandler HandleUpdateNotificationActions(UpdaterService& updater,
                                                        std::function<void()> fallback) {
  // Holds the updater by reference, so the updater must live as long as the handler; the fallback
  // is moved in and owned by it.
  return [&updater, fallback = std::move(fallback)](const wv::NotificationResponse& r) {
    if (!r.error.empty()) {
      Logf("[Notification] 通知响应出错: {}", r.error);
      return;
    }
    if (r.action_id == kActionUpdateNow) {
      Logf("[Notification] 用户选择立即更新");
      if (auto st = updater.DownloadAndInstall(); !st) {
        Logf("[Updater] 下载安装失败: {}", st.error().Message());
      }
      return;
    }
    if (r.action_id == kActionRemindLater) {
      Logf("[Notification] 用户选择稍后提醒");
      return;
    }
    // Reached for any action other than the two buttons; the fallback may be empty, and calling an
    // empty std::function would throw.
    Logf("[Notification] 用户点击通知: id={}, actionID={}", r.notification_id, r.action_id);
    if (fallback) fallback();
  };
}

}  // namespace vantrel::desktop
