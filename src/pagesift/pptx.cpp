// PowerPoint presentations: the text of each slide part, in directory order;
// notes are parts of their own and stay out.
#include <fmt/format.h>

#include "pagesift/internal.h"
#include "pagesift/ooxml.h"
#include "pagesift/pagesift.h"
#include "platform/ooxml/xml_tree.h"

namespace vantrel::pagesift {

namespace {

namespace ooxml = platform::ooxml;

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

// The text of a run: the character data of its last direct t element.
std::string runText(const pugi::xml_node& run) {
  pugi::xml_node t = ooxml::LastChild(run, "t");
  return t ? ooxml::CharData(t) : std::string();
}

// The runs' texts of a paragraph, joined.
std::string paragraphText(const pugi::xml_node& paragraph) {
  std::string out;
  for (pugi::xml_node c = paragraph.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && ooxml::LocalName(c) == "r") out += runText(c);
  }
  return out;
}

void treeLines(const pugi::xml_node& tree, std::vector<std::string>& out, int depth = 0) {
  if (depth > kMaxGroupDepth) return;
  for (pugi::xml_node c = tree.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = ooxml::LocalName(c);
    if (name == "sp") {
      for (const auto& p : ooxml::Children(ooxml::LastChild(c, "txBody"), "p")) {
        out.push_back(paragraphText(p));
      }
    } else if (name == "grpSp") {
      treeLines(c, out, depth + 1);
    } else if (name == "AlternateContent") {
      if (auto choice = ooxml::Children(c, "Choice"); !choice.empty()) {
        treeLines(choice.front(), out, depth + 1);
      }
    } else if (name == "graphicFrame") {
      pugi::xml_node data = ooxml::LastChild(ooxml::LastChild(c, "graphic"), "graphicData");
      for (const auto& tr : ooxml::Children(ooxml::LastChild(data, "tbl"), "tr")) {
        std::string line;
        bool any = false;
        bool firstCell = true;
        for (const auto& tc : ooxml::Children(tr, "tc")) {
          if (!firstCell) line += '\t';
          firstCell = false;
          bool firstPara = true;
          for (const auto& p : ooxml::Children(ooxml::LastChild(tc, "txBody"), "p")) {
            std::string text = paragraphText(p);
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
                                                         const ooxml::Package& pkg) {
  std::vector<std::vector<std::string>> out;
  for (const auto& name : pkg.Names()) {
    if (!isSlidePart(name)) continue;
    auto data = pkg.Read(name);
    if (!data) {
      if (data.error().Is(kTooLarge)) return Fail(NewError(op, path, kFailedToRead));
      continue;
    }
    pugi::xml_document doc;
    if (!ooxml::ParseXmlInPlace(*data, doc)) continue;
    pugi::xml_node root = doc.document_element();
    if (ooxml::LocalName(root) != "sld") continue;
    std::vector<std::string> paragraphs;
    treeLines(ooxml::LastChild(ooxml::LastChild(root, "cSld"), "spTree"), paragraphs);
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
  ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
  ASSIGN_OR_RETURN(auto slides, readSlides(op, path, *pkg));
  if (slides.empty()) return Fail(NewError(op, path, kFileEmpty));
  std::string out;
  for (size_t i = 0; i < slides.size(); ++i) {
    out += fmt::format("\n=== 幻灯片 {} ===\n\n", i + 1);
    out += slideText(slides[i]);
  }
  return out;
}

Result<std::vector<std::string>> PptxReader::GetSlides(const std::string& path) const {
  constexpr std::string_view op = "PptxReader.GetSlides";
  ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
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
    ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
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
  ASSIGN_OR_RETURN(auto pkg, detail::openPackage(op, path));
  ASSIGN_OR_RETURN(Metadata m,
                   detail::coreMetadata(op, path, *pkg,
                                        {"title", "subject", "creator", "keywords", "created", "modified"}));
  size_t count = 0;
  for (const auto& n : pkg->Names()) count += isSlidePart(n);
  m["slide_count"] = std::to_string(count);
  return m;
}

}  // namespace vantrel::pagesift
