// The WeChat bot client: QR login, the long-poll loop that hands each user
// message to the handlers, the per-user context tokens every reply must
// carry, the typing indicator, text sending in pieces the service accepts,
// and media upload and download through the CDN.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/weixin/sdk/auth.h"
#include "channels/weixin/sdk/protocol.h"

namespace vantrel::channels::weixin::sdk {

// What a CDN download may hold; more is an error rather than exhausted memory.
inline constexpr size_t kMaxDownloadBytes = size_t{100} << 20;
inline constexpr std::chrono::milliseconds kCDNTimeout = std::chrono::seconds(60);
inline constexpr size_t kTextChunkBytes = 2000;

struct CDNMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  int encrypt_type = 0;
};

struct ImageContent {
  std::optional<CDNMedia> media, thumb_media;
  std::string aes_key, url;
  int width = 0, height = 0;
};
struct VoiceContent {
  std::optional<CDNMedia> media;
  std::string text;
  int duration_ms = 0;
  int encode_type = 0;
};
struct FileContent {
  std::optional<CDNMedia> media;
  std::string file_name, md5;
  int64_t size = 0;
};
struct VideoContent {
  std::optional<CDNMedia> media, thumb_media;
  int duration_ms = 0, width = 0, height = 0;
};
struct QuotedMessage {
  std::string title, text, type;
};

struct IncomingMessage {
  std::string user_id;
  std::string text;
  std::string type;  // "text", "image", "voice", "file" or "video"
  std::chrono::system_clock::time_point timestamp;
  std::vector<ImageContent> images;
  std::vector<VoiceContent> voices;
  std::vector<FileContent> files;
  std::vector<VideoContent> videos;
  std::optional<QuotedMessage> quoted;
  json raw;
  std::string context_token;
};

using MessageHandler = std::function<void(const IncomingMessage&)>;

// The first of text, image, video and file that is set decides what is sent.
struct SendContent {
  std::string text;
  std::optional<std::string> image, video, file;
  std::string file_name;  // "file.bin" when empty
  std::string caption;
};

struct UploadResult {
  CDNMedia media;
  std::string aes_key;  // 16 raw bytes
  int64_t encrypted_file_size = 0;
};

struct DownloadedMedia {
  std::string data;
  std::string type;  // "image", "file", "video" or "voice"
  std::string file_name;
  std::string format;  // "silk" for voice notes
};

// Sleeps for d or until ctx is done; false when cut short.
using Sleeper = std::function<bool(const Context&, std::chrono::milliseconds)>;

struct BotOptions {
  std::string base_url;      // "" means kDefaultBaseURL
  std::string cdn_base_url;  // ".../c2c"; "" leaves media unavailable
  std::string cred_path;
  std::string log_level;  // "silent" turns the bot's own stderr lines off
  std::function<void(const std::string&)> on_qr_url;
  std::function<void()> on_scanned;
  std::function<void()> on_expired;
  std::function<void(const Error&)> on_error;
  // The back-off pause of the poll loop; Context::SleepFor when unset.
  Sleeper sleep;
  // The clock of the credentials' savedAt; Time::Now when unset.
  std::function<Time()> now;
  std::chrono::milliseconds qr_poll_interval = std::chrono::seconds(2);
  size_t max_download_bytes = kMaxDownloadBytes;
};

// Pieces of at most limit bytes, cut after a paragraph break, a line break or
// a blank past 30% of the window, else before the character at the limit.
std::vector<std::string> ChunkText(std::string_view text, size_t limit = kTextChunkBytes);
// A polled message as the handlers see it; nullopt for bot-sent messages.
std::optional<IncomingMessage> ParseMessage(const json& wire);
// "image", "video" or "file" by the name's extension, in any case.
std::string CategorizeByExtension(std::string_view name);

class Bot {
 public:
  explicit Bot(BotOptions options);
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  Result<Credentials> Login(const Context& ctx, bool force);
  void OnMessage(MessageHandler handler);
  // Returns when ctx is cancelled or Stop() is called.
  Status Run(const Context& ctx);
  void Stop();

  Status Send(const Context& ctx, const std::string& user_id, const std::string& text);
  Status Reply(const Context& ctx, const IncomingMessage& msg, const std::string& text);
  Status SendTyping(const Context& ctx, const std::string& user_id);
  Status StopTyping(const Context& ctx, const std::string& user_id);

  Status SendMedia(const Context& ctx, const std::string& user_id, const SendContent& content);
  Status ReplyContent(const Context& ctx, const IncomingMessage& msg, const SendContent& content);
  Result<UploadResult> Upload(const Context& ctx, const std::string& data,
                              const std::string& to_user_id, int media_type);
  // The first medium of a message; nullopt when it has none.
  Result<std::optional<DownloadedMedia>> Download(const Context& ctx, const IncomingMessage& msg);
  // A non-empty key_text wins over the reference's own key.
  Result<std::string> DownloadRaw(const Context& ctx, const CDNMedia& media,
                                  const std::string& key_text);

 private:
  std::optional<Credentials> credentials() const;
  std::optional<std::string> contextToken(const std::string& user_id) const;
  void rememberContext(const json& wire);
  void log(const char* level, const std::string& message) const;
  void reportError(const Error& e) const;
  bool sleep(const Context& ctx, std::chrono::milliseconds d) const;
  Status sendText(const Context& ctx, const std::string& user_id, const std::string& text,
                  const std::string& context_token);
  Status typing(const Context& ctx, const std::string& user_id, int status, bool need_token);
  Status sendContent(const Context& ctx, const std::string& user_id,
                     const std::string& context_token, const SendContent& content);

  BotOptions options_;
  Client client_;
  std::vector<MessageHandler> handlers_;
  std::string cursor_;  // Run's own

  mutable std::mutex mu_;  // credentials_, options_.base_url, poll_cancel_
  std::optional<Credentials> credentials_;
  CancelFunc poll_cancel_;

  mutable std::mutex tokens_mu_;
  std::map<std::string, std::string> context_tokens_;
};

}  // namespace vantrel::channels::weixin::sdk
