// Word documents: body paragraphs, then table rows, from word/document.xml.
#include <algorithm>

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

// The body's paragraphs and tables as direct children, in that order.
struct WordBody {
  std::string buffer;  // the parsed XML points into it
  pugi::xml_document doc;
  std::vector<pugi::xml_node> paragraphs;
  std::vector<pugi::xml_node> tables;
};

Result<std::unique_ptr<WordBody>> readBody(std::string_view op, const std::string& path) {
  ASSIGN_OR_RETURN(auto pkg, openDocx(op, path));
  const auto& names = pkg->Names();
  auto it = std::find(names.begin(), names.end(), "word/document.xml");
  if (it == names.end()) return tl::unexpected(NewError(op, path, ErrInvalidFormat));
  auto data = pkg->Read(static_cast<size_t>(it - names.begin()));
  if (!data) return tl::unexpected(NewError(op, path, ErrFailedToRead));
  auto body = std::make_unique<WordBody>();
  body->buffer = std::move(*data);
  pkg.reset();  // the archive's own copy of the file goes before the XML is built
  if (!detail::parseXml(body->buffer, body->doc) ||
      detail::localName(body->doc.document_element()) != "document") {
    return tl::unexpected(NewError(op, path, ErrFailedToParse));
  }
  pugi::xml_node b = detail::lastChildNamed(body->doc.document_element(), "body");
  if (b) {
    body->paragraphs = detail::childrenNamed(b, "p");
    body->tables = detail::childrenNamed(b, "tbl");
  }
  return body;
}

// A cell's text: every run of every paragraph followed by one blank.
std::string cellText(const pugi::xml_node& cell) {
  std::string out;
  for (const auto& p : detail::childrenNamed(cell, "p")) {
    for (const auto& r : detail::childrenNamed(p, "r")) {
      out += detail::runText(r);
      out += ' ';
    }
  }
  return out;
}

}  // namespace

Result<std::string> DocxReader::ReadText(const std::string& path) const {
  ASSIGN_OR_RETURN(auto body, readBody("DocxReader.ReadText", path));
  std::string out;
  for (const auto& p : body->paragraphs) {
    out += detail::paragraphText(p);
    out += '\n';
  }
  for (const auto& tbl : body->tables) {
    for (const auto& row : detail::childrenNamed(tbl, "tr")) {
      for (const auto& cell : detail::childrenNamed(row, "tc")) {
        out += cellText(cell);
        out += '\t';
      }
      out += '\n';
    }
  }
  return out;
}

Result<DocumentResult> DocxReader::ReadWithConfig(const std::string& path,
                                                  const ReadConfig* config) const {
  std::vector<std::string> lines;
  {
    ASSIGN_OR_RETURN(auto body, readBody("DocxReader.ReadWithConfig", path));
    for (const auto& p : body->paragraphs) {
      std::string t = detail::paragraphText(p);
      if (!t.empty()) lines.push_back(std::move(t));
    }
    for (const auto& tbl : body->tables) {
      for (const auto& row : detail::childrenNamed(tbl, "tr")) {
        std::string line;
        bool first = true;
        for (const auto& cell : detail::childrenNamed(row, "tc")) {
          if (!first) line += '\t';
          first = false;
          line += cellText(cell);
        }
        std::string trimmed(detail::trimSpace(line));
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
      }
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
