#include "platform/htmlmd/document.h"

#include <vector>

#include "platform/htmlmd/htmlmd.h"

namespace vantrel::platform::htmlmd {

namespace detail {

Result<Document> Document::Parse(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return Fail(kInvalidArgument, "the HTML parser gave no document");
  return Document(out);
}

Document::~Document() {
  if (out_) gumbo_destroy_output(&kGumboDefaultOptions, out_);
}

const GumboNode* Document::Body() const {
  const GumboNode* root = out_->root;
  if (!root || !IsElement(root)) return nullptr;
  for (unsigned i = 0; i < Children(root).length; ++i) {
    const GumboNode* c = Child(root, i);
    if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_BODY) return c;
  }
  return nullptr;
}

std::string TagName(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  GumboStringPiece piece = e.original_tag;
  if (piece.length > 0) gumbo_tag_from_original_text(&piece);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && piece.length > 0) {
    if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
  }
  if (e.tag != GUMBO_TAG_UNKNOWN || piece.length == 0) return gumbo_normalized_tagname(e.tag);
  std::string name(piece.data, piece.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string_view Attr(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a && a->value ? std::string_view(a->value) : std::string_view();
}

}  // namespace detail

namespace {

// Length of the Unicode white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xE1) return (d == 0x9A && e == 0x80) ? 3 : 0;                  // U+1680
    if (c == 0xE3) return (d == 0x80 && e == 0x80) ? 3 : 0;                  // U+3000
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;                                    // U+205F
  }
  return 0;
}

size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s, b);
    if (n == 0 || b + n > e) break;
    b += n;
  }
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

Result<std::string> ExtractText(std::string_view html) {
  using namespace detail;
  ASSIGN_OR_RETURN(auto doc, Document::Parse(html));
  std::string all;
  if (const GumboNode* body = doc.Body()) {
    // Iterative, so a deeply nested page can't exhaust the stack.
    std::vector<const GumboNode*> stack{body};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (IsText(n)) {
        all += n->v.text.text;
        continue;
      }
      if (!IsElement(n)) continue;
      GumboTag tag = n->v.element.tag;
      if (n != body && (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE)) continue;
      const GumboVector& kids = Children(n);
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(Child(n, i));
    }
  }
  std::string out;
  std::string_view rest = TrimUnicodeSpace(all);
  while (!rest.empty() || !out.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimUnicodeSpace(rest.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace vantrel::platform::htmlmd
