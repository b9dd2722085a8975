/*
 * Turns the text of a unified diff into files, hunks and typed lines. The text is normalised and
 * split once into views, and an index walks them; the file and hunk parsers take that list with a
 * start index and return their result with the number of lines used, so the caller can step past
 * it. A bad hunk header fails the whole parse, while a body that disagrees with its header only
 * marks the hunk. Git rename names are held back until it is clear whether a header pair with the
 * same names follows.
 */
#include "tools/mdiff/diff.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "common/text.h"

namespace vantrel::tools::mdiff {
namespace detail {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Both lines are needed, since a lone "--- " may be prose or a deleted line whose text starts with
// "-- ".
bool isFileHeader(const std::vector<std::string_view>& lines, size_t i) {
  return startsWith(lines[i], "--- ") && i + 1 < lines.size() && startsWith(lines[i + 1], "+++ ");
}

Result<int> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too big for long long still leaves ptr at the end of its digits, so it passes this
  // test and is reported below as out of range, not as bad syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", text::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range || v > 2147483647LL) {
    return Fail(fmt::format("parsing {}: value out of range", text::Quote(s)));
  }
  return static_cast<int>(neg ? -v : v);
}

Result<Range> parseRange(std::string_view s) {
  Range r;
  size_t comma = s.find(',');
  auto start = parseInt(s.substr(0, comma));
  if (!start) return FailWrap("invalid start", start.error());
  r.start = *start;
  // A range without a comma covers one line: "7" gives start 7 and count 1.
  if (comma == std::string_view::npos) {
    r.count = 1;
    return r;
  }
  auto count = parseInt(s.substr(comma + 1));
  if (!count) return FailWrap("invalid count", count.error());
  r.count = *count;
  return r;
}

}  // namespace

// For "@@ -10,4 +12,5 @@ func main() {" the part between the marks is "-10,4 +12,5", split at its
// first blank. The closing "@@" may be absent. The "-" and "+" are side marks and come off before
// parseInt, which would take "-10" as a negative start.
Result<HunkHeader> parseHunkHeader(std::string_view line) {
  std::string_view s = line;
  if (startsWith(s, "@@")) s.remove_prefix(2);
  if (size_t end = s.find("@@"); end != std::string_view::npos) s = s.substr(0, end);
  s = text::TrimSpace(s);
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos) {
    return Fail(fmt::format("invalid hunk header format: {}", text::Quote(s)));
  }
  std::string_view old_part = s.substr(0, blank), new_part = s.substr(blank + 1);
  if (startsWith(old_part, "-")) old_part.remove_prefix(1);
  if (startsWith(new_part, "+")) new_part.remove_prefix(1);
  HunkHeader h;
  auto o = parseRange(old_part);
  if (!o) return FailWrap("invalid old range", o.error());
  auto n = parseRange(new_part);
  if (!n) return FailWrap("invalid new range", n.error());
  h.old_range = *o;
  h.new_range = *n;
  return h;
}

namespace {

// Git writes a name with unusual bytes C-quoted: "a/\346\226\207.txt". The
// decoded name, or nullopt when s is not a whole quoted string.
std::optional<std::string> unquoteC(std::string_view s) {
  if (s.size() < 2 || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // Only the end of the line, a tab or a blank may follow the closing quote; otherwise the
    // callers fall back to the raw text.
    if (c == '"')
      return i + 1 == s.size() || s[i + 1] == '\t' || s[i + 1] == ' '
                 ? std::optional<std::string>(std::move(out))
                 : std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    c = s[i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '"':
      case '\\':
        out += c;
        break;
      default: {
        // An octal escape is exactly three digits, the first at most 3 so that the value fits a
        // byte: \346 is 3 * 64 + 4 * 8 + 6 = 230, or 0xE6. The length is tested before the later
        // digits are read.
        if (c < '0' || c > '3' || i + 2 >= s.size() || s[i + 1] < '0' || s[i + 1] > '7' ||
            s[i + 2] < '0' || s[i + 2] > '7') {
          return std::nullopt;
        }
        out += static_cast<char>(((c - '0') << 6) | ((s[i + 1] - '0') << 3) | (s[i + 2] - '0'));
        i += 2;
      }
    }
  }
  return std::nullopt;
}

// A name on git's "rename from"/"rename to" lines: no a/ or b/ prefix, quoted
// like the header names when it holds unusual bytes.
std::string gitName(std::string_view s) {
  if (auto unquoted = unquoteC(s)) return std::move(*unquoted);
  return std::string(s);
}

}  // namespace

// Unquoting comes before the a/ or b/ is removed, because git puts that prefix inside the quotes.
// Only an unquoted name is cut at a tab, as a decoded one may hold a real tab. Blanks are kept,
// and "--- a/" gives an empty name.
std::string parseFileName(std::string_view line, std::string_view prefix) {
  std::string_view s = line;
  if (startsWith(s, prefix)) s.remove_prefix(prefix.size());
  std::string name;
  if (auto unquoted = unquoteC(s)) {
    name = std::move(*unquoted);
  } else {
    if (size_t tab = s.find('\t'); tab != std::string_view::npos) s = s.substr(0, tab);
    name = std::string(s);
  }
  if (prefix == "--- " && startsWith(name, "a/")) name.erase(0, 2);
  if (prefix == "+++ " && startsWith(name, "b/")) name.erase(0, 2);
  return name;
}

namespace {

// A line that reads as part of a hunk body: what follows a hunk's counted
// extent is junk unless it looks like this, in which case the counts lie.
// "-- " alone is the signature line of a mailed patch.
bool bodyLike(const std::vector<std::string_view>& lines, size_t i) {
  std::string_view l = lines[i];
  if (l.empty() || isFileHeader(lines, i) || l == "-- ") return false;
  return l[0] == ' ' || l[0] == '+' || l[0] == '-';
}

// Returns the hunk and the number of lines it consumed, header included.
// `dropped` is how many empty lines were cut from the end of the text: a
// hunk that runs out of text takes them back (as empty lines) before it
// counts as cut short, since a last empty context line often loses its blank.
Result<std::pair<Hunk, size_t>> parseHunk(const std::vector<std::string_view>& lines, size_t index,
                                          size_t dropped) {
  auto header = parseHunkHeader(lines[index]);
  if (!header) {
    return FailWrap(fmt::format("invalid hunk header at line {}", index + 1), header.error());
  }
  Hunk h;
  h.OldStart = header->old_range.start;
  h.OldLines = header->old_range.count;
  h.NewStart = header->new_range.start;
  h.NewLines = header->new_range.count;
  int old_left = h.OldLines, new_left = h.NewLines;
  // Callers make sure that at least one count is above zero, since the last branch charges the new
  // side without a test.
  auto emptyLine = [&] {
    if (old_left > 0 && new_left > 0) {
      h.Lines.push_back({OpContext, ""});
      --old_left;
      --new_left;
    } else if (old_left > 0) {
      h.Lines.push_back({OpDelete, ""});
      --old_left;
    } else {
      h.Lines.push_back({OpAdd, ""});
      --new_left;
    }
  };
  size_t i = index + 1;
  for (; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // Tested first, so that lines after the counted extent stay unread whatever they look like.
    // One count can drop below zero while the other still has room; `past` picks that up later.
    if (old_left <= 0 && new_left <= 0) break;
    // Has to come before the switch, which would take "--- y" as the deletion of "-- y".
    if (isFileHeader(lines, i)) break;
    if (startsWith(l, "@@")) break;
    if (l.empty()) {
      emptyLine();
      continue;
    }
    switch (l[0]) {
      case ' ':
        h.Lines.push_back({OpContext, std::string(l.substr(1))});
        --old_left;
        --new_left;
        continue;
      case '+':
        h.Lines.push_back({OpAdd, std::string(l.substr(1))});
        --new_left;
        continue;
      case '-':
        h.Lines.push_back({OpDelete, std::string(l.substr(1))});
        --old_left;
        continue;
      case '\\':
        continue;
      default:
        break;
    }
    // The break in default leaves only the switch. An unmarked line becomes context, with its
    // whole text, only while both sides have room; otherwise it ends the hunk.
    if (old_left <= 0 || new_left <= 0) break;
    h.Lines.push_back({OpContext, std::string(l)});
    --old_left;
    --new_left;
  }
  // Only a hunk that ran to the end of the text may take empty lines back. They are no longer in
  // `lines`, so `consumed` leaves them out.
  if (i == lines.size()) {
    for (; dropped > 0 && (old_left > 0 || new_left > 0); --dropped) emptyLine();
  }
  const size_t consumed = i - index;

  // Tally what the body really holds, lines past the counts included.
  int body_old = h.OldLines - old_left, body_new = h.NewLines - new_left;
  bool past = old_left < 0 || new_left < 0;
  for (size_t j = i; j < lines.size() && !startsWith(lines[j], "@@"); ++j) {
    if (startsWith(lines[j], "\\")) continue;
    if (!bodyLike(lines, j)) break;
    past = true;
    const char c = lines[j][0];
    if (c != '+') ++body_old;
    if (c != '-') ++body_new;
  }
  std::string_view shown = lines[index];
  if (size_t end = shown.find("@@", 2); end != std::string_view::npos) {
    shown = shown.substr(0, end + 2);
  }
  if (h.Lines.empty() && (h.OldLines > 0 || h.NewLines > 0)) {
    h.Malformed = fmt::format("header {} counts {} old and {} new lines but the body is missing",
                              text::Quote(shown), h.OldLines, h.NewLines);
  } else if (past || old_left > 0 || new_left > 0) {
    h.Malformed =
        fmt::format("header {} counts {} old and {} new lines but the body has {} and {}{}",
                    text::Quote(shown), h.OldLines, h.NewLines, body_old, body_new,
                    past ? " (it runs past the counts)" : " (it is cut short)");
  }
  return std::pair<Hunk, size_t>{std::move(h), consumed};
}

// lines[index] must open a header pair, which the caller has checked. The returned count is at
// least 2, so the caller's loop moves on. Lines outside a hunk are stepped over, including those
// parseHunk left behind after the counts.
Result<std::pair<FileDiff, size_t>> parseOneFileDiff(const std::vector<std::string_view>& lines,
                                                     size_t index, size_t dropped) {
  if (index + 1 >= lines.size()) return Fail("unexpected end of input");
  FileDiff fd;
  fd.OldName = parseFileName(lines[index], "--- ");
  fd.NewName = parseFileName(lines[index + 1], "+++ ");
  size_t i = index + 2;
  while (i < lines.size()) {
    // A git header starts the next file, even one without "---"/"+++" lines
    // (a pure rename).
    if (isFileHeader(lines, i) || startsWith(lines[i], "diff --git ")) break;
    if (lines[i].size() >= 2 && startsWith(lines[i], "@@")) {
      ASSIGN_OR_RETURN(auto hunk, parseHunk(lines, i, dropped));
      fd.Hunks.push_back(std::move(hunk.first));
      i += hunk.second;
      continue;
    }
    ++i;
  }
  return std::pair<FileDiff, size_t>{std::move(fd), i - index};
}

}  // namespace
}  // namespace detail

Result<MultiFileDiff> ParseMultiFileDiff(std::string_view input) {
  MultiFileDiff out;
  if (text::TrimSpace(input).empty()) return out;
  // Pairs go first: turning each CR by itself would make an extra empty line out of every CRLF,
  // and a hunk would count it.
  std::string normalized = text::ReplaceAll(input, "\r\n", "\n");
  for (char& c : normalized) {
    if (c == '\r') c = '\n';
  }
  std::vector<std::string_view> lines;
  // The views point into `normalized`, which must not change from here on.
  std::string_view rest(normalized);
  while (true) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // A text ending in "x\n\n\n" splits into "x" and three empty pieces. The last piece is only what
  // follows the final line end, so two real empty lines are left to give back.
  size_t dropped = 0;
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
    ++dropped;
  }
  if (dropped > 0 && normalized.back() == '\n') --dropped;  // the last line's own end

  // A git rename names its files on "rename from"/"rename to" lines; without
  // "---"/"+++" lines after them it is a rename with no change.
  std::optional<std::string> from, to;
  // Clears both names even when only one was seen, so that half a pair cannot join up with a later
  // section.
  auto flushRename = [&] {
    if (from && to) out.Files.push_back(FileDiff{*from, *to, {}, true});
    from.reset();
    to.reset();
  };
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view l = lines[i];
    if (detail::isFileHeader(lines, i)) {
      auto fd = detail::parseOneFileDiff(lines, i, dropped);
      if (!fd) return FailWrap(fmt::format("parse error at line {}", i + 1), fd.error());
      // Neither side has a/ or b/ here, so the names compare directly. On a match the pair is
      // spent and flushRename adds nothing; otherwise the pending rename goes out first, which
      // keeps the files in text order.
      if (from && to && fd->first.OldName == *from && fd->first.NewName == *to) {
        fd->first.Rename = true;
        from.reset();
        to.reset();
      }
      flushRename();
      out.Files.push_back(std::move(fd->first));
      i += fd->second;
      continue;
    }
    if (detail::startsWith(l, "diff --git ")) {
      flushRename();
    } else if (detail::startsWith(l, "rename from ")) {
      from = detail::gitName(l.substr(12));
    } else if (detail::startsWith(l, "rename to ")) {
      to = detail::gitName(l.substr(10));
    }
    ++i;
  }
  flushRename();
  return out;
}

}  // namespace vantrel::tools::mdiff
