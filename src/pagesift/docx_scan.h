// The text-bearing parts of a Word body: the paragraphs directly under the
// body and the tables directly under it, by local names, direct children only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::pagesift::detail {

struct WordText {
  std::vector<std::string> paragraphs;  // each paragraph's runs, joined
  // tables → rows → cells; a cell is each run's text followed by one blank
  std::vector<std::vector<std::vector<std::string>>> tables;
};

// Nothing when the part is not well-formed XML or its root is no document.
std::optional<WordText> scanWordBody(std::string_view xml);

}  // namespace vantrel::pagesift::detail
