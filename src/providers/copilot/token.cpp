/*
 * Holds the current Copilot token and replaces it when it lapses. A manager reads the token file
 * once, when it is made; from then on GetToken answers from memory under a shared lock and takes
 * the write lock only for an exchange, whose result it also saves. After a refused request the
 * transport calls ExpireIfCurrent and then GetToken again, which turns the refusal into an
 * exchange. mu_ guards a manager's token, and a separate mutex guards the process-wide pointer to
 * the manager.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/json.h"
#include "providers/copilot/copilot.h"
#include "providers/copilot/headers.h"

namespace vantrel::providers::copilot {

namespace http = platform::http;
namespace stdfs = std::filesystem;

namespace {

// The exchange runs under the manager's write lock, so it gets a short limit
// of its own: no stalled GitHub answer holds every Copilot call for long.
constexpr std::chrono::seconds kExchangeTimeout{30};

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string tokenPath() { return DeviceDir() + "/copilot_token.json"; }

// A missing or null key leaves its field at the default, while a value of the wrong type refuses
// the whole file. A file with only a GitHub token is enough: ExpiresAt stays 0, so the first
// GetToken makes an exchange.
Result<Token> loadTokenFromDisk() {
  ASSIGN_OR_RETURN(std::string data, fs::ReadFile(tokenPath()));
  // The decoder's own text may quote the file, tokens included.
  auto bad = [] { return Fail("token 文件无法解析"); };
  auto parsed = ParseJSON(data);
  if (!parsed || !parsed->is_object()) return bad();
  const json& doc = *parsed;
  Token t;
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("github_token", t.GitHubToken) || !text("copilot_token", t.CopilotToken)) return bad();
  if (auto it = doc.find("expires_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad();
    t.ExpiresAt = it->get<int64_t>();
  }
  if (t.GitHubToken.empty()) return Fail("token 文件内容无效");
  return t;
}

Status saveTokenToDisk(const Token& t) {
  TRY(EnsureDeviceDir());
  ojson doc = {{"github_token", t.GitHubToken},
               {"copilot_token", t.CopilotToken},
               {"expires_at", t.ExpiresAt}};
  return fs::AtomicWriteFile(tokenPath(), doc.dump(), 0600);
}

Result<Token> exchangeCopilotToken(const Context& ctx, const std::string& github_token) {
  http::Request req;
  req.url = endpoints::GitHubAPI() + "/copilot_internal/v2/token";
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "Bearer " + github_token);
  SetEditorHeaders(req.headers);
  auto [c, cancel] = WithTimeout(ctx, kExchangeTimeout);
  // The qualifier matters. This namespace has a NewHTTPClient of its own, whose hook would ask the
  // manager for a token while GetToken holds its write lock here, and the call would block on
  // itself.
  auto reply = providers::NewHTTPClient().Do(c, std::move(req));
  cancel();
  if (!reply) return Fail(std::move(reply).error());
  switch (reply->status_code) {
    case 200:
      break;
    case 403:
      return Fail("此 GitHub 账号未订阅 Copilot");
    case 401:
      return Fail("GitHub token 已失效，请重新登录");
    default:
      return Fail(fmt::format("获取 Copilot token 失败，状态码: {}", reply->status_code));
  }
  // Not the decoder's text: it may quote the reply, the token with it.
  auto bad = [] { return Fail("Copilot token 回复无法解析"); };
  auto parsed = ParseJSON(reply->body);
  if (!parsed || !parsed->is_object()) return bad();
  auto tok = parsed->find("token");
  auto exp = parsed->find("expires_at");
  if (tok == parsed->end() || !tok->is_string()) return bad();
  Token t;
  // The caller replaces its whole token with this one, so the GitHub token has to be carried over.
  t.GitHubToken = github_token;
  t.CopilotToken = tok->get<std::string>();
  if (exp != parsed->end() && !exp->is_null()) {
    if (!exp->is_number_integer()) return bad();
    t.ExpiresAt = exp->get<int64_t>();
  }
  return t;
}

struct Process {
  std::mutex mu;
  std::shared_ptr<TokenManager> manager;
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

bool Token::IsExpired() const { return IsExpired(nowUnix()); }

std::shared_ptr<TokenManager> NewTokenManager() {
  auto m = std::make_shared<TokenManager>();
  // A load failure is dropped here; callers see it later as kNotLoggedIn.
  if (auto t = loadTokenFromDisk()) m->token_ = std::move(*t);
  return m;
}

std::shared_ptr<TokenManager> GetTokenManager() {
  auto& p = process();
  std::lock_guard lock(p.mu);
  if (!p.manager) p.manager = NewTokenManager();
  return p.manager;
}

Result<std::string> TokenManager::GetToken(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (!token_) return Fail(kNotLoggedIn);
    if (!token_->IsExpired()) return token_->CopilotToken;
  }
  // A shared lock can't be turned into an exclusive one, so it is released first. Another thread
  // may change the token in that gap, which is why both checks are made again.
  std::unique_lock lock(mu_);
  if (!token_) return Fail(kNotLoggedIn);
  // Another task may have refreshed it while this one waited.
  if (!token_->IsExpired()) return token_->CopilotToken;
  auto fresh = exchangeCopilotToken(ctx, token_->GitHubToken);
  // The expired token stays in place, so the next call tries the exchange again.
  if (!fresh) return FailWrap("刷新 Copilot token 失败", std::move(fresh).error());
  token_ = std::move(*fresh);
  (void)saveTokenToDisk(*token_);  // the process goes on with the token in memory
  return token_->CopilotToken;
}

Status TokenManager::SetToken(Token token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
  // The token is already in use by now, even when saving fails and the caller gets the error.
  return saveTokenToDisk(*token_);
}

bool TokenManager::HasToken() const {
  std::shared_lock lock(mu_);
  return token_ && !token_->GitHubToken.empty();
}

void TokenManager::ExpireIfCurrent(const std::string& carried) {
  std::unique_lock lock(mu_);
  // If a refresh has already brought cop-1, a late refusal of the older token matches nothing and
  // changes nothing. Clearing only the time keeps the GitHub token for the exchange.
  if (token_ && token_->CopilotToken == carried) token_->ExpiresAt = 0;
}

void ResetForTest() {
  {
    auto& p = process();
    std::lock_guard lock(p.mu);
    p.manager.reset();
  }
  ResetDeviceIDForTest();
}

}  // namespace vantrel::providers::copilot
