/*
 * Runs a Discord bot: it takes events from the gateway, passes accepted messages to the handler
 * and posts text back over REST. open makes the REST client first, because the gateway address may
 * have to be looked up with it, and then connects a Session. The Session keeps what is needed to
 * resume, fills the cache of channel types and gives new messages to messageCreate, which filters
 * them and queues one handler task per message, in order within a chat. The bot id, the channel
 * types and the REST client are shared between threads under mu_.
 */
#include "channels/discord/discord.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "channels/gateway/gateway.h"
#include "common/text.h"
#include "log/log.h"

namespace vantrel::channels::discord {

namespace {

using namespace std::chrono_literals;

// Reads an id as text whether it came as a string or an integer, so 42 and "42" both give "42". A
// missing, null or otherwise typed value gives "", which callers take as no id.
std::string idOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

}  // namespace

// The gateway's side of one session: Discord's opcodes, identify and
// resume. Its state is touched by the session's own thread only.
struct DiscordChannel::Session : gateway::Protocol {
  Session(DiscordChannel& channel, gateway::Options options, const Context& ctx)
      : ch(channel), gw(std::move(options), *this, ctx) {}

  Result<std::string> URL(gateway::Session& s, bool resume) override;
  Result<bool> Greet(gateway::Session& s, bool resume) override;
  bool OnPayload(gateway::Session& s, int op, const json& j, const json& d) override;

  DiscordChannel& ch;
  std::string session_id;
  std::string resume_url;
  // Set when the gateway declares the session invalid, and cleared by the next Greet that
  // identifies afresh. While it is set, a kept session_id must not be resumed.
  bool reidentify = false;
  std::string user_name;
  // Declared last on purpose: it is given a reference to this object as its protocol, so the
  // fields above are built before it and destroyed after it.
  gateway::Session gw;
};

void Register() { RegisterFactory("discord", NewChannel); }

Result<ChannelPtr> NewChannel(const ChannelConfig& config, MessageHandler handler) {
  return std::make_shared<DiscordChannel>(config, std::move(handler));
}

std::string extractChannelID(const std::string& chat_id) {
  if (chat_id.rfind("dm:", 0) == 0) return chat_id.substr(3);
  if (chat_id.rfind("guild:", 0) == 0) return chat_id.substr(6);
  return chat_id;
}

std::string cleanMentions(std::string_view content, const std::string& bot_id) {
  std::string out(content);
  for (const std::string& mention : {"<@" + bot_id + ">", "<@!" + bot_id + ">"}) {
    // After an erase the search goes on from the same position, since the text behind the mention
    // has moved there. With bot id 900, "<@!900>  hi <@900>" ends as "hi" once trimmed.
    for (size_t at = out.find(mention); at != std::string::npos; at = out.find(mention, at)) {
      out.erase(at, mention.size());
    }
  }
  return std::string(text::TrimSpace(out));
}

// The content type wins over the file name, so "a.png" sent as video/mp4 is a video. A type
// outside the three families, such as application/octet-stream, falls through to the extension,
// and an unknown extension gives kFile.
MessageType guessAttachmentType(const std::string& file_name, const std::string& content_type) {
  std::string ct = text::ToLower(content_type);
  if (ct.rfind("image/", 0) == 0) return MessageType::kImage;
  if (ct.rfind("video/", 0) == 0) return MessageType::kVideo;
  if (ct.rfind("audio/", 0) == 0) return MessageType::kVoice;
  std::string name = text::ToLower(file_name);
  auto endsWith = [&](std::initializer_list<const char*> exts) {
    return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) {
      return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    });
  };
  if (endsWith({".jpg", ".jpeg", ".png", ".gif", ".webp"})) return MessageType::kImage;
  if (endsWith({".mp4", ".avi", ".mov", ".mkv"})) return MessageType::kVideo;
  if (endsWith({".mp3", ".wav", ".ogg", ".flac"})) return MessageType::kVoice;
  return MessageType::kFile;
}

std::vector<Attachment> extractAttachments(const json& list) {
  std::vector<Attachment> out;
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object()) continue;
    std::string name = a.value("filename", "");
    std::string type = a.contains("content_type") && a["content_type"].is_string()
                           ? a["content_type"].get<std::string>()
                           : "";
    out.push_back({guessAttachmentType(name, type), a.value("url", ""), name});
  }
  return out;
}

std::string normalizeToken(std::string token) {
  if (token.size() > 3 && token.rfind("Bot ", 0) == 0) token.erase(0, 4);
  return token;
}

DiscordChannel::DiscordChannel(const ChannelConfig& config, MessageHandler handler)
    : token_(config.Setting("token")),
      allow_from_(ParseAllowFrom(config.Setting("allow_from"))),
      api_base_(config.Setting("api_base")),
      gateway_url_(config.Setting("gateway_url")),
      ca_file_(config.Setting("ca_file")),
      handler_(std::move(handler)) {
  if (api_base_.empty()) api_base_ = kDefaultAPIBase;
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
  // strtol gives 0 for text that is no number, and max lifts 0 and negatives to 1, so "abc" and
  // "-5" both mean 1 ms. An unset value keeps the default from the header.
  if (std::string d = config.Setting("reconnect_delay_ms"); !d.empty()) {
    reconnect_delay_ = std::chrono::milliseconds(std::max(1L, std::strtol(d.c_str(), nullptr, 10)));
  }
  if (std::string d = config.Setting("hello_timeout_ms"); !d.empty()) {
    hello_timeout_ = std::chrono::milliseconds(std::max(1L, std::strtol(d.c_str(), nullptr, 10)));
  }
}

// Queued tasks and the session point back at this object, so they must end before its members go.
// Stop is called here, not left to the base destructor, where the overrides ended and stopped
// could no longer be reached.
DiscordChannel::~DiscordChannel() { (void)Stop(Context::Background()); }

std::string DiscordChannel::BotID() const {
  std::lock_guard lock(mu_);
  return bot_id_;
}

Result<json> DiscordChannel::rest(const Context& ctx, const std::string& method,
                                  const std::string& path, const json* body) {
  platform::http::Client client;
  {
    // The client is copied so that mu_ is free during the request and the rate-limit sleeps;
    // otherwise each reader of the bot id or the channel types would wait as long.
    std::lock_guard lock(mu_);
    if (!http_) return Fail("discord: not started");
    client = *http_;
  }
  // At most four requests are sent: attempts 0 to 2 may sleep and retry on a 429, while a 429 on
  // attempt 3 falls through to the status check and fails. The request is rebuilt each time
  // because Do takes it by move.
  for (int attempt = 0;; ++attempt) {
    platform::http::Request req;
    req.method = method;
    req.url = api_base_ + path;
    req.headers.Set("Authorization", "Bot " + token_);
    req.headers.Set("User-Agent", "DiscordBot (vantrel, 1)");
    if (body != nullptr) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body->dump();
    }
    auto reply = client.Do(ctx, std::move(req));
    if (!reply) return FailWrap(fmt::format("discord: {} {}", method, path), reply.error());
    if (reply->status_code == 429 && attempt < 3) {
      json j = json::parse(reply->body, nullptr, false);
      double wait = j.is_object() && j.contains("retry_after") && j["retry_after"].is_number()
                        ? j["retry_after"].get<double>()
                        : std::strtod(reply->headers.Get("Retry-After").c_str(), nullptr);
      // Written as a negation so that NaN, which strtod can return, is refused along with negative
      // waits. A wait of 0.05 is slept, 31 fails at once. The upper bound also keeps the
      // conversion to nanoseconds below from overflowing.
      if (!(wait >= 0) || wait > std::chrono::duration<double>(kMaxRetryAfter).count()) {
        return Fail(fmt::format("discord: {} {}: rate limited for {}s", method, path, wait));
      }
      log::Printf("[discord] rate limited on {} {}, retrying in {}s", method, path, wait);
      if (!ctx.SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(wait)))) {
        return Fail(fmt::format("discord: {} {}: canceled", method, path));
      }
      continue;
    }
    if (reply->status_code / 100 != 2) {
      json j = json::parse(reply->body, nullptr, false);
      std::string why = j.is_object() ? j.value("message", "") : "";
      return Fail(fmt::format("discord: {} {}: {}{}", method, path, reply->status,
                              why.empty() ? "" : ": " + why));
    }
    // Some calls succeed with no body at all; they give an empty object, not the invalid JSON
    // error.
    if (text::TrimSpace(reply->body).empty()) return json::object();
    json j = json::parse(reply->body, nullptr, false);
    if (j.is_discarded()) return Fail(fmt::format("discord: {} {}: invalid JSON", method, path));
    return j;
  }
}

Result<DiscordChannel::Opened> DiscordChannel::open(const Context& ctx) {
  WarnIfAllowListEmpty("discord");
  token_ = normalizeToken(token_);
  platform::http::ClientOptions options;
  options.timeout = 30s;
  options.ca_file = ca_file_;
  {
    std::lock_guard lock(mu_);
    http_.emplace(options);
  }
  gateway::Options o;
  o.name = "discord";
  o.ca_file = ca_file_;
  o.proxy = gateway::GatewayProxy("discord", *http_, api_base_);
  // A bad token, a bad shard, intents it may not use.
  o.auth_closes = {4004, 4010, 4011, 4012, 4013, 4014};
  o.hello_timeout = hello_timeout_;
  o.reconnect_delay = reconnect_delay_;
  o.asked_log = "gateway asked for a reconnect";
  o.auth_close_log_suffix = ", not reconnecting";
  o.reconnect_failed_log = "gateway reconnect failed";
  o.closed_before_hello = "closed before hello";
  auto s = std::make_shared<Session>(*this, std::move(o), ctx);
  if (auto st = s->gw.Connect(false); !st) {
    s->gw.Cancel();
    return tl::unexpected(st.error());
  }
  Opened opened;
  // This pointer leads to gw but shares ownership of the whole Session, so the protocol object
  // that gw refers back to lives as long as anyone holds the gateway session.
  opened.session = std::shared_ptr<gateway::Session>(s, &s->gw);
  opened.connected = true;
  opened.started_log = fmt::format("[discord] Discord bot started (user={})", s->user_name);
  return opened;
}

// The address is chosen in order: the resume address from READY when resuming, then the configured
// one, then a REST look-up. One that already has a query is used unchanged.
Result<std::string> DiscordChannel::Session::URL(gateway::Session& s, bool resume) {
  std::string url = resume && !resume_url.empty() ? resume_url : ch.gateway_url_;
  if (url.empty()) {
    auto j = ch.rest(s.ctx(), "GET", "/gateway/bot", nullptr);
    if (!j) return tl::unexpected(j.error());
    url = j->is_object() ? j->value("url", "") : "";
    if (url.empty()) return Fail("discord: the gateway lookup named no URL");
  }
  if (url.find('?') == std::string::npos) {
    size_t scheme = url.find("://");
    // The search starts behind "://" so that its slashes are not taken for a path. A bare host
    // gets "/?v=10&encoding=json", while an address with a path gets the query alone.
    bool has_path =
        url.find('/', scheme == std::string::npos ? 0 : scheme + 3) != std::string::npos;
    url += has_path ? "?v=10&encoding=json" : "/?v=10&encoding=json";
  }
  return url;
}

Result<bool> DiscordChannel::Session::Greet(gateway::Session& s, bool resume) {
  json payload;
  // Resuming needs a session id that the gateway has not declared invalid. Otherwise the bot
  // identifies as new, even on a reconnect, and the old id and sequence number are dropped first
  // so that neither is used with the new session.
  if (resume && !session_id.empty() && !reidentify) {
    payload = {{"op", 6},
               {"d",
                {{"token", "Bot " + ch.token_},
                 {"session_id", session_id},
                 {"seq", s.beat.seq ? json(*s.beat.seq) : json(nullptr)}}}};
  } else {
    session_id.clear();
    s.beat.seq.reset();
    reidentify = false;
    payload = {
        {"op", 2},
        {"d",
         {{"token", "Bot " + ch.token_},
          {"intents", kIntents},
          {"properties", {{"os", "linux"}, {"browser", "vantrel"}, {"device", "vantrel"}}}}}};
  }
  if (auto st = s.Write(payload.dump()); !st) return tl::unexpected(st.error());
  // The first session: Start answers once the gateway said who the bot is.
  return !resume;
}

// Runs on the session's thread, and so does messageCreate with its possible REST look-up: a slow
// look-up holds up the payloads behind it. The result is false only for an opcode not handled
// here.
bool DiscordChannel::Session::OnPayload(gateway::Session& s, int op, const json& j, const json& d) {
  const json empty = json::object();
  switch (op) {
    case 0: {
      std::string t = j.value("t", "");
      if (t == "READY" && d.is_object()) {
        session_id = d.value("session_id", "");
        resume_url = d.value("resume_gateway_url", "");
        const json& user = d.contains("user") ? d["user"] : empty;
        user_name = user.is_object() ? user.value("username", "") : "";
        std::lock_guard lock(ch.mu_);
        ch.bot_id_ = user.is_object() ? idOf(user, "id") : "";
        if (d.contains("private_channels") && d["private_channels"].is_array()) {
          for (const auto& c : d["private_channels"]) {
            if (c.is_object()) ch.channel_types_[idOf(c, "id")] = c.value("type", 1);
          }
        }
        s.ready = true;
      } else if (t == "RESUMED") {
        s.ready = true;
        log::Printf("[discord] gateway session resumed");
      } else if ((t == "CHANNEL_CREATE" || t == "CHANNEL_UPDATE") && d.is_object()) {
        std::lock_guard lock(ch.mu_);
        ch.channel_types_[idOf(d, "id")] = d.value("type", 0);
      } else if (t == "GUILD_CREATE" && d.is_object() && d.contains("channels") &&
                 d["channels"].is_array()) {
        std::lock_guard lock(ch.mu_);
        for (const auto& c : d["channels"]) {
          if (c.is_object()) ch.channel_types_[idOf(c, "id")] = c.value("type", 0);
        }
      } else if (t == "MESSAGE_CREATE" && d.is_object()) {
        // Called without holding mu_, because messageCreate takes that lock itself and the mutex
        // is not recursive.
        ch.messageCreate(d);
      }
      return true;
    }
    case 1:
      (void)s.Write(s.beat.Payload());
      return true;
    case 7:
      s.reconnect = true;
      return true;
    // Only a d of true lets the session be resumed; false, a missing value or another type makes
    // the next Greet identify afresh.
    case 9:
      s.reconnect = true;
      reidentify = !(d.is_boolean() && d.get<bool>());
      return true;
    default:
      return false;
  }
}

void DiscordChannel::ended(const gateway::Session&, const gateway::RunEnd& end) {
  if (end.thrown) log::Printf("[discord] gateway: {}", end.error);
}

void DiscordChannel::stopped(bool, bool) { log::Printf("[discord] Discord bot stopped"); }

// Success does not mean that something was posted: without a session, or with empty text, the call
// returns Ok and sends nothing. Only Content goes out; attachments are not posted.
Status DiscordChannel::Send(const Context& ctx, const std::string& chat_id, const Message& msg) {
  if (!session()) return Ok();
  if (msg.Content.empty()) return Ok();
  json body = {{"content", msg.Content}};
  auto r = rest(ctx, "POST", "/channels/" + extractChannelID(chat_id) + "/messages", &body);
  if (!r) return tl::unexpected(r.error());
  return Ok();
}

// Type 1 is a private channel. The cache is asked first, and the lock is released before rest,
// which takes it too. A failed look-up counts as not private and is not cached, so the next
// message asks again.
bool DiscordChannel::isDMChannel(const std::string& channel_id) {
  {
    std::lock_guard lock(mu_);
    auto it = channel_types_.find(channel_id);
    if (it != channel_types_.end()) return it->second == 1;
  }
  auto j = rest(Context::Background(), "GET", "/channels/" + channel_id, nullptr);
  if (!j) {
    log::Printf("[discord] channel look-up: {}", j.error());
    return false;
  }
  if (!j->is_object()) return false;
  int type = j->value("type", -1);
  std::lock_guard lock(mu_);
  channel_types_[channel_id] = type;
  return type == 1;
}

void DiscordChannel::keepTyping(const Context& ctx, const std::string& channel_id) {
  if (!session()) return;
  // The first indicator goes out even when the handler has returned already
  // (it only queues the message): the answer is still being worked on.
  (void)rest(WithoutCancel(ctx), "POST", "/channels/" + channel_id + "/typing", nullptr);
  // The loop ends when messageCreate's task cancels the context after the handler returns. A
  // handler that takes 20 s shows the indicator at about 0, 8 and 16 s.
  while (ctx.SleepFor(kTypingEvery)) {
    (void)rest(ctx, "POST", "/channels/" + channel_id + "/typing", nullptr);
  }
}

// The filters run from cheap to costly. The bot's own messages go first, so it cannot answer
// itself, and the channel look-up comes only after the sender is admitted. Outside private
// channels the bot must be in the mentions list; a mention in the text alone does not count.
void DiscordChannel::messageCreate(const json& d) {
  const json empty = json::object();
  const json& author = d.contains("author") && d["author"].is_object() ? d["author"] : empty;
  std::string author_id = idOf(author, "id");
  std::string bot_id = BotID();
  if (author_id.empty() || author_id == bot_id) return;
  if (author.contains("bot") && author["bot"].is_boolean() && author["bot"].get<bool>()) return;
  // Before any work: a stranger causes no look-up and no typing.
  if (!SenderAllowed("discord", author_id)) return;
  std::string channel_id = idOf(d, "channel_id");
  if (channel_id.empty()) return;
  bool is_private = isDMChannel(channel_id);
  if (!is_private) {
    bool mentioned = false;
    if (d.contains("mentions") && d["mentions"].is_array()) {
      for (const auto& m : d["mentions"]) {
        if (m.is_object() && idOf(m, "id") == bot_id) mentioned = true;
      }
    }
    if (!mentioned) return;
  }
  std::string chat_id = (is_private ? "dm:" : "guild:") + channel_id;
  std::string content =
      d.contains("content") && d["content"].is_string() ? d["content"].get<std::string>() : "";
  Message msg;
  msg.Content = cleanMentions(content, bot_id);
  msg.Attachments = extractAttachments(d.contains("attachments") ? d["attachments"] : empty);
  if (msg.Content.empty() && msg.Attachments.empty()) return;
  msg.Type = msg.Attachments.empty() ? MessageType::kText : msg.Attachments.front().Type;
  Context ctx = WithChannelName(Context::Background(), "discord");
  // The chat id is the key, so messages of one chat are handled one after another while other
  // chats go on beside them. The task holds a plain this, so the channel has to outlive it.
  tasks_.SpawnInOrder(
      "discord", chat_id, [this, ctx, chat_id, channel_id, author_id, msg, is_private] {
        auto [child, cancel] = WithCancel(ctx);
        tasks_.Spawn("discord",
                     [this, child = child, channel_id] { keepTyping(child, channel_id); });
        handler_(child, chat_id, author_id, msg, !is_private);
        cancel();
      });
}

}  // namespace vantrel::channels::discord
