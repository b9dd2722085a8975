/*
 * Logs in by QR code and keeps the resulting credentials in a JSON file. Login returns stored
 * credentials unless forced to start anew; otherwise it fetches a code, shows it through a
 * callback or on stderr, and polls until the login is confirmed, taking a new code when one
 * expires. An empty path means the default file in the application directory throughout.
 */
#include "channels/weixin/sdk/auth.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/time.h"

namespace vantrel::channels::weixin::sdk {

namespace {

void stderrLine(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

std::string DefaultCredPath() {
  return (std::filesystem::path(AppDir()) / "weixin_credentials.json").string();
}

std::string ResolveCredPath(const std::string& path) {
  // This one relative path counts as unset, so a login given it doesn't depend on the working
  // directory.
  if (path.empty() || path == "channels/weixin/credentials.json") return DefaultCredPath();
  return path;
}

Result<std::optional<Credentials>> LoadCredentials(const std::string& path) {
  std::string p = path.empty() ? DefaultCredPath() : path;
  auto text = fs::ReadFile(p);
  if (!text) {
    // A missing file is a success holding an empty optional, so callers check twice: the Result
    // for a read or parse failure, the optional for whether anything is stored.
    if (text.error().Is(kNotFound)) return std::optional<Credentials>();
    return tl::unexpected(std::move(text).error());
  }
  ASSIGN_OR_RETURN(json j, ParseJSON(*text));
  if (!j.is_object()) return Fail("credentials: not a JSON object");
  Credentials c;
  try {
    // An absent or null key leaves its field empty. A value of another type, such as a number,
    // makes get throw, which the catch below turns into an error.
    auto str = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    str("token", c.token);
    str("baseUrl", c.base_url);
    str("accountId", c.account_id);
    str("userId", c.user_id);
    str("savedAt", c.saved_at);
  } catch (const std::exception& e) {
    return Fail(std::string("credentials: ") + e.what());
  }
  return std::optional<Credentials>(std::move(c));
}

Status SaveCredentials(const Credentials& c, const std::string& path) {
  std::filesystem::path p = path.empty() ? DefaultCredPath() : path;
  // A bare file name has no parent to create. The modes keep the token to its owner: 0700 for the
  // directory, 0600 for the file.
  if (p.has_parent_path()) TRY(fs::MkdirAll(p.parent_path(), 0700));
  ojson j = ojson::object();
  j["token"] = c.token;
  j["baseUrl"] = c.base_url;
  j["accountId"] = c.account_id;
  j["userId"] = c.user_id;
  if (!c.saved_at.empty()) j["savedAt"] = c.saved_at;
  return fs::AtomicWriteFile(p, ToJSONIndent(j, 2) + "\n", 0600);
}

Status ClearCredentials(const std::string& path) {
  std::string p = path.empty() ? DefaultCredPath() : path;
  if (::unlink(p.c_str()) != 0) {
    Error e(kIO, fmt::format("remove {}: {}", p, std::strerror(errno)));
    if (errno == ENOENT) e = std::move(e).WithKind(kNotFound);
    return tl::unexpected(std::move(e));
  }
  return Ok();
}

Result<Credentials> Login(const Context& ctx, const Client& client, const LoginOptions& opts) {
  std::string base_url = opts.base_url.empty() ? kDefaultBaseURL : opts.base_url;
  std::string path = ResolveCredPath(opts.cred_path);
  if (!opts.force) {
    // An unreadable or malformed file is treated like a missing one here: the login goes on with a
    // new code, and a later save replaces the file.
    auto stored = LoadCredentials(path);
    if (stored && *stored) return **stored;
  }
  // One round for each QR code, with no limit on their number; confirmation, a failed call or
  // cancellation ends the loop.
  for (;;) {
    auto qr = client.GetQRCode(ctx, base_url);
    if (!qr) return FailWrap("get QR code", qr.error());
    if (opts.on_qr_url) {
      opts.on_qr_url(qr->qrcode_img_content);
    } else {
      stderrLine("[wechatbot] Scan this URL in WeChat: " + qr->qrcode_img_content);
    }
    std::string last;
    bool expired = false;
    while (!expired) {
      auto st = client.PollQRStatus(ctx, base_url, qr->qrcode);
      if (!st) return FailWrap("poll QR status", st.error());
      // Announces a status only when it changes: polls of "scaned", "scaned", "confirmed" call
      // on_scanned once. The record starts empty for each new code.
      if (st->status != last) {
        if (st->status == "scaned") {
          if (opts.on_scanned) {
            opts.on_scanned();
          } else {
            stderrLine("[wechatbot] QR scanned \u2014 confirm in WeChat");
          }
        } else if (st->status == "expired") {
          if (opts.on_expired) {
            opts.on_expired();
          } else {
            stderrLine("[wechatbot] QR expired \u2014 requesting new one");
          }
        } else if (st->status == "confirmed") {
          stderrLine("[wechatbot] Login confirmed");
        }
      }
      last = st->status;
      if (st->status == "confirmed") {
        if (st->bot_token.empty() || st->ilink_bot_id.empty() || st->ilink_user_id.empty()) {
          return Fail("login confirmed but missing credentials");
        }
        // The server may name another base URL for later calls; the one used for this login is
        // kept when it names none.
        Credentials c{st->bot_token, st->baseurl.empty() ? base_url : st->baseurl, st->ilink_bot_id,
                      st->ilink_user_id, (opts.now ? opts.now() : Time::Now()).FormatRFC3339()};
        // A failed save is only a warning, since the login itself succeeded and the caller still
        // gets working credentials for this run.
        if (auto saved = SaveCredentials(c, path); !saved) {
          stderrLine("[wechatbot] Warning: could not save credentials: " + saved.error().Message());
        }
        return c;
      }
      if (st->status == "expired") {
        expired = true;
        // Skips the sleep below, so the new code is requested at once.
        continue;
      }
      // Ends at once on cancellation so that a stopping channel isn't held up.
      if (!ctx.SleepFor(opts.poll_interval)) {
        return FailWrap("poll QR status", ctx.Err().value_or(CanceledError()));
      }
    }
  }
}

}  // namespace vantrel::channels::weixin::sdk
