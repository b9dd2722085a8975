/*
 * Connects one QQ bot to the message handler. Inbound events go from the session's OnPayload
 * through onMessage to a task that calls the handler; replies go from Send through api to HTTP
 * posts. open must run first, since it creates the HTTP client that token and api copy, and it
 * then finds and dials the gateway. Both directions meet in the per-chat state: onMessage stores
 * the latest inbound id there, and Send reads it and numbers its posts. A task beside the session
 * prunes old seen ids and chat states.
 */
#include "channels/qq/qq.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "channels/gateway/gateway.h"
#include "common/text.h"
#include "log/log.h"

namespace vantrel::channels::qq {

namespace {

using namespace std::chrono_literals;

// Base addresses lose their trailing slashes because api appends paths that begin with one. A
// value of slashes alone becomes empty, and the constructor then takes the default.
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Reads a field as text without throwing on odd input. Integers become text, so an expires_in of
// 7200 and one of "7200" read alike; a missing key, null, fraction, boolean or nested value gives
// the empty string.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

// The first of the keys that holds an id.
std::string firstOf(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string v = str(j, k); !v.empty()) return v;
  }
  return "";
}

// Ids go into request paths: only the characters the platform's ids use.
bool validTarget(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

std::chrono::milliseconds msSetting(const ChannelConfig& c, const char* key,
                                    std::chrono::milliseconds fallback) {
  std::string d = c.Setting(key);
  if (d.empty()) return fallback;
  // strtol gives 0 for text that is not a number, so such a value, like zero or a negative one,
  // becomes 1 ms and not the fallback.
  return std::chrono::milliseconds(std::max(1L, std::strtol(d.c_str(), nullptr, 10)));
}

}  // namespace

// The gateway's side of one session: QQ's opcodes and identify.
struct QQChannel::Session : gateway::Protocol {
  Session(QQChannel& channel, std::string url, gateway::Options options, const Context& ctx)
      : ch(channel), gateway_url(std::move(url)), gw(std::move(options), *this, ctx) {}

  Result<std::string> URL(gateway::Session&, bool) override { return gateway_url; }
  Result<bool> Greet(gateway::Session& s, bool resume) override;
  bool OnPayload(gateway::Session& s, int op, const json& j, const json& d) override;

  QQChannel& ch;
  std::string gateway_url;
  gateway::Session gw;
};

std::shared_ptr<ChannelClock> SystemClock() {
  struct Steady : ChannelClock {
    Clock::time_point Now() override { return Clock::now(); }
    bool SleepUntil(const Context& ctx, Clock::time_point t) override {
      return ctx.SleepFor(t - Clock::now());
    }
  };
  static const auto clock = std::make_shared<Steady>();
  return clock;
}

void Register() { RegisterFactory("qq", NewChannel); }

Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler) {
  return std::make_shared<QQChannel>(config, std::move(handler));
}

// Judges by the ending alone, ignoring case, and takes the URL only when there is no file name:
// "a.doc" stays a file even if its URL ends in .png.
MessageType guessAttachmentType(const std::string& url, const std::string& file_name) {
  std::string name = text::ToLower(file_name.empty() ? url : file_name);
  auto endsWith = [&](std::initializer_list<const char*> exts) {
    return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) {
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the ending.
      return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    });
  };
  if (endsWith({".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"})) return MessageType::kImage;
  if (endsWith({".mp4", ".avi", ".mov", ".mkv"})) return MessageType::kVideo;
  if (endsWith({".mp3", ".wav", ".silk", ".amr", ".ogg"})) return MessageType::kVoice;
  return MessageType::kFile;
}

std::vector<Attachment> extractAttachments(const json& message) {
  std::vector<Attachment> out;
  if (!message.is_object() || !message.contains("attachments")) return out;
  const json& list = message["attachments"];
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object()) continue;
    std::string url = str(a, "url"), name = str(a, "filename");
    out.push_back({guessAttachmentType(url, name), url, name});
  }
  return out;
}

int qqFileType(MessageType type) {
  switch (type) {
    case MessageType::kVoice:
      return 3;
    case MessageType::kVideo:
      return 2;
    default:
      return 1;
  }
}

QQChannel::QQChannel(const ChannelConfig& config, MessageHandler handler)
    : app_id_(config.Setting("app_id")),
      app_secret_(config.Setting("app_secret")),
      sandbox_(config.Setting("sandbox") == "true"),
      token_url_(config.Setting("token_url")),
      ca_file_(config.Setting("ca_file")),
      reconnect_delay_(msSetting(config, "reconnect_delay_ms", 1000ms)),
      hello_timeout_(msSetting(config, "hello_timeout_ms", kHelloTimeout)),
      handler_(std::move(handler)) {
  api_base_ = trimSlash(config.Setting(sandbox_ ? "sandbox_api_base" : "api_base"));
  if (api_base_.empty()) api_base_ = sandbox_ ? kDefaultSandboxAPIBase : kDefaultAPIBase;
  if (token_url_.empty()) token_url_ = kDefaultTokenURL;
}

// Stop has to run here, while this class's members and overrides still exist; in the base
// destructor they would already be gone.
QQChannel::~QQChannel() { (void)Stop(Context::Background()); }

// Returns the cached token or fetches a new one. token_mu_ stays held through the request, so
// callers arriving meanwhile wait and then use the token just fetched instead of each posting for
// its own.
Result<std::string> QQChannel::token(const Context& ctx) {
  platform::http::Client client;
  {
    std::lock_guard lock(mu_);
    if (!http_) return Fail("qq: not started");
    client = *http_;
  }
  std::lock_guard lock(token_mu_);
  Clock::time_point now = clock_->Now();
  if (!token_.empty() && now < token_expiry_) return token_;
  platform::http::Request req;
  req.method = "POST";
  req.url = token_url_;
  req.headers.Set("Content-Type", "application/json");
  req.body = json{{"appId", app_id_}, {"clientSecret", app_secret_}}.dump();
  auto reply = client.Do(ctx, std::move(req));
  if (!reply) return FailWrap("qq: access token", reply.error());
  json j = json::parse(reply->body, nullptr, false);
  // A 2xx reply without a token counts as a failure too. The error is built from the status and
  // the reply's message, not from the request, whose body holds the secret.
  if (reply->status_code / 100 != 2 || !j.is_object() || str(j, "access_token").empty()) {
    std::string why = j.is_object() ? str(j, "message") : "";
    return Fail(
        fmt::format("qq: access token: {}{}", reply->status, why.empty() ? "" : ": " + why));
  }
  // The lifetime comes as text or as a number of seconds.
  int64_t secs = std::strtoll(str(j, "expires_in").c_str(), nullptr, 10);
  if (secs <= 0) secs = 7200;
  auto life = std::chrono::seconds(secs);
  // Half the life caps the margin, so a short-lived token still gets some use: 7200 s leaves 7140
  // s after a margin of 60, and 30 s leaves 15 after a margin of 15.
  auto margin = std::min<std::chrono::seconds>(kTokenMargin, life / 2);
  token_ = str(j, "access_token");
  token_expiry_ = now + life - margin;
  return token_;
}

// Sends a GET when body is null and a JSON POST otherwise. A 2xx reply that is not JSON comes back
// as an empty object, so a caller finds its fields missing instead of getting an error.
Result<json> QQChannel::api(const Context& ctx, const std::string& path, const json& body) {
  auto tok = token(ctx);
  if (!tok) return tl::unexpected(tok.error());
  platform::http::Client client;
  {
    std::lock_guard lock(mu_);
    // http_ is known to be set: token has just succeeded, which it can't before open has filled
    // it, and nothing empties it again.
    client = *http_;
  }
  platform::http::Request req;
  const std::string method = body.is_null() ? "GET" : "POST";
  req.method = method;
  req.url = api_base_ + path;
  req.headers.Set("Authorization", "QQBot " + *tok);
  req.headers.Set("X-Union-Appid", app_id_);
  if (!body.is_null()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto reply = client.Do(ctx, std::move(req));
  if (!reply) return FailWrap(fmt::format("qq: {} {}", method, path), reply.error());
  json j = json::parse(reply->body, nullptr, false);
  if (reply->status_code / 100 != 2) {
    std::string why = j.is_object() ? str(j, "message") : "";
    return Fail(
        fmt::format("qq: {} {}: {}{}", method, path, reply->status, why.empty() ? "" : ": " + why));
  }
  return j.is_discarded() ? json::object() : j;
}

Result<QQChannel::Opened> QQChannel::open(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    platform::http::ClientOptions options;
    options.timeout = kAPITimeout;
    options.ca_file = ca_file_;
    http_.emplace(options);
  }
  WarnIfAllowListEmpty("qq");
  if (auto t = token(ctx); !t) return tl::unexpected(t.error());
  auto gw = api(ctx, "/gateway", json());
  if (!gw) return tl::unexpected(gw.error());
  std::string url = str(*gw, "url");
  if (url.empty()) return Fail("qq: the gateway lookup named no URL");
  gateway::Options o;
  o.name = "qq";
  o.ca_file = ca_file_;
  o.proxy = gateway::GatewayProxy("qq", *http_, api_base_);
  // A bad token, a bot that is offline or banned.
  o.auth_closes = {4004, 4914, 4915};
  o.hello_timeout = hello_timeout_;
  o.reconnect_delay = reconnect_delay_;
  auto s = std::make_shared<Session>(*this, std::move(url), std::move(o), ctx);
  // The first connection is made here, so a gateway the channel can't reach
  // (a wrong CA, proxy or address) fails Start instead of retrying unseen.
  if (auto st = s->gw.Dial(false); !st) {
    s->gw.Cancel();
    return tl::unexpected(st.error());
  }
  Opened opened;
  // Shares ownership of the whole Session while pointing at its gw, so the protocol object that gw
  // calls back into lives as long as gw does.
  opened.session = std::shared_ptr<gateway::Session>(s, &s->gw);
  opened.started_log = fmt::format("[qq] QQ bot started (appID={}, sandbox={})", app_id_, sandbox_);
  // Ends with the session, because SleepUntil returns false once the session's context is over.
  // Holding s keeps that context valid for the loop.
  opened.beside.push_back([this, s, clock = clock_] {
    while (clock->SleepUntil(s->gw.ctx(), clock->Now() + kCleanupEvery)) cleanupSeen();
  });
  return opened;
}

// Sends a full identify on a resume as well, since the flag is ignored. Asking token each time
// gives a late reconnect a current token and not the one from the start.
Result<bool> QQChannel::Session::Greet(gateway::Session& s, bool) {
  auto tok = ch.token(s.ctx());
  if (!tok) return tl::unexpected(tok.error());
  json identify = {{"op", 2},
                   {"d",
                    {{"token", "QQBot " + *tok},
                     {"intents", kIntents},
                     {"shard", {0, 1}},
                     {"properties", {{"$os", "linux"}, {"$browser", "vantrel"}}}}}};
  if (auto st = s.Write(identify.dump()); !st) return tl::unexpected(st.error());
  return true;
}

// Returns false for the ops it doesn't handle. Messages are judged right here, in the order of the
// calls; only the handler call moves to a task.
bool QQChannel::Session::OnPayload(gateway::Session& s, int op, const json& j, const json& d) {
  switch (op) {
    case 0: {
      std::string t = str(j, "t");
      if (t == "READY" || t == "RESUMED") {
        s.ready = true;
      } else if (t == "C2C_MESSAGE_CREATE" && d.is_object()) {
        ch.onMessage(d, false);
      } else if (t == "GROUP_AT_MESSAGE_CREATE" && d.is_object()) {
        ch.onMessage(d, true);
      }
      return true;
    }
    case 7:
    case 9:
      s.reconnect = true;
      return true;
    default:
      return false;
  }
}

void QQChannel::ended(const gateway::Session& s, const gateway::RunEnd& end) {
  if (!s.ctx().Done() || s.Refused()) {
    log::Printf("[qq] session manager exited: {}", end.error.empty() ? "session ended" : end.error);
  }
}

void QQChannel::stopped(bool by_stop, bool had_session) {
  if (by_stop && had_session) log::Printf("[qq] QQ bot stopped");
}

// Looks up and records under one lock, so of two deliveries of an id just one passes. A repeat
// leaves the first time in place, so the five minutes run from the first sight.
bool QQChannel::isDuplicate(const std::string& id) {
  std::lock_guard lock(seen_mu_);
  if (seen_.count(id)) return true;
  seen_[id] = clock_->Now();
  return false;
}

std::shared_ptr<QQChannel::ChatState> QQChannel::getState(const std::string& chat_id) {
  {
    std::shared_lock lock(states_mu_);
    auto it = states_.find(chat_id);
    if (it != states_.end()) return it->second;
  }
  std::unique_lock lock(states_mu_);
  // Another thread may have added the chat between the two locks, so this either finds that entry
  // or makes a null one to fill.
  auto& st = states_[chat_id];
  if (!st) st = std::make_shared<ChatState>();
  return st;
}

void QQChannel::updateState(const std::string& chat_id, const std::string& id) {
  auto st = getState(chat_id);
  {
    std::lock_guard lock(st->mu);
    st->msg_id = id;
    st->last_seen = clock_->Now();
  }
  // Send counts up before use, so the first reply after this carries 1.
  st->msg_seq = 0;
}

void QQChannel::cleanupSeen() {
  Clock::time_point now = clock_->Now();
  {
    std::lock_guard lock(seen_mu_);
    std::erase_if(seen_, [&](const auto& e) { return now - e.second > kSeenFor; });
  }
  std::unique_lock lock(states_mu_);
  std::erase_if(states_, [&](const auto& e) {
    // Lock order is states_mu_, then the state's mu. updateState has released states_mu_ before it
    // locks mu, so the two can't deadlock. A Send that still holds an erased state keeps it alive.
    std::lock_guard state_lock(e.second->mu);
    // Without last_seen the chat has had no inbound message, as when Send created the state, and
    // it goes at the next pass.
    return !e.second->last_seen || now - *e.second->last_seen > kStateFor;
  });
}

void QQChannel::onMessage(const json& d, bool group) {
  const json empty = json::object();
  const json& author = d.contains("author") && d["author"].is_object() ? d["author"] : empty;
  std::string author_id = firstOf(author, {"id", "user_openid", "member_openid"});
  std::string id = str(d, "id");
  if (author_id.empty() || id.empty()) return;
  // Before any work: a stranger leaves no trace in the seen ids or chats.
  if (!SenderAllowed("qq", author_id)) return;
  if (isDuplicate(id)) return;
  std::string chat_id;
  if (group) {
    std::string group_id = firstOf(d, {"group_id", "group_openid"});
    if (group_id.empty()) return;
    chat_id = "group:" + group_id;
  } else {
    chat_id = "c2c:" + author_id;
  }
  // Done before the blank check below, so a message with nothing to hand on still becomes the one
  // that replies refer to.
  updateState(chat_id, id);
  Message msg;
  msg.Content = std::string(text::TrimSpace(str(d, "content")));
  msg.Attachments = extractAttachments(d);
  if (msg.Content.empty() && msg.Attachments.empty()) return;
  msg.Type = msg.Attachments.empty() ? MessageType::kText : msg.Attachments.front().Type;
  Context ctx = WithChannelName(Context::Background(), "qq");
  tasks_.SpawnInOrder("qq", chat_id, [this, ctx, chat_id, author_id, msg, group] {
    handler_(ctx, chat_id, author_id, msg, group);
  });
}

// Takes a chat id with the prefix "group:" or "c2c:", or a bare user id. Attachments go out one
// post each, then the text; the first failed post ends the call, and earlier ones stay sent.
Status QQChannel::Send(const Context& ctx, const std::string& chat_id, const Message& msg) {
  bool group = chat_id.rfind("group:", 0) == 0;
  std::string target = group ? chat_id.substr(6) : chat_id;
  if (!group && target.rfind("c2c:", 0) == 0) target = target.substr(4);
  if (!validTarget(target)) return Fail("qq: send: invalid chat id");
  std::string base = (group ? "/v2/groups/" : "/v2/users/") + target;
  auto state = getState(chat_id);
  uint32_t seq = ++state->msg_seq;
  if (msg.Type != MessageType::kText && !msg.Attachments.empty()) {
    for (const auto& a : msg.Attachments) {
      json body = {{"file_type", qqFileType(a.Type)},
                   {"url", a.URL},
                   {"srv_send_msg", true},
                   {"msg_seq", seq}};
      if (auto r = api(ctx, base + "/files", body); !r) return tl::unexpected(r.error());
      // Takes the number for the next attachment or the text: right after a reset, one image with
      // text posts the file as 1 and the text as 2.
      seq = ++state->msg_seq;
    }
    if (msg.Content.empty()) return Ok();
  }
  std::string msg_id;
  {
    std::lock_guard lock(state->mu);
    msg_id = state->msg_id;
  }
  // msg_id is empty when the chat has no inbound message on record, and the post is made all the
  // same.
  json body = {{"content", msg.Content}, {"msg_type", 0}, {"msg_id", msg_id}, {"msg_seq", seq}};
  if (auto r = api(ctx, base + "/messages", body); !r) return tl::unexpected(r.error());
  return Ok();
}

}  // namespace vantrel::channels::qq
