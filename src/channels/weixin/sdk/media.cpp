// Media of the bot: each file goes to the CDN encrypted under a key of its
// own, and a message carries only the reference that fetches it.
#include "channels/weixin/sdk/bot.h"
#include "channels/weixin/sdk/crypto.h"
#include "common/text.h"

namespace vantrel::channels::weixin::sdk {

namespace http = platform::http;

namespace {

constexpr const char* kNoCDN = "media CDN not configured";

// Uploads pass a small cap because their result is in the status and headers; downloads pass the
// configured limit on file size.
http::Client cdnClient(size_t max_reply_bytes) {
  http::ClientOptions o;
  o.timeout = kCDNTimeout;
  o.max_reply_bytes = max_reply_bytes;
  return http::Client(o);
}

ojson cdnMediaMap(const CDNMedia& m) {
  return ojson{{"encrypt_query_param", m.encrypt_query_param},
               {"aes_key", m.aes_key},
               {"encrypt_type", m.encrypt_type}};
}

// Goes ahead of the image or video item, so that caption and medium travel in one message.
ojson captionItem(const std::string& caption) {
  return ojson{{"type", 1}, {"text_item", {{"text", caption}}}};
}

}  // namespace

std::string CategorizeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A separator after the last dot means the dot belongs to a directory, as in "dir.v2/readme",
  // and the name has no extension.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
    return "file";
  }
  // The dot stays in ext, matching the lists below. Only the last extension counts, so "b.tar.gz"
  // is looked up as ".gz" and is a plain file.
  std::string ext = text::ToLower(name.substr(dot));
  for (const char* e : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg"}) {
    if (ext == e) return "image";
  }
  for (const char* e : {".mp4", ".mov", ".webm", ".mkv", ".avi"}) {
    if (ext == e) return "video";
  }
  return "file";
}

// Encrypts first, because the request for an upload slot must state the encrypted size and the
// key. Then it asks the API for upload_param, posts the ciphertext to the CDN, and builds the
// reference from a header of the CDN's reply. The steps depend on each other in this order, and
// the first failure ends the upload.
Result<UploadResult> Bot::Upload(const Context& ctx, const std::string& data,
                                 const std::string& to_user_id, int media_type) {
  auto creds = credentials();
  if (!creds) return Fail("not logged in; call Login() first");
  if (options_.cdn_base_url.empty()) return Fail(kNoCDN);
  auto key = GenerateAESKey();
  if (!key) return FailWrap("generate aes key", key.error());
  auto cipher = EncryptAESECB(data, *key);
  if (!cipher) return FailWrap("encrypt", cipher.error());
  auto id = RandomBytes(16);
  if (!id) return FailWrap("generate file key", id.error());
  std::string filekey = HexLower(*id);

  GetUploadURLRequest req;
  req.filekey = filekey;
  req.media_type = media_type;
  req.to_user_id = to_user_id;
  // rawsize and the MD5 describe the plaintext, filesize the padded ciphertext: 100 bytes of data
  // give 100 and 112.
  req.rawsize = static_cast<int64_t>(data.size());
  req.rawfilemd5 = MD5Hex(data);
  req.filesize = static_cast<int64_t>(cipher->size());
  req.no_need_thumb = true;
  // The API gets the key as plain hex, while the reference built at the end carries Base64 of that
  // hex. DecodeAESKey reads both.
  req.aeskey = EncodeAESKeyHex(*key);
  auto up = client_.GetUploadURL(ctx, creds->base_url, creds->token, req);
  if (!up) return FailWrap("getuploadurl", up.error());
  if (up->upload_param.empty()) return Fail("getuploadurl did not return upload_param");

  http::Request post;
  post.method = "POST";
  // Both values go into a query string, so characters such as '+', '/' and '=' must be escaped to
  // arrive unchanged.
  post.url = fmt::format("{}/upload?encrypted_query_param={}&filekey={}", options_.cdn_base_url,
                         QueryEscape(up->upload_param), QueryEscape(filekey));
  if (auto ok = http::CheckURL(post.url); !ok) return FailWrap("cdn upload request", ok.error());
  post.headers.Set("Content-Type", "application/octet-stream");
  // Copied, not moved, because the size of cipher is read again for the result.
  post.body = *cipher;
  auto reply = cdnClient(http::kErrorBodyKeptBytes).Do(ctx, std::move(post));
  if (!reply) return FailWrap("cdn upload", reply.error());
  if (reply->status_code >= 400) {
    // The CDN's own reason is preferred; the bare status stands in when the header is absent or
    // blank.
    std::string why = reply->headers.Get("x-error-message");
    if (why.empty()) why = fmt::format("HTTP {}", reply->status_code);
    return Fail("cdn upload failed: " + why);
  }
  // This value, not the upload_param sent above, is what a later download must present. Without it
  // the stored file can't be referred to, so a reply lacking it counts as a failure.
  std::string param = reply->headers.Get("x-encrypted-param");
  if (param.empty()) return Fail("cdn upload succeeded but x-encrypted-param header missing");
  UploadResult out;
  out.media = CDNMedia{param, EncodeAESKeyBase64(*key), 1};
  out.aes_key = *key;
  out.encrypted_file_size = static_cast<int64_t>(cipher->size());
  return out;
}

// key_text overrides the key inside the reference when it is not empty. The key is looked at only
// after the body has been read, so a failed fetch is reported ahead of a missing or malformed key.
Result<std::string> Bot::DownloadRaw(const Context& ctx, const CDNMedia& media,
                                     const std::string& key_text) {
  if (options_.cdn_base_url.empty()) return Fail(kNoCDN);
  http::Request get;
  get.url = fmt::format("{}/download?encrypted_query_param={}", options_.cdn_base_url,
                        QueryEscape(media.encrypt_query_param));
  if (auto ok = http::CheckURL(get.url); !ok) return FailWrap("cdn download request", ok.error());
  auto resp = cdnClient(options_.max_download_bytes).Send(ctx, std::move(get));
  if (!resp) return FailWrap("cdn download", resp.error());
  // Checked before the body is read, so an error page is never taken for ciphertext.
  if (resp->StatusCode() >= 400) {
    return Fail(fmt::format("cdn download failed: HTTP {}", resp->StatusCode()));
  }
  // Capped while reading, so a runaway answer can't exhaust memory.
  auto body = resp->ReadAll();
  if (!body) return FailWrap("cdn download read", body.error());
  std::string key = key_text.empty() ? media.aes_key : key_text;
  if (key.empty()) return Fail("no AES key available for decryption");
  auto raw_key = DecodeAESKey(key);
  if (!raw_key) return FailWrap("decode aes key", raw_key.error());
  return DecryptAESECB(*body, *raw_key);
}

// Tries images, then files, videos and voices, and fetches the first item that has a reference. If
// that fetch fails, its error is returned and later items are not tried.
Result<std::optional<DownloadedMedia>> Bot::Download(const Context& ctx,
                                                     const IncomingMessage& msg) {
  // The caller presets the kind, name and format in d; only the data is filled in here.
  auto fetch = [&](const CDNMedia& m, const std::string& key,
                   DownloadedMedia d) -> Result<std::optional<DownloadedMedia>> {
    ASSIGN_OR_RETURN(d.data, DownloadRaw(ctx, m, key));
    return std::optional<DownloadedMedia>(std::move(d));
  };
  for (const auto& i : msg.images) {
    // Only images pass a key of their own. The other kinds pass an empty one, so DownloadRaw falls
    // back to the key in the reference.
    if (i.media) return fetch(*i.media, i.aes_key, {"", "image", "", ""});
  }
  for (const auto& f : msg.files) {
    if (f.media) {
      return fetch(*f.media, "", {"", "file", f.file_name.empty() ? "file.bin" : f.file_name, ""});
    }
  }
  for (const auto& v : msg.videos) {
    if (v.media) return fetch(*v.media, "", {"", "video", "", ""});
  }
  for (const auto& v : msg.voices) {
    if (v.media) return fetch(*v.media, "", {"", "voice", "", "silk"});
  }
  // A message without media is a success holding no value, which callers must tell apart from an
  // error.
  return std::optional<DownloadedMedia>();
}

// Sends one kind of content, chosen in the order text, image, video, file. When text is set, the
// media and the caption are ignored.
Status Bot::sendContent(const Context& ctx, const std::string& user_id,
                        const std::string& context_token, const SendContent& content) {
  if (!content.text.empty()) return sendText(ctx, user_id, content.text, context_token);
  auto creds = credentials();
  if (!creds) return Fail("not logged in; call Login() first");
  ojson items = ojson::array();
  if (content.image || content.video) {
    bool image = content.image.has_value();
    // Upload kinds and message item types are numbered separately: an image is uploaded as 1 and
    // sent as item type 2, a video as 2 and 5, a file as 3 and 4. The upload finishes before
    // anything is sent, so a failure here sends no caption either.
    ASSIGN_OR_RETURN(UploadResult up,
                     Upload(ctx, image ? *content.image : *content.video, user_id, image ? 1 : 2));
    if (!content.caption.empty()) items.push_back(captionItem(content.caption));
    if (image) {
      items.push_back({{"type", 2},
                       {"image_item",
                        {{"media", cdnMediaMap(up.media)}, {"mid_size", up.encrypted_file_size}}}});
    } else {
      items.push_back(
          {{"type", 5},
           {"video_item",
            {{"media", cdnMediaMap(up.media)}, {"video_size", up.encrypted_file_size}}}});
    }
  } else if (content.file) {
    std::string name = content.file_name.empty() ? "file.bin" : content.file_name;
    std::string kind = CategorizeByExtension(name);
    // A file named like an image or video is sent as one. The new content has no text and no file,
    // so the call goes only one level deeper, and the file name is not passed on.
    if (kind == "image" || kind == "video") {
      SendContent again;
      (kind == "image" ? again.image : again.video) = *content.file;
      again.caption = content.caption;
      return sendContent(ctx, user_id, context_token, again);
    }
    // For plain files the caption is a message of its own, sent before the upload. It can
    // therefore arrive even when the file then fails, and its own failure doesn't stop the file.
    if (!content.caption.empty()) {
      (void)sendText(ctx, user_id, content.caption, context_token);  // best effort
    }
    ASSIGN_OR_RETURN(UploadResult up, Upload(ctx, *content.file, user_id, 3));
    // len is the plaintext size written as a string, unlike mid_size and video_size, which are
    // numbers giving the encrypted size.
    items.push_back({{"type", 4},
                     {"file_item",
                      {{"media", cdnMediaMap(up.media)},
                       {"file_name", name},
                       {"len", std::to_string(content.file->size())}}}});
  } else {
    return Fail("empty SendContent");
  }
  return client_.SendMessage(ctx, creds->base_url, creds->token,
                             BuildMediaMessage(user_id, context_token, std::move(items)));
}

// Works only for a user whose context token is already known, for example from an earlier
// ReplyContent; otherwise it fails before any upload.
Status Bot::SendMedia(const Context& ctx, const std::string& user_id, const SendContent& content) {
  auto token = contextToken(user_id);
  if (!token) return Fail(fmt::format("no context_token for user {}", user_id));
  return sendContent(ctx, user_id, *token, content);
}

Status Bot::ReplyContent(const Context& ctx, const IncomingMessage& msg,
                         const SendContent& content) {
  // Remembers the token so that SendMedia can write to this user later; it stays stored even if
  // this reply fails. An empty token never replaces a known one. The block ends the lock before
  // the upload and send, which would otherwise hold up other users of the map.
  if (!msg.user_id.empty() && !msg.context_token.empty()) {
    std::lock_guard lock(tokens_mu_);
    context_tokens_[msg.user_id] = msg.context_token;
  }
  return sendContent(ctx, msg.user_id, msg.context_token, content);
}

}  // namespace vantrel::channels::weixin::sdk
