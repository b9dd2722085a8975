/*
 * Checks the media cipher, the key spellings and the bot's upload, download and send paths. The
 * cipher tests call the functions directly, while the MediaTest cases run a logged-in Bot against
 * a fake server that plays both the API and the CDN. That server records requests, keeps uploaded
 * files and can be given prepared replies, so the tests compare what was sent as well as what came
 * back. Error texts are compared word for word in many places, so rewording a message breaks
 * tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "channels/weixin/sdk/bot.h"
#include "channels/weixin/sdk/crypto.h"
#include "channels/weixin/sdk/weixin_test_dir.h"
#include "common/fs.h"
#include "platform/http/client.h"
#include "testing/fake_ilink_server.h"

namespace vantrel::channels::weixin::sdk {
namespace {

using testing::FakeILinkServer;
using testing::ILinkReply;

// Sixteen characters used directly as the 16 raw key bytes, not as hex digits.
const std::string kKey = "0123456789abcdef";

TEST(MediaCipher, PadsToWholeBlocksAndRoundTrips) {
  // The sizes sit on both sides of a block boundary, where the padding length changes most.
  for (size_t n : {0, 1, 15, 16, 17, 4096}) {
    SCOPED_TRACE(n);
    std::string plain(n, 'p');
    auto c = EncryptAESECB(plain, kKey);
    ASSERT_TRUE(c);
    // Whole blocks grow by a full one: 15 bytes give 16, but 16 give 32 and 4096 give 4112.
    EXPECT_EQ(c->size(), (n / 16 + 1) * 16);
    auto back = DecryptAESECB(*c, kKey);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // ECB: equal plaintext blocks give equal ciphertext blocks, as the CDN expects.
  auto c = EncryptAESECB(std::string(32, 'z'), kKey);
  ASSERT_TRUE(c);
  // Two blocks of 'z' encrypt to three blocks, the last being padding, so only the first two are
  // compared.
  EXPECT_EQ(c->substr(0, 16), c->substr(16, 16));
}

TEST(MediaCipher, DecryptionErrors) {
  // Sixteen zero bytes encrypt to a data block and a padding block. Cutting off the second leaves
  // ciphertext that decrypts to zeros, so the last byte claims a padding length of 0, which is
  // refused.
  auto zeros = EncryptAESECB(std::string(16, '\0'), kKey);
  ASSERT_TRUE(zeros);
  // Each case breaks one rule only. The short key, for instance, comes with a whole block of data,
  // so no other check can produce the error.
  struct Case {
    const char* name;
    std::string data, key, error;
  } cases[] = {
      {"empty", "", kKey, "empty data"},
      {"not whole blocks", std::string(15, 'x'), kKey,
       "ciphertext length 15 is not a multiple of block size"},
      {"last byte zero", zeros->substr(0, 16), kKey, "invalid PKCS7 padding"},
      {"short key", std::string(16, 'x'), kKey.substr(0, 15), "AES key must be 16 bytes, got 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptAESECB(c.data, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto e = EncryptAESECB("x", kKey.substr(0, 15));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "AES key must be 16 bytes, got 15");
}

TEST(MediaCipher, KeyFormsDecodeAlike) {
  // The explicit length is needed because the third byte is NUL and would end a C string. The
  // first three bytes, fb ff 00, are "+/8A" in standard Base64 and "-_8A" in the URL-safe form, so
  // both differing characters occur.
  std::string key("\xfb\xff\x00\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0", 16);
  std::string hex = EncodeAESKeyHex(key);
  EXPECT_EQ(hex, "fbff00102030405060708090a0b0c0d0");
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string raw64 = Base64Encode(key);
  std::string url64 = raw64;
  for (auto& ch : url64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_NE(url64, raw64);  // the key was picked to need the other alphabet
  // Covers hex in both cases, Base64 of the raw bytes in both alphabets, and Base64 of the hex
  // digits. The last two entries should be the same text, one built by hand and one by the helper.
  for (const std::string& form :
       {hex, upper, raw64, url64, Base64Encode(hex), EncodeAESKeyBase64(key)}) {
    SCOPED_TRACE(form);
    auto k = DecodeAESKey(form);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(*k, key);
  }
  // The 32 hex digits are encoded, not the 16 raw bytes, which would give 24 characters.
  EXPECT_EQ(EncodeAESKeyBase64(key).size(), 44u);

  // The Base64 text is itself 32 characters long, but it repeats "a2tr", which is not hex, so it
  // goes on to Base64 and fails on its 24 bytes.
  auto len24 = DecodeAESKey(Base64Encode(std::string(24, 'k')));
  ASSERT_FALSE(len24);
  EXPECT_EQ(len24.error().Message(), "decoded aes_key has unexpected length 24 (want 16 or 32)");
  // The decoded length is acceptable here, but 'k' is no hex digit, so the same message appears
  // with 32 in it.
  auto not_hex32 = DecodeAESKey(Base64Encode(std::string(32, 'k')));
  ASSERT_FALSE(not_hex32);
  EXPECT_EQ(not_hex32.error().Message(),
            "decoded aes_key has unexpected length 32 (want 16 or 32)");
  auto garbage = DecodeAESKey("not*base64");
  ASSERT_FALSE(garbage);
  // rfind with position 0 tests for a prefix, leaving the wording of the inner error free.
  EXPECT_EQ(garbage.error().Message().rfind("cannot base64 decode aes_key: ", 0), 0u);
}

// Covers upper-case extensions, a double extension, and dots in a directory name with either kind
// of slash.
TEST(MediaKinds, ByExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"photo.PNG", "image"},     {"a.jpeg", "image"},  {"clip.MP4", "video"},
               {"x.webm", "video"},        {"b.tar.gz", "file"}, {"dir.v2/readme", "file"},
               {"dir.v2\\readme", "file"}, {"noext", "file"},    {"report.pdf", "file"}};
  for (const auto& c : cases) EXPECT_EQ(CategorizeByExtension(c.name), c.kind) << c.name;
}

// MD5 as GNU md5sum reports it.
std::string md5sum(const std::string& dir, const std::string& data) {
  std::string path = dir + "/md5-input";
  EXPECT_TRUE(fs::AtomicWriteFile(path, data));
  // An outside program computes the digest, so the upload test doesn't check MD5Hex against
  // itself. The single quotes protect spaces in the path, but the path must not contain a quote.
  FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
  if (!p) return "";
  char buf[64] = {};
  // Takes only the 32 hex digits and leaves the file name that md5sum prints after them.
  size_t n = std::fread(buf, 1, 32, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Gives each test a fake server and helpers for logging in, building an incoming message and
// reading back what was sent.
class MediaTest : public WeixinTestDir {
 protected:
  // Credentials are saved before Login and point at the fake server, so the bot's API calls go
  // there. With cdn false the CDN address is left at its default, which Upload and DownloadRaw
  // report as not configured.
  std::unique_ptr<Bot> loggedIn(size_t max_download = kMaxDownloadBytes, bool cdn = true) {
    EXPECT_TRUE(SaveCredentials({"bt-1", fake_.URL(), "bot@im", "owner@im", ""}, ""));
    BotOptions o;
    o.log_level = "silent";
    if (cdn) o.cdn_base_url = fake_.CDNURL();
    o.max_download_bytes = max_download;
    auto bot = std::make_unique<Bot>(std::move(o));
    EXPECT_TRUE(bot->Login({}, false));
    return bot;
  }

  // The token is derived from the user, so a test can tell whose token a sent message carries.
  static IncomingMessage from(const std::string& user) {
    IncomingMessage m;
    m.user_id = user;
    m.context_token = "ctx-" + user;
    return m;
  }

  // Returns the messages sent since the test began, not since the last call, so the expected
  // counts add up.
  std::vector<json> sentMessages() {
    std::vector<json> out;
    for (const auto& r : fake_.Requests("sendmessage")) out.push_back(json::parse(r.body)["msg"]);
    return out;
  }

  FakeILinkServer fake_;
};

TEST_F(MediaTest, UploadAndDownloadThroughTheCDN) {
  auto bot = loggedIn();
  // 3 MiB is a multiple of 16, so the padding adds a full block and the encrypted size is
  // data.size() + 16.
  std::string data(3 << 20, '\0');
  // The bytes include zeros and values above 127, and the shifted term changes the pattern every
  // 512 bytes, so lost or swapped pieces would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto up = bot->Upload({}, data, "a@im", 3);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->encrypted_file_size, static_cast<int64_t>(data.size() + 16));
  EXPECT_EQ(up->media.encrypt_type, 1);
  EXPECT_FALSE(up->media.encrypt_query_param.empty());
  EXPECT_EQ(DecodeAESKey(up->media.aes_key).value(), up->aes_key);
  // The CDN decrypted the upload with the key getuploadurl announced.
  auto stored = fake_.StoredPlaintext(up->media.encrypt_query_param);
  ASSERT_TRUE(stored);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(*stored == data);

  auto req = json::parse(fake_.Requests("getuploadurl").at(0).body);
  EXPECT_EQ(req["rawfilemd5"], md5sum(dir_, data));
  EXPECT_EQ(req["rawsize"], data.size());
  EXPECT_EQ(req["filesize"], data.size() + 16);
  EXPECT_EQ(req["media_type"], 3);
  EXPECT_EQ(req["no_need_thumb"], true);
  EXPECT_EQ(req["aeskey"], EncodeAESKeyHex(up->aes_key));
  EXPECT_EQ(req["to_user_id"], "a@im");

  // With no key text the download must use the key in the reference, which also proves that the
  // reference is enough by itself.
  auto down = bot->DownloadRaw({}, up->media, "");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_TRUE(*down == data);

  // Every file gets its own key.
  auto second = bot->Upload({}, "x", "a@im", 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->aes_key, up->aes_key);
  EXPECT_TRUE(fake_.Violations().empty());
}

TEST_F(MediaTest, DownloadPicksTheFirstMediumAndItsKey) {
  auto bot = loggedIn();
  auto cipher = EncryptAESECB("image bytes", kKey);
  ASSERT_TRUE(cipher);
  fake_.PutCDNFile("img-1", *cipher);
  IncomingMessage m = from("a@im");
  // The image item's own key wins over the reference's (which is wrong here).
  m.images.push_back({CDNMedia{"img-1", Base64Encode(std::string(16, 'w')), 1}, std::nullopt,
                      EncodeAESKeyHex(kKey), "", 0, 0});
  // This file is never stored on the fake CDN, so choosing it over the image would fail the
  // download.
  m.files.push_back({CDNMedia{"file-1", "", 1}, "", "", 0});
  auto d = bot->Download({}, m);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->type, "image");
  EXPECT_EQ((*d)->data, "image bytes");

  // No media at all is a success without a value, not an error.
  auto none = bot->Download({}, from("b@im"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The file exists, so the fetch succeeds and the missing key is the only thing left to fail. The
  // next case is the reverse: a good key for a file that isn't there.
  auto no_key = bot->DownloadRaw({}, CDNMedia{"img-1", "", 1}, "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "no AES key available for decryption");
  auto missing = bot->DownloadRaw({}, CDNMedia{"absent", EncodeAESKeyBase64(kKey), 1}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cdn download failed: HTTP 404");
}

TEST_F(MediaTest, DownloadPastTheCapFails) {
  auto bot = loggedIn(size_t{1} << 20);
  // The plaintext is 1048676 bytes, padded to 1048688, which is 112 over the 1 MiB cap.
  auto cipher = EncryptAESECB(std::string((1 << 20) + 100, 'a'), kKey);
  ASSERT_TRUE(cipher);
  fake_.PutCDNFile("big", *cipher);
  auto r = bot->DownloadRaw({}, CDNMedia{"big", EncodeAESKeyBase64(kKey), 1}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("cdn download read: ", 0), 0u) << r.error().Message();
  // The error code must survive the added prefix, so callers can recognise an oversized file
  // without reading the text.
  EXPECT_TRUE(r.error().Is(kTooLarge));
}

TEST_F(MediaTest, SendContentShapes) {
  auto bot = loggedIn();
  SendContent video;
  video.file = std::string(100, 'v');
  // Set as a file, but the upper-case extension must turn it into a video, with upload kind 2 and
  // item type 5.
  video.file_name = "holiday.MP4";
  video.caption = "look";
  ASSERT_TRUE(bot->ReplyContent({}, from("a@im"), video));
  auto sent = sentMessages();
  // Caption and video share one message, the caption first.
  ASSERT_EQ(sent.size(), 1u);
  auto items = sent[0]["item_list"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], json::parse(R"({"type":1,"text_item":{"text":"look"}})"));
  EXPECT_EQ(items[1]["type"], 5);
  // The encrypted size: 100 bytes plus 12 of padding.
  EXPECT_EQ(items[1]["video_item"]["video_size"], 112);
  EXPECT_EQ(items[1]["video_item"]["media"]["encrypt_type"], 1);
  EXPECT_EQ(json::parse(fake_.Requests("getuploadurl").at(0).body)["media_type"], 2);

  SendContent pdf;
  pdf.file = "%PDF-1.4";
  pdf.file_name = "report.pdf";
  pdf.caption = "the report";
  // Succeeds because the ReplyContent call above stored the token for this user.
  ASSERT_TRUE(bot->SendMedia({}, "a@im", pdf));
  sent = sentMessages();
  // One message from the video, then two from the PDF: its caption and the file itself.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "the report");
  auto file = sent[2]["item_list"][0];
  EXPECT_EQ(file["type"], 4);
  EXPECT_EQ(file["file_item"]["file_name"], "report.pdf");
  // The eight plaintext bytes as a string, not the 16 encrypted ones.
  EXPECT_EQ(file["file_item"]["len"], "8");
  EXPECT_EQ(sent[2]["context_token"], "ctx-a@im");
  EXPECT_EQ(fake_.Requests("getuploadurl").size(), 2u);

  SendContent image;
  image.image = "png";
  ASSERT_TRUE(bot->SendMedia({}, "a@im", image));
  sent = sentMessages();
  ASSERT_EQ(sent.back()["item_list"].size(), 1u);
  // Three bytes pad to one block. The single item shows that an empty caption adds none.
  EXPECT_EQ(sent.back()["item_list"][0]["image_item"]["mid_size"], 16);

  // The user's token is known, so the error comes from the content and not from the token lookup.
  auto empty = bot->SendMedia({}, "a@im", SendContent{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty SendContent");
  auto unknown = bot->SendMedia({}, "z@im", image);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no context_token for user z@im");
  EXPECT_TRUE(fake_.Violations().empty());
}

TEST_F(MediaTest, UploadFailures) {
  auto bot = loggedIn();
  // The prepared reply answers the next upload. The cases go through the error header, the bare
  // status, a success without the reference header, and an API reply without upload_param.
  fake_.Push("upload", {403, "", {{"x-error-message", "quota exceeded"}}});
  auto r = bot->Upload({}, "data", "a@im", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cdn upload failed: quota exceeded");
  fake_.Push("upload", {500, ""});
  r = bot->Upload({}, "data", "a@im", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cdn upload failed: HTTP 500");
  fake_.Push("upload", {200, ""});
  r = bot->Upload({}, "data", "a@im", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cdn upload succeeded but x-encrypted-param header missing");
  fake_.Push("getuploadurl", {200, R"({"ret":0})"});
  r = bot->Upload({}, "data", "a@im", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "getuploadurl did not return upload_param");
  // An upload failure sends nothing.
  SendContent c;
  c.image = "png";
  fake_.Push("upload", {500, ""});
  ASSERT_FALSE(bot->ReplyContent({}, from("a@im"), c));
  // The direct Upload calls above send no messages either, so the list must be empty for the whole
  // test.
  EXPECT_TRUE(fake_.Requests("sendmessage").empty());

  // A second bot on the same fake server, differing only in having no CDN address. Both directions
  // must fail with the same message.
  auto no_cdn = loggedIn(kMaxDownloadBytes, false);
  auto nc = no_cdn->Upload({}, "data", "a@im", 3);
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().Message(), "media CDN not configured");
  auto nd = no_cdn->DownloadRaw({}, CDNMedia{"p", EncodeAESKeyBase64(kKey), 1}, "");
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Message(), "media CDN not configured");
}

}  // namespace
}  // namespace vantrel::channels::weixin::sdk
