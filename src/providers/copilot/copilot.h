// The Copilot provider: chat models of a GitHub Copilot subscription. Every
// request carries a short-lived Copilot token, got from the GitHub API for
// the user's GitHub token and refreshed before it expires, and the editor's
// identity and request-tracking headers. Both tokens live in
// device/copilot_token.json under the application directory, written by a
// login outside this program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/model.h"
#include "platform/http/client.h"
#include "providers/config.h"
#include "providers/copilot/initiator.h"

namespace vantrel::providers::copilot {

inline constexpr const char* kNotLoggedIn = "未登录 GitHub Copilot，请运行 'vantrel login copilot'";

struct Token {
  std::string GitHubToken;   // "github_token"; a token set without it is invalid
  std::string CopilotToken;  // "copilot_token"
  int64_t ExpiresAt = 0;     // "expires_at", Unix seconds

  // A minute early, so no request leaves with a token about to lapse.
  bool IsExpired(int64_t now_unix) const { return now_unix >= ExpiresAt - 60; }
  bool IsExpired() const;
};

class TokenManager {
 public:
  // The current Copilot token, exchanged for a new one when it is about to
  // expire. Tasks that find it expired together cause one exchange.
  Result<std::string> GetToken(const Context& ctx);
  // For a login flow: makes the token current and saves it.
  Status SetToken(Token token);
  bool HasToken() const;
  // After the service refused `carried`: marks the token expired, unless a
  // refresh has already replaced it.
  void ExpireIfCurrent(const std::string& carried);

 private:
  friend std::shared_ptr<TokenManager> NewTokenManager();
  mutable std::shared_mutex mu_;
  std::optional<Token> token_;
};

// Loads the token file; without a valid one the manager holds no token.
std::shared_ptr<TokenManager> NewTokenManager();
// The process-wide manager, made on first use.
std::shared_ptr<TokenManager> GetTokenManager();

// The Copilot API base (chat at /chat/completions, models at /models).
std::string BaseURL();
// A client whose every request carries the Copilot token and headers, with a
// repeat after a refused token; the shared proxy rule and 600 s limit apply.
platform::http::Client NewHTTPClient();

// The registry's factory (kind copilot): needs a token; the configured key,
// base URL, timeout and extra headers are not used.
Result<std::shared_ptr<platform::agentkit::ToolChatModel>> New(const Context& ctx,
                                                               const Config& cfg);
// The models offered in the editor's picker.
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const Config& cfg);

// Tests: forget the process-wide manager and device id (the application
// directory changes between tests).
void ResetForTest();

namespace detail {
std::string DetectInitiator(const std::string& body);
bool DetectVision(const std::string& body);
std::string DeviceID();
}  // namespace detail

}  // namespace vantrel::providers::copilot
