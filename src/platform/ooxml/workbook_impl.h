// The workbook's inner state and the tree helpers its source files share.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ooxml/cells.h"
#include "platform/ooxml/formula.h"
#include "platform/ooxml/numfmt.h"
#include "platform/ooxml/sheet_stream.h"
#include "platform/ooxml/workbook.h"
#include "platform/ooxml/xml_scan.h"
#include "platform/ooxml/xml_tree.h"

namespace vantrel::platform::ooxml {

namespace internal {

// Namespace and type strings fixed by the OOXML standard. The namespaces are written into new
// sheets as they stand, and relPrefix compares kRelNs character by character, so a changed letter
// breaks both writing and matching.
inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kPkgRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kRelOfficeDoc =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
// The types below are matched through relTypeIs, which looks at nothing but the text after the
// last slash, so a type added here has to differ from the others in that last word.
inline constexpr const char* kRelWorksheet =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr const char* kRelStyles =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr const char* kRelSharedStrings =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
inline constexpr const char* kRelCalcChain =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain";
inline constexpr const char* kRelCore =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
// Content types go into the Override entries of the package's type list, which addOverride builds
// from a part name and one of these.
inline constexpr const char* kCtWorksheet =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
inline constexpr const char* kCtCore = "application/vnd.openxmlformats-package.core-properties+xml";

// An attribute by local name (r:id and id both match "id" with the prefix given).
inline pugi::xml_attribute attrLocal(const pugi::xml_node& n, std::string_view local) {
  // The first attribute whose name without its prefix matches wins. Whole local names are
  // compared, so asking a sheet element for "id" passes over sheetId and finds r:id.
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view s = a.name();
    size_t c = s.find(':');
    if ((c == std::string_view::npos ? s : s.substr(c + 1)) == local) return a;
  }
  // A null attribute: its value() reads as an empty string and as_int gives the caller's default,
  // so callers can read it without a test first.
  return {};
}

// The qualified name an element of the parent's namespace gets (same prefix).
inline std::string sameNs(const pugi::xml_node& parent, std::string_view local) {
  // Files may bind the main namespace to a prefix, and a child made without it would land outside
  // that namespace. With a parent x:sheetData, "row" becomes x:row; with a plain sheetData it
  // stays row.
  std::string_view s = parent.name();
  size_t c = s.find(':');
  if (c == std::string_view::npos) return std::string(local);
  return std::string(s.substr(0, c + 1)) + std::string(local);
}

// The prefix bound to the relationships namespace on the root ("r" if none).
inline std::string relPrefix(const pugi::xml_node& root) {
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n = a.name();
    if (n.starts_with("xmlns:") && std::string_view(a.value()) == kRelNs) {
      return std::string(n.substr(6));
    }
  }
  return "";
}

// The declaration is dropped on parsing; serialize writes its own.
// Relationship types compared by their last segment, so that the strict
// form's namespace (purl.oclc.org) names the same kinds.
inline bool relTypeIs(std::string_view type, std::string_view want) {
  // A type without a slash is compared whole, so a bare word such as "drawing" can stand for the
  // full type on either side.
  auto last = [](std::string_view t) {
    size_t s = t.rfind('/');
    return s == std::string_view::npos ? t : t.substr(s + 1);
  };
  return last(type) == last(want);
}

// Whitespace-only text is kept because a cell text of a single blank would otherwise be lost when
// the part is written back. The price is that text nodes can stand between elements, so code
// walking siblings has to test the node type, as insertOrdered and cellNode do.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_ws_pcdata;

inline Result<std::unique_ptr<pugi::xml_document>> parseDoc(const std::string& data,
                                                            std::string_view part) {
  // load_buffer copies the bytes, so the tree doesn't depend on data once this returns. The
  // document sits on the heap and so keeps one address while its owner is moved about, which nodes
  // and raw pointers into it rely on.
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result r = doc->load_buffer(data.data(), data.size(), kParse);
  if (!r || !doc->document_element()) {
    return Fail(fmt::format("malformed part {}: {}", part, r.description()));
  }
  return doc;
}

// Written straight into one string: a large sheet is held once, not thrice.
inline std::string serialize(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
      out.append(static_cast<const char*>(data), size);
    }
  } w;
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // Raw format adds no indentation or line breaks. As whitespace is kept on parsing, an indenting
  // format would add text of its own to the part with each save. The declaration is switched off
  // since one was just put into the string.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // The explicit move is needed: out is a member of a local object, not a local itself, so a plain
  // return would copy the whole text.
  return std::move(w.out);
}

// The folder of a part name ("xl/workbook.xml" -> "xl/").
inline std::string folderOf(std::string_view part) {
  // The trailing slash stays, so a target can be joined on directly; a part at the package root
  // gives an empty string.
  size_t s = part.rfind('/');
  return s == std::string_view::npos ? "" : std::string(part.substr(0, s + 1));
}

// The relationships of xl/workbook.xml are in xl/_rels/workbook.xml.rels: the folder _rels goes
// beside the part and .rels after its full file name, extension included.
inline std::string relsPartOf(std::string_view part) {
  size_t s = part.rfind('/');
  std::string dir = s == std::string_view::npos ? "" : std::string(part.substr(0, s + 1));
  std::string file = std::string(s == std::string_view::npos ? part : part.substr(s + 1));
  return dir + "_rels/" + file + ".rels";
}

// A relationship target resolved against the source part's folder.
inline std::string resolveTarget(std::string_view sourcePart, std::string_view target) {
  // A leading slash means the package root, anything else starts from the source part's folder.
  // From xl/worksheets/sheet1.xml, ../drawings/drawing1.xml is joined to
  // xl/worksheets/../drawings/drawing1.xml and comes out as xl/drawings/drawing1.xml. The result
  // has no leading slash, the form the package is asked with.
  std::string joined = target.starts_with("/") ? std::string(target.substr(1))
                                               : folderOf(sourcePart) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t e = joined.find('/', start);
    if (e == std::string::npos) e = joined.size();
    std::string seg = joined.substr(start, e - start);
    if (seg == "..") {
      // A step above the root is dropped instead of failing, so a/../../b gives b.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = e + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// True only when the whole text, less blanks and line feeds at its ends, is one number: " 12.5 "
// gives 12.5, while "12 kg" and "" are refused. Don't read out after a refusal, since "12 kg" has
// already put 12 there.
inline bool parseDouble(std::string_view s, double& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  if (s.empty()) return false;
  // from_chars takes a leading minus but no plus, so the plus is removed by hand.
  if (s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Without the test on the end pointer, a text that merely begins with a number would pass.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Below 1e15 a whole double is exact and fits an int64, so the cast loses nothing. Negative zero
// is kept off the quick path, as the cast would drop its sign. 42.0 gives 42, and 0.1 goes through
// fmt and gives 0.1.
inline std::string numberText(double v) {
  // A whole number goes out as an integer, the common case made quick; the
  // text is the one formatting gives.
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // The shortest text that reads back as the same double.
  std::string s = fmt::format("{}", v);
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// The time is taken in UTC through gmtime_r because the text ends in Z; local time here would be
// off by the zone's offset.
inline std::string nowW3c() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Only A to Z change. The bytes of UTF-8 letters outside ASCII pass through untouched, so the
// length stays the same and no locale is involved.
inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Where a new child goes among the ordered children of a schema sequence:
// before the first existing sibling that comes after it in `order`.
inline pugi::xml_node insertOrdered(pugi::xml_node parent, std::string_view local,
                                    const std::vector<std::string_view>& order) {
  // A name not in the list ranks after all listed ones. An unknown child already there therefore
  // ends up behind a listed new one, and an unknown new one goes to the very end.
  auto rank = [&](std::string_view n) -> size_t {
    auto it = std::find(order.begin(), order.end(), n);
    return it == order.end() ? order.size() : static_cast<size_t>(it - order.begin());
  };
  const size_t mine = rank(local);
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    // Only a strictly greater rank stops the search, so another element of the same name goes
    // behind those already there. Adding sheetViews (rank 2) beside dimension (1) and sheetData
    // (5) puts it right before sheetData.
    if (c.type() == pugi::node_element && rank(LocalName(c)) > mine) {
      return parent.insert_child_before(sameNs(parent, local).c_str(), c);
    }
  }
  return parent.append_child(sameNs(parent, local).c_str());
}

// The child order the schema demands of the workbook element. insertOrdered takes a name's place
// in this list as its rank, so moving an entry changes where new elements are written, and a
// strict reader may refuse a file with children out of order.
inline const std::vector<std::string_view> kWorkbookOrder = {
    "fileVersion",    "fileSharing",
    "workbookPr",     "workbookProtection",
    "bookViews",      "sheets",
    "functionGroups", "externalReferences",
    "definedNames",   "calcPr",
    "oleSize",        "customWorkbookViews",
    "pivotCaches",    "smartTagPr",
    "smartTagTypes",  "webPublishing",
    "fileRecoveryPr", "webPublishObjects",
    "extLst"};
// The same for the worksheet element. tabSelected also counts on sheetViews standing before
// sheetData when it stops reading early.
inline const std::vector<std::string_view> kWorksheetOrder = {"sheetPr",
                                                              "dimension",
                                                              "sheetViews",
                                                              "sheetFormatPr",
                                                              "cols",
                                                              "sheetData",
                                                              "sheetCalcPr",
                                                              "sheetProtection",
                                                              "protectedRanges",
                                                              "scenarios",
                                                              "autoFilter",
                                                              "sortState",
                                                              "dataConsolidate",
                                                              "customSheetViews",
                                                              "mergeCells",
                                                              "phoneticPr",
                                                              "conditionalFormatting",
                                                              "dataValidations",
                                                              "hyperlinks",
                                                              "printOptions",
                                                              "pageMargins",
                                                              "pageSetup",
                                                              "headerFooter",
                                                              "rowBreaks",
                                                              "colBreaks",
                                                              "customProperties",
                                                              "cellWatches",
                                                              "ignoredErrors",
                                                              "smartTags",
                                                              "drawing",
                                                              "legacyDrawing",
                                                              "legacyDrawingHF",
                                                              "drawingHF",
                                                              "picture",
                                                              "oleObjects",
                                                              "controls",
                                                              "webPublishItems",
                                                              "tableParts",
                                                              "extLst"};

// Fit for element text and for attribute values in double quotes. The apostrophe isn't escaped, so
// the result must not go into a value in single quotes.
inline std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The children stand in the order of kWorksheetOrder. The r prefix is declared although nothing
// uses it yet, so that links added later, to a drawing for instance, find it bound.
inline std::string newSheetXml() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"{}\" xmlns:r=\"{}\"><dimension ref=\"A1\"/><sheetViews>"
      "<sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>"
      "<sheetData/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
      "header=\"0.3\" footer=\"0.3\"/></worksheet>",
      kMainNs, kRelNs);
}

// The row and cell elements of a sheet tree for one cell, made when missing,
// kept in order; positions implied by missing r attributes are written out.
inline pugi::xml_node cellNode(pugi::xml_node ws, const CellRef& ref) {
  pugi::xml_node data = FirstChild(ws, "sheetData");
  if (!data) data = insertOrdered(ws, "sheetData", kWorksheetOrder);
  pugi::xml_node row;
  int implicitRow = 0;
  // Cells written in order land at the end: the last row is looked at first.
  pugi::xml_node lastRow = data.last_child();
  // Trailing whitespace text or a foreign element is passed over to reach the last real row.
  while (lastRow && (lastRow.type() != pugi::node_element || LocalName(lastRow) != "row")) {
    lastRow = lastRow.previous_sibling();
  }
  if (!lastRow) {
    row = data.append_child(sameNs(data, "row").c_str());
    row.append_attribute("r") = ref.row;
  } else if (pugi::xml_attribute a = lastRow.attribute("r"); a && a.as_int() < ref.row) {
    row = data.append_child(sameNs(data, "row").c_str());
    row.append_attribute("r") = ref.row;
  } else if (a && a.as_int() == ref.row) {
    row = lastRow;
  }
  // The full walk is needed when the last row has no number of its own or lies beyond the wanted
  // one; when a row was found or made above, it starts from a null node and does nothing.
  for (pugi::xml_node r = row ? pugi::xml_node() : data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || LocalName(r) != "row") continue;
    // A row without r counts one on from the row before: after r=3 it is row 4. That number is
    // written out before anything is inserted, since a new row in front would otherwise shift it.
    int num = r.attribute("r").as_int(implicitRow + 1);
    if (!r.attribute("r")) r.append_attribute("r") = num;
    implicitRow = num;
    if (num == ref.row) {
      row = r;
      break;
    }
    // The first row beyond the wanted one marks the gap, so the new row goes in front of it and
    // the rows stay ascending. Rows further on need no number written, as they still count from
    // the same neighbour.
    if (num > ref.row) {
      row = data.insert_child_before(sameNs(data, "row").c_str(), r);
      row.append_attribute("r") = ref.row;
      break;
    }
  }
  // Reached when the last row had no r and its implied number is still below the wanted one; the
  // walk above has numbered it by now, so a new row can follow.
  if (!row) {
    row = data.append_child(sameNs(data, "row").c_str());
    row.append_attribute("r") = ref.row;
  }
  // The spans hint would be stale.
  row.remove_attribute("spans");
  pugi::xml_node lastCell = row.last_child();
  while (lastCell && (lastCell.type() != pugi::node_element || LocalName(lastCell) != "c")) {
    lastCell = lastCell.previous_sibling();
  }
  if (!lastCell) {
    pugi::xml_node n = row.append_child(sameNs(row, "c").c_str());
    n.append_attribute("r") = CellName(ref.col, ref.row).c_str();
    return n;
  }
  // The end decides only if the last cell carries a readable name. With a missing or unreadable
  // one, or a wanted column further left, the cells are walked from the start.
  if (pugi::xml_attribute a = lastCell.attribute("r")) {
    if (auto p = ParseCellName(a.value())) {
      if (p->col < ref.col) {
        pugi::xml_node n = row.append_child(sameNs(row, "c").c_str());
        n.append_attribute("r") = CellName(ref.col, ref.row).c_str();
        return n;
      }
      if (p->col == ref.col) return lastCell;
    }
  }
  int implicitCol = 0;
  for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || LocalName(c) != "c") continue;
    // Columns are implied like rows, and an unreadable name counts as the next column too. For
    // column D among B2, an unnamed cell and E2, the unnamed one is written out as C2 and D2 is
    // inserted before E2.
    int col = implicitCol + 1;
    if (auto a = c.attribute("r")) {
      if (auto p = ParseCellName(a.value())) col = p->col;
    } else {
      c.append_attribute("r") = CellName(col, ref.row).c_str();
    }
    implicitCol = col;
    if (col == ref.col) return c;
    if (col > ref.col) {
      pugi::xml_node n = row.insert_child_before(sameNs(row, "c").c_str(), c);
      n.append_attribute("r") = CellName(ref.col, ref.row).c_str();
      return n;
    }
  }
  pugi::xml_node n = row.append_child(sameNs(row, "c").c_str());
  n.append_attribute("r") = CellName(ref.col, ref.row).c_str();
  return n;
}

// The range of the cells a sheet tree holds, numbered as readers number
// them (a row or cell without r follows the one before); "" for none.
inline std::string usedRange(pugi::xml_node ws) {
  // Both corners start reversed, lo at the far end and hi at zero, so the first cell sets them.
  // Cells at B2 and D5 leave lo at B2 and hi at D5; a sheet without cells leaves hi.row at 0,
  // which gives the empty string. Unlike cellNode, nothing is written to the tree.
  CellRef lo{kMaxColumns, kMaxRows}, hi{0, 0};
  int row = 0;
  for (pugi::xml_node r : Children(FirstChild(ws, "sheetData"), "row")) {
    row = r.attribute("r").as_int(row + 1);
    // A number below 1 isn't a valid row, so its cells are left out, but the count still runs on
    // from it for the next row without r.
    if (row < 1) continue;
    int col = 0;
    for (pugi::xml_node c : Children(r, "c")) {
      int next = col + 1;
      if (pugi::xml_attribute a = c.attribute("r")) {
        if (auto at = ParseCellName(a.value())) next = at->col;
      }
      col = next;
      lo = CellRef{std::min(lo.col, col), std::min(lo.row, row)};
      hi = CellRef{std::max(hi.col, col), std::max(hi.row, row)};
    }
  }
  return hi.row > 0 ? grownRange(CellName(lo.col, lo.row), hi) : std::string();
}

// Widens the declared dimension to take in ref and never shrinks it. Only the tree changes; the
// sheet has to be marked as changed by whoever fetched it.
inline void growDimension(pugi::xml_node ws, const CellRef& ref) {
  pugi::xml_node dim = FirstChild(ws, "dimension");
  std::string cur;
  if (dim) {
    cur = dim.attribute("ref").value();
  } else {
    // One made where there was none covers the cells already there.
    cur = usedRange(ws);
    dim = insertOrdered(ws, "dimension", kWorksheetOrder);
  }
  const std::string text = grownRange(cur, ref);
  // The old attribute goes first, because append_attribute adds a second ref instead of replacing
  // the one there.
  dim.remove_attribute("ref");
  dim.append_attribute("ref") = text.c_str();
}

// Takes away formula, value and inline text but leaves the cell and its style number. hadFormula
// is only ever set to true, so the caller starts it at false and can gather the answer over many
// cells.
inline void clearContent(pugi::xml_node c, bool* hadFormula) {
  for (std::string_view n : {"f", "v", "is"}) {
    // Children hands back a list made beforehand, which is why removing nodes inside the loop
    // doesn't disturb it.
    for (auto k : Children(c, n)) {
      if (n == "f") *hadFormula = true;
      c.remove_child(k);
    }
  }
  // The type has to go with the value: a leftover t="s" would make a number stored next read as an
  // index into the shared strings.
  c.remove_attribute("t");
}

}  // namespace internal

using namespace internal;

struct Workbook::Impl {
  std::unique_ptr<Package> pkg;
  // Package name of the workbook part. The targets in rels are relative to its folder, so both are
  // needed to find any sheet, style or string part.
  std::string wbPart;
  std::unique_ptr<pugi::xml_document> wb, rels, types;
  // The flags say which of the three trees differ from the package. Code that edits a tree sets
  // its flag itself; a change without it isn't noted as one to write back.
  bool wbDirty = false, relsDirty = false, typesDirty = false;
  // Keyed by part name, not sheet name, so a renamed sheet keeps its tree. The unique_ptr lets
  // sheetDoc hand out a raw pointer that stays good while other sheets are added to the map. A
  // tree here may have been parsed for reading only.
  std::map<std::string, std::unique_ptr<pugi::xml_document>> sheetDocs;  // parsed sheets
  std::set<std::string> dirtySheets;  // the parsed sheets that changed

  // Read-side caches, filled on first use.
  mutable bool stylesLoaded = false;
  // Number format id by cell format number, the position of the xf element in cellXfs.
  mutable std::vector<int> xfNumFmt;
  mutable std::map<int, std::string> customFmts;
  mutable bool sstLoaded = false;
  mutable std::vector<std::string> sst;
  // The first failure to read the shared strings, kept so that later calls report the same error
  // instead of trying again.
  mutable std::optional<Error> sstError;

  pugi::xml_node root() const { return wb->document_element(); }
  pugi::xml_node sheetsNode() const { return FirstChild(root(), "sheets"); }
  std::vector<pugi::xml_node> sheetNodes() const { return Children(sheetsNode(), "sheet"); }

  // Ids are compared exactly, and the target comes back as a full package name. An unknown id
  // gives an empty string and leaves type untouched.
  std::string relTarget(std::string_view id, std::string* type = nullptr) const {
    for (auto r : Children(rels->document_element(), "Relationship")) {
      if (id == r.attribute("Id").value()) {
        if (type) *type = r.attribute("Type").value();
        return resolveTarget(wbPart, r.attribute("Target").value());
      }
    }
    return "";
  }
  // The first relationship of the kind wins; an empty string means the workbook has none.
  std::string partOfType(std::string_view type) const {
    for (auto r : Children(rels->document_element(), "Relationship")) {
      if (relTypeIs(r.attribute("Type").value(), type)) {
        return resolveTarget(wbPart, r.attribute("Target").value());
      }
    }
    return "";
  }
  std::string sheetPart(const pugi::xml_node& sheet) const {
    return relTarget(attrLocal(sheet, "id").value());
  }

  bool date1904() const {
    pugi::xml_node pr = FirstChild(root(), "workbookPr");
    // An absent workbookPr gives a null node and so an empty value, which means the 1900 date
    // system. Both spellings of an XML boolean count as true.
    std::string_view v = attrLocal(pr, "date1904").value();
    return v == "1" || v == "true";
  }

  // Three outcomes: an invalid name is an error, a valid one without a match is -1, otherwise the
  // position in workbook order, the same index that sheetDoc and tabSelected take.
  Result<int> findSheet(std::string_view name) const {
    TRY(CheckSheetName(name));
    auto nodes = sheetNodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (SameSheetName(nodes[i].attribute("name").value(), name)) return static_cast<int>(i);
    }
    return -1;
  }
  // For calls that can't go on without the sheet: findSheet's -1 becomes a kNotFound error here,
  // so the index returned is never negative.
  Result<int> requireSheet(std::string_view name) const {
    ASSIGN_OR_RETURN(int i, findSheet(name));
    if (i < 0) return Fail(kNotFound, fmt::format("sheet {} does not exist", name));
    return i;
  }

  void loadStyles() const {
    if (stylesLoaded) return;
    // Set before the work, so a missing or unreadable style sheet is tried once only. The tables
    // then stay empty and formatCode answers General for each style.
    stylesLoaded = true;
    std::string part = partOfType(kRelStyles);
    if (part.empty() || !pkg->Has(part)) return;
    auto data = pkg->Read(part);
    if (!data) return;
    auto doc = parseDoc(*data, part);
    if (!doc) return;
    pugi::xml_node ss = (*doc)->document_element();
    for (auto f : Children(FirstChild(ss, "numFmts"), "numFmt")) {
      customFmts[f.attribute("numFmtId").as_int(-1)] = f.attribute("formatCode").value();
    }
    for (auto xf : Children(FirstChild(ss, "cellXfs"), "xf")) {
      // An xf without an id still gets an entry, with 0, because leaving one out would shift the
      // number of each format after it.
      xfNumFmt.push_back(xf.attribute("numFmtId").as_int(0));
    }
  }
  std::string_view formatCode(int style) const {
    loadStyles();
    // A cell may name a format the table doesn't hold, so the index is checked before use.
    if (style < 0 || style >= static_cast<int>(xfNumFmt.size())) return "General";
    int id = xfNumFmt[static_cast<size_t>(style)];
    // A code stored in the workbook goes before the built-in one for the same id. The view points
    // into customFmts, so it must not be kept past a reload of the styles.
    if (auto it = customFmts.find(id); it != customFmts.end()) return it->second;
    return BuiltinNumFmt(id);
  }

  Status loadSst() const {
    if (sstLoaded) {
      if (sstError) return Fail(*sstError);
      return {};
    }
    sstLoaded = true;
    std::string part = partOfType(kRelSharedStrings);
    // A workbook without shared strings is fine: the table stays empty and the call succeeds.
    if (part.empty() || !pkg->Has(part)) return {};
    // The table is kept whole, so it gets the bound of a part read whole.
    auto src = pkg->Stream(part, true);
    if (!src) {
      sstError = src.error();
      return Fail(src.error());
    }
    XmlScanner sc(std::move(*src));
    std::string cur;
    bool inSi = false, inT = false;
    int rph = 0;
    // One entry is built per si element from all the t texts inside it, so the rich text runs "ab"
    // and "cd" become "abcd". Text inside rPh is a phonetic reading, not part of what the cell
    // shows, and the counter keeps it out.
    for (;;) {
      auto ev = sc.Next();
      if (!ev) {
        sstError = Error::Wrap("shared strings", ev.error());
        return Fail(*sstError);
      }
      if (*ev == XmlScanner::Event::Eof) break;
      if (*ev == XmlScanner::Event::Start) {
        if (sc.Name() == "si") {
          inSi = true;
          cur.clear();
        } else if (sc.Name() == "rPh") {
          ++rph;
        } else if (sc.Name() == "t") {
          inT = true;
        }
      } else if (*ev == XmlScanner::Event::End) {
        if (sc.Name() == "si") {
          // An empty entry is stored as well, since cells refer to strings by position.
          sst.push_back(std::move(cur));
          cur.clear();
          inSi = false;
        } else if (sc.Name() == "rPh") {
          --rph;
        } else if (sc.Name() == "t") {
          inT = false;
        }
      } else if (inSi && inT && rph == 0) {
        cur += sc.Text();
      }
    }
    return {};
  }

  // The sheet's tree; a tree asked for to change is written back on saving.
  Result<pugi::xml_document*> sheetDoc(int index, bool change = true) {
    auto nodes = sheetNodes();
    std::string part = sheetPart(nodes[static_cast<size_t>(index)]);
    if (part.empty()) return Fail(fmt::format("sheet {} has no part", index));
    // The mark is made before the lookup, so a tree first parsed for reading is still written back
    // once it is asked for again to change.
    if (change) dirtySheets.insert(part);
    if (auto it = sheetDocs.find(part); it != sheetDocs.end()) return it->second.get();
    ASSIGN_OR_RETURN(std::string data, pkg->Read(part));
    ASSIGN_OR_RETURN(auto doc, parseDoc(data, part));
    // The sheets list can also name other kinds, such as chart sheets, which have no cell grid.
    // They are refused before being cached.
    if (LocalName(doc->document_element()) != "worksheet") {
      return Fail(fmt::format("part {} is not a worksheet", part));
    }
    pugi::xml_document* raw = doc.get();
    sheetDocs[part] = std::move(doc);
    return raw;
  }

  // The calculation chain is an optional list of formula cells that goes stale when formulas
  // change, and spreadsheet programs rebuild it. Part, relationship and content type go together,
  // as a leftover entry would point at a part that is gone.
  void removeCalcChain() {
    // The name is looked up first because it comes from the relationship removed below.
    std::string part = partOfType(kRelCalcChain);
    if (part.empty()) return;
    pkg->Remove(part);
    for (auto r : Children(rels->document_element(), "Relationship")) {
      if (relTypeIs(r.attribute("Type").value(), kRelCalcChain)) {
        rels->document_element().remove_child(r);
      }
    }
    removeOverride(part);
    relsDirty = true;
  }
  void removeOverride(std::string_view part) {
    // Part names in the type list start with a slash, those in the package don't.
    std::string name = "/" + std::string(part);
    for (auto o : Children(types->document_element(), "Override")) {
      if (name == o.attribute("PartName").value()) {
        types->document_element().remove_child(o);
        typesDirty = true;
      }
    }
  }
  void addOverride(std::string_view part, const char* type) {
    // Dropping an earlier entry first leaves a single Override for the part, as the package format
    // requires.
    removeOverride(part);
    pugi::xml_node o = types->document_element().append_child("Override");
    o.append_attribute("PartName") = ("/" + std::string(part)).c_str();
    o.append_attribute("ContentType") = type;
    typesDirty = true;
  }

  // Whether the sheet's first view is marked selected; read without a tree
  // unless the sheet is being edited.
  bool tabSelected(int index) const {
    auto nodes = sheetNodes();
    std::string part = sheetPart(nodes[static_cast<size_t>(index)]);
    // A tree already parsed may hold edits the package doesn't have yet, so it goes before the
    // stored part.
    if (auto it = sheetDocs.find(part); it != sheetDocs.end()) {
      pugi::xml_node v =
          FirstChild(FirstChild(it->second->document_element(), "sheetViews"), "sheetView");
      std::string_view s = v.attribute("tabSelected").value();
      return s == "1" || s == "true";
    }
    auto src = pkg->Stream(part);
    if (!src) return false;
    XmlScanner sc(std::move(*src));
    for (;;) {
      auto ev = sc.Next();
      // A read error or the end of the part counts as not selected.
      if (!ev || *ev == XmlScanner::Event::Eof) return false;
      if (*ev != XmlScanner::Event::Start) continue;
      if (sc.Name() == "sheetView") {
        std::string_view s = sc.Attr("tabSelected");
        return s == "1" || s == "true";
      }
      // The views stand before the cells, so once sheetData begins there is nothing left to find,
      // and a large sheet isn't read through.
      if (sc.Name() == "sheetData") return false;
    }
  }

  void setTabSelected(int index, bool on) {
    // Asking for the tree marks the sheet as changed, even if the setting ends up the same. A
    // sheet that can't be parsed, a chart sheet for one, is left as it is without an error.
    auto doc = sheetDoc(index);
    if (!doc) return;
    pugi::xml_node ws = (*doc)->document_element();
    pugi::xml_node views = FirstChild(ws, "sheetViews");
    if (!views) views = insertOrdered(ws, "sheetViews", kWorksheetOrder);
    pugi::xml_node v = FirstChild(views, "sheetView");
    if (!v) {
      v = views.append_child(sameNs(views, "sheetView").c_str());
      // The schema requires workbookViewId on each view; 0 means the first workbook view.
      v.append_attribute("workbookViewId") = "0";
    }
    // Removed in either case: an absent attribute means not selected, and setting it again must
    // not leave two.
    v.remove_attribute("tabSelected");
    if (on) v.prepend_attribute("tabSelected") = "1";
  }

  // The parts that a part's relationships of one kind ("drawing", "table")
  // point at, inside the package.
  std::vector<std::string> relatedParts(const std::string& part, std::string_view kind) const;
  // A batch of cells read from its items: places, values and the items to
  // write, the failures in order, the corners of what is written
  // (workbook.cpp).
  struct CellBatch {
    std::shared_ptr<CellWrites> writes;
    ItemFailures failed;
    // The corners start reversed so that the first cell counted can pull both to itself; while
    // none has been, lo lies beyond hi.
    CellRef lo{kMaxColumns, kMaxRows}, hi{1, 1};
  };
  CellBatch readCellItems(size_t count, const CellItem& item);
  // The batch set in the sheet at idx as it streams; false when the sheet
  // is to be edited as a tree.
  bool setCellsStreamed(int idx, CellBatch& batch);
  // Rows or columns of the sheet at idx inserted or removed (structure.cpp).
  Status shiftSheet(int idx, SheetShift shift);

  // The style sheet's part (made when missing), its tree, and the tree
  // stored back with the read-side caches dropped (styles.cpp).
  std::string stylesPart();
  Result<std::unique_ptr<pugi::xml_document>> stylesDoc(std::string& part);
  void storeStyles(const std::string& part, const pugi::xml_document& doc);

  // The sheet's drawing part and its tree, made with the sheet's link to it
  // when the sheet has none (graphics.cpp).
  Result<std::string> drawingOf(int idx, std::unique_ptr<pugi::xml_document>& out);

  // Without create this is a plain read and gives a null node when the view is missing. With
  // create, the missing elements are made, but wbDirty isn't set, so the caller has to do that.
  pugi::xml_node workbookView(bool create) {
    pugi::xml_node views = FirstChild(root(), "bookViews");
    if (!views && !create) return {};
    if (!views) views = insertOrdered(root(), "bookViews", kWorkbookOrder);
    pugi::xml_node v = FirstChild(views, "workbookView");
    if (!v && create) v = views.append_child(sameNs(views, "workbookView").c_str());
    return v;
  }
};

}  // namespace vantrel::platform::ooxml
