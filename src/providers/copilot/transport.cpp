/*
 * Sends Copilot requests with the headers the service is given for identity and tracking.
 * NewHTTPClient installs a hook that hands each request to roundTrip, which takes a token from the
 * manager, fills in the headers and sends. The session id lasts as long as the process, the device
 * id comes from its file or is made and saved there, and the request id is new for each call. The
 * device folder prepared here is also where the token file is saved.
 */
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/appdir.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/session.h"
#include "common/text.h"
#include "providers/copilot/copilot.h"
#include "providers/copilot/headers.h"

namespace vantrel::providers::copilot {

namespace http = platform::http;

void SetEditorHeaders(http::Headers& h) {
  h.Set("User-Agent", "GitHubCopilotChat/0.42.3");
  h.Set("Editor-Version", "vscode/1.105.1");
  h.Set("Editor-Plugin-Version", "copilot-chat/0.42.3");
  h.Set("Copilot-Integration-Id", "vscode-chat");
  h.Set("X-Github-Api-Version", "2025-10-01");
}

std::string DeviceDir() { return AppDir() + "/device"; }

Status EnsureDeviceDir() {
  std::string dir = DeviceDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Copied at once, since later calls may overwrite errno.
    int err = errno;
    // A missing application folder: make it, then the device folder.
    if (err != ENOENT) {
      return Fail(kIO, fmt::format("mkdir {}: {}", dir, std::generic_category().message(err)));
    }
    TRY(fs::MkdirAll(AppDir()));
    // An existing folder is accepted here too: another process may have made it in the meantime.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(kIO, fmt::format("mkdir {}: {}", dir, std::generic_category().message(errno)));
    }
  }
  // It holds credentials: only the owner may look in, however it was made.
  ::chmod(dir.c_str(), 0700);
  return Ok();
}

namespace {

struct DeviceIDState {
  std::mutex mu;
  std::optional<std::string> id;
};

DeviceIDState& deviceState() {
  static DeviceIDState s;
  return s;
}

// A header value must not hold a line break or another control character,
// or the request would split.
bool cleanHeaderValue(std::string_view v) {
  // As signed chars, bytes of 0x80 and above would be negative and fail the test below; unsigned
  // lets UTF-8 text through.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string getOrCreateDeviceID() {
  std::string path = DeviceDir() + "/copilot_device_id";
  if (auto data = fs::ReadFile(path)) {
    // Trimming comes first, so a file ending in a line break is still usable. A break left inside
    // makes the value unusable, and a new id overwrites the file.
    std::string id(text::TrimSpace(*data));
    if (!id.empty() && cleanHeaderValue(id)) return id;
  }
  std::string id = GenerateSessionID();
  // Failures only cost the id its permanence.
  if (EnsureDeviceDir()) (void)fs::AtomicWriteFile(path, id, 0600);
  return id;
}

const std::string& sessionID() {
  static const std::string id = GenerateSessionID();
  return id;
}

// Where every Copilot request goes through: the token, the identity and
// tracking headers, and one repeat with a fresh token after a 401.
Result<http::Response> roundTrip(const std::shared_ptr<TokenManager>& tm, const Context& ctx,
                                 http::Request req, const http::Sender& next) {
  // Without a token the call ends here, before anything is sent. The value is kept to tell the
  // manager later exactly which token was refused.
  ASSIGN_OR_RETURN(std::string token, tm->GetToken(ctx));
  auto& h = req.headers;
  h.Set("Authorization", "Bearer " + token);
  SetEditorHeaders(h);
  std::string request_id = GenerateSessionID();
  h.Set("X-Request-Id", request_id);
  h.Set("X-Agent-Task-Id", request_id);
  h.Set("Vscode-Sessionid", sessionID());
  h.Set("Editor-Device-Id", detail::DeviceID());
  // The mark on the context goes before the body: an agent's own call often ends with a user
  // message, which would otherwise read as the user's.
  if (isAgentInitiator(ctx)) {
    h.Set("X-Initiator", "agent");
    h.Set("Openai-Intent", "conversation-agent");
    h.Set("X-Interaction-Type", "conversation-subagent");
  } else {
    h.Set("X-Initiator", req.body.empty() ? "user" : detail::DetectInitiator(req.body));
    h.Set("Openai-Intent", "conversation-agent");
    h.Set("X-Interaction-Type", "conversation-agent");
  }
  h.Set("X-Interaction-Id", sessionID());
  if (!req.body.empty() && detail::DetectVision(req.body)) h.Set("Copilot-Vision-Request", "true");
  h.Del("X-Api-Key");

  // The send below moves the request away, so the repeat needs its own copy, taken once the
  // headers are complete and so carrying the same ids.
  http::Request again = req;
  ASSIGN_OR_RETURN(http::Response resp, next(ctx, std::move(req)));
  if (resp.StatusCode() != 401) return resp;
  resp.Close();
  tm->ExpireIfCurrent(token);
  ASSIGN_OR_RETURN(std::string fresh, tm->GetToken(ctx));
  again.headers.Set("Authorization", "Bearer " + fresh);
  // Whatever this answer is, it goes to the caller; a second 401 can't start a loop.
  return next(ctx, std::move(again));
}

}  // namespace

namespace detail {

std::string DeviceID() {
  auto& s = deviceState();
  // Held while the file is read or written, so threads asking for the first time together get one
  // id.
  std::lock_guard lock(s.mu);
  if (!s.id) s.id = getOrCreateDeviceID();
  return *s.id;
}

// "agent" when the last message of the chat body is not the user's.
std::string DetectInitiator(const std::string& body) {
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "user";
  auto msgs = parsed->find("messages");
  if (msgs == parsed->end() || !msgs->is_array() || msgs->empty()) return "user";
  // Each message is looked at, not just the last: a non-object or a role that isn't text gives
  // "user" wherever it stands. A null message or missing role clears the role, which counts as
  // "agent" if it comes last. Roles user, tool give "agent"; assistant, user give "user".
  std::string last_role;
  for (const auto& m : *msgs) {
    if (m.is_null()) {
      last_role.clear();
      continue;
    }
    if (!m.is_object()) return "user";
    auto role = m.find("role");
    if (role == m.end() || role->is_null()) {
      last_role.clear();
    } else if (role->is_string()) {
      last_role = role->get<std::string>();
    } else {
      return "user";
    }
  }
  return last_role == "user" ? "user" : "agent";
}

bool DetectVision(const std::string& body) {
  // Searches the raw text without parsing. The same words quoted inside a message don't match,
  // because their quotes are escaped there.
  return body.find(R"("type":"image_url")") != std::string::npos ||
         body.find(R"("type": "image_url")") != std::string::npos;
}

}  // namespace detail

void ResetDeviceIDForTest() {
  auto& s = deviceState();
  std::lock_guard lock(s.mu);
  s.id.reset();
}

std::string BaseURL() { return endpoints::CopilotAPI(); }

http::Client NewHTTPClient() {
  auto tm = GetTokenManager();
  http::ClientOptions opts;
  opts.timeout = http::kDefaultTimeout;
  // The hook shares ownership of the manager, so a client keeps the one it was built with even
  // after ResetForTest.
  opts.request_hook = [tm](const Context& ctx, http::Request req, const http::Sender& next) {
    return roundTrip(tm, ctx, std::move(req), next);
  };
  return http::Client(std::move(opts));
}

}  // namespace vantrel::providers::copilot
