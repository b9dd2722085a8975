// Word documents: paragraphs and table rows of word/document.xml, in document order.
#include <algorithm>

#include "pagesift/docx_scan.h"
#include "pagesift/ooxml.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

using detail::PartFail;
using detail::ZipPackage;

Result<std::unique_ptr<ZipPackage>> openDocx(std::string_view op, const std::string& path) {
  bool bound = false;
  auto pkg = ZipPackage::Open(path, &bound);
  if (!pkg) return tl::unexpected(NewError(op, path, bound ? ErrFailedToRead : ErrFailedToOpen));
  return pkg;
}

Result<detail::WordText> readBody(std::string_view op, const std::string& path) {
  std::string xml;
  {
    ASSIGN_OR_RETURN(auto pkg, openDocx(op, path));
    const auto& names = pkg->Names();
    auto it = std::find(names.begin(), names.end(), "word/document.xml");
    if (it == names.end()) return tl::unexpected(NewError(op, path, ErrInvalidFormat));
    auto data = pkg->Read(static_cast<size_t>(it - names.begin()));
    if (!data) return tl::unexpected(NewError(op, path, ErrFailedToRead));
    xml = std::move(*data);
  }  // the archive's copy of the file goes before the scan
  auto body = detail::scanWordBody(xml);
  if (!body) return tl::unexpected(NewError(op, path, ErrFailedToParse));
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
  std::vector<std::string> lines;
  {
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
      std::string trimmed(detail::trimSpace(line));
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
  }
  auto meta = GetMetadata(path);
  return detail::singlePageResult(path, lines, config,
                                  meta ? std::optional<Metadata>(std::move(*meta)) : std::nullopt);
}

Result<Metadata> DocxReader::GetMetadata(const std::string& path) const {
  ASSIGN_OR_RETURN(auto pkg, openDocx("DocxReader.GetMetadata", path));
  auto props = detail::readCoreProps(*pkg);
  if (!props) return tl::unexpected(NewError("DocxReader.GetMetadata", path, ErrFailedToRead));
  Metadata m;
  if (*props) {
    const auto& p = **props;
    m["title"] = p.title;
    m["subject"] = p.subject;
    m["creator"] = p.creator;
    m["description"] = p.description;
    m["created"] = p.created;
    m["modified"] = p.modified;
  }
  return m;
}

}  // namespace vantrel::pagesift
