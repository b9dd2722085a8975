/*
 * Turns a growing answer into a view that is redrawn in place. StreamBuf collects the chunks and,
 * when a redraw is due, folds the code blocks and hands the text to LiveResponseStatus, which
 * renders it, cuts it to the screen and writes it over the previous view. That works only while
 * last_lines_ matches the rows on screen and the cursor rests just below them, so other output has
 * to wait until Finish has erased the view. The row and column helpers must therefore count the
 * way the terminal wraps.
 */
#include "tui/preview.h"

#include <unistd.h>

#include <cerrno>

#include "fmt/format.h"
#include "platform/term/color.h"
#include "platform/term/term.h"
#include "tui/markdown.h"

namespace vantrel::tui {

namespace term = platform::term;

namespace {

constexpr auto kRenderInterval = std::chrono::milliseconds(100);

// A write may take only part of the bytes, so the rest is tried again, as is a call interrupted by
// a signal. Any other error drops the remaining text without telling the caller.
void writeStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Fills each member on its own, so a caller can replace just some of them. Afterwards all six can
// be called without a check for empty.
PreviewOutput WithStdoutDefaults(PreviewOutput o) {
  if (!o.direct) o.direct = writeStdout;
  if (!o.colored) o.colored = [](std::string_view s) { term::StdoutColorWriter().Write(s); };
  if (!o.is_terminal) o.is_terminal = [] { return term::IsTerminal(STDOUT_FILENO); };
  if (!o.width) o.width = TermWidth;
  if (!o.height) o.height = [] { return term::Height(STDOUT_FILENO); };
  if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
  return o;
}

namespace {

// The result points into s and is valid only as long as the text behind it.
std::string_view trimSpaces(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool beginsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The fence a line opens ("```" or "~~~"), or empty.
std::string_view openingFence(std::string_view line) {
  // Leading spaces are ignored, so an indented fence counts. The returned view points to a
  // literal, not into the line, which lets the caller keep it while reading on.
  std::string_view t = trimSpaces(line);
  if (t.size() <= 2) return {};
  if (beginsWith(t, "```")) return "```";
  if (beginsWith(t, "~~~")) return "~~~";
  return {};
}

bool isClosingFenceLine(std::string_view line, std::string_view fence) {
  return !fence.empty() && beginsWith(trimSpaces(line), fence);
}

// At width 80, 80 columns give 79 / 80 + 1 = 1 row and 81 give 2. A piece without visible columns
// still takes a row. The width must not be 0.
int rowsOf(std::string_view piece, int width) {
  int w = term::StringWidth(piece);
  return w > 0 ? (w - 1) / width + 1 : 1;
}

// The first `cols` columns of a styled line, its escapes kept.
std::string cutColumns(std::string_view line, int cols) {
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < line.size()) {
    // Escapes are copied whole and take no columns.
    if (size_t e = term::EscapeLength(line, i); e > 0) {
      out.append(line.substr(i, e));
      i += e;
      continue;
    }
    size_t n = 1;
    while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
    int w = term::DisplayWidth(line.substr(i, n));
    // A wide character that would cross the limit is left out, so the result can be one column
    // short.
    if (used + w > cols) break;
    out.append(line.substr(i, n));
    used += w;
    i += n;
  }
  // The cut may lose the sequence that ends a style, so the style is reset here.
  return out + "\x1b[0m";
}

// The last rows of a view that fit in `rows` screen rows.
}  // namespace

std::string LastScreenRows(const std::string& view, int width, int rows) {
  // The same limit as in RenderedScreenLines; the two must agree, or a cut view would be counted
  // wrongly.
  if (width < 20) width = 80;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < view.size()) {
    size_t nl = view.find('\n', start);
    if (nl == std::string::npos) nl = view.size();
    lines.push_back(std::string_view(view).substr(start, nl - start));
    start = nl + 1;
  }
  int used = 0;
  size_t first = lines.size();
  // Takes whole lines from the end upwards until the next one no longer fits.
  while (first > 0) {
    int r = rowsOf(lines[first - 1], width);
    if (used + r > rows) break;
    used += r;
    --first;
  }
  std::string out;
  if (first == lines.size() && !lines.empty()) {
    // One line taller than the screen: its beginning.
    return cutColumns(lines.back(), rows * width) + "\n";
  }
  for (size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  return out;
}

std::string EraseRows(int rows) {
  if (rows <= 0) return "";
  // Erase-below from the screen's top-left corner makes some terminals
  // (tmux's scroll-on-clear) push the whole screen into the scrollback, a
  // copy of the preview for every redraw; so the first row is erased on its
  // own and the rest from the row below it.
  std::string out = fmt::format("\x1b[{}F\x1b[K", rows);
  // Moves down a row, erases from there on and moves back up, so the cursor ends on the first
  // erased row, where the next view begins.
  if (rows > 1) out += "\x1b[1E\x1b[J\x1b[1F";
  return out;
}

LiveResponseStatus::LiveResponseStatus(PreviewOutput out)
    : out_(WithStdoutDefaults(std::move(out))) {}

void LiveResponseStatus::Ensure() {
  if (checked_) return;
  checked_ = true;
  enabled_ = out_.is_terminal();
}

void LiveResponseStatus::Update(std::string_view text) {
  Ensure();
  if (!enabled_) return;
  std::string view = RenderMarkdownWithWidth(text, out_.width() - 4);
  // The closing line break puts the cursor at the start of the row below the view, the place
  // EraseRows counts from.
  if (view.empty() || view.back() != '\n') view += '\n';
  int width = out_.width();
  int height = out_.height();
  // One row is kept for the cursor: a screen of 10 rows shows at most 9. A height of 0 or 1 cuts
  // nothing.
  if (height > 1 && RenderedScreenLines(view, width) > height - 1)
    view = LastScreenRows(view, width, height - 1);
  if (view == last_view_) return;
  // Erasing and drawing go out in one call, so no empty area is left standing between two writes.
  std::string out;
  out += EraseRows(last_lines_);
  out += view;
  out_.direct(out);
  active_ = true;
  last_view_ = std::move(view);
  // Counted from last_view_ because view has been moved from, and with the width that was used for
  // the cut.
  last_lines_ = RenderedScreenLines(last_view_, width);
}

void LiveResponseStatus::Finish() {
  if (!active_) return;
  if (last_lines_ > 0) out_.direct(EraseRows(last_lines_));
  // With the count at 0 and the view forgotten, the next Update erases nothing and draws even the
  // same text again.
  active_ = false;
  last_lines_ = 0;
  last_view_.clear();
}

StreamBuf::StreamBuf(PreviewOutput out) : status_(std::move(out)) {}

void StreamBuf::AddChunk(std::string_view text) {
  buf_.append(text);
  auto now = status_.output().now();
  // The first chunk is drawn at once. A chunk that comes too early stays in buf_ and appears with
  // the next redraw or with Flush.
  if (!rendered_ || now - last_render_ >= kRenderInterval) {
    status_.Update(StreamPreviewMarkdown(buf_));
    rendered_ = true;
    // The clock is read again after drawing, so the time a slow render takes does not count
    // towards the interval.
    last_render_ = status_.output().now();
  }
}

void StreamBuf::Flush() {
  if (!buf_.empty()) {
    // The preview must go first, so that the answer starts on the row where the preview began.
    status_.Finish();
    // Renders the raw text, not the folded one, so code blocks are printed in full.
    std::string rendered = RenderMarkdown(buf_);
    if (!rendered.empty()) {
      status_.output().colored(rendered);
      status_.output().direct("\n");
    }
  }
  Reset();
}

void StreamBuf::Discard() {
  status_.Finish();
  Reset();
}

// Leaves status_ alone: a view still on screen stays known, and the next Update erases it.
void StreamBuf::Reset() {
  buf_.clear();
  agent.clear();
  path.clear();
  rendered_ = false;
  last_render_ = {};
}

std::string StreamPreviewMarkdown(std::string_view text) {
  if (trimSpaces(text).empty()) return "";
  return FoldCodeBlocksForStream(text);
}

std::string FoldCodeBlocksForStream(std::string_view text) {
  std::string out;
  std::string block;
  std::string_view fence;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The line keeps its break, so text outside the blocks is copied unchanged.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (fence.empty()) {
      std::string_view f = openingFence(line);
      if (f.empty()) {
        out.append(line);
      } else {
        fence = f;
        block.assign(line);
      }
      continue;
    }
    block.append(line);
    if (isClosingFenceLine(line, fence)) {
      out += ResponseStatusView(CodeProgressContent(block), TermWidth());
      block.clear();
      fence = {};
    }
  }
  // A block still open at the end of the text is folded too, so its line grows while the code
  // streams in.
  if (!fence.empty()) out += ResponseStatusView(CodeProgressContent(block), TermWidth());
  return out;
}

std::string CodeProgressContent(std::string_view block) {
  if (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = block.find('\n', start);
    // There is at least one entry, even for an empty block, so lines[0] below is valid.
    lines.push_back(block.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t first = 0, last = lines.size();
  if (!openingFence(lines[0]).empty()) first = 1;
  // The check against first keeps a block that is only its opening fence from losing that line
  // twice.
  if (last > first && beginsWith(trimSpaces(lines[last - 1]), "```")) --last;
  if (last > first && beginsWith(trimSpaces(lines[last - 1]), "~~~")) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ResponseStatusView(std::string_view code, int width) {
  while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
  // Counts characters by skipping the continuation bytes of UTF-8; line breaks count as well, so
  // "a\nb\nc" has 5 characters on 3 lines.
  int chars = 0;
  for (unsigned char c : code)
    if ((c & 0xC0) != 0x80) ++chars;
  int lines = code.empty() ? 0 : static_cast<int>(std::count(code.begin(), code.end(), '\n')) + 1;
  std::string text = fmt::format("> **代码生成中** · {} 字 · {} 行", chars, lines);
  return TruncateVisible(text, width < 40 ? 79 : width - 1) + "\n";
}

std::string TruncateVisible(std::string_view text, int w) {
  if (w <= 0) return "";
  if (term::DisplayWidth(text) <= w) return std::string(text);
  // Gives three columns even when w is 1 or 2.
  if (w <= 3) return "...";
  std::string out;
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    int cw = term::DisplayWidth(text.substr(i, n));
    // Three columns are kept for the dots: at w = 6 "中文字符" has 3 left, room for one wide
    // character, and the result is 5 columns wide.
    if (used + cw > w - 3) break;
    out.append(text.substr(i, n));
    used += cw;
    i += n;
  }
  return out + "...";
}

int RenderedScreenLines(std::string_view text, int width) {
  if (text.empty()) return 0;
  if (width < 20) width = 80;
  int rows = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    // After a final line break start equals the size, and no row is added: "a\n" is 1 row, "a\nb"
    // is 2.
    if (nl == std::string_view::npos) {
      if (start < text.size()) rows += rowsOf(text.substr(start), width);
      break;
    }
    rows += rowsOf(text.substr(start, nl - start), width);
    start = nl + 1;
  }
  return rows;
}

}  // namespace vantrel::tui
