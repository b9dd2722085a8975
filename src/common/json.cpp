/*
 * Writes JSON values as text and reads text back. Both value types share two templates: dump has
 * the library write the text and passes it through escapeHTMLish, while parse turns a thrown
 * parser exception into a failed Result, so callers need no try block.
 */
#include "common/json.h"

namespace vantrel {
namespace {

// Every "<", ">", "&" and U+2028/U+2029 in serialised JSON stands inside a
// string, so escaping them in the finished text is exact.
std::string escapeHTMLish(std::string s) {
  // The first pass counts the growth, so text with nothing to escape is returned as it is and the
  // copy is reserved exactly: "<" goes from 1 byte to 6 (+5), U+2028 from 3 to 6 (+3).
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      extra += 3;
    }
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(s[i + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out += third == 0xA8 ? "\\u2028" : "\\u2029";
        // Skips the two other bytes of the character; the loop's own ++i passes the first.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

template <class J>
std::string dump(const J& value, int indent) {
  // With replace, invalid UTF-8 doesn't make dump throw; an indent of -1 means compact.
  return escapeHTMLish(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <class J>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(kInvalidArgument, std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string ToJSON(const ojson& value) { return dump(value, -1); }
std::string ToJSON(const json& value) { return dump(value, -1); }
std::string ToJSONIndent(const ojson& value, int indent) { return dump(value, indent); }
std::string ToJSONIndent(const json& value, int indent) { return dump(value, indent); }

Result<json> ParseJSON(std::string_view text) { return parse<json>(text); }
Result<ojson> ParseOrderedJSON(std::string_view text) { return parse<ojson>(text); }

}  // namespace vantrel
