// Inserting and removing rows and columns: the cells move, and so does every
// reference into them, on every sheet, in the names and in the charts.
#include <cstdlib>

#include "platform/ooxml/sheet_stream.h"
#include "platform/ooxml/workbook_impl.h"

namespace vantrel::platform::ooxml {

namespace {

// Whether a part's bytes may name the sheet (letter case aside); a name
// with characters that markup may escape is always assumed to be there.
bool partMayName(std::string_view xml, std::string_view sheet) {
  for (char c : sheet) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '&' || c == '<' || c == '>' || c == '\'' ||
        c == '"') {
      return true;
    }
  }
  return lowerAscii(xml).find(lowerAscii(sheet)) != std::string::npos;
}

// The same over a part read piece by piece, never held whole.
Result<bool> streamMayName(ChunkSource src, std::string_view sheet) {
  if (partMayName("", sheet)) return true;
  const std::string needle = lowerAscii(sheet);
  std::string window;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src(buf.data(), buf.size()));
    if (n == 0) return false;
    // The tail of the piece before stays, for a name split across pieces.
    window.append(buf.data(), n);
    const std::string lower = lowerAscii(window);
    if (lower.find(needle) != std::string::npos) return true;
    if (window.size() >= needle.size()) window.erase(0, window.size() - needle.size() + 1);
  }
}

// The text of an element's character data, and a setter that replaces it.
std::string elementText(const pugi::xml_node& n) { return CharData(n); }
void setElementText(pugi::xml_node n, const std::string& text) {
  while (pugi::xml_node c = n.first_child()) n.remove_child(c);
  n.append_child(pugi::node_pcdata).set_value(text.c_str());
}

struct CellPos {
  int row = 0, col = 0;
};

// Every row and cell of the sheet data with its position written out.
template <class Fn>
void eachCell(pugi::xml_node data, Fn fn) {
  int implicitRow = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || LocalName(r) != "row") continue;
    const int row = r.attribute("r").as_int(implicitRow + 1);
    implicitRow = row;
    int implicitCol = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || LocalName(c) != "c") continue;
      int col = implicitCol + 1;
      if (auto a = c.attribute("r")) {
        if (auto p = ParseCellName(a.value())) col = p->col;
      }
      implicitCol = col;
      fn(c, CellPos{row, col});
    }
  }
}

// The head of a shared formula group: where it stands and its text, which
// holds positions relative to it.
struct Master {
  CellPos at;
  std::string text;
};
using Masters = std::map<std::string, Master>;

// One cell's formula follows the edit; a shared one in a group of expand
// (every group when expand is null) is written out for the cell first. True
// when anything changed.
bool shiftCellFormula(pugi::xml_node c, CellPos p, std::string_view host, const SheetShift& shift,
                      bool edited, const Masters& masters, const std::set<std::string>* expand) {
  pugi::xml_node f = FirstChild(c, "f");
  if (!f) return false;
  std::string_view type = f.attribute("t").value();
  std::string text = elementText(f);
  bool rewritten = false;
  if (type == "shared") {
    const std::string si = f.attribute("si").value();
    if (expand && !expand->count(si)) return false;
    auto m = masters.find(si);
    if (m == masters.end()) return false;
    if (!f.attribute("ref")) {
      text = TranslateFormula(m->second.text, p.row - m->second.at.row, p.col - m->second.at.col)
                 .value_or(m->second.text);
    }
    f.remove_attribute("t");
    f.remove_attribute("si");
    f.remove_attribute("ref");
    rewritten = true;
  } else if (edited && f.attribute("ref")) {
    if (auto area = ShiftArea(f.attribute("ref").value(), shift)) {
      f.attribute("ref") = area->c_str();
    }
  }
  if (auto moved = ShiftFormula(text, host, shift)) {
    text = std::move(*moved);
    rewritten = true;
    // The cached result belongs to the old text.
    for (auto v : Children(c, "v")) c.remove_child(v);
    std::string_view t = c.attribute("t").value();
    if (t == "str" || t == "e" || t == "b" || t == "n") c.remove_attribute("t");
  }
  if (rewritten) setElementText(f, text);
  return rewritten;
}

// The formulas of one sheet's cells: shared groups that the edit touches
// are written out cell by cell first (their text holds positions relative
// to the group's first cell), then every formula follows the edit. True
// when anything changed.
bool shiftCellFormulas(pugi::xml_node ws, std::string_view host, const SheetShift& shift,
                       bool edited) {
  pugi::xml_node data = FirstChild(ws, "sheetData");
  if (!data) return false;
  Masters masters;
  eachCell(data, [&](pugi::xml_node c, CellPos p) {
    pugi::xml_node f = FirstChild(c, "f");
    if (f && std::string_view(f.attribute("t").value()) == "shared" && f.attribute("ref")) {
      masters[f.attribute("si").value()] = Master{p, elementText(f)};
    }
  });
  std::set<std::string> expand;
  for (const auto& [si, m] : masters) {
    if (edited || FormulaRefersTo(m.text, host, shift.sheet)) expand.insert(si);
  }
  bool changed = false;
  eachCell(data, [&](pugi::xml_node c, CellPos p) {
    changed |= shiftCellFormula(c, p, host, shift, edited, masters, &expand);
  });
  return changed;
}

// Formulas outside the cells: conditional formats, validations (also in
// their extension forms) and in-workbook link locations.
bool shiftOtherFormulas(pugi::xml_node root, std::string_view host, const SheetShift& shift) {
  struct Walker : pugi::xml_tree_walker {
    std::string_view host;
    const SheetShift* shift = nullptr;
    bool changed = false;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string_view name = LocalName(n);
      if (name == "sheetData") return true;
      if (name == "formula" || name == "formula1" || name == "formula2" ||
          (name == "f" && LocalName(n.parent()) != "c")) {
        if (auto r = ShiftFormula(elementText(n), host, *shift)) {
          setElementText(n, *r);
          changed = true;
        }
      } else if (name == "hyperlink") {
        if (pugi::xml_attribute loc = n.attribute("location")) {
          if (auto r = ShiftFormula(loc.value(), host, *shift)) {
            loc.set_value(r->c_str());
            changed = true;
          }
        }
      }
      return true;
    }
  } w;
  w.host = host;
  w.shift = &shift;
  root.traverse(w);
  return w.changed;
}

// The cells of the edited sheet move; those in a removed area go.
void moveCells(pugi::xml_node ws, const SheetShift& shift) {
  pugi::xml_node data = FirstChild(ws, "sheetData");
  if (!data) return;
  int implicitRow = 0;
  for (pugi::xml_node r = data.first_child(); r;) {
    pugi::xml_node next = r.next_sibling();
    if (r.type() != pugi::node_element || LocalName(r) != "row") {
      r = next;
      continue;
    }
    const int row = r.attribute("r").as_int(implicitRow + 1);
    implicitRow = row;
    int newRow = row;
    if (!shift.columns) {
      auto span = ShiftSpan(row, row, shift);
      if (!span) {
        data.remove_child(r);
        r = next;
        continue;
      }
      newRow = span->first;
    }
    if (!r.attribute("r")) r.append_attribute("r") = newRow;
    if (newRow != row) r.attribute("r") = newRow;
    if (shift.columns || newRow != row) {
      if (shift.columns) r.remove_attribute("spans");
      int implicitCol = 0;
      for (pugi::xml_node c = r.first_child(); c;) {
        pugi::xml_node cnext = c.next_sibling();
        if (c.type() != pugi::node_element || LocalName(c) != "c") {
          c = cnext;
          continue;
        }
        int col = implicitCol + 1;
        if (auto a = c.attribute("r")) {
          if (auto p = ParseCellName(a.value())) col = p->col;
        }
        implicitCol = col;
        int newCol = col;
        if (shift.columns) {
          auto span = ShiftSpan(col, col, shift);
          if (!span) {
            r.remove_child(c);
            c = cnext;
            continue;
          }
          newCol = span->first;
        }
        if (!c.attribute("r")) c.append_attribute("r");
        c.attribute("r") = CellName(newCol, newRow).c_str();
        c = cnext;
      }
    }
    r = next;
  }
}

// An attribute holding one area follows the edit; false when the area is gone.
bool shiftRefAttr(pugi::xml_node n, const char* attr, const SheetShift& shift) {
  pugi::xml_attribute a = n.attribute(attr);
  if (!a) return true;
  auto moved = ShiftArea(a.value(), shift);
  if (!moved) {
    // Text that is no area is left alone.
    if (ShiftAreaList(a.value(), shift) == a.value()) return true;
    return false;
  }
  a = moved->c_str();
  return true;
}

void shiftSheetParts(pugi::xml_node ws, const SheetShift& shift) {
  if (pugi::xml_node dim = FirstChild(ws, "dimension")) {
    if (!shiftRefAttr(dim, "ref", shift)) dim.attribute("ref") = "A1";
  }
  if (pugi::xml_node merges = FirstChild(ws, "mergeCells")) {
    int n = 0;
    for (auto m : Children(merges, "mergeCell")) {
      auto moved = ShiftArea(m.attribute("ref").value(), shift);
      // A merge cut down to one cell merges nothing.
      if (!moved || moved->find(':') == std::string::npos ||
          moved->substr(0, moved->find(':')) == moved->substr(moved->find(':') + 1)) {
        merges.remove_child(m);
        continue;
      }
      m.attribute("ref") = moved->c_str();
      ++n;
    }
    if (n == 0) {
      ws.remove_child(merges);
    } else if (merges.attribute("count")) {
      merges.attribute("count") = n;
    }
  }
  if (shift.columns) {
    if (pugi::xml_node cols = FirstChild(ws, "cols")) {
      for (auto c : Children(cols, "col")) {
        int lo = c.attribute("min").as_int(0), hi = c.attribute("max").as_int(0);
        if (lo < 1 || hi < lo) continue;
        auto span = ShiftSpan(lo, hi, shift);
        if (!span) {
          cols.remove_child(c);
          continue;
        }
        c.attribute("min") = span->first;
        c.attribute("max") = span->second;
      }
      if (!FirstChild(cols, "col")) ws.remove_child(cols);
    }
  }
  for (auto cf : Children(ws, "conditionalFormatting")) {
    std::string areas = ShiftAreaList(cf.attribute("sqref").value(), shift);
    if (areas.empty()) {
      ws.remove_child(cf);
    } else {
      cf.attribute("sqref") = areas.c_str();
    }
  }
  if (pugi::xml_node dvs = FirstChild(ws, "dataValidations")) {
    int n = 0;
    for (auto dv : Children(dvs, "dataValidation")) {
      std::string areas = ShiftAreaList(dv.attribute("sqref").value(), shift);
      if (areas.empty()) {
        dvs.remove_child(dv);
        continue;
      }
      dv.attribute("sqref") = areas.c_str();
      ++n;
    }
    if (n == 0) {
      ws.remove_child(dvs);
    } else if (dvs.attribute("count")) {
      dvs.attribute("count") = n;
    }
  }
  if (pugi::xml_node links = FirstChild(ws, "hyperlinks")) {
    for (auto h : Children(links, "hyperlink")) {
      if (!shiftRefAttr(h, "ref", shift)) links.remove_child(h);
    }
    if (!FirstChild(links, "hyperlink")) ws.remove_child(links);
  }
  if (pugi::xml_node filter = FirstChild(ws, "autoFilter")) {
    if (!shiftRefAttr(filter, "ref", shift)) ws.remove_child(filter);
  }
  // The selection keeps pointing at cells that exist.
  for (auto view : Children(FirstChild(ws, "sheetViews"), "sheetView")) {
    for (auto sel : Children(view, "selection")) {
      if (!shiftRefAttr(sel, "activeCell", shift)) sel.attribute("activeCell") = "A1";
      if (pugi::xml_attribute sq = sel.attribute("sqref")) {
        std::string areas = ShiftAreaList(sq.value(), shift);
        sq = areas.empty() ? "A1" : areas.c_str();
      }
    }
  }
}

// An anchor position (0-based) of a drawing after the edit: a position in
// a removed area moves to the first one after it.
void shiftAnchor(pugi::xml_node marker, const SheetShift& shift) {
  pugi::xml_node pos = FirstChild(marker, shift.columns ? "col" : "row");
  pugi::xml_node off = FirstChild(marker, shift.columns ? "colOff" : "rowOff");
  if (!pos) return;
  const std::string text = elementText(pos);
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || v < 0) return;
  const int max = shift.columns ? kMaxColumns : kMaxRows;
  int one = v + 1, moved = one;
  if (shift.count > 0) {
    if (one >= shift.at)
      moved = static_cast<int>(std::min<int64_t>(int64_t{one} + shift.count, max));
  } else {
    const int64_t end = int64_t{shift.at} - shift.count - 1;
    if (one > end) {
      moved = static_cast<int>(one + shift.count);
    } else if (one >= shift.at) {
      moved = shift.at;
      if (off) setElementText(off, "0");
    }
  }
  if (moved != one) setElementText(pos, std::to_string(moved - 1));
}

// --- The edited sheet streamed: its part is read event by event and written
// out with the edit applied as it passes, so a large sheet is never held.

// What the edit needs to know of the sheet before a byte is written: the
// heads of its shared formulas and the last row (column) holding a cell.
struct SheetFacts {
  Masters masters;
  int last = 0;
};

Result<SheetFacts> sheetFacts(ChunkSource src, const SheetShift& shift) {
  XmlScanner sc(std::move(src), streamScan());
  SheetFacts out;
  DataCursor at;
  int depth = 0, cellDepth = 0, fDepth = 0;
  bool inData = false, cellUsed = false;
  CellPos cell;
  std::string si, text;
  for (;;) {
    ASSIGN_OR_RETURN(XmlScanner::Event ev, sc.Next());
    if (ev == XmlScanner::Event::Eof) break;
    if (ev == XmlScanner::Event::Start) {
      ++depth;
      if (cellDepth && depth == cellDepth + 1) {
        cellUsed = true;
        if (sc.Name() == "f" && sc.Attr("t") == "shared" && sc.HasAttr("ref")) {
          fDepth = depth;
          si = sc.Attr("si");
          text.clear();
        }
      } else if (depth == 2 && sc.Name() == "sheetData") {
        inData = true;
      } else if (inData && depth == 3 && sc.Name() == "row") {
        at.enterRow(sc);
      } else if (inData && depth == 4 && sc.Name() == "c") {
        cell = CellPos{at.row, at.enterCell(sc)};
        cellDepth = depth;
        cellUsed = sc.Token().find('=') != std::string_view::npos;
      }
    } else if (ev == XmlScanner::Event::End) {
      if (fDepth && depth == fDepth) {
        out.masters[si] = Master{cell, text};
        fDepth = 0;
      } else if (cellDepth && depth == cellDepth) {
        if (cellUsed) out.last = std::max(out.last, shift.columns ? cell.col : cell.row);
        cellDepth = 0;
      } else if (inData && depth == 2) {
        inData = false;
      }
      --depth;
    } else {
      if (cellDepth && depth == cellDepth) cellUsed = true;
      if (fDepth && depth == fDepth) text += sc.Text();
    }
  }
  return out;
}

// The edited sheet's part rewritten as it is read: rows and cells move or
// go, formulas follow, and the small parts beside the sheet data (merges,
// rules, validations, links, the dimension, ...) are each taken as a tree.
// Another sheet (host) streams through it too: its cells stay, only its
// formulas that name the edited sheet follow, the shared groups in expand
// written out cell by cell.
class ShiftStream {
 public:
  ShiftStream(ChunkSource src, SheetShift shift, std::shared_ptr<const Masters> masters)
      : sc_(std::move(src), streamScan()),
        shift_(std::move(shift)),
        masters_(std::move(masters)),
        host_(shift_.sheet) {}
  ShiftStream(ChunkSource src, SheetShift shift, std::shared_ptr<const Masters> masters,
              std::string host, std::shared_ptr<const std::set<std::string>> expand)
      : sc_(std::move(src), streamScan()),
        shift_(std::move(shift)),
        masters_(std::move(masters)),
        host_(std::move(host)),
        expand_(std::move(expand)) {}

  Result<size_t> Read(char* buf, size_t cap) {
    while (out_.size() - taken_ < cap && !done_) TRY(step());
    const size_t n = std::min(cap, out_.size() - taken_);
    std::memcpy(buf, out_.data() + taken_, n);
    taken_ += n;
    if (taken_ == out_.size() || taken_ >= (size_t{64} << 10)) {
      out_.erase(0, taken_);
      taken_ = 0;
    }
    return n;
  }

  // Whether a formula has changed in what was read so far.
  bool Changed() const { return changed_; }

 private:
  enum class Capture { None, Cell, Part };
  static constexpr size_t kMaxCapture = size_t{256} << 20;

  Status step() {
    ASSIGN_OR_RETURN(XmlScanner::Event ev, sc_.Next());
    switch (ev) {
      case XmlScanner::Event::Eof:
        out_ += sc_.Raw();
        done_ = true;
        return {};
      case XmlScanner::Event::Text:
        if (skip_) return {};
        if (capture_ != Capture::None) return keep();
        out_ += sc_.Raw();
        return {};
      case XmlScanner::Event::Start:
        ++depth_;
        return start();
      case XmlScanner::Event::End: {
        Status st = end();
        --depth_;
        return st;
      }
    }
    return {};
  }

  Status keep() {
    held_ += sc_.Raw();
    if (held_.size() > kMaxCapture) return Fail("an element of the sheet is too large");
    return {};
  }

  Status start() {
    if (skip_) return {};
    if (capture_ != Capture::None) {
      if (capture_ == Capture::Cell && depth_ == heldDepth_ + 1 && sc_.Name() == "f") hasF_ = true;
      return keep();
    }
    const std::string_view name = sc_.Name();
    if (depth_ == 2 && name == "sheetData") {
      inData_ = true;
    } else if (depth_ == 2) {
      return hold(Capture::Part);
    } else if (inData_ && depth_ == 3 && name == "row") {
      return enterRow();
    } else if (inData_ && depth_ == 4 && name == "c") {
      // Formulas are read at the cell's old place.
      cell_ = CellPos{at_.row, at_.enterCell(sc_)};
      return hold(Capture::Cell);
    }
    out_ += sc_.Raw();
    return {};
  }

  Status hold(Capture kind) {
    capture_ = kind;
    heldDepth_ = depth_;
    hasF_ = false;
    held_.assign(sc_.Raw());
    tagAt_ = sc_.Raw().size() - sc_.Token().size();
    tagEnd_ = held_.size();
    return {};
  }

  Status enterRow() {
    const bool hadR = sc_.HasAttr("r");
    const int row = at_.enterRow(sc_);
    if (expand_) {
      row_ = row;
      rowMoves_ = false;
      out_ += sc_.Raw();
      return {};
    }
    int moved = row;
    if (!shift_.columns) {
      auto span = ShiftSpan(row, row, shift_);
      if (!span) {
        skip_ = depth_;
        return {};
      }
      moved = span->first;
    }
    row_ = moved;
    rowMoves_ = shift_.columns || moved != row;
    const std::string_view raw = sc_.Raw(), tag = sc_.Token();
    if (!rowMoves_ && hadR) {
      out_ += raw;
      return {};
    }
    out_ += raw.substr(0, raw.size() - tag.size());
    const std::string num = std::to_string(moved);
    std::string edited = editTag(tag, "r", &num);
    if (shift_.columns) edited = editTag(edited, "spans", nullptr);
    out_ += edited;
    return {};
  }

  Status end() {
    if (skip_) {
      if (depth_ == skip_) skip_ = 0;
      return {};
    }
    if (capture_ != Capture::None) {
      TRY(keep());
      if (depth_ != heldDepth_) return {};
      const Capture kind = capture_;
      capture_ = Capture::None;
      return kind == Capture::Cell ? emitCell() : emitPart();
    }
    if (inData_ && depth_ == 2) inData_ = false;
    out_ += sc_.Raw();
    return {};
  }

  // The cell goes out at its new place, a formula in it rewritten.
  Status emitCell() {
    int col = cell_.col;
    if (shift_.columns && !expand_) {
      auto span = ShiftSpan(col, col, shift_);
      if (!span) return {};
      col = span->first;
    }
    const std::string_view held = held_;
    if (!hasF_) {
      if (!rowMoves_) {
        out_ += held;
        return {};
      }
      const std::string name = CellName(col, row_);
      out_ += held.substr(0, tagAt_);
      out_ += editTag(held.substr(tagAt_, tagEnd_ - tagAt_), "r", &name);
      out_ += held.substr(tagEnd_);
      return {};
    }
    scratch_.reset();
    if (!scratch_.load_buffer(held_.data(), held_.size(), kParse | pugi::parse_fragment)) {
      return Fail("malformed cell in the sheet");
    }
    pugi::xml_node c;
    for (pugi::xml_node n = scratch_.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) c = n;
    }
    if (!c) return Fail("malformed cell in the sheet");
    bool changed = shiftCellFormula(c, cell_, host_, shift_, !expand_, *masters_, expand_.get());
    if (rowMoves_) {
      if (!c.attribute("r")) c.append_attribute("r");
      c.attribute("r") = CellName(col, row_).c_str();
      changed = true;
    }
    if (!changed) {
      out_ += held;
      return {};
    }
    changed_ = true;
    out_ += held.substr(0, tagAt_);
    printNode(c, out_);
    return {};
  }

  // A part beside the sheet data, as a tree of its own.
  Status emitPart() {
    scratch_.reset();
    std::string doc = "<worksheet>" + held_ + "</worksheet>";
    if (!scratch_.load_buffer_inplace(doc.data(), doc.size(), kParse)) {
      return Fail("malformed part of the sheet");
    }
    pugi::xml_node ws = scratch_.document_element();
    const bool changed = shiftOtherFormulas(ws, host_, shift_);
    if (expand_) {
      // Another sheet's parts go out as they were unless a formula moved.
      if (!changed) {
        out_ += held_;
        return {};
      }
      changed_ = true;
    } else {
      shiftSheetParts(ws, shift_);
    }
    for (pugi::xml_node n = ws.first_child(); n; n = n.next_sibling()) printNode(n, out_);
    return {};
  }

  XmlScanner sc_;
  SheetShift shift_;
  std::shared_ptr<const Masters> masters_;
  std::string host_;
  std::shared_ptr<const std::set<std::string>> expand_;  // set for another sheet
  std::string out_;
  size_t taken_ = 0;
  bool done_ = false, changed_ = false;
  int depth_ = 0, skip_ = 0;
  bool inData_ = false, rowMoves_ = false;
  DataCursor at_;
  int row_ = 0;
  CellPos cell_;
  Capture capture_ = Capture::None;
  int heldDepth_ = 0;
  bool hasF_ = false;
  std::string held_;
  size_t tagAt_ = 0, tagEnd_ = 0;
  pugi::xml_document scratch_;
};

}  // namespace

// The parts that a part's relationships of one kind point at, inside the package.
std::vector<std::string> Workbook::Impl::relatedParts(const std::string& part,
                                                      std::string_view kind) const {
  std::vector<std::string> out;
  const std::string rels = relsPartOf(part);
  if (!pkg->Has(rels)) return out;
  auto data = pkg->Read(rels);
  if (!data) return out;
  auto doc = parseDoc(*data, rels);
  if (!doc) return out;
  for (auto r : Children((*doc)->document_element(), "Relationship")) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    std::string_view type = r.attribute("Type").value();
    if (type.substr(type.rfind('/') + 1) != kind) continue;
    std::string target = resolveTarget(part, r.attribute("Target").value());
    if (pkg->Has(target)) out.push_back(std::move(target));
  }
  return out;
}

Status Workbook::Impl::shiftSheet(int idx, SheetShift shift) {
  auto nodes = sheetNodes();
  shift.sheet = nodes[static_cast<size_t>(idx)].attribute("name").value();
  const int max = shift.columns ? kMaxColumns : kMaxRows;
  const std::string_view axis = shift.columns ? "column" : "row";
  if (shift.at < 1 || shift.at > max) {
    return Fail(fmt::format("{} {} is outside the sheet", axis, shift.at));
  }
  if (shift.count == 0) return {};
  if (shift.count < 0) {
    // A removal stops at the sheet's end.
    shift.count = -static_cast<int>(std::min<int64_t>(-int64_t{shift.count}, max - shift.at + 1));
  }
  if (shift.count > max)
    return Fail(fmt::format("cells would move past the sheet's last {}", axis));
  const std::string part = sheetPart(nodes[static_cast<size_t>(idx)]);
  if (part.empty()) return Fail(fmt::format("sheet {} has no part", idx));
  // A sheet not yet held as a tree is streamed: read through once for what
  // the edit must know first, then rewritten piece by piece on saving.
  pugi::xml_document* doc = nullptr;
  std::optional<SheetFacts> facts;
  if (!sheetDocs.count(part)) {
    ASSIGN_OR_RETURN(SourceFactory source, pkg->Source(part));
    ASSIGN_OR_RETURN(ChunkSource src, source());
    auto found = sheetFacts(std::move(src), shift);
    if (!found) return FailWrap(fmt::format("part {}", part), std::move(found).error());
    facts = std::move(*found);
  } else {
    ASSIGN_OR_RETURN(doc, sheetDoc(idx));
  }
  if (shift.count > 0) {
    // Cells pushed past the sheet's end would be lost: refused first.
    int last = 0;
    if (facts) {
      last = facts->last;
    } else if (pugi::xml_node data = FirstChild(doc->document_element(), "sheetData")) {
      eachCell(data, [&](pugi::xml_node c, CellPos p) {
        if (c.first_child() || c.first_attribute())
          last = std::max(last, shift.columns ? p.col : p.row);
      });
    }
    if (last >= shift.at && int64_t{last} + shift.count > max) {
      return Fail(fmt::format("cells would move past the sheet's last {}", axis));
    }
  }
  // Tables follow their cells: a column inserted inside one becomes a new
  // table column (its header cell named after it), a removed one leaves the
  // table; a table whose every cell goes fails the edit before anything moves.
  std::vector<std::pair<std::string, std::unique_ptr<pugi::xml_document>>> tables;
  struct Header {
    int col, row;
    std::string name;
  };
  std::vector<Header> headers;
  for (const auto& t : relatedParts(part, "table")) {
    ASSIGN_OR_RETURN(std::string data, pkg->Read(t));
    ASSIGN_OR_RETURN(auto tdoc, parseDoc(data, t));
    pugi::xml_node root = tdoc->document_element();
    const std::string name = root.attribute("name").value();
    const std::string before = root.attribute("ref").value();
    auto moved = ShiftArea(before, shift);
    if (!moved) return Fail(fmt::format("the edit would remove table {}", name));
    auto corners = [](const std::string& a) -> std::optional<std::pair<CellRef, CellRef>> {
      size_t colon = a.find(':');
      auto x = ParseCellName(a.substr(0, colon));
      auto y = ParseCellName(colon == std::string::npos ? a : a.substr(colon + 1));
      if (!x || !y) return std::nullopt;
      return std::pair{*x, *y};
    };
    auto was = corners(before), now = corners(*moved);
    if (shift.columns && was && now &&
        was->second.col - was->first.col != now->second.col - now->first.col) {
      pugi::xml_node cols = FirstChild(root, "tableColumns");
      auto list = Children(cols, "tableColumn");
      const int lo = was->first.col;
      if (static_cast<int>(list.size()) != was->second.col - lo + 1) {
        return Fail(fmt::format("table {} has columns that do not match its range", name));
      }
      if (shift.count > 0) {
        unsigned id = 0;
        std::set<std::string> names;
        for (auto c : list) {
          id = std::max(id, c.attribute("id").as_uint(0));
          names.insert(lowerAscii(c.attribute("name").value()));
        }
        pugi::xml_node at = list[static_cast<size_t>(shift.at - lo)];
        const bool headed = std::string_view(root.attribute("headerRowCount").value()) != "0";
        int n = 1;
        for (int k = 0; k < shift.count; ++k) {
          std::string col;
          do {
            col = fmt::format("Column{}", n++);
          } while (names.count(lowerAscii(col)));
          names.insert(lowerAscii(col));
          pugi::xml_node c = cols.insert_child_before(sameNs(cols, "tableColumn").c_str(), at);
          c.append_attribute("id") = ++id;
          c.append_attribute("name") = col.c_str();
          if (headed) headers.push_back({shift.at + k, was->first.row, col});
        }
      } else {
        const int64_t end = int64_t{shift.at} - shift.count - 1;
        for (size_t i = 0; i < list.size(); ++i) {
          const int64_t col = lo + static_cast<int64_t>(i);
          if (col >= shift.at && col <= end) cols.remove_child(list[i]);
        }
      }
      if (!cols.attribute("count")) cols.append_attribute("count");
      cols.attribute("count") = static_cast<unsigned>(Children(cols, "tableColumn").size());
    }
    root.attribute("ref") = moved->c_str();
    if (pugi::xml_node f = FirstChild(root, "autoFilter")) shiftRefAttr(f, "ref", shift);
    tables.emplace_back(t, std::move(tdoc));
  }
  // New header cells are written into a tree.
  if (facts && !headers.empty()) {
    facts.reset();
    ASSIGN_OR_RETURN(doc, sheetDoc(idx));
  }
  // Formulas of every sheet that may point here.
  for (size_t k = 0; k < nodes.size(); ++k) {
    const bool edited = static_cast<int>(k) == idx;
    if (edited && facts) continue;
    const std::string kpart = sheetPart(nodes[k]);
    if (kpart.empty() || !pkg->Has(kpart)) continue;
    const std::string host = nodes[k].attribute("name").value();
    if (!edited && !sheetDocs.count(kpart)) {
      // Another sheet not held as a tree streams too: looked through for the
      // name, then for its shared formulas, and rewritten on saving.
      ASSIGN_OR_RETURN(SourceFactory source, pkg->Source(kpart));
      ASSIGN_OR_RETURN(ChunkSource src, source());
      auto names = streamMayName(std::move(src), shift.sheet);
      if (!names) return FailWrap(fmt::format("part {}", kpart), std::move(names).error());
      if (!*names) continue;
      ASSIGN_OR_RETURN(ChunkSource again, source());
      auto found = sheetFacts(std::move(again), shift);
      if (!found) return FailWrap(fmt::format("part {}", kpart), std::move(found).error());
      auto expand = std::make_shared<std::set<std::string>>();
      for (const auto& [si, m] : found->masters) {
        if (FormulaRefersTo(m.text, host, shift.sheet)) expand->insert(si);
      }
      auto masters = std::make_shared<const Masters>(std::move(found->masters));
      std::shared_ptr<const std::set<std::string>> groups = std::move(expand);
      // The name may show up only in markup ("sheetData" holds "Data"): a
      // sheet whose formulas all stay is left as stored.
      {
        ASSIGN_OR_RETURN(ChunkSource third, source());
        ShiftStream dry(std::move(third), shift, masters, host, groups);
        std::vector<char> sink(size_t{1} << 16);
        for (;;) {
          auto n = dry.Read(sink.data(), sink.size());
          if (!n) return FailWrap(fmt::format("part {}", kpart), std::move(n).error());
          if (*n == 0 || dry.Changed()) break;
        }
        if (!dry.Changed()) continue;
      }
      pkg->SetSource(kpart, [source, shift, masters, host, groups]() -> Result<ChunkSource> {
        ASSIGN_OR_RETURN(ChunkSource in, source());
        auto s = std::make_shared<ShiftStream>(std::move(in), shift, masters, host, groups);
        return ChunkSource([s](char* buf, size_t cap) { return s->Read(buf, cap); });
      });
      continue;
    }
    ASSIGN_OR_RETURN(pugi::xml_document * kdoc, sheetDoc(static_cast<int>(k), false));
    pugi::xml_node kws = kdoc->document_element();
    bool changed = shiftCellFormulas(kws, host, shift, edited);
    changed |= shiftOtherFormulas(kws, host, shift);
    if (changed) dirtySheets.insert(kpart);
  }
  if (facts) {
    SourceFactory before = *pkg->Source(part);
    auto masters = std::make_shared<const Masters>(std::move(facts->masters));
    pkg->SetSource(part, [before, shift, masters]() -> Result<ChunkSource> {
      ASSIGN_OR_RETURN(ChunkSource in, before());
      auto s = std::make_shared<ShiftStream>(std::move(in), shift, masters);
      return ChunkSource([s](char* buf, size_t cap) { return s->Read(buf, cap); });
    });
  } else {
    pugi::xml_node ws = doc->document_element();
    moveCells(ws, shift);
    shiftSheetParts(ws, shift);
    for (const auto& h : headers) {
      pugi::xml_node c = cellNode(ws, CellRef{h.col, h.row});
      bool hadFormula = false;
      clearContent(c, &hadFormula);
      c.append_attribute("t") = "inlineStr";
      c.append_child(sameNs(c, "is").c_str()).append_child(sameNs(c, "t").c_str()).text() =
          h.name.c_str();
    }
  }
  for (auto& [t, tdoc] : tables) pkg->Set(t, serialize(*tdoc));
  for (const auto& d : relatedParts(part, "drawing")) {
    ASSIGN_OR_RETURN(std::string data, pkg->Read(d));
    ASSIGN_OR_RETURN(auto ddoc, parseDoc(data, d));
    for (pugi::xml_node a = ddoc->document_element().first_child(); a; a = a.next_sibling()) {
      for (const char* m : {"from", "to"}) {
        if (pugi::xml_node marker = FirstChild(a, m)) shiftAnchor(marker, shift);
      }
    }
    pkg->Set(d, serialize(*ddoc));
  }
  // Chart series and names point at cells by sheet-qualified references.
  for (const auto& name : pkg->Names()) {
    if (!name.starts_with(folderOf(wbPart) + "charts/") || !name.ends_with(".xml")) continue;
    ASSIGN_OR_RETURN(std::string data, pkg->Read(name));
    if (!partMayName(data, shift.sheet)) continue;
    ASSIGN_OR_RETURN(auto cdoc, parseDoc(data, name));
    if (shiftOtherFormulas(cdoc->document_element(), "", shift)) pkg->Set(name, serialize(*cdoc));
  }
  for (auto dn : Children(FirstChild(root(), "definedNames"), "definedName")) {
    if (auto r = ShiftFormula(elementText(dn), "", shift)) setElementText(dn, *r);
  }
  removeCalcChain();
  pugi::xml_node calc = FirstChild(root(), "calcPr");
  if (!calc) calc = insertOrdered(root(), "calcPr", kWorkbookOrder);
  calc.remove_attribute("fullCalcOnLoad");
  calc.append_attribute("fullCalcOnLoad") = "1";
  wbDirty = true;
  return {};
}

Status Workbook::InsertRows(std::string_view sheet, int row, int count) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  if (count < 1) return Fail("the number of rows must be positive");
  return impl_->shiftSheet(idx, SheetShift{"", false, row, count});
}

Status Workbook::RemoveRows(std::string_view sheet, int row, int count) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  if (count < 1) return Fail("the number of rows must be positive");
  return impl_->shiftSheet(idx, SheetShift{"", false, row, -count});
}

Status Workbook::InsertCols(std::string_view sheet, std::string_view col, int count) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(int at, ColumnNumber(col));
  if (count < 1) return Fail("the number of columns must be positive");
  return impl_->shiftSheet(idx, SheetShift{"", true, at, count});
}

Status Workbook::RemoveCols(std::string_view sheet, std::string_view col, int count) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(int at, ColumnNumber(col));
  if (count < 1) return Fail("the number of columns must be positive");
  return impl_->shiftSheet(idx, SheetShift{"", true, at, -count});
}

}  // namespace vantrel::platform::ooxml
