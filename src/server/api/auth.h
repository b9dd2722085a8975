// The login of the server mode: the switch, signed tokens, the password check
// with its throttle, the login route and the login filter.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "server/engine/engine.h"

namespace vantrel::server::api {

// A model whose key is empty or this text has no usable key.
inline constexpr const char* kSampleAPIKey = "sk-your-api-key-placeholder";

// Tokens live 7 days.
inline constexpr std::chrono::seconds kTokenLifetime{604800};

// false while login is off; an error when it is on without a secret or
// without both user name and password.
Result<bool> AuthEnabled();
Result<bool> AuthEnabledIn(const config::ServerAuth& auth);

// hex(payload) "." hex(HMAC-SHA256(payload, key)); payload is
// username "|" expiry (RFC 3339, local offset, whole seconds).
std::string GenerateToken(std::string_view username);
std::string GenerateTokenWith(std::string_view username, std::string_view key, const Time& now);
// A token is refused once expired, and also when its expiry lies more than
// the lifetime ahead: no valid key ever signed one like that.
bool ValidateToken(std::string_view token);
bool ValidateTokenWith(std::string_view token, std::string_view key, const Time& now);
// The key that signs tokens: derived from the secret, the user name and the
// stored password, so a change of any of them ends every earlier token.
// Empty when the secret is empty (nothing is then signed).
std::string TokenKey(const config::ServerAuth& auth);

// No configured model has a usable API key yet.
bool IsSetupRequired();
bool IsSetupRequiredFor(const config::Config& cfg);

// Byte comparison whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A stored password starting with "$2b$" is a bcrypt hash; anything else is
// the plain password.
bool IsPasswordHash(std::string_view stored);
bool VerifyPassword(std::string_view stored, std::string_view given);
Result<std::string> HashPassword(std::string_view password);

// Repeated login failures lock out both the client address and the user name
// that was tried, so guesses spread over many addresses are stopped too. An
// attempt is reserved before its password check: parallel attempts never run
// more checks than the limit leaves.
class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginThrottle(
      int max_failures = 5, std::chrono::seconds lockout = std::chrono::seconds(60),
      Clock clock = [] { return std::chrono::steady_clock::now(); }, size_t max_entries = 100000);
  // 0: the attempt is reserved and must end in Failure or Success with the
  // same ip and user. Otherwise the seconds to wait (at least 1), and nothing
  // is reserved.
  int64_t Reserve(const std::string& ip, std::string_view user);
  void Failure(const std::string& ip, std::string_view user);
  // Forgets the failures of the address and the user name.
  void Success(const std::string& ip, std::string_view user);
  void Reset();

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    std::chrono::steady_clock::time_point locked_until{};
  };
  void finishLocked(const std::string& key, bool ok, std::chrono::steady_clock::time_point now);

  int max_failures_;
  std::chrono::seconds lockout_;
  Clock clock_;
  size_t max_entries_;
  bool full_logged_ = false;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The throttle the login route uses.
LoginThrottle& GlobalLoginThrottle();

// How many password checks the login route has run since the start.
uint64_t LoginPasswordChecks();

// POST /api/vantrel/login.
void LoginHandler(engine::Ctx& c);

// The login filter (installed only while login is on).
engine::HandlerFunc Auth();

// Answers with the embedded login page (500 "login page not found" when the
// build lacks it).
void ServeLoginPage(engine::Ctx& c);

}  // namespace vantrel::server::api
