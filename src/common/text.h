// Small text helpers shared by the whole program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::text {

// Go's %q / strconv.Quote: a double-quoted text with \", \\, \n, \t, \r, \a,
// \b, \f, \v escaped, other control characters as \x.. / \u...., printable
// Unicode kept, and invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);
// s as it is when it holds only printable characters (no line breaks, control
// or direction characters, no invalid UTF-8) and does not begin with a double
// quote; Quote(s) otherwise. For model-supplied text inside a prompt shown to
// the user: it can neither break a line nor pass for a quoted value.
std::string QuoteIfNeeded(std::string_view s);

bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of a code point; the caller has checked it is one
// (up to U+10FFFF). Inline: the decoders call it once a character.
inline void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
// Cuts s to at most max_bytes without splitting a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Byte length of the first n characters of s, counted as RuneCount counts.
size_t RunePrefixBytes(std::string_view s, size_t n);
// Texts longer than n characters become their first n and "...".
std::string TruncateRunes(std::string_view s, size_t n);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// The value of one hexadecimal digit, -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantrel::text
