// The text-bearing parts of a Word body, in document order: paragraphs and
// the rows of tables, wherever hyperlinks, fields, content controls and text
// boxes put their runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/ooxml/package.h"

namespace vantrel::pagesift::detail {

// A paragraph (its runs, joined) or a table row (its cells, each every run's
// text followed by one blank; a nested table's runs join the cell holding it).
struct WordBlock {
  bool row = false;
  std::string text;                // a paragraph
  std::vector<std::string> cells;  // a row
};

struct WordText {
  std::vector<WordBlock> blocks;
};

// The body read from the part as it streams in; an error when the source
// fails, the part is not well-formed XML or its root is no document.
Result<WordText> scanWordBody(platform::ooxml::ChunkSource src);
// The same over a whole part in memory; nothing for any of those errors.
std::optional<WordText> scanWordBody(std::string_view xml);

}  // namespace vantrel::pagesift::detail
