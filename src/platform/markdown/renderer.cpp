/*
 * Turns markdown into terminal text, coloured with SGR escape sequences and wrapped to a width in
 * columns. Renderer::Create checks the options once; Render then parses with cmark-gfm and lets
 * renderCtx walk the tree, handing attributes and the remaining width down while finished strings
 * come back up. Inline nodes are first gathered as styled pieces in one buffer, which wrap cuts
 * into lines. Colour strings, style numbers and parser memory are kept per thread between renders.
 * A parseArena::Scope has to live from before the parser is made until the tree and the parser are
 * freed.
 */
#include "platform/markdown/renderer.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/term/table.h"
#include "platform/term/term.h"

namespace vantrel::platform::markdown {

namespace {

// Colour and modifiers of a piece of text, each unset field inherited.
// Colours point at their SGR parameters in the per-thread cache below, so
// attributes copy without allocating.
struct attrs {
  // Null means no colour is set. sameAttrs compares these pointers, not the strings, which works
  // because cachedColor gives one address for each colour text and ground.
  const std::string* fg = nullptr;
  const std::string* bg = nullptr;
  // Each has three states: unset keeps the outer value, while an explicit false turns off what an
  // outer style turned on.
  std::optional<bool> bold, italic, underline, crossed, faint;
};

// "#rrggbb" or a palette number as SGR parameters; empty when unreadable.
std::string colorParams(const std::string& c, bool bg) {
  int r, g, b;
  // For example, #ff8000 becomes 38;2;255;128;0 as a foreground and 48;2;255;128;0 as a
  // background.
  if (ParseHexColor(c, r, g, b))
    return std::string(bg ? "48" : "38") + ";2;" + std::to_string(r) + ";" + std::to_string(g) +
           ";" + std::to_string(b);
  // At most three digits get past this line, so stoi can neither throw nor overflow; signs and
  // spaces are refused as well.
  if (c.empty() || c.size() > 3 || c.find_first_not_of("0123456789") != std::string::npos)
    return "";
  int n = std::stoi(c);
  if (n > 255) return "";
  // The first sixteen palette entries have short codes: 3 as a foreground gives 33, 9 gives 90 + 9
  // - 8 = 91, and 9 as a background gives 101. From 16 on the indexed form is written, so 201
  // gives 38;5;201.
  if (n < 8) return std::to_string((bg ? 40 : 30) + n);
  if (n < 16) return std::to_string((bg ? 100 : 90) + n - 8);
  return std::string(bg ? "48" : "38") + ";5;" + std::to_string(n);
}

// colorParams of the few colours a style names, worked out once per thread;
// the strings stay where they are for the thread's life.
const std::string& cachedColor(const std::string& c, bool bg) {
  // An unordered_map does not move its elements when it grows, and nothing is erased here, so
  // pointers to earlier results stay valid. The two grounds need separate maps because the same
  // colour text gives different parameters for each.
  thread_local std::unordered_map<std::string, std::string> fgs, bgs;
  auto& m = bg ? bgs : fgs;
  auto it = m.find(c);
  if (it == m.end()) it = m.emplace(c, colorParams(c, bg)).first;
  return it->second;
}

// Lays the set fields of p over base. Prefixes, margins and indents do not pass through here, so a
// nested node inherits colours and modifiers but none of those.
attrs merged(const attrs& base, const StylePrimitive& p) {
  attrs a = base;
  if (p.color) a.fg = &cachedColor(*p.color, false);
  if (p.background_color) a.bg = &cachedColor(*p.background_color, true);
  if (p.bold) a.bold = p.bold;
  if (p.italic) a.italic = p.italic;
  if (p.underline) a.underline = p.underline;
  if (p.crossed_out) a.crossed = p.crossed_out;
  if (p.faint) a.faint = p.faint;
  return a;
}

// Bold and underline with palette colour 3 give "\x1b[1;4;33m". Unset and false both write
// nothing, which is enough because the writers below reset before they change style. An empty
// result tells callers that no reset is needed either.
std::string sgrOf(const attrs& a) {
  std::string p;
  auto add = [&](const std::string& v) {
    if (v.empty()) return;
    if (!p.empty()) p += ';';
    p += v;
  };
  if (a.bold.value_or(false)) add("1");
  if (a.faint.value_or(false)) add("2");
  if (a.italic.value_or(false)) add("3");
  if (a.underline.value_or(false)) add("4");
  if (a.crossed.value_or(false)) add("9");
  if (a.fg) add(*a.fg);
  if (a.bg) add(*a.bg);
  return p.empty() ? p : "\x1b[" + p + "m";
}

// A block's own fields over a base's (a heading level over all headings).
StyleBlock overlay(const StyleBlock& base, const StyleBlock& top) {
  StyleBlock s = base;
  // The fields have different types, hence the generic lambda. A level that sets just a prefix
  // keeps the colour and margin of the general heading.
  auto take = [](auto& dst, const auto& src) {
    if (src) dst = src;
  };
  take(s.block_prefix, top.block_prefix);
  take(s.block_suffix, top.block_suffix);
  take(s.prefix, top.prefix);
  take(s.suffix, top.suffix);
  take(s.color, top.color);
  take(s.background_color, top.background_color);
  take(s.bold, top.bold);
  take(s.italic, top.italic);
  take(s.underline, top.underline);
  take(s.crossed_out, top.crossed_out);
  take(s.faint, top.faint);
  take(s.format, top.format);
  take(s.indent, top.indent);
  take(s.indent_token, top.indent_token);
  take(s.margin, top.margin);
  return s;
}

// Inline text gathered for wrapping: one buffer, pieces of it with a style.
struct styledText {
  std::string buf;
  struct piece {
    // Byte offsets into buf, with end excluded. They stay right when buf reallocates, which
    // pointers would not.
    size_t begin, end;
    int style;  // index into the render's style table; -1 a hard line break
  };
  std::vector<piece> pieces;
};

// Styles by index and the attributes that gave them. An attribute set's
// style depends on nothing else and its colours live as long as the
// thread, so the renders of a thread share one table: a handful of entries.
struct styleTable {
  std::vector<std::string> sgrs;  // by style index
  // Finds the number of a sequence already in sgrs. Attributes that differ but write the same
  // sequence, such as bold unset and bold false, end up with one number.
  std::unordered_map<std::string, int> index;
  std::vector<std::pair<attrs, int>> seen;
};

styleTable& threadStyles() {
  thread_local styleTable table;
  return table;
}

class renderCtx {
 public:
  // Held by reference, so the options must outlive this object.
  const RendererOptions& opt;

 private:
  // Must be declared before sgrs, index and seen_: members are initialised in the order of their
  // declaration, and those three bind to its fields.
  styleTable& styles_ = threadStyles();

 public:
  std::vector<std::string>& sgrs = styles_.sgrs;
  std::unordered_map<std::string, int>& index = styles_.index;

  explicit renderCtx(const RendererOptions& o) : opt(o) {}

 private:
  attrs last_attrs_;
  // -1 until the first lookup, when last_attrs_ does not yet describe a numbered style.
  int last_id_ = -1;
  std::vector<std::pair<attrs, int>>& seen_ = styles_.seen;

 public:
  int styleId(const attrs& a) {
    // Most pieces repeat the style of the one before.
    if (last_id_ >= 0 && sameAttrs(a, last_attrs_)) return last_id_;
    last_attrs_ = a;
    last_id_ = styleIdOf(a);
    return last_id_;
  }

  static bool sameAttrs(const attrs& x, const attrs& y) {
    return x.fg == y.fg && x.bg == y.bg && x.bold == y.bold && x.italic == y.italic &&
           x.underline == y.underline && x.crossed == y.crossed && x.faint == y.faint;
  }

  // Looks through the attribute sets already met, then falls back on the sequence they write. The
  // answer is recorded in seen_, so sgrOf runs once per attribute set on a thread.
  int styleIdOf(const attrs& a) {
    for (const auto& [seen, id] : seen_)
      if (sameAttrs(seen, a)) return id;
    int id = styleIdOfSgr(sgrOf(a));
    seen_.emplace_back(a, id);
    return id;
  }

  int styleIdOfSgr(std::string s) {
    auto it = index.find(s);
    if (it != index.end()) return it->second;
    // The number is the position in sgrs. Entries are not removed or reordered, so numbers
    // recorded in seen_ hold for later renders on this thread.
    int id = static_cast<int>(sgrs.size());
    sgrs.push_back(s);
    index.emplace(std::move(s), id);
    return id;
  }

  void add(styledText& t, std::string_view text, const attrs& a) {
    if (text.empty()) return;
    int id = styleId(a);
    size_t b = t.buf.size();
    t.buf.append(text);
    // Text that goes on in the same style lengthens the last piece. A hard break has style -1,
    // which differs from every index, so text after it starts a new piece.
    if (!t.pieces.empty() && t.pieces.back().style == id && t.pieces.back().end == b) {
      t.pieces.back().end = t.buf.size();
      return;
    }
    t.pieces.push_back({b, t.buf.size(), id});
  }
  void hardBreak(styledText& t) { t.pieces.push_back({t.buf.size(), t.buf.size(), -1}); }

  // Colours text that does not go through wrap, such as list markers, indent tokens and rules.
  // Each line that is not empty gets its own sequence and reset, so "a\n\nb" has two coloured
  // parts with bare line feeds between them.
  std::string paint(std::string_view text, const attrs& a) {
    const std::string& s = sgrs[static_cast<size_t>(styleId(a))];
    if (s.empty() || text.empty()) return std::string(text);
    std::string out;
    size_t start = 0;
    // After a final line feed start equals the size; the line is then empty, no further line feed
    // is found, and the loop ends.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!line.empty()) {
        out += s;
        out.append(line);
        out += "\x1b[0m";
      }
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
    return out;
  }

  // ---- inline ----

  void text(styledText& t, std::string_view s, const attrs& a) {
    if (!opt.emoji || s.find(':') == std::string_view::npos) {
      add(t, s, a);
      return;
    }
    // Bytes before i have already been added. Both ways of leaving the loop pass the rest,
    // including a lone colon, to the add after it.
    size_t i = 0;
    while (i < s.size()) {
      size_t c1 = s.find(':', i);
      if (c1 == std::string_view::npos) break;
      size_t c2 = s.find(':', c1 + 1);
      if (c2 == std::string_view::npos) break;
      std::string_view name = s.substr(c1 + 1, c2 - c1 - 1);
      // A name with a space in it is not looked up, so ordinary colons in a sentence do not pair
      // up into a code.
      std::string_view e = name.find(' ') == std::string_view::npos ? EmojiFor(name) : "";
      if (e.empty()) {
        // The second colon is left in place because it may open the next code. In "a:b:rocket:"
        // the name b fails, "a:b" is added, and the search goes on at ":rocket:".
        add(t, s.substr(i, c2 - i), a);
        i = c2;
        continue;
      }
      add(t, s.substr(i, c1 - i), a);
      add(t, e, a);
      i = c2 + 1;
    }
    add(t, s.substr(i), a);
  }

  // Collects the text below a node without styles, prefixes or emoji replacement. Table cells and
  // image labels are drawn from it, and links use it to compare their label with their address.
  static std::string plainText(cmark_node* n) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
          if (const char* l = cmark_node_get_literal(c)) out += l;
          break;
        case CMARK_NODE_SOFTBREAK:
          out += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        default:
          out += plainText(c);
      }
    }
    return out;
  }

  // Prefix and suffix go into the same buffer as the text, so they count towards the line width
  // and wrap may break at spaces in them.
  void prim(styledText& t, const StylePrimitive& p, bool before, const attrs& a) {
    const auto& s = before ? p.prefix : p.suffix;
    if (s) add(t, *s, a);
  }

  void inlines(styledText& t, cmark_node* parent, const attrs& a) {
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
      inlineNode(t, n, a);
  }

  void inlineNode(styledText& t, cmark_node* n, const attrs& a) {
    const StyleConfig& st = opt.style;
    // The children get b, not a, so nested styles add up: emphasis inside strong text is drawn
    // with both.
    auto wrapped = [&](const StylePrimitive& p) {
      attrs b = merged(a, p);
      prim(t, p, true, b);
      inlines(t, n, b);
      prim(t, p, false, b);
    };
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: {
        attrs b = merged(a, st.text);
        prim(t, st.text, true, b);
        text(t, cmark_node_get_literal(n), b);
        prim(t, st.text, false, b);
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        add(t, " ", a);
        return;
      case CMARK_NODE_LINEBREAK:
        hardBreak(t);
        return;
      case CMARK_NODE_CODE: {
        attrs b = merged(a, st.code);
        prim(t, st.code, true, b);
        // Uses add and not text, so emoji codes inside a code span stay as they were typed.
        add(t, cmark_node_get_literal(n), b);
        prim(t, st.code, false, b);
        return;
      }
      case CMARK_NODE_HTML_INLINE:
        add(t, cmark_node_get_literal(n), merged(a, st.html_span));
        return;
      case CMARK_NODE_EMPH:
        wrapped(st.emph);
        return;
      case CMARK_NODE_STRONG:
        wrapped(st.strong);
        return;
      case CMARK_NODE_LINK: {
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        std::string label = plainText(n);
        // An autolink's label is its address, and an e-mail autolink's address is the label with
        // mailto: before it. Such a link is written once, in the link style; others give the
        // label, a space and the address.
        bool bare = label == url || "mailto:" + label == url;
        if (!bare) wrapped(st.link_text);
        if (!url.empty()) {
          if (!bare) add(t, " ", a);
          attrs b = merged(a, st.link);
          prim(t, st.link, true, b);
          add(t, url, b);
          prim(t, st.link, false, b);
        }
        return;
      }
      case CMARK_NODE_IMAGE: {
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        std::string alt = plainText(n);
        attrs b = merged(a, st.image_text);
        std::string label = alt;
        if (st.image_text.format) {
          // The format replaces the label, and its first {{.text}}, nine characters long, is
          // filled with the alt text: "Image: {{.text}}" with alt text "cat" gives "Image: cat". A
          // format without the mark is used as it is.
          label = *st.image_text.format;
          size_t at = label.find("{{.text}}");
          if (at != std::string::npos) label.replace(at, 9, alt);
        }
        prim(t, st.image_text, true, b);
        add(t, label, b);
        prim(t, st.image_text, false, b);
        if (!url.empty()) {
          add(t, " ", a);
          attrs c = merged(a, st.image);
          prim(t, st.image, true, c);
          add(t, url, c);
          prim(t, st.image, false, c);
        }
        return;
      }
      default:
        break;
    }
    // Extension node types get their numbers at registration, so they cannot be case labels and
    // are told apart by name.
    if (std::strcmp(cmark_node_get_type_string(n), "strikethrough") == 0) {
      wrapped(st.strikethrough);
      return;
    }
    // Any other inline node shows through its children alone, with the attributes of its parent.
    inlines(t, n, a);
  }

  struct cell {
    // Where the character starts in the text's buffer; len is its size in bytes and w its width in
    // columns. The two differ for a Chinese character, with three bytes and two columns.
    uint32_t off;
    uint8_t len, w;
    int style;  // -1 hard break
    bool space, wide;
  };
  // wrap's scratch, kept from one paragraph to the next.
  std::vector<cell> cells_;
  // Points into cells_, so wrap fills cells_ completely before it takes the first address; a
  // push_back in between could move the cells.
  std::vector<const cell*> line_;

  // Greedy word wrap to width columns: breaks at spaces and beside wide
  // characters; a word longer than a line is cut between characters. The
  // lines come joined by line feeds.
  std::string wrap(const styledText& t, int width) {
    if (width < 1) width = 1;
    std::vector<cell>& cells = cells_;
    cells.clear();
    cells.reserve(t.buf.size());
    for (const auto& p : t.pieces) {
      if (p.style < 0) {
        cells.push_back({0, 0, 0, -1, false, false});
        continue;
      }
      size_t i = p.begin;
      while (i < p.end) {
        utf8proc_int32_t cp = static_cast<unsigned char>(t.buf[i]);
        utf8proc_ssize_t n = 1;
        int w = 1;
        // ASCII needs no decoding: one byte, one column, apart from the tab and the control
        // characters handled below.
        if (cp >= 0x80) {
          n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.buf.data() + i),
                               static_cast<utf8proc_ssize_t>(p.end - i), &cp);
          // A byte that does not decode is measured as the replacement character and stepped over
          // alone, so the loop moves on. The byte itself is still copied to the output.
          if (n <= 0) n = 1, cp = 0xFFFD;
          w = std::max(0, utf8proc_charwidth(cp));
        } else if (cp == '\t') {
          // Counted as four columns wherever it stands, to match the four spaces emit writes for
          // it.
          w = 4;
        } else if (cp < 0x20 || cp == 0x7F) {
          w = 0;
        }
        cells.push_back({static_cast<uint32_t>(i), static_cast<uint8_t>(n), static_cast<uint8_t>(w),
                         p.style, cp == ' ' || cp == '\t', w >= 2});
        i += static_cast<size_t>(n);
      }
    }
    std::string s;
    s.reserve(t.buf.size() + t.buf.size() / 4 + 16);
    size_t lines = 0;
    std::vector<const cell*>& line = line_;
    line.clear();
    int used = 0;
    // Ends the current line. Spaces at its end are dropped, and every style opened in it is closed
    // in it, so margins and markers can later be put before any line without picking up its
    // colour.
    auto emit = [&] {
      while (!line.empty() && line.back()->space) line.pop_back();
      if (lines++ > 0) s += '\n';
      // No cell has style -2, so the first cell of a line always opens its style, even when the
      // line before ended in the same one.
      int cur = -2;
      // Cells that follow each other in the text go in with one copy.
      size_t run_begin = 0, run_end = 0;
      auto flushRun = [&] {
        s.append(t.buf, run_begin, run_end - run_begin);
        run_begin = run_end = 0;
      };
      for (const cell* c : line) {
        if (c->style != cur) {
          flushRun();
          // The reset comes before the new sequence because a sequence adds to what is already on:
          // without it, bold would run on into a style that is not bold.
          if (cur >= 0 && !sgrs[static_cast<size_t>(cur)].empty()) s += "\x1b[0m";
          cur = c->style;
          s += sgrs[static_cast<size_t>(cur)];
        }
        // The tab breaks the run of copied bytes, since what is written differs from what the
        // buffer holds.
        if (t.buf[c->off] == '\t') {
          flushRun();
          s += "    ";
        } else if (run_end == c->off && run_end > run_begin) {
          run_end += c->len;
        } else {
          flushRun();
          run_begin = c->off;
          run_end = c->off + c->len;
        }
      }
      flushRun();
      if (cur >= 0 && !sgrs[static_cast<size_t>(cur)].empty()) s += "\x1b[0m";
      line.clear();
      used = 0;
    };
    size_t i = 0;
    while (i < cells.size()) {
      const cell& c = cells[i];
      if (c.style < 0) {
        emit();
        ++i;
        continue;
      }
      // Spaces are kept while something stands on the line and dropped at its start, so a line
      // that wraps does not begin with the space it broke at.
      if (c.space) {
        if (used > 0) {
          line.push_back(&c);
          used += c.w;
        }
        ++i;
        continue;
      }
      // A word: up to the next space, break, or wide character.
      size_t j = i;
      int ww = 0;
      // A wide character is a word by itself, which lets a line break on either side of it without
      // a space.
      if (c.wide) {
        j = i + 1;
        ww = c.w;
      } else {
        // The loop looks at cells, not pieces, so a word whose style changes half-way, as in
        // **bo**ld, is still moved to the next line as a whole.
        while (j < cells.size() && cells[j].style >= 0 && !cells[j].space && !cells[j].wide) {
          ww += cells[j].w;
          ++j;
        }
      }
      int trailing_spaces = 0;
      for (auto it = line.rbegin(); it != line.rend() && (*it)->space; ++it)
        trailing_spaces += (*it)->w;
      // Breaks when the word does not fit and the line holds more than spaces. With width 10,
      // "hello " uses 6 columns and "world" needs 5; 11 is too many, so "hello" is written and
      // "world" starts the next line.
      if (used - trailing_spaces > 0 && used + ww > width) emit();
      if (ww > width) {
        // A word of 25 columns at width 10 is cut into 10, 10 and 5, and later words may join the
        // last part. The used > 0 test lets a wide character onto a one-column line instead of
        // writing an empty line before it.
        for (size_t k = i; k < j; ++k) {
          if (used + cells[k].w > width && used > 0) emit();
          line.push_back(&cells[k]);
          used += cells[k].w;
        }
      } else {
        for (size_t k = i; k < j; ++k) line.push_back(&cells[k]);
        used += ww;
      }
      i = j;
    }
    // The last line has no break after it to emit it. A hard break at the very end has already
    // done so, and no empty line is added for it.
    if (!line.empty() || lines == 0) emit();
    return s;
  }

  // ---- blocks ----

  static std::vector<std::string_view> splitLines(std::string_view s) {
    // The parts are views into s, so s has to outlive them. There is at least one part, and text
    // that ends in a line feed gives an empty last one; joinLines is the inverse.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t nl = s.find('\n', start);
      out.push_back(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return out;
  }

  static std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    size_t n = 0;
    for (const auto& l : lines) n += l.size() + 1;
    out.reserve(n);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  }

  // Joins rendered blocks with at least `gap` line breaks between them; the
  // breaks a block brings at its edges count towards the gap.
  static void joinBlock(std::string& out, std::string&& next, int gap) {
    // A block that draws nothing adds no gap, so it does not leave a double blank line behind.
    if (next.empty()) return;
    if (out.empty()) {
      out = std::move(next);
      return;
    }
    // With gap 2, text that ends in one line feed followed by a block that starts with none gets
    // one more, which makes a single blank line. Line feeds beyond the gap are kept.
    int have = 0;
    for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++have;
    for (char c : next) {
      if (c != '\n') break;
      ++have;
    }
    for (int i = have; i < gap; ++i) out += '\n';
    out += next;
  }

  // Margin and indent tokens before every line of what `body` draws at the
  // width left inside them, and the block prefix and suffix around it.
  template <class F>
  std::string block(const StyleBlock& st, const attrs& a, int width, F&& body) {
    int margin = std::max(0, st.margin.value_or(0));
    int indent = std::max(0, st.indent.value_or(0));
    std::string token;
    for (int i = 0; i < indent; ++i) token += st.indent_token.value_or(" ");
    int tokw = term::StringWidth(token);
    // The margin is taken off twice though only the left one is drawn, so the right one stays
    // empty. Width 80 with margin 2 and a two-column token leaves 80 - 4 - 2 = 74. The lower bound
    // of 1 holds when little room is left.
    int inner = std::max(1, width - 2 * margin - tokw);
    // The body runs before block returns, so the lambdas passed in may capture their caller's
    // locals by reference.
    std::string content = body(inner);
    bool framed = margin > 0 || !token.empty();
    if (!framed && !st.block_prefix && !st.block_suffix) return content;
    const std::string none;
    const std::string& prefix = st.block_prefix ? *st.block_prefix : none;
    const std::string& suffix = st.block_suffix ? *st.block_suffix : none;
    std::string out;
    if (!framed) {
      out.reserve(prefix.size() + content.size() + suffix.size());
      out += prefix;
      out += content;
      out += suffix;
      return out;
    }
    // Margin and tokens go before each line, in one pass with the edges.
    std::string pre(static_cast<size_t>(margin), ' ');
    std::string painted = token.empty() ? "" : paint(token, a);
    size_t line_count = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
    out.reserve(prefix.size() + content.size() + line_count * (pre.size() + painted.size()) +
                suffix.size());
    // The block prefix and suffix stand outside the framed lines: they get no margin or token of
    // their own.
    out += prefix;
    size_t start = 0;
    while (true) {
      size_t nl = content.find('\n', start);
      std::string_view line =
          std::string_view(content).substr(start, nl == std::string::npos ? nl : nl - start);
      // With a token, empty lines are drawn too, so a quote's bar runs on between its paragraphs.
      // With a margin alone they stay empty and carry no trailing spaces.
      if (!line.empty() || !token.empty()) {
        out += pre;
        out += painted;
      }
      out.append(line);
      if (nl == std::string::npos) break;
      out += '\n';
      start = nl + 1;
    }
    out += suffix;
    return out;
  }

  // Draws the children one below the other, all at the same width; gap counts line breaks, so 2
  // leaves one blank line.
  std::string children(cmark_node* n, int width, const attrs& a, int gap, int depth) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c))
      joinBlock(out, blockNode(c, width, a, depth), gap);
    return out;
  }

  std::string paragraph(cmark_node* n, int width, const attrs& a) {
    const StyleConfig& st = opt.style;
    attrs b = merged(a, st.paragraph);
    return block(st.paragraph, b, width, [&](int w) {
      styledText t;
      prim(t, st.paragraph, true, b);
      inlines(t, n, b);
      prim(t, st.paragraph, false, b);
      return wrap(t, w);
    });
  }

  std::string heading(cmark_node* n, int width, const attrs& a) {
    const StyleConfig& st = opt.style;
    const StyleBlock* levels[] = {&st.h1, &st.h2, &st.h3, &st.h4, &st.h5, &st.h6};
    // Keeps level - 1 within the six entries of the array.
    int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
    // The level's fields win over the general heading's, and the merged block supplies the margin
    // and prefix as well as the colours.
    StyleBlock h = overlay(st.heading, *levels[level - 1]);
    attrs b = merged(a, h);
    return block(h, b, width, [&](int w) {
      styledText t;
      prim(t, h, true, b);
      inlines(t, n, b);
      prim(t, h, false, b);
      return wrap(t, w);
    });
  }

  std::string codeBlock(cmark_node* n, int width, const attrs& a) {
    const StyleCodeBlock& st = opt.style.code_block;
    attrs b = merged(a, st);
    // The literal ends in a line feed; left in, it would show as an extra padded line below the
    // code.
    std::string code = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::string info = cmark_node_get_fence_info(n) ? cmark_node_get_fence_info(n) : "";
    // The language is the first word of the fence info: "go title=x" gives "go". When there is no
    // space or tab, find_first_of returns npos and substr takes the whole.
    std::string lang = info.substr(0, info.find_first_of(" \t"));
    std::optional<TokenTheme> named;
    if (st.theme) named = ThemeByName(*st.theme);
    // A named theme replaces the style's own token colours as a whole; the two are not mixed.
    const TokenTheme& theme = named ? *named : st.tokens;
    // The block's margin comes first, then its indent tokens and the code,
    // all on the code's background.
    StyleBlock outer = st;
    // Cleared so that block draws the margin alone. The body writes the indent tokens itself,
    // because the padding of each line depends on their width; left in, they would be drawn twice.
    outer.indent.reset();
    outer.indent_token.reset();
    return block(outer, b, width, [&](int w) {
      std::string token;
      for (int i = 0; i < std::max(0, st.indent.value_or(0)); ++i)
        token += st.indent_token.value_or(" ");
      std::string painted_token = paint(token, b);
      int inner = w - term::StringWidth(token);
      std::string hl = FormatTerminal16m(Tokenize(code, lang.empty() ? "text" : lang), theme);
      attrs pad;
      pad.bg = b.bg;
      // A background given by the token theme wins over the code block's own one for the padding.
      if (const auto& bgs = theme[static_cast<size_t>(TokenKind::Background)];
          bgs && !bgs->background.empty())
        pad.bg = &cachedColor(bgs->background, true);
      std::string pad_sgr = sgrOf(pad);
      std::vector<std::string> lines;
      for (auto l : splitLines(hl)) {
        std::string line = painted_token;
        line.append(l);
        // Fills the line up to the inner width so that the background forms a full rectangle: 12
        // columns of code in 40 get 28 coloured spaces. Code is not wrapped, so a line wider than
        // that keeps its length and gets no padding.
        int room = inner - term::StringWidth(l);
        if (room > 0 && !pad_sgr.empty())
          line += pad_sgr + std::string(static_cast<size_t>(room), ' ') + "\x1b[0m";
        lines.push_back(std::move(line));
      }
      return joinLines(lines);
    });
  }

  // Each item is drawn in three steps: its marker is painted and measured, its children are drawn
  // at the width left beside it, and then the marker goes before the first line and spaces of
  // equal width before the others.
  std::string list(cmark_node* n, int width, const attrs& a, int depth) {
    const StyleConfig& st = opt.style;
    attrs b = merged(a, st.list);
    bool tight = cmark_node_get_list_tight(n) != 0;
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(n);
    return block(st.list, b, width, [&](int w) {
      std::string out;
      for (cmark_node* item = cmark_node_first_child(n); item;
           item = cmark_node_next(item), ++number) {
        std::string marker;
        bool task = std::strcmp(cmark_node_get_type_string(item), "tasklist") == 0;
        if (task) {
          bool ticked = cmark_gfm_extensions_get_tasklist_item_checked(item);
          attrs c = merged(b, st.task);
          marker = paint(ticked ? st.task.ticked : st.task.unticked, c);
        } else if (ordered) {
          attrs c = merged(b, st.enumeration);
          // With ". " as the block prefix, item 3 becomes "3. ". The counter starts at the list's
          // own start number and goes up for each item, so a list that starts at 5 continues with
          // 6.
          marker = paint(std::to_string(number) + st.enumeration.block_prefix.value_or("") +
                             st.enumeration.prefix.value_or(""),
                         c);
        } else {
          attrs c = merged(b, st.item);
          marker = paint(st.item.block_prefix.value_or("") + st.item.prefix.value_or(""), c);
        }
        int mw = term::StringWidth(marker);
        // Measured for each item, because markers differ: "10. " takes one column more than "9. "
        // and leaves one less for the text.
        int inner = std::max(1, w - mw);
        std::string body;
        for (cmark_node* c = cmark_node_first_child(item); c; c = cmark_node_next(c)) {
          std::string part;
          if (cmark_node_get_type(c) == CMARK_NODE_LIST) {
            // level_indent counts from the outer marker, and the pad below already moves the
            // nested list by mw. With level_indent 4 and a marker of two columns, two more are
            // added here; a marker wider than level_indent adds none.
            int shift = std::max(0, st.list.level_indent - mw);
            part = blockNode(c, inner - shift, b, depth + 1);
            if (shift > 0) {
              std::string pre(static_cast<size_t>(shift), ' ');
              std::string shifted;
              auto ls = splitLines(part);
              for (size_t i = 0; i < ls.size(); ++i) {
                if (i) shifted += '\n';
                if (!ls[i].empty()) shifted += pre;
                shifted.append(ls[i]);
              }
              part = std::move(shifted);
            }
          } else {
            part = blockNode(c, inner, b, depth + 1);
          }
          // Items of a tight list, and the blocks within them, follow line on line; in a loose
          // list a blank line separates them.
          joinBlock(body, std::move(part), tight ? 1 : 2);
        }
        std::string pad(static_cast<size_t>(mw), ' ');
        std::string drawn;
        auto ls = splitLines(body);
        for (size_t i = 0; i < ls.size(); ++i) {
          if (i) drawn += '\n';
          if (i == 0)
            drawn += marker;
          else if (!ls[i].empty())
            drawn += pad;
          drawn.append(ls[i]);
        }
        joinBlock(out, std::move(drawn), tight ? 1 : 2);
      }
      return out;
    });
  }

  std::string table(cmark_node* n, int width, const attrs& a) {
    const StyleTable& st = opt.style.table;
    attrs b = merged(a, st);
    return block(st, b, width, [&](int w) {
      term::Table t;
      uint16_t cols = cmark_gfm_extensions_get_table_columns(n);
      uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
      bool first = true;
      for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
        std::vector<std::string> cells;
        // Cells are taken as plain text, so styles and link addresses inside them are not shown.
        for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c))
          cells.push_back(plainText(c));
        // A header is accepted in the first row alone; other rows become body rows in their order.
        if (first && cmark_gfm_extensions_get_table_row_is_header(row)) {
          t.headers = std::move(cells);
        } else {
          t.rows.push_back(std::move(cells));
        }
        first = false;
      }
      std::string col = st.column_separator.value_or("│");
      std::string row = st.row_separator.value_or("─");
      std::string mid = st.center_separator.value_or("┼");
      t.border.left = t.border.right = col;
      t.border.top = t.border.bottom = row;
      t.border.middle = t.border.middle_left = t.border.middle_right = mid;
      t.border.middle_top = t.border.middle_bottom = mid;
      // The outer frame is off, which leaves the lines between columns and below the header.
      t.border_top = t.border_bottom = t.border_left = t.border_right = false;
      t.width = w;
      // A negative row number stands for the header, which is drawn bold. Alignments come as
      // letters: c gives 0.5 for the centre, r gives 1.0 for the right, and anything else, or a
      // column past the last, goes left.
      t.cell_style = [&](int r, int c) {
        term::CellStyle cs;
        cs.pad_left = cs.pad_right = 1;
        char al = c < cols && aligns ? static_cast<char>(aligns[c]) : 0;
        cs.align = al == 'c' ? 0.5 : al == 'r' ? 1.0 : 0.0;
        cs.text.bold = r < 0;
        return cs;
      };
      // Cells keep the terminal's colours: a cell's own reset would end an
      // outer colour half-way through the line.
      return term::RenderTable(t);
    });
  }

  // Picks the drawing method by node type. Children are drawn with the merged attributes b, so the
  // document's colours reach down to every block that does not set its own.
  std::string blockNode(cmark_node* n, int width, const attrs& a, int depth) {
    const StyleConfig& st = opt.style;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT: {
        attrs b = merged(a, st.document);
        return block(st.document, b, width, [&](int w) { return children(n, w, b, 2, depth); });
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        attrs b = merged(a, st.block_quote);
        return block(st.block_quote, b, width, [&](int w) { return children(n, w, b, 2, depth); });
      }
      case CMARK_NODE_PARAGRAPH:
        return paragraph(n, width, a);
      case CMARK_NODE_HEADING:
        return heading(n, width, a);
      case CMARK_NODE_CODE_BLOCK:
        return codeBlock(n, width, a);
      case CMARK_NODE_LIST:
        return list(n, width, a, depth);
      case CMARK_NODE_THEMATIC_BREAK: {
        attrs b = merged(a, st.horizontal_rule);
        // The rule is written as the style gives it and is not stretched to the width.
        return paint(st.horizontal_rule.format.value_or("--------"), b);
      }
      case CMARK_NODE_HTML_BLOCK: {
        attrs b = merged(a, st.html_block);
        std::string lit = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
        while (!lit.empty() && lit.back() == '\n') lit.pop_back();
        // The body ignores its width: raw HTML keeps its own line breaks and is not wrapped.
        return block(st.html_block, b, width, [&](int) { return paint(lit, b); });
      }
      default:
        break;
    }
    // Table nodes come from an extension and are known by name, as strikethrough is among the
    // inline nodes. Any other block is drawn through its children.
    if (std::strcmp(cmark_node_get_type_string(n), "table") == 0) return table(n, width, a);
    return children(n, width, a, 2, depth);
  }
};

void registerExtensions() {
  // The registry is shared by the whole process, so call_once makes threads that create renderers
  // at the same time wait for one registration.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// Every colour of the style must be one the renderer can write.
Result<void> checkStyle(const StyleConfig& s) {
  // A style field added to StyleConfig must be added here too. Otherwise an unreadable colour in
  // it gets past Create and is silently left out, since sgrOf skips empty parameters.
  std::vector<const StylePrimitive*> all = {&s.document,
                                            &s.block_quote,
                                            &s.paragraph,
                                            &s.list,
                                            &s.heading,
                                            &s.h1,
                                            &s.h2,
                                            &s.h3,
                                            &s.h4,
                                            &s.h5,
                                            &s.h6,
                                            &s.text,
                                            &s.strikethrough,
                                            &s.emph,
                                            &s.strong,
                                            &s.horizontal_rule,
                                            &s.item,
                                            &s.enumeration,
                                            &s.task,
                                            &s.link,
                                            &s.link_text,
                                            &s.image,
                                            &s.image_text,
                                            &s.code,
                                            &s.code_block,
                                            &s.table,
                                            &s.definition_list,
                                            &s.definition_term,
                                            &s.definition_description,
                                            &s.html_block,
                                            &s.html_span};
  for (const auto* p : all) {
    for (const auto* c : {&p->color, &p->background_color}) {
      // Passing false serves both grounds, because whether a colour can be read does not depend on
      // the ground. Unset colours are skipped.
      if (*c && colorParams(**c, false).empty())
        return tl::unexpected(Error(fmt::format("markdown style: unreadable colour {}", **c)));
    }
  }
  for (const auto& t : s.code_block.tokens) {
    if (!t) continue;
    // Needed for the call alone; the parsed values are not used.
    int r, g, b;
    for (const auto* c : {&t->color, &t->background}) {
      if (!c->empty() && !ParseHexColor(*c, r, g, b))
        return tl::unexpected(Error(fmt::format("markdown style: unreadable token colour {}", *c)));
    }
  }
  if (s.code_block.theme && !ThemeByName(*s.code_block.theme))
    return tl::unexpected(
        Error(fmt::format("markdown style: unknown theme {}", *s.code_block.theme)));
  return {};
}

}  // namespace

// The parser's memory for one render: blocks cut from chunks this thread
// keeps between renders, all given back at once when the render ends, so
// parsing and freeing the tree cost no call to the system allocator per
// node. Each block carries its size before it, for realloc.
class parseArena {
 public:
  // One table of functions serves all threads. Which arena a call uses is decided at each call
  // through current(), not by the table.
  static cmark_mem* Mem() {
    static cmark_mem mem = {&parseArena::calloc, &parseArena::realloc, &parseArena::free};
    return &mem;
  }
  // Makes the arena of this thread the one Mem() allocates from until the
  // scope ends; then its blocks are given back.
  class Scope {
   public:
    // A render inside a render (none today) leaves the blocks to the outer.
    Scope() : owner_(current() == nullptr) {
      if (owner_) current() = &local();
    }
    ~Scope() {
      if (!owner_) return;
      local().reset();
      // From here on Mem() no longer draws on the arena, so nothing allocated within the scope may
      // be used after it.
      current() = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool owner_;
  };

 private:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kKeep = 1024 * 1024;  // kept between renders at most
  static constexpr size_t kAlign = alignof(std::max_align_t);
  // A full alignment unit and not just sizeof(size_t), so that the block behind the header is
  // aligned for any ordinary type.
  static constexpr size_t kHeader = kAlign;  // the block's size, padded

  struct freeChunk {
    void operator()(char* p) const { std::free(p); }
  };
  struct chunk {
    std::unique_ptr<char, freeChunk> data;
    size_t size;
  };

  static parseArena& local() {
    thread_local parseArena arena;
    return arena;
  }
  // Null outside a render; otherwise the arena that the outermost Scope on this thread has set.
  static parseArena*& current() {
    thread_local parseArena* cur = nullptr;
    return cur;
  }

  static size_t& sizeOf(void* block) {
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - kHeader);
  }

  void* take(size_t n) {
    // With an alignment of 16, a request for 20 bytes becomes 32, and 48 are used with the header.
    // Every cut is a multiple of the alignment, so the next block is aligned as well.
    n = (n + kAlign - 1) / kAlign * kAlign;
    const size_t need = n + kHeader;
    // Moves on when the rest of a chunk is too small; that rest stays unused until reset. Chunks
    // kept from an earlier render are tried before a new one is allocated.
    while (used_ < chunks_.size() && chunks_[used_].size - fill_ < need) {
      ++used_;
      fill_ = 0;
    }
    if (used_ == chunks_.size()) {
      // A request larger than the usual chunk gets a chunk of just its own size.
      size_t size = std::max(kChunk, need);
      auto* data = static_cast<char*>(std::malloc(size));
      if (!data) std::abort();
      chunks_.push_back({std::unique_ptr<char, freeChunk>(data), size});
      fill_ = 0;
    }
    char* at = chunks_[used_].data.get() + fill_;
    fill_ += need;
    last_ = at + kHeader;
    *reinterpret_cast<size_t*>(at) = n;
    return last_;
  }

  void reset() {
    // Keeps chunks from the front while they fit in the limit, so four ordinary chunks of 256 KiB
    // stay. The first one that does not fit ends the loop, and it and all chunks after it are
    // freed.
    size_t kept = 0, keep = 0;
    while (keep < chunks_.size() && kept + chunks_[keep].size <= kKeep) kept += chunks_[keep++].size;
    chunks_.resize(keep);
    used_ = fill_ = 0;
    last_ = nullptr;
  }

  static void* calloc(size_t count, size_t size) {
    parseArena* a = current();
    if (!a) return std::calloc(count, size);
    // As the parser's own allocator does, running out ends the process.
    if (size != 0 && count > SIZE_MAX / size) std::abort();
    void* p = a->take(count * size);
    // Chunks are used again without clearing and malloc does not clear either, so the zeros that
    // calloc promises have to be written here.
    std::memset(p, 0, count * size);
    return p;
  }

  static void* realloc(void* old, size_t size) {
    parseArena* a = current();
    if (!a) return std::realloc(old, size);
    if (!old) return a->take(size);
    const size_t had = sizeOf(old);
    // The recorded size is the rounded one, so a block asked for with 20 bytes can grow to 32 in
    // place. Shrinking leaves the block and its recorded size alone.
    if (size <= had) return old;
    // The newest block grows where it is when its chunk has the room.
    if (old == a->last_) {
      // last_ lies in the chunk used_ points at, because take sets both together. Nothing has been
      // cut behind the newest block, so moving fill_ is enough to lengthen it.
      const size_t grown = (size + kAlign - 1) / kAlign * kAlign;
      chunk& c = a->chunks_[a->used_];
      const size_t start = static_cast<size_t>(static_cast<char*>(old) - c.data.get());
      if (start + grown <= c.size) {
        a->fill_ = start + grown;
        sizeOf(old) = grown;
        return old;
      }
    }
    void* p = a->take(size);
    // Copies the old block's whole rounded size, which fits because the new size is larger. The
    // old block's space is not used again before reset.
    std::memcpy(p, old, had);
    return p;
  }

  static void free(void*) {}

  std::vector<chunk> chunks_;
  size_t used_ = 0;       // the chunk blocks are cut from
  size_t fill_ = 0;       // bytes of it in use
  void* last_ = nullptr;  // the newest block
};

struct Renderer::impl {
  RendererOptions opt;
};

Renderer::Renderer(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
// Defined here because unique_ptr needs the complete impl to delete it, and impl is complete only
// in this file.
Renderer::~Renderer() = default;

Result<std::shared_ptr<const Renderer>> Renderer::Create(RendererOptions options) {
  if (options.code_formatter != "terminal16m")
    return tl::unexpected(
        Error(fmt::format("markdown renderer: unknown formatter {}", options.code_formatter)));
  // Styles are checked before anything is built, so a renderer that exists has colours and a theme
  // that can be drawn, and Render need not report them.
  if (auto ok = checkStyle(options.style); !ok) return tl::unexpected(ok.error());
  // A width of zero or less becomes one column instead of an error.
  if (options.word_wrap < 1) options.word_wrap = 1;
  registerExtensions();
  auto p = std::make_unique<impl>();
  p->opt = std::move(options);
  return std::make_shared<const Renderer>(std::move(p));
}

Result<std::string> Renderer::Render(std::string_view markdown) const {
  // Declared first so that it is destroyed last, after the parser and the tree on every way out.
  // The returned string uses ordinary memory and outlives it.
  parseArena::Scope arena;
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, parseArena::Mem());
  if (!parser) return tl::unexpected(Error("markdown renderer: no parser"));
  // Extensions are attached to each new parser, and before any input is fed, since they take part
  // in parsing. Create has registered them by then.
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (auto* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    cmark_parser_free(parser);
    return tl::unexpected(Error("markdown renderer: parse failed"));
  }
  // Made anew for each render, so its scratch buffers are not shared; the style table behind it
  // belongs to the thread.
  renderCtx ctx(impl_->opt);
  std::string out = ctx.blockNode(doc, impl_->opt.word_wrap, attrs{}, 0);
  // The tree is freed only now because the drawing reads its literals and addresses in place.
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

}  // namespace vantrel::platform::markdown
