// Path pattern matching with "**" segments and brace alternatives, used by the
// file tools' glob and grep include filter.
//
// Language: "/" separates segments; "*" matches any run of characters inside
// one segment; "?" one character; "[...]" one character of a class ("[!...]"
// or "[^...]" negates, "a-z" ranges); "{a,b}" any of its alternatives (nested
// braces allowed, alternatives may hold "/"); "**" as a whole segment matches
// zero or more segments; "\" takes the next character literally. Matching is
// case-sensitive and works on UTF-8 characters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::glob {

inline constexpr ErrorKind kBadPattern{"bad glob pattern"};

class Pattern {
 public:
  // Compiles a pattern once so that a walk can test many paths cheaply.
  static Result<Pattern> Compile(std::string_view pattern);

  bool Match(std::string_view path) const;
  const std::string& Source() const { return source_; }

 private:
  struct Impl;
  std::string source_;
  std::shared_ptr<const Impl> impl_;
};

// One-shot form; a bad pattern reports kBadPattern.
Result<bool> Match(std::string_view pattern, std::string_view path);

}  // namespace vantrel::platform::glob
