// The bot's identity: the QR-code login against the iLink service and the
// credentials file that lets later starts skip the scan.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "channels/weixin/sdk/protocol.h"
#include "common/time.h"

namespace vantrel::channels::weixin::sdk {

struct Credentials {
  std::string token;
  std::string base_url;
  std::string account_id;
  std::string user_id;
  std::string saved_at;  // RFC 3339, local time; omitted when empty
};

// weixin_credentials.json in the application folder.
std::string DefaultCredPath();
// "" and the configuration's default "channels/weixin/credentials.json" both
// mean DefaultCredPath(); any other path is used as given.
std::string ResolveCredPath(const std::string& path);

// No file gives nullopt and no error.
Result<std::optional<Credentials>> LoadCredentials(const std::string& path);
// Folder 0700, file 0600, replaced whole.
Status SaveCredentials(const Credentials& creds, const std::string& path);
Status ClearCredentials(const std::string& path);

struct LoginOptions {
  std::string base_url;  // "" means kDefaultBaseURL
  std::string cred_path;
  bool force = false;
  std::function<void(const std::string&)> on_qr_url;
  std::function<void()> on_scanned;
  std::function<void()> on_expired;
  // The pause between status polls; it ends early when the context is done.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(2);
  // The clock of savedAt; Time::Now (local time) when unset.
  std::function<Time()> now;
};

// Runs until the login is confirmed, a request fails or ctx ends. Without
// force a stored file is returned as it is, without asking the service.
Result<Credentials> Login(const Context& ctx, const Client& client, const LoginOptions& opts);

}  // namespace vantrel::channels::weixin::sdk
