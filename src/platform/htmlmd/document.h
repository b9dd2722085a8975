// The parsed document shared by the three conversions (internal).
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::platform::htmlmd::detail {

class Document {
 public:
  static Result<Document> Parse(std::string_view html);
  Document(Document&& o) noexcept : out_(o.out_) { o.out_ = nullptr; }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The body element, or null when the parser made none.
  const GumboNode* Body() const;

 private:
  explicit Document(GumboOutput* out) : out_(out) {}
  GumboOutput* out_;
};

// The element's lower-case tag name (also for tags gumbo doesn't know).
std::string TagName(const GumboNode* n);
// The attribute's value, or "".
std::string_view Attr(const GumboNode* n, const char* name);

inline bool IsElement(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}
inline bool IsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}
inline const GumboVector& Children(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}
inline const GumboNode* Child(const GumboNode* n, unsigned i) {
  return static_cast<const GumboNode*>(Children(n).data[i]);
}

}  // namespace vantrel::platform::htmlmd::detail
