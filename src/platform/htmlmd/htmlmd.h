// HTML as the fetch tool hands it to agents: the plain text of a page's
// body, the body serialised back to HTML, and the body as CommonMark (with
// GFM tables and strikethrough). Parsing is gumbo's HTML5 parser with its
// standard error recovery, so every input yields a document with a body.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vantrel::platform::htmlmd {

// Every conversion ends with the context's error once it is done (the parse
// included). Elements nested more than 400 deep are reduced to their text
// before parsing; *cut, when given, tells whether that happened.

// The body's text nodes concatenated in document order with nothing between
// elements ("script" and "style" elements dropped), then trimmed, split at
// "\n", each line trimmed, empty lines dropped, joined with "\n".
Result<std::string> ExtractText(std::string_view html, const Context& ctx = Context::Background(),
                                bool* cut = nullptr);

// The body element's children rendered back to HTML by the HTML fragment
// serialisation rules; "" for an empty body.
Result<std::string> RenderBody(std::string_view html, const Context& ctx = Context::Background(),
                               bool* cut = nullptr);

// The body as Markdown: ATX headings, paragraphs, emphasis, links, images,
// nested lists, inline code and fenced code blocks, block quotes, tables,
// thematic breaks and hard line breaks.
Result<std::string> ToMarkdown(std::string_view html, const Context& ctx = Context::Background(),
                               bool* cut = nullptr);

// Unicode white space at both ends removed (the ASCII set, NEL, NBSP and the
// Unicode space separators).
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace vantrel::platform::htmlmd
