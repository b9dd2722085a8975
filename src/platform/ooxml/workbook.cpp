/*
 * Implements a workbook kept as a package of parts, with the workbook part, its relationships and
 * the content types held as parsed trees. Edits change these trees, or a sheet's own tree in
 * sheetDocs, and mark them dirty; SaveAs serializes what is marked into the package and writes it
 * out. A sheet's position is its place among the sheet elements of the workbook tree, and methods
 * given a name turn it into that index first. A batch of cell values can go around the sheet tree,
 * as a filter laid over the part's byte source. Reading runs a scanner over the serialized tree if
 * there is one, else over the package's stream, and hands out formatted text.
 */
#include "platform/ooxml/workbook.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "platform/ooxml/cells.h"
#include "platform/ooxml/formula.h"
#include "platform/ooxml/helpers.h"
#include "platform/ooxml/numfmt.h"
#include "platform/ooxml/workbook_impl.h"
#include "platform/ooxml/xml_scan.h"
#include "platform/ooxml/xml_tree.h"

namespace vantrel::platform::ooxml {

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;

// The workbook part is found through the package relationships, not by a fixed path, so its folder
// may differ from xl. Sheet parts are not read here, so a damaged sheet shows up only when a later
// call reads it.
Result<std::unique_ptr<Workbook>> Workbook::Open(const std::string& path, const Limits& limits) {
  ASSIGN_OR_RETURN(auto pkg, Package::Open(path, limits));
  auto impl = std::make_unique<Impl>();
  impl->pkg = std::move(pkg);
  auto bad = [&](std::string why) {
    return Fail(fmt::format("open {}: not a workbook: {}", path, why));
  };
  if (!impl->pkg->Has("_rels/.rels")) return bad("no package relationships");
  ASSIGN_OR_RETURN(std::string top, impl->pkg->Read("_rels/.rels"));
  ASSIGN_OR_RETURN(auto topDoc, parseDoc(top, "_rels/.rels"));
  for (auto r : Children(topDoc->document_element(), "Relationship")) {
    // The first relationship of the office document type wins. The empty source part stands for
    // the package itself, so the target is taken from the archive's root.
    if (relTypeIs(r.attribute("Type").value(), kRelOfficeDoc)) {
      impl->wbPart = resolveTarget("", r.attribute("Target").value());
      break;
    }
  }
  // An empty wbPart means that no relationship matched; a name that the archive does not hold is
  // the other way to have no workbook.
  if (impl->wbPart.empty() || !impl->pkg->Has(impl->wbPart)) return bad("no workbook part");
  ASSIGN_OR_RETURN(std::string wbData, impl->pkg->Read(impl->wbPart));
  ASSIGN_OR_RETURN(impl->wb, parseDoc(wbData, impl->wbPart));
  // The sheet list must exist from here on: NewSheet appends to sheetsNode() and DeleteSheet
  // removes from it with no check of their own.
  if (LocalName(impl->root()) != "workbook" || !impl->sheetsNode()) return bad("no sheet list");
  const std::string relsPart = relsPartOf(impl->wbPart);
  if (!impl->pkg->Has(relsPart)) return bad("no workbook relationships");
  ASSIGN_OR_RETURN(std::string relsData, impl->pkg->Read(relsPart));
  ASSIGN_OR_RETURN(impl->rels, parseDoc(relsData, relsPart));
  if (!impl->pkg->Has("[Content_Types].xml")) return bad("no content types");
  ASSIGN_OR_RETURN(std::string typesData, impl->pkg->Read("[Content_Types].xml"));
  ASSIGN_OR_RETURN(impl->types, parseDoc(typesData, "[Content_Types].xml"));
  std::unique_ptr<Workbook> wb(new Workbook(std::move(impl)));
  // Save writes to this path. New leaves it empty, so a new workbook has to go through SaveAs once
  // before Save works.
  wb->path_ = path;
  return wb;
}

// Builds a one-sheet workbook in memory from fixed texts; nothing touches the disk. The texts
// depend on each other: the sheet's r:id must match a relationship Id, that relationship's target
// must match the part set in the package, and each part needs its content type.
std::unique_ptr<Workbook> Workbook::New() {
  auto impl = std::make_unique<Impl>();
  impl->pkg = Package::New();
  impl->wbPart = "xl/workbook.xml";
  const std::string now = nowW3c();
  impl->pkg->Set(
      "_rels/.rels",
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                  "Target=\"xl/workbook.xml\"/><Relationship Id=\"rId2\" Type=\"{}\" "
                  "Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" "
                  "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                  "extended-properties\" Target=\"docProps/app.xml\"/></Relationships>",
                  kPkgRelNs, kRelOfficeDoc, kRelCore));
  impl->pkg->Set("docProps/app.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                 "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                 "extended-properties\"><Application>Vantrel</Application></Properties>");
  impl->pkg->Set(
      "docProps/core.xml",
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/"
                  "metadata/core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                  "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                  "<dcterms:created xsi:type=\"dcterms:W3CDTF\">{0}</dcterms:created>"
                  "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{0}</dcterms:modified>"
                  "</cp:coreProperties>",
                  now));
  // The single entry in cellXfs is style 0, the one ScanSheetAt assumes for a cell without an s
  // attribute. Spreadsheet programs expect the first two fills to be none and gray125, so fills of
  // one's own come after these.
  impl->pkg->Set(
      "xl/styles.xml",
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<styleSheet xmlns=\"{}\"><fonts count=\"1\"><font><sz val=\"11\"/>"
                  "<name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
                  "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
                  "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\">"
                  "<border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                  "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
                  "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" "
                  "fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                  "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
                  "builtinId=\"0\"/></cellStyles></styleSheet>",
                  kMainNs));
  impl->pkg->Set("xl/worksheets/sheet1.xml", newSheetXml());
  auto wb = parseDoc(
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<workbook xmlns=\"{}\" xmlns:r=\"{}\"><bookViews><workbookView "
                  "activeTab=\"0\"/></bookViews><sheets><sheet name=\"Sheet1\" sheetId=\"1\" "
                  "r:id=\"rId1\"/></sheets><calcPr calcId=\"191029\"/></workbook>",
                  kMainNs, kRelNs),
      impl->wbPart);
  // Targets are relative to the folder of the workbook part, so worksheets/sheet1.xml here is
  // xl/worksheets/sheet1.xml in the package.
  auto rels = parseDoc(
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                  "<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}\" "
                  "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"{}\" "
                  "Target=\"styles.xml\"/></Relationships>",
                  kPkgRelNs, kRelWorksheet, kRelStyles),
      "xl/_rels/workbook.xml.rels");
  auto types = parseDoc(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "</Types>",
      "[Content_Types].xml");
  // Fixed texts that parse.
  impl->wb = std::move(*wb);
  impl->rels = std::move(*rels);
  impl->types = std::move(*types);
  // These three parts exist only as trees so far and were not set in the package. Without the
  // marks, SaveAs would write an archive that lacks them.
  impl->wbDirty = impl->relsDirty = impl->typesDirty = true;
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

std::vector<std::string> Workbook::SheetList() const {
  std::vector<std::string> out;
  for (auto s : impl_->sheetNodes()) out.emplace_back(s.attribute("name").value());
  return out;
}

// A workbook without bookViews, workbookView or activeTab gives 0, since a lookup on an empty pugi
// node yields an empty attribute and as_int then returns its default.
int Workbook::ActiveSheetIndex() const {
  pugi::xml_node v = FirstChild(FirstChild(impl_->root(), "bookViews"), "workbookView");
  return v.attribute("activeTab").as_int(0);
}

bool Workbook::SheetHidden(int index) const {
  auto nodes = impl_->sheetNodes();
  // A position outside the list counts as not hidden rather than as an error.
  if (index < 0 || index >= static_cast<int>(nodes.size())) return false;
  std::string_view st = nodes[static_cast<size_t>(index)].attribute("state").value();
  return st == "hidden" || st == "veryHidden";
}

// A name that no sheet has gives a negative index, not an error; NewSheet and DeleteSheet test for
// that.
Result<int> Workbook::SheetIndex(std::string_view name) const { return impl_->findSheet(name); }

// Asking for a name that exists returns that sheet's index and changes nothing. A new sheet goes
// to the end of the list, so the positions of the others stay valid.
Result<int> Workbook::NewSheet(std::string_view name) {
  ASSIGN_OR_RETURN(int existing, impl_->findSheet(name));
  if (existing >= 0) return existing;
  Impl& m = *impl_;
  // A part name, a relationship id and a sheet id that nothing uses yet.
  std::set<std::string> ids;
  for (auto r : Children(m.rels->document_element(), "Relationship")) {
    ids.insert(r.attribute("Id").value());
  }
  // Takes the lowest free number: with rId1, rId2 and rId4 in use the new relationship is rId3.
  int rid = 1;
  while (ids.count(fmt::format("rId{}", rid))) ++rid;
  // Sheet ids go one above the highest instead of filling gaps: ids 1 and 3 lead to 4.
  unsigned sheetId = 0;
  for (auto s : m.sheetNodes()) sheetId = std::max(sheetId, s.attribute("sheetId").as_uint(0));
  // The search starts at the sheet count plus one. With two sheets it tries sheet3.xml first and
  // moves to sheet4.xml if that part exists, which can happen once sheets have been deleted. The
  // number in a part name therefore says nothing about the sheet's position.
  int n = static_cast<int>(m.sheetNodes().size()) + 1;
  std::string part;
  for (;; ++n) {
    part = fmt::format("{}worksheets/sheet{}.xml", folderOf(m.wbPart), n);
    if (!m.pkg->Has(part)) break;
  }
  m.pkg->Set(part, newSheetXml());
  pugi::xml_node rel = m.rels->document_element().append_child("Relationship");
  rel.append_attribute("Id") = fmt::format("rId{}", rid).c_str();
  rel.append_attribute("Type") = kRelWorksheet;
  // Uses the same n as the part name above, but relative to the workbook part's folder; the two
  // must stay in step or the sheet's relationship leads nowhere.
  rel.append_attribute("Target") = fmt::format("worksheets/sheet{}.xml", n).c_str();
  m.relsDirty = true;
  m.addOverride(part, kCtWorksheet);
  pugi::xml_node sheets = m.sheetsNode();
  pugi::xml_node s = sheets.append_child(sameNs(sheets, "sheet").c_str());
  s.append_attribute("name") = std::string(name).c_str();
  s.append_attribute("sheetId") = sheetId + 1;
  std::string prefix = relPrefix(m.root());
  // The id attribute has to be in the relationships namespace, whose prefix each document chooses
  // for itself. If the root declares none, r is bound there before it is used.
  if (prefix.empty()) {
    m.root().append_attribute("xmlns:r") = kRelNs;
    prefix = "r";
  }
  s.append_attribute((prefix + ":id").c_str()) = fmt::format("rId{}", rid).c_str();
  m.wbDirty = true;
  return static_cast<int>(m.sheetNodes().size()) - 1;
}

// An unknown name, or the last remaining sheet, is left alone and still reported as success, so a
// caller who must know has to look at the list afterwards.
Status Workbook::DeleteSheet(std::string_view name) {
  ASSIGN_OR_RETURN(int idx, impl_->findSheet(name));
  Impl& m = *impl_;
  auto nodes = m.sheetNodes();
  if (idx < 0 || nodes.size() < 2) return {};
  pugi::xml_node node = nodes[static_cast<size_t>(idx)];
  const std::string rid = attrLocal(node, "id").value();
  // Both the id and the part name are taken while the element still exists; node must not be used
  // after remove_child.
  const std::string part = m.sheetPart(node);
  m.sheetsNode().remove_child(node);
  for (auto r : Children(m.rels->document_element(), "Relationship")) {
    if (rid == r.attribute("Id").value()) m.rels->document_element().remove_child(r);
  }
  m.relsDirty = true;
  if (!part.empty()) {
    m.pkg->Remove(part);
    m.pkg->Remove(relsPartOf(part));
    // The tree and its dirty mark have to go together. SaveAs looks up each dirty part with
    // sheetDocs.at, which throws if the tree is gone, and a tree left behind with its mark would
    // put the deleted part back.
    m.sheetDocs.erase(part);
    m.dirtySheets.erase(part);
    m.removeOverride(part);
  }
  // Names scoped to the sheet go with it; later sheets move up by one.
  pugi::xml_node names = FirstChild(m.root(), "definedNames");
  for (auto dn : Children(names, "definedName")) {
    pugi::xml_attribute a = dn.attribute("localSheetId");
    if (!a) continue;
    // With sheet 1 deleted, a name scoped to 1 is dropped, one scoped to 2 becomes 1 and one
    // scoped to 0 stays. Names without localSheetId belong to the whole workbook and were skipped
    // above.
    int id = a.as_int(-1);
    if (id == idx) {
      names.remove_child(dn);
    } else if (id > idx) {
      a = id - 1;
    }
  }
  if (names && !FirstChild(names, "definedName")) m.root().remove_child(names);
  if (pugi::xml_node v = m.workbookView(false)) {
    // nodes was taken before the removal, so count is the number of sheets left. With four sheets
    // and tab 2 active, deleting sheet 0 gives 1, the same sheet. With three sheets and tab 2
    // active, deleting sheet 2 also gives 1, the new last one. Deleting the active tab 1 of three
    // keeps 1, now the sheet that followed it.
    int active = v.attribute("activeTab").as_int(0);
    int count = static_cast<int>(nodes.size()) - 1;
    if (active > idx || active >= count) active = std::max(0, active - 1);
    if (v.attribute("activeTab")) v.attribute("activeTab") = active;
    // The first tab in view must also be one that exists: with two sheets left, a stored 2 becomes
    // 1.
    if (pugi::xml_attribute f = v.attribute("firstSheet"); f && f.as_int(0) >= count) {
      f = std::max(0, count - 1);
    }
  }
  // The calculation chain lists the cells that hold formulas, and entries for a deleted sheet
  // would point at nothing. The part is optional, and spreadsheet programs build it again.
  m.removeCalcChain();
  m.wbDirty = true;
  return {};
}

namespace {

// Points the references of a part's formulas at the renamed sheet: cell
// formulas, defined names, validation and conditional-format formulas (their
// extension forms hold an f element too), chart series and in-workbook
// hyperlink locations. True when anything changed.
bool renameSheetRefs(pugi::xml_node root, std::string_view from, std::string_view to) {
  struct Walker : pugi::xml_tree_walker {
    std::string_view from, to;
    bool changed = false;
    // Returning true keeps the traversal going; false would end it at the first node.
    bool for_each(pugi::xml_node& n) override {
      visit(n);
      return true;
    }
    void visit(const pugi::xml_node& n) {
      if (n.type() != pugi::node_element) return;
      // Matching on the local name catches prefixed forms too, such as c:f in a chart.
      std::string_view name = LocalName(n);
      if (name == "f" || name == "formula" || name == "formula1" || name == "formula2" ||
          name == "definedName") {
        // Rewrites the direct text and CDATA children and leaves child elements alone. The changed
        // flag rises only when a text was replaced, so callers can skip writing back a part that
        // stayed the same.
        for (pugi::xml_node t = n.first_child(); t; t = t.next_sibling()) {
          if (t.type() != pugi::node_pcdata && t.type() != pugi::node_cdata) continue;
          if (auto r = RenameSheetInFormula(t.value(), from, to)) {
            t.set_value(r->c_str());
            changed = true;
          }
        }
      } else if (name == "hyperlink") {
        if (pugi::xml_attribute loc = n.attribute("location")) {
          if (auto r = RenameSheetInFormula(loc.value(), from, to)) {
            loc.set_value(r->c_str());
            changed = true;
          }
        }
      }
    }
  } w;
  w.from = from;
  w.to = to;
  // pugi's traverse visits the descendants but not the node it starts from, so the root is visited
  // by hand. CopySheet depends on this: it passes a definedName element as the root itself.
  w.visit(root);
  root.traverse(w);
  return w.changed;
}

// Whether a part's bytes may name the sheet: a cheap look before a tree is
// built. Only a plain ASCII name can be looked for (letter case aside).
bool mayName(std::string_view xml, std::string_view sheet) {
  // Such characters may be stored in another form: R&D is R&amp;D in XML, an apostrophe is doubled
  // inside a quoted sheet name, and a non-ASCII letter can be a character reference. Answering
  // true costs a parse at most, while a wrong false would leave references to the old name behind.
  for (char c : sheet) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '&' || c == '<' || c == '>' || c == '\'' ||
        c == '"') {
      return true;
    }
  }
  // A hit may be chance, as when the name is an ordinary word in the text; the tree walk that
  // follows then changes nothing.
  return lowerAscii(xml).find(lowerAscii(sheet)) != std::string::npos;
}

}  // namespace

// The old name must match exactly, letter case included, and when no sheet has it the call
// succeeds without a change. References are rewritten before the sheet's own name, so a part that
// fails to load returns the error while the sheet still has its old name.
Status Workbook::RenameSheet(std::string_view oldName, std::string_view newName) {
  TRY(CheckSheetName(oldName));
  TRY(CheckSheetName(newName));
  if (oldName == newName) return {};
  Impl& m = *impl_;
  auto nodes = m.sheetNodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (oldName != nodes[i].attribute("name").value()) continue;
    for (size_t k = 0; k < nodes.size(); ++k) {
      // The sheet itself is left out of the comparison, so a new name that SameSheetName treats as
      // equal to the old one is allowed.
      if (k != i && SameSheetName(nodes[k].attribute("name").value(), newName)) {
        return Fail(fmt::format("a sheet named {} exists already", newName));
      }
    }
    // References to the sheet follow it, on every sheet and chart and in
    // the defined names; a part that can't be read fails the rename.
    for (size_t k = 0; k < nodes.size(); ++k) {
      const std::string part = m.sheetPart(nodes[k]);
      // A sheet that has a tree skips the look at its bytes, because the package may lag behind
      // edits made in the tree. For the others the look avoids building trees for sheets that
      // cannot mention the name.
      if (!m.sheetDocs.count(part)) {
        ASSIGN_OR_RETURN(std::string data, m.pkg->Read(part));
        if (!mayName(data, oldName)) continue;
      }
      ASSIGN_OR_RETURN(pugi::xml_document * doc, m.sheetDoc(static_cast<int>(k), false));
      if (renameSheetRefs(doc->document_element(), oldName, newName)) m.dirtySheets.insert(part);
    }
    // Charts have no tree kept between calls, so each one is parsed, changed and put straight back
    // into the package.
    for (const auto& part : m.pkg->Names()) {
      if (!part.starts_with(folderOf(m.wbPart) + "charts/") || !part.ends_with(".xml")) continue;
      ASSIGN_OR_RETURN(std::string data, m.pkg->Read(part));
      if (!mayName(data, oldName)) continue;
      ASSIGN_OR_RETURN(auto doc, parseDoc(data, part));
      if (renameSheetRefs(doc->document_element(), oldName, newName)) {
        m.pkg->Set(part, serialize(*doc));
      }
    }
    // This covers the defined names, which live in the workbook tree. It does not touch the sheet
    // elements, so the name attribute is set separately.
    renameSheetRefs(m.root(), oldName, newName);
    nodes[i].attribute("name") = std::string(newName).c_str();
    m.wbDirty = true;
    return {};
  }
  return {};
}

namespace {

// The parts a copied sheet takes along, made in memory first so that a part
// it can't copy fails the copy before anything is written.
struct PartCopier {
  // Held by reference, so the package and the content types must outlive the copier, which only
  // reads them. The caller applies parts and overrides once the copying has succeeded.
  const Package& pkg;
  const pugi::xml_document& types;
  std::string fromSheet, toSheet;             // chart series on the source follow the copy
  std::map<std::string, std::string> copied;  // source part -> its copy
  std::vector<std::pair<std::string, std::string>> parts;      // new parts, in order
  std::vector<std::pair<std::string, std::string>> overrides;  // part, content type
  std::set<std::string> tableNames;  // every table name of the workbook, lower case
  unsigned tableId = 0;              // the highest table id of the workbook

  // Pending copies are not in the package yet, so they are checked as well; otherwise two charts
  // of one sheet could be given the same new name.
  bool taken(const std::string& name) const {
    if (pkg.Has(name)) return true;
    for (const auto& [n, data] : parts) {
      if (n == name) return true;
    }
    return false;
  }
  // The next free name beside the part: xl/charts/chart1.xml -> chart2.xml.
  std::string freeName(const std::string& part) const {
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the file name starts at the
    // beginning of the string.
    size_t slash = part.rfind('/') + 1;
    size_t dot = part.rfind('.');
    // A dot in a folder name is not an extension. Without an extension dot becomes the length, and
    // ext below is empty.
    if (dot == std::string::npos || dot < slash) dot = part.size();
    size_t digits = dot;
    while (digits > slash && std::isdigit(static_cast<unsigned char>(part[digits - 1]))) --digits;
    // The old number is dropped and counting starts at 1, so gaps are filled: with chart1.xml and
    // chart3.xml present, copying chart3.xml gives chart2.xml.
    const std::string stem = part.substr(0, digits), ext = part.substr(dot);
    for (int n = 1;; ++n) {
      std::string name = stem + std::to_string(n) + ext;
      if (!taken(name)) return name;
    }
  }
  // An empty result means that the part has no Override and is typed by the Default for its
  // extension. The copy keeps the extension, so the same Default covers it. Part names start with
  // a slash in the content types but not in the package.
  std::string contentType(const std::string& part) const {
    for (auto o : Children(types.document_element(), "Override")) {
      if ("/" + part == o.attribute("PartName").value()) return o.attribute("ContentType").value();
    }
    return "";
  }

  // A table keeps its range and gets an id and a name of its own.
  Status renumberTable(pugi::xml_document& doc) {
    pugi::xml_node t = doc.document_element();
    // Trailing digits are cut before numbering, so Sales2024 becomes Sales and its copy Sales1 if
    // that is free. A name of digits alone, or none, falls back to Table.
    std::string base = t.attribute("name").value();
    while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back()))) base.pop_back();
    if (base.empty()) base = "Table";
    std::string name;
    for (int n = 1;; ++n) {
      name = base + std::to_string(n);
      if (!tableNames.count(lowerAscii(name))) break;
    }
    // Recorded at once, so the next table of the same copy cannot pick this name.
    tableNames.insert(lowerAscii(name));
    for (const char* attr : {"name", "displayName"}) {
      if (!t.attribute(attr)) t.append_attribute(attr);
      t.attribute(attr) = name.c_str();
    }
    if (!t.attribute("id")) t.append_attribute("id");
    // tableId starts as the highest id in use and is raised before it is assigned: after 7 comes
    // 8.
    t.attribute("id") = ++tableId;
    return {};
  }

  // The copy of a part and of what its relationships reach; the name of the
  // copy. Pictures and media are shared, not copied: parts may share them.
  Result<std::string> copy(const std::string& part) {
    // A part reached over two paths is copied once, and both relationships lead to the one copy.
    if (auto it = copied.find(part); it != copied.end()) return it->second;
    ASSIGN_OR_RETURN(std::string data, pkg.Read(part));
    const std::string name = freeName(part);
    // Recorded before the relationships are followed. If a part further down points back here,
    // copy returns this name instead of recursing without end.
    copied[part] = name;
    // The empty entry reserves the name for taken(). It is kept as an index, not a reference,
    // because the recursion below appends to parts and may move its elements.
    const size_t at = parts.size();
    parts.emplace_back(name, "");
    if (std::string type = contentType(part); !type.empty()) overrides.emplace_back(name, type);
    const bool isTable = part.find("/tables/") != std::string::npos;
    const bool isChart = part.find("/charts/") != std::string::npos;
    if ((isTable || isChart) && part.ends_with(".xml")) {
      ASSIGN_OR_RETURN(auto doc, parseDoc(data, part));
      if (isTable && LocalName(doc->document_element()) == "table") TRY(renumberTable(*doc));
      // Chart series that read the source sheet are pointed at the copy; references to other
      // sheets stay as they are.
      if (isChart) renameSheetRefs(doc->document_element(), fromSheet, toSheet);
      data = serialize(*doc);
    }
    parts[at].second = std::move(data);
    // Relationships are read under the old part's name, since their relative targets count from
    // its folder, and stored under the new one.
    ASSIGN_OR_RETURN(std::string rels, copyRels(part));
    if (!rels.empty()) parts.emplace_back(relsPartOf(name), std::move(rels));
    return name;
  }

  // The relationships of a copied part, each internal target pointed at its
  // copy; "" when the part has none.
  Result<std::string> copyRels(const std::string& part) {
    // Calls copy for each target, and copy calls back here for that part's own relationships.
    // CopySheet enters at this level because the sheet itself is not a new part: it goes into one
    // that exists already.
    const std::string relsPart = relsPartOf(part);
    if (!pkg.Has(relsPart)) return std::string();
    ASSIGN_OR_RETURN(std::string data, pkg.Read(relsPart));
    ASSIGN_OR_RETURN(auto doc, parseDoc(data, relsPart));
    static const std::set<std::string_view> kShared = {"image", "hdphoto", "media",
                                                       "video", "audio",   "hyperlink"};
    static const std::set<std::string_view> kCopied = {
        "drawing",         "vmlDrawing",    "comments",        "table",
        "printerSettings", "chart",         "chartUserShapes", "chartStyle",
        "chartColorStyle", "themeOverride", "package"};
    for (auto r : Children(doc->document_element(), "Relationship")) {
      // The kind is the last segment of the type URI, so a type ending in relationships/chart
      // gives chart, whatever namespace comes before it.
      std::string_view type = r.attribute("Type").value();
      std::string_view kind = type.substr(type.rfind('/') + 1);
      if (std::string_view(r.attribute("TargetMode").value()) == "External" ||
          kShared.count(kind)) {
        continue;
      }
      const std::string target = resolveTarget(part, r.attribute("Target").value());
      // A kind in neither set fails the copy instead of being dropped or shared. A sheet with a
      // pivotTable relationship, for one, cannot be copied.
      if (!kCopied.count(kind)) {
        return Fail(fmt::format("the sheet's {} part {} cannot be copied", kind, target));
      }
      ASSIGN_OR_RETURN(std::string newPart, copy(target));
      // The copy sits beside the original, so only the file name changes.
      std::string t = r.attribute("Target").value();
      // For example ../drawings/drawing1.xml with the copy xl/drawings/drawing2.xml becomes
      // ../drawings/drawing2.xml; the folder is kept as it was written.
      t = t.substr(0, t.rfind('/') + 1) + newPart.substr(newPart.rfind('/') + 1);
      r.attribute("Target") = t.c_str();
    }
    return serialize(*doc);
  }
};

}  // namespace

// Both sheets must exist. The target keeps its name, position and part, while its content,
// relationships and same-named scoped names are replaced. Cell formulas are carried over as
// written: a formula that names the source sheet still reads the source.
Status Workbook::CopySheet(int from, int to) {
  Impl& m = *impl_;
  const int n = static_cast<int>(m.sheetNodes().size());
  if (from < 0 || to < 0) return Fail("a sheet position is negative");
  if (from == to) return Fail("a sheet cannot be copied onto itself");
  if (from >= n || to >= n) return Fail("no sheet at that position");
  auto nodes = m.sheetNodes();
  const std::string fromPart = m.sheetPart(nodes[static_cast<size_t>(from)]);
  const std::string toPart = m.sheetPart(nodes[static_cast<size_t>(to)]);
  ASSIGN_OR_RETURN(pugi::xml_document * src, m.sheetDoc(from, false));
  auto copy = std::make_unique<pugi::xml_document>();
  // A deep copy, so the changes below do not reach the source sheet's tree.
  copy->reset(*src);
  pugi::xml_node ws = copy->document_element();
  // A copied tabSelected would leave both sheets selected, and spreadsheet programs apply edits to
  // the whole group of selected sheets.
  if (pugi::xml_node views = FirstChild(ws, "sheetViews")) {
    for (auto v : Children(views, "sheetView")) v.remove_attribute("tabSelected");
  }
  // Drawings, comments, tables and page set-up come along as copies of
  // their parts; a kind of part that can't be copied stops the copy here.
  PartCopier pc{*m.pkg, *m.types, nodes[static_cast<size_t>(from)].attribute("name").value(),
                nodes[static_cast<size_t>(to)].attribute("name").value()};
  // Goes through the tables of the whole package, not just those of the source sheet, because
  // table names and ids must be unique in the workbook.
  for (const auto& part : m.pkg->Names()) {
    if (part.find("/tables/") == std::string::npos || !part.ends_with(".xml")) continue;
    ASSIGN_OR_RETURN(std::string data, m.pkg->Read(part));
    ASSIGN_OR_RETURN(auto doc, parseDoc(data, part));
    pugi::xml_node t = doc->document_element();
    pc.tableNames.insert(lowerAscii(t.attribute("name").value()));
    pc.tableNames.insert(lowerAscii(t.attribute("displayName").value()));
    pc.tableId = std::max(pc.tableId, t.attribute("id").as_uint(0));
  }
  // Tables and defined names share one set of names, so a new table must avoid both.
  for (auto dn : Children(FirstChild(m.root(), "definedNames"), "definedName")) {
    pc.tableNames.insert(lowerAscii(dn.attribute("name").value()));
  }
  // The last step that can fail; from here on the workbook is changed. Relationship ids are left
  // as they are and only targets change, so the r:id values inside the copied sheet still fit.
  ASSIGN_OR_RETURN(std::string relsXml, pc.copyRels(fromPart));
  for (auto& [part, data] : pc.parts) m.pkg->Set(part, std::move(data));
  for (const auto& [part, type] : pc.overrides) m.addOverride(part, type.c_str());
  const std::string toRels = relsPartOf(toPart);
  // A source without relationships must clear those of the target, which belong to the content
  // being replaced.
  if (relsXml.empty()) {
    m.pkg->Remove(toRels);
  } else {
    m.pkg->Set(toRels, relsXml);
  }
  // Names scoped to the source (print area and titles, filters) are given
  // to the copy, pointing at it.
  if (pugi::xml_node names = FirstChild(m.root(), "definedNames")) {
    auto scopedTo = [](const pugi::xml_node& dn, int sheet) {
      return dn.attribute("localSheetId") && dn.attribute("localSheetId").as_int(-1) == sheet;
    };
    std::vector<pugi::xml_node> scoped;
    for (auto dn : Children(names, "definedName")) {
      if (scopedTo(dn, from)) scoped.push_back(dn);
    }
    // A name may occur once in each scope, so a target name that a copied one would repeat is
    // removed first. Other names scoped to the target stay.
    for (auto old : Children(names, "definedName")) {
      if (!scopedTo(old, to)) continue;
      for (const auto& dn : scoped) {
        if (std::string_view(old.attribute("name").value()) == dn.attribute("name").value()) {
          names.remove_child(old);
          break;
        }
      }
    }
    for (const auto& dn : scoped) {
      pugi::xml_node c = names.insert_copy_after(dn, dn);
      c.attribute("localSheetId") = to;
      renameSheetRefs(c, pc.fromSheet, pc.toSheet);
      m.wbDirty = true;
    }
  }
  // Replaces a tree the target may have had, with its unsaved edits. The copy goes in at the end,
  // so an earlier error leaves the target's cells as they were.
  m.sheetDocs[toPart] = std::move(copy);
  m.dirtySheets.insert(toPart);
  return {};
}

// A position outside the list is clamped: with three sheets, 7 becomes 2 and -1 becomes 0. With no
// sheets the upper clamp gives -1 and the call ends.
void Workbook::SetActiveSheet(int index) {
  Impl& m = *impl_;
  const int n = static_cast<int>(m.sheetNodes().size());
  if (index < 0) index = 0;
  if (index >= n) index = n - 1;
  if (index < 0) return;
  pugi::xml_node v = m.workbookView(true);
  v.remove_attribute("activeTab");
  v.append_attribute("activeTab") = index;
  // The active tab may not lie before the first one in view: with sheet 1 active, a firstSheet of
  // 3 becomes 1.
  if (pugi::xml_attribute f = v.attribute("firstSheet"); f && f.as_int(0) > index) f = index;
  m.wbDirty = true;
  // The selection moves with the active sheet; a workbook that marks no
  // selected tab is left without one.
  bool moved = false;
  for (int i = 0; i < n; ++i) {
    if (i != index && m.tabSelected(i)) {
      m.setTabSelected(i, false);
      moved = true;
    }
  }
  if (moved && !m.tabSelected(index)) m.setTabSelected(index, true);
}

// Hiding is a request: the active sheet, a selected one and the last visible one stay shown, and
// the call still reports success. So does a name that no sheet has.
Status Workbook::SetSheetVisible(std::string_view name, bool visible) {
  TRY(CheckSheetName(name));
  Impl& m = *impl_;
  auto nodes = m.sheetNodes();
  int shown = 0;
  for (size_t i = 0; i < nodes.size(); ++i) shown += !SheetHidden(static_cast<int>(i));
  const int active = ActiveSheetIndex();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!SameSheetName(nodes[i].attribute("name").value(), name)) continue;
    if (visible) {
      // A sheet is visible when it has no state, so showing one means removing the attribute.
      if (nodes[i].attribute("state")) {
        nodes[i].remove_attribute("state");
        m.wbDirty = true;
      }
      continue;
    }
    const int idx = static_cast<int>(i);
    // A sheet that is already hidden is skipped, which also keeps veryHidden from being turned
    // into plain hidden.
    if (SheetHidden(idx)) continue;
    if (idx == active || m.tabSelected(idx) || shown < 2) continue;
    nodes[i].remove_attribute("state");
    nodes[i].append_attribute("state") = "hidden";
    --shown;
    m.wbDirty = true;
  }
  return {};
}

// The number is checked before the old content is cleared, so a refused value leaves the cell as
// it was. hadFormula tells the caller whether a formula was overwritten and the calculation chain
// has to go.
Status internal::writeCellValue(pugi::xml_node c, const CellValue& value, bool* hadFormula) {
  if (const double* v = std::get_if<double>(&value); v && !std::isfinite(*v)) {
    return Fail("a cell cannot hold an infinite or undefined number");
  }
  clearContent(c, hadFormula);
  const std::string ns = sameNs(c, "");
  if (std::holds_alternative<bool>(value)) {
    c.append_attribute("t") = "b";
    c.append_child((ns + "v").c_str()).text() = std::get<bool>(value) ? "1" : "0";
  } else if (std::holds_alternative<double>(value)) {
    // A number is written without a t attribute; ScanSheetAt reads a cell with no type as a
    // number.
    c.append_child((ns + "v").c_str()).text() = numberText(std::get<double>(value)).c_str();
  } else if (std::holds_alternative<std::string>(value)) {
    // Text goes inline: the shared string table is left as it is.
    c.append_attribute("t") = "inlineStr";
    pugi::xml_node t = c.append_child((ns + "is").c_str()).append_child((ns + "t").c_str());
    const std::string& s = std::get<std::string>(value);
    // XML readers may trim white space at the ends of a text, so a value such as " total" has to
    // ask for it to be kept.
    if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.find('\n') != std::string::npos ||
                       s.front() == '\t' || s.back() == '\t')) {
      t.append_attribute("xml:space") = "preserve";
    }
    t.text() = s.c_str();
  }
  return {};
}

Status Workbook::SetCellValue(std::string_view sheet, std::string_view cell,
                              const CellValue& value) {
  // The sheet and the cell name are checked before the sheet's tree is asked for, so a bad name
  // does not cost a parse.
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(CellRef ref, ParseCellName(cell));
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  bool hadFormula = false;
  TRY(writeCellValue(cellNode(ws, ref), value, &hadFormula));
  growDimension(ws, ref);
  if (hadFormula) impl_->removeCalcChain();
  return {};
}

namespace {

// A large batch's items are read side by side, a piece of at least this
// many on each helper: their names parsed, their values taken.
constexpr size_t kItemsPerPiece = 2048;

// The items [from, to) read into writes: each one's place and value, those
// to write in the order given, the failures in order and the corners.
struct ItemPiece {
  size_t from = 0, to = 0;
  // Indexes are held in 32 bits; SetCellValues refuses larger counts before any item is read.
  std::vector<uint32_t> order;
  Workbook::ItemFailures failed;
  // The corners start inside out, so the first good item sets both. A piece in which every item
  // failed then changes nothing when its corners are merged by min and max.
  CellRef lo{kMaxColumns, kMaxRows}, hi{1, 1};
  internal::Helpers::Job job;
};

// Writes only to the slots from..to of the shared arrays, so pieces can run at the same time
// without a lock. The lists are cleared at the start because a failed piece is run a second time.
void readItems(ItemPiece& piece, const Workbook::CellItem& item, CellWrites& writes) {
  piece.order.clear();
  piece.failed.clear();
  piece.order.reserve(piece.to - piece.from);
  for (size_t i = piece.from; i < piece.to; ++i) {
    CellValue& value = writes.values[i];
    // The callback fills the value in place and returns the cell's name. A failed item stays out
    // of order, so what is left in its slots is not written to the sheet.
    auto ref = ParseCellName(item(i, value));
    if (!ref) {
      piece.failed.emplace_back(i, std::move(ref).error());
      continue;
    }
    if (const double* v = std::get_if<double>(&value); v && !std::isfinite(*v)) {
      piece.failed.emplace_back(i, Error("a cell cannot hold an infinite or undefined number"));
      continue;
    }
    writes.at[i] = *ref;
    piece.order.push_back(static_cast<uint32_t>(i));
    piece.lo = CellRef{std::min(piece.lo.col, ref->col), std::min(piece.lo.row, ref->row)};
    piece.hi = CellRef{std::max(piece.hi.col, ref->col), std::max(piece.hi.row, ref->row)};
  }
}

}  // namespace

// For a large batch the callback runs on several threads at once, so it must allow concurrent
// calls. It may also see an index twice, when a piece is read again.
Workbook::Impl::CellBatch Workbook::Impl::readCellItems(size_t count, const CellItem& item) {
  CellBatch batch;
  // Shared, because setCellsStreamed hands the writes to a source that is still used after this
  // call has returned.
  batch.writes = std::make_shared<CellWrites>();
  CellWrites& writes = *batch.writes;
  writes.values.resize(count);
  writes.at.resize(count);
  // A batch of a piece or two stays on this thread (and starts no helper).
  internal::Helpers* helpers = count / kItemsPerPiece > 1 ? &internal::Helpers::Shared() : nullptr;
  // The calling thread reads one piece, hence the plus one. With 10000 items and two helpers,
  // 10000 / 2048 allows 4 pieces but only 3 are made.
  const size_t pieces =
      helpers ? std::min(count / kItemsPerPiece, std::max<size_t>(helpers->Count(), 1) + 1) : 1;
  std::vector<ItemPiece> parts(pieces);
  for (size_t k = 0; k < pieces; ++k) {
    // The bounds meet without gaps or overlap: 10000 items in 3 pieces give 0 to 3333, 3333 to
    // 6666 and 6666 to 10000.
    parts[k].from = count * k / pieces;
    parts[k].to = count * (k + 1) / pieces;
  }
  for (size_t k = 1; k < pieces; ++k) {
    // The job holds references into parts, item and writes, so parts must not be resized while
    // jobs are out.
    parts[k].job.run = [&piece = parts[k], &item, &writes] { readItems(piece, item, writes); };
    helpers->Submit(&parts[k].job);
  }
  readItems(parts[0], item, writes);
  for (size_t k = 1; k < pieces; ++k) {
    helpers->Wait(&parts[k].job);
    // A piece that threw on a helper (out of memory, a value that could not
    // be stored) is read again here, where the exception reaches the caller.
    if (parts[k].job.failed) readItems(parts[k], item, writes);
  }
  writes.order.reserve(count);
  for (ItemPiece& piece : parts) {
    // Pieces are joined by index, not by the time they finished, so writes and failures come out
    // in the order given. The last write to a place wins because of this order.
    writes.order.insert(writes.order.end(), piece.order.begin(), piece.order.end());
    for (auto& f : piece.failed) batch.failed.push_back(std::move(f));
    batch.lo = CellRef{std::min(batch.lo.col, piece.lo.col), std::min(batch.lo.row, piece.lo.row)};
    batch.hi = CellRef{std::max(batch.hi.col, piece.hi.col), std::max(batch.hi.row, piece.hi.row)};
  }
  // What follows a large batch is as a rule its save, whose rows and blocks
  // go to the helpers.
  if (helpers) helpers->Wake();
  return batch;
}

// Cells of a sheet not held as a tree are set as the part streams to the
// saved archive; false when the sheet must be edited as a tree (it has no
// sheet data to fill).
bool Workbook::Impl::setCellsStreamed(int idx, CellBatch& batch) {
  const std::string part = sheetPart(sheetNodes()[static_cast<size_t>(idx)]);
  // Once a sheet has a tree, a save may replace the part with that tree, and a filter laid over
  // the old source would be lost.
  if (part.empty() || sheetDocs.count(part)) return false;
  CellWrites& writes = *batch.writes;
  // In sheet order, the last write of a place kept; cells given in order,
  // as they mostly are, need neither. A tree edit that follows instead
  // writes the same cells: the last write of a place wins there too.
  auto less = [&](uint32_t a, uint32_t b) {
    const CellRef &x = writes.at[a], &y = writes.at[b];
    return x.row != y.row ? x.row < y.row : x.col < y.col;
  };
  std::vector<uint32_t>& order = writes.order;
  // Looks for a neighbour that does not come strictly later, which finds both wrong order and
  // repeated places. If there is none, the list is ready as it is.
  if (std::adjacent_find(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return !less(a, b); }) != order.end()) {
    // Stability matters: writes to one place must keep their given order, so that the last of the
    // run is the latest.
    std::stable_sort(order.begin(), order.end(), less);
    size_t n = 0;
    for (uint32_t i : order) {
      // Items 0 at A1, 1 at B1 and 2 at A1 sort to 0, 2, 1. Item 2 then takes the slot of item 0,
      // and the order ends as 2, 1.
      if (n > 0 && !less(order[n - 1], i)) {
        order[n - 1] = i;
      } else {
        order[n++] = i;
      }
    }
    order.resize(n);
  }
  // With nothing to write the part keeps its source, and failures already noted are still
  // returned.
  if (order.empty()) return true;
  auto source = pkg->Source(part);
  auto src = source ? (*source)() : Result<ChunkSource>(Fail(source.error()));
  // This reads the part through one source just to learn about it; the saved stream opens a new
  // one later.
  auto facts = src ? cellFacts(std::move(*src), writes) : Result<CellFacts>(Fail(src.error()));
  // A part that cannot be read fails the whole batch, so the items' own failures give way to one
  // entry for each index.
  if (!facts) {
    Error e = Error::Wrap(fmt::format("part {}", part), facts.error());
    batch.failed.clear();
    for (size_t i = 0; i < writes.values.size(); ++i) batch.failed.emplace_back(i, e);
    return true;
  }
  // Nothing has been changed in the package at this point, so the caller can start over with the
  // tree.
  if (!facts->hasData) return false;
  // The current source is kept and wrapped, so a second batch on the same sheet filters the result
  // of the first. The lambda holds copies, as it runs long after this function.
  SourceFactory before = *source;
  std::shared_ptr<const CellWrites> shared = batch.writes;
  const CellRef lo = batch.lo, hi = batch.hi;
  // A dimension made where there was none covers the cells already there:
  // readers that trust it must see every one.
  const std::string newDimension =
      facts->hasDimension ? std::string() : grownRange(grownRange(facts->used, lo), hi);
  pkg->SetSource(part, [before, shared, lo, hi, newDimension]() -> Result<ChunkSource> {
    ASSIGN_OR_RETURN(ChunkSource in, before());
    return setCellsStream(std::move(in), shared, lo, hi, newDimension);
  });
  if (facts->hadFormula) removeCalcChain();
  return true;
}

// Uses the same threshold as readCellItems, so a count that would be read on one thread wakes
// nobody. It has no effect on any result.
void Workbook::ExpectCells(size_t count) {
  if (count / kItemsPerPiece > 1) internal::Helpers::Shared().Wake();
}

// Bad items do not stop the good ones: each failure is returned with its index and the rest is
// written. The streamed way is tried first, and the tree is the fallback.
Workbook::ItemFailures Workbook::SetCellValues(std::string_view sheet, size_t count,
                                               const CellItem& item) {
  ItemFailures failed;
  auto idx = impl_->requireSheet(sheet);
  if (!idx || count > UINT32_MAX) {
    const Error e =
        idx ? Error(fmt::format("more than {} cells in one call", UINT32_MAX)) : idx.error();
    for (size_t i = 0; i < count; ++i) failed.emplace_back(i, e);
    return failed;
  }
  Impl::CellBatch batch = impl_->readCellItems(count, item);
  if (impl_->setCellsStreamed(*idx, batch)) return std::move(batch.failed);
  auto doc = impl_->sheetDoc(*idx);
  if (!doc) {
    // Without a tree no item was written, so each one is reported, including those that were fine
    // when read.
    for (size_t i = 0; i < count; ++i) failed.emplace_back(i, doc.error());
    return failed;
  }
  pugi::xml_node ws = (*doc)->document_element();
  const CellWrites& writes = *batch.writes;
  bool hadFormula = false;
  for (uint32_t i : writes.order) {
    // A value that passed its reading is one a cell can hold.
    (void)writeCellValue(cellNode(ws, writes.at[i]), writes.values[i], &hadFormula);
  }
  // With no good item the corners are still at their starting values and must not reach the
  // dimension. Otherwise the two opposite corners cover all the cells written.
  if (!writes.order.empty()) {
    growDimension(ws, batch.lo);
    growDimension(ws, batch.hi);
  }
  if (hadFormula) impl_->removeCalcChain();
  return std::move(batch.failed);
}

Status Workbook::SetCellFormula(std::string_view sheet, std::string_view cell,
                                std::string_view formula) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(CellRef ref, ParseCellName(cell));
  // The file format stores a formula without its equals sign, so =SUM(A1:A3) is kept as
  // SUM(A1:A3).
  if (!formula.empty() && formula.front() == '=') formula.remove_prefix(1);
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  pugi::xml_node c = cellNode(ws, ref);
  bool hadFormula = false;
  clearContent(c, &hadFormula);
  // No cached value: no reader may show a stale result.
  c.append_child(sameNs(c, "f").c_str()).text() = std::string(formula).c_str();
  growDimension(ws, ref);
  // The cell has no value until something calculates it, so the workbook asks for a full
  // calculation on load. Until then ScanSheetAt finds no text in the cell and passes it over.
  pugi::xml_node calc = FirstChild(impl_->root(), "calcPr");
  if (!calc) calc = insertOrdered(impl_->root(), "calcPr", kWorkbookOrder);
  calc.remove_attribute("fullCalcOnLoad");
  calc.append_attribute("fullCalcOnLoad") = "1";
  impl_->wbDirty = true;
  if (hadFormula) impl_->removeCalcChain();
  return {};
}

Status Workbook::ScanSheet(std::string_view sheet, const CellVisitor& visit) const {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  return ScanSheetAt(idx, visit);
}

// Visits the cells that have text, in the order they stand in the part. The visitor ends the scan
// by returning false, which counts as success. A malformed part is noticed on the way, so the
// visitor may have seen cells before the error is returned.
Status Workbook::ScanSheetAt(int index, const CellVisitor& visit) const {
  const Impl& m = *impl_;
  auto nodes = m.sheetNodes();
  if (index < 0 || index >= static_cast<int>(nodes.size())) {
    return Fail(kNotFound, fmt::format("no sheet at position {}", index));
  }
  const std::string part = m.sheetPart(nodes[static_cast<size_t>(index)]);
  if (part.empty()) return Fail(fmt::format("sheet {} has no part", index));
  std::string edited;
  ChunkSource src;
  // A sheet's tree holds edits that the package does not have before SaveAs, so it is preferred to
  // the stored part.
  if (auto it = m.sheetDocs.find(part); it != m.sheetDocs.end()) {
    edited = serialize(*it->second);
    // The position is shared, so a copy of the source goes on where the other stopped. The lambda
    // refers to edited, which is declared before the scanner and so outlives it. A return of 0
    // marks the end.
    auto pos = std::make_shared<size_t>(0);
    src = [&edited, pos](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, edited.size() - *pos);
      std::memcpy(buf, edited.data() + *pos, n);
      *pos += n;
      return n;
    };
  } else {
    ASSIGN_OR_RETURN(src, m.pkg->Stream(part));
  }
  const bool d1904 = m.date1904();
  // Element names are short: a plain loop beats a library compare call.
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  };
  // Remembers the last style's format, since neighbouring cells often share one. -1 differs from
  // the default style 0, so a first cell of style 0 still looks its format up.
  int lastStyle = -1;
  std::string_view lastCode;
  XmlScanner sc(std::move(src));
  int row = 0, col = 0;
  bool inCell = false, inV = false, inIs = false, inT = false;
  int rph = 0;
  std::string type, v, is;
  int style = 0;
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("malformed sheet {}: {}", part, why));
  };
  for (;;) {
    ASSIGN_OR_RETURN(XmlScanner::Event ev, sc.Next());
    if (ev == XmlScanner::Event::Eof) break;
    if (ev == XmlScanner::Event::Start) {
      std::string_view n = sc.Name();
      if (eq(n, "row")) {
        std::string_view r = sc.Attr("r");
        // A row without a number follows the one before: after row 4 it is 5.
        int num = row + 1;
        if (!r.empty()) {
          auto res = std::from_chars(r.data(), r.data() + r.size(), num);
          if (res.ec != std::errc()) return bad("bad row number");
        }
        if (num < 1 || num > kMaxRows) return bad("row number out of range");
        row = num;
        col = 0;
      } else if (eq(n, "c")) {
        std::string_view r = sc.Attr("r");
        if (!r.empty()) {
          auto ref = ParseCellName(r);
          if (!ref) return bad(ref.error().Message());
          col = ref->col;
          // The number of the row element counts. The cell's own row is used only when no row
          // number is known yet.
          if (ref->row != row && row == 0) row = ref->row;
        } else {
          ++col;
          if (col > kMaxColumns) return bad("column out of range");
        }
        if (row == 0) row = 1;
        inCell = true;
        type.assign(sc.Attr("t"));
        std::string_view s = sc.Attr("s");
        style = 0;
        // If s is not a number, from_chars leaves style at 0, the default.
        if (!s.empty()) std::from_chars(s.data(), s.data() + s.size(), style);
        v.clear();
        is.clear();
      } else if (inCell && eq(n, "v")) {
        inV = true;
      } else if (inCell && eq(n, "is")) {
        inIs = true;
      } else if (inIs && eq(n, "rPh")) {
        // Phonetic runs carry reading hints in t elements of their own; text inside them is not
        // part of the value and is skipped while the depth is above 0.
        ++rph;
      } else if (inIs && eq(n, "t")) {
        inT = true;
      }
    } else if (ev == XmlScanner::Event::End) {
      std::string_view n = sc.Name();
      if (eq(n, "v")) {
        inV = false;
      } else if (eq(n, "t")) {
        inT = false;
      } else if (eq(n, "rPh")) {
        --rph;
      } else if (eq(n, "is")) {
        inIs = false;
      } else if (eq(n, "c") && inCell) {
        inCell = false;
        std::string text;
        if (style != lastStyle) {
          lastStyle = style;
          lastCode = m.formatCode(style);
        }
        std::string_view code = lastCode;
        if (eq(type, "s")) {
          // The shared strings are asked for only when a cell refers to them, so a sheet without
          // such cells does not depend on that part.
          TRY(m.loadSst());
          size_t i = 0;
          auto res = std::from_chars(v.data(), v.data() + v.size(), i);
          // An index that cannot be read or lies past the table leaves the text empty, and the
          // cell is then not visited.
          if (res.ec == std::errc() && i < m.sst.size()) text = FormatText(m.sst[i], code);
        } else if (eq(type, "inlineStr")) {
          text = FormatText(is, code);
        } else if (eq(type, "str")) {
          text = FormatText(v, code);
        } else if (eq(type, "b")) {
          if (!v.empty()) text = (v == "1" || v == "true") ? "TRUE" : "FALSE";
        } else if (eq(type, "e") || eq(type, "d")) {
          // Errors and ISO dates are handed out as stored, without a number format.
          text = v;
        } else if (!v.empty()) {
          // Cells with no type, or with one not handled above, end up here. A value that does not
          // parse as a number is given as its raw text.
          double d = 0;
          text = parseDouble(v, d) ? FormatNumber(d, code, d1904) : v;
        }
        if (!text.empty() && !visit(row, col, text)) return {};
      }
    } else if (inV) {
      // Text is appended, not assigned, so a value that arrives in several events stays whole. The
      // t elements of a rich text are joined in the same way below.
      v += sc.Text();
    } else if (inT && rph == 0) {
      is += sc.Text();
    }
  }
  return {};
}

// A cell that is missing or has no text gives an empty string, not an error; errors are for a bad
// sheet, cell name or part.
Result<std::string> Workbook::GetCellValue(std::string_view sheet, std::string_view cell) const {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(CellRef ref, ParseCellName(cell));
  std::string out;
  TRY(ScanSheetAt(idx, [&](int row, int col, const std::string& text) {
    if (row == ref.row && col == ref.col) {
      out = text;
      return false;
    }
    // Rows are expected in rising order, so the scan can stop at the first visited cell below the
    // wanted row instead of reading the rest.
    return row <= ref.row;
  }));
  return out;
}

// A part that is absent, unreadable, not XML or has another root gives nullopt, so callers cannot
// tell these cases apart.
std::optional<CoreProperties> Workbook::GetCoreProperties() const {
  const Impl& m = *impl_;
  if (!m.pkg->Has("docProps/core.xml")) return std::nullopt;
  auto data = m.pkg->Read("docProps/core.xml");
  if (!data) return std::nullopt;
  auto doc = parseDoc(*data, "docProps/core.xml");
  if (!doc) return std::nullopt;
  pugi::xml_node root = (*doc)->document_element();
  if (LocalName(root) != "coreProperties") return std::nullopt;
  // Matches by local name, whatever the prefix; a missing element reads as an empty string.
  auto field = [&](std::string_view n) { return std::string(FirstChild(root, n).text().get()); };
  CoreProperties p;
  p.title = field("title");
  p.subject = field("subject");
  p.creator = field("creator");
  p.keywords = field("keywords");
  p.description = field("description");
  p.category = field("category");
  p.created = field("created");
  p.modified = field("modified");
  return p;
}

// Writes the part anew. The created and modified dates are carried over from the old part, and
// those in props are not used.
Status Workbook::SetCoreProperties(const CoreProperties& props) {
  Impl& m = *impl_;
  std::string created, modified;
  if (auto old = GetCoreProperties()) {
    created = old->created;
    modified = old->modified;
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
      "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  auto el = [&](std::string_view tag, const std::string& value) {
    xml += fmt::format("<{0}>{1}</{0}>", tag, xmlEscape(value));
  };
  el("dc:title", props.title);
  el("dc:subject", props.subject);
  el("dc:creator", props.creator);
  el("cp:keywords", props.keywords);
  el("dc:description", props.description);
  el("cp:lastModifiedBy", "");
  el("cp:revision", "");
  el("cp:category", props.category);
  el("cp:contentStatus", "");
  el("dc:identifier", "");
  el("dc:language", "");
  el("cp:version", "");
  // A date the old part lacked is left out, since an empty element would not be a valid W3CDTF
  // date.
  if (!created.empty()) {
    xml += fmt::format("<dcterms:created xsi:type=\"dcterms:W3CDTF\">{}</dcterms:created>",
                       xmlEscape(created));
  }
  if (!modified.empty()) {
    xml += fmt::format("<dcterms:modified xsi:type=\"dcterms:W3CDTF\">{}</dcterms:modified>",
                       xmlEscape(modified));
  }
  xml += "</cp:coreProperties>";
  // Asked before Set, after which the answer would be yes in any case. Only a part that was not
  // there needs a relationship and a content type.
  const bool had = m.pkg->Has("docProps/core.xml");
  m.pkg->Set("docProps/core.xml", xml);
  if (!had) {
    // The package points at the new part.
    ASSIGN_OR_RETURN(std::string top, m.pkg->Read("_rels/.rels"));
    ASSIGN_OR_RETURN(auto topDoc, parseDoc(top, "_rels/.rels"));
    std::set<std::string> ids;
    for (auto r : Children(topDoc->document_element(), "Relationship")) {
      ids.insert(r.attribute("Id").value());
    }
    int rid = 1;
    while (ids.count(fmt::format("rId{}", rid))) ++rid;
    pugi::xml_node r = topDoc->document_element().append_child("Relationship");
    r.append_attribute("Id") = fmt::format("rId{}", rid).c_str();
    r.append_attribute("Type") = kRelCore;
    r.append_attribute("Target") = "docProps/core.xml";
    m.pkg->Set("_rels/.rels", serialize(*topDoc));
    m.addOverride("docProps/core.xml", kCtCore);
  }
  return {};
}

Status Workbook::Save() {
  if (path_.empty()) return Fail("the workbook has no path to save to");
  return SaveAs(path_);
}

Status Workbook::SaveAs(const std::string& path) {
  if (path.size() >= 208) return Fail(fmt::format("the path {} is 208 bytes or longer", path));
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash, so /data.d/book has no extension and is refused.
  // Letter case is ignored: Book.XLSX passes.
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                        ? ""
                        : lowerAscii(path.substr(dot));
  static const std::set<std::string> kExts = {".xlsx", ".xlsm", ".xltx", ".xltm", ".xlam"};
  if (!kExts.count(ext)) {
    return Fail(fmt::format("unsupported workbook file extension {:?}", ext));
  }
  Impl& m = *impl_;
  // Edits reach the package here, before it is written. Each entry of dirtySheets must have its
  // tree in sheetDocs, or at() throws. The marks stay set, so a later save serializes the same
  // trees again.
  for (const auto& part : m.dirtySheets) m.pkg->Set(part, serialize(*m.sheetDocs.at(part)));
  if (m.wbDirty) m.pkg->Set(m.wbPart, serialize(*m.wb));
  if (m.relsDirty) m.pkg->Set(relsPartOf(m.wbPart), serialize(*m.rels));
  if (m.typesDirty) m.pkg->Set("[Content_Types].xml", serialize(*m.types));
  TRY(m.pkg->SaveTo(path));
  // Changed only after the write has succeeded, so a failed SaveAs leaves Save pointing at the
  // former path.
  path_ = path;
  return {};
}

}  // namespace vantrel::platform::ooxml
