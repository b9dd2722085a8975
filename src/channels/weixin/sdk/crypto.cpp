/*
 * Encrypts and decrypts whole in-memory buffers through OpenSSL and turns keys and digests into
 * text and back. Encryption pads and then runs ecbPass; decryption runs ecbPass and then strips
 * the padding, so the cipher sees whole blocks both ways. DecodeAESKey accepts several spellings
 * of a key and yields the raw bytes that the cipher functions take. The functions share no state,
 * and bad input comes back as a failed Result with a message.
 */
#include "channels/weixin/sdk/crypto.h"

#include <memory>

#include "common/text.h"
#include "platform/dl/openssl.h"

namespace vantrel::channels::weixin::sdk {

namespace {

constexpr size_t kBlock = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One AES-128 pass over whole blocks, each on its own; the padding is ours.
Result<std::string> ecbPass(std::string_view in, std::string_view key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  if (!c) return Fail("aes: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) {
    return Fail("aes: cipher init failed");
  }
  // With OpenSSL's own padding on, encryption would add a block that out has no room for, and
  // decryption would hold back the last block until a final call. Off, one update writes exactly
  // in.size() bytes.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() && EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return Fail("aes: cipher failed");
  }
  return out;
}

bool allHex(std::string_view s) {
  for (char ch : s) {
    if (text::HexValue(ch) < 0) return false;
  }
  return true;
}

// Callers must run allHex first, since HexValue is negative for other characters. "fb" becomes 15
// * 16 + 11 = 251.
std::string fromHex(std::string_view s) {
  std::string out(s.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(text::HexValue(s[2 * i]) * 16 + text::HexValue(s[2 * i + 1]));
  }
  return out;
}

int base64Value(char ch, bool url_safe) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == (url_safe ? '-' : '+')) return 62;
  if (ch == (url_safe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

Result<std::string> EncryptAESECB(std::string_view plaintext, std::string_view key) {
  if (key.size() != kBlock)
    return Fail(fmt::format("AES key must be 16 bytes, got {}", key.size()));
  std::string padded(plaintext);
  // n runs from 1 to 16, so there is a padding byte for decryption to read even after whole
  // blocks: 17 bytes get 15 more, and 16 bytes get a full extra block.
  size_t n = kBlock - plaintext.size() % kBlock;
  padded.append(n, static_cast<char>(n));
  return ecbPass(padded, key, true);
}

Result<std::string> DecryptAESECB(std::string_view ciphertext, std::string_view key) {
  if (key.size() != kBlock)
    return Fail(fmt::format("AES key must be 16 bytes, got {}", key.size()));
  if (ciphertext.size() % kBlock != 0) {
    return Fail(
        fmt::format("ciphertext length {} is not a multiple of block size", ciphertext.size()));
  }
  ASSIGN_OR_RETURN(std::string plain, ecbPass(ciphertext, key, false));
  // Zero bytes pass the block-size check, so this must come before back(), which needs a non-empty
  // string.
  if (plain.empty()) return Fail("empty data");
  size_t p = static_cast<unsigned char>(plain.back());
  // The upper bound keeps the subtraction below from wrapping around.
  if (p < 1 || p > plain.size()) return Fail("invalid PKCS7 padding");
  plain.resize(plain.size() - p);
  return plain;
}

Result<std::string> DecodeAESKey(std::string_view text) {
  // Hex must be tried first: 32 hex digits are also well-formed Base64, which would decode to 24
  // bytes and be refused for its length.
  if (text.size() == 32 && allHex(text)) return fromHex(text);
  auto decoded = Base64Decode(text, false);
  // Text without any of "+/-_" decodes alike in both alphabets, so the second try matters only for
  // URL-safe keys. If both fail, the second error is the one reported.
  if (!decoded) {
    decoded = Base64Decode(text, true);
    if (!decoded) return FailWrap("cannot base64 decode aes_key", decoded.error());
  }
  if (decoded->size() == 16) return *decoded;
  if (decoded->size() == 32 && allHex(*decoded)) return fromHex(*decoded);
  return Fail(
      fmt::format("decoded aes_key has unexpected length {} (want 16 or 32)", decoded->size()));
}

std::string EncodeAESKeyHex(std::string_view key) { return HexLower(key); }
std::string EncodeAESKeyBase64(std::string_view key) { return Base64Encode(HexLower(key)); }
Result<std::string> GenerateAESKey() { return RandomBytes(kBlock); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("secure random source failed");
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, so 32 bytes give 44. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text, bool url_safe) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char ch = text[i + j];
      bool last = i + 4 == text.size();
      // '=' counts as padding only at the end of the last group: in fourth place, or in third
      // place when the fourth is '=' too. Elsewhere it falls through and is refused as a character
      // outside the alphabet.
      if (ch == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = base64Value(ch, url_safe);
      if (v[j] < 0 || pad > 0) {
        return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
      }
    }
    // Four 6-bit values make 24 bits, and each '=' drops one byte from the end. "TWE=" gives 19,
    // 22, 4, 0, so w is 0x4D6100 and the output is "Ma".
    uint32_t w =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xff));
  }
  return out;
}

}  // namespace vantrel::channels::weixin::sdk
