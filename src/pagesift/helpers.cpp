// Page and line selection, the two result shapes and whole-file reading.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "pagesift/internal.h"

namespace vantrel::pagesift::detail {

// Checks the size twice. The status check turns away a file already past the bound before a byte
// is read; the loop then counts what really arrives, since st_size is only a snapshot.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(kFailedToOpen, std::strerror(errno));
  // Declared after the check on open, so it never holds -1, and closes the descriptor on every
  // later return.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(kFailedToRead, std::strerror(errno));
  if (st.st_size > kMaxFileBytes) return Fail(kTooLarge, "file past the size bound");
  std::string out;
  // Only saves reallocations: the loop below runs until read gives 0, whatever size the status
  // named.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so repeating it loses and doubles no
      // bytes.
      if (errno == EINTR) continue;
      return Fail(kFailedToRead, std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read: the bound holds for what is read.
    if (static_cast<int64_t>(out.size()) + n > kMaxFileBytes) {
      return Fail(kTooLarge, "file past the size bound");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string formatModified(int64_t seconds, int64_t nanos) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string frac;
  if (nanos > 0) {
    // nanos 120000000 gives ".120000000" and then ".12". With nanos above 0 some digit is not '0',
    // so the stripping stops before the dot.
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so that hours and minutes come from a positive number: -12600 gives
  // '-', 3 and 30, printed as "-0330".
  if (off < 0) off = -off;
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     frac, sign, off / 3600, (off % 3600) / 60, zone);
}

std::optional<Metadata> fileStatusMetadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Metadata m;
  m["size"] = std::to_string(st.st_size);
  m["modified"] = formatModified(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return m;
}

// Relies on the spans being sorted and disjoint, as lineFilterOf leaves them.
bool LineFilter::contains(int64_t index) const {
  if (readAll) return true;
  // Finds the first span that starts after index; only the one before it can hold index. With
  // spans 2-4 and 8-9, index 5 lands on 8-9, steps back to 2-4 and fails against the end 4.
  auto it = std::upper_bound(spans.begin(), spans.end(), index,
                             [](int64_t v, const auto& span) { return v < span.first; });
  if (it == spans.begin()) return false;
  --it;
  return index <= it->second;
}

LineFilter lineFilterOf(const Selector& sel) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (int i : sel.Indexes) {
    if (i >= 0) spans.emplace_back(i, i);
  }
  for (const auto& [start, end] : sel.Ranges) {
    // A negative start is cut to 0, so -3 to 2 becomes 0 to 2, while 5 to 3 and -4 to -1 are
    // dropped as empty.
    int64_t lo = std::max(start, 0);
    if (lo <= end) spans.emplace_back(lo, end);
  }
  LineFilter f;
  // The default filter reads all, so a selector with nothing usable in it selects every line, not
  // none.
  if (spans.empty()) return f;
  std::sort(spans.begin(), spans.end());
  for (const auto& s : spans) {
    // Sorting lets each span be compared with the last merged one alone. The + 1 also joins
    // neighbours, so 0-2 and 3-5 become 0-5; the max keeps 0-9 whole when 2-3 follows.
    if (!f.spans.empty() && s.first <= f.spans.back().second + 1) {
      f.spans.back().second = std::max(f.spans.back().second, s.second);
    } else {
      f.spans.push_back(s);
    }
  }
  f.readAll = false;
  return f;
}

LineFilter buildGlobalLineFilter(const ReadConfig* config) {
  if (!config) return LineFilter{};
  return lineFilterOf(config->LineSelector);
}

std::vector<int> makeAllPagesSlice(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// Gives the chosen pages ascending and without duplicates, or all pages when nothing usable is
// named. With n = 5, indexes 4, 4, 9 and the range -2 to 1 give 0, 1, 4.
std::vector<int> determinePagesToRead(const ReadConfig* config, int n) {
  if (!config || n <= 0) return makeAllPagesSlice(n);
  std::set<int> pages;
  for (int i : config->PageSelector.Indexes) {
    if (i >= 0 && i < n) pages.insert(i);
  }
  // Clamped to the document first, so a range's length is at most n.
  for (const auto& [start, end] : config->PageSelector.Ranges) {
    int lo = std::max(start, 0);
    int hi = std::min(end, n - 1);
    for (int i = lo; i <= hi; ++i) pages.insert(i);
  }
  if (pages.empty()) return makeAllPagesSlice(n);
  return {pages.begin(), pages.end()};
}

// Page configs, once there are any, decide alone: the page selector and the global line selector
// are not consulted. If none of them names a page below n, the map stays empty and no page is
// read.
std::map<int, LineFilter> buildPageLineMap(const ReadConfig* config, int n) {
  std::map<int, LineFilter> out;
  if (config && !config->PageConfigs.empty()) {
    for (const auto& pc : config->PageConfigs) {
      // A later entry for the same page replaces the earlier one.
      if (pc.PageIndex >= 0 && pc.PageIndex < n) out[pc.PageIndex] = lineFilterOf(pc.LineSelector);
    }
    return out;
  }
  LineFilter global = buildGlobalLineFilter(config);
  for (int p : determinePagesToRead(config, n)) out[p] = global;
  return out;
}

std::vector<std::string> filterLinesForPage(const std::vector<std::string>& lines,
                                            const LineFilter& filter) {
  if (filter.readAll) return lines;
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (filter.contains(static_cast<int64_t>(i))) out.push_back(lines[i]);
  }
  return out;
}

std::vector<std::string> filterLinesForSinglePage(const std::vector<std::string>& lines,
                                                  const ReadConfig* config) {
  // The first entry for page 0 decides; if page configs exist but none names page 0, the result
  // has no lines.
  if (config && !config->PageConfigs.empty()) {
    for (const auto& pc : config->PageConfigs) {
      if (pc.PageIndex == 0) return filterLinesForPage(lines, lineFilterOf(pc.LineSelector));
    }
    return {};
  }
  return filterLinesForPage(lines, buildGlobalLineFilter(config));
}

// Only the line feed is removed: "a\r\nb" gives "a\r" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The page and line totals count the lines the filter kept, not those of the document. Content
// joins them with line feeds and has none after the last.
DocumentResult singlePageResult(const std::string& path, const std::vector<std::string>& lines,
                                const ReadConfig* config, std::optional<Metadata> metadata) {
  DocumentResult r;
  r.FilePath = path;
  r.TotalPages = 1;
  r.Metadata = std::move(metadata);
  PageContent page;
  page.Lines = filterLinesForSinglePage(lines, config);
  page.TotalLines = static_cast<int>(page.Lines.size());
  for (size_t i = 0; i < page.Lines.size(); ++i) {
    if (i > 0) r.Content += '\n';
    r.Content += page.Lines[i];
  }
  r.TotalLines = page.TotalLines;
  r.Pages.push_back(std::move(page));
  return r;
}

// TotalPages is n however few pages are selected, while Pages and TotalLines cover only pages that
// gave lines. Content and TotalLines are added to, so out should come in fresh.
void pagedWalk(DocumentResult& out, const ReadConfig* config, int n, const PageLines& lines,
               const PageLayout& layout) {
  out.TotalPages = n;
  for (const auto& [index, filter] : buildPageLineMap(config, n)) {
    auto got = lines(index);
    if (!got) continue;
    PageContent page;
    page.PageNumber = index;
    page.Lines = filterLinesForPage(*got, filter);
    page.TotalLines = static_cast<int>(page.Lines.size());
    layout(out.Content, index, page.Lines);
    out.TotalLines += page.TotalLines;
    out.Pages.push_back(std::move(page));
  }
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The code point ending at or starting at a position, with its length; an
// invalid byte is one unit that is no space.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x3F >> 2 = 0x0F, which
  // leaves 3, and two shifts by 6 make it 0x3000.
  char32_t cp = c & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, len] = decodeAt(s, b);
    if (!isSpaceRune(cp) || (cp == 0xFFFD && len == 1)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the start of the last character.
    size_t start = e - 1;
    // Steps back over at most three continuation bytes, the most a UTF-8 character has, and never
    // into what the front loop removed.
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = decodeAt(s, start);
    if (start + len != e) break;  // not a whole character: no space
    if (!isSpaceRune(cp) || (cp == 0xFFFD && len == 1)) break;
    e = start;
  }
  // The result points into the caller's text and is valid only as long as that is.
  return s.substr(b, e - b);
}

}  // namespace vantrel::pagesift::detail
