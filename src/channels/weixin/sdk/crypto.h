// The file cipher of the WeChat media CDN: AES-128 in ECB mode with PKCS#7
// padding, and the text forms of its 16-byte file keys. This is what the CDN
// speaks; nothing else in the program should use ECB.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::channels::weixin::sdk {

Result<std::string> EncryptAESECB(std::string_view plaintext, std::string_view key);
Result<std::string> DecryptAESECB(std::string_view ciphertext, std::string_view key);

// 32 hex digits of either case, or padded Base64 (standard or URL-safe) of
// the 16 raw bytes or of their 32 hex digits.
Result<std::string> DecodeAESKey(std::string_view text);
// Padded standard Base64 of the lower-case hex digits.
std::string EncodeAESKeyBase64(std::string_view key);
std::string EncodeAESKeyHex(std::string_view key);
Result<std::string> GenerateAESKey();

// n bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);
std::string HexLower(std::string_view bytes);
std::string MD5Hex(std::string_view data);
std::string Base64Encode(std::string_view bytes);
// Padded Base64 only; url_safe picks the "-_" alphabet.
Result<std::string> Base64Decode(std::string_view text, bool url_safe);

}  // namespace vantrel::channels::weixin::sdk
