/*
 * Parses HTML with Gumbo under limits on depth, memory and time, and extracts plain text from the
 * result. Document::Parse first lets FlattenBeyond cut tags nested too deeply, then runs the
 * parser with an allocator that records each block in an Arena. When the context is done or memory
 * runs out, that allocator jumps out of the parser and the Arena frees what was built. A Document
 * owns both Arena and tree, so nodes and attribute views last only as long as it does. ExtractText
 * walks the body and tidies the lines.
 */
#include "platform/htmlmd/document.h"

#include <fmt/format.h>

#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "platform/htmlmd/htmlmd.h"

namespace vantrel::platform::htmlmd {

namespace detail {

// Every block the parser allocates, so that a parse given up half way can
// be freed as a whole.
struct Arena {
  // Header placed in front of each payload. The links let release unlink a block without a search.
  struct Block {
    Block* prev;
    Block* next;
    size_t size;
    size_t pad;  // keeps the payload 16-byte aligned
  };
  // The ring's fixed entry, which points to itself while the ring is empty. Its address is stored
  // in other blocks, so an Arena must not move; Parse keeps it on the heap.
  Block head{&head, &head, 0, 0};
  // Sum of the live payload sizes, headers not counted.
  size_t bytes = 0;
  unsigned calls = 0;
  const Context* ctx = nullptr;
  enum class Why { None, Done, TooLarge, NoMemory } why = Why::None;
  std::jmp_buf jump;
  GumboOptions options = platform::dl::GumboDefaultOptions();
  std::string source;  // the flattened page, when it was flattened

  ~Arena() {
    while (head.next != &head) release(head.next + 1);
  }
  void release(void* p) {
    Block* b = static_cast<Block*>(p) - 1;
    b->prev->next = b->next;
    b->next->prev = b->prev;
    bytes -= b->size;
    std::free(b);
  }
};

namespace {

// Gumbo has no way to stop a parse; its allocator is the one place it
// calls back, so that is where a done context or the memory bound ends it:
// by jumping back out of the parser (C code, nothing to unwind), after which
// everything it allocated is freed through the arena.
[[noreturn]] void giveUp(Arena* a, Arena::Why why) {
  // Stored before the jump, because Parse reads it afterwards to choose the error.
  a->why = why;
  std::longjmp(a->jump, 1);
}

void* arenaAlloc(void* userdata, size_t size) {
  auto* a = static_cast<Arena*>(userdata);
  // Asks the context once in 256 allocations, which keeps the check cheap.
  if ((++a->calls & 255) == 0 && a->ctx->Done()) giveUp(a, Arena::Why::Done);
  // Written as a subtraction so that a huge size can't overflow a sum. It can't wrap, since bytes
  // never passes kMaxParseBytes.
  if (size > kMaxParseBytes - a->bytes) giveUp(a, Arena::Why::TooLarge);
  auto* b = static_cast<Arena::Block*>(std::malloc(sizeof(Arena::Block) + size));
  if (!b) giveUp(a, Arena::Why::NoMemory);
  b->size = size;
  b->prev = a->head.prev;
  b->next = &a->head;
  a->head.prev->next = b;
  a->head.prev = b;
  a->bytes += size;
  // The payload starts right behind the header; release steps back by one Block to find it again.
  return b + 1;
}

void arenaFree(void* userdata, void* p) {
  if (p) static_cast<Arena*>(userdata)->release(p);
}

// No object with a destructor lives in this frame: the jump lands here.
GumboOutput* guardedParse(Arena* a, const char* data, size_t len) {
  // setjmp returns 0 when first called and 1 when giveUp jumps back, so a stopped parse comes out
  // as null.
  if (setjmp(a->jump) != 0) return nullptr;
  return gumbo_parse_with_options(&a->options, data, len);
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':';
}

// Moves i past the name it reads; if no name starts there, i stays and the result is empty.
std::string lowerName(std::string_view html, size_t& i) {
  std::string name;
  while (i < html.size() && nameChar(html[i])) {
    char c = html[i++];
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

bool isRawTextTag(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};
  return kNames.count(name) > 0;
}

// Elements whose end tags the parser implies, and void elements.
bool isFlatTag(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "html",     "head",  "body", "p",      "li",       "dt",      "dd",    "option",
      "optgroup", "tr",    "td",   "th",     "thead",    "tbody",   "tfoot", "colgroup",
      "caption",  "rb",    "rt",   "rp",     "rtc",      "area",    "base",  "br",
      "col",      "embed", "hr",   "img",    "input",    "link",    "meta",  "param",
      "source",   "track", "wbr",  "keygen", "basefont", "bgsound", "frame"};
  return kNames.count(name) > 0;
}

// Position after the case-insensitive "</name" that ends a raw-text element.
size_t endOfRawText(std::string_view html, size_t i, const std::string& name) {
  while ((i = html.find("</", i)) != std::string_view::npos) {
    size_t j = i + 2;
    // Compares the whole name, so "</scripts>" doesn't end a script element. The result lies
    // before the closing ">".
    if (lowerName(html, j) == name) return j;
    i += 2;
  }
  return html.size();
}

}  // namespace

// Scans tags without building a tree and cuts those that would nest deeper than max_depth, keeping
// ordinary text between them. With a limit of 1, "<a><b>x</b></a>" becomes "<a>x</a>". No value
// means that nothing was cut or that the context is done; the caller has to check which.
std::optional<std::string> FlattenBeyond(std::string_view html, int max_depth, const Context& ctx) {
  // Elements whose end tags the parser implies, and void elements, don't
  // deepen the tree; inside svg and math "/>" closes an element.
  std::vector<std::string> open;
  std::vector<std::string> dropped;  // elements beyond the limit, innermost last
  // How many svg and math elements are open.
  int foreign = 0;
  std::optional<std::string> out;
  size_t copied = 0;  // html before this is in out
  // Copies the kept text since the last cut and then skips the tag. The output is created at the
  // first cut, so a page within the limit costs no copy.
  auto drop = [&](size_t from, size_t to) {
    if (!out) out.emplace().reserve(html.size());
    out->append(html.substr(copied, from - copied));
    copied = to;
  };
  size_t i = 0;
  unsigned tags = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if ((++tags & 4095) == 0 && ctx.Done()) return std::nullopt;
    const size_t tag_start = i;
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      // The rest is an unclosed comment with no tags to count.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = i + 1 < html.size() && html[i + 1] == '/';
    size_t j = i + (closing ? 2 : 1);
    if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      // A "<" not followed by a letter is not a tag here; the search resumes at j, so in "<<b>"
      // the second "<" is still seen.
      i = j;
      continue;
    }
    std::string name = lowerName(html, j);
    // To the end of the tag, quoted attribute values skipped.
    char quote = 0;
    // A ">" inside quotes doesn't end the tag, as in title="1>0".
    while (j < html.size() && (quote || html[j] != '>')) {
      if (quote && html[j] == quote) {
        quote = 0;
      } else if (!quote && (html[j] == '"' || html[j] == '\'')) {
        quote = html[j];
      }
      ++j;
    }
    if (j >= html.size()) break;
    const bool self_closing = html[j - 1] == '/';
    i = j + 1;
    if (closing) {
      // Closes the innermost element of that name together with all elements inside it. Only open
      // adjusts foreign, because dropped elements were never counted there.
      auto popTo = [&](std::vector<std::string>& stack, bool count_foreign) {
        for (size_t k = stack.size(); k-- > 0;) {
          if (stack[k] != name) continue;
          if (count_foreign) {
            for (size_t m = k; m < stack.size(); ++m) {
              foreign -= stack[m] == "svg" || stack[m] == "math";
            }
          }
          stack.resize(k);
          return true;
        }
        return false;
      };
      // Searched first, because dropped elements lie deeper than the open ones; the end tag then
      // goes along with its start tag.
      if (!dropped.empty() && popTo(dropped, false)) {
        drop(tag_start, i);
      } else if (!popTo(open, true) && static_cast<int>(open.size()) >= max_depth) {
        drop(tag_start, i);  // such as the </p> of a dropped <p>
      }
      continue;
    }
    const bool deep = static_cast<int>(open.size()) >= max_depth;
    // Everything after this tag is text, so no tag is left to count.
    if (name == "plaintext") {
      if (deep) drop(tag_start, html.size());
      break;
    }
    if (isRawTextTag(name)) {
      i = endOfRawText(html, i, name);
      if (deep) {
        // Its text is not markup; beyond the limit it goes as a whole.
        size_t end = html.find('>', i);
        i = end == std::string_view::npos ? html.size() : end + 1;
        drop(tag_start, i);
      }
      continue;
    }
    if (isFlatTag(name) || (foreign > 0 && self_closing)) {
      if (deep) drop(tag_start, i);
      continue;
    }
    if (deep) {
      drop(tag_start, i);
      // The name is remembered so that the matching end tag can be cut as well.
      dropped.push_back(std::move(name));
      continue;
    }
    foreign += name == "svg" || name == "math";
    open.push_back(std::move(name));
  }
  if (out) out->append(html.substr(copied));
  return out;
}

Result<Document> Document::Parse(std::string_view html, const Context& ctx, bool* cut) {
  // Comes first, since the steps below call into Gumbo.
  if (auto loaded = platform::dl::gumbo.Load(); !loaded) {
    return FailWrap("parsing HTML", loaded.error());
  }
  auto arena = std::make_unique<Arena>();
  std::optional<std::string> flat = FlattenBeyond(html, kMaxTreeDepth, ctx);
  // Separates a stopped scan from a page that needed no cut, as FlattenBeyond returns no value for
  // both.
  if (ctx.Done()) return FailWrap("parsing HTML", *ctx.Err());
  if (cut) *cut = flat.has_value();
  if (flat) {
    // The tree points into its source, so the document keeps it.
    arena->source = std::move(*flat);
    // Taken after the move, so that the view points at the document's own string.
    html = arena->source;
  }
  arena->ctx = &ctx;
  arena->options.allocator = arenaAlloc;
  arena->options.deallocator = arenaFree;
  arena->options.userdata = arena.get();
  GumboOutput* out = guardedParse(arena.get(), html.data(), html.size());
  // Checked before out, which is null after a jump too. On these returns the Arena goes out of
  // scope and frees the unfinished tree.
  switch (arena->why) {
    case Arena::Why::Done:
      return FailWrap("parsing HTML", *ctx.Err());
    case Arena::Why::TooLarge:
      return Fail(kInvalidArgument,
                  fmt::format("the HTML parser needs more than {} MiB for this page",
                              kMaxParseBytes >> 20));
    case Arena::Why::NoMemory:
      return Fail("the HTML parser ran out of memory");
    case Arena::Why::None:
      break;
  }
  if (!out) return Fail(kInvalidArgument, "the HTML parser gave no document");
  return Document(std::move(arena), out);
}

Document::Document(std::unique_ptr<Arena> arena, GumboOutput* out)
    : arena_(std::move(arena)), out_(out) {}

Document::Document(Document&& o) noexcept : arena_(std::move(o.arena_)), out_(o.out_) {
  // Leaves the tree with one owner, so that it is destroyed once; the moved-from object can only
  // be destroyed or discarded.
  o.out_ = nullptr;
}

Document::~Document() {
  // Runs while arena_ still exists, because Gumbo frees through arenaFree. The Arena's own
  // destructor then releases any block still listed.
  if (out_) gumbo_destroy_output(&arena_->options, out_);
}

// Looks only at the root's direct children and gives null if no body is among them.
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
  // Narrows the source text of the tag to its name: "<Foo a=1>" becomes "Foo". An element the
  // parser added itself has no source text.
  if (piece.length > 0) gumbo_tag_from_original_text(&piece);
  // SVG names can have capitals, so "foreignobject" comes back as "foreignObject".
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

// A missing attribute and an empty one both give an empty view.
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
    if (c == 0xE1) return (d == 0x9A && e == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE3) return (d == 0x80 && e == 0x80) ? 3 : 0;  // U+3000
    // The ranges are U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width space U+200B is
    // not included.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  return 0;
}

size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length has to fit exactly up to end. For a final C2 A0, one byte gives 0 and two bytes
    // give 2, so the result is 2.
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

// Joins the text nodes as they stand, then trims each line and drops blank ones, so " a \n\n b"
// becomes "a\nb". Line breaks come only from the text itself; elements add none.
Result<std::string> ExtractText(std::string_view html, const Context& ctx, bool* cut) {
  using namespace detail;
  ASSIGN_OR_RETURN(auto doc, Document::Parse(html, ctx, cut));
  std::string all;
  Ticker ticker(ctx);
  if (const GumboNode* body = doc.Body()) {
    // Iterative, so a deeply nested page can't exhaust the stack.
    std::vector<const GumboNode*> stack{body};
    while (!stack.empty() && !ticker.Stop()) {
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
      // Pushed last to first, so that the first child is popped next and the text keeps document
      // order.
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(Child(n, i));
    }
  }
  // Turns a walk that was stopped early into an error, so no partial text is returned.
  TRY(ticker.Check());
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
