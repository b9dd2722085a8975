/*
 * Turns a file on disk into an HTTP reply, with the date, range and content type handling that the
 * reply depends on. ServeFile opens the path once and takes the type, size, modification time and
 * bytes through that one descriptor, so renaming another file over the path midway changes
 * nothing. It settles the content type first, then the headers that follow from it, then the 304
 * test, then the range, and last the body. The helpers share no mutable state and report bad input
 * by return value; ServeFile answers a malformed date or range header with the ordinary full
 * reply, not with an error.
 */
#include "server/engine/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "common/text.h"

namespace vantrel::server::engine {

namespace {

// Bodies up to this size are sent in one piece with their length; larger
// ones are streamed so a big file never sits in memory.
constexpr int64_t kWholeBodyLimit = 256 * 1024;
// A streamed reply reuses one buffer of this size, so its reads need the same room whatever the
// file's length.
constexpr size_t kStreamBlock = 256 * 1024;

// Closes the descriptor on every way out of the owning function. The error returns build their
// message from errno before this destructor runs, so close() cannot change the reason reported.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes at offset; fewer only at the end of the file or on error.
ssize_t readAt(int fd, char* buf, size_t n, int64_t offset) {
  // pread leaves the descriptor's own position alone, so sniffing the first bytes does not shift
  // where the body is read from later. Asking again after a short read means a count below n tells
  // the caller that the file ended or a read failed.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // An error after some bytes returns those bytes; -1 comes back only when nothing was read, and
    // errno then still holds the cause.
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Fixed English names, since HTTP dates do not follow the process locale. The index is the tm_mon
// value, and below it the tm_wday value, so the order must stay.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Digits only, so signs and blanks fail and no result is negative. Four digits at most keep the
// value within 9999, far from overflow. out is left untouched on failure.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// Fixed widths: "8:49:37" has seven characters and fails. tm may be partly filled when this
// returns false, so callers must drop it.
bool parseClock(std::string_view s, std::tm& tm) {
  // "08:49:37"
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  // The fields are parsed before their ranges are compared. Lower bounds need no test, because
  // parseInt accepts no sign. Second 60 passes, as a leap second can be written that way.
  return parseInt(s.substr(0, 2), tm.tm_hour) && parseInt(s.substr(3, 2), tm.tm_min) &&
         parseInt(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Eighteen digits always fit in int64_t, whose largest value has nineteen, so the loop needs no
// overflow test. A longer number is refused, which makes ParseRange ignore the header.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decides whether a sample can pass as text. Empty input counts as text, because nothing in it
// speaks against that.
bool validUTF8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Control bytes other than the usual white space mean binary.
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) return false;
      if (b == 0x7f) return false;
      ++i;
      continue;
    }
    // The lead byte's high bits give the sequence length: 0xe4 >> 4 is 0xe, so two continuation
    // bytes must follow. A continuation byte in lead position, such as 0x80, matches no pattern,
    // gets 0 and is refused.
    int len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0) return false;
    // A sequence cut off by the end of the sample is fine.
    for (int k = 1; k < len; ++k) {
      if (i + k >= s.size()) return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Splits on runs of blanks, so the double space in "Nov  6" makes no extra field and an asctime
// date still has five. No field is ever empty, which ParseHTTPDate relies on when it calls
// f[0].back().
std::vector<std::string> fieldsOf(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The prefix must already be lower case, since only s is folded. The cast matters because tolower
// is undefined for negative char values.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The number of fields and the shape of the first ones choose the form, then each branch checks
// its own fields. The weekday is not compared with the date.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::vector<std::string> f = fieldsOf(text);
  std::tm tm{};
  int year = 0;
  if (f.size() == 6 && f[0].size() == 4 && f[0][3] == ',' && f[5] == "GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    tm.tm_mon = monthIndex(f[2]);
    // parseInt alone would take a one-digit day or a three-digit year, so this form checks the
    // widths itself.
    if (f[1].size() != 2 || !parseInt(f[1], tm.tm_mday) || tm.tm_mon < 0 || f[3].size() != 4 ||
        !parseInt(f[3], year) || !parseClock(f[4], tm)) {
      return std::nullopt;
    }
  } else if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 &&
             f[1][2] == '-' && f[1][6] == '-') {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    tm.tm_mon = monthIndex(f[1].substr(3, 3));
    if (!parseInt(f[1].substr(0, 2), tm.tm_mday) || tm.tm_mon < 0 ||
        !parseInt(f[1].substr(7, 2), year) || !parseClock(f[2], tm)) {
      return std::nullopt;
    }
    // Two-digit years pivot at 70: 94 becomes 1994, 23 becomes 2023, 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;
  } else if (f.size() == 5 && f[0].size() == 3) {
    // asctime: "Sun Nov  6 08:49:37 1994".
    tm.tm_mon = monthIndex(f[1]);
    if (tm.tm_mon < 0 || !parseInt(f[2], tm.tm_mday) || !parseClock(f[3], tm) || f[4].size() != 4 ||
        !parseInt(f[4], year)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Checked before timegm, which would normalize 32 November into 2 December instead of failing.
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return timegm(&tm);
}

// out is written only when kOne is returned. kNone tells the caller to go on as if there were no
// header, while kUnsatisfiable stands for a well-formed range that misses the body.
RangeResult ParseRange(std::string_view header, int64_t size, ByteRange& out) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return RangeResult::kNone;
  std::string_view range = trim(header.substr(6));
  if (range.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
  int64_t first = 0, last = 0;
  if (a.empty()) {
    // "-n": the last n bytes.
    if (!parseInt64(b, last)) return RangeResult::kNone;
    if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With 10 bytes, "-3" gives 7 to 9. "-30" asks for more than there is and gives 0 to 9.
    out.first = last >= size ? 0 : size - last;
    out.last = size - 1;
    return RangeResult::kOne;
  }
  if (!parseInt64(a, first)) return RangeResult::kNone;
  if (b.empty()) {
    // An open end skips the last < first test below. For "10-" on 10 bytes last is 9, and that
    // test would turn an unsatisfiable range into an ignored one. On an empty file last is -1
    // here, but the size check returns before it is used.
    last = size - 1;
  } else if (!parseInt64(b, last) || last < first) {
    return RangeResult::kNone;
  }
  if (first >= size) return RangeResult::kUnsatisfiable;
  out.first = first;
  // An end past the file is cut back: "5-100" on 10 bytes gives 5 to 9.
  out.last = std::min(last, size - 1);
  return RangeResult::kOne;
}

std::string ContentTypeByName(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".xhtml", "application/xhtml+xml"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole name is kept.
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  // The last dot counts: "a.tar.gz" is looked up as ".gz". Looking in the base name alone keeps a
  // dot in a folder name from being taken for an extension.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = kTypes.find(text::ToLower(std::string(base.substr(dot))));
  return it == kTypes.end() ? "" : it->second;
}

std::string SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  // Two views on purpose: markup may follow white space and is matched on s, while the signatures
  // below must sit at the very first byte and are matched on head.
  std::string_view s = head;
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) {
    s.remove_prefix(1);
  }
  // These tags must stay lower case, as startsWithNoCase folds only the file's bytes.
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<iframe",
                               "<h1", "<div", "<table", "<style", "<title", "<p>", "<a ", "<!--"}) {
    if (startsWithNoCase(s, tag)) return "text/html; charset=utf-8";
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view bytes;
    const char* type;
  };
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"OggS", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
  };
  for (const Magic& m : kMagic) {
    if (head.starts_with(m.bytes)) return m.type;
  }
  // Bytes 4 to 7 lie between the two markers and are skipped, since they vary from file to file.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  // Text comes last, because several signatures above are plain ASCII and would pass as text. An
  // empty file ends up here as text/plain.
  if (head.find('\0') == std::string_view::npos && validUTF8Text(head)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

// Makes the same choice as ServeFile without an override. A file that cannot be opened or read
// gives an empty sample and so text/plain, not an error.
std::string ContentTypeOfFile(const std::filesystem::path& path) {
  std::string type = ContentTypeByName(path.filename().string());
  if (!type.empty()) return type;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  std::string sample(512, '\0');
  ssize_t n = f.fd < 0 ? -1 : readAt(f.fd, sample.data(), sample.size(), 0);
  sample.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return SniffContentType(sample);
}

bool IsActiveContent(std::string_view content_type) {
  std::string t = text::ToLower(std::string(content_type.substr(0, content_type.find(';'))));
  // The trimmed view points into t, so it is copied to a new string before t is assigned.
  t = std::string(trim(t));
  return t == "text/html" || t == "image/svg+xml" || t == "application/xhtml+xml" ||
         t == "text/xml" || t == "application/xml" || t.ends_with("+xml");
}

Status ServeFile(Ctx& c, const std::filesystem::path& path, const ServeFileOptions& options) {
  // Non-blocking: a pipe in place of a file must not hold the worker.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return Fail(kIO, fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return Fail(kIO, fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  }
  // A folder can be opened read-only without error, so the type has to be checked here. No header
  // has been set yet, which leaves the reply free for the caller.
  if (!S_ISREG(st.st_mode)) {
    return Fail(kInvalidArgument, fmt::format("{} is not a regular file", path.string()));
  }
  const int64_t size = st.st_size;
  // Whole seconds, the resolution of HTTP dates. Keeping the fraction would make a file look newer
  // than the date it was sent with.
  const std::time_t mtime = st.st_mtim.tv_sec;
  // HEAD takes the same path as GET down to the body, so both get the same status and headers.
  const bool head_only = c.Req().method == "HEAD";

  // The override also decides about sandboxing below: a file sent as text/html is confined
  // whatever its name says.
  std::string type = options.content_type;
  if (type.empty()) type = ContentTypeByName(path.filename().string());
  if (type.empty()) {
    std::string sample(512, '\0');
    ssize_t n = readAt(f.fd, sample.data(), sample.size(), 0);
    sample.resize(n > 0 ? static_cast<size_t>(n) : 0);
    type = SniffContentType(sample);
  }

  // Set ahead of the 304 and 416 returns, so those replies carry these headers too.
  for (const auto& [name, value] : options.headers) c.SetHeader(name, value);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  if (options.sandbox_active_content && IsActiveContent(type)) {
    c.SetHeader("Content-Security-Policy", kSandboxPolicy);
    c.SetHeader("Referrer-Policy", "no-referrer");
  }
  // A time at or before the epoch is no time a client could hold.
  const bool dated = mtime > 0;
  if (dated) c.SetHeader("Last-Modified", HTTPDate(mtime));

  if (options.conditional && dated) {
    std::string ims = c.Req().Header("If-Modified-Since");
    // If-None-Match takes precedence over the date in HTTP, so its presence turns the date test
    // off.
    if (!ims.empty() && c.Req().Header("If-None-Match").empty()) {
      // A client date equal to or later than the file's counts as current. An unparsable date
      // falls through to the normal reply.
      if (auto since = ParseHTTPDate(ims); since && mtime <= *since) {
        c.Data(304, "", "");
        return Ok();
      }
    }
  }

  int status = 200;
  int64_t first = 0, length = size;
  if (options.ranges) {
    c.SetHeader("Accept-Ranges", "bytes");
    std::string range = c.Req().Header("Range");
    // If-Range with a date other than the file's own means the client's copy
    // is stale: it gets the whole file.
    std::string if_range = c.Req().Header("If-Range");
    if (!range.empty() && !if_range.empty()) {
      auto when = ParseHTTPDate(if_range);
      // Equality is required here, unlike above: joining a part to an older or newer copy would
      // corrupt it. An entity tag does not parse as a date, so it also yields the whole file.
      if (!when || !dated || *when != mtime) range.clear();
    }
    ByteRange r;
    switch (range.empty() ? RangeResult::kNone : ParseRange(range, size, r)) {
      case RangeResult::kNone:
        break;
      case RangeResult::kUnsatisfiable:
        // The total after the slash tells the client which ranges would fit.
        c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        c.String(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
        return Ok();
      case RangeResult::kOne:
        status = 206;
        first = r.first;
        // Both ends are inclusive: bytes 2 to 4 are 4 - 2 + 1 = 3 bytes.
        length = r.last - r.first + 1;
        c.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
        break;
    }
  }

  if (head_only) {
    // The body is empty, so the length must be stated; otherwise the server's buildReply would
    // declare 0 for a HEAD reply.
    c.SetHeader("Content-Length", std::to_string(length));
    c.Data(status, type, "");
    return Ok();
  }
  if (length <= kWholeBodyLimit) {
    std::string body(static_cast<size_t>(length), '\0');
    ssize_t n = readAt(f.fd, body.data(), body.size(), first);
    if (n < 0) return Fail(kIO, fmt::format("read {}: {}", path.string(), std::strerror(errno)));
    // A file that shrank since it was measured ends early.
    body.resize(static_cast<size_t>(n));
    c.Data(status, type, std::move(body));
    return Ok();
  }
  // The type has to be set before c.Stream starts the reply, as no later call passes it.
  c.SetHeader("Content-Type", type);
  BodyStream& out = c.Stream(status);
  std::string buf(kStreamBlock, '\0');
  int64_t offset = first, left = length;
  while (left > 0) {
    // The last block shrinks to what is left, so a range does not run on into the bytes after it.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = readAt(f.fd, buf.data(), want, offset);
    // Once streaming, a read error or a vanished peer can only end the body.
    if (n <= 0) break;
    if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    offset += n;
    left -= n;
  }
  return Ok();
}

}  // namespace vantrel::server::engine
