/*
 * Keeps a WeChat bot logged in, polls the service for messages, and sends text and typing signals.
 * Run fetches a batch with the current cursor, notes the context tokens, turns user messages into
 * IncomingMessage values and calls the handlers on its own thread. A send uses the token of the
 * message being answered or one from the map that the poll loop and Reply fill. mu_ guards the
 * login state and tokens_mu_ the map; neither is held during a request. Login must succeed before
 * Run or a send, and handlers are registered before Run because their list has no lock.
 */
#include "channels/weixin/sdk/bot.h"

#include <cstdio>

namespace vantrel::channels::weixin::sdk {

namespace {

constexpr const char* kNotLoggedIn = "not logged in; call Login() first";
constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{10000};

// Strict reads: a field of the wrong type makes the whole message undecodable.
template <class T>
T field(const json& j, const char* key) {
  // A missing or null key gives T{}, such as 0 or an empty string. A value that get can't convert
  // throws, and Run's catch then drops that one message.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  return it->get<T>();
}

std::optional<CDNMedia> mediaRef(const json& part, const char* key) {
  auto it = part.find(key);
  if (it == part.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw std::invalid_argument("media reference is not an object");
  return CDNMedia{field<std::string>(*it, "encrypt_query_param"),
                  field<std::string>(*it, "aes_key"), field<int>(*it, "encrypt_type")};
}

const json* part(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::invalid_argument("item part is not an object");
  return &*it;
}

std::string detectType(const json& items) {
  if (items.empty()) return "text";
  switch (field<int>(items[0], "type")) {
    case 2:
      return "image";
    case 3:
      return "voice";
    case 4:
      return "file";
    case 5:
      return "video";
    default:
      return "text";
  }
}

// Items of type 2 to 5 add one line each, with a bracketed placeholder where there is nothing to
// show. A type 1 item without text_item adds none, as when it carries just a quotation.
std::string extractText(const json& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    switch (field<int>(item, "type")) {
      case 1:
        if (const json* t = part(item, "text_item"))
          lines.push_back(field<std::string>(*t, "text"));
        break;
      case 2: {
        const json* p = part(item, "image_item");
        std::string url = p ? field<std::string>(*p, "url") : "";
        lines.push_back(url.empty() ? "[image]" : url);
        break;
      }
      case 3: {
        const json* p = part(item, "voice_item");
        std::string text = p ? field<std::string>(*p, "text") : "";
        lines.push_back(text.empty() ? "[voice]" : text);
        break;
      }
      case 4: {
        const json* p = part(item, "file_item");
        std::string name = p ? field<std::string>(*p, "file_name") : "";
        lines.push_back(name.empty() ? "[file]" : name);
        break;
      }
      case 5:
        lines.push_back("[video]");
        break;
      default:
        break;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

int64_t decimalOrZero(const std::string& s) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop can't overflow.
  // Signs, blanks and letters give 0 too; "12" runs 1, then 12.
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::vector<std::string> ChunkText(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  // With the default limit of 2000 this is 600: a separator at 1500 is used, one at 500 isn't,
  // which avoids very short pieces. limit must be above zero, since each round has to remove at
  // least a byte.
  const size_t threshold = limit * 3 / 10;
  while (text.size() > limit) {
    std::string_view window = text.substr(0, limit);
    size_t cut = 0;
    // The separator stays with the piece before it, so joining the pieces gives back the text: a
    // break at 1500 makes a piece of 1502 bytes.
    if (size_t p = window.rfind("\n\n"); p != std::string_view::npos && p > threshold) {
      cut = p + 2;
    } else if (size_t p = window.rfind('\n'); p != std::string_view::npos && p > threshold) {
      cut = p + 1;
    } else if (size_t p = window.rfind(' '); p != std::string_view::npos && p > threshold) {
      cut = p + 1;
    } else {
      // text[cut] exists because text is longer than limit. Stepping back over UTF-8 continuation
      // bytes finds the start of a character: with 3-byte characters and a limit of 2000, bytes
      // 2000 and 1999 are continuations, so the cut falls at 1998.
      cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = limit;  // not UTF-8 at all: cut where the limit says
    }
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  // Runs for empty text too, so the result has at least one piece.
  out.emplace_back(text);
  return out;
}

// Throws when a field has the wrong type, so a caller has to catch, as Run does.
std::optional<IncomingMessage> ParseMessage(const json& wire) {
  if (field<int>(wire, "message_type") != 1) return std::nullopt;
  IncomingMessage m;
  m.user_id = field<std::string>(wire, "from_user_id");
  m.context_token = field<std::string>(wire, "context_token");
  m.timestamp = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(field<int64_t>(wire, "create_time_ms")));
  json items = field<json>(wire, "item_list");
  if (!items.is_array()) items = json::array();
  m.type = detectType(items);
  m.text = extractText(items);
  // Parts are picked up by their key, whatever the item's type number says. With several ref_msg
  // parts the last one stays.
  for (const auto& item : items) {
    if (const json* p = part(item, "image_item")) {
      m.images.push_back({mediaRef(*p, "media"), mediaRef(*p, "thumb_media"),
                          field<std::string>(*p, "aeskey"), field<std::string>(*p, "url"),
                          field<int>(*p, "thumb_width"), field<int>(*p, "thumb_height")});
    }
    if (const json* p = part(item, "voice_item")) {
      m.voices.push_back({mediaRef(*p, "media"), field<std::string>(*p, "text"),
                          field<int>(*p, "playtime"), field<int>(*p, "encode_type")});
    }
    if (const json* p = part(item, "file_item")) {
      m.files.push_back({mediaRef(*p, "media"), field<std::string>(*p, "file_name"),
                         field<std::string>(*p, "md5"),
                         decimalOrZero(field<std::string>(*p, "len"))});
    }
    if (const json* p = part(item, "video_item")) {
      m.videos.push_back({mediaRef(*p, "media"), mediaRef(*p, "thumb_media"),
                          field<int>(*p, "play_length"), 0, 0});
    }
    if (const json* p = part(item, "ref_msg")) {
      QuotedMessage q;
      q.title = field<std::string>(*p, "title");
      if (const json* inner = part(*p, "message_item")) {
        if (const json* t = part(*inner, "text_item")) q.text = field<std::string>(*t, "text");
      }
      m.quoted = q;
    }
  }
  m.raw = wire;
  return m;
}

Bot::Bot(BotOptions options) : options_(std::move(options)) {
  if (options_.base_url.empty()) options_.base_url = kDefaultBaseURL;
}

std::optional<Credentials> Bot::credentials() const {
  // Returns a copy, so callers can make slow requests with it after the lock is gone.
  std::lock_guard lock(mu_);
  return credentials_;
}

std::optional<std::string> Bot::contextToken(const std::string& user_id) const {
  std::lock_guard lock(tokens_mu_);
  auto it = context_tokens_.find(user_id);
  if (it == context_tokens_.end()) return std::nullopt;
  return it->second;
}

void Bot::rememberContext(const json& wire) {
  // The token is filed under the other party, which for a bot-sent message (type 2) is the
  // recipient.
  std::string user = field<int>(wire, "message_type") == 2
                         ? field<std::string>(wire, "to_user_id")
                         : field<std::string>(wire, "from_user_id");
  std::string token = field<std::string>(wire, "context_token");
  if (user.empty() || token.empty()) return;
  std::lock_guard lock(tokens_mu_);
  context_tokens_[user] = token;
}

void Bot::log(const char* level, const std::string& message) const {
  if (options_.log_level == "silent") return;
  std::fputs(fmt::format("[wechatbot] [{}] {}\n", level, message).c_str(), stderr);
}

void Bot::reportError(const Error& e) const {
  log("error", e.Message());
  if (options_.on_error) options_.on_error(e);
}

bool Bot::sleep(const Context& ctx, std::chrono::milliseconds d) const {
  return options_.sleep ? options_.sleep(ctx, d) : ctx.SleepFor(d);
}

// Copies the address under mu_ but logs in without the lock, because waiting for a scan can take
// long and Stop needs mu_. On failure the old credentials and address stay.
Result<Credentials> Bot::Login(const Context& ctx, bool force) {
  LoginOptions o;
  {
    std::lock_guard lock(mu_);
    o.base_url = options_.base_url;
  }
  o.cred_path = options_.cred_path;
  o.force = force;
  o.on_qr_url = options_.on_qr_url;
  o.on_scanned = options_.on_scanned;
  o.on_expired = options_.on_expired;
  o.poll_interval = options_.qr_poll_interval;
  o.now = options_.now;
  // The qualifier picks the free function; plain Login would name this member.
  ASSIGN_OR_RETURN(Credentials c, sdk::Login(ctx, client_, o));
  {
    std::lock_guard lock(mu_);
    credentials_ = c;
    options_.base_url = c.base_url;
  }
  log("info", "Logged in as " + c.user_id);
  return c;
}

void Bot::OnMessage(MessageHandler handler) { handlers_.push_back(std::move(handler)); }

// With no Run in progress poll_cancel_ is empty and nothing happens.
void Bot::Stop() {
  std::lock_guard lock(mu_);
  if (poll_cancel_) poll_cancel_();
}

Status Bot::Run(const Context& ctx) {
  Context loop;
  {
    std::lock_guard lock(mu_);
    if (!credentials_) return Fail(kNotLoggedIn);
    auto [c, cancel] = WithCancel(ctx);
    loop = c;
    poll_cancel_ = cancel;
  }
  log("info", "Long-poll loop started");
  auto backoff = kFirstBackoff;
  for (;;) {
    if (loop.Done()) break;
    // Read anew each round, since a re-login changes token and address. Once set, the optional is
    // never reset, so the dereference holds.
    Credentials creds = *credentials();
    auto r = client_.GetUpdates(loop, creds.base_url, creds.token, cursor_);
    if (r) {
      if (!r->get_updates_buf.empty()) cursor_ = r->get_updates_buf;
      for (const auto& wire : r->msgs) {
        std::optional<IncomingMessage> msg;
        try {
          if (!wire.is_object()) continue;
          // Comes before ParseMessage, which drops bot-sent messages whose token is still wanted,
          // and before the handlers, which may call Send.
          rememberContext(wire);
          msg = ParseMessage(wire);
        } catch (const std::exception&) {
          continue;  // not a message we can read
        }
        if (!msg) continue;
        // Outside the try, so the catch swallows decoding errors but not a handler's exception.
        // The next poll waits until the handlers return.
        for (const auto& h : handlers_) h(*msg);
      }
      backoff = kFirstBackoff;
      continue;
    }
    // A request cut short by Stop also lands here and isn't an error to report.
    if (loop.Done()) break;
    if (IsSessionExpired(r.error())) {
      // File, tokens and cursor belong to the ended session and go before the new login. That
      // login runs on this thread, so polling rests until it returns.
      log("warn", "Session expired \u2014 re-login required");
      (void)ClearCredentials(ResolveCredPath(options_.cred_path));
      {
        std::lock_guard lock(tokens_mu_);
        context_tokens_.clear();
      }
      cursor_.clear();
      auto relogin = Login(loop, true);
      if (relogin) {
        backoff = kFirstBackoff;
        continue;
      }
      if (loop.Done()) break;
      reportError(relogin.error());
      sleep(loop, backoff);
      continue;
    }
    reportError(r.error());
    // Ends early on Stop, so a stopping channel isn't held for the pause.
    sleep(loop, backoff);
    // Repeated failures pause for 1000, 2000, 4000, 8000 and then 10000 ms each.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  log("info", "Long-poll loop stopped");
  // A later Stop must not call the cancel function of a finished run.
  std::lock_guard lock(mu_);
  poll_cancel_ = nullptr;
  return Ok();
}

Status Bot::sendText(const Context& ctx, const std::string& user_id, const std::string& text,
                     const std::string& context_token) {
  auto creds = credentials();
  if (!creds) return Fail(kNotLoggedIn);
  // The first failure ends the call with the earlier pieces already delivered. 4500 bytes without
  // separators go as 2000, 2000 and 500.
  for (const auto& piece : ChunkText(text)) {
    TRY(client_.SendMessage(ctx, creds->base_url, creds->token,
                            BuildTextMessage(user_id, context_token, piece)));
  }
  return Ok();
}

Status Bot::Send(const Context& ctx, const std::string& user_id, const std::string& text) {
  auto token = contextToken(user_id);
  if (!token) return Fail(fmt::format("no context_token for user {}", user_id));
  return sendText(ctx, user_id, text, *token);
}

Status Bot::Reply(const Context& ctx, const IncomingMessage& msg, const std::string& text) {
  // Remembered so that a later Send or typing call to this user works even if the poll loop never
  // saw the message.
  if (!msg.user_id.empty() && !msg.context_token.empty()) {
    std::lock_guard lock(tokens_mu_);
    context_tokens_[msg.user_id] = msg.context_token;
  }
  return sendText(ctx, msg.user_id, text, msg.context_token);
}

Status Bot::typing(const Context& ctx, const std::string& user_id, int status, bool need_token) {
  auto token = contextToken(user_id);
  if (!token) {
    // Without a token StopTyping has nothing it could send, so it counts as done; SendTyping
    // reports an error instead.
    if (!need_token) return Ok();
    return Fail(fmt::format("no context_token for user {}", user_id));
  }
  auto creds = credentials();
  if (!creds) return Fail(kNotLoggedIn);
  ASSIGN_OR_RETURN(GetConfigResponse cfg,
                   client_.GetConfig(ctx, creds->base_url, creds->token, user_id, *token));
  // The ticket is fetched afresh for each call; an empty one means no indicator and still success.
  if (cfg.typing_ticket.empty()) return Ok();
  return client_.SendTyping(ctx, creds->base_url, creds->token, user_id, cfg.typing_ticket, status);
}

Status Bot::SendTyping(const Context& ctx, const std::string& user_id) {
  return typing(ctx, user_id, 1, true);
}

Status Bot::StopTyping(const Context& ctx, const std::string& user_id) {
  return typing(ctx, user_id, 2, false);
}

}  // namespace vantrel::channels::weixin::sdk
