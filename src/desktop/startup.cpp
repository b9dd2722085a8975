/*
 * Covers the steps from process start to a usable backend: environment variables, the stored
 * server section, the wait for the backend and the page for a failed start. BackendResult carries
 * the backend's end to the waiting side under a mutex. WaitForBackend polls that result and the
 * health address in turn, so whichever speaks first settles the wait.
 */
#include "desktop/startup.h"

#include <stdlib.h>

#include <thread>

#include "config/config.h"
#include "platform/http/client.h"
#include "server/serve.h"

namespace vantrel::desktop {

void SetupDesktopEnv() {
  ::setenv("VANTREL_HTTP_MODE", "release", 1);
  ::setenv("CORS_ALLOW_ALL", "true", 1);  // read by nothing; kept for the tools started
  ::setenv("LOG_LEVEL", "INFO", 1);
}

Status ApplyDesktopServerSettings(const std::string& host, int port) {
  // The edits go to a local copy; fields of the section not assigned here are saved with the
  // values just read.
  config::Config cfg = config::Get();
  // The section names where the backend is: what the settings page shows
  // and a later server start reads.
  cfg.Server.Host = host;
  cfg.Server.Port = port;
  cfg.Server.Auth.Enabled = false;
  cfg.Server.Auth.Username.clear();
  cfg.Server.Auth.Password.clear();
  // Only this section: the others are the user's, and a section that could
  // not be read must not be overwritten with defaults.
  if (auto st = config::SaveSection(cfg, "server"); !st) {
    return Fail(Error::WrapAs("保存本地配置失败：" + st.error().Message(), st.error()));
  }
  return Ok();
}

void BackendResult::Put(Status st) {
  std::lock_guard lock(mu_);
  // The first result stands and later ones are dropped, so what one reader has seen cannot change
  // for the next.
  if (result_) return;
  result_ = std::move(st);
  cv_.notify_all();
}

std::optional<Status> BackendResult::TryTake() {
  std::lock_guard lock(mu_);
  // Returns a copy and leaves the result in place, so a later TryTake or WaitFor still gets it.
  return result_;
}

std::optional<Status> BackendResult::WaitFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping: a result already there returns at once, and a
  // spurious wake-up goes back to waiting. After the timeout the optional is empty.
  cv_.wait_for(lock, wait, [this] { return result_.has_value(); });
  return result_;
}

namespace {

// base is "http://host:port": the port named is the one asked for.
Error ended(const Status& st, const std::string& base) {
  // A backend that ends without an error has still stopped while it was needed, so success becomes
  // an error here too.
  if (st) return Error("本地服务意外停止");
  const Error& e = st.error();
  if (e.Is(server::kAddressInUse)) {
    std::string port = base.substr(base.rfind(':') + 1);
    return Error::WrapAs(fmt::format("端口 {} 已被其他程序占用：{}", port, e.Message()), e);
  }
  return Error::WrapAs("本地服务启动失败：" + e.Message(), e);
}

}  // namespace

Status WaitForBackend(const std::string& base, std::chrono::milliseconds longest,
                      BackendResult& result, const std::atomic<bool>& bound) {
  platform::http::ClientOptions o;
  // Bounds each request so the loop gets back to the result and the deadline. The deadline is
  // tested only between rounds, so the last round may run past it.
  o.timeout = std::chrono::seconds(1);
  platform::http::Client client(o);
  auto deadline = std::chrono::steady_clock::now() + longest;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = result.TryTake()) return Fail(ended(*r, base));
    platform::http::Request req;
    req.url = base + "/health";
    auto reply = client.Do(Context::Background(), req);
    // Another program's 200 does not count: only ours once it holds the port.
    if (reply && reply->status_code == 200 && bound) {
      // A backend may answer and then end; 150 ms without a result counts as running.
      auto r = result.WaitFor(std::chrono::milliseconds(150));
      if (!r) return Ok();
      return Fail(ended(*r, base));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Fail(fmt::format("等待本地服务就绪超时（{}s）",
                          std::chrono::duration_cast<std::chrono::seconds>(longest).count()));
}

// Works on bytes, so a UTF-8 character becomes several escapes: "中" gives %E4%B8%AD. The unsigned
// char keeps isalnum and the table index in range for bytes above 127.
std::string EscapePathSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
                c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string StartupErrorURL(const std::string& message) {
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
      "body{font-family:\"Microsoft YaHei\",sans-serif;padding:40px;background:#fafafa;"
      "color:#222}"
      "h1{font-size:22px;color:#b42318}"
      "p{line-height:1.7;background:#fff;padding:18px;border-radius:10px;border:1px solid #eee}"
      "</style></head><body><h1>Molvane启动失败</h1><p>" +
      escaped + "</p></body></html>";
  // HTML escaping comes first, percent escaping second: an apostrophe turns into &#39; and then
  // &%2339;, since a bare # would start the URL's fragment.
  return "data:text/html;charset=utf-8," + EscapePathSegment(page);
}

}  // namespace vantrel::desktop
