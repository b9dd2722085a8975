// Console summaries of tool results: a finished call's result JSON, read by a
// formatter for the tools it knows, becomes a few coloured lines; anything
// else is shown as its raw lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::tui {

// The formatted result of tool `tool`, or "" when no formatter applies or the
// result is not of the shape it reads (the caller then prints the raw lines).
// Every text taken from the result has its control characters replaced
// before our own colour codes are added.
std::string FormatToolResultForPrint(std::string_view tool, std::string_view result);
// The raw lines of a result: the first 30 pieces (empty ones skipped, each
// cut to 200 characters) in the gutter, then the count of the rest.
std::string PlainResultText(std::string_view text);
// PlainResultText written to standard output.
void PrintPlainResult(std::string_view text);

// "1023 B", "1.0 KB", "1.5 MB", ...
std::string FormatFileSize(int64_t n);
// An RFC 3339 time as "2006-01-02 15:04:05" in its own offset; other text
// unchanged.
std::string FormatTime(std::string_view text);

}  // namespace vantrel::tui
