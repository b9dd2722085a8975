#include "server/handler/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace vantrel::server::handler {

namespace {

// More parts than any form of ours sends: a body of tiny parts is refused
// rather than turned into millions of records.
constexpr size_t kMaxParts = 10000;
constexpr size_t kMinWindow = 4096;
constexpr uint64_t kNone = ~uint64_t{0};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value: `form-data; name="a"; filename="b"`.
// Keys are lowered; quoted values lose their quotes and escapes.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string key = text::ToLower(trimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(trimSpace(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

// A window onto the body file. A read error ends the data there (the scan
// then fails) and is kept for the message.
class Window {
 public:
  Window(int fd, uint64_t size, size_t capacity) : fd_(fd), size_(size), buf_(capacity) {}

  uint64_t Size() const { return size_; }
  int Error() const { return error_; }

  // The bytes from `pos` to the end of the window, at least `min_bytes` of
  // them (fewer only at the end of the file); min_bytes <= the capacity.
  std::string_view At(uint64_t pos, size_t min_bytes) {
    if (pos >= size_) return {};
    uint64_t want = std::min<uint64_t>(min_bytes, size_ - pos);
    if (pos < start_ || pos + want > start_ + len_) load(pos);
    if (pos < start_ || pos >= start_ + len_) return {};
    return std::string_view(buf_.data() + (pos - start_), static_cast<size_t>(start_ + len_ - pos));
  }

  bool StartsWith(uint64_t pos, std::string_view s) {
    return At(pos, s.size()).substr(0, s.size()) == s;
  }

  // The first `pat` at or after `from`. Windows overlap by the pattern's
  // length, so one that straddles two loads is still found.
  uint64_t Find(std::string_view pat, uint64_t from) {
    while (from < size_) {
      std::string_view w = At(from, pat.size());
      size_t at = w.find(pat);
      if (at != std::string_view::npos) return from + at;
      if (w.size() < pat.size() || from + w.size() >= size_) return kNone;
      from += w.size() - (pat.size() - 1);
    }
    return kNone;
  }

  uint64_t SkipBlanks(uint64_t pos) {
    while (true) {
      std::string_view w = At(pos, 1);
      size_t k = 0;
      while (k < w.size() && (w[k] == ' ' || w[k] == '\t')) ++k;
      pos += k;
      if (w.empty() || k < w.size()) return pos;
    }
  }

 private:
  void load(uint64_t pos) {
    start_ = pos;
    len_ = 0;
    size_t cap = static_cast<size_t>(std::min<uint64_t>(buf_.size(), size_ - pos));
    while (len_ < cap) {
      ssize_t n = ::pread(fd_, buf_.data() + len_, cap - len_, static_cast<off_t>(pos + len_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error_ == 0) error_ = n < 0 ? errno : EIO;
        // Nothing past here counts as data.
        size_ = pos + len_;
        return;
      }
      len_ += static_cast<size_t>(n);
    }
  }

  int fd_;
  uint64_t size_;
  std::vector<char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
  int error_ = 0;
};

// The next delimiter at or after `from`: the text followed by "--" or by
// a line end (after optional blanks). Bytes that merely start like one are
// part of the content.
uint64_t findDelimiter(Window& w, std::string_view next, uint64_t from) {
  while (true) {
    uint64_t at = w.Find(next, from);
    if (at == kNone) return at;
    uint64_t after = at + next.size();
    if (w.StartsWith(after, "--")) return at;
    if (w.StartsWith(w.SkipBlanks(after), "\r\n")) return at;
    from = at + 1;
  }
}

Status readValue(int fd, uint64_t offset, uint64_t length, std::string& out) {
  out.resize(static_cast<size_t>(length));
  for (size_t done = 0; done < out.size();) {
    ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("multipart: read: ") + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<MultipartForm> scanForm(std::string_view content_type, int fd, Window& w,
                               const MultipartLimits& limits, size_t max_head) {
  std::string type = text::ToLower(trimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return Fail("not a multipart/form-data body");
  std::string boundary;
  for (auto& [k, v] : headerParams(content_type)) {
    if (k == "boundary") boundary = v;
  }
  if (boundary.empty() || boundary.size() > 200) return Fail("multipart: no boundary");
  const std::string delim = "--" + boundary;
  const std::string next = "\r\n" + delim;

  MultipartForm form;
  size_t kept = 0;
  // The first delimiter may follow a preamble.
  uint64_t pos;
  if (w.StartsWith(0, delim)) {
    pos = delim.size();
  } else {
    pos = w.Find(next, 0);
    if (pos == kNone) return Fail("multipart: no delimiter");
    pos += next.size();
  }
  while (true) {
    // After a delimiter: "--" ends the body, CRLF starts a part.
    if (w.StartsWith(pos, "--")) return form;
    // Transport padding before the line break is allowed.
    pos = w.SkipBlanks(pos);
    if (!w.StartsWith(pos, "\r\n")) return Fail("multipart: bad delimiter line");
    pos += 2;
    uint64_t head_end, part_head_end;
    if (w.StartsWith(pos, "\r\n")) {
      // A part without headers.
      part_head_end = pos;
      head_end = pos - 2;
    } else {
      std::string_view ahead = w.At(pos, max_head + 4).substr(0, max_head + 4);
      size_t at = ahead.find("\r\n\r\n");
      if (at == std::string_view::npos) {
        if (pos + ahead.size() >= w.Size()) return Fail("multipart: unterminated part header");
        return Fail("multipart: part header too large");
      }
      head_end = part_head_end = pos + at;
    }
    size_t head_len = static_cast<size_t>(part_head_end - pos);
    std::string head(w.At(pos, head_len).substr(0, head_len));
    FormPart part;
    bool disposition = false;
    for (const std::string& line : text::Split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = text::ToLower(trimSpace(std::string_view(line).substr(0, colon)));
      std::string_view value = trimSpace(std::string_view(line).substr(colon + 1));
      if (key == "content-disposition") {
        disposition = true;
        for (auto& [k, v] : headerParams(value)) {
          if (k == "name") part.name = v;
          if (k == "filename") part.filename = v;
        }
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    uint64_t data_start = head_end + 4;
    uint64_t data_end = findDelimiter(w, next, data_start);
    if (data_end == kNone) return Fail("multipart: unterminated part");
    part.offset = data_start;
    part.length = data_end - data_start;
    if (disposition) {
      if (form.parts.size() >= kMaxParts) return Fail("multipart: too many parts");
      uint64_t adds = part.name.size() + part.content_type.size() +
                      (part.filename ? part.filename->size() : part.length);
      if (adds > limits.max_kept_bytes - kept) return Fail("multipart: form fields too large");
      kept += static_cast<size_t>(adds);
      if (!part.filename) TRY(readValue(fd, part.offset, part.length, part.value));
      form.parts.push_back(std::move(part));
    }
    pos = data_end + next.size();
  }
}

}  // namespace

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const FormPart& p : parts) {
    if (!p.filename && p.name == name) return p.value;
  }
  return std::nullopt;
}

std::vector<const FormPart*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const FormPart& p : parts) {
    if (p.filename && p.name == name) out.push_back(&p);
  }
  return out;
}

Result<MultipartForm> ParseMultipartFile(std::string_view content_type, int fd, uint64_t size,
                                         const MultipartLimits& limits) {
  size_t window = std::max(limits.window_bytes, kMinWindow);
  size_t max_head = std::min(limits.max_part_header, window - 4);
  Window w(fd, size, window);
  auto form = scanForm(content_type, fd, w, limits, max_head);
  // A body that could not be read is no malformed form.
  if (w.Error() != 0) {
    return Fail(std::string("multipart: read: ") + std::strerror(w.Error()));
  }
  return form;
}

}  // namespace vantrel::server::handler
