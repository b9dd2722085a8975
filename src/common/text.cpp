/*
 * Quotes, validates, counts, cuts and splits byte strings that should hold UTF-8 but may not.
 * Quoting, validation and character counting share one strict decoder that reports a bad sequence
 * as length 0. Its callers decide what that means: an escaped byte, a failed check or one counted
 * character. The other helpers work on plain bytes, and nothing is kept between calls.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <cctype>

namespace vantrel::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // The caller must ensure i < s.size(); this read is unchecked.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // below min = 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Refuses a sequence cut off by the end of the text and keeps the loop inside s.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and gives 3 * 64 + 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this refuses surrogates and values past the end of Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // Soft hyphen, line and paragraph separators, and the byte order mark.
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  // Direction overrides and isolates reorder what is shown around them.
  if (cp == 0x061C || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069)) {
    return false;
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (len == 0) {
      // Only the one bad byte is escaped; decoding resumes at the next, so valid text after it is
      // kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string QuoteIfNeeded(std::string_view s) {
  bool plain = s.empty() || s.front() != '"';
  for (size_t i = 0; plain && i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    // A bad sequence clears plain and so ends the loop, which is why adding a length of 0 cannot
    // stall it.
    plain = len != 0 && isPrintable(cp);
    i += len;
  }
  return plain ? std::string(s) : Quote(s);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than max_bytes here, so s[cut] exists. For C3 A9 and a limit of 1, s[1] is a
  // continuation byte, so the cut moves to 0 and the result is empty.
  size_t cut = max_bytes;
  // Step back over continuation bytes so no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto [cp, len] = decodeRune(s, i);
    // An invalid byte must still advance i, or the loop would never end.
    i += len == 0 ? 1 : len;
  }
  return n;
}

size_t RunePrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    auto [cp, len] = decodeRune(s, i);
    i += len == 0 ? 1 : len;
  }
  // When s has fewer than n characters this is s.size(), which TruncateRunes takes as "nothing to
  // cut".
  return i;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t bytes = RunePrefixBytes(s, n);
  if (bytes >= s.size()) return std::string(s);
  // The dots come on top of the n characters: "hello" with n = 3 gives "hel...", with n = 5 it
  // stays whole.
  return std::string(s.substr(0, bytes)) + "...";
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator is found at every position without moving start, so the loop below would
  // not end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is a part even when empty: "a,,b," split at "," gives "a", "", "b" and "", and an
      // empty s gives one empty part.
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on behind the match in s, so inserted text is not searched again: replacing
    // "a" by "aa" ends.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace vantrel::text
