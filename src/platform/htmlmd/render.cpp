// The HTML fragment serialisation of the body's children: void elements get
// no end tag, text is escaped except inside raw-text elements, attribute
// values are quoted with " and escaped.
#include <vector>

#include "platform/htmlmd/document.h"
#include "platform/htmlmd/htmlmd.h"

namespace vantrel::platform::htmlmd {

namespace {

using namespace detail;

// Turns parsed HTML back into markup with a depth-first walk over an explicit stack. RenderBody
// parses the input, pushes the body's children and pops entries until none are left or the ticker
// stops it. An element with an end tag is met twice: first to write its start tag and push its
// content, then to write its end tag. The other functions pick out the special tags, escape text
// and spell attribute names, and everything is appended to one string that is returned once the
// ticker's final check passes.
bool isVoid(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

bool isRawText(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Works on bytes: U+00A0 is C2 A0 in UTF-8, so both bytes are consumed for one entity, and a C2
// followed by anything else is copied as it is. Angle brackets stay unescaped in attribute values,
// and the double quote stays unescaped in text.
void escapeInto(std::string& out, std::string_view s, bool attribute) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// The parser keeps prefix and local name apart, so the prefix is put back here. A plain xmlns
// attribute is in the XMLNS namespace too and must not come out as xmlns:xmlns.
std::string attrName(const GumboAttribute* a) {
  switch (a->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return std::string("xlink:") + a->name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return std::string("xml:") + a->name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return std::string(a->name) == "xmlns" ? "xmlns" : std::string("xmlns:") + a->name;
    default:
      return a->name;
  }
}

}  // namespace

Result<std::string> RenderBody(std::string_view html, const Context& ctx, bool* cut) {
  ASSIGN_OR_RETURN(auto doc, Document::Parse(html, ctx, cut));
  Ticker ticker(ctx);
  const GumboNode* body = doc.Body();
  std::string out;
  if (!body) return out;
  // (node, closing) pairs; an explicit stack keeps deep pages off the call stack.
  std::vector<std::pair<const GumboNode*, bool>> stack;
  // Pushed last to first, so that the first child is popped first. The test comes before the
  // decrement, so a length of 0 runs no round instead of wrapping the unsigned index.
  for (unsigned i = Children(body).length; i-- > 0;) stack.emplace_back(Child(body, i), false);
  while (!stack.empty() && !ticker.Stop()) {
    auto [n, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      out += "</" + TagName(n) + ">";
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const GumboNode* p = n->parent;
        // The parent decides, and only in the HTML namespace: the text of a style element inside
        // SVG is escaped. Text under noscript is also written as it stands.
        bool raw = p && p->type == GUMBO_NODE_ELEMENT &&
                   p->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                   (isRawText(p->v.element.tag) || p->v.element.tag == GUMBO_TAG_NOSCRIPT);
        if (raw) {
          out += n->v.text.text;
        } else {
          escapeInto(out, n->v.text.text, false);
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
        out += "<!--";
        out += n->v.text.text;
        out += "-->";
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = n->v.element;
        std::string name = TagName(n);
        out += '<';
        out += name;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          out += ' ';
          out += attrName(a);
          out += "=\"";
          escapeInto(out, a->value, true);
          out += '"';
        }
        out += '>';
        bool html_ns = e.tag_namespace == GUMBO_NAMESPACE_HTML;
        // Leaving here pushes no closing entry, hence no end tag. A foreign element that shares
        // the tag goes on and gets one.
        if (html_ns && isVoid(e.tag)) break;
        // A leading newline of these elements is dropped by the parser, so
        // one that belongs to the content must be written twice.
        if (html_ns &&
            (e.tag == GUMBO_TAG_PRE || e.tag == GUMBO_TAG_TEXTAREA || e.tag == GUMBO_TAG_LISTING) &&
            e.children.length > 0) {
          const GumboNode* first = Child(n, 0);
          if (IsText(first) && first->v.text.text[0] == '\n') out += '\n';
        }
        // The closing entry lies below the children: with children A and B the stack reads A, B,
        // closing from the top, so the end tag follows all their content.
        stack.emplace_back(n, true);
        for (unsigned i = e.children.length; i-- > 0;) stack.emplace_back(Child(n, i), false);
        break;
      }
      default:
        break;
    }
  }
  // A stopped loop leaves elements without their end tags, so the check has to come before the
  // text is returned.
  TRY(ticker.Check());
  return out;
}

}  // namespace vantrel::platform::htmlmd
