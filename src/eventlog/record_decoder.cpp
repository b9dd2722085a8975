#include "eventlog/record_decoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <initializer_list>

#include "common/text.h"

namespace vantrel::eventlog::detail {
namespace {

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
// The same ranges the JSON parser accepts: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t utf8SequenceLength(const char* p, const char* end) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Reads JSON values of the record's shape; every reader returns false on
// anything it does not take, and the record is then given up as a whole.
class Scanner {
 public:
  explicit Scanner(std::string_view s)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}

  size_t Consumed() const { return static_cast<size_t>(p_ - begin_); }

  bool Char(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Null() { return word("null"); }

  // A string, or null leaving out unchanged.
  bool Text(std::string& out) { return Null() || String(out); }

  bool String(std::string& out) {
    if (!Char('"')) return false;
    out.clear();
    const char* run = p_;
    bool reserved = false;
    while (true) {
      skipPlain();
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // Room for the rest at once: escapes only shorten it, and growing by
        // doubling would leave long texts holding up to twice their size.
        if (!reserved) {
          out.reserve(static_cast<size_t>(p_ - run) + restOfString());
          reserved = true;
        }
        out.append(run, p_);
        ++p_;
        if (!escape(out)) return false;
        run = p_;
      } else if (c >= 0x80) {
        size_t n = utf8SequenceLength(p_, end_);
        if (n == 0) return false;
        p_ += n;
      } else {
        return false;  // a control character
      }
    }
  }

  // A string without escapes is seen in place; one with escapes is decoded
  // into storage.
  bool StringView(std::string_view& out, std::string& storage) {
    skipSpace();
    const char* start = p_;
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    skipPlain();
    if (p_ != end_ && *p_ == '"') {
      out = std::string_view(start + 1, static_cast<size_t>(p_ - start - 1));
      ++p_;
      return true;
    }
    p_ = start;
    if (!String(storage)) return false;
    out = storage;
    return true;
  }

  // true, false, or null leaving out unchanged.
  bool Bool(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return Null();
  }

  // An integer of at most `digits` digits, so it always fits an int64.
  bool Integer(int64_t& out, int digits) {
    skipSpace();
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + (*p_++ - '0');
    size_t n = static_cast<size_t>(p_ - start);
    if (n == 0 || n > static_cast<size_t>(digits) || (n > 1 && *start == '0')) return false;
    // A fraction or an exponent makes it a floating-point number.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }

  // An object whose members `member(key)` reads, each key at most once;
  // `member` returns false for keys it does not know. Keys are looked up in
  // `keys`, whose position gives the bit that marks a key as seen.
  template <class F>
  bool Object(std::initializer_list<std::string_view> keys, F&& member) {
    if (!Char('{')) return false;
    if (Char('}')) return true;
    uint32_t seen = 0;
    int next = 0;
    do {
      std::string_view key;
      if (!StringView(key, key_) || !Char(':')) return false;
      // Keys come in the order this program writes them, which is the order
      // of `keys`: the one after the last is tried first.
      int index = next;
      if (index >= static_cast<int>(keys.size()) || keys.begin()[index] != key) {
        index = 0;
        for (auto k : keys) {
          if (k == key) break;
          ++index;
        }
      }
      next = index + 1;
      if (index == static_cast<int>(keys.size()) || (seen & (1u << index))) return false;
      seen |= 1u << index;
      if (!member(index)) return false;
    } while (Char(','));
    return Char('}');
  }

  // An array whose elements `element()` reads, or null.
  template <class F>
  bool ArrayOrNull(F&& element) {
    if (Null()) return true;
    if (!Char('[')) return false;
    if (Char(']')) return true;
    do {
      if (!element()) return false;
    } while (Char(','));
    return Char(']');
  }

  // An RFC 3339 time, or null leaving out unchanged.
  bool TimeValue(Time& out) {
    if (Null()) return true;
    std::string_view text;
    if (!StringView(text, scratch_)) return false;
    auto t = Time::ParseRFC3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Past the bytes a string holds as they are, sixteen (or eight) at a time
  // while none of them needs a closer look.
  void skipPlain() {
#if defined(__SSE2__)
    // As signed bytes, those from 0x80 up are below zero, so one comparison
    // finds them and the control characters.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                  _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, space));
      if (int mask = _mm_movemask_epi8(special); mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t special = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
                         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
      if (special) break;
      p_ += 8;
    }
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // Bytes from here to the string's closing quote (to the end when none).
  size_t restOfString() const {
    const char* q = p_;
    while (q < end_) {
      const void* hit = std::memchr(q, '"', static_cast<size_t>(end_ - q));
      if (!hit) return static_cast<size_t>(end_ - p_);
      q = static_cast<const char*>(hit);
      // A quote after an odd number of backslashes is part of the text.
      size_t slashes = 0;
      while (q - slashes > p_ && q[-1 - static_cast<ptrdiff_t>(slashes)] == '\\') ++slashes;
      if (slashes % 2 == 0) return static_cast<size_t>(q - p_);
      ++q;
    }
    return static_cast<size_t>(end_ - p_);
  }

  bool word(std::string_view w) {
    skipSpace();
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = text::HexValue(p_[i]);
      if (v < 0) return false;
      out = out << 4 | static_cast<uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::AppendUTF8(out, cp);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string key_;
  std::string scratch_;
};

bool contentPart(Scanner& s, ContentPart& p) {
  return s.Object({"type", "text", "url", "base64_data", "mime_type", "detail"}, [&](int k) {
    std::string* fields[] = {&p.Type, &p.Text, &p.URL, &p.Base64Data, &p.MIMEType, &p.Detail};
    return s.Text(*fields[k]);
  });
}

bool toolCall(Scanner& s, ToolCallRecord& r) {
  return s.Object(
      {"ref", "id", "index", "name", "display_name", "kind", "target", "arguments", "result"},
      [&](int k) {
        if (k == 2) {
          if (s.Null()) return true;
          int64_t v;
          if (!s.Integer(v, 9)) return false;
          r.Index = static_cast<int>(v);
          return true;
        }
        std::string* fields[] = {&r.Ref,  &r.ID,     nullptr,      &r.Name,  &r.DisplayName,
                                 &r.Kind, &r.Target, &r.Arguments, &r.Result};
        return s.Text(*fields[k]);
      });
}

bool action(Scanner& s, ActionRecord& a) {
  return s.Object({"action_type", "content", "detail"}, [&](int k) {
    std::string* fields[] = {&a.ActionType, &a.Content, &a.Detail};
    return s.Text(*fields[k]);
  });
}

bool messageEvent(Scanner& s, MessageEvent& e) {
  return s.Object({"type", "content", "tool_call", "action"}, [&](int k) {
    switch (k) {
      case 0:
        return s.Text(e.Type);
      case 1:
        return s.Text(e.Content);
      case 2: {
        if (s.Null()) return true;
        ToolCallRecord r;
        if (!toolCall(s, r)) return false;
        e.ToolCall = std::make_shared<const ToolCallRecord>(std::move(r));
        return true;
      }
      default: {
        if (s.Null()) return true;
        ActionRecord a;
        if (!action(s, a)) return false;
        e.Action = std::move(a);
        return true;
      }
    }
  });
}

}  // namespace

size_t DecodeUsualRecord(std::string_view data, HistoryRecord& out) {
  out.message_id.clear();  // keeps its room for the next record's id
  out.head = AgentMessage{};
  out.end_time = Time{};
  out.item = MessageEvent{};
  Scanner s(data);
  std::string type;
  AgentMessage& m = out.head;
  bool ok = s.Object({"type", "message_id", "event_index", "agent_name", "run_path",
                      "member_call_id", "member_tool_name", "member_name", "is_member_event",
                      "start_time", "end_time", "event", "contents"},
                     [&](int k) {
                       int64_t ignored;
                       switch (k) {
                         case 0:
                           return s.Text(type);
                         case 1:
                           return s.Text(out.message_id);
                         case 2:
                           return s.Integer(ignored, 18);
                         case 3:
                           return s.Text(m.AgentName);
                         case 4:
                           return s.Text(m.RunPath);
                         case 5:
                           return s.Text(m.MemberCallID);
                         case 6:
                           return s.Text(m.MemberToolName);
                         case 7:
                           return s.Text(m.MemberName);
                         case 8:
                           return s.Bool(m.IsMemberEvent);
                         case 9:
                           return s.TimeValue(m.StartTime);
                         case 10:
                           return s.TimeValue(out.end_time);
                         case 11:
                           return s.Null() || messageEvent(s, out.item);
                         default:
                           return s.ArrayOrNull([&] {
                             ContentPart p;
                             if (!contentPart(s, p)) return false;
                             m.Contents.push_back(std::move(p));
                             return true;
                           });
                       }
                     });
  // Wrong types and missing ids are the general decoder's errors to report.
  if (!ok || type != "message_event" || out.message_id.empty()) return 0;
  return s.Consumed();
}

}  // namespace vantrel::eventlog::detail
