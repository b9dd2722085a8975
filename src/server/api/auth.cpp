/*
 * Checks a login, issues a signed expiring token for it, and filters requests by that token.
 * LoginHandler reserves an attempt with the shared throttle, compares name and password, settles
 * the reservation, replaces a plain stored password by its hash and answers with a token. The
 * filter from Auth lets exempt paths pass and asks ValidateToken about the rest. Signing and
 * validating both derive their key from the current configuration, so no session table exists.
 * Each Reserve that returns 0 must be followed by one Failure or Success, or its in-flight count
 * stays raised.
 */
#include "server/api/auth.h"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "log/log.h"
#include "platform/dl/openssl.h"
#include "server/api/response.h"
#include "server/assets/assets.h"

namespace vantrel::server::api {

namespace {

std::string toHex(const unsigned char* data, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// Undoes toHex, and takes uppercase digits too. An odd length or a foreign character gives
// nullopt; "4a" becomes 4 * 16 + 10 = 74, the byte 'J'.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string hmacHex(std::string_view secret, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return toHex(mac, len);
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// substr clamps to the text's end, so a text shorter than the prefix compares unequal instead of
// reading past it.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// There are three outcomes: off, on, and on but incomplete, which is an error. Callers have to
// test the Result before the bool inside it.
Result<bool> AuthEnabledIn(const config::ServerAuth& auth) {
  if (!auth.Enabled) return false;
  if (auth.Secret.empty()) return vantrel::Fail("启用登录认证时 [server.auth] secret 不能为空");
  if (auth.Username.empty() || auth.Password.empty()) {
    return vantrel::Fail("启用登录认证时 [server.auth] username 和 password 不能为空");
  }
  return true;
}

Result<bool> AuthEnabled() { return AuthEnabledIn(config::Get().Server.Auth); }

// The result is the raw 32-byte MAC, not hex. Because the password goes in as stored, swapping a
// plain password for its hash also changes the key and ends earlier tokens.
std::string TokenKey(const config::ServerAuth& auth) {
  if (auth.Secret.empty()) return "";
  // Fixed-size digests keep the two fields from running into each other.
  std::string material = "login-token-key\n" + sha256(auth.Username) + sha256(auth.Password);
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), auth.Secret.data(), static_cast<int>(auth.Secret.size()),
       reinterpret_cast<const unsigned char*>(material.data()), material.size(), key, &len);
  return std::string(reinterpret_cast<char*>(key), len);
}

std::string GenerateTokenWith(std::string_view username, std::string_view key, const Time& now) {
  Time expiry = now.Add(kTokenLifetime);
  std::string payload = std::string(username) + "|" + expiry.FormatRFC3339();
  return toHex(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) + "." +
         hmacHex(key, payload);
}

std::string GenerateToken(std::string_view username) {
  return GenerateTokenWith(username, TokenKey(config::Get().Server.Auth), Time::Now());
}

bool ValidateTokenWith(std::string_view token, std::string_view key, const Time& now) {
  // An empty key signs nothing: every token is refused.
  if (key.empty()) return false;
  // Hex holds no dot, so the last one separates payload from MAC. The MAC is compared as text with
  // toHex output and therefore has to be lowercase.
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto payload = fromHex(token.substr(0, dot));
  if (!payload) return false;
  std::string want = hmacHex(key, *payload);
  if (!ConstantTimeEqual(want, token.substr(dot + 1))) return false;
  // Searching from the end lets a user name contain "|": in "a|b|<expiry>" the name is "a|b", and
  // the expiry itself has no bar.
  size_t bar = payload->rfind('|');
  if (bar == std::string::npos) return false;
  auto expiry = Time::ParseRFC3339(std::string_view(*payload).substr(bar + 1));
  if (!expiry) return false;
  // The expiry must lie after now and at most 7 days ahead. At noon on the 1st, noon on the 8th
  // still passes and one second later does not.
  return now < *expiry && !(now.Add(kTokenLifetime) < *expiry);
}

bool ValidateToken(std::string_view token) {
  return ValidateTokenWith(token, TokenKey(config::Get().Server.Auth), Time::Now());
}

// One model with a usable key ends the set-up state; an empty model list counts as set-up
// required.
bool IsSetupRequiredFor(const config::Config& cfg) {
  for (const auto& m : cfg.Models) {
    if (!m.APIKey.empty() && m.APIKey != kSampleAPIKey) return false;
  }
  return true;
}

bool IsSetupRequired() { return IsSetupRequiredFor(config::Get()); }

// A length mismatch returns at once, so only the content is compared in constant time. Callers
// with texts of secret length pass digests of equal size.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsPasswordHash(std::string_view stored) { return startsWith(stored, "$2b$"); }

bool VerifyPassword(std::string_view stored, std::string_view given) {
  if (IsPasswordHash(stored)) {
    // crypt_data is large, so it lives on the heap rather than the stack, and it must be zeroed
    // before its first use. The result may point into it, so it has to outlive the use of out.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // crypt_r needs NUL-terminated strings, which a string_view does not promise. The stored hash
    // serves as the setting because it begins with its own cost and salt; the right password
    // reproduces the whole string.
    std::string key(given), setting(stored);
    const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
    // crypt_r answers "*0"-style failure tokens for a bad setting.
    if (out == nullptr || out[0] == '*') return false;
    return ConstantTimeEqual(out, stored);
  }
  // Digests first, so the comparison does not leak the stored length.
  return ConstantTimeEqual(sha256(stored), sha256(given));
}

Result<std::string> HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer and zero length, the library draws the random salt bytes itself. Cost 10
  // means 2^10 = 1024 rounds, and a fresh salt makes two hashes of one password differ.
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return vantrel::Fail(fmt::format("generate salt: {}", std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string key(password);
  const char* out = crypt_r(key.c_str(), salt, data.get());
  if (out == nullptr || out[0] == '*') return vantrel::Fail("hash password: crypt failed");
  return std::string(out);
}

// --- Throttle ------------------------------------------------------------------

namespace {

std::string ipKey(const std::string& ip) { return "ip:" + ip; }
// A digest, so a long user name does not make a long key.
std::string userKey(std::string_view user) {
  std::string d = sha256(user);
  return "user:" + toHex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// Counts checks in LoginHandler, including those with a wrong user name. Atomic because it is
// raised outside the throttle's lock.
std::atomic<uint64_t> g_password_checks{0};

}  // namespace

LoginThrottle::LoginThrottle(int max_failures, std::chrono::seconds lockout, Clock clock,
                             size_t max_entries)
    : max_failures_(max_failures),
      lockout_(lockout),
      clock_(std::move(clock)),
      max_entries_(max_entries) {}

// Works in stages under one lock: refuse locked keys, refuse when running checks use up the
// remaining failures, make room, then count the attempt on both keys. Nothing is counted before
// the last stage, so a refusal leaves nothing to undo.
int64_t LoginThrottle::Reserve(const std::string& ip, std::string_view user) {
  const std::string keys[] = {ipKey(ip), userKey(user)};
  std::lock_guard lock(mu_);
  auto now = clock_();
  int64_t wait = 0;
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.locked_until <= now) continue;
    // Rounding up keeps a remainder of 200 ms at 1 second; rounding down would give 0, which means
    // reserved. The longer of the two waits wins.
    wait = std::max<int64_t>(
        wait, std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now).count());
  }
  if (wait > 0) return wait;
  // Attempts still being checked may each become the failure that locks:
  // never start more checks than the failures left before the lock-out.
  for (const auto& key : keys) {
    auto it = entries_.find(key);
    // With a limit of 5, 3 failures and 2 running checks give 5, so a sixth attempt waits a second
    // until those results are known.
    if (it != entries_.end() && it->second.failures + it->second.in_flight >= max_failures_) {
      return 1;
    }
  }
  size_t missing = 0;
  for (const auto& key : keys) missing += entries_.count(key) == 0 ? 1 : 0;
  // Sweeping starts at half the capacity, at more than 50000 entries by default. Entries with
  // running checks stay, since Failure or Success will come back for them.
  if (entries_.size() + missing > max_entries_ / 2) {
    // Keep the table small: forget keys that hold nothing.
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.in_flight == 0 && e.second.locked_until <= now;
    });
  }
  if (entries_.size() + missing > max_entries_) {
    // Full of locked-out keys: refuse rather than forget a lock-out.
    if (!full_logged_) {
      log::Warnf("[server] login throttle full ({} entries): new clients wait", entries_.size());
      full_logged_ = true;
    }
    // A zero lock-out must not be returned as it is, because 0 would tell the caller that the
    // attempt was reserved.
    return lockout_.count() > 0 ? lockout_.count() : 1;
  }
  // Cleared on a successful reservation, so a table that stays full logs one warning instead of
  // one per refused request.
  full_logged_ = false;
  for (const auto& key : keys) entries_[key].in_flight++;
  return 0;
}

// Settles one key; the caller holds mu_ and passes the same time for both keys, so their lock-outs
// end together.
void LoginThrottle::finishLocked(const std::string& key, bool ok,
                                 std::chrono::steady_clock::time_point now) {
  // Reset may have removed the entry while a check was running. It is then created anew, and the
  // guard below keeps in_flight from going negative.
  Entry& e = entries_[key];
  if (e.in_flight > 0) e.in_flight--;
  if (ok) {
    e.failures = 0;
  } else if (++e.failures >= max_failures_) {
    // The count restarts when the lock begins: by default the fifth failure locks for 60 seconds,
    // and afterwards five new failures are needed.
    e.failures = 0;
    e.locked_until = now + lockout_;
  }
  // Dropping idle entries keeps the map small. The erase has to come last, as it leaves e
  // dangling.
  if (e.failures == 0 && e.in_flight == 0 && e.locked_until <= now) entries_.erase(key);
}

void LoginThrottle::Failure(const std::string& ip, std::string_view user) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  finishLocked(ipKey(ip), false, now);
  finishLocked(userKey(user), false, now);
}

void LoginThrottle::Success(const std::string& ip, std::string_view user) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  finishLocked(ipKey(ip), true, now);
  finishLocked(userKey(user), true, now);
}

void LoginThrottle::Reset() {
  std::lock_guard lock(mu_);
  entries_.clear();
  full_logged_ = false;
}

LoginThrottle& GlobalLoginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

uint64_t LoginPasswordChecks() { return g_password_checks.load(); }

// --- Routes and filter ---------------------------------------------------------

void LoginHandler(engine::Ctx& c) {
  json body;
  if (!c.BindJSON(body) || !body.is_object()) return Fail(c, 400, "请求格式错误");
  // Missing or null fields stay empty and go through the normal check; another type, such as a
  // number, makes get throw and ends in 400.
  std::string username, password;
  try {
    if (body.contains("username") && !body["username"].is_null()) {
      username = body["username"].get<std::string>();
    }
    if (body.contains("password") && !body["password"].is_null()) {
      password = body["password"].get<std::string>();
    }
  } catch (const std::exception&) {
    return Fail(c, 400, "请求格式错误");
  }

  // A copy, so auth stays the same for the whole request even if the configuration is saved
  // meanwhile.
  config::Config cfg = config::Get();
  const config::ServerAuth& auth = cfg.Server.Auth;
  // No tokens while login is off or not fully configured: a token would
  // otherwise open the API the moment login is switched on.
  auto enabled = AuthEnabledIn(auth);
  if (!enabled || !*enabled) return Fail(c, 403, "登录认证未启用");

  std::string ip = c.ClientIP();
  LoginThrottle& throttle = GlobalLoginThrottle();
  if (int64_t wait = throttle.Reserve(ip, username); wait > 0) {
    c.SetHeader("Retry-After", std::to_string(wait));
    return Fail(c, 429, "登录失败次数过多，请稍后再试");
  }
  // The reservation ends as a failure unless the check succeeds.
  bool ok = false;
  // The destructor settles the reservation even if a check throws. The inner block ends its life
  // before the reply and the hashing below, so the throttle is up to date by then.
  struct Finish {
    LoginThrottle& throttle;
    const std::string& ip;
    const std::string& username;
    bool& ok;
    ~Finish() { ok ? throttle.Success(ip, username) : throttle.Failure(ip, username); }
  };
  {
    Finish finish{throttle, ip, username, ok};
    // Both checks run before they are combined, so a wrong user name does not skip the slow
    // password check and show in the response time.
    bool user_ok = ConstantTimeEqual(sha256(username), sha256(auth.Username));
    g_password_checks.fetch_add(1);
    bool pass_ok = VerifyPassword(auth.Password, password);
    ok = user_ok && pass_ok;
  }
  if (!ok) {
    log::Stderrf("login failed: username={}, ip={}", text::Quote(username), ip);
    return Fail(c, 401, "用户名或密码错误");
  }

  if (!IsPasswordHash(auth.Password)) {
    // The stored plain password is replaced by its hash on first success.
    if (auto hash = HashPassword(password)) {
      // Read again because hashing takes time: the hash is stored only if the password is still
      // the one just checked. A failed save is logged and the login goes on.
      config::Config fresh = config::Get();
      if (fresh.Server.Auth.Password == auth.Password) {
        fresh.Server.Auth.Password = *hash;
        if (auto st = config::SaveSection(fresh, "server"); !st) {
          log::Warnf("[server] store password hash: {}", st.error());
        }
      }
    } else {
      log::Warnf("[server] hash password: {}", hash.error());
    }
  }
  // GenerateToken reads the configuration anew instead of using cfg, so it signs with the password
  // form stored by now.
  OK(c, json{{"token", GenerateToken(username)}});
}

// The filter also calls this for page requests without a valid token, which thus get the form with
// status 200 in place of a redirect.
void ServeLoginPage(engine::Ctx& c) {
  const engine::EmbeddedFile* f = assets::Web().Open("login.html");
  if (f == nullptr) {
    c.String(500, "text/plain; charset=utf-8", "login page not found");
    return;
  }
  c.Data(200, "text/html; charset=utf-8", std::string(f->data.begin(), f->data.end()));
}

namespace {

constexpr std::string_view kSignedServePrefix = "/api/vantrel/files/serve/~";

// "<expiry digits>.<64 hex>" up to the next "/": only that form passes
// unchecked, so a folder whose name merely starts with "~" still needs the
// login.
bool signedElementShape(std::string_view rest) {
  // For "1700000000.<64 hex>/a.html" dot is 10, the MAC covers 11 to 74, and index 75 must be "/"
  // or the end.
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 18) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  std::string_view mac = rest.substr(dot + 1, 64);
  if (mac.size() != 64) return false;
  for (char ch : mac) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return rest.size() == dot + 65 || rest[dot + 65] == '/';
}

// True means no login is needed. Unlisted paths fall through to false, so a new route is protected
// unless it is added here or lies under an open prefix.
bool exempt(const engine::Request& req) {
  const std::string& path = req.path;
  const std::string& m = req.method;
  if (path == "/login" || path == "/api/vantrel/login") return true;
  if (startsWith(path, "/static/") || startsWith(path, "/p/") || startsWith(path, "/v1/")) {
    return true;
  }
  if ((m == "GET" || m == "HEAD") && startsWith(path, "/api/vantrel/preview/")) return true;
  // A served page's signed path carries its own proof, checked by the route.
  if ((m == "GET" || m == "HEAD") && startsWith(path, kSignedServePrefix)) {
    return signedElementShape(std::string_view(path).substr(kSignedServePrefix.size()));
  }
  // The set-up status routes are open; starting the installs is not.
  if (startsWith(path, "/api/vantrel/setup/")) {
    return !(path == "/api/vantrel/setup/init" && m == "POST");
  }
  // Before any model has a key, the UI may read (never write) the
  // configuration it needs for the first set-up.
  if (m == "GET" && (path == "/api/vantrel/config" || path == "/api/vantrel/config/tools")) {
    return IsSetupRequired();
  }
  return false;
}

std::string tokenOf(const engine::Ctx& c) {
  std::string header = c.Req().Header("Authorization");
  // "Bearer " is 7 characters, and a header with nothing after it falls through to the query and
  // then the cookie. The first token found decides; a bad one is not followed by another try.
  if (startsWith(header, "Bearer ") && header.size() > 7) return header.substr(7);
  if (std::string q = c.Query("token"); !q.empty()) return q;
  return c.Cookie("ql_token");
}

}  // namespace

engine::HandlerFunc Auth() {
  return [](engine::Ctx& c) {
    if (exempt(c.Req())) return;
    std::string token = tokenOf(c);
    if (!token.empty() && ValidateToken(token)) return;
    const std::string& path = c.Req().path;
    log::Stderrf("auth failed: ip={}, path={}", c.ClientIP(), text::Quote(path));
    // API and socket clients get a JSON 401 they can parse; other paths get the login page.
    if (startsWith(path, "/api/") || path == "/ws") {
      c.JSON(401, json{{"code", 1}, {"message", "未登录或登录已过期"}});
    } else {
      ServeLoginPage(c);
    }
    c.Abort();
  };
}

}  // namespace vantrel::server::api
