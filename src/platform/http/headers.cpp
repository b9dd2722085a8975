/*
 * Validates header names and values, sorts raw response lines into kinds, and stores headers as a
 * list of name and value pairs. Lookups scan that list and compare names through EqualFold, so
 * names keep the spelling they were given and a name may occur more than once. Neither Set nor Add
 * checks its input; a caller that needs valid headers runs IsHeaderName and IsHeaderValue itself.
 */
#include "platform/http/headers.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

namespace vantrel::platform::http {
namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only ASCII letters are folded, whatever the locale, so bytes of UTF-8 must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool IsHeaderValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, UTF-8 bytes are negative and would fail the 0x20 test without this
    // cast. An empty value passes.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

// The views in the result point into the line, so its buffer must outlive them.
HeadLine ParseHeadLine(std::string_view line) {
  HeadLine h;
  if (line.starts_with("HTTP/")) {
    h.kind = HeadLine::kStatus;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found" here: three characters give 404, and the
      // reason starts at offset 4.
      h.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 4) h.reason = text::TrimSpace(rest.substr(4));
    }
    return h;
  }
  std::string_view t = text::TrimSpace(line);
  if (t.empty()) {
    h.kind = HeadLine::kEnd;
    return h;
  }
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return h;
  h.kind = HeadLine::kField;
  h.name = text::TrimSpace(t.substr(0, colon));
  h.value = text::TrimSpace(t.substr(colon + 1));
  return h;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsHeaderName(name)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first removes every spelling and duplicate; the new entry goes to the end, not to the
  // old position.
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace vantrel::platform::http
