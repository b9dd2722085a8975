// PowerPoint presentations: the text of each slide part, in directory order.
#include <fmt/format.h>

#include "pagesift/ooxml.h"
#include "pagesift/pagesift.h"

namespace vantrel::pagesift {

namespace {

using detail::PartFail;
using detail::ZipPackage;

Result<std::unique_ptr<ZipPackage>> openPptx(std::string_view op, const std::string& path) {
  bool bound = false;
  auto pkg = ZipPackage::Open(path, &bound);
  if (!pkg) return tl::unexpected(NewError(op, path, bound ? ErrFailedToRead : ErrFailedToOpen));
  return pkg;
}

bool isSlidePart(std::string_view name) {
  return name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
}

// The paragraph texts of every readable slide, in directory order; a slide
// that can't be read or decoded is left out. A part past the bounds fails.
Result<std::vector<std::vector<std::string>>> readSlides(std::string_view op,
                                                         const std::string& path,
                                                         const ZipPackage& pkg) {
  std::vector<std::vector<std::string>> out;
  const auto& names = pkg.Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!isSlidePart(names[i])) continue;
    auto data = pkg.Read(i);
    if (!data) {
      if (data.error() == PartFail::Bound)
        return tl::unexpected(NewError(op, path, ErrFailedToRead));
      continue;
    }
    pugi::xml_document doc;
    if (!detail::parseXml(*data, doc)) continue;
    pugi::xml_node root = doc.document_element();
    if (detail::localName(root) != "sld") continue;
    std::vector<std::string> paragraphs;
    pugi::xml_node tree = detail::lastChildNamed(detail::lastChildNamed(root, "cSld"), "spTree");
    for (const auto& sp : detail::childrenNamed(tree, "sp")) {
      pugi::xml_node body = detail::lastChildNamed(sp, "txBody");
      for (const auto& p : detail::childrenNamed(body, "p")) {
        paragraphs.push_back(detail::paragraphText(p));
      }
    }
    out.push_back(std::move(paragraphs));
  }
  return out;
}

std::string slideText(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const auto& p : paragraphs) {
    out += p;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<std::string> PptxReader::ReadText(const std::string& path) const {
  constexpr std::string_view op = "PptxReader.ReadText";
  ASSIGN_OR_RETURN(auto pkg, openPptx(op, path));
  ASSIGN_OR_RETURN(auto slides, readSlides(op, path, *pkg));
  if (slides.empty()) return tl::unexpected(NewError(op, path, ErrFileEmpty));
  std::string out;
  for (size_t i = 0; i < slides.size(); ++i) {
    out += fmt::format("\n=== 幻灯片 {} ===\n\n", i + 1);
    out += slideText(slides[i]);
  }
  return out;
}

Result<std::vector<std::string>> PptxReader::GetSlides(const std::string& path) const {
  constexpr std::string_view op = "PptxReader.GetSlides";
  ASSIGN_OR_RETURN(auto pkg, openPptx(op, path));
  ASSIGN_OR_RETURN(auto slides, readSlides(op, path, *pkg));
  std::vector<std::string> out;
  for (const auto& s : slides) out.push_back(slideText(s));
  return out;
}

Result<DocumentResult> PptxReader::ReadWithConfig(const std::string& path,
                                                  const ReadConfig* config) const {
  constexpr std::string_view op = "PptxReader.ReadWithConfig";
  std::vector<std::vector<std::string>> slides;
  {
    ASSIGN_OR_RETURN(auto pkg, openPptx(op, path));
    ASSIGN_OR_RETURN(slides, readSlides(op, path, *pkg));
  }
  for (auto& s : slides) std::erase_if(s, [](const std::string& p) { return p.empty(); });
  DocumentResult out;
  out.FilePath = path;
  auto meta = GetMetadata(path);
  if (meta) out.Metadata = std::move(*meta);
  detail::pagedWalk(
      out, config, static_cast<int>(slides.size()),
      [&](int i) -> std::optional<std::vector<std::string>> { return slides[i]; },
      [](std::string& content, int i, const std::vector<std::string>& lines) {
        content += fmt::format("\n=== 幻灯片 {} ===\n\n", i);
        for (const auto& l : lines) {
          content += l;
          content += '\n';
        }
      });
  return out;
}

Result<Metadata> PptxReader::GetMetadata(const std::string& path) const {
  constexpr std::string_view op = "PptxReader.GetMetadata";
  ASSIGN_OR_RETURN(auto pkg, openPptx(op, path));
  auto props = detail::readCoreProps(*pkg);
  if (!props) return tl::unexpected(NewError(op, path, ErrFailedToRead));
  Metadata m;
  if (*props) {
    const auto& p = **props;
    m["title"] = p.title;
    m["subject"] = p.subject;
    m["creator"] = p.creator;
    m["keywords"] = p.keywords;
    m["created"] = p.created;
    m["modified"] = p.modified;
  }
  size_t count = 0;
  for (const auto& n : pkg->Names()) count += isSlidePart(n);
  m["slide_count"] = std::to_string(count);
  return m;
}

}  // namespace vantrel::pagesift
