/*
 * Turns a stream of XML bytes into start, end, text and end-of-input events, one for each call of
 * Next. Next handles the end owed by a self-closing tag and otherwise runs nextEvent, which tells
 * the kind of markup, finds its end with findFrom or closeOf, and hands start tags to parseTag.
 * These share buf_, and pos_, mark_ and the token bounds are offsets into it. fill() drops
 * consumed bytes and may reallocate, so a view into buf_ must be taken after the last read a token
 * needs. With wellFormed, open_ and root_seen_ carry the nesting state from one event to the next.
 */
#include "platform/ooxml/xml_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace vantrel::platform::ooxml {

namespace {

constexpr size_t kChunk = size_t{1} << 16;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names and attribute keys are short: a plain loop beats a library compare call.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The view returned points into qname: "r:id" gives "id", and a name without a colon comes back
// whole.
std::string_view localOf(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Appends the character a reference names (ent is the text between '&' and
// ';'); false when it names none.
bool appendReference(std::string_view ent, std::string& out) {
  // Appends to out only on success. decodeLenient relies on this, since after a false it writes
  // the '&' itself. Names are case-sensitive, so "LT" names nothing.
  if (ent == "lt") {
    out += '<';
  } else if (ent == "gt") {
    out += '>';
  } else if (ent == "amp") {
    out += '&';
  } else if (ent == "quot") {
    out += '"';
  } else if (ent == "apos") {
    out += '\'';
  } else if (ent.size() > 1 && ent[0] == '#') {
    uint32_t cp = 0;
    bool hex = ent[1] == 'x' || ent[1] == 'X';
    std::string_view digits = ent.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * (hex ? 16 : 10) + d;
      // Checked after each digit, so cp is at most 0x10FFFF before the next multiplication and
      // cannot overflow 32 bits however many digits follow. "#x41" goes 4, then 4 * 16 + 1 = 65,
      // which is 'A'.
      if (cp > 0x10FFFF) return false;
    }
    text::AppendUTF8(out, cp);
  } else {
    return false;
  }
  return true;
}

// The longest reference looked for: "#x10FFFF" and a margin.
constexpr size_t kMaxReference = 12;

// Text as a document parser reads it (XmlScanOptions::lenientText): a line
// end as one line feed and, with refs, references resolved, one that names no
// character kept as written.
void decodeLenient(std::string_view in, std::string& out, bool refs) {
  // in must not be a view of out, which is emptied before in is read.
  out.clear();
  out.reserve(in.size());
  const char* stops = refs ? "&\r" : "\r";
  size_t i = 0;
  while (i < in.size()) {
    size_t at = in.find_first_of(stops, i);
    if (at == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, at - i));
    if (in[at] == '\r') {
      out += '\n';
      // For "a\r\nb" the CR is at 1 and scanning resumes at 3, so the pair gives one line feed.
      // The bounds test covers a CR that is the last character. A CR written as a reference is
      // appended by appendReference and so is not turned into a line feed.
      i = at + 1 < in.size() && in[at + 1] == '\n' ? at + 2 : at + 1;
      continue;
    }
    size_t semi = in.find(';', at);
    if (semi != std::string_view::npos && semi - at <= kMaxReference &&
        appendReference(in.substr(at + 1, semi - at - 1), out)) {
      i = semi + 1;
    } else {
      out += '&';
      // Resumes right after the '&', not after the ';', so a real reference further on is still
      // found: "&x&lt;" becomes "&x<".
      i = at + 1;
    }
  }
}

}  // namespace

// Stops at the first bad reference, leaving in out what was decoded before it, so out is complete
// only when this returns true. An '&' with no ';' near enough counts as bad; empty input succeeds
// with empty output.
bool DecodeXmlText(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t amp = in.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, amp - i));
    size_t semi = in.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > kMaxReference) return false;
    if (!appendReference(in.substr(amp + 1, semi - amp - 1), out)) return false;
    i = semi + 1;
  }
  return true;
}

XmlScanner::XmlScanner(ChunkSource src, size_t maxToken)
    : XmlScanner(std::move(src), [maxToken] {
        // The delegated constructor needs finished options, so they are built in place; wellFormed
        // and lenientText keep their default of false.
        XmlScanOptions o;
        o.maxToken = maxToken;
        return o;
      }()) {}

XmlScanner::XmlScanner(ChunkSource src, const XmlScanOptions& options)
    : src_(std::move(src)), opts_(options) {}

bool XmlScanner::decode(std::string_view in, std::string& out) const {
  // Only this strict path can fail, so the "bad entity" errors of the callers do not arise with
  // lenientText.
  if (!opts_.lenientText) return DecodeXmlText(in, out);
  decodeLenient(in, out, true);
  return true;
}

Status XmlScanner::openElement(std::string_view qname) {
  if (!opts_.wellFormed) return {};
  // An empty open_ with root_seen_ set means the root has already closed, so this start tag would
  // be a second root.
  if (open_.empty() && root_seen_) return Fail("malformed XML: content after the root element");
  root_seen_ = true;
  open_.emplace_back(qname);
  return {};
}

Status XmlScanner::closeElement(std::string_view qname) {
  if (!opts_.wellFormed) return {};
  // Compares qualified names, so a prefix that differs between start and end tag is a mismatch
  // even when the local names agree.
  if (open_.empty() || open_.back() != qname) {
    return Fail(fmt::format("malformed XML: end tag {} does not match", qname));
  }
  open_.pop_back();
  return {};
}

Status XmlScanner::checkText(bool cdata) const {
  if (!opts_.wellFormed || !open_.empty()) return {};
  // CDATA outside the root fails even when it holds only blanks, unlike plain text.
  if (cdata) return Fail("malformed XML: character data outside the root element");
  for (char c : text_) {
    if (!isSpace(c)) return Fail("malformed XML: text outside the root element");
  }
  return {};
}

Result<bool> XmlScanner::fill() {
  if (eof_) return false;
  // Drop what was consumed before growing, so the buffer holds one token and a chunk
  // (and what Raw has yet to give out).
  if (const size_t drop = std::min(pos_, mark_); drop > 0) {
    buf_.erase(0, drop);
    pos_ -= drop;
    token_begin_ -= std::min(token_begin_, drop);
    mark_ -= drop;
  }
  // Tested after the drop and before the read, so the buffer can exceed maxToken by up to one
  // chunk before the next fill fails. Comments skipped within the same event count too, as they
  // are kept for Raw.
  if (buf_.size() > opts_.maxToken) return Fail("XML token too large");
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  // The source writes straight into the grown tail and returns how many bytes it wrote; a count of
  // 0 means the end of the input. A short read is fine, as the tail is then cut back to that
  // count.
  auto n = src_(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// The position of needle at or after pos_ + from, reading more as needed;
// npos when the input ends first.
Result<size_t> XmlScanner::findFrom(std::string_view needle, size_t from) {
  size_t start = pos_ + from;
  for (;;) {
    size_t at = std::string_view(buf_).find(needle, start);
    // Returned relative to pos_, because a fill on the way may have moved pos_ itself.
    if (at != std::string_view::npos) return at - pos_;
    size_t scanned = buf_.size() - pos_;
    ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return std::string_view::npos;
    // fill() may have moved the data; resume just before the old end.
    start = pos_ + (scanned >= needle.size() ? scanned - needle.size() + 1 : 0);
  }
}

Status XmlScanner::parseTag(std::string_view tag) {
  // tag is the text between '<' and '>' of a start tag.
  attrs_.clear();
  size_t i = 0;
  while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '/') ++i;
  // Copied, since tag views buf_ and the next fill may overwrite it.
  name_.assign(localOf(tag.substr(0, i)));
  if (name_.empty()) return Fail("malformed XML: empty tag name");
  for (;;) {
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/') break;
    size_t eq = tag.find('=', i);
    if (eq == std::string_view::npos) return Fail("malformed XML: attribute without value");
    std::string_view an = tag.substr(i, eq - i);
    while (!an.empty() && isSpace(an.back())) an.remove_suffix(1);
    // The name is all that precedes '=', so b c="1" yields "b c"; the inner blank shows a word
    // that has no value.
    if (opts_.wellFormed &&
        (an.empty() || std::find_if(an.begin(), an.end(), isSpace) != an.end())) {
      return Fail("malformed XML: attribute without value");
    }
    size_t q = eq + 1;
    while (q < tag.size() && isSpace(tag[q])) ++q;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) {
      return Fail("malformed XML: unquoted attribute");
    }
    size_t close = tag.find(tag[q], q + 1);
    if (close == std::string_view::npos) return Fail("malformed XML: unterminated attribute");
    std::string value;
    // Decoded only after the closing quote is found, so a quote written as a reference does not
    // end the value.
    if (!decode(tag.substr(q + 1, close - q - 1), value)) {
      return Fail("malformed XML: bad entity in attribute");
    }
    attrs_.emplace_back(std::string(localOf(an)), std::move(value));
    i = close + 1;
  }
  return {};
}

std::string_view XmlScanner::Attr(std::string_view local) const {
  for (const auto& [k, v] : attrs_) {
    // The first match wins: when two attributes differ only by prefix, such as r:id and id, the
    // one written first is returned.
    if (sameText(k, local)) return v;
  }
  return {};
}

// Tells an attribute with an empty value from an absent one, which Attr cannot.
bool XmlScanner::HasAttr(std::string_view local) const {
  for (const auto& a : attrs_) {
    if (sameText(a.first, local)) return true;
  }
  return false;
}

Result<size_t> XmlScanner::closeOf(size_t from, bool subset) {
  size_t depth = 0;
  char quote = 0;
  for (size_t i = from;; ++i) {
    // i is an offset from pos_, so it stays valid when fill() moves the data.
    while (pos_ + i >= buf_.size()) {
      ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return std::string_view::npos;
    }
    char c = buf_[pos_ + i];
    if (quote) {
      // Only the same kind of quote closes, and a '>' in between is passed over: in a tag with
      // t="x>y" the '>' after x does not end the tag.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      // With subset, a '>' that ends a declaration inside the brackets is at depth 1 and is
      // ignored; only one back at depth 0 closes the whole.
      ++depth;
    } else if (subset && c == ']' && depth > 0) {
      --depth;
    } else if (c == '>' && depth == 0) {
      return i;
    }
  }
}

Result<XmlScanner::Event> XmlScanner::Next() {
  mark_ = raw_begin_ = token_begin_ = raw_end_ = pos_;
  // The start of a self-closing tag was already given out, so its end comes without reading. name_
  // still holds that tag's name, and openElement pushed the entry popped here, so no name check is
  // needed.
  if (pending_end_) {
    pending_end_ = false;
    attrs_.clear();
    if (opts_.wellFormed) open_.pop_back();
    return Event::End;
  }
  ASSIGN_OR_RETURN(Event ev, nextEvent());
  raw_begin_ = mark_;
  raw_end_ = pos_;
  // Token is empty at the end of the input, while Raw may still hold comments skipped after the
  // last event.
  if (ev == Event::Eof) token_begin_ = pos_;
  return ev;
}

Result<XmlScanner::Event> XmlScanner::nextEvent() {
  for (;;) {
    // Set again for each token, so Token leaves out skipped markup that Raw includes.
    token_begin_ = pos_;
    if (pos_ >= buf_.size()) {
      ASSIGN_OR_RETURN(bool more, fill());
      if (!more) {
        if (opts_.wellFormed && (!root_seen_ || !open_.empty())) {
          return Fail(root_seen_ ? "malformed XML: unclosed element"
                                 : "malformed XML: no root element");
        }
        return Event::Eof;
      }
    }
    if (buf_[pos_] != '<') {
      ASSIGN_OR_RETURN(size_t lt, findFrom("<", 0));
      // Text that runs to the end of the input has no '<' after it, so it takes all that is
      // buffered. A comment or CDATA section ends a run, so the text of one element can arrive as
      // several Text events.
      size_t len = lt == std::string_view::npos ? buf_.size() - pos_ : lt;
      if (!decode(std::string_view(buf_).substr(pos_, len), text_)) {
        return Fail("malformed XML: bad entity in text");
      }
      pos_ += len;
      TRY(checkText(false));
      return Event::Text;
    }
    // A markup token: make sure enough is buffered to tell its kind.
    while (buf_.size() - pos_ < 9) {
      ASSIGN_OR_RETURN(bool more, fill());
      // Nine bytes are enough for the longest prefix tested below, the CDATA opening. A last tag
      // may be shorter, so running out of input here is no error.
      if (!more) break;
    }
    std::string_view rest = std::string_view(buf_).substr(pos_);
    const char second = rest.size() > 1 ? rest[1] : '\0';
    if (second != '!' && second != '?') {
      // The common case: a start or end tag.
    } else if (rest.starts_with("<!--")) {
      ASSIGN_OR_RETURN(size_t end, findFrom("-->", 4));
      if (end == std::string_view::npos) return Fail("malformed XML: unterminated comment");
      pos_ += end + 3;
      continue;
    } else if (rest.starts_with("<![CDATA[")) {
      ASSIGN_OR_RETURN(size_t end, findFrom("]]>", 9));
      if (end == std::string_view::npos) return Fail("malformed XML: unterminated CDATA");
      if (opts_.lenientText) {
        // An '&' is plain text in CDATA, so references are left alone and only line ends are
        // changed.
        decodeLenient(std::string_view(buf_).substr(pos_ + 9, end - 9), text_, false);
      } else {
        text_.assign(buf_, pos_ + 9, end - 9);
      }
      pos_ += end + 3;
      TRY(checkText(true));
      return Event::Text;
    } else if (second == '?') {
      ASSIGN_OR_RETURN(size_t end, findFrom("?>", 2));
      if (end == std::string_view::npos) return Fail("malformed XML: unterminated instruction");
      pos_ += end + 2;
      continue;
    } else {
      // A DTD is skipped whole, an internal subset included, never read.
      if (opts_.wellFormed && root_seen_) {
        return Fail("malformed XML: document type inside the document");
      }
      ASSIGN_OR_RETURN(size_t i, closeOf(2, true));
      if (i == std::string_view::npos) return Fail("malformed XML: unterminated declaration");
      pos_ += i + 1;
      continue;
    }
    ASSIGN_OR_RETURN(size_t i, closeOf(1, false));
    if (i == std::string_view::npos) return Fail("malformed XML: unterminated tag");
    // Taken after closeOf, and valid through the rest of this pass because nothing below reads
    // more input.
    std::string_view tag = std::string_view(buf_).substr(pos_ + 1, i - 1);
    pos_ += i + 1;
    if (!tag.empty() && tag[0] == '/') {
      tag.remove_prefix(1);
      while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
      TRY(closeElement(tag));
      name_.assign(localOf(tag));
      attrs_.clear();
      return Event::End;
    }
    // A '/' at the end of an attribute value is followed by its quote, so only a '/' right before
    // the '>' counts.
    bool selfClosing = !tag.empty() && tag.back() == '/';
    if (selfClosing) tag.remove_suffix(1);
    TRY(parseTag(tag));
    if (opts_.wellFormed) {
      size_t q = 0;
      while (q < tag.size() && !isSpace(tag[q])) ++q;
      // Uses the qualified name from the tag, as name_ has lost its prefix and closeElement
      // compares the full one.
      TRY(openElement(tag.substr(0, q)));
    }
    pending_end_ = selfClosing;
    return Event::Start;
  }
}

}  // namespace vantrel::platform::ooxml
