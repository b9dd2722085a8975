// Merges, row heights, column widths and cell formats.
#include "platform/ooxml/workbook_impl.h"

namespace vantrel::platform::ooxml {

namespace {

constexpr const char* kCtStyles =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
// No spreadsheet program reads more cell formats than this.
constexpr int kMaxCellFormats = 65430;
// Bounds the work of SetCellStyle, because eachCellOf makes an element for each missing cell of
// the rectangle. The limit itself is allowed: A1:J100000 is exactly 1000000 cells and passes.
constexpr int64_t kMaxStyledCells = 1000000;

// Rows and columns count from 1 and both ends are inside. cells() and overlaps() rely on r1 <= r2
// and c1 <= c2, which rectOf establishes by sorting the corners.
struct Rect {
  int r1, c1, r2, c2;
  // The row count is widened before the product because a whole sheet of 1048576 rows by 16384
  // columns has 17179869184 cells, more than a 32-bit int holds.
  int64_t cells() const { return int64_t{r2 - r1 + 1} * (c2 - c1 + 1); }
  // Both ends are inclusive, so one shared cell is enough: A1:B2 and B2:C3 overlap, while A1:B2
  // and C1:D2 do not.
  bool overlaps(const Rect& o) const {
    return r1 <= o.r2 && o.r1 <= r2 && c1 <= o.c2 && o.c1 <= c2;
  }
};

// The corners may come in any order: C1 and A3 give rows 1 to 3 and columns 1 to 3. A name that
// does not parse ends the call with that error.
Result<Rect> rectOf(std::string_view first, std::string_view last) {
  ASSIGN_OR_RETURN(CellRef a, ParseCellName(first));
  ASSIGN_OR_RETURN(CellRef b, ParseCellName(last));
  return Rect{std::min(a.row, b.row), std::min(a.col, b.col), std::max(a.row, b.row),
              std::max(a.col, b.col)};
}

std::optional<Rect> rectOfArea(std::string_view area) {
  size_t colon = area.find(':');
  // Without a colon, colon is npos, so substr takes the whole text and the same text serves as the
  // second corner: "B2" becomes a rectangle of one cell.
  auto r = rectOf(area.substr(0, colon),
                  colon == std::string_view::npos ? area : area.substr(colon + 1));
  // The callers skip an area that cannot be read, so a merge entry with an odd reference stays in
  // the sheet instead of failing the whole call.
  if (!r) return std::nullopt;
  return *r;
}

// CellName takes the column first, the reverse of the field order in Rect.
std::string areaOf(const Rect& r) { return CellName(r.c1, r.r1) + ":" + CellName(r.c2, r.r2); }

// The row element of a row number, made in order when missing; positions
// implied by missing r attributes are written out on the way.
pugi::xml_node rowNode(pugi::xml_node ws, int row) {
  pugi::xml_node data = FirstChild(ws, "sheetData");
  if (!data) data = insertOrdered(ws, "sheetData", kWorksheetOrder);
  int implicitRow = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || LocalName(r) != "row") continue;
    // A row without a number stands one after the row before it: after a row 3, an unnumbered row
    // is 4. The first row counts from 0, so it is 1.
    int num = r.attribute("r").as_int(implicitRow + 1);
    if (!r.attribute("r")) r.append_attribute("r") = num;
    implicitRow = num;
    if (num == row) return r;
    // Rows are expected in ascending order, so the first larger number marks the place to insert.
    // With rows 2 and 7 present, asking for 5 inserts it before 7.
    if (num > row) {
      pugi::xml_node n = data.insert_child_before(sameNs(data, "row").c_str(), r);
      n.append_attribute("r") = row;
      return n;
    }
  }
  // No row has this number or a larger one, so the end of the sheet data is the right place. This
  // also covers empty sheet data.
  pugi::xml_node n = data.append_child(sameNs(data, "row").c_str());
  n.append_attribute("r") = row;
  return n;
}

// Calls fn with every cell element of the rectangle, made in order when
// missing, in one pass over the sheet data.
template <class Fn>
void eachCellOf(pugi::xml_node ws, const Rect& rect, Fn fn) {
  pugi::xml_node data = FirstChild(ws, "sheetData");
  if (!data) data = insertOrdered(ws, "sheetData", kWorksheetOrder);
  pugi::xml_node r = data.first_child();
  int implicitRow = 0;
  // Steps over text, comments and foreign elements between rows; a null node goes straight through
  // and ends the scan.
  auto nextRow = [&](pugi::xml_node from) {
    while (from && (from.type() != pugi::node_element || LocalName(from) != "row")) {
      from = from.next_sibling();
    }
    return from;
  };
  r = nextRow(r);
  for (int row = rect.r1; row <= rect.r2; ++row) {
    // The row cursor moves only forward across the whole rectangle, which is what keeps the work
    // to a single pass. It stops on the first row at or past the wanted one.
    while (r) {
      int num = r.attribute("r").as_int(implicitRow + 1);
      if (!r.attribute("r")) r.append_attribute("r") = num;
      implicitRow = num;
      if (num >= row) break;
      r = nextRow(r.next_sibling());
    }
    pugi::xml_node cur;
    if (r && r.attribute("r").as_int() == row) {
      cur = r;
    } else {
      // Here r is either the first row past the wanted one or null at the end of the data, so the
      // new row lands in order in both cases.
      cur = r ? data.insert_child_before(sameNs(data, "row").c_str(), r)
              : data.append_child(sameNs(data, "row").c_str());
      cur.append_attribute("r") = row;
    }
    // The spans attribute is an optional hint of which columns a row uses. Cells added below could
    // fall outside it, so it is dropped rather than recomputed.
    cur.remove_attribute("spans");
    pugi::xml_node c = cur.first_child();
    int implicitCol = 0;
    auto nextCell = [&](pugi::xml_node from) {
      while (from && (from.type() != pugi::node_element || LocalName(from) != "c")) {
        from = from.next_sibling();
      }
      return from;
    };
    c = nextCell(c);
    // Gives a cell's column and writes out a missing reference. Such a cell stands one to the
    // right of the cell before it, so it must be numbered before new cells are inserted in front
    // of it. A reference that does not parse falls back to the same counted position.
    auto colOf = [&](pugi::xml_node n) {
      int col = implicitCol + 1;
      if (auto a = n.attribute("r")) {
        if (auto p = ParseCellName(a.value())) col = p->col;
      } else {
        n.append_attribute("r") = CellName(col, row).c_str();
      }
      return col;
    };
    for (int col = rect.c1; col <= rect.c2; ++col) {
      int at = 0;
      // As with rows, the cursor stays on the first cell at or past the wanted column. With A1 and
      // D1 present and B1:C1 wanted, it passes A1 and rests on D1 while B1 and then C1 are
      // inserted before it.
      while (c) {
        at = colOf(c);
        implicitCol = at;
        if (at >= col) break;
        c = nextCell(c.next_sibling());
      }
      pugi::xml_node cell;
      if (c && at == col) {
        cell = c;
      } else {
        cell = c ? cur.insert_child_before(sameNs(cur, "c").c_str(), c)
                 : cur.append_child(sameNs(cur, "c").c_str());
        cell.append_attribute("r") = CellName(col, row).c_str();
      }
      // The cursor may still point at this cell and reads its next sibling later, so fn may change
      // the cell but must not remove it.
      fn(cell);
    }
    // The next row's scan starts from this one, even if it was just inserted, so implicitRow is
    // set back to this row's number before later rows are counted.
    r = cur;
  }
}

// An existing attribute is overwritten in place, so repeated calls never leave two of the same
// name.
void setAttr(pugi::xml_node n, const char* name, const std::string& value) {
  if (!n.attribute(name)) n.append_attribute(name);
  n.attribute(name) = value.c_str();
}

// Raw format adds no indentation or line breaks, so entryOf can compare two elements as plain
// strings.
std::string outerXml(const pugi::xml_node& n) {
  std::ostringstream os;
  n.print(os, "", pugi::format_raw, pugi::encoding_utf8);
  return os.str();
}

// Gives eight upper-case digits with alpha first. Six digits get an opaque alpha: "#1a2b3c"
// becomes "FF1A2B3C"; eight digits keep their own. One case for all lets entryOf find equal
// colours. An empty colour fails, so callers test for that first when a colour is optional.
Result<std::string> argb(std::string_view color) {
  if (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() != 6 && color.size() != 8) {
    return Fail(fmt::format("colour {:?} is not 6 or 8 hex digits", color));
  }
  std::string out;
  for (char c : color) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Fail(fmt::format("colour {:?} is not 6 or 8 hex digits", color));
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return color.size() == 6 ? "FF" + out : out;
}

// The position is the pattern number of a FillSpec, so the order must not change. The check for 0
// to 18 in styleXml has to match the 19 entries.
constexpr std::array<const char*, 19> kPatterns = {
    "none",           "solid",           "mediumGray",    "darkGray",  "lightGray",
    "darkHorizontal", "darkVertical",    "darkDown",      "darkUp",    "darkGrid",
    "darkTrellis",    "lightHorizontal", "lightVertical", "lightDown", "lightUp",
    "lightGrid",      "lightTrellis",    "gray125",       "gray0625"};
// Indexed by the border's style number, which styleXml checks against 0 to 13. Entry 0 means no
// line and is never written as an attribute.
constexpr std::array<const char*, 14> kBorderStyles = {"",
                                                       "thin",
                                                       "medium",
                                                       "dashed",
                                                       "dotted",
                                                       "thick",
                                                       "double",
                                                       "hair",
                                                       "mediumDashed",
                                                       "dashDot",
                                                       "mediumDashDot",
                                                       "dashDotDot",
                                                       "mediumDashDotDot",
                                                       "slantDashDot"};

// The style parts as markup, each checked; the shape that the style sheet
// and a differential format share.
struct StyleXml {
  // An empty string means that the part was not asked for; NewStyle then points at entry 0 and
  // sets no apply flag for it.
  std::string font, fill, border, alignment;
};

// Builds and checks all the markup without touching the workbook, so NewStyle refuses a bad
// description before it opens or creates a style sheet.
Result<StyleXml> styleXml(const StyleSpec& desc) {
  StyleXml out;
  if (desc.font) {
    const FontSpec& f = *desc.font;
    // Size 0 means not given and writes no size. The range test is negated as a whole so that NaN,
    // for which every comparison is false, is refused too.
    if (f.size != 0 && !(f.size >= 1 && f.size <= 409)) {
      return Fail(fmt::format("font size {} is outside 1 to 409", f.size));
    }
    std::string x = "<font>";
    if (f.bold) x += "<b/>";
    if (f.italic) x += "<i/>";
    if (f.size != 0) x += fmt::format("<sz val=\"{}\"/>", numberText(f.size));
    if (!f.color.empty()) {
      ASSIGN_OR_RETURN(std::string c, argb(f.color));
      x += fmt::format("<color rgb=\"{}\"/>", c);
    }
    if (!f.family.empty()) x += fmt::format("<name val=\"{}\"/>", xmlEscape(f.family));
    out.font = x + "</font>";
  }
  if (desc.fill) {
    const FillSpec& f = *desc.fill;
    std::vector<std::string> colors;
    for (const auto& c : f.colors) {
      // Empty colours are skipped, not kept as gaps: with "" and "FF0000" the red becomes the
      // first colour.
      if (c.empty()) continue;
      ASSIGN_OR_RETURN(std::string v, argb(c));
      colors.push_back(v);
    }
    // The number is checked for gradients as well, though only the pattern branch uses it as an
    // index.
    if (f.pattern < 0 || f.pattern > 18) {
      return Fail(fmt::format("fill pattern {} is outside 0 to 18", f.pattern));
    }
    if (f.type == "gradient") {
      std::string x = "<fill><gradientFill degree=\"90\">";
      // A gradient needs two stops. With no colour both are white, with one colour both take that
      // colour, and colours after the second are not used.
      const std::string a = colors.empty() ? "FFFFFFFF" : colors.front();
      const std::string b = colors.size() > 1 ? colors[1] : a;
      x += fmt::format("<stop position=\"0\"><color rgb=\"{}\"/></stop>", a);
      x += fmt::format("<stop position=\"1\"><color rgb=\"{}\"/></stop>", b);
      out.fill = x + "</gradientFill></fill>";
    } else if (f.type.empty() || f.type == "pattern") {
      std::string x = fmt::format("<fill><patternFill patternType=\"{}\">",
                                  kPatterns[static_cast<size_t>(f.pattern)]);
      // In a solid pattern the foreground is the colour that shows, so a single given colour goes
      // there.
      if (!colors.empty()) x += fmt::format("<fgColor rgb=\"{}\"/>", colors.front());
      out.fill = x + "</patternFill></fill>";
    } else {
      return Fail(fmt::format("fill type {:?} is neither pattern nor gradient", f.type));
    }
  }
  if (!desc.borders.empty()) {
    // Keyed by side, so when a side is given twice the later entry replaces the earlier one.
    std::map<std::string, std::string> sides;
    for (const auto& b : desc.borders) {
      if (b.style < 0 || b.style > 13) {
        return Fail(fmt::format("border style {} is outside 0 to 13", b.style));
      }
      if (b.side != "left" && b.side != "right" && b.side != "top" && b.side != "bottom") {
        return Fail(fmt::format("border side {:?} is none of left, right, top, bottom", b.side));
      }
      std::string x = "<" + b.side;
      if (b.style != 0)
        x += fmt::format(" style=\"{}\"", kBorderStyles[static_cast<size_t>(b.style)]);
      if (!b.color.empty() && b.style != 0) {
        ASSIGN_OR_RETURN(std::string c, argb(b.color));
        x += fmt::format("><color rgb=\"{}\"/></{}>", c, b.side);
      } else {
        // A side without a line writes no colour, but the colour is still checked, so a malformed
        // one is reported whatever the style.
        if (!b.color.empty()) TRY(argb(b.color));
        x += "/>";
      }
      sides[b.side] = x;
    }
    std::string x = "<border>";
    // The format fixes the order of the sides, so they are written in this order rather than the
    // caller's, and a side not given becomes an empty element. This also makes equal borders equal
    // as text, whatever order they were given in.
    for (const char* side : {"left", "right", "top", "bottom"}) {
      x += sides.count(side) ? sides[side] : fmt::format("<{}/>", side);
    }
    out.border = x + "<diagonal/></border>";
  }
  if (desc.alignment) {
    // The empty string is among the allowed values and stands for not set; the matching attribute
    // is then left out.
    static const std::set<std::string, std::less<>> kH = {
        "",     "general", "left",        "center",          "right",
        "fill", "justify", "distributed", "centerContinuous"};
    static const std::set<std::string, std::less<>> kV = {"",       "top",     "center",
                                                          "bottom", "justify", "distributed"};
    const auto& a = *desc.alignment;
    if (!kH.count(a.horizontal)) {
      return Fail(fmt::format("horizontal alignment {:?} is unknown", a.horizontal));
    }
    if (!kV.count(a.vertical)) {
      return Fail(fmt::format("vertical alignment {:?} is unknown", a.vertical));
    }
    std::string x = "<alignment";
    if (!a.horizontal.empty()) x += fmt::format(" horizontal=\"{}\"", a.horizontal);
    if (!a.vertical.empty()) x += fmt::format(" vertical=\"{}\"", a.vertical);
    out.alignment = x + "/>";
  }
  return out;
}

// The position of an entry among a list's children equal to the markup,
// appended when there is none; the list's count follows its children. A
// list longer than any spreadsheet program reads is refused, not searched.
Result<int> entryOf(pugi::xml_node list, const std::string& markup) {
  // The markup is parsed once so that it compares as the tree prints it.
  pugi::xml_document tmp;
  tmp.load_string(markup.c_str(), kParse);
  const std::string want = outerXml(tmp.document_element());
  // Counts only elements of the same name as the markup, since that position is what the ids in a
  // cell format refer to.
  int i = 0;
  const std::string local(LocalName(tmp.document_element()));
  size_t n = 0;
  for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) ++n;
  }
  // The search prints each entry to text, so the length is tested first with a cheap count of the
  // child elements.
  if (n > static_cast<size_t>(kMaxCellFormats)) {
    return Fail(fmt::format("the style sheet's {} list holds more than {} entries", LocalName(list),
                            kMaxCellFormats));
  }
  for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || LocalName(c) != local) continue;
    // Equality is textual: the same attributes in another order count as a different entry and
    // lead to a new one.
    if (outerXml(c) == want) return i;
    ++i;
  }
  list.append_copy(tmp.document_element());
  // At this point i is the number of entries before the append. With three fonts and no match, the
  // new one gets position 3 and the count becomes 4.
  setAttr(list, "count", std::to_string(i + 1));
  return i;
}

// The file format requires the children of a style sheet in this sequence; insertOrdered receives
// it to place a list that is missing.
const std::vector<std::string_view> kStyleSheetOrder = {
    "numFmts",    "fonts", "fills",       "borders", "cellStyleXfs", "cellXfs",
    "cellStyles", "dxfs",  "tableStyles", "colors",  "extLst"};

pugi::xml_node listOf(pugi::xml_node ss, std::string_view name) {
  pugi::xml_node n = FirstChild(ss, name);
  if (!n) n = insertOrdered(ss, name, kStyleSheetOrder);
  return n;
}

}  // namespace

// The style sheet's part, made when the workbook has none.
std::string Workbook::Impl::stylesPart() {
  std::string part = partOfType(kRelStyles);
  if (!part.empty() && pkg->Has(part)) return part;
  part = folderOf(wbPart) + "styles.xml";
  // The smallest usable sheet: one font, one border and one cell format, so that the zero ids in
  // the default format resolve. Spreadsheet programs reserve the first two fills for none and
  // gray125, so both are present and an added fill starts at 2.
  pkg->Set(part,
           fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<styleSheet xmlns=\"{}\"><fonts count=\"1\"><font><sz val=\"11\"/>"
                       "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill>"
                       "<patternFill patternType=\"none\"/></fill><fill><patternFill "
                       "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border>"
                       "<left/><right/><top/><bottom/><diagonal/></border></borders>"
                       "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
                       "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" "
                       "fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                       "</styleSheet>",
                       kMainNs));
  if (partOfType(kRelStyles).empty()) {
    std::set<std::string> ids;
    for (auto r : Children(rels->document_element(), "Relationship")) {
      ids.insert(r.attribute("Id").value());
    }
    // Takes the lowest free number, since relationship ids must be unique: with rId1, rId2 and
    // rId4 in use it settles on rId3.
    int rid = 1;
    while (ids.count(fmt::format("rId{}", rid))) ++rid;
    pugi::xml_node rel = rels->document_element().append_child("Relationship");
    rel.append_attribute("Id") = fmt::format("rId{}", rid).c_str();
    rel.append_attribute("Type") = kRelStyles;
    // The target is relative to the workbook part's folder, which is where the new part was placed
    // above.
    rel.append_attribute("Target") = "styles.xml";
    relsDirty = true;
  }
  addOverride(part, kCtStyles);
  return part;
}

// Returns a freshly parsed tree that the caller owns, and the part's name through the argument.
// Changes to the tree reach the package only when the caller passes both to storeStyles.
Result<std::unique_ptr<pugi::xml_document>> Workbook::Impl::stylesDoc(std::string& part) {
  part = stylesPart();
  ASSIGN_OR_RETURN(std::string data, pkg->Read(part));
  ASSIGN_OR_RETURN(auto doc, parseDoc(data, part));
  if (LocalName(doc->document_element()) != "styleSheet") {
    return Fail(fmt::format("part {} is not a style sheet", part));
  }
  return doc;
}

void Workbook::Impl::storeStyles(const std::string& part, const pugi::xml_document& doc) {
  pkg->Set(part, serialize(doc));
  // The tables read from the old style sheet no longer match. SetCellStyle takes the number of
  // formats from xfNumFmt, so a stale table would make it refuse the id that NewStyle has just
  // returned.
  stylesLoaded = false;
  xfNumFmt.clear();
  customFmts.clear();
}

// Finds or adds each part, then a format that combines them. On a newly made style sheet a bold
// font becomes font 1 and the format gets id 1; the same description again finds both and returns
// 1. An error in a list returns before storeStyles, so the edited tree is simply dropped.
Result<int> Workbook::NewStyle(const StyleSpec& desc) {
  ASSIGN_OR_RETURN(StyleXml x, styleXml(desc));
  Impl& m = *impl_;
  std::string part;
  ASSIGN_OR_RETURN(auto doc, m.stylesDoc(part));
  pugi::xml_node ss = doc->document_element();
  // Zero is the default entry of each list and stays in place for a part that was not described.
  int font = 0, fill = 0, border = 0;
  if (!x.font.empty()) {
    ASSIGN_OR_RETURN(font, entryOf(listOf(ss, "fonts"), x.font));
  }
  if (!x.fill.empty()) {
    ASSIGN_OR_RETURN(fill, entryOf(listOf(ss, "fills"), x.fill));
  }
  if (!x.border.empty()) {
    ASSIGN_OR_RETURN(border, entryOf(listOf(ss, "borders"), x.border));
  }
  std::string xf =
      fmt::format("<xf numFmtId=\"0\" fontId=\"{}\" fillId=\"{}\" borderId=\"{}\" xfId=\"0\"", font,
                  fill, border);
  if (!x.font.empty()) xf += " applyFont=\"1\"";
  if (!x.fill.empty()) xf += " applyFill=\"1\"";
  if (!x.border.empty()) xf += " applyBorder=\"1\"";
  if (!x.alignment.empty())
    xf += " applyAlignment=\"1\">" + x.alignment + "</xf>";
  else
    xf += "/>";
  pugi::xml_node xfs = listOf(ss, "cellXfs");
  // Without this entry the first style made would get id 0, which SetCellStyle treats as no style
  // at all.
  if (Children(xfs, "xf").empty()) {
    // A format table starts with the default format.
    TRY(entryOf(xfs, "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"));
  }
  ASSIGN_OR_RETURN(const int id, entryOf(xfs, xf));
  m.storeStyles(part, *doc);
  return id;
}

Status Workbook::SetCellStyle(std::string_view sheet, std::string_view first, std::string_view last,
                              int style) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(Rect rect, rectOf(first, last));
  impl_->loadStyles();
  const int count = static_cast<int>(impl_->xfNumFmt.size());
  // Format 0 is accepted even when the workbook has no formats, so styles can be cleared in a
  // workbook without a style sheet.
  if (style < 0 || (style >= count && !(style == 0 && count == 0))) {
    return Fail(fmt::format("the workbook has no cell format {}", style));
  }
  if (rect.cells() > kMaxStyledCells) {
    return Fail(fmt::format("{} holds more than {} cells", areaOf(rect), kMaxStyledCells));
  }
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  const std::string s = std::to_string(style);
  eachCellOf(ws, rect, [&](pugi::xml_node c) {
    // A cell without the attribute uses format 0, so clearing removes it instead of writing a
    // zero.
    if (style == 0) {
      c.remove_attribute("s");
    } else {
      setAttr(c, "s", s);
    }
  });
  // The opposite corners are enough to stretch the sheet's recorded dimension over the whole
  // rectangle, including cells just made.
  growDimension(ws, CellRef{rect.c1, rect.r1});
  growDimension(ws, CellRef{rect.c2, rect.r2});
  return {};
}

Status Workbook::MergeCells(std::string_view sheet, std::string_view first, std::string_view last) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(Rect rect, rectOf(first, last));
  // A merge needs at least two cells, so a single cell succeeds without changing the sheet.
  if (rect.cells() == 1) return {};
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  pugi::xml_node merges = FirstChild(ws, "mergeCells");
  if (!merges) merges = insertOrdered(ws, "mergeCells", kWorksheetOrder);
  for (auto m : Children(merges, "mergeCell")) {
    auto other = rectOfArea(m.attribute("ref").value());
    // Merged areas must not overlap, so the new one replaces those it touches instead of joining
    // them: with A1:B2 present, merging B2:C3 leaves only B2:C3.
    if (other && other->overlaps(rect)) merges.remove_child(m);
  }
  pugi::xml_node m = merges.append_child(sameNs(merges, "mergeCell").c_str());
  m.append_attribute("ref") = areaOf(rect).c_str();
  setAttr(merges, "count", std::to_string(Children(merges, "mergeCell").size()));
  return {};
}

Status Workbook::UnmergeCells(std::string_view sheet, std::string_view first,
                              std::string_view last) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(Rect rect, rectOf(first, last));
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  pugi::xml_node merges = FirstChild(ws, "mergeCells");
  if (!merges) return {};
  for (auto m : Children(merges, "mergeCell")) {
    auto other = rectOfArea(m.attribute("ref").value());
    // Any overlap dissolves the whole merge: unmerging just B2 removes A1:C3 entirely.
    if (other && other->overlaps(rect)) merges.remove_child(m);
  }
  size_t n = Children(merges, "mergeCell").size();
  // The format does not allow an empty mergeCells element, so it goes together with its last
  // entry.
  if (n == 0) {
    ws.remove_child(merges);
  } else {
    setAttr(merges, "count", std::to_string(n));
  }
  return {};
}

Status Workbook::SetRowHeight(std::string_view sheet, int row, double height) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  if (row < 1 || row > kMaxRows) return Fail(fmt::format("row {} is outside the sheet", row));
  // A height of -1 takes back a set height, while 0 is a real height that hides the row. The
  // negated test refuses NaN too.
  if (!(height == -1 || (height >= 0 && height <= 409))) {
    return Fail(fmt::format("height {} is neither -1 nor within 0 to 409", height));
  }
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node r = rowNode(doc->document_element(), row);
  // Both attributes go first, so that with -1 nothing remains and the row returns to automatic
  // height.
  r.remove_attribute("ht");
  r.remove_attribute("customHeight");
  if (height != -1) {
    setAttr(r, "ht", numberText(height));
    // Marks the height as set by hand, so that programs keep it instead of fitting the row to its
    // content.
    setAttr(r, "customHeight", "1");
  }
  return {};
}

Status Workbook::SetColWidth(std::string_view sheet, std::string_view first, std::string_view last,
                             double width) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(int a, ColumnNumber(first));
  ASSIGN_OR_RETURN(int b, ColumnNumber(last));
  if (!(width >= 0 && width <= 255)) {
    return Fail(fmt::format("width {} is outside 0 to 255", width));
  }
  // The columns may be given in either order; the cutting below needs lo <= hi.
  const int lo = std::min(a, b), hi = std::max(a, b);
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  pugi::xml_node cols = FirstChild(ws, "cols");
  if (!cols) cols = insertOrdered(ws, "cols", kWorksheetOrder);
  // Each column range as its attributes; the ranges that the new one
  // overlaps are cut around it.
  struct Range {
    int min, max;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  std::vector<Range> out;
  // The whole list is taken out of the tree and rebuilt, since cutting can turn one element into
  // two and the result must be in order.
  for (auto c : Children(cols, "col")) {
    Range r{c.attribute("min").as_int(0), c.attribute("max").as_int(0), {}};
    for (auto at = c.first_attribute(); at; at = at.next_attribute()) {
      std::string_view n = at.name();
      if (n != "min" && n != "max") r.attrs.emplace_back(at.name(), at.value());
    }
    cols.remove_child(c);
    // Ranges clear of the new one are kept as they are. Ranges with unusable bounds are carried
    // over too, because they cannot be cut sensibly.
    if (r.min < 1 || r.max < r.min || r.max < lo || r.min > hi) {
      out.push_back(std::move(r));
      continue;
    }
    // Both pieces can arise from one range: setting columns 3 to 5 inside an existing 1 to 10
    // leaves 1 to 2 and 6 to 10, each with the old attributes, and the new range fills the gap.
    if (r.min < lo) out.push_back(Range{r.min, lo - 1, r.attrs});
    if (r.max > hi) out.push_back(Range{hi + 1, r.max, r.attrs});
  }
  out.push_back(Range{lo, hi, {{"width", numberText(width)}, {"customWidth", "1"}}});
  // The new range was added last, but column ranges have to be written from left to right.
  std::stable_sort(out.begin(), out.end(),
                   [](const Range& x, const Range& y) { return x.min < y.min; });
  for (const auto& r : out) {
    pugi::xml_node c = cols.append_child(sameNs(cols, "col").c_str());
    c.append_attribute("min") = r.min;
    c.append_attribute("max") = r.max;
    for (const auto& [k, v] : r.attrs) c.append_attribute(k.c_str()) = v.c_str();
  }
  return {};
}

}  // namespace vantrel::platform::ooxml
