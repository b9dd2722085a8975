// Shared by the readers: whole-file reading under the size bound, file-status
// metadata, the page and line selection and the two result shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "pagesift/pagesift.h"
#include "pagesift/pdf_module.h"

namespace vantrel::pagesift::detail {

// The whole file; a failure's kind says why: kFailedToOpen, kFailedToRead,
// or kTooLarge past kMaxFileBytes.
Result<std::string> readWholeFile(const std::string& path);

// "size" and "modified" from the file's status; nothing when it can't be read.
std::optional<Metadata> fileStatusMetadata(const std::string& path);
// The modification time as "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string formatModified(int64_t seconds, int64_t nanos);

// A line choice: every line, or the union of inclusive spans, kept sorted and
// merged so that membership is a binary search however long the spans are.
struct LineFilter {
  bool readAll = true;
  std::vector<std::pair<int64_t, int64_t>> spans;
  bool contains(int64_t index) const;
};

// The set of a selector; read-all exactly when it names no index >= 0.
LineFilter lineFilterOf(const Selector& sel);
LineFilter buildGlobalLineFilter(const ReadConfig* config);
std::vector<int> makeAllPagesSlice(int n);
std::vector<int> determinePagesToRead(const ReadConfig* config, int n);
std::map<int, LineFilter> buildPageLineMap(const ReadConfig* config, int n);
std::vector<std::string> filterLinesForPage(const std::vector<std::string>& lines,
                                            const LineFilter& filter);
std::vector<std::string> filterLinesForSinglePage(const std::vector<std::string>& lines,
                                                  const ReadConfig* config);

// Splits at every line feed: "" gives one empty line, a final line feed an
// empty last line.
std::vector<std::string> splitLines(std::string_view text);

DocumentResult singlePageResult(const std::string& path, const std::vector<std::string>& lines,
                                const ReadConfig* config, std::optional<Metadata> metadata);

// The paged walk: for each page in the map, ascending, lines(i) gives its lines
// (nothing: the page is skipped without a record) and layout appends the page's
// marker and selected lines to the content.
using PageLines = std::function<std::optional<std::vector<std::string>>(int)>;
using PageLayout =
    std::function<void(std::string& content, int index, const std::vector<std::string>& lines)>;
void pagedWalk(DocumentResult& out, const ReadConfig* config, int n, const PageLines& lines,
               const PageLayout& layout);

// The PDF module from the first of candidates that exists; an error that
// says what was found when none is usable.
inline constexpr const char* kPdfModuleFile = "vantrel_pdf.so";
Result<const VantrelPdfApi*> LoadPdfModule(const std::vector<std::string>& candidates);

// The printed form of a PDF information text string as poppler hands it over.
std::string printedInfoString(const std::u16string& units);

// Unicode white space as Go's unicode.IsSpace knows it.
bool isSpaceRune(char32_t c);
// s without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace vantrel::pagesift::detail
