// The parsed document shared by the three conversions (internal).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "platform/dl/gumbo.h"

namespace vantrel::platform::htmlmd::detail {

// Elements open at once; the parser's work per tag grows with it, so the
// markup of deeper elements is dropped before parsing and their text kept.
inline constexpr int kMaxTreeDepth = 400;
// Memory the parser may use for one page.
inline constexpr size_t kMaxParseBytes = size_t{1} << 30;

// html without the tags of elements nested deeper than max_depth (and
// without such script, style and other raw-text elements), found by a light
// scan of its tags; nullopt when nothing is that deep (or ctx is done).
std::optional<std::string> FlattenBeyond(std::string_view html, int max_depth,
                                         const Context& ctx = Context::Background());

struct Arena;

class Document {
 public:
  // Ends early with the context's error when it is done, and with an error
  // past kMaxParseBytes; *cut is set when markup beyond kMaxTreeDepth was
  // dropped.
  static Result<Document> Parse(std::string_view html, const Context& ctx = Context::Background(),
                                bool* cut = nullptr);
  Document(Document&& o) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The body element, or null when the parser made none.
  const GumboNode* Body() const;

 private:
  Document(std::unique_ptr<Arena> arena, GumboOutput* out);
  std::unique_ptr<Arena> arena_;
  GumboOutput* out_;
};

// Counts work done by a conversion and tells when its context is done.
class Ticker {
 public:
  explicit Ticker(const Context& ctx) : ctx_(ctx) {}
  bool Stop() {
    if (stopped_) return true;
    if ((++n_ & 1023) == 0 && ctx_.Done()) stopped_ = true;
    return stopped_;
  }
  Status Check() const { return stopped_ ? ctx_.Check() : Status{}; }

 private:
  const Context& ctx_;
  unsigned n_ = 0;
  bool stopped_ = false;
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
