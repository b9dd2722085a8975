/*
 * Turns a glob pattern into a list of brace-free alternatives, each cut at "/" into segments of
 * tokens, and matches paths against them. Compile runs expandBraces first, then compileSegment on
 * each piece, so later steps never see a brace group. Match tries the alternatives in order and
 * stops at the first hit, comparing whole strings where no wildcard occurs. Otherwise
 * matchSegments walks path segments and calls matchSegment for the characters inside one. Both
 * walks remember only the latest star, which bounds the work without recursion.
 */
#include "platform/glob/glob.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vantrel::platform::glob {
namespace {

// Brace expansion multiplies alternatives; a cap keeps a hostile pattern from
// eating memory.
constexpr size_t kMaxAlternatives = 4096;

// Callers pass the pattern as the user wrote it, so that the message does not show one expanded
// alternative.
Error badPattern(std::string_view pattern, std::string_view why) {
  return Error(kBadPattern, fmt::format("invalid glob pattern {}: {}", pattern, why));
}

// Decodes one UTF-8 character at s[i]; invalid bytes count as one character.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of a continuation byte, or -1 past the end or for any other byte; the
  // callers stop at the first -1.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) {
      *len = 2;
      // For "é", bytes C3 A9: 0x03 << 6 is 0xC0, and with 0x29 that makes U+00E9.
      return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      *len = 3;
      return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      *len = 4;
      return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) |
             char32_t(c3);
    }
  }
  *len = 1;
  // The four-byte branch yields at most 0x1FFFFF, so a value such as 0xFFFD00FF for byte FF can't
  // collide with a decoded character.
  return 0xFFFD0000u | b0;  // outside Unicode: equals only itself
}

// Never 0, so loops that step by it make progress even on broken UTF-8. s[i] has to exist.
size_t runeLen(std::string_view s, size_t i) {
  size_t len = 1;
  decodeRune(s, i, &len);
  return len;
}

// Index just past the bracket expression that starts at p[i] == '[', or npos.
size_t bracketEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  // A "]" right after "[" or "[!" is a member of the class and doesn't close it: for "[]x]" the
  // result is 4.
  bool first = true;
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
      first = false;
      continue;
    }
    if (p[j] == ']' && !first) return j + 1;
    first = false;
    ++j;
  }
  return std::string_view::npos;
}

// Expands the first brace group and calls itself on each result until no group is left.
// "{a,b{c,d}}.txt" becomes "a.txt" and "b{c,d}.txt", and the latter "bc.txt" and "bd.txt".
Status expandBraces(std::string_view whole, const std::string& p, std::vector<std::string>* out) {
  // Find the first top-level '{' outside escapes and brackets.
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      size_t e = bracketEnd(p, i);
      if (e == std::string::npos) return tl::unexpected(badPattern(whole, "unclosed '['"));
      i = e - 1;
    } else if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    // All recursive calls share out, so the cap counts the whole pattern's alternatives and not
    // those of one group.
    if (out->size() >= kMaxAlternatives) {
      return tl::unexpected(badPattern(whole, "too many brace alternatives"));
    }
    out->push_back(p);
    return {};
  }
  std::vector<std::string> alts;
  std::string cur;
  int depth = 0;
  size_t close = std::string::npos;
  for (size_t i = open + 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      // The backslash stays with its character, because the recursive call and compileSegment read
      // this text again.
      cur += c;
      cur += p[++i];
      continue;
    }
    if (c == '[') {
      size_t e = bracketEnd(p, i);
      if (e == std::string::npos) return tl::unexpected(badPattern(whole, "unclosed '['"));
      cur.append(p, i, e - i);
      i = e - 1;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') {
      if (depth == 0) {
        close = i;
        break;
      }
      --depth;
    }
    // A comma inside a nested group is copied and left for the recursive call to split at.
    if (c == ',' && depth == 0) {
      alts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (close == std::string::npos) return tl::unexpected(badPattern(whole, "unclosed '{'"));
  alts.push_back(std::move(cur));
  const std::string prefix = p.substr(0, open);
  const std::string suffix = p.substr(close + 1);
  for (const auto& a : alts) {
    TRY(expandBraces(whole, prefix + a + suffix, out));
  }
  return {};
}

// lit is used by kLit alone, negated and ranges by kClass alone. A single class member is stored
// as a range with equal ends.
struct Token {
  enum Kind { kLit, kOne, kStar, kClass } kind;
  std::string lit;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Segment {
  std::vector<Token> tokens;
};

Result<Segment> compileSegment(std::string_view whole, std::string_view s) {
  Segment seg;
  // Joins neighbouring literals, so a segment without wildcards has at most one token. Compile
  // relies on this when it reads tokens[0].
  auto addLit = [&](std::string_view bytes) {
    if (!seg.tokens.empty() && seg.tokens.back().kind == Token::kLit) {
      seg.tokens.back().lit.append(bytes);
    } else {
      seg.tokens.push_back(Token{Token::kLit, std::string(bytes)});
    }
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return tl::unexpected(badPattern(whole, "trailing '\\'"));
      size_t l = runeLen(s, i + 1);
      addLit(s.substr(i + 1, l));
      i += 1 + l;
    } else if (c == '*') {
      // A run of stars inside a segment matches the same as one star, so "a**b" compiles like
      // "a*b".
      if (seg.tokens.empty() || seg.tokens.back().kind != Token::kStar) {
        seg.tokens.push_back(Token{Token::kStar, {}});
      }
      ++i;
    } else if (c == '?') {
      seg.tokens.push_back(Token{Token::kOne, {}});
      ++i;
    } else if (c == '[') {
      size_t end = bracketEnd(s, i);
      if (end == std::string_view::npos) return tl::unexpected(badPattern(whole, "unclosed '['"));
      Token t{Token::kClass, {}};
      size_t j = i + 1;
      if (s[j] == '!' || s[j] == '^') {
        t.negated = true;
        ++j;
      }
      while (j < end - 1) {
        if (s[j] == '\\') ++j;
        size_t l;
        char32_t lo = decodeRune(s, j, &l);
        j += l;
        char32_t hi = lo;
        // A "-" just before the closing bracket is an ordinary member: "[a-]" holds "a" and "-".
        if (j + 1 < end - 1 && s[j] == '-') {
          ++j;
          if (s[j] == '\\') ++j;
          hi = decodeRune(s, j, &l);
          j += l;
          if (hi < lo) return tl::unexpected(badPattern(whole, "bad range in '[...]'"));
        }
        t.ranges.emplace_back(lo, hi);
      }
      seg.tokens.push_back(std::move(t));
      i = end;
    } else {
      size_t l = runeLen(s, i);
      addLit(s.substr(i, l));
      i += l;
    }
  }
  return seg;
}

// On a mismatch the latest star takes one more character and the tokens after it are tried again.
// For "a*b*c" on "axxbyyc", the first star grows to "xx" before "b" fits at 3, and the second to
// "yy" before "c" fits at 6. Earlier stars need no retry, since their shortest fit leaves the most
// text for the rest.
bool matchSegment(const Segment& seg, std::string_view s) {
  const auto& toks = seg.tokens;
  size_t pi = 0, si = 0;
  size_t star_pi = std::string::npos, star_si = 0;
  while (si < s.size() || pi < toks.size()) {
    if (pi < toks.size()) {
      const Token& t = toks[pi];
      if (t.kind == Token::kStar) {
        star_pi = pi++;
        star_si = si;
        continue;
      }
      if (si < s.size()) {
        bool ok = false;
        size_t adv = 0;
        switch (t.kind) {
          case Token::kLit:
            ok = s.compare(si, t.lit.size(), t.lit) == 0;
            adv = t.lit.size();
            break;
          case Token::kOne:
            ok = true;
            adv = runeLen(s, si);
            break;
          case Token::kClass: {
            char32_t r = decodeRune(s, si, &adv);
            bool in = false;
            for (const auto& [lo, hi] : t.ranges) {
              if (r >= lo && r <= hi) {
                in = true;
                break;
              }
            }
            ok = in != t.negated;
            break;
          }
          case Token::kStar:
            break;
        }
        if (ok) {
          ++pi;
          si += adv;
          continue;
        }
      }
    }
    if (star_pi != std::string::npos && star_si < s.size()) {
      // Grows by a whole character, so that "?" or a class is not tried in the middle of one.
      star_si += runeLen(s, star_si);
      si = star_si;
      pi = star_pi + 1;
      continue;
    }
    return false;
  }
  return true;
}

// Keeps empty pieces: "/abs" gives "" and "abs", and an empty path gives one empty piece. Compile
// splits patterns the same way, so a leading slash has to match a leading slash. The views point
// into path.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

struct Pattern::Impl {
  struct Alt {
    std::vector<Segment> segments;
    // Runs parallel to segments; where it is true, the segment is an empty placeholder that is not
    // matched.
    std::vector<bool> globstar;
    std::optional<std::string> literal;  // no wildcard at all: compare the whole text
  };
  std::vector<Alt> alts;
};

Result<Pattern> Pattern::Compile(std::string_view pattern) {
  std::vector<std::string> expanded;
  TRY(expandBraces(pattern, std::string(pattern), &expanded));
  auto impl = std::make_shared<Impl>();
  for (const auto& alt : expanded) {
    Impl::Alt a;
    bool wild = false;
    std::string literal;
    // Split at unescaped slashes; an escaped character stays in its segment.
    std::vector<std::string_view> parts;
    std::string_view sv(alt);
    size_t start = 0;
    for (size_t i = 0; i <= sv.size(); ++i) {
      if (i + 1 < sv.size() && sv[i] == '\\') {
        ++i;
        continue;
      }
      if (i == sv.size() || sv[i] == '/') {
        parts.push_back(sv.substr(start, i - start));
        start = i + 1;
      }
    }
    for (auto part : parts) {
      // Only a segment that is exactly "**" crosses slashes.
      if (part == "**") {
        a.segments.emplace_back();
        a.globstar.push_back(true);
        wild = true;
        continue;
      }
      ASSIGN_OR_RETURN(Segment seg, compileSegment(pattern, part));
      for (const auto& t : seg.tokens) {
        if (t.kind != Token::kLit) wild = true;
      }
      a.segments.push_back(std::move(seg));
      a.globstar.push_back(false);
    }
    // Rebuilds the text with its escapes resolved, so "a\{b\}" is compared as "a{b}". An empty
    // segment has no token and adds only its slash.
    if (!wild) {
      for (size_t i = 0; i < a.segments.size(); ++i) {
        if (i > 0) literal += '/';
        if (!a.segments[i].tokens.empty()) literal += a.segments[i].tokens[0].lit;
      }
      a.literal = std::move(literal);
    }
    impl->alts.push_back(std::move(a));
  }
  Pattern p;
  p.source_ = std::string(pattern);
  p.impl_ = std::move(impl);
  return p;
}

namespace {

// The same single-backtrack walk as inside a segment, one level up: "**"
// plays the part of "*" over whole segments.
bool matchSegments(const std::vector<Segment>& segs, const std::vector<bool>& globstar,
                   const std::vector<std::string_view>& parts) {
  size_t pi = 0, si = 0;
  size_t star_pi = std::string::npos, star_si = 0;
  while (si < parts.size() || pi < segs.size()) {
    if (pi < segs.size()) {
      if (globstar[pi]) {
        star_pi = pi++;
        star_si = si;
        continue;
      }
      if (si < parts.size() && matchSegment(segs[pi], parts[si])) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_pi != std::string::npos && star_si < parts.size()) {
      ++star_si;
      si = star_si;
      pi = star_pi + 1;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool Pattern::Match(std::string_view path) const {
  // A default-constructed or moved-from Pattern has nothing compiled and matches no path.
  if (!impl_) return false;
  std::vector<std::string_view> parts;
  bool split = false;
  for (const auto& a : impl_->alts) {
    if (a.literal) {
      if (path == *a.literal) return true;
      continue;
    }
    // The path is split at most once, and not at all while literal alternatives settle the answer.
    if (!split) {
      parts = splitPath(path);
      split = true;
    }
    if (matchSegments(a.segments, a.globstar, parts)) return true;
  }
  return false;
}

// Compiles on each call, so a walk over many paths should keep a Pattern instead.
Result<bool> Match(std::string_view pattern, std::string_view path) {
  ASSIGN_OR_RETURN(Pattern p, Pattern::Compile(pattern));
  return p.Match(path);
}

}  // namespace vantrel::platform::glob
