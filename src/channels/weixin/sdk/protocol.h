// Client of the WeChat iLink bot service: one call per endpoint, the
// authentication headers, the reply envelope shared by every POST and the
// builders of outbound messages. It keeps no state besides its HTTP clients;
// base URL and bot token come with every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/http/client.h"

namespace vantrel::channels::weixin::sdk {

using namespace std::chrono_literals;

// The service's own endpoint, used when no base URL is configured.
inline constexpr const char* kDefaultBaseURL = "https://ilinkai.weixin.qq.com";
inline constexpr std::chrono::milliseconds kLongPollTimeout = 45s;
inline constexpr std::chrono::milliseconds kRequestTimeout = 15s;

// Every refusal by the service carries kAPIError; one that means the bot
// token is no longer valid carries kSessionExpired as well.
inline constexpr ErrorKind kSessionExpired{"ilink session expired"};

struct APIError {
  std::string message;
  int http_status = 0;
  int err_code = 0;

  // "ilink api: <message> (http=<status>, errcode=<code>)".
  std::string Text() const;
  bool IsSessionExpired() const { return err_code == -14; }
  Error ToError() const;
};

bool IsSessionExpired(const Error& e);

struct QRCodeResponse {
  std::string qrcode;
  std::string qrcode_img_content;
};

struct QRStatusResponse {
  std::string status;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string baseurl;
};

struct GetUpdatesResponse {
  int ret = 0;
  std::vector<json> msgs;  // each decoded later on its own
  std::string get_updates_buf;
  int errcode = 0;
  std::string errmsg;
};

struct GetConfigResponse {
  std::string typing_ticket;
  int ret = 0;
};

struct GetUploadURLRequest {
  std::string filekey;
  int media_type = 0;  // 1 image, 2 video, 3 file
  std::string to_user_id;
  int64_t rawsize = 0;
  std::string rawfilemd5;
  int64_t filesize = 0;
  bool no_need_thumb = false;
  std::string aeskey;
};

struct GetUploadURLResponse {
  std::string upload_param;
};

// The base64 of the decimal digits of n, the form of X-WECHAT-UIN.
std::string WechatUINFromNumber(uint32_t n);
// A fresh X-WECHAT-UIN from the secure random source.
std::string RandomWechatUIN();
// A random version-4 UUID, lower case.
std::string NewUUID();

// The headers of every POST, with a freshly drawn X-WECHAT-UIN.
platform::http::Headers AuthHeaders(const std::string& token);

ojson BuildTextMessage(const std::string& to_user, const std::string& context_token,
                       const std::string& text);
ojson BuildMediaMessage(const std::string& to_user, const std::string& context_token, ojson items);

// Go-style query escaping (space as "+").
std::string QueryEscape(std::string_view s);

class Client {
 public:
  Client();

  Result<QRCodeResponse> GetQRCode(const Context& ctx, const std::string& base_url) const;
  Result<QRStatusResponse> PollQRStatus(const Context& ctx, const std::string& base_url,
                                        const std::string& qrcode) const;
  Result<GetUpdatesResponse> GetUpdates(const Context& ctx, const std::string& base_url,
                                        const std::string& token, const std::string& cursor) const;
  Status SendMessage(const Context& ctx, const std::string& base_url, const std::string& token,
                     const ojson& msg) const;
  Result<GetConfigResponse> GetConfig(const Context& ctx, const std::string& base_url,
                                      const std::string& token, const std::string& user_id,
                                      const std::string& context_token) const;
  Status SendTyping(const Context& ctx, const std::string& base_url, const std::string& token,
                    const std::string& user_id, const std::string& typing_ticket, int status) const;
  Result<GetUploadURLResponse> GetUploadURL(const Context& ctx, const std::string& base_url,
                                            const std::string& token,
                                            const GetUploadURLRequest& req) const;

 private:
  // The raw reply body of a POST whose envelope says success.
  Result<std::string> apiPost(const Context& ctx, const std::string& base_url,
                              const std::string& path, const std::string& token, ojson body,
                              std::chrono::milliseconds timeout) const;
  Result<platform::http::Reply> get(const Context& ctx, const std::string& url,
                                    platform::http::Headers headers) const;

  platform::http::Client long_;   // QR GETs and getupdates
  platform::http::Client short_;  // the other POSTs
};

}  // namespace vantrel::channels::weixin::sdk
