/*
 * Turns Markdown into text with terminal colour escapes. RenderMarkdownWithWidth prepares the text
 * in a fixed order (control characters, trimming, footnote marks, one-line tables) and then cuts
 * it into segments. Text without a table or fenced block goes whole through the cached renderer
 * for its width; otherwise each segment is drawn alone, tables as boxes and fences through the
 * highlighter and the background painter, and the pieces are joined by blank lines. Where a
 * renderer cannot be made or fails, the unrendered text takes its place. The renderer cache,
 * guarded by a mutex, is the state that calls share here.
 */
#include "tui/markdown.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/markdown/highlight.h"
#include "platform/markdown/renderer.h"
#include "platform/term/table.h"
#include "platform/term/term.h"

namespace vantrel::tui {

namespace md = platform::markdown;
namespace term = platform::term;

namespace {

// Must stay the same colour as the background in codeTokenStyle; the tests also compare painted
// lines with this exact sequence.
constexpr std::string_view kCodeBackground = "\x1b[48;2;31;35;41m";  // #1f2329
constexpr std::string_view kReset = "\x1b[0m";

// A fixed ASCII set rather than std::isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's storage, so it must not outlive that string. Blank input
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Strips line feeds only, so the spaces that indent the first line survive. renderPlain computes
// an offset from the result's data pointer, so this must go on returning a view into its argument.
std::string_view trimBreaks(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives at least one piece, even for empty text, so callers may read element 0 unchecked. A final
// line feed adds an empty last piece: "a\n" gives "a" and "". The pieces are views into s in text
// order, which SplitMarkdownSegments uses to take several lines as one range.
std::vector<std::string_view> splitLines(std::string_view s) {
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

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t n = 0;
  for (const auto& p : parts) n += p.size() + sep.size();
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// from must not be empty, as an empty pattern matches at every position. The search resumes after
// the inserted text, so a replacement that contains from is not replaced again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// Zero or less means the terminal's width less 4, and the result is at least 20: 10 gives 20, 0 on
// an unknown terminal gives 96. Applying it twice changes nothing, so each layer can call it
// without harm.
int normalizeMarkdownWidth(int width) {
  if (width <= 0) width = TermWidth() - 4;
  return std::max(width, 20);
}

md::TokenStyle codeTokenStyle(std::string color, bool bold = false, bool italic = false,
                              bool underline = false) {
  return {std::move(color), "#1f2329", bold, italic, underline};
}

// One renderer for each normalised width, kept for the life of the process. The lock is held while
// a renderer is built, so threads that ask for the same new width build it once. Rendering itself
// happens after the lock is released, on a const renderer that several threads may hold. Returns
// null when none can be made.
std::shared_ptr<const md::Renderer> rendererForWidth(int width) {
  static std::mutex mu;
  static std::map<int, std::shared_ptr<const md::Renderer>> cache;
  // Normalised before the lookup, so that 10 and 20 share one entry.
  width = normalizeMarkdownWidth(width);
  std::lock_guard lock(mu);
  // A null entry does not count as a hit, so a width whose renderer could not be made is tried
  // again on the next call.
  if (auto it = cache.find(width); it != cache.end() && it->second) return it->second;
  md::RendererOptions opt;
  opt.style = CustomDarkStyle();
  opt.word_wrap = width;
  opt.emoji = true;
  opt.code_formatter = "terminal16m";
  auto r = md::Renderer::Create(opt);
  if (!r) {
    // A second try without emoji: losing them is better than losing all formatting.
    opt.emoji = false;
    r = md::Renderer::Create(opt);
  }
  std::shared_ptr<const md::Renderer> got = r ? *r : nullptr;
  cache[width] = got;
  return got;
}

// ---- tables ----

std::vector<std::string> splitMarkdownTableLine(std::string_view line) {
  // One outer pipe on each side is dropped, so "| a | b |" gives "a" and "b" without empty cells
  // at the ends. An empty line still gives one empty cell.
  line = trimSpace(line);
  if (startsWith(line, "|")) line.remove_prefix(1);
  if (!line.empty() && line.back() == '|') line.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cur;
  size_t i = 0;
  while (true) {
    // Up to the next pipe or backslash in one copy.
    size_t stop = line.find_first_of("|\\", i);
    cur.append(line.substr(i, stop == std::string_view::npos ? stop : stop - i));
    if (stop == std::string_view::npos) break;
    if (line[stop] == '\\' && stop + 1 < line.size()) {
      // The character after a backslash is taken as it is and the backslash goes: "a\|b" is one
      // cell, "a|b". This also takes off the backslash that escapeFootnoteMarks put before "[^",
      // so table cells show the mark as written.
      cur += line[stop + 1];
      i = stop + 2;
      continue;
    }
    if (line[stop] == '|') {
      cells.emplace_back(trimSpace(cur));
      cur.clear();
    } else {
      cur += '\\';  // a backslash that ends the line stays
    }
    i = stop + 1;
  }
  cells.emplace_back(trimSpace(cur));
  return cells;
}

// Needs three dashes; colons count neither for nor against. ":---:" passes, "--" does not, and
// neither does an empty cell.
bool isMarkdownTableSeparatorCell(std::string_view cell) {
  cell = trimSpace(cell);
  int dashes = 0;
  for (char c : cell) {
    if (c == '-') {
      ++dashes;
    } else if (c != ':') {
      return false;
    }
  }
  return dashes >= 3;
}

bool isMarkdownTableSeparator(std::string_view line) {
  // Only pipes, dashes, colons, blanks and escapes can make one: most lines
  // are told apart without splitting them.
  if (line.find_first_not_of(" \t\r\n\v\f|-:\\") != std::string_view::npos) return false;
  auto cells = splitMarkdownTableLine(line);
  // A single column is refused, so one-column tables stay in the plain text and are drawn by the
  // Markdown renderer.
  if (cells.size() < 2) return false;
  for (const auto& c : cells)
    if (!isMarkdownTableSeparatorCell(c)) return false;
  return true;
}

// One pipe anywhere will do, so body rows need no outer pipes. The first line without a pipe ends
// the table in SplitMarkdownSegments.
bool isMarkdownTableRow(std::string_view line) {
  return line.find('|') != std::string_view::npos && !trimSpace(line).empty();
}

// Rows folded into one line often meet as "| |", which splits into a blank cell. Without those, "|
// A | B | | --- | --- | | 1 | 2 |" comes down to the six cells that count.
std::vector<std::string> compactMarkdownNonEmptyCells(const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  for (const auto& c : cells)
    if (!trimSpace(c).empty()) out.push_back(c);
  return out;
}

bool compactMarkdownRowHasContent(const std::vector<std::string>& row) {
  for (const auto& c : row)
    if (!trimSpace(c).empty()) return true;
  return false;
}

// Looks for a run of separator cells and uses its length as the number of columns. "| A | B | ---
// | --- | 1 | 2 |" has six cells and a run from 2 to 4, so there are two columns and three rows.
// The flag tells whether the line was unfolded; if not, the line comes back unchanged.
std::pair<std::string, bool> normalizeCompactMarkdownTableLine(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (!startsWith(t, "|") || std::count(t.begin(), t.end(), '|') <= 5)
    return {std::string(line), false};
  auto cells = compactMarkdownNonEmptyCells(splitMarkdownTableLine(t));
  size_t n = cells.size();
  if (n < 4) return {std::string(line), false};
  // Starts at 1 because at least one header cell must come before the separators.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (!isMarkdownTableSeparatorCell(cells[i])) continue;
    size_t j = i;
    while (j < n && isMarkdownTableSeparatorCell(cells[j])) ++j;
    size_t k = j - i;
    size_t rest = n - j;
    // The table must add up: two columns or more, as many headers as separators, and whole rows
    // after them. With two headers, two separators and three cells left, 3 % 2 is 1 and the line
    // stays as it was. No cells left is accepted and gives a table without body rows.
    if (k >= 2 && i == k && rest % k == 0) {
      std::vector<std::vector<std::string>> rows;
      rows.emplace_back(cells.begin(), cells.begin() + static_cast<long>(k));
      rows.emplace_back(cells.begin() + static_cast<long>(i), cells.begin() + static_cast<long>(j));
      for (size_t r = j; r < n; r += k)
        rows.emplace_back(cells.begin() + static_cast<long>(r),
                          cells.begin() + static_cast<long>(r + k));
      for (const auto& row : rows)
        if (!compactMarkdownRowHasContent(row)) return {std::string(line), false};
      std::vector<std::string> out;
      for (const auto& row : rows) out.push_back("| " + joinWith(row, " | ") + " |");
      return {joinWith(out, "\n"), true};
    }
    i = j - 1;  // scanning goes on after the run
  }
  return {std::string(line), false};
}

// The codes are 0 for left, 1 for centre and 2 for right: ":---:" gives 1, "---:" gives 2, ":---"
// and "---" give 0. Columns past the last separator cell keep 0.
std::vector<int> parseTableAligns(const std::vector<std::string>& cells, size_t count) {
  std::vector<int> aligns(count, 0);
  for (size_t i = 0; i < count && i < cells.size(); ++i) {
    std::string_view c = trimSpace(cells[i]);
    if (!c.empty() && c.back() == ':') aligns[i] = startsWith(c, ":") ? 1 : 2;
  }
  return aligns;
}

// Turns the codes of parseTableAligns into the fraction that term::CellStyle takes.
double tableAlignPosition(int a) { return a == 1 ? 0.5 : a == 2 ? 1.0 : 0.0; }

std::string renderMarkdownTable(std::string_view segment, int width) {
  std::string_view trimmed = trimSpace(segment);
  auto lines = splitLines(trimmed);
  if (lines.size() < 2) return std::string(segment);
  term::Table t;
  t.headers = splitMarkdownTableLine(lines[0]);
  for (size_t i = 2; i < lines.size(); ++i) t.rows.push_back(splitMarkdownTableLine(lines[i]));
  // The longest row sets the column count, not the header. Two headers above a row of four cells
  // give four columns, and the missing cells are filled with empty strings so that every row has
  // the same length.
  size_t cols = t.headers.size();
  for (const auto& r : t.rows) cols = std::max(cols, r.size());
  t.headers.resize(cols);
  for (auto& r : t.rows) r.resize(cols);
  std::vector<int> aligns = parseTableAligns(splitMarkdownTableLine(lines[1]), cols);
  t.border_style = term::Style{8, false};
  t.border_row = true;
  t.wrap = true;
  // Captures aligns by reference, which holds because the table is rendered before this function
  // returns. A negative row is the header, centred whatever the separator line says.
  t.cell_style = [&](int row, int col) {
    term::CellStyle cs;
    cs.pad_left = cs.pad_right = 1;
    if (row < 0) {
      cs.text = term::Style{12, true};
      cs.align = 0.5;
    } else {
      cs.align = col < static_cast<int>(aligns.size())
                     ? tableAlignPosition(aligns[static_cast<size_t>(col)])
                     : 0;
    }
    return cs;
  };
  // Fitted only when its natural width is above this, so one render does.
  t.width = normalizeMarkdownWidth(width);
  std::string out = term::RenderTable(t);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- code blocks ----

std::pair<std::string, std::string> parseCodeBlock(std::string_view segment) {
  // splitLines never returns an empty list, so lines[0] exists even for an empty segment.
  auto lines = splitLines(trimBreaks(segment));
  std::string_view first = trimSpace(lines[0]);
  std::string_view fence = startsWith(first, "~~~") ? "~~~" : "```";
  std::string language;
  if (startsWith(first, fence)) {
    std::string_view rest = trimSpace(first.substr(3));
    size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    // Only the first word after the fence names the language: "```python title" gives "python".
    language = std::string(rest.substr(0, end));
  }
  std::vector<std::string> body;
  size_t last = lines.size();
  // The last line is dropped only when it is a fence, so a block left open keeps all its text. The
  // size check keeps a lone opening fence from being taken for its own end.
  if (lines.size() > 1 && startsWith(trimSpace(lines.back()), fence)) last = lines.size() - 1;
  for (size_t i = 1; i < last; ++i) body.emplace_back(lines[i]);
  return {language, joinWith(body, "\n")};
}

// Leaves only line feeds and printable text, so that the columns counted later match what the
// terminal shows. Tabs become spaces here because a terminal would expand them to its own stops,
// not counting the indent of the block.
std::string normalizeCodeBlockText(std::string_view code) {
  std::string s(code);
  if (s.find('\r') != std::string::npos) {
    // The pair goes first; the other way round "\r\n" would become two line breaks.
    s = replaceAll(std::move(s), "\r\n", "\n");
    s = replaceAll(std::move(s), "\r", "\n");
  }
  std::string out;
  out.reserve(s.size());
  int col = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += '\n';
      col = 0;
      ++i;
      continue;
    }
    if (c == '\t') {
      // Stops stand every four columns of the code itself: a tab at column 2 gives two spaces, at
      // column 4 it gives four.
      int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
      ++col;
      ++i;
      continue;
    }
    // Takes the continuation bytes (10xxxxxx) along with their lead byte, so a character is
    // measured and copied whole.
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    std::string_view ch(s.data() + i, n);
    // C1 characters (U+0080..U+009F) are control characters too.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      ++col;
      i += n;
      continue;
    }
    out.append(ch);
    // A wide character such as "中" moves the column by two, a zero-width one still by one. This
    // count serves only the tab stops; paintCodeBlockLine measures the text again for its padding.
    col += std::max(1, term::DisplayWidth(ch));
    i += n;
  }
  return out;
}

// Blank code gives "", which is still painted as one empty line. When highlighting fails the code
// is shown uncoloured. Trailing line feeds go, since each would become a further painted line.
std::string highlightCode(const std::string& code, const std::string& language) {
  if (trimSpace(code).empty()) return "";
  auto hl = md::Highlight(code, language.empty() ? "text" : language, "terminal16m", "monokai");
  std::string out = hl ? *hl : code;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One line of a code block, indented by two columns, on the block's
// background and padded to block_width columns: the highlighter's resets
// would end the background, so each is followed by it again.
void paintCodeBlockLine(std::string& out, std::string_view line, int block_width) {
  out += kCodeBackground;
  out += "  ";
  // Starts at 2 for the indent just written, so the padding counts it.
  int w = 2;
  size_t i = 0;
  while (i < line.size()) {
    size_t esc = line.find('\x1b', i);
    std::string_view text = line.substr(i, esc == std::string_view::npos ? esc : esc - i);
    out.append(text);
    // Only the text between escape sequences is measured, as the sequences take up no columns.
    w += term::DisplayWidth(text);
    if (esc == std::string_view::npos) break;
    size_t n = term::EscapeLength(line, esc);
    // When no sequence length is found, the lone escape byte is taken, so the loop always moves
    // forward.
    std::string_view seq = line.substr(esc, n == 0 ? 1 : n);
    out.append(seq);
    if (seq == "\x1b[0m" || seq == "\x1b[m") out += kCodeBackground;
    i = esc + seq.size();
  }
  // Code is neither wrapped nor cut: a line already at or beyond the block width gets no padding.
  if (w < block_width) out.append(static_cast<size_t>(block_width - w), ' ');
  out += kReset;
}

// The block is four columns narrower than the width but never below 20: 40 gives 36, and both 24
// and 10 give 20. A painted empty line goes above and below the code, so the result has at least
// three lines and no trailing line feed.
std::string paintCodeBlockBackground(std::string_view text, int width) {
  int block_width = std::max(20, std::max(width, 20) - 4);
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 64);
  paintCodeBlockLine(out, "", block_width);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += '\n';
    paintCodeBlockLine(out, text.substr(start, nl == std::string_view::npos ? nl : nl - start),
                       block_width);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  paintCodeBlockLine(out, "", block_width);
  return out;
}

// Control characters are replaced before highlighting; done afterwards, the replacement would
// destroy the highlighter's own escapes.
std::string renderCodeBlock(std::string_view segment, int width) {
  auto [language, code] = parseCodeBlock(segment);
  return paintCodeBlockBackground(highlightCode(normalizeCodeBlockText(code), language), width);
}

// "[^" becomes "\[^" so footnote-like references print as written, but not
// inside code, where the backslash would show: fenced blocks (found as the
// segment splitter finds them) and backtick code spans keep their text.
std::string escapeFootnoteMarks(std::string_view text) {
  if (text.find("[^") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // The three characters that opened the current block, empty outside one. Only the same mark
  // closes it, so "~~~" inside a "```" block is still code.
  std::string_view fence;
  bool first = true;
  for (auto line : splitLines(text)) {
    if (!first) out += '\n';
    first = false;
    std::string_view t = trimSpace(line);
    if (!fence.empty()) {
      if (startsWith(t, fence)) fence = {};
      out.append(line);
      continue;
    }
    if (startsWith(t, "```") || startsWith(t, "~~~")) {
      fence = t.substr(0, 3);
      out.append(line);
      continue;
    }
    size_t i = 0;
    while (i < line.size()) {
      if (line[i] == '`') {
        size_t run = line.find_first_not_of('`', i);
        if (run == std::string_view::npos) run = line.size();
        std::string_view ticks = line.substr(i, run - i);
        // The span ends at the next run of as many backticks.
        size_t close = run;
        while ((close = line.find(ticks, close)) != std::string_view::npos) {
          size_t end = close + ticks.size();
          // A longer run of backticks does not close the span. In "`a``b`" the search finds the
          // pair at index 2, skips past it and stops at the single tick at index 5. close is never
          // 0 here, since the opening run lies before it, so line[close - 1] is in range.
          if ((end >= line.size() || line[end] != '`') && line[close - 1] != '`') break;
          close = line.find_first_not_of('`', close);
          if (close == std::string_view::npos) break;
        }
        // Without a closing run in this line only the opening ticks are copied, and the rest is
        // read as ordinary text, so "Unclosed ` tick [^3]" still gets its mark escaped.
        size_t stop = close == std::string_view::npos ? run : close + ticks.size();
        out.append(line.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (line[i] == '[' && i + 1 < line.size() && line[i + 1] == '^') out += '\\';
      out += line[i];
      ++i;
    }
  }
  return out;
}

// Decides whether the text must be drawn in pieces; plain text alone is rendered whole in one
// call.
bool hasSpecialMarkdownSegment(const std::vector<MarkdownSegment>& segments) {
  for (const auto& s : segments)
    if (s.table || s.code) return true;
  return false;
}

// Falls back to the text as given when there is no renderer or it fails, so the content is shown
// without formatting rather than lost.
std::string renderPlain(const md::Renderer* r, std::string_view text) {
  if (!r) return std::string(text);
  auto out = r->Render(text);
  if (!out) return std::string(text);
  std::string_view kept = trimBreaks(*out);
  // Trims in place instead of copying. The offset has to be computed before erase moves the bytes,
  // since kept points into the same string; after that only its stored size is used.
  out->erase(0, static_cast<size_t>(kept.data() - out->data()));
  out->resize(kept.size());
  return std::move(*out);
}

// A line that may open a link reference definition: "[label]:" after at
// most three spaces.
bool mayBeLinkDefinition(std::string_view line) {
  // Four or more leading spaces would make the line indented code in Markdown, so it is refused.
  size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos || lead > 3 || line[lead] != '[') return false;
  size_t close = line.find("]:", lead + 1);
  // An empty label, "[]:", is refused. Footnotes never get this far, as escapeFootnoteMarks has
  // already turned their "[^1]:" into "\[^1]:", which does not begin with a bracket.
  return close != std::string_view::npos && close > lead + 1;
}

bool isBlankLine(std::string_view line) { return trimSpace(line).empty(); }

// "#" to "######" after at most three spaces, then a space, a tab or the end.
bool isAtxHeading(std::string_view line) {
  size_t lead = line.find_first_not_of(' ');
  if (lead == std::string_view::npos || lead > 3) return false;
  size_t end = line.find_first_not_of('#', lead);
  size_t n = (end == std::string_view::npos ? line.size() : end) - lead;
  // "# x" and a bare "##" are headings; "#x" and a run of seven are not.
  return n >= 1 && n <= 6 && (end == std::string_view::npos || line[end] == ' ' || line[end] == '\t');
}

// The link reference definitions of the plain segments, one a line in text
// order. Each segment is rendered alone, so a table or code block between a
// reference and its definition would leave the reference unresolved; these
// lines go before every plain segment instead. A definition starts a
// paragraph (or follows a heading or another definition); whether a line is
// one is the Markdown parser's word: alone, it renders to nothing.
std::string collectLinkDefinitions(const md::Renderer& r,
                                   const std::vector<MarkdownSegment>& segments) {
  std::string defs;
  for (const auto& seg : segments) {
    if (seg.table || seg.code || seg.text.find("]:") == std::string::npos) continue;
    bool opens = true;  // the line may start a block
    size_t start = 0;
    const std::string_view text(seg.text);
    // start may equal the size, which gives the empty piece after a final line feed. The last line
    // sets it one past the size, and that ends the loop.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      if (isBlankLine(line)) {
        opens = true;
        continue;
      }
      if (opens && mayBeLinkDefinition(line)) {
        // Rendering a line is the costly test, so the cheap checks come first. A failed render
        // counts as no definition.
        auto out = r.Render(line);
        if (out && trimSpace(*out).empty()) {
          defs.append(trimSpace(line));
          defs += '\n';
          continue;  // the next line may be one too
        }
      }
      // After ordinary text the next line continues the paragraph and cannot be a definition;
      // after a heading it can.
      opens = isAtxHeading(line);
    }
  }
  return defs;
}

std::string renderMarkdownSegments(const std::vector<MarkdownSegment>& segments, int width) {
  auto r = rendererForWidth(width);
  // Without a renderer no definitions can be recognised. Tables and code blocks are still drawn
  // then, and plain segments come out as they stand.
  const std::string defs = r ? collectLinkDefinitions(*r, segments) : std::string();
  std::vector<std::string> parts;
  std::string with_defs;
  for (const auto& seg : segments) {
    std::string_view text = trimSpace(seg.text);
    if (text.empty()) continue;
    std::string part;
    if (seg.table) {
      part = renderMarkdownTable(text, width);
    } else if (seg.code) {
      part = renderCodeBlock(text, width);
    } else if (!defs.empty() && text.find('[') != std::string_view::npos) {
      // A segment keeps its own definitions as well, but these stand before it in text order, so
      // for a repeated label the first in the whole text wins. Segments without "[" cannot hold a
      // reference and are spared the extra parsing.
      with_defs.assign(defs);
      // The blank line ends the definitions. Without it the segment's first line could be read as
      // part of the last one, since a link title may stand on the following line.
      with_defs += '\n';
      with_defs.append(text);
      part = renderPlain(r.get(), with_defs);
    } else {
      part = renderPlain(r.get(), text);
    }
    // A segment of definitions only shows nothing, and takes no blank line.
    if (!trimSpace(part).empty()) parts.push_back(std::move(part));
  }
  return joinWith(parts, "\n\n");
}

}  // namespace

// Callers take 4 off, so an unknown terminal makes them render at 96 columns.
int TermWidth() {
  int w = term::Width(STDOUT_FILENO);
  return w < 1 ? 100 : w;
}

std::string RenderMarkdown(std::string_view text) {
  return RenderMarkdownWithWidth(text, TermWidth() - 4);
}

std::string RenderMarkdownWithWidth(std::string_view text, int width) {
  // Our escapes are added after this, so text cannot steer the terminal.
  std::string clean = term::ReplaceControl(text);
  // A view into clean, which therefore has to live until the text is prepared.
  std::string_view trimmed = trimSpace(clean);
  if (trimmed.empty()) return "";
  if (width <= 0) width = TermWidth() - 4;
  // Runs before the text is cut up, while the fences that must keep their text can still be
  // followed from line to line.
  std::string prepared = escapeFootnoteMarks(trimmed);
  prepared = NormalizeCompactMarkdownTables(prepared);
  auto segments = SplitMarkdownSegments(prepared);
  width = normalizeMarkdownWidth(width);
  if (hasSpecialMarkdownSegment(segments)) return renderMarkdownSegments(segments, width);
  auto r = rendererForWidth(width);
  if (!r) return prepared;
  auto out = r->Render(prepared);
  if (!out) return prepared;
  return std::string(trimBreaks(*out));
}

std::vector<MarkdownSegment> SplitMarkdownSegments(std::string_view text) {
  std::vector<MarkdownSegment> segments;
  auto lines = splitLines(text);
  // Lines of text, so a run of them is the text between the first and the
  // last.
  auto joinRange = [&](size_t from, size_t to) {
    // Reads lines[to - 1], so the range must hold at least one line; flush checks pending for that
    // reason.
    const char* begin = lines[from].data();
    const char* end = lines[to - 1].data() + lines[to - 1].size();
    return std::string_view(begin, static_cast<size_t>(end - begin));
  };
  size_t pending = 0, pending_from = 0;
  // Turns the waiting plain lines into a segment. It has to run before a table or code segment is
  // added, or the segments would leave text order. Runs of blank lines give no segment.
  auto flush = [&] {
    if (pending > 0) {
      std::string_view t = trimSpace(joinRange(pending_from, pending_from + pending));
      if (!t.empty()) segments.push_back({std::string(t), false, false});
    }
    pending = 0;
  };
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view t = trimSpace(lines[i]);
    // Fences are tested before tables, and i then jumps past the whole block, so a table written
    // inside code stays code.
    if (startsWith(t, "```") || startsWith(t, "~~~")) {
      flush();
      std::string_view fence = t.substr(0, 3);
      // Stands when no closing fence is found: the block then runs to the end of the text.
      size_t end = lines.size();
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (startsWith(trimSpace(lines[j]), fence)) {
          end = j + 1;
          break;
        }
      }
      segments.push_back({std::string(joinRange(i, end)), false, true});
      i = end;
      continue;
    }
    // A table begins where a line with a pipe is followed by a separator line. Their cell counts
    // are not compared; renderMarkdownTable evens out the columns.
    if (i + 1 < lines.size() && lines[i].find('|') != std::string_view::npos &&
        isMarkdownTableSeparator(lines[i + 1])) {
      flush();
      // Past the header and separator, so a table without body rows is still a table.
      size_t end = i + 2;
      while (end < lines.size() && isMarkdownTableRow(lines[end])) ++end;
      segments.push_back({std::string(joinRange(i, end)), true, false});
      i = end;
      continue;
    }
    // Remembers where a run of plain lines begins; the lines after it only raise the count.
    if (pending++ == 0) pending_from = i;
    ++i;
  }
  flush();
  return segments;
}

std::string NormalizeCompactMarkdownTables(std::string_view text) {
  // Only a line with more than five pipes can be a compact table.
  bool any = false;
  // Spares ordinary text the splitting and rebuilding below: the scan stops at the first candidate
  // line.
  for (size_t start = 0; start < text.size() && !any;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    any = std::count(line.begin(), line.end(), '|') > 5;
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (auto line : splitLines(text)) {
    if (!first) out += '\n';
    first = false;
    // Only a line with more than five pipes can be a compact table.
    if (std::count(line.begin(), line.end(), '|') <= 5) {
      out.append(line);
      continue;
    }
    // The first member serves in both cases, as a line that does not add up comes back unchanged.
    out += normalizeCompactMarkdownTableLine(line).first;
  }
  return out;
}

// Starts from the standard dark style and changes it in two ways. Assigning {} drops everything
// the standard style set for that element; elsewhere only the fields named here change and the
// rest is kept.
md::StyleConfig CustomDarkStyle() {
  using md::StyleBlock;
  using md::StylePrimitive;
  using md::TokenKind;
  md::StyleConfig s = md::StandardDarkStyle();
  const std::string heading = "#5c9cf5";

  s.document.block_prefix = "\n";
  s.document.block_suffix = "\n";
  s.document.color = "#e0e0e0";
  // This margin gives plain text the two leading columns that the tests expect; tables and fenced
  // blocks are drawn elsewhere and do not have it.
  s.document.margin = 2;

  s.block_quote = {};
  s.block_quote.color = "#e5c07b";
  s.block_quote.italic = true;
  s.block_quote.indent = 1;
  s.block_quote.indent_token = "┃ ";

  s.list.level_indent = 2;

  s.heading.block_suffix = "\n";
  s.heading.color = heading;
  s.heading.bold = true;
  // Cleared, while h2 to h5 keep their other standard settings and take only a new prefix and
  // colour.
  s.h1 = {};
  s.h1.prefix = "# ";
  s.h1.color = heading;
  s.h1.bold = true;
  s.h2.prefix = "## ";
  s.h3.prefix = "### ";
  s.h4.prefix = "#### ";
  s.h5.prefix = "##### ";
  for (StyleBlock* h : {&s.h2, &s.h3, &s.h4, &s.h5}) h->color = heading;
  s.h6 = {};
  s.h6.prefix = "###### ";
  s.h6.color = heading;
  s.h6.bold = false;

  s.strikethrough = {};
  s.strikethrough.crossed_out = true;
  s.strikethrough.color = "#6a6a6a";
  s.emph = {};
  s.emph.italic = true;
  s.emph.color = "#e5c07b";
  s.strong = {};
  s.strong.bold = true;
  s.strong.color = "#9d7cd8";
  s.horizontal_rule = {};
  s.horizontal_rule.color = "#6a6a6a";
  std::string rule;
  // A fixed 42 columns, since the style is built without knowing the width. The character takes
  // several bytes, so it is appended as a string rather than repeated as a char.
  for (int i = 0; i < 42; ++i) rule += "─";
  s.horizontal_rule.format = "\n" + rule + "\n";

  s.item = {};
  s.item.prefix = "• ";
  s.item.color = "#fab283";
  s.enumeration = {};
  s.enumeration.block_prefix = ". ";
  s.enumeration.color = "#56b6c2";
  s.task = {};
  s.task.ticked = "[✓] ";
  s.task.unticked = "[ ] ";

  s.link = {};
  s.link.color = "#fab283";
  s.link.underline = true;
  s.link_text = {};
  s.link_text.color = "#56b6c2";
  s.link_text.bold = true;
  s.image = {};
  s.image.color = "#fab283";
  s.image.underline = true;
  s.image_text = {};
  s.image_text.color = "#56b6c2";
  s.image_text.format = "Image: {{.text}} →";
  s.code = {};
  s.code.color = "#7fd88f";

  // Fences that SplitMarkdownSegments cuts out are coloured by highlightCode with monokai and
  // never use this. It matters for code the renderer meets itself, such as a fence inside a block
  // quote.
  s.code_block = {};
  s.code_block.color = "#e0e0e0";
  s.code_block.background_color = "#1f2329";
  s.code_block.indent = 1;
  s.code_block.indent_token = "▌ ";
  s.code_block.margin = 1;
  // The enum value is the index into the token table. The block was cleared above, so kinds
  // without a line below keep a default style.
  auto tok = [&](TokenKind k, md::TokenStyle st) {
    s.code_block.tokens[static_cast<size_t>(k)] = st;
  };
  tok(TokenKind::Text, codeTokenStyle("#e0e0e0"));
  // Written out rather than made by codeTokenStyle, because errors have a background of their own.
  tok(TokenKind::Error, {"#e06c75", "#3c2020", false, false, false});
  tok(TokenKind::Comment, codeTokenStyle("#6a6a6a"));
  tok(TokenKind::CommentPreproc, codeTokenStyle("#fab283"));
  tok(TokenKind::Keyword, codeTokenStyle("#5c9cf5"));
  tok(TokenKind::KeywordReserved, codeTokenStyle("#9d7cd8"));
  tok(TokenKind::KeywordNamespace, codeTokenStyle("#e06c75"));
  tok(TokenKind::KeywordType, codeTokenStyle("#e5c07b"));
  tok(TokenKind::Operator, codeTokenStyle("#56b6c2"));
  tok(TokenKind::Punctuation, codeTokenStyle("#abb2bf"));
  tok(TokenKind::Name, codeTokenStyle("#e0e0e0"));
  tok(TokenKind::NameBuiltin, codeTokenStyle("#56b6c2"));
  tok(TokenKind::NameTag, codeTokenStyle("#e06c75"));
  tok(TokenKind::NameAttribute, codeTokenStyle("#e5c07b"));
  tok(TokenKind::NameClass, codeTokenStyle("#e5c07b", true, false, true));
  tok(TokenKind::NameConstant, codeTokenStyle("#fab283"));
  tok(TokenKind::NameDecorator, codeTokenStyle("#e5c07b"));
  tok(TokenKind::NameFunction, codeTokenStyle("#fab283"));
  tok(TokenKind::Number, codeTokenStyle("#9d7cd8"));
  tok(TokenKind::String, codeTokenStyle("#7fd88f"));
  tok(TokenKind::StringEscape, codeTokenStyle("#56b6c2"));
  tok(TokenKind::GenericDeleted, codeTokenStyle("#e06c75"));
  tok(TokenKind::GenericEmph, codeTokenStyle("#e0e0e0", false, true));
  tok(TokenKind::GenericInserted, codeTokenStyle("#7fd88f"));
  tok(TokenKind::GenericStrong, codeTokenStyle("#e0e0e0", true));
  tok(TokenKind::GenericSubheading, codeTokenStyle("#6a6a6a"));
  tok(TokenKind::Background, {"", "#1f2329", false, false, false});

  // Used for tables the renderer draws itself, such as those with one column; the others get their
  // borders from renderMarkdownTable.
  s.table = {};
  s.table.center_separator = "┼";
  s.table.column_separator = "│";
  s.table.row_separator = "─";
  s.definition_description = {};
  s.definition_description.block_prefix = "\n❯ ";
  s.paragraph = {};
  s.text = {};
  s.definition_list = {};
  s.definition_term = {};
  s.html_block = {};
  s.html_span = {};
  return s;
}

}  // namespace vantrel::tui
