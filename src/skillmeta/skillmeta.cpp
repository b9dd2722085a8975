/*
 * Turns the markdown text of a skill into a metadata record plus its body. Parse evens out the
 * line endings, cuts off the front matter and reads its keys, first as YAML and, if that fails,
 * line by line. A missing name comes from the caller's fallback, and a missing description from
 * the body or, failing that, from the name. ReadDir loads the file and hands its text to Parse.
 * Many helpers return views into their argument, so that string has to outlive the result.
 */
#include "skillmeta/skillmeta.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/text.h"

namespace vantrel::skillmeta {

namespace {

namespace stdfs = std::filesystem;

// --- Unicode white space (descriptions are often written in CJK text, where
// ideographic and no-break spaces turn up) ---------------------------------

// The code point at s[i] and its length in bytes; an invalid byte reads as
// itself with length 1, so it never counts as space.
char32_t runeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    // The bounds check comes first, so a sequence cut off at the end of the string is not read
    // past its end.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | bits(1);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    // For the ideographic space, bytes E3 80 80, this gives 3 << 12 with both low parts zero,
    // which is 0x3000.
    return (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  // A stray or incomplete byte moves the scan on by one and yields U+FFFD, which isUnicodeSpace
  // rejects, so trimming keeps it as text.
  len = 1;
  return 0xFFFD;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of fixed-width spaces. The zero-width space U+200B lies just outside and
      // counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // A begin equal to s.size() means no text seen yet. The scan runs forward over the whole string
  // because runeAt decodes forward. An ideographic space followed by "ab " gives begin 3 and end
  // 5, so "ab" is returned.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!isUnicodeSpace(runeAt(s, i, len))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
  }
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

std::string_view trimRight(std::string_view s) {
  // Stays 0 when the input is empty or all space, which makes the result empty.
  size_t end = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!isUnicodeSpace(runeAt(s, i, len))) end = i + len;
  }
  return s.substr(0, end);
}

std::string collapseWhitespace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (isUnicodeSpace(runeAt(s, i, len))) {
      // A gap counts only after some text, which drops leading space. It is written out only
      // before the next character, which drops trailing space, so "  a \n b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(s.substr(i, len));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ToLower(a) == text::ToLower(b);
}

std::string_view trimQuotes(std::string_view s) {
  // Strips whole runs of either quote character from both ends without pairing them, so '"a"'
  // becomes a, while the apostrophe inside "it's" stays. A value made only of quotes becomes
  // empty.
  size_t b = s.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of("\"'");
  return s.substr(b, e - b + 1);
}

bool indented(std::string_view line) {
  // Only an ASCII space or tab counts, unlike in trim, so a line starting with an ideographic
  // space is treated as not indented.
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// --- Front matter ----------------------------------------------------------

struct Split {
  std::string front, body;
  // True only when both the opening and the closing line were found. Otherwise front stays empty
  // and the text goes to body.
  bool found = false;
};

Split splitFrontMatter(const std::string& text) {
  std::vector<std::string> lines = text::Split(text, "\n");
  size_t open = 0;
  while (open < lines.size() && trim(lines[open]).empty()) ++open;
  Split out;
  // Blank lines before the opening marker are tolerated, but any other text there means the whole
  // input is body.
  if (open == lines.size() || trim(lines[open]) != "---") {
    out.body = text;
    return out;
  }
  // Takes the half-open range [from, to). For the lines "---", "name: a", "---", "hi" the marker
  // is found at i = 2, so front is join(1, 2), "name: a", and body is join(3, 4), "hi".
  auto join = [&](size_t from, size_t to) {
    std::vector<std::string> part(lines.begin() + static_cast<long>(from),
                                  lines.begin() + static_cast<long>(to));
    return text::Join(part, "\n");
  };
  for (size_t i = open + 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t != "---" && t != "...") continue;
    out.front = join(open + 1, i);
    out.body = join(i + 1, lines.size());
    out.found = true;
    return out;
  }
  // Opened but never closed: no front matter, and the opening line is dropped.
  out.body = join(open + 1, lines.size());
  return out;
}

struct Keys {
  std::string name, description, version, context, agent, model, metadata_version;
};

// A scalar (or nothing) as text; a list or a map is a decoding failure.
bool scalarText(const YAML::Node& n, std::string& out) {
  // A missing or null value succeeds and leaves out untouched, so the field keeps its empty
  // default.
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  // Takes the scalar's text without converting it to a number, so a version written 1.10 does not
  // turn into 1.1.
  out = n.Scalar();
  return true;
}

// An empty optional sends parseMeta to the line scan, whereas an empty Keys means the YAML was
// valid but held nothing.
std::optional<Keys> decodeYAML(const std::string& front) {
  try {
    YAML::Node root = YAML::Load(front);
    Keys k;
    if (!root || root.IsNull()) return k;
    // Plain prose is valid YAML too, but loads as a scalar rather than a map.
    if (!root.IsMap()) return std::nullopt;
    const std::array<std::pair<const char*, std::string*>, 6> fields = {{
        {"name", &k.name},
        {"description", &k.description},
        {"version", &k.version},
        {"context", &k.context},
        {"agent", &k.agent},
        {"model", &k.model},
    }};
    for (const auto& [key, dst] : fields) {
      // One field of the wrong shape rejects the whole result, so values from YAML and from the
      // line scan are never mixed.
      if (!scalarText(root[key], *dst)) return std::nullopt;
    }
    YAML::Node meta = root["metadata"];
    if (meta && !meta.IsNull()) {
      if (!meta.IsMap()) return std::nullopt;
      if (!scalarText(meta["version"], k.metadata_version)) return std::nullopt;
    }
    return k;
  } catch (const std::exception&) {
    // yaml-cpp reports syntax errors by throwing. They end here and become the signal for the
    // fallback.
    return std::nullopt;
  }
}

bool isBlockMarker(std::string_view v) {
  // The match is exact, so a header with an indentation digit, such as |2, is returned as an
  // ordinary value.
  return v == "|" || v == ">" || v == "|-" || v == ">-" || v == "|+" || v == ">+";
}

// One "key: value" line of a front matter that is not valid YAML. Indentation
// is not looked at, and block scalars are folded into one line.
std::string fieldValue(const std::vector<std::string>& lines, std::string_view key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    size_t colon = t.find(':');
    // The first matching line wins. Only the first colon separates, so "description: Use when: x"
    // yields "Use when: x".
    if (colon == std::string_view::npos || !equalFold(trim(t.substr(0, colon)), key)) continue;
    std::string_view value = trim(t.substr(colon + 1));
    if (!isBlockMarker(value)) return std::string(trimQuotes(value));
    std::vector<std::string> pieces;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view piece = trim(lines[j]);
      if (piece.empty()) {
        // A blank line does not end the block. Its empty piece only adds space to the join, which
        // collapseWhitespace removes again.
        pieces.emplace_back();
      } else if (indented(lines[j])) {
        pieces.emplace_back(piece);
      } else {
        break;
      }
    }
    return collapseWhitespace(text::Join(pieces, " "));
  }
  return {};
}

// Makes one pass in which each unindented line switches inside on or off, so an indented key
// counts only under its parent. Blank lines leave that state alone.
std::string nestedFieldValue(const std::vector<std::string>& lines, std::string_view parent,
                             std::string_view key) {
  bool inside = false;
  for (const auto& line : lines) {
    if (trim(line).empty()) continue;
    if (!indented(line)) {
      std::string_view t = trim(line);
      if (t.ends_with(':')) t.remove_suffix(1);
      inside = equalFold(t, parent);
      continue;
    }
    if (!inside) continue;
    std::string_view t = trim(line);
    size_t colon = t.find(':');
    if (colon == std::string_view::npos || !equalFold(trim(t.substr(0, colon)), key)) continue;
    return std::string(trimQuotes(trim(t.substr(colon + 1))));
  }
  return {};
}

Keys parseMeta(const std::string& front) {
  std::string_view trimmed = trim(front);
  if (trimmed.empty()) return {};
  // The description is missing from the list trimmed below because Parse collapses its white space
  // anyway.
  if (auto k = decodeYAML(std::string(trimmed))) {
    for (std::string* f :
         {&k->name, &k->version, &k->context, &k->agent, &k->model, &k->metadata_version}) {
      *f = std::string(trim(*f));
    }
    return *k;
  }
  // Commonly an unquoted value holding ": ".
  std::vector<std::string> lines = text::Split(trimmed, "\n");
  Keys k;
  k.name = fieldValue(lines, "name");
  k.description = fieldValue(lines, "description");
  k.version = fieldValue(lines, "version");
  k.context = fieldValue(lines, "context");
  k.agent = fieldValue(lines, "agent");
  k.model = fieldValue(lines, "model");
  k.metadata_version = nestedFieldValue(lines, "metadata", "version");
  return k;
}

// --- Description from the body -----------------------------------------------

std::string cleanMarkdown(std::string s) {
  s = text::ReplaceAll(s, "**", "");
  s = text::ReplaceAll(s, "__", "");
  s = text::ReplaceAll(s, "`", "");
  // Each round replaces one link by its label and so removes a bracket, which guarantees an end.
  // In "see [docs](u) now" open is 4, mid 9 and close 12, giving "see docs now". The loop stops as
  // soon as a part of the pattern is not found.
  for (;;) {
    size_t open = s.find('[');
    if (open == std::string::npos) break;
    size_t mid = s.find("](", open + 1);
    if (mid == std::string::npos) break;
    size_t close = s.find(')', mid + 2);
    if (close == std::string::npos) break;
    s = s.substr(0, open) + s.substr(open + 1, mid - open - 1) + s.substr(close + 1);
  }
  return s;
}

// Counted in code points, not bytes. The three dots come on top, so a shortened text can reach
// 203.
constexpr size_t kDerivedMaxRunes = 200;

std::string truncateDerived(std::string_view s) {
  std::string c = collapseWhitespace(s);
  if (text::RuneCount(c) <= kDerivedMaxRunes) return c;
  // The cut falls on a code point boundary, so no multi-byte character is split. The view points
  // into c, which lives until the return copies it.
  std::string_view head(c.data(), text::RunePrefixBytes(c, kDerivedMaxRunes));
  // Trimming first avoids a space before the dots when the cut lands just after a word.
  return std::string(trimRight(head)) + "...";
}

// Uses the first heading that has text, or else up to three lines of the first paragraph. It
// returns an empty string if the body offers neither, and Parse then falls back to the name.
std::string deriveDescription(const std::string& body) {
  bool fenced = false;
  std::vector<std::string> collected;
  for (const auto& raw : text::Split(body, "\n")) {
    std::string_view line = trim(raw);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      // Either marker flips the state, and the lines in between are skipped, so a "#" comment in
      // sample code is not taken for a heading.
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (line.empty() || line == "---" || line.starts_with("<!--")) {
      // These lines end a paragraph that has begun, but are skipped while nothing has been
      // collected.
      if (!collected.empty()) break;
      continue;
    }
    if (line.front() == '#') {
      size_t text_at = line.find_first_not_of('#');
      std::string_view heading =
          text_at == std::string_view::npos ? std::string_view{} : trim(line.substr(text_at));
      if (!heading.empty()) return truncateDerived(cleanMarkdown(std::string(heading)));
      continue;
    }
    if (line.starts_with("[![") || line.starts_with("![")) continue;
    // Removes list and quote markers, so "- > Use it" becomes "Use it". A line of markers alone,
    // such as "***", is dropped. Bold text loses its opening stars here and its closing ones in
    // cleanMarkdown.
    size_t start = line.find_first_not_of("-*+> ");
    if (start == std::string_view::npos) continue;
    collected.emplace_back(line.substr(start));
    if (collected.size() == 3) break;
  }
  if (collected.empty()) return {};
  return truncateDerived(cleanMarkdown(text::Join(collected, " ")));
}

}  // namespace

SkillMeta Parse(std::string content, const std::string& fallback_name) {
  // The byte order mark has to go first: trim does not treat it as space, so the opening "---"
  // would not be recognised.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  // CRLF is replaced before a lone CR. The other way round, each CRLF would become two newlines
  // and add blank lines.
  content = text::ReplaceAll(text::ReplaceAll(content, "\r\n", "\n"), "\r", "\n");

  Split split = splitFrontMatter(content);
  Keys keys = split.found ? parseMeta(split.front) : Keys{};

  SkillMeta m;
  m.Name = std::string(trim(keys.name));
  // The name is settled before the description, whose last resort is built from it.
  if (m.Name.empty()) m.Name = std::string(trim(fallback_name));
  m.Description = collapseWhitespace(keys.description);
  if (m.Description.empty()) m.Description = deriveDescription(split.body);
  if (m.Description.empty()) m.Description = "技能：" + m.Name;
  m.Version = std::move(keys.version);
  m.Context = std::move(keys.context);
  m.Agent = std::move(keys.agent);
  m.Model = std::move(keys.model);
  // Kept apart from Version, so a caller can tell a version under metadata from a top-level one.
  m.MetadataVersion = std::move(keys.metadata_version);
  m.Body = std::string(trim(split.body));
  m.HasFrontMatter = split.found;
  return m;
}

Result<SkillMeta> ReadDir(const std::string& dir, const std::string& fallback_name) {
  auto data = fs::ReadFile(stdfs::path(dir) / "SKILL.md");
  // The lower-case name is tried only when the first file does not exist. Any other error, such as
  // a failed read, is returned as it is instead of being hidden by the second attempt.
  if (!data && data.error().Is(kNotFound)) data = fs::ReadFile(stdfs::path(dir) / "skill.md");
  if (!data) return tl::unexpected<Error>(std::move(data).error());
  // Parse has no failure result, so once the file is read, malformed front matter still yields a
  // record.
  return Parse(std::move(*data), fallback_name);
}

}  // namespace vantrel::skillmeta
