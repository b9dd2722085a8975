// The desktop program's start-up steps: its environment, the backend's fixed
// local address, the wait until the backend answers, and the page that shows
// why it did not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace vantrel::desktop {

inline constexpr const char* kBackendBase = "http://127.0.0.1:8215";
inline constexpr int kBackendPort = 8215;

// Sets the start-up variables every child process inherits.
void SetupDesktopEnv();

// Stores the server section as the desktop runs its backend: the address it
// listens on (127.0.0.1:8215, or the one of --addr), no login, the token key
// kept; no other section is written.
Status ApplyDesktopServerSettings(const std::string& host = "127.0.0.1", int port = kBackendPort);

// The backend's one result, written once when it ends.
class BackendResult {
 public:
  void Put(Status st);
  std::optional<Status> TryTake();
  std::optional<Status> WaitFor(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// Waits until the backend answers base + "/health" with 200. A 200 counts
// only once bound is set (our backend holds the port); a result from the
// backend ends the wait with the reason it stopped.
Status WaitForBackend(const std::string& base, std::chrono::milliseconds longest,
                      BackendResult& result, const std::atomic<bool>& bound);

// The error page as a data URL.
std::string StartupErrorURL(const std::string& message);
// Go-style path-segment escaping, as the data URL needs it.
std::string EscapePathSegment(const std::string& s);

}  // namespace vantrel::desktop
