// Conditional formats, pictures and charts.
#include <fstream>

#include "common/text.h"
#include "platform/ooxml/workbook_impl.h"

namespace vantrel::platform::ooxml {

namespace {

// Readers compare these names and the relationship and content types below as plain strings, so a
// changed character makes a part unrecognisable even though the XML stays well formed.
constexpr const char* kDrawingNs =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr const char* kANs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr const char* kRelDrawing =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
constexpr const char* kRelImage =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* kRelChart =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart";
constexpr const char* kCtDrawing = "application/vnd.openxmlformats-officedocument.drawing+xml";
constexpr const char* kCtChart =
    "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
// 64 * 1024 * 1024 = 67108864 bytes; a file of exactly this size is still accepted.
constexpr int64_t kMaxPictureBytes = int64_t{64} << 20;
// Drawings measure in English Metric Units, 914400 to the inch, which at 96 pixels per inch makes
// 9525 for a pixel.
constexpr int64_t kEmuPerPixel = 9525;

// Raw format adds no indentation or line breaks, so the text can be pasted into a larger fragment
// without gaining white space.
std::string outer(const pugi::xml_node& n) {
  std::ostringstream os;
  n.print(os, "", pugi::format_raw, pugi::encoding_utf8);
  return os.str();
}

// The differential format of a cell format: its font, fill and borders.
Result<std::string> dxfOf(const pugi::xml_node& ss, int format) {
  // A workbook without any cell formats still accepts format 0: the limit is at least 1, so 0
  // passes and yields an empty <dxf/>, while 1 or -1 fails.
  auto xfs = Children(FirstChild(ss, "cellXfs"), "xf");
  if (format < 0 || static_cast<size_t>(format) >= std::max<size_t>(xfs.size(), 1)) {
    return Fail(fmt::format("the workbook has no cell format {}", format));
  }
  if (format == 0 || xfs.empty()) return std::string("<dxf/>");
  pugi::xml_node xf = xfs[static_cast<size_t>(format)];
  // Looks up the font, fill or border that the cell format names by index. Index 0 is the
  // workbook's default, so it gives no node and the rule leaves that aspect of the cell as it is;
  // a missing or too large index does the same.
  auto pick = [&](const char* list, const char* item, const char* id) -> pugi::xml_node {
    auto all = Children(FirstChild(ss, list), item);
    int i = xf.attribute(id).as_int(-1);
    if (i <= 0 || static_cast<size_t>(i) >= all.size()) return {};
    return all[static_cast<size_t>(i)];
  };
  std::string out = "<dxf>";
  if (pugi::xml_node font = pick("fonts", "font", "fontId")) out += outer(font);
  if (pugi::xml_node fill = pick("fills", "fill", "fillId")) {
    pugi::xml_node pf = FirstChild(fill, "patternFill");
    pugi::xml_node fg = FirstChild(pf, "fgColor");
    if (pf && std::string_view(pf.attribute("patternType").value()) == "solid" && fg) {
      // A rule's solid fill shows its background colour.
      const std::string rgb = fg.attribute("rgb").value();
      out += fmt::format(
          "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"{0}\"/><bgColor rgb=\"{0}\"/>"
          "</patternFill></fill>",
          xmlEscape(rgb));
    } else {
      out += outer(fill);
    }
  }
  if (pugi::xml_node border = pick("borders", "border", "borderId")) out += outer(border);
  return out + "</dxf>";
}

// Priorities are ranked over the whole sheet and not per range, so all blocks are searched. A
// sheet without rules gives 0, and its first rule then gets 1.
int maxPriority(pugi::xml_node ws) {
  int p = 0;
  for (auto cf : Children(ws, "conditionalFormatting")) {
    for (auto r : Children(cf, "cfRule")) p = std::max(p, r.attribute("priority").as_int(0));
  }
  return p;
}

// A list of areas as a conditional format covers them, each checked.
Result<std::string> checkedAreas(std::string_view range) {
  std::string out;
  size_t i = 0;
  // Runs one step past the last area: when no space is left, e is the length of the text and i
  // becomes length + 1. Leading, trailing and doubled spaces give empty pieces, which are skipped.
  while (i <= range.size()) {
    size_t e = range.find(' ', i);
    if (e == std::string_view::npos) e = range.size();
    std::string_view one = range.substr(i, e - i);
    if (!one.empty()) {
      size_t colon = one.find(':');
      auto a = ParseCellName(one.substr(0, colon));
      auto b = colon == std::string_view::npos ? a : ParseCellName(one.substr(colon + 1));
      if (!a || !b) return Fail(fmt::format("range {:?} is no cell area", range));
      // Corners may come in any order and are rewritten as top left to bottom right: "B1:A3" gives
      // columns 1 to 2 and rows 1 to 3, written A1:B3. A single cell stays a single cell, since b
      // is then a copy of a and the second half is left out.
      std::string area = CellName(std::min(a->col, b->col), std::min(a->row, b->row));
      if (colon != std::string_view::npos) {
        area += ":" + CellName(std::max(a->col, b->col), std::max(a->row, b->row));
      }
      out += (out.empty() ? "" : " ") + area;
    }
    i = e + 1;
  }
  if (out.empty()) return Fail("the range is empty");
  return out;
}

// Width and height in pixels of a PNG, JPEG or GIF, told by its bytes.
struct Picture {
  // ext names the media part and also its content type entry. It comes from the bytes, so a JPEG
  // gets "jpeg" whatever the ending of the file it was read from.
  std::string ext, contentType;
  int width = 0, height = 0;
};

Result<Picture> pictureOf(const std::string& b) {
  // char may be signed, so a byte from 0x80 up has to pass through unsigned char before it is
  // widened; otherwise the sign would fill the upper bits and spoil the shifts below.
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    Picture p{"png", "image/png"};
    // The header chunk comes first in a PNG, which puts width and height at bytes 16 and 20,
    // highest byte first: 00 00 02 80 is 2 * 256 + 128 = 640. A value past the range of int turns
    // negative and is refused by the check below.
    p.width = static_cast<int>((u8(16) << 24) | (u8(17) << 16) | (u8(18) << 8) | u8(19));
    p.height = static_cast<int>((u8(20) << 24) | (u8(21) << 16) | (u8(22) << 8) | u8(23));
    if (p.width > 0 && p.height > 0) return p;
  } else if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    Picture p{"gif", "image/gif"};
    // GIF stores its sizes lowest byte first, so 40 01 is 64 + 256 = 320.
    p.width = static_cast<int>(u8(6) | (u8(7) << 8));
    p.height = static_cast<int>(u8(8) | (u8(9) << 8));
    if (p.width > 0 && p.height > 0) return p;
  } else if (b.size() >= 4 && u8(0) == 0xFF && u8(1) == 0xD8) {
    size_t i = 2;
    // Walks the JPEG segments from the one after the start marker until a frame header turns up.
    // The bound keeps i + 8, the last byte read for the width, inside the data.
    while (i + 9 < b.size()) {
      if (u8(i) != 0xFF) break;
      const unsigned marker = u8(i + 1);
      const size_t len = (u8(i + 2) << 8) | u8(i + 3);
      // Markers C0 to CF start a frame and carry the size, except C4, C8 and CC, which stand for
      // Huffman tables, a reserved code and arithmetic coding settings. Height comes before width
      // here, unlike in PNG and GIF.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        Picture p{"jpeg", "image/jpeg"};
        p.height = static_cast<int>((u8(i + 5) << 8) | u8(i + 6));
        p.width = static_cast<int>((u8(i + 7) << 8) | u8(i + 8));
        if (p.width > 0 && p.height > 0) return p;
        break;
      }
      // The length counts its own two bytes but not the marker, so less than 2 is malformed. A
      // segment at 2 with length 16 puts the next one at 2 + 2 + 16 = 20.
      if (len < 2) break;
      i += 2 + len;
    }
  }
  return Fail("the file is no PNG, JPEG or GIF picture");
}

// The size is taken from the end of the stream and checked before the buffer is allocated, so a
// huge file costs no memory. tellg gives -1 when the stream can't be positioned, which the
// negative check catches.
Result<std::string> readPicture(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}", file));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return Fail(fmt::format("cannot read {}", file));
  if (size > kMaxPictureBytes) {
    return Fail(kTooLarge, fmt::format("the picture is larger than {} bytes", kMaxPictureBytes));
  }
  in.seekg(0);
  std::string data(static_cast<size_t>(size), '\0');
  if (!in.read(data.data(), size)) return Fail(fmt::format("cannot read {}", file));
  return data;
}

// The first free name of the pattern ("xl/media/image{}.png").
std::string freePart(const Package& pkg, std::string_view pattern) {
  // The name isn't reserved: until the caller stores a part under it, another call with the same
  // pattern returns the same name. Gaps are filled, so with image1 and image3 present the answer
  // is image2.
  for (int n = 1;; ++n) {
    std::string name = fmt::format(fmt::runtime(pattern), n);
    if (!pkg.Has(name)) return name;
  }
}

// A part's relationships as a tree, made empty when the part has none.
Result<std::unique_ptr<pugi::xml_document>> relsOf(const Package& pkg, const std::string& part) {
  const std::string rels = relsPartOf(part);
  // The empty tree is made in memory and not put into the package; the caller writes it back with
  // Set once it has added its relationship.
  std::string data = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
      "xmlns=\"{}\"/>",
      kPkgRelNs);
  if (pkg.Has(rels)) {
    ASSIGN_OR_RETURN(data, pkg.Read(rels));
  }
  return parseDoc(data, rels);
}

std::string addRel(pugi::xml_document& rels, const char* type, const std::string& target) {
  // Ids have to be unique within one relationships part, and files written elsewhere may have gaps
  // or other names. With rId1 and rId3 taken the loop stops at rId2. The returned id is what the
  // referring XML must carry.
  std::set<std::string> ids;
  for (auto r : Children(rels.document_element(), "Relationship")) {
    ids.insert(r.attribute("Id").value());
  }
  int n = 1;
  while (ids.count(fmt::format("rId{}", n))) ++n;
  const std::string id = fmt::format("rId{}", n);
  pugi::xml_node r = rels.document_element().append_child("Relationship");
  r.append_attribute("Id") = id.c_str();
  r.append_attribute("Type") = type;
  r.append_attribute("Target") = target.c_str();
  return id;
}

// A target of a part seen from another: both under xl/, so one level up.
std::string relativeTarget(const std::string& from, const std::string& to) {
  // From xl/worksheets/sheet1.xml to xl/drawings/drawing1.xml the shared start is "xl/", the rest
  // "worksheets/" holds one slash, and the result is ../drawings/drawing1.xml. The second loop
  // steps back to a slash because folders may share letters: "xl/charts/" and "xl/chartsheets/"
  // agree beyond "xl/", and cutting there would split a name.
  const std::string dir = folderOf(from);
  size_t common = 0;
  while (common < dir.size() && common < to.size() && dir[common] == to[common]) ++common;
  while (common > 0 && dir[common - 1] != '/') --common;
  std::string up;
  for (size_t i = common; i < dir.size(); ++i) {
    if (dir[i] == '/') up += "../";
  }
  return up + to.substr(common);
}

// Gives the start of an anchor and leaves the element open, so the caller appends the picture or
// frame, the client data and the closing tag. Anchors count cells from 0 and CellRef from 1, so C5
// becomes column 2, row 4. Offsets and sizes are in EMU. The namespaces are declared on the anchor
// itself, which lets it parse alone and fit a drawing that uses other prefixes.
std::string anchorOpen(const CellRef& at, int64_t offX, int64_t offY, int64_t cx, int64_t cy) {
  return fmt::format(
      "<xdr:oneCellAnchor xmlns:xdr=\"{}\" xmlns:a=\"{}\" xmlns:r=\"{}\"><xdr:from><xdr:col>{}"
      "</xdr:col><xdr:colOff>{}</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>{}</xdr:rowOff>"
      "</xdr:from><xdr:ext cx=\"{}\" cy=\"{}\"/>",
      kDrawingNs, kANs, kRelNs, at.col - 1, offX, at.row - 1, offY, cx, cy);
}

// A range of a chart series: one sheet-qualified reference.
Status checkSeriesRange(std::string_view what, std::string_view range) {
  // Data!A1:A5 is one token with a prefix and passes. A1:A5 has no prefix, =Data!A1 gives an extra
  // operator token, and [1]Data!A1 points into another workbook, so all three are refused. The
  // size test must come before the element is looked at.
  auto tokens = TokenizeFormula(range);
  if (!tokens || tokens->size() != 1 || (*tokens)[0].kind != FormulaToken::Kind::Ref ||
      (*tokens)[0].prefix.empty() || (*tokens)[0].external) {
    return Fail(fmt::format("{} {:?} is no sheet!range", what, range));
  }
  return {};
}

// Builds the chart part from the inside out: the series, the plot element of the kind, the axes,
// then the frame with title and legend. The schema fixes the order of child elements, so pieces
// can't be swapped freely. Series carry references without cached values, which leaves it to the
// reader to fetch the numbers from the cells. The kind must have been checked before, as an
// unknown one would fall through to the radar branch.
std::string chartXml(const ChartSpec& chart) {
  const std::string& k = chart.kind;
  const bool pieLike = k == "pie" || k == "pie3D" || k == "doughnut";
  const bool scatter = k == "scatter";
  std::string ser;
  if (chart.series) {
    const ChartSeries& s = *chart.series;
    ser = "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/>";
    if (!s.name.empty()) ser += fmt::format("<c:tx><c:v>{}</c:v></c:tx>", xmlEscape(s.name));
    if (k == "line" || scatter) {
      // Drawn as a line by every reader, not as markers alone.
      ser +=
          "<c:spPr><a:ln w=\"28575\" cap=\"rnd\"><a:solidFill><a:srgbClr val=\"4472C4\"/>"
          "</a:solidFill><a:round/></a:ln></c:spPr>";
    }
    // Scatter points have numbers on both axes and so use xVal and yVal, where the other kinds
    // pair text categories with values.
    if (scatter) {
      ser += fmt::format(
          "<c:xVal><c:numRef><c:f>{}</c:f></c:numRef></c:xVal><c:yVal><c:numRef><c:f>{}</c:f>"
          "</c:numRef></c:yVal><c:smooth val=\"0\"/>",
          xmlEscape(s.categories), xmlEscape(s.values));
    } else {
      ser += fmt::format(
          "<c:cat><c:strRef><c:f>{}</c:f></c:strRef></c:cat><c:val><c:numRef><c:f>{}</c:f>"
          "</c:numRef></c:val>",
          xmlEscape(s.categories), xmlEscape(s.values));
    }
    ser += "</c:ser>";
  }
  // These ids tie the plot to the axes written further down: each axis names itself in axId and
  // the other one in crossAx. A change here has to be made there too.
  const std::string axIds = "<c:axId val=\"10\"/><c:axId val=\"20\"/>";
  std::string plot;
  if (k == "col" || k == "bar") {
    plot = fmt::format(
        "<c:barChart><c:barDir val=\"{}\"/><c:grouping val=\"clustered\"/><c:varyColors "
        "val=\"0\"/>{}<c:gapWidth val=\"150\"/>{}</c:barChart>",
        k == "bar" ? "bar" : "col", ser, axIds);
  } else if (k == "col3D") {
    plot = fmt::format(
        "<c:bar3DChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/><c:varyColors "
        "val=\"0\"/>{}<c:gapWidth val=\"150\"/><c:shape val=\"box\"/>{}</c:bar3DChart>",
        ser, axIds);
  } else if (k == "line") {
    plot = fmt::format(
        "<c:lineChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>{}<c:marker "
        "val=\"1\"/>{}</c:lineChart>",
        ser, axIds);
  } else if (k == "pie") {
    plot = fmt::format(
        "<c:pieChart><c:varyColors val=\"1\"/>{}<c:firstSliceAng val=\"0\"/>"
        "</c:pieChart>",
        ser);
  } else if (k == "pie3D") {
    plot = fmt::format("<c:pie3DChart><c:varyColors val=\"1\"/>{}</c:pie3DChart>", ser);
  } else if (k == "doughnut") {
    plot = fmt::format(
        "<c:doughnutChart><c:varyColors val=\"1\"/>{}<c:firstSliceAng val=\"0\"/><c:holeSize "
        "val=\"50\"/></c:doughnutChart>",
        ser);
  } else if (scatter) {
    plot = fmt::format(
        "<c:scatterChart><c:scatterStyle val=\"lineMarker\"/><c:varyColors val=\"0\"/>{}{}"
        "</c:scatterChart>",
        ser, axIds);
  } else if (k == "area") {
    plot = fmt::format(
        "<c:areaChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>{}{}</c:areaChart>",
        ser, axIds);
  } else {
    plot = fmt::format(
        "<c:radarChart><c:radarStyle val=\"marker\"/><c:varyColors val=\"0\"/>{}{}"
        "</c:radarChart>",
        ser, axIds);
  }
  std::string axes;
  // Pies and doughnuts have no axes, and their plots above leave out the axis ids to match. A
  // scatter chart needs a value axis at the bottom as well, where the others have a category axis.
  if (!pieLike) {
    const std::string first = scatter ? "valAx" : "catAx";
    axes = fmt::format(
        "<c:{0}><c:axId val=\"10\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
        "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:crossAx val=\"20\"/></c:{0}><c:valAx>"
        "<c:axId val=\"20\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete "
        "val=\"0\"/><c:axPos val=\"l\"/><c:majorGridlines/><c:crossAx val=\"10\"/></c:valAx>",
        first);
  }
  const bool threeD = k == "col3D" || k == "pie3D";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<c:chartSpace "
      "xmlns:c=\"{}\" xmlns:a=\"{}\" xmlns:r=\"{}\"><c:chart><c:title><c:tx><c:rich><a:bodyPr/>"
      "<a:p><a:r><a:t>{}</a:t></a:r></a:p></c:rich></c:tx><c:overlay val=\"0\"/></c:title>"
      "<c:autoTitleDeleted val=\"0\"/>{}<c:plotArea><c:layout/>{}{}</c:plotArea><c:legend>"
      "<c:legendPos val=\"r\"/><c:overlay val=\"0\"/></c:legend><c:plotVisOnly val=\"1\"/>"
      "</c:chart></c:chartSpace>",
      kChartNs, kANs, kRelNs, xmlEscape(chart.title),
      threeD ? "<c:view3D><c:rotX val=\"15\"/><c:rotY val=\"20\"/><c:rAngAx val=\"0\"/>"
               "</c:view3D>"
             : "",
      plot, axes);
}

}  // namespace

Status Workbook::SetConditionalFormat(std::string_view sheet, std::string_view range,
                                      const ConditionalRule& rule) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(std::string areas, checkedAreas(range));
  static const std::map<std::string, std::string, std::less<>> kOps = {
      {">", "greaterThan"},      {"<", "lessThan"}, {">=", "greaterThanOrEqual"},
      {"<=", "lessThanOrEqual"}, {"=", "equal"},    {"!=", "notEqual"}};
  static const std::set<std::string, std::less<>> kTypes = {"cell",      "data_bar", "color_scale",
                                                            "duplicate", "unique",   "formula"};
  if (!kTypes.count(rule.type)) return Fail("unsupported type " + text::Quote(rule.type));
  std::string value = rule.value;
  // Formulas are stored without the leading '='. Removing it before the checks means a lone "="
  // counts as empty and is refused for cell and formula rules.
  if (!value.empty() && value.front() == '=') value.erase(0, 1);
  if (rule.type == "cell") {
    if (!kOps.count(rule.criteria)) {
      return Fail(fmt::format("unsupported criteria {:?}", rule.criteria));
    }
    if (value.empty()) return Fail("a cell rule needs a value");
  }
  if (rule.type == "formula" && value.empty()) return Fail("a formula rule needs a formula");
  // The format is checked for every type; bars and scales show none.
  const bool usesFormat = rule.type != "data_bar" && rule.type != "color_scale";
  int dxfId = -1;
  std::string stylesPart;
  std::unique_ptr<pugi::xml_document> styles;
  // The styles are edited in a tree held here and handed to storeStyles only at the end, so a
  // failure of sheetDoc returns before the new format is stored.
  ASSIGN_OR_RETURN(styles, impl_->stylesDoc(stylesPart));
  ASSIGN_OR_RETURN(std::string dxf, dxfOf(styles->document_element(), rule.format));
  if (!usesFormat) {
    styles.reset();
  } else {
    pugi::xml_node ss = styles->document_element();
    pugi::xml_node dxfs = FirstChild(ss, "dxfs");
    if (!dxfs) {
      // A style sheet's children must follow the order of the schema, so a new dxfs element can't
      // simply be appended; the list gives insertOrdered that order.
      dxfs = insertOrdered(ss, "dxfs",
                           {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                            "cellStyles", "dxfs", "tableStyles", "colors", "extLst"});
    }
    pugi::xml_document tmp;
    tmp.load_string(dxf.c_str(), kParse);
    // Rules refer to a differential format by its position counted from 0, so the number present
    // before the append is the new one's id: with three there, the id is 3 and the count becomes
    // 4. The count attribute is removed first because append_attribute would add a second one.
    dxfId = static_cast<int>(Children(dxfs, "dxf").size());
    dxfs.append_copy(tmp.document_element());
    dxfs.remove_attribute("count");
    dxfs.append_attribute("count") = dxfId + 1;
  }
  ASSIGN_OR_RETURN(pugi::xml_document * doc, impl_->sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  // A lower number takes precedence, so the new rule ranks behind those already on the sheet:
  // after priorities 1 and 4 it gets 5.
  const int priority = maxPriority(ws) + 1;
  std::string x = "<cfRule";
  // Leaves the start tag open, so that the branches can add an operator or close it as their type
  // needs. Data bars and colour scales get no dxfId, since it is still -1 for them.
  auto attrs = [&](const char* type) {
    x += fmt::format(" type=\"{}\"", type);
    if (dxfId >= 0) x += fmt::format(" dxfId=\"{}\"", dxfId);
    x += fmt::format(" priority=\"{}\"", priority);
  };
  if (rule.type == "cell") {
    attrs("cellIs");
    x += fmt::format(" operator=\"{}\"><formula>{}</formula></cfRule>",
                     kOps.find(rule.criteria)->second, xmlEscape(value));
  } else if (rule.type == "formula") {
    attrs("expression");
    x += fmt::format("><formula>{}</formula></cfRule>", xmlEscape(value));
  } else if (rule.type == "duplicate" || rule.type == "unique") {
    attrs(rule.type == "duplicate" ? "duplicateValues" : "uniqueValues");
    x += "/>";
  } else if (rule.type == "data_bar") {
    attrs("dataBar");
    x += "><dataBar><cfvo type=\"min\"/><cfvo type=\"max\"/><color rgb=\"FF638EC6\"/>"
         "</dataBar></cfRule>";
  } else {
    attrs("colorScale");
    x += "><colorScale><cfvo type=\"min\"/><cfvo type=\"max\"/><color rgb=\"FFF8696B\"/>"
         "<color rgb=\"FF63BE7B\"/></colorScale></cfRule>";
  }
  pugi::xml_document tmp;
  tmp.load_string(x.c_str(), kParse);
  // Adds a block of its own for each call, even when another block covers the same range.
  pugi::xml_node cf = insertOrdered(ws, "conditionalFormatting", kWorksheetOrder);
  cf.append_attribute("sqref") = areas.c_str();
  pugi::xml_node r = cf.append_copy(tmp.document_element());
  // The rule was parsed from text without prefixes, while the sheet may use one for its main
  // namespace. The names are therefore rewritten to match cf. The rule, its children and their
  // children are covered, which is as deep as the fragments built above go.
  r.set_name(sameNs(cf, "cfRule").c_str());
  for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) c.set_name(sameNs(cf, std::string(LocalName(c))).c_str());
    for (pugi::xml_node g = c.first_child(); g; g = g.next_sibling()) {
      if (g.type() == pugi::node_element) g.set_name(sameNs(cf, std::string(LocalName(g))).c_str());
    }
  }
  // Empty for bars and scales, whose tree was dropped after the format check, so they leave the
  // styles part unwritten.
  if (styles) impl_->storeStyles(stylesPart, *styles);
  return {};
}

// The sheet's drawing part and its tree, made (with the sheet's link to it)
// when the sheet has none.
Result<std::string> Workbook::Impl::drawingOf(int idx, std::unique_ptr<pugi::xml_document>& out) {
  // idx is used as a subscript without a check, so it has to come from requireSheet, as it does in
  // AddPicture and AddChart.
  const std::string part = sheetPart(sheetNodes()[static_cast<size_t>(idx)]);
  ASSIGN_OR_RETURN(pugi::xml_document * doc, sheetDoc(idx));
  pugi::xml_node ws = doc->document_element();
  auto existing = relatedParts(part, "drawing");
  if (!existing.empty()) {
    ASSIGN_OR_RETURN(std::string data, pkg->Read(existing.front()));
    ASSIGN_OR_RETURN(out, parseDoc(data, existing.front()));
    if (LocalName(out->document_element()) != "wsDr") {
      return Fail(fmt::format("part {} is not a drawing", existing.front()));
    }
    return existing.front();
  }
  // A drawing element without a matching relationship is refused, because adding a link would
  // leave the sheet with two drawing elements where the schema allows one.
  if (FirstChild(ws, "drawing")) {
    return Fail("the sheet's drawing points at no part of the package");
  }
  // A new drawing's tree is returned in out and not stored here, though the sheet's link and the
  // content type are set at once. The caller must therefore store the tree under the returned
  // name, or the sheet refers to a part that doesn't exist.
  const std::string drawing = freePart(*pkg, folderOf(wbPart) + "drawings/drawing{}.xml");
  ASSIGN_OR_RETURN(
      out, parseDoc(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                "<xdr:wsDr xmlns:xdr=\"{}\" xmlns:a=\"{}\"/>",
                                kDrawingNs, kANs),
                    drawing));
  ASSIGN_OR_RETURN(auto rels, relsOf(*pkg, part));
  const std::string rid = addRel(*rels, kRelDrawing, relativeTarget(part, drawing));
  pkg->Set(relsPartOf(part), serialize(*rels));
  // The link's id attribute needs a prefix bound to the relationships namespace. An existing one
  // is reused, and r is declared on the root when there is none.
  std::string prefix = relPrefix(ws);
  if (prefix.empty()) {
    ws.append_attribute("xmlns:r") = kRelNs;
    prefix = "r";
  }
  pugi::xml_node d = insertOrdered(ws, "drawing", kWorksheetOrder);
  d.append_attribute((prefix + ":id").c_str()) = rid.c_str();
  addOverride(drawing, kCtDrawing);
  return drawing;
}

namespace {

// Shape ids must differ within a drawing, so the whole tree is walked, shapes nested in groups
// included. Unlike relationship ids, gaps aren't reused: 2 and 7 give 8, and a drawing without
// shapes gives 1. Returning true from for_each keeps the walk going.
int nextShapeId(const pugi::xml_node& root) {
  int id = 0;
  struct Walker : pugi::xml_tree_walker {
    int* id;
    bool for_each(pugi::xml_node& n) override {
      if (LocalName(n) == "cNvPr") *id = std::max(*id, n.attribute("id").as_int(0));
      return true;
    }
  } w;
  w.id = &id;
  pugi::xml_node r = root;
  r.traverse(w);
  return id + 1;
}

void appendAnchor(pugi::xml_document& drawing, const std::string& anchor) {
  // A pugixml node belongs to its document, so the anchor is parsed in a temporary one and copied
  // over. The text must have a single root element, as that is all that gets copied.
  pugi::xml_document tmp;
  tmp.load_string(anchor.c_str(), kParse);
  drawing.document_element().append_copy(tmp.document_element());
}

}  // namespace

Status Workbook::AddPicture(std::string_view sheet, std::string_view cell, const std::string& file,
                            const PictureOptions& options) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(CellRef at, ParseCellName(cell));
  // The comparison is written as a negation so that NaN, which is greater than nothing, is refused
  // too; infinity passes it and is caught by isfinite.
  if (!(options.scaleX > 0 && options.scaleY > 0) || !std::isfinite(options.scaleX) ||
      !std::isfinite(options.scaleY)) {
    return Fail("picture scales must be above 0");
  }
  // The file is read and recognised before drawingOf runs, since that may already link a new
  // drawing to the sheet; an unreadable or unknown picture leaves the workbook as it was.
  ASSIGN_OR_RETURN(std::string bytes, readPicture(file));
  ASSIGN_OR_RETURN(Picture pic, pictureOf(bytes));
  Impl& m = *impl_;
  std::unique_ptr<pugi::xml_document> drawing;
  ASSIGN_OR_RETURN(std::string drawingPart, m.drawingOf(idx, drawing));
  // Numbers run separately for each extension, so image1.png and image1.jpeg can stand side by
  // side. Pictures aren't compared, so adding the same file twice stores it twice.
  const std::string media = freePart(*m.pkg, folderOf(m.wbPart) + "media/image{}." + pic.ext);
  ASSIGN_OR_RETURN(auto rels, relsOf(*m.pkg, drawingPart));
  // The id belongs to the drawing's relationships, not the sheet's, because the blip element that
  // uses it stands in the drawing.
  const std::string rid = addRel(*rels, kRelImage, relativeTarget(drawingPart, media));
  // A picture 640 pixels wide at scale 0.5 gives 640 * 0.5 * 9525 = 3048000 EMU. The size goes
  // into the anchor and the shape's own transform alike.
  const int64_t cx = std::llround(pic.width * options.scaleX * kEmuPerPixel);
  const int64_t cy = std::llround(pic.height * options.scaleY * kEmuPerPixel);
  const int id = nextShapeId(drawing->document_element());
  appendAnchor(
      *drawing,
      anchorOpen(at, int64_t{options.offsetX} * kEmuPerPixel,
                 int64_t{options.offsetY} * kEmuPerPixel, cx, cy) +
          fmt::format("<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"{0}\" name=\"Picture {0}\"/>"
                      "<xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr>"
                      "</xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"{1}\"/><a:stretch>"
                      "<a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x=\"0\" "
                      "y=\"0\"/><a:ext cx=\"{2}\" cy=\"{3}\"/></a:xfrm><a:prstGeom prst=\"rect\">"
                      "<a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/>"
                      "</xdr:oneCellAnchor>",
                      id, rid, cx, cy));
  m.pkg->Set(media, std::move(bytes));
  m.pkg->Set(relsPartOf(drawingPart), serialize(*rels));
  m.pkg->Set(drawingPart, serialize(*drawing));
  // An extension may have one default content type, so an entry is added only when none matches;
  // existing ones are lowered for the comparison, and "PNG" counts as "png". typesDirty marks the
  // tree as changed.
  bool hasDefault = false;
  for (auto d : Children(m.types->document_element(), "Default")) {
    if (lowerAscii(d.attribute("Extension").value()) == pic.ext) hasDefault = true;
  }
  if (!hasDefault) {
    pugi::xml_node d = m.types->document_element().prepend_child("Default");
    d.append_attribute("Extension") = pic.ext.c_str();
    d.append_attribute("ContentType") = pic.contentType.c_str();
    m.typesDirty = true;
  }
  return {};
}

Status Workbook::AddChart(std::string_view sheet, std::string_view cell, const ChartSpec& chart) {
  ASSIGN_OR_RETURN(int idx, impl_->requireSheet(sheet));
  ASSIGN_OR_RETURN(CellRef at, ParseCellName(cell));
  static const std::set<std::string, std::less<>> kKinds = {
      "col", "col3D", "bar", "line", "pie", "pie3D", "doughnut", "scatter", "area", "radar"};
  if (!kKinds.count(chart.kind)) return Fail(fmt::format("unknown chart kind {:?}", chart.kind));
  if (chart.series) {
    // Both ranges are checked before the drawing is touched, so a bad one leaves the sheet without
    // a new link. A chart without a series is allowed and gets an empty plot.
    TRY(checkSeriesRange("categories", chart.series->categories));
    TRY(checkSeriesRange("values", chart.series->values));
  }
  // Zero or negative sizes mean the default of 480 by 290 pixels, that is 4572000 by 2762250 EMU.
  // The value is widened to 64 bits before the multiplication, which could overflow an int.
  const int64_t cx = int64_t{chart.width > 0 ? chart.width : 480} * kEmuPerPixel;
  const int64_t cy = int64_t{chart.height > 0 ? chart.height : 290} * kEmuPerPixel;
  Impl& m = *impl_;
  std::unique_ptr<pugi::xml_document> drawing;
  ASSIGN_OR_RETURN(std::string drawingPart, m.drawingOf(idx, drawing));
  const std::string chartPart = freePart(*m.pkg, folderOf(m.wbPart) + "charts/chart{}.xml");
  ASSIGN_OR_RETURN(auto rels, relsOf(*m.pkg, drawingPart));
  const std::string rid = addRel(*rels, kRelChart, relativeTarget(drawingPart, chartPart));
  const int id = nextShapeId(drawing->document_element());
  // The frame's own extent is written as 0 by 0, as the anchor gives the size. The chart namespace
  // appears twice: as the uri that tells what kind of graphic this is, and as the namespace of the
  // element that links to the chart part.
  appendAnchor(
      *drawing,
      anchorOpen(at, 0, 0, cx, cy) +
          fmt::format("<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"{0}\" "
                      "name=\"Chart {0}\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr>"
                      "<xdr:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm>"
                      "<a:graphic><a:graphicData uri=\"{1}\"><c:chart xmlns:c=\"{1}\" "
                      "r:id=\"{2}\"/></a:graphicData></a:graphic></xdr:graphicFrame>"
                      "<xdr:clientData/></xdr:oneCellAnchor>",
                      id, kChartNs, rid));
  m.pkg->Set(chartPart, chartXml(chart));
  m.pkg->Set(relsPartOf(drawingPart), serialize(*rels));
  m.pkg->Set(drawingPart, serialize(*drawing));
  // The chart part is XML like many others in the package, so its extension can't tell its type
  // and it needs an entry under its own name, where pictures share one per extension.
  m.addOverride(chartPart, kCtChart);
  return {};
}

}  // namespace vantrel::platform::ooxml
