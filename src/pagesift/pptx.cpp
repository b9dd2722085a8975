// PowerPoint presentations: the text of each slide part, in directory order;
// notes are parts of their own and stay out.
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

// The lines of a shape tree in slide order: each shape's paragraphs, the
// shapes of a group in place, and a table in a graphic frame as one line a
// row (cells joined by a tab, a cell's paragraphs by a blank; a row of empty
// cells is an empty line). Of alternate content only the first choice counts.
// Groups deeper than kMaxGroupDepth are left out: a hostile part must not run
// the stack out.
constexpr int kMaxGroupDepth = 64;

void treeLines(const pugi::xml_node& tree, std::vector<std::string>& out, int depth = 0) {
  if (depth > kMaxGroupDepth) return;
  for (pugi::xml_node c = tree.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = detail::localName(c);
    if (name == "sp") {
      for (const auto& p : detail::childrenNamed(detail::lastChildNamed(c, "txBody"), "p")) {
        out.push_back(detail::paragraphText(p));
      }
    } else if (name == "grpSp") {
      treeLines(c, out, depth + 1);
    } else if (name == "AlternateContent") {
      if (auto choice = detail::childrenNamed(c, "Choice"); !choice.empty()) {
        treeLines(choice.front(), out, depth + 1);
      }
    } else if (name == "graphicFrame") {
      pugi::xml_node data =
          detail::lastChildNamed(detail::lastChildNamed(c, "graphic"), "graphicData");
      for (const auto& tr : detail::childrenNamed(detail::lastChildNamed(data, "tbl"), "tr")) {
        std::string line;
        bool any = false;
        bool firstCell = true;
        for (const auto& tc : detail::childrenNamed(tr, "tc")) {
          if (!firstCell) line += '\t';
          firstCell = false;
          bool firstPara = true;
          for (const auto& p : detail::childrenNamed(detail::lastChildNamed(tc, "txBody"), "p")) {
            std::string text = detail::paragraphText(p);
            if (text.empty()) continue;
            if (!firstPara) line += ' ';
            firstPara = false;
            line += text;
            any = true;
          }
        }
        out.push_back(any ? std::move(line) : std::string());
      }
    }
  }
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
    treeLines(detail::lastChildNamed(detail::lastChildNamed(root, "cSld"), "spTree"), paragraphs);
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
