/*
 * Builds the JSON and headers of each request, sends it, and turns the reply into a plain record
 * or an Error. Calls that carry a token go through apiPost, which adds base_info and the auth
 * headers, sets the deadline and judges the envelope, so its callers only see bodies whose ret
 * reads as 0. The two QR calls carry no token and go through get, which judges neither HTTP status
 * nor envelope. Replies are read with stringField and intField, so an absent field becomes "" or 0
 * instead of an error.
 */
#include "channels/weixin/sdk/protocol.h"

#include <cstring>

#include "channels/weixin/sdk/crypto.h"

namespace vantrel::channels::weixin::sdk {

namespace http = platform::http;

namespace {

ojson baseInfo() { return ojson{{"channel_version", "2.0.0"}}; }

// Fields that are missing or of another type read as zero values, as an
// undecodable body does.
std::string stringField(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int intField(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  // Only JSON integers count: 3 gives 3, while "3" and 3.0 both give 0.
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A body that does not parse becomes a null value, which the field readers then treat as a reply
// with no fields. Callers that must tell the two apart use ParseJSON directly.
json parseOrNull(std::string_view body) {
  auto j = ParseJSON(body);
  return j ? std::move(*j) : json();
}

http::ClientOptions withTimeout(std::chrono::milliseconds t) {
  http::ClientOptions o;
  o.timeout = t;
  return o;
}

}  // namespace

std::string APIError::Text() const {
  return fmt::format("ilink api: {} (http={}, errcode={})", message, http_status, err_code);
}

// Builds an error of kind kAPIError and, for errcode -14, wraps it in one of kind kSessionExpired
// with the same text.
Error APIError::ToError() const {
  Error e(kAPIError, Text());
  // Still an API error underneath, so Is(kAPIError) holds for it too.
  if (IsSessionExpired()) return Error::WrapAs(Text(), std::move(e)).WithKind(kSessionExpired);
  return e;
}

// Only the refusal itself counts, not an error that wraps one.
bool IsSessionExpired(const Error& e) { return e.Kind() == &kSessionExpired; }

// The digits are encoded, not the four raw bytes: 1 becomes the text "1" and then "MQ==".
std::string WechatUINFromNumber(uint32_t n) { return Base64Encode(std::to_string(n)); }

std::string RandomWechatUIN() {
  auto b = RandomBytes(4);
  uint32_t n = 0;
  if (b) {
    // Folds the bytes in big-endian order, so 00 00 01 02 gives 258. The unsigned loop variable
    // keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (unsigned char c : *b) n = (n << 8) | c;
  }
  return WechatUINFromNumber(n);
}

std::string NewUUID() {
  auto r = RandomBytes(16);
  std::string b = r ? *r : std::string(16, '\0');
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant; the
  // other bits stay as drawn. A byte 0xff becomes 0x4f here and 0xbf on the next line.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = HexLower(b);
  // 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which puts the version digit first in
  // the third group and the variant digit first in the fourth.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

http::Headers AuthHeaders(const std::string& token) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Authorizationtype", "ilink_bot_token");
  h.Set("Authorization", "Bearer " + token);
  h.Set("X-Wechat-Uin", RandomWechatUIN());
  return h;
}

ojson BuildMediaMessage(const std::string& to_user, const std::string& context_token, ojson items) {
  ojson m = ojson::object();
  m["from_user_id"] = "";
  m["to_user_id"] = to_user;
  // Drawn on each build, so building the same text twice gives two different ids, while sending
  // one built message again repeats its id.
  m["client_id"] = NewUUID();
  m["message_type"] = 2;
  m["message_state"] = 2;
  m["context_token"] = context_token;
  m["item_list"] = std::move(items);
  return m;
}

ojson BuildTextMessage(const std::string& to_user, const std::string& context_token,
                       const std::string& text) {
  ojson item = {{"type", 1}, {"text_item", {{"text", text}}}};
  // item_list is an array even when it holds a single item.
  return BuildMediaMessage(to_user, context_token, ojson::array({item}));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. The unsigned
  // type matters too, because std::isalnum is undefined for negative values. As an example, "qr
  // 1&x" becomes "qr+1%26x".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Each HTTP client gets its timeout at construction, so the 45 s and the 15 s calls need one each.
Client::Client() : long_(withTimeout(kLongPollTimeout)), short_(withTimeout(kRequestTimeout)) {}

Result<http::Reply> Client::get(const Context& ctx, const std::string& url,
                                http::Headers headers) const {
  http::Request req;
  req.url = url;
  req.headers = std::move(headers);
  return long_.Do(ctx, std::move(req));
}

Result<QRCodeResponse> Client::GetQRCode(const Context& ctx, const std::string& base_url) const {
  auto r = get(ctx, base_url + "/ilink/bot/get_bot_qrcode?bot_type=3", {});
  if (!r) return FailWrap("get_bot_qrcode", r.error());
  auto j = ParseJSON(r->body);
  // Without a decodable body there is no code to show, so this is an error here, whereas
  // PollQRStatus reads such a body as an empty status.
  if (!j) return FailWrap("get_bot_qrcode decode", j.error());
  return QRCodeResponse{stringField(*j, "qrcode"), stringField(*j, "qrcode_img_content")};
}

Result<QRStatusResponse> Client::PollQRStatus(const Context& ctx, const std::string& base_url,
                                              const std::string& qrcode) const {
  http::Headers h;
  h.Set("iLink-App-ClientVersion", "1");
  auto r = get(ctx, base_url + "/ilink/bot/get_qrcode_status?qrcode=" + QueryEscape(qrcode),
               std::move(h));
  // The transport error is passed on as it is, without the prefix that GetQRCode adds.
  if (!r) return tl::unexpected(std::move(r).error());
  json j = parseOrNull(r->body);
  return QRStatusResponse{stringField(j, "status"), stringField(j, "bot_token"),
                          stringField(j, "ilink_bot_id"), stringField(j, "ilink_user_id"),
                          stringField(j, "baseurl")};
}

Result<std::string> Client::apiPost(const Context& ctx, const std::string& base_url,
                                    const std::string& path, const std::string& token, ojson body,
                                    std::chrono::milliseconds timeout) const {
  // body is this function's own copy, so the caller's object does not gain the extra key.
  body["base_info"] = baseInfo();
  http::Request req;
  req.method = "POST";
  req.url = base_url + path;
  req.headers = AuthHeaders(token);
  req.body = ToJSON(body);
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout);
  // The client is picked by comparing the timeout, so any value other than kLongPollTimeout runs
  // on short_ and stays under that client's 15 s setting, even if a longer one is passed.
  auto r = (timeout == kLongPollTimeout ? long_ : short_).Do(call_ctx, std::move(req));
  cancel();
  if (!r) return FailWrap(path, r.error());
  if (r->status_code >= 400) {
    // The whole body becomes the message and the code stays 0. An errcode of -14 inside an HTTP
    // error reply therefore does not mark the session as expired.
    return tl::unexpected(APIError{r->body, r->status_code, 0}.ToError());
  }
  json env = parseOrNull(r->body);
  int ret = intField(env, "ret");
  // An absent ret, or a body that is not JSON, also reads as 0 and counts as success. errcode is
  // not consulted here, so {"ret":0,"errcode":-14} passes.
  if (ret == 0) return std::move(r->body);
  int code = intField(env, "errcode");
  std::string msg = stringField(env, "errmsg");
  if (msg.empty()) msg = fmt::format("ret={}", ret);
  // errcode takes precedence and ret stands in when it is 0 or absent: {"ret":-1} is reported as
  // "ret=-1" with errcode -1. By the same rule a bare ret of -14 counts as an expired session.
  return tl::unexpected(APIError{msg, r->status_code, code != 0 ? code : ret}.ToError());
}

Result<GetUpdatesResponse> Client::GetUpdates(const Context& ctx, const std::string& base_url,
                                              const std::string& token,
                                              const std::string& cursor) const {
  ASSIGN_OR_RETURN(std::string body, apiPost(ctx, base_url, "/ilink/bot/getupdates", token,
                                             ojson{{"get_updates_buf", cursor}}, kLongPollTimeout));
  json j = parseOrNull(body);
  GetUpdatesResponse out;
  // Reads as 0 here, since apiPost has turned any other ret into an error; errcode below can still
  // be nonzero.
  out.ret = intField(j, "ret");
  out.get_updates_buf = stringField(j, "get_updates_buf");
  out.errcode = intField(j, "errcode");
  out.errmsg = stringField(j, "errmsg");
  if (j.is_object() && j.contains("msgs") && j["msgs"].is_array()) {
    // The elements are moved out of j, which is not read again afterwards.
    for (auto& m : j["msgs"]) out.msgs.push_back(std::move(m));
  }
  return out;
}

Status Client::SendMessage(const Context& ctx, const std::string& base_url,
                           const std::string& token, const ojson& msg) const {
  TRY(apiPost(ctx, base_url, "/ilink/bot/sendmessage", token, ojson{{"msg", msg}},
              kRequestTimeout));
  return Ok();
}

Result<GetConfigResponse> Client::GetConfig(const Context& ctx, const std::string& base_url,
                                            const std::string& token, const std::string& user_id,
                                            const std::string& context_token) const {
  ASSIGN_OR_RETURN(std::string body,
                   apiPost(ctx, base_url, "/ilink/bot/getconfig", token,
                           ojson{{"ilink_user_id", user_id}, {"context_token", context_token}},
                           kRequestTimeout));
  json j = parseOrNull(body);
  return GetConfigResponse{stringField(j, "typing_ticket"), intField(j, "ret")};
}

Status Client::SendTyping(const Context& ctx, const std::string& base_url, const std::string& token,
                          const std::string& user_id, const std::string& typing_ticket,
                          int status) const {
  TRY(apiPost(
      ctx, base_url, "/ilink/bot/sendtyping", token,
      ojson{{"ilink_user_id", user_id}, {"typing_ticket", typing_ticket}, {"status", status}},
      kRequestTimeout));
  return Ok();
}

Result<GetUploadURLResponse> Client::GetUploadURL(const Context& ctx, const std::string& base_url,
                                                  const std::string& token,
                                                  const GetUploadURLRequest& req) const {
  // Each key is written even when its value is empty or zero, so a default request still sends
  // "aeskey":"".
  ojson body = {{"filekey", req.filekey},
                {"media_type", req.media_type},
                {"to_user_id", req.to_user_id},
                {"rawsize", req.rawsize},
                {"rawfilemd5", req.rawfilemd5},
                {"filesize", req.filesize},
                {"no_need_thumb", req.no_need_thumb},
                {"aeskey", req.aeskey}};
  ASSIGN_OR_RETURN(std::string reply, apiPost(ctx, base_url, "/ilink/bot/getuploadurl", token,
                                              std::move(body), kRequestTimeout));
  auto j = ParseJSON(reply);
  if (!j) return FailWrap("getuploadurl decode", j.error());
  if (!j->is_object()) return Fail("getuploadurl decode: reply is not an object");
  auto it = j->find("upload_param");
  // A missing or null upload_param is accepted and comes back as "". Any other non-string, such as
  // a number, is refused, because stringField would silently turn it into "" as well.
  if (it != j->end() && !it->is_string() && !it->is_null()) {
    return Fail("getuploadurl decode: upload_param is not a string");
  }
  return GetUploadURLResponse{stringField(*j, "upload_param")};
}

}  // namespace vantrel::channels::weixin::sdk
