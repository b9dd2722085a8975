// Word documents: paragraphs and table rows of word/document.xml, in document order.
#include "pagesift/docx_scan.h"
#include "pagesift/internal.h"
#include "pagesift/ooxml.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

// `op` is the public method's name, so errors name the call the user made. A package without the
// body part is an invalid format, not a read failure.
Result<detail::WordText> readBody(std::string_view op, const std::string& path) {
  constexpr std::string_view kBody = "word/document.xml";
  ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
  if (!pkg->Has(kBody)) return Fail(NewError(op, path, kInvalidFormat));
  // Scanned as it inflates: the part is never held whole.
  auto src = pkg->Stream(kBody);
  if (!src) return Fail(NewError(op, path, kFailedToRead));
  // The scan reports a failed source and malformed XML alike; this flag, set inside the callback,
  // tells them apart for the error below.
  bool readFailed = false;
  auto body = detail::scanWordBody([&](char* buf, size_t cap) -> Result<size_t> {
    auto n = (*src)(buf, cap);
    readFailed = readFailed || !n;
    return n;
  });
  if (!body) return Fail(NewError(op, path, readFailed ? kFailedToRead : kFailedToParse));
  return std::move(*body);
}

}  // namespace

Result<std::string> DocxReader::ReadText(const std::string& path) const {
  ASSIGN_OR_RETURN(detail::WordText body, readBody("DocxReader.ReadText", path));
  std::string out;
  for (const auto& b : body.blocks) {
    if (b.row) {
      for (const auto& cell : b.cells) {
        out += cell;
        // The tab follows the last cell too: cells "a " and "b " give "a \tb \t" before the line
        // feed.
        out += '\t';
      }
    } else {
      out += b.text;
    }
    out += '\n';
  }
  return out;
}

Result<DocumentResult> DocxReader::ReadWithConfig(const std::string& path,
                                                  const ReadConfig* config) const {
  // Unlike ReadText, this drops empty paragraphs and blank rows, so line selection counts only the
  // lines kept.
  std::vector<std::string> lines;
  {
    // The inner scope frees the scanned body before the metadata is read and the result built.
    ASSIGN_OR_RETURN(detail::WordText body, readBody("DocxReader.ReadWithConfig", path));
    for (auto& b : body.blocks) {
      if (!b.row) {
        if (!b.text.empty()) lines.push_back(std::move(b.text));
        continue;
      }
      std::string line;
      for (size_t i = 0; i < b.cells.size(); ++i) {
        if (i) line += '\t';
        line += b.cells[i];
      }
      // Trimming takes the blank each run leaves in a cell and the tabs of empty outer cells: "a
      // \tb " becomes "a \tb".
      std::string trimmed(detail::trimSpace(line));
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
  }
  // Failing metadata does not fail the read; the result is then built without them.
  auto meta = GetMetadata(path);
  return detail::singlePageResult(path, lines, config,
                                  meta ? std::optional<Metadata>(std::move(*meta)) : std::nullopt);
}

Result<Metadata> DocxReader::GetMetadata(const std::string& path) const {
  constexpr std::string_view op = "DocxReader.GetMetadata";
  ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
  return detail::coreMetadata(op, path, *pkg,
                              {"title", "subject", "creator", "description", "created", "modified"});
}

}  // namespace vantrel::pagesift
