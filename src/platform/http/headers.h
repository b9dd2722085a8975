// HTTP header sets with case-insensitive names, kept in insertion order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::platform::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" upper case, the rest lower case. A name holding a character that can't
// appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A header name is a token: letters, digits and !#$%&'*+-.^_`|~, at least
// one. A value holds visible characters, spaces, tabs and bytes of UTF-8:
// a CR or LF would end the header and start another.
bool IsHeaderName(std::string_view name);
bool IsHeaderValue(std::string_view value);

// One line of a response head, as libcurl hands them over one at a time.
struct HeadLine {
  enum Kind { kOther, kStatus, kField, kEnd };
  Kind kind = kOther;
  int status = 0;                // kStatus
  std::string_view reason;       // kStatus: the text after the code
  std::string_view name, value;  // kField, both trimmed
};
HeadLine ParseHeadLine(std::string_view line);

}  // namespace vantrel::platform::http
