// Agents' Markdown answers drawn for a 24-bit colour terminal: our own
// colours, fenced code blocks on a painted background, tables drawn as
// boxes (one-line tables unfolded first), the rest word-wrapped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/markdown/style.h"

namespace vantrel::tui {

// Columns of the terminal on standard output; 100 when unknown.
int TermWidth();
// RenderMarkdownWithWidth(text, TermWidth() - 4).
std::string RenderMarkdown(std::string_view text);
// The rendered text without leading or trailing line breaks; "" for blank
// text. Control characters of the text are neutralised first, so only the
// renderer's own escape sequences reach the terminal. A width of 0 or less
// means the terminal's, and any width is at least 20.
std::string RenderMarkdownWithWidth(std::string_view text, int width);

// The style of answers: the standard dark style with our colours.
platform::markdown::StyleConfig CustomDarkStyle();

// Pieces of RenderMarkdownWithWidth, for tests.
struct MarkdownSegment {
  std::string text;
  bool table = false;
  bool code = false;
};
std::vector<MarkdownSegment> SplitMarkdownSegments(std::string_view text);
// A table written on one line ("| A | B | --- | --- | 1 | 2 |") unfolded
// into one line per row.
std::string NormalizeCompactMarkdownTables(std::string_view text);

}  // namespace vantrel::tui
