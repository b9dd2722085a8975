// The Word body part read in one pass as it inflates, without a document
// tree: a body part runs to hundreds of megabytes, and a tree of it costs
// several times that. The scanner checks what a parser would (one root,
// matching tags, closed markup), reads no DTD and expands only the predefined
// and numeric entities.
#include "pagesift/docx_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/ooxml/xml_scan.h"

namespace vantrel::pagesift::detail {

namespace {

// What an element is to the scan, from its parent's kind and its local name.
// Runs count wherever they sit inside a paragraph (hyperlinks, fields,
// content controls, insertions); a field's instruction is no t element, so
// only its shown result is read. Of alternate content only the first choice
// is read, so a text box is not read twice.
enum class Kind : uint8_t { Root, Body, Skip, P, R, T, Tr, Tc, Other };

Kind kindOf(Kind parent, std::string_view local) {
  switch (parent) {
    case Kind::Root:
      return local == "body" ? Kind::Body : Kind::Skip;
    case Kind::Skip:
      return Kind::Skip;
    case Kind::T:
      return Kind::Other;  // markup inside a t is not the run's text
    default:
      break;
  }
  if (local == "p") return Kind::P;
  if (local == "r") return Kind::R;
  if (local == "t") return parent == Kind::R ? Kind::T : Kind::Other;
  if (local == "tr") return Kind::Tr;
  if (local == "tc") return Kind::Tc;
  if (local == "Fallback") return Kind::Skip;
  return Kind::Other;
}

}  // namespace

Result<WordText> scanWordBody(platform::ooxml::ChunkSource src) {
  using Event = platform::ooxml::XmlScanner::Event;
  platform::ooxml::XmlScanOptions opts;
  opts.wellFormed = true;
  opts.lenientText = true;
  platform::ooxml::XmlScanner scan(std::move(src), opts);
  // The kinds of the open elements; the scanner checks their names.
  std::vector<Kind> stack;
  WordText out;
  // Open paragraphs outside table cells: more than one inside a text box.
  // Blocks that end inside a paragraph wait until it ends, then follow it.
  std::vector<std::string> paragraphs;
  std::vector<WordBlock> pending;
  // Open runs (a text box's sit inside its anchor's); the buffers are kept
  // for the next runs, so that a run costs no allocation.
  std::vector<std::string> runs;
  size_t openRuns = 0;
  std::string cell;
  std::vector<std::string> row;
  int cellDepth = 0;  // open cells; a nested table's text joins the outermost

  auto emit = [&](WordBlock b) {
    (paragraphs.empty() ? out.blocks : pending).push_back(std::move(b));
  };
  // The kind an element opens as: a paragraph or row inside a cell is only
  // a container of the cell's runs.
  auto start = [&](Kind k) -> Kind {
    switch (k) {
      case Kind::Body:
        out = WordText{};  // a later body replaces an earlier one
        paragraphs.clear();
        pending.clear();
        break;
      case Kind::P:
        if (cellDepth > 0) return Kind::Other;
        paragraphs.emplace_back();
        break;
      case Kind::R:
        if (runs.size() == openRuns) runs.emplace_back();
        runs[openRuns++].clear();
        break;
      case Kind::T:
        runs[openRuns - 1].clear();  // of several t elements, the last counts
        break;
      case Kind::Tr:
        if (cellDepth > 0) return Kind::Other;
        row.clear();
        break;
      case Kind::Tc:
        if (cellDepth++ == 0) cell.clear();
        break;
      default:
        break;
    }
    return k;
  };
  auto end = [&](Kind k) {
    switch (k) {
      case Kind::P: {
        WordBlock b;
        b.text = std::move(paragraphs.back());
        paragraphs.pop_back();
        emit(std::move(b));
        if (paragraphs.empty()) {
          for (auto& w : pending) out.blocks.push_back(std::move(w));
          pending.clear();
        }
        break;
      }
      case Kind::R: {
        const std::string& text = runs[--openRuns];
        if (cellDepth > 0) {
          cell += text;
          cell += ' ';
        } else if (!paragraphs.empty()) {
          paragraphs.back() += text;
        }
        break;
      }
      case Kind::Tc:
        if (--cellDepth == 0) {
          row.push_back(std::move(cell));
          cell.clear();
        }
        break;
      case Kind::Tr: {
        WordBlock b;
        b.row = true;
        b.cells = std::move(row);
        row.clear();
        emit(std::move(b));
        break;
      }
      default:
        break;
    }
  };

  for (;;) {
    ASSIGN_OR_RETURN(auto ev, scan.Next());
    switch (ev) {
      case Event::Eof:
        return out;
      case Event::Text:
        if (!stack.empty() && stack.back() == Kind::T) runs[openRuns - 1] += scan.Text();
        break;
      case Event::Start: {
        Kind k;
        if (stack.empty()) {
          if (scan.Name() != "document") return Fail("the root is no document");
          k = Kind::Root;
        } else {
          k = start(kindOf(stack.back(), scan.Name()));
        }
        stack.push_back(k);
        break;
      }
      case Event::End:
        end(stack.back());
        stack.pop_back();
        break;
    }
  }
}

std::optional<WordText> scanWordBody(std::string_view xml) {
  auto pos = std::make_shared<size_t>(0);
  auto body = scanWordBody([xml, pos](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, xml.size() - *pos);
    std::memcpy(buf, xml.data() + *pos, n);
    *pos += n;
    return n;
  });
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace vantrel::pagesift::detail
