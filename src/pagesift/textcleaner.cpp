// The text cleaner: printable characters only, one kind of line end, trimmed
// lines, collapsed blanks and a bound on runs of empty lines.
#include <utf8proc.h>

#include "pagesift/internal.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  // The categories not listed are dropped: controls, format characters such as the zero-width
  // joiner, private use and unassigned code points, and the separators. A no-break space is
  // therefore removed, not turned into a blank.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string stripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0) {
      // An invalid byte becomes U+FFFD, which is printable.
      out += "\xEF\xBF\xBD";
      // Going on by a single byte lets decoding pick up at the next valid character. A three-byte
      // character cut off after two bytes yields two replacement characters, one for each byte.
      ++p;
      --left;
      continue;
    }
    // Line ends and tabs are control characters and would fail printable, but Clean still needs
    // them to split lines and collapse blanks.
    if (cp == '\n' || cp == '\r' || cp == '\t' || printable(cp)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return out;
}

// A lone tab becomes a blank too, and a mixed run such as "a \t b" gives "a b".
std::string collapseBlanks(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool inRun = false;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

}  // namespace

std::string TextCleaner::Clean(std::string_view input) const {
  if (input.empty()) return "";
  std::string text = StripControlChars ? stripControl(input) : std::string(input);
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      // A CRLF pair counts as one line end and a lone CR as another, so "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> kept;
  int empties = 0;
  for (auto& raw : detail::splitLines(unified)) {
    // Trimming comes before the test for emptiness, so a line of blanks counts as empty. With
    // TrimLines off such a line is kept as text and starts the count of empty lines afresh.
    std::string line = TrimLines ? std::string(detail::trimSpace(raw)) : std::move(raw);
    if (CollapseSpaces && !line.empty()) line = collapseBlanks(line);
    if (!line.empty()) {
      kept.push_back(std::move(line));
      empties = 0;
      continue;
    }
    ++empties;
    // -1 keeps all empty lines, 0 keeps none, and a positive number keeps that many from the start
    // of each run: with 1, "a\n\n\nb" becomes "a\n\nb".
    if (MaxEmptyLines == -1 || (MaxEmptyLines > 0 && empties <= MaxEmptyLines)) kept.emplace_back();
  }
  // Empty lines at either end go whatever MaxEmptyLines says, and the result carries no final line
  // feed.
  size_t b = 0, e = kept.size();
  while (b < e && kept[b].empty()) ++b;
  while (e > b && kept[e - 1].empty()) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    if (i > b) out += '\n';
    out += kept[i];
  }
  return out;
}

TextCleaner DefaultTextCleaner() { return TextCleaner{}; }

std::string CleanText(std::string_view text) { return DefaultTextCleaner().Clean(text); }

}  // namespace vantrel::pagesift
