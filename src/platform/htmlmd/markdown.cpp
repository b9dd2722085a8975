// HTML to CommonMark. Blocks are rendered bottom-up into strings and joined
// with blank lines; inline content collapses white space as a browser would
// and escapes every character that Markdown would otherwise read as markup.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "platform/htmlmd/document.h"
#include "platform/htmlmd/htmlmd.h"

namespace vantrel::platform::htmlmd {

namespace {

using namespace detail;

// Deeper subtrees are reduced to their text, so a pathological page can't
// exhaust the stack.
constexpr int kMaxDepth = 400;

// Skip drops an element with its whole subtree, Block ends the paragraph being built, Inline
// continues it. Inside inline content a Block can't end anything and only puts white space on both
// sides.
enum class Flow { Skip, Block, Inline };

// Tags not listed are Inline, so unknown and custom elements let their content through. Table rows
// and cells count as blocks, which keeps the words of a table nested in another table's cell apart
// when inlineNode flattens it.
Flow flowOf(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
      return Flow::Skip;
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_BODY:
      return Flow::Block;
    default:
      return Flow::Inline;
  }
}

// The ASCII set only: a no-break space is content and doesn't collapse, unlike in
// TrimUnicodeSpace.
bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// All text below n; <br> counts as a line feed.
std::string textContent(const GumboNode* n) {
  std::string out;
  // An explicit stack replaces recursion, so this can run on subtrees deeper than kMaxDepth.
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* c = stack.back();
    stack.pop_back();
    if (IsText(c)) {
      out += c->v.text.text;
    } else if (IsElement(c)) {
      if (c->v.element.tag == GUMBO_TAG_BR) out += '\n';
      if (c != n && flowOf(c->v.element.tag) == Flow::Skip) continue;
      // Pushed last to first, so the children are popped in document order.
      for (unsigned i = Children(c).length; i-- > 0;) stack.push_back(Child(c, i));
    }
  }
  return out;
}

// One paragraph's worth of inline Markdown under construction.
class Inline {
 public:
  // single_line turns hard breaks into spaces, for headings, cells and alt text, which can't span
  // lines. in_table is only passed along, for codeSpan to escape pipes.
  explicit Inline(bool single_line = false, bool in_table = false)
      : single_line_(single_line), in_table_(in_table) {}

  bool SingleLine() const { return single_line_; }
  bool InTable() const { return in_table_; }
  // White space seen before any content.
  bool Lead() const { return lead_; }
  // White space seen after the last content.
  bool Trail() const { return space_; }

  // White space is remembered, not written, until more content arrives. Runs therefore collapse to
  // one space, also across text nodes and elements, and "a  " followed by " b" gives "a b".
  void Text(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (htmlSpace(c)) {
        Space();
        continue;
      }
      emitSpace();
      // The start of an Inline counts as a line start too, as does the start of a nested one
      // inside emphasis. A backslash before punctuation reads as the character itself, so escaping
      // there does no harm.
      bool line_start = s_.empty() || s_.back() == '\n';
      // Only what would open a block at the start of a line is escaped there.
      auto endsMarker = [&](size_t j) { return j >= t.size() || htmlSpace(t[j]); };
      if (line_start) {
        size_t j = i;
        while (j < t.size() && t[j] == '#') ++j;
        // A run of "#" followed by white space or the end would be a heading, ">" a quote and "="
        // a heading underline. "-" and "+" count before white space or the end, as list items, and
        // when doubled, as in "---". So "# a" is escaped and "#hash" is not.
        bool marker = (c == '#' && endsMarker(j)) || c == '>' || c == '=' ||
                      ((c == '-' || c == '+') && (endsMarker(i + 1) || t[i + 1] == c));
        if (marker) {
          s_ += '\\';
          s_ += c;
          continue;
        }
      }
      // Digits need no escape themselves, only the "." or ")" that would make them a list number:
      // "1. a" becomes "1\. a", while "2.5" stays because "5" follows the dot.
      if (line_start && c >= '0' && c <= '9') {
        size_t j = i;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        s_.append(t.substr(i, j - i));
        if (j < t.size() && (t[j] == '.' || t[j] == ')') && endsMarker(j + 1)) {
          s_ += '\\';
          s_ += t[j];
          ++j;
        }
        // The loop's own increment then moves on to position j, the first character not yet
        // handled.
        i = j - 1;
        continue;
      }
      // These can start or end markup anywhere in a line, so they are escaped wherever they stand.
      // The pipe is included because it would split a table cell.
      switch (c) {
        case '\\':
        case '*':
        case '_':
        case '`':
        case '[':
        case ']':
        case '<':
        case '|':
        case '~':
          s_ += '\\';
          s_ += c;
          break;
        case '&':
          // Only an ampersand that could begin a character reference is escaped: "&copy;" gets a
          // backslash, "a & b" doesn't.
          if (i + 1 < t.size() && (asciiAlnum(t[i + 1]) || t[i + 1] == '#')) s_ += '\\';
          s_ += c;
          break;
        default:
          s_ += c;
      }
    }
  }

  // Markdown that is already formatted.
  void Raw(std::string_view md) {
    // Returns before emitSpace, so an empty piece leaves the pending space for whatever follows.
    if (md.empty()) return;
    emitSpace();
    s_ += md;
  }

  // Space before any content is only noted in lead_ and not written. wrap and link read that flag
  // to put the space outside their markers.
  void Space() {
    if (s_.empty()) {
      lead_ = true;
    } else {
      space_ = true;
    }
  }

  // Writes CommonMark's backslash line break. White space pending before it is dropped, and a
  // break before any content is ignored, since it would leave a lone backslash as the paragraph's
  // first line.
  void Break() {
    if (single_line_) {
      Space();
    } else if (!s_.empty()) {
      s_ += "\\\n";
      space_ = false;
    }
  }

  // Strips breaks and spaces from the end, because a backslash break with no line after it would
  // show as a backslash: "x", break, "y", break ends as two lines. It also resets the object, so
  // Lead and Trail must be read first.
  std::string Finish() {
    for (;;) {
      if (s_.ends_with("\\\n")) {
        s_.resize(s_.size() - 2);
      } else if (!s_.empty() && s_.back() == ' ') {
        s_.pop_back();
      } else {
        break;
      }
    }
    std::string out = std::move(s_);
    s_.clear();
    space_ = false;
    lead_ = false;
    return out;
  }

 private:
  void emitSpace() {
    // No space is written at the start or right after a line break, where it would only indent the
    // line.
    if (space_ && !s_.empty() && s_.back() != '\n') s_ += ' ';
    space_ = false;
  }

  std::string s_;
  bool space_ = false;
  bool lead_ = false;
  bool single_line_;
  bool in_table_;
};

// ImplicitParagraph is text that stood directly in a container, Paragraph the leading text of a p
// element. Both look the same as Markdown; the difference decides whether a list item may stay
// tight.
enum class Kind { Paragraph, ImplicitParagraph, List, Other };

// One finished block without indentation or surrounding blank lines. The enclosing list or quote
// adds its prefixes later, so nesting builds up from the inside out.
struct Block {
  std::string md;
  Kind kind = Kind::Other;
  char marker = 0;          // lists: '-', '*', '.' or ')'
  bool interrupts = false;  // a list that may directly follow a paragraph line
};

// The blocks finished so far and the paragraph still being built. flush moves cur into out, and
// has to run before another block is appended or the order would be wrong.
struct Ctx {
  std::vector<Block>& out;
  Inline cur;
};

// Encodes what would end or break a link destination: white space, control characters, angle
// brackets, parentheses and backslash. "a b(1)" becomes "a%20b%281%29". A "%" is left alone, so
// sequences already encoded are not encoded twice.
std::string percentEncodeDest(std::string_view url) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '(' || c == ')' || c == '\\') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns the title with its leading space and quotes, or nothing, so it can be appended straight
// after the destination. Line feeds become spaces, as a blank line would end the link.
std::string titlePart(std::string_view title) {
  if (title.empty()) return "";
  std::string out = " \"";
  for (char c : title) {
    if (c == '"' || c == '\\') out += '\\';
    out += htmlSpace(c) ? ' ' : c;
  }
  return out + "\"";
}

// Prefixes every line: `first` on the first, `rest` on the others; empty
// lines get nothing, or with blank_too the prefix without its trailing space
// (so a quote's blank lines stay inside the quote).
std::string indentLines(std::string_view md, std::string_view first, std::string_view rest,
                        bool blank_too = false) {
  std::string out;
  size_t pos = 0;
  bool is_first = true;
  for (;;) {
    size_t nl = md.find('\n', pos);
    std::string_view line = md.substr(pos, nl == std::string_view::npos ? md.npos : nl - pos);
    if (!is_first) out += '\n';
    std::string_view prefix = is_first ? first : rest;
    // With "- " first and two spaces for the rest, "a", an empty line and "b" become "- a", an
    // empty line and "  b".
    if (!line.empty()) {
      out += prefix;
    } else if (blank_too) {
      out += TrimUnicodeSpace(prefix);
    }
    out += line;
    is_first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Inside a tight item, a list goes directly under the bare text before it; elsewhere a blank line
// separates blocks. That needs interrupts, because without a blank line other lists would be read
// as more of the paragraph.
std::string joinBlocks(const std::vector<Block>& blocks, bool in_item) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) {
      bool tight = in_item && blocks[i - 1].kind == Kind::ImplicitParagraph &&
                   blocks[i].kind == Kind::List && blocks[i].interrupts;
      out += tight ? "\n" : "\n\n";
    }
    out += blocks[i].md;
  }
  return out;
}

// Walks the tree in two modes. walk, node and block handle containers and produce Blocks;
// inlineChildren and inlineNode write into a single Inline. Once in inline mode a subtree stays
// there, so blocks inside a link, heading or cell are flattened. One ticker serves the whole run.
class Converter {
 public:
  explicit Converter(const Context& ctx) : ticker_(ctx) {}

  Result<std::string> Run(const GumboNode* body) {
    std::vector<Block> out;
    Ctx cx{out, Inline()};
    walk(body, cx, 0);
    flush(cx);
    // A stopped walk leaves a partial result in out, so the context's error is returned before
    // anything is joined.
    TRY(ticker_.Check());
    return joinBlocks(out, false);
  }

 private:
  // The children of a block container.
  void walk(const GumboNode* n, Ctx& cx, int depth) {
    const GumboVector& kids = Children(n);
    for (unsigned i = 0; i < kids.length; ++i) node(Child(n, i), cx, depth + 1);
  }

  void node(const GumboNode* c, Ctx& cx, int depth) {
    // Once the call is over the rest of the tree is passed over.
    if (ticker_.Stop()) return;
    if (IsText(c)) {
      cx.cur.Text(c->v.text.text);
      return;
    }
    if (!IsElement(c)) return;
    // textContent doesn't recurse, which bounds the call depth while keeping the text.
    if (depth > kMaxDepth) {
      cx.cur.Text(textContent(c));
      return;
    }
    GumboTag tag = c->v.element.tag;
    switch (flowOf(tag)) {
      case Flow::Skip:
        return;
      case Flow::Block:
        // The text before the block becomes its own paragraph first, which keeps document order.
        flush(cx);
        block(c, cx.out, depth);
        return;
      case Flow::Inline:
        // A transparent element is walked in block mode, so a paragraph inside a span still
        // becomes a block. A phrase element switches to inline mode for its whole subtree.
        if (isPhrase(tag)) {
          inlineNode(c, cx.cur, depth);
        } else {
          walk(c, cx, depth);  // span, font, label...: transparent
        }
        return;
    }
  }

  // Has to agree with the cases in inlineNode. A tag handled there but missing here would lose its
  // formatting wherever it stands directly in a block container.
  static bool isPhrase(GumboTag t) {
    switch (t) {
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_VAR:
      case GUMBO_TAG_DFN:
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
      case GUMBO_TAG_A:
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_BR:
        return true;
      default:
        return false;
    }
  }

  // An Inline that held only white space gives an empty string and adds no block.
  static void flush(Ctx& cx) {
    std::string md = cx.cur.Finish();
    if (!md.empty()) cx.out.push_back({std::move(md), Kind::ImplicitParagraph});
  }

  // Renders a container into a list of its own, so the caller can prefix, join or reclassify the
  // blocks before passing them on.
  std::vector<Block> blocksOf(const GumboNode* n, int depth) {
    std::vector<Block> out;
    Ctx cx{out, Inline()};
    walk(n, cx, depth);
    flush(cx);
    return out;
  }

  void block(const GumboNode* n, std::vector<Block>& out, int depth) {
    GumboTag tag = n->v.element.tag;
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        // Single-line, because an ATX heading ends at the line's end; a br inside becomes a space.
        Inline in(true);
        inlineChildren(n, in, depth);
        std::string t = in.Finish();
        if (t.empty()) return;
        // A closing run of "#" would be read as the heading's end marker.
        if (t.back() == '#' && (t.size() < 2 || t[t.size() - 2] != '\\'))
          t.insert(t.size() - 1, "\\");
        // The level is taken from the distance between the tag constants, which are consecutive
        // from H1 to H6: H3 gives 2 + 1, so three "#".
        out.push_back({std::string(tag - GUMBO_TAG_H1 + 1, '#') + " " + t, Kind::Other});
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        list(n, out, depth);
        return;
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_LISTING:
      case GUMBO_TAG_XMP:
        codeBlock(n, out);
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        auto inner = blocksOf(n, depth);
        if (inner.empty()) return;
        out.push_back({indentLines(joinBlocks(inner, false), "> ", "> ", true), Kind::Other});
        return;
      }
      case GUMBO_TAG_TABLE:
        table(n, out, depth);
        return;
      case GUMBO_TAG_HR:
        out.push_back({"---", Kind::Other});
        return;
      default: {
        auto inner = blocksOf(n, depth);
        // Marks the leading text of a p as a real paragraph, so a list after it in the same item
        // gets a blank line. Only the first block is changed.
        if (tag == GUMBO_TAG_P && !inner.empty() && inner.front().kind == Kind::ImplicitParagraph) {
          inner.front().kind = Kind::Paragraph;
        }
        for (auto& b : inner) out.push_back(std::move(b));
        return;
      }
    }
  }

  void list(const GumboNode* n, std::vector<Block>& out, int depth) {
    bool ordered = n->v.element.tag == GUMBO_TAG_OL;
    long num = 1;
    long first_num = 1;
    if (ordered) {
      std::string start(Attr(n, "start"));
      char* end = nullptr;
      long v = std::strtol(start.c_str(), &end, 10);
      // The whole attribute must be a number, so "3x" leaves the list starting at 1. Negative
      // values become 0, and larger ones are held to the nine digits CommonMark allows in a list
      // number.
      if (!start.empty() && end && *end == '\0') num = std::clamp(v, 0L, 999999999L);
      first_num = num;
    }
    char marker = ordered ? '.' : '-';
    // Two lists in a row would merge into one unless their markers differ.
    if (!out.empty() && out.back().kind == Kind::List && out.back().marker == marker) {
      marker = ordered ? ')' : '*';
    }
    std::vector<std::vector<Block>> items;
    const GumboVector& kids = Children(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* c = Child(n, i);
      if (IsElement(c) && c->v.element.tag == GUMBO_TAG_LI) {
        // Each item is rendered without its marker, as its indent depends on the marker's width.
        items.push_back(blocksOf(c, depth + 1));
        continue;
      }
      // Passed over before the check below, or white space ahead of the first li would create an
      // empty item.
      if (c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_COMMENT) continue;
      // Content outside any <li> (often a nested list) joins the item before it.
      if (items.empty()) items.emplace_back();
      Ctx cx{items.back(), Inline()};
      node(c, cx, depth + 1);
      flush(cx);
    }
    if (items.empty()) return;
    // One item with a blank line between its blocks makes the whole list
    // loose; then no item may keep a paragraph and its sublist together, or
    // reading the Markdown back would give another structure.
    bool loose = false;
    // Bare text followed by a list that can interrupt it is the one pair that needs no blank line;
    // any other pair of neighbours in an item makes the list loose.
    for (const auto& item : items) {
      for (size_t k = 1; k < item.size() && !loose; ++k) {
        loose = !(item[k - 1].kind == Kind::ImplicitParagraph && item[k].kind == Kind::List &&
                  item[k].interrupts);
      }
    }
    std::string md;
    bool first_empty = items.front().empty();
    for (size_t i = 0; i < items.size(); ++i) {
      std::string m = ordered ? std::to_string(num++) + marker : std::string(1, marker);
      std::string content = joinBlocks(items[i], !loose);
      if (i > 0) md += '\n';
      if (content.empty()) {
        md += m;
      } else {
        // Continuation lines are indented by the marker plus one space, so they line up with the
        // text: two columns for "-", three for "1.", four for "10.".
        md += indentLines(content, m + " ", std::string(m.size() + 1, ' '));
      }
    }
    bool starts_at_one = !ordered || first_num == 1;
    // CommonMark lets a list interrupt a paragraph only if its first item isn't empty and, when
    // ordered, it starts at 1. Both facts are recorded here for the enclosing item's joinBlocks.
    out.push_back({std::move(md), Kind::List, marker, starts_at_one && !first_empty});
  }

  void codeBlock(const GumboNode* n, std::vector<Block>& out) {
    std::string content = textContent(n);
    // The line feed before the closing fence is written below, so one at the end of the content is
    // dropped; further ones are kept as blank lines.
    if (content.ends_with('\n')) content.pop_back();
    std::string lang = languageOf(n);
    // A class on the pre itself wins; otherwise the first code element directly inside it is
    // asked, and no later one.
    if (lang.empty()) {
      for (unsigned i = 0; i < Children(n).length; ++i) {
        const GumboNode* c = Child(n, i);
        if (IsElement(c) && c->v.element.tag == GUMBO_TAG_CODE) {
          lang = languageOf(c);
          break;
        }
      }
    }
    size_t run = 0, longest = 0;
    for (char c : content) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // One backtick longer than the longest run inside, and at least three, so no line of the
    // content can close the block: content with three in a row gets a fence of four.
    std::string fence(std::max<size_t>(3, longest + 1), '`');
    std::string md = fence + lang + "\n";
    if (!content.empty()) md += content + "\n";
    md += fence;
    out.push_back({std::move(md), Kind::Other});
  }

  // Takes the first usable class word: "lang-sh x" gives "sh". A bare prefix is passed over, and
  // so is a name with a backtick or tilde, as a backtick is not allowed after a backtick fence.
  static std::string languageOf(const GumboNode* n) {
    std::string_view cls = Attr(n, "class");
    size_t pos = 0;
    while (pos < cls.size()) {
      while (pos < cls.size() && htmlSpace(cls[pos])) ++pos;
      size_t end = pos;
      while (end < cls.size() && !htmlSpace(cls[end])) ++end;
      std::string_view word = cls.substr(pos, end - pos);
      for (std::string_view prefix : {"language-", "lang-"}) {
        if (word.starts_with(prefix) && word.size() > prefix.size()) {
          std::string lang(word.substr(prefix.size()));
          if (lang.find_first_of("`~") == std::string::npos) return lang;
        }
      }
      pos = end;
    }
    return "";
  }

  void table(const GumboNode* n, std::vector<Block>& out, int depth) {
    // Rows are taken from the table and from its head, body and foot sections, in document order.
    // Rows of a table nested in a cell are not found here; that table is flattened as cell
    // content.
    std::vector<const GumboNode*> rows;
    std::vector<const GumboNode*> captions;
    for (unsigned i = 0; i < Children(n).length; ++i) {
      const GumboNode* c = Child(n, i);
      if (!IsElement(c)) continue;
      GumboTag t = c->v.element.tag;
      if (t == GUMBO_TAG_TR) rows.push_back(c);
      if (t == GUMBO_TAG_CAPTION) captions.push_back(c);
      if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
        for (unsigned j = 0; j < Children(c).length; ++j) {
          const GumboNode* r = Child(c, j);
          if (IsElement(r) && r->v.element.tag == GUMBO_TAG_TR) rows.push_back(r);
        }
      }
    }
    // GFM tables have no caption, so its blocks are placed before the table, and they stay even
    // when the table turns out to have no cells.
    for (const GumboNode* cap : captions) {
      for (auto& b : blocksOf(cap, depth)) out.push_back(std::move(b));
    }
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> align;
    size_t cols = 0;
    for (const GumboNode* r : rows) {
      auto& row = cells.emplace_back();
      for (unsigned j = 0; j < Children(r).length; ++j) {
        const GumboNode* c = Child(r, j);
        if (!IsElement(c)) continue;
        GumboTag t = c->v.element.tag;
        if (t != GUMBO_TAG_TD && t != GUMBO_TAG_TH) continue;
        // A cell has to fit on one line, and its code spans must have their pipes escaped.
        Inline in(true, true);
        inlineChildren(c, in, depth);
        row.push_back(in.Finish());
        // Alignment comes from the first row only, because Markdown sets it once for each column.
        if (&row == &cells.front()) align.emplace_back(Attr(c, "align"));
      }
      cols = std::max(cols, row.size());
    }
    if (cols == 0) return;
    // Later rows may be wider than the first, so the added columns get an empty alignment, written
    // as plain dashes.
    align.resize(cols);
    auto line = [&](const std::vector<std::string>& row) {
      std::string s = "|";
      // Short rows are padded with empty cells to the widest row: "a" in a two-column table gives
      // "| a |  |".
      for (size_t k = 0; k < cols; ++k) s += " " + (k < row.size() ? row[k] : std::string()) + " |";
      return s;
    };
    // The first row becomes the header whether it holds th or td cells, since a GFM table can't do
    // without one.
    std::string md = line(cells.front()) + "\n|";
    for (size_t k = 0; k < cols; ++k) {
      std::string a = text::ToLower(align[k]);
      md += a == "center"  ? " :---: |"
            : a == "right" ? " ---: |"
            : a == "left"  ? " :--- |"
                           : " --- |";
    }
    for (size_t r = 1; r < cells.size(); ++r) md += "\n" + line(cells[r]);
    out.push_back({std::move(md), Kind::Other});
  }

  void inlineChildren(const GumboNode* n, Inline& cur, int depth) {
    const GumboVector& kids = Children(n);
    for (unsigned i = 0; i < kids.length; ++i) inlineNode(Child(n, i), cur, depth + 1);
  }

  void inlineNode(const GumboNode* c, Inline& cur, int depth) {
    if (ticker_.Stop()) return;
    if (IsText(c)) {
      cur.Text(c->v.text.text);
      return;
    }
    if (!IsElement(c)) return;
    if (depth > kMaxDepth) {
      cur.Text(textContent(c));
      return;
    }
    GumboTag tag = c->v.element.tag;
    Flow flow = flowOf(tag);
    if (flow == Flow::Skip) return;
    switch (tag) {
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_VAR:
      case GUMBO_TAG_DFN:
        wrap(c, cur, "*", depth);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        wrap(c, cur, "**", depth);
        return;
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        wrap(c, cur, "~~", depth);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        codeSpan(c, cur);
        return;
      case GUMBO_TAG_A:
        link(c, cur, depth);
        return;
      case GUMBO_TAG_IMG:
        image(c, cur);
        return;
      case GUMBO_TAG_BR:
        cur.Break();
        return;
      default:
        // Blocks can't be kept in inline content, so a space on each side stops the words of
        // neighbours from joining: two paragraphs "a" and "b" in a cell give "a b".
        if (flow == Flow::Block) cur.Space();
        inlineChildren(c, cur, depth);
        if (flow == Flow::Block) cur.Space();
    }
  }

  // White space at the inner edges moves outside the markers, since a marker next to a space would
  // not open or close emphasis: "a", em of " b ", "c" gives "a *b* c". Without content no markers
  // are written, but the space is kept.
  void wrap(const GumboNode* n, Inline& cur, std::string_view mark, int depth) {
    Inline inner(cur.SingleLine(), cur.InTable());
    inlineChildren(n, inner, depth);
    bool trail = inner.Trail();
    if (inner.Lead()) cur.Space();
    std::string t = inner.Finish();
    if (!t.empty()) cur.Raw(std::string(mark) + t + std::string(mark));
    if (trail) cur.Space();
  }

  void link(const GumboNode* n, Inline& cur, int depth) {
    std::string_view href = Attr(n, "href");
    // Without a target the content goes straight into the surrounding text, unbracketed.
    if (href.empty()) {
      inlineChildren(n, cur, depth);
      return;
    }
    Inline inner(cur.SingleLine(), cur.InTable());
    inlineChildren(n, inner, depth);
    bool trail = inner.Trail();
    if (inner.Lead()) cur.Space();
    std::string t = inner.Finish();
    // A link without visible content is dropped along with its address; one around an image has
    // the image's Markdown as content and stays.
    if (!t.empty()) {
      cur.Raw("[" + t + "](" + percentEncodeDest(href) + titlePart(Attr(n, "title")) + ")");
    }
    if (trail) cur.Space();
  }

  void image(const GumboNode* n, Inline& cur) {
    std::string_view src = Attr(n, "src");
    if (src.empty()) return;
    // Alt text goes through Text like any other, so brackets in it are escaped and can't end the
    // image early.
    Inline alt(true, cur.InTable());
    alt.Text(Attr(n, "alt"));
    cur.Raw("![" + alt.Finish() + "](" + percentEncodeDest(src) + titlePart(Attr(n, "title")) +
            ")");
  }

  static void codeSpan(const GumboNode* n, Inline& cur) {
    std::string content = textContent(n);
    // A code span can't contain a blank line, so line ends become spaces, including those
    // textContent writes for br.
    for (char& c : content) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (content.empty()) return;
    // GFM splits a row into cells before it reads code spans, so a pipe needs its backslash even
    // here. Outside a table the backslash would show.
    if (cur.InTable()) content = text::ReplaceAll(content, "|", "\\|");
    size_t run = 0, longest = 0;
    for (char c : content) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string fence(longest + 1, '`');
    bool all_space = content.find_first_not_of(' ') == std::string::npos;
    // CommonMark removes one space from each end when both ends have one and the content isn't all
    // spaces. The padding makes up for that, and keeps a backtick at the edge apart from the
    // fence: " a " is written with two spaces on each side.
    bool pad = content.front() == '`' || content.back() == '`' ||
               (!all_space && content.front() == ' ' && content.back() == ' ');
    // Written raw, because backslash escapes have no effect inside a code span.
    cur.Raw(fence + (pad ? " " : "") + content + (pad ? " " : "") + fence);
  }

  Ticker ticker_;
};

}  // namespace

Result<std::string> ToMarkdown(std::string_view html, const Context& ctx, bool* cut) {
  // doc has to stay alive through Run, as the nodes and attribute views the converter reads belong
  // to it. A failed parse returns its error from here.
  ASSIGN_OR_RETURN(auto doc, Document::Parse(html, ctx, cut));
  const GumboNode* body = doc.Body();
  if (!body) return std::string();
  return Converter(ctx).Run(body);
}

}  // namespace vantrel::platform::htmlmd
