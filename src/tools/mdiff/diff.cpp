#include "tools/mdiff/diff.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "common/text.h"

namespace vantrel::tools::mdiff {
namespace detail {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

}  // namespace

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

// Returns the hunk and the number of lines it consumed, header included.
Result<std::pair<Hunk, size_t>> parseHunk(const std::vector<std::string_view>& lines,
                                          size_t index) {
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
  size_t i = index + 1;
  for (; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (old_left <= 0 && new_left <= 0) break;
    if (isFileHeader(lines, i)) break;
    if (startsWith(l, "@@")) break;
    if (l.empty()) {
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
    if (old_left <= 0 || new_left <= 0) break;
    h.Lines.push_back({OpContext, std::string(l)});
    --old_left;
    --new_left;
  }
  return std::pair<Hunk, size_t>{std::move(h), i - index};
}

Result<std::pair<FileDiff, size_t>> parseOneFileDiff(const std::vector<std::string_view>& lines,
                                                     size_t index) {
  if (index + 1 >= lines.size()) return Fail("unexpected end of input");
  FileDiff fd;
  fd.OldName = parseFileName(lines[index], "--- ");
  fd.NewName = parseFileName(lines[index + 1], "+++ ");
  size_t i = index + 2;
  while (i < lines.size()) {
    if (isFileHeader(lines, i)) break;
    if (lines[i].size() >= 2 && startsWith(lines[i], "@@")) {
      ASSIGN_OR_RETURN(auto hunk, parseHunk(lines, i));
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
  std::string normalized = text::ReplaceAll(input, "\r\n", "\n");
  for (char& c : normalized) {
    if (c == '\r') c = '\n';
  }
  std::vector<std::string_view> lines;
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
  while (!lines.empty() && lines.back().empty()) lines.pop_back();

  size_t i = 0;
  while (i < lines.size()) {
    if (detail::isFileHeader(lines, i)) {
      auto fd = detail::parseOneFileDiff(lines, i);
      if (!fd) return FailWrap(fmt::format("parse error at line {}", i + 1), fd.error());
      out.Files.push_back(std::move(fd->first));
      i += fd->second;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace vantrel::tools::mdiff
