#include "server/handler/multipart.h"

#include "common/text.h"

namespace vantrel::server::handler {

namespace {

// More parts than any form of ours sends: a body of tiny parts is refused
// rather than turned into millions of records.
constexpr size_t kMaxParts = 10000;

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

// The next delimiter at or after `from`: the text followed by "--" or by
// a line end (after optional blanks). Bytes that merely start like one are
// part of the content.
size_t findDelimiter(std::string_view body, std::string_view next, size_t from) {
  while (true) {
    size_t at = body.find(next, from);
    if (at == std::string_view::npos) return at;
    size_t after = at + next.size();
    if (body.substr(after, 2) == "--") return at;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.substr(after, 2) == "\r\n") return at;
    from = at + 1;
  }
}

}  // namespace

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const FormPart& p : parts) {
    if (!p.filename && p.name == name) return std::string(p.data);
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

Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body) {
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
  // The first delimiter may follow a preamble.
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find(next);
    if (pos == std::string_view::npos) return Fail("multipart: no delimiter");
    pos += next.size();
  }
  while (true) {
    // After a delimiter: "--" ends the body, CRLF starts a part.
    if (body.substr(pos, 2) == "--") return form;
    // Transport padding before the line break is allowed.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Fail("multipart: bad delimiter line");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t part_head_end = head_end;
    FormPart part;
    bool disposition = false;
    if (body.substr(pos, 2) == "\r\n") {
      // A part without headers.
      part_head_end = pos;
      head_end = pos - 2;
    } else if (head_end == std::string_view::npos) {
      return Fail("multipart: unterminated part header");
    }
    std::string_view head = body.substr(pos, part_head_end - pos);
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
    size_t data_start = head_end + 4;
    size_t data_end = findDelimiter(body, next, data_start);
    if (data_end == std::string_view::npos) return Fail("multipart: unterminated part");
    part.data = body.substr(data_start, data_end - data_start);
    if (disposition) {
      if (form.parts.size() >= kMaxParts) return Fail("multipart: too many parts");
      form.parts.push_back(std::move(part));
    }
    pos = data_end + next.size();
  }
}

}  // namespace vantrel::server::handler
