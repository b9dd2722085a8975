/*
 * Sets many cells in a worksheet's XML while the part streams through, without building a tree of
 * the whole sheet. cellFacts reads a sheet without writing it and reports what it holds;
 * SetCellsStream pulls scanner events, copies most bytes unchanged and merges the new cells in
 * where they belong. The merge walks the writes with one index that moves forward alongside the
 * sheet, so it needs them sorted by row, then column, with one item per place. Output gathers in a
 * buffer that Read drains, and long runs of new rows are built on helper threads and joined in
 * order. The tag, text and range helpers work on raw bytes, so untouched markup keeps its form.
 */
#include "platform/ooxml/sheet_stream.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>

#include "platform/ooxml/helpers.h"
#include "platform/ooxml/workbook_impl.h"

namespace vantrel::platform::ooxml::internal {

int leadingInt(std::string_view v) {
  // strtol needs a terminating NUL, which a view does not promise, so a short copy is parsed.
  // Parsing stops at the first character that does not fit: "12ab" gives 12.
  std::string s(v.substr(0, std::min<size_t>(v.size(), 32)));
  return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

int DataCursor::enterRow(const XmlScanner& sc) {
  // A row without r counts on from the last one: after r="5" it is row 6. Each call moves the
  // cursor, so it must run once per row element.
  row = sc.HasAttr("r") ? leadingInt(sc.Attr("r")) : row + 1;
  col = 0;
  return row;
}

int DataCursor::enterCell(const XmlScanner& sc) {
  int c = col + 1;
  if (sc.HasAttr("r")) {
    // Only the column is taken from the name; the row comes from the enclosing row element. A name
    // that does not parse falls back to the column after the previous cell.
    if (auto p = ParseCellName(sc.Attr("r"))) c = p->col;
  }
  col = c;
  return c;
}

XmlScanOptions streamScan() {
  XmlScanOptions o;
  o.wellFormed = true;
  // Text as the tree reader sees it, so both paths take the same formulas.
  o.lenientText = true;
  return o;
}

// Walks the attributes by hand, so quotes, spacing and order of the others survive. The tag must
// be a whole start tag, from its opening bracket to its closing one.
std::string editTag(std::string_view tag, std::string_view local, const std::string* value) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 1;
  while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  for (;;) {
    // Marks the blanks ahead of the attribute, so that dropping it takes them along and leaves no
    // double space.
    const size_t before = i;
    while (i < tag.size() && isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/' || tag[i] == '>') break;
    const size_t nameAt = i;
    while (i < tag.size() && tag[i] != '=' && !isSpace(tag[i])) ++i;
    std::string_view name = tag.substr(nameAt, i - nameAt);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    if (i >= tag.size()) break;
    // The value ends at the same kind of quote that opened it; the other kind may stand inside.
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) break;
    const size_t colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) {
      // Setting keeps everything up to and including the opening quote, and dropping cuts from the
      // blanks before the name. The tail then starts at the closing quote or just after it.
      std::string out(tag.substr(0, value ? i + 1 : before));
      if (value) out += xmlEscape(*value);
      out += tag.substr(value ? close : close + 1);
      return out;
    }
    i = close + 1;
  }
  if (!value) return std::string(tag);
  // The new attribute goes in front of the closing bracket, or in front of the slash when the tag
  // closes itself, so a self-closing tag stays one.
  size_t end = tag.size() - 1;
  if (end > 0 && tag[end - 1] == '/') --end;
  return fmt::format("{} {}=\"{}\"{}", tag.substr(0, end), local, xmlEscape(*value),
                     tag.substr(end));
}

namespace {

struct NodeWriter : pugi::xml_writer {
  std::string* out = nullptr;
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

}  // namespace

void printNode(const pugi::xml_node& n, std::string& out) {
  NodeWriter w;
  w.out = &out;
  // Raw format adds no indentation or line breaks, which would otherwise end up between the
  // sheet's elements.
  n.print(w, "", pugi::format_raw, pugi::encoding_utf8);
}

namespace {

// The bytes character data cannot hold as they are.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  // Tab, line feed and carriage return are the control characters that pass through as they are;
  // the others below 32 become numeric references.
  for (int c = 0; c < 32; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t['&'] = t['<'] = t['>'] = true;
  return t;
}();

}  // namespace

void appendTextEscaped(std::string& out, std::string_view s) {
  // Most text needs nothing escaped.
  bool plain = true;
  // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would index the table with a
  // negative number.
  for (char ch : s) plain &= !kEscaped[static_cast<unsigned char>(ch)];
  if (plain) {
    out.append(s);
    return;
  }
  // from is the first byte not yet copied. For "a&b" the loop appends "a", then the entity, sets
  // from to 2, and the last append adds "b".
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '<') {
      rep = "&lt;";
    } else if (c == '>') {
      rep = "&gt;";
    } else if (c >= 32 || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    out.append(s.substr(from, i - from));
    if (rep) {
      out += rep;
    } else {
      out += fmt::format("&#{};", static_cast<int>(c));
    }
    from = i + 1;
  }
  out.append(s.substr(from));
}

std::string_view tagName(std::string_view tag) {
  size_t i = 1;
  while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\r' && tag[i] != '\n' &&
         tag[i] != '/' && tag[i] != '>') {
    ++i;
  }
  // The result is a view into tag, so a caller that needs it after the scanner moves on must copy
  // it.
  return tag.substr(1, i - 1);
}

std::string_view tagPrefix(std::string_view tag) {
  std::string_view name = tagName(tag);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

std::string grownRange(std::string_view cur, const CellRef& ref) {
  CellRef lo = ref, hi = ref;
  size_t colon = cur.find(':');
  // With no colon, substr takes the whole text, and the one cell serves as both corners. If either
  // corner fails to parse, the declared range is dropped and the result is ref alone.
  auto a = ParseCellName(cur.substr(0, colon));
  auto b = colon == std::string_view::npos ? a : ParseCellName(cur.substr(colon + 1));
  // A declared range only widens: readers that trust it must see every cell.
  if (a && b) {
    // Taking the minimum and maximum over both corners also puts a reversed range in order.
    // "B2:C3" widened by E1 gives "B1:E3".
    lo = CellRef{std::min({a->col, b->col, ref.col}), std::min({a->row, b->row, ref.row})};
    hi = CellRef{std::max({a->col, b->col, ref.col}), std::max({a->row, b->row, ref.row})};
  }
  return lo.col == hi.col && lo.row == hi.row
             ? CellName(lo.col, lo.row)
             : CellName(lo.col, lo.row) + ":" + CellName(hi.col, hi.row);
}

namespace {

bool before(const CellRef& a, const CellRef& b) {
  return a.row != b.row ? a.row < b.row : a.col < b.col;
}

bool isWritten(const CellWrites& writes, int row, int col) {
  const CellRef at{col, row};
  // The binary search runs over order, whose entries index at; it holds only while order is sorted
  // the way before() compares.
  auto it = std::lower_bound(writes.order.begin(), writes.order.end(), at,
                             [&](uint32_t i, const CellRef& r) { return before(writes.at[i], r); });
  return it != writes.order.end() && writes.at[*it].row == row && writes.at[*it].col == col;
}

// Text whose blanks a reader would drop unless told to keep them.
bool keepsBlanks(const std::string& s) {
  return !s.empty() && (s.front() == ' ' || s.back() == ' ' || s.find('\n') != std::string::npos ||
                        s.front() == '\t' || s.back() == '\t');
}

// numberText, into at least kNumberRoom bytes at o; the end returned.
constexpr size_t kNumberRoom = 40;
char* putNumber(char* o, double v) {
  // Below 1e15 a whole double is exact and fits int64_t, so it prints as plain digits. Negative
  // zero is kept out because the cast would lose its sign; NaN and the infinities fail the tests
  // and go to fmt.
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    return std::to_chars(o, o + 24, static_cast<int64_t>(v)).ptr;
  }
  const auto r = fmt::format_to_n(o, kNumberRoom, "{}", v);
  // format_to_n reports the full length even when it cuts the text, so the count is capped at what
  // was really written.
  size_t n = std::min(r.size, kNumberRoom);
  if (n > 2 && o[n - 2] == '.' && o[n - 1] == '0') n -= 2;
  return o + n;
}

bool selfClosing(std::string_view tag) { return tag.size() >= 2 && tag[tag.size() - 2] == '/'; }

// The start tag of an element written with its content to follow.
std::string_view openForm(std::string_view tag, std::string& scratch) {
  // The view returned points either into tag or into scratch, so both must outlive its use.
  if (!selfClosing(tag)) return tag;
  scratch.assign(tag.substr(0, tag.size() - 2));
  scratch += '>';
  return scratch;
}

// A new cell (below) for a prefix too long for its buffer.
void appendNewCellWide(std::string& out, const CellRef& at, const CellValue& value,
                       const std::string& p) {
  out += "<" + p + "c r=\"" + CellName(at.col, at.row) + "\"";
  if (const bool* b = std::get_if<bool>(&value)) {
    out += " t=\"b\"><" + p + "v>" + (*b ? "1" : "0") + "</" + p + "v></" + p + "c>";
  } else if (const double* d = std::get_if<double>(&value)) {
    out += "><" + p + "v>" + numberText(*d) + "</" + p + "v></" + p + "c>";
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    const bool keepBlanks = keepsBlanks(*s);
    out += " t=\"inlineStr\"><" + p + "is><" + p + "t" +
           (keepBlanks ? " xml:space=\"preserve\">" : ">");
    appendTextEscaped(out, *s);
    out += "</" + p + "t></" + p + "is></" + p + "c>";
  } else {
    out += "/>";
  }
}

// A cell made where there was none, as the tree writer writes it; this
// runs for every cell of a large batch, so the markup is put together in
// a small buffer and appended once.
void appendNewCell(std::string& out, std::string_view p, const CellRef& at,
                   const CellValue& value) {
  // Seven names at most, each behind a prefix of at most 32 bytes, with the
  // rest of the markup, a number or a short text.
  constexpr size_t kShortText = 128;
  // This comes to 512 bytes. The put, open and close helpers do not check for room, so any markup
  // added below has to be counted here.
  char buf[7 * 40 + 64 + kNumberRoom + kShortText];
  char* o = buf;
  auto put = [&](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  auto open = [&](std::string_view name) {
    *o++ = '<';
    if (!p.empty()) put(p);
    put(name);
  };
  auto close = [&](std::string_view name) {
    *o++ = '<';
    *o++ = '/';
    if (!p.empty()) put(p);
    put(name);
    *o++ = '>';
  };
  auto flush = [&] {
    out.append(buf, static_cast<size_t>(o - buf));
    o = buf;
  };
  // Must come before anything is put in the buffer, whose size assumes a prefix of at most 32
  // bytes.
  if (p.size() > 32) return appendNewCellWide(out, at, value, std::string(p));
  open("c r=\"");
  {
    char letters[4];
    int n = 0;
    // Column letters count from 1 with no zero digit, hence the col - 1. Column 28 yields 'B',
    // then 'A', and the loop after this one writes them in reverse as "AB".
    for (int col = at.col; col > 0 && n < 4; col = (col - 1) / 26) {
      letters[n++] = static_cast<char>('A' + (col - 1) % 26);
    }
    while (n > 0) *o++ = letters[--n];
    o = std::to_chars(o, o + 16, at.row).ptr;
  }
  *o++ = '"';
  if (const bool* b = std::get_if<bool>(&value)) {
    put(" t=\"b\">");
    open("v>");
    *o++ = *b ? '1' : '0';
    close("v");
    close("c");
  } else if (const double* d = std::get_if<double>(&value)) {
    *o++ = '>';
    open("v>");
    o = putNumber(o, *d);
    close("v");
    close("c");
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    const bool keepBlanks = keepsBlanks(*s);
    put(" t=\"inlineStr\">");
    open("is>");
    open(keepBlanks ? "t xml:space=\"preserve\">" : "t>");
    // Short text that needs nothing escaped goes in the buffer too.
    bool plain = s->size() <= kShortText;
    for (size_t i = 0; plain && i < s->size(); ++i) {
      plain = !kEscaped[static_cast<unsigned char>((*s)[i])];
    }
    if (plain) {
      put(*s);
    } else {
      // The markup gathered so far must reach out before the text does; the buffer then starts
      // afresh for the closing tags.
      flush();
      appendTextEscaped(out, *s);
    }
    close("t");
    close("is");
    close("c");
  } else {
    // A value that is neither a boolean, a number nor a string becomes a cell with no content.
    put("/>");
  }
  flush();
}

// The rows of writes [from, to), whole rows none of which the sheet holds.
void appendNewRows(std::string& out, std::string_view prefix, const CellWrites& writes, size_t from,
                   size_t to) {
  for (size_t k = from; k < to;) {
    const int row = writes.place(k).row;
    out += '<';
    out += prefix;
    out += "row r=\"";
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, row);
    out.append(digits, r.ptr);
    out += "\">";
    // The inner loop advances k past the row's cells, so the outer loop runs once per row. A range
    // that began or ended inside a row would give that row two elements.
    for (; k < to && writes.place(k).row == row; ++k) {
      appendNewCell(out, prefix, writes.place(k), writes.value(k));
    }
    out += "</";
    out += prefix;
    out += "row>";
  }
}

class SetCellsStream {
 public:
  SetCellsStream(ChunkSource src, std::shared_ptr<const CellWrites> writes, CellRef lo, CellRef hi,
                 std::string newDimension)
      : sc_(std::move(src), streamScan()),
        writes_(std::move(writes)),
        lo_(lo),
        hi_(hi),
        newDimension_(std::move(newDimension)) {}
  SetCellsStream(const SetCellsStream&) = delete;
  SetCellsStream& operator=(const SetCellsStream&) = delete;
  // No helper may still be making a piece.
  ~SetCellsStream() {
    // Jobs hold raw pointers to their piece and to the writes, so both must live until the jobs
    // finish. Pieces are queued only after helpers_ is set, so the pointer is not null here.
    for (auto& pc : ahead_) helpers_->Wait(&pc->job);
  }

  Result<size_t> Read(char* buf, size_t cap) {
    while (out_.size() - taken_ < cap && !done_) {
      TRY(step());
      // newRowsBefore can only answer true or false, so a failed helper job is recorded in failed_
      // and becomes an error here.
      if (failed_) return Fail("out of memory making the sheet's rows");
    }
    const size_t n = std::min(cap, out_.size() - taken_);
    std::memcpy(buf, out_.data() + taken_, n);
    taken_ += n;
    // Bytes already handed out are erased when the buffer is used up or 64 KiB of it has been
    // read, so small reads do not shift the remainder each time.
    if (taken_ == out_.size() || taken_ >= (size_t{64} << 10)) {
      out_.erase(0, taken_);
      taken_ = 0;
    }
    return n;
  }

 private:
  static constexpr size_t kMaxCell = size_t{64} << 20;
  static constexpr size_t kPiece = size_t{64} << 10;
  static constexpr size_t kPieceCells = 1024;
  // What step was doing when it paused for new rows: about to open an existing row, or about to
  // close the sheet data.
  enum class Waiting { None, Row, DataEnd };

  // The next place to write, if any.
  const CellRef* pending() const {
    return next_ < writes_->size() ? &writes_->place(next_) : nullptr;
  }

  Status step() {
    // New rows come out a piece at a time; the event that called for them
    // waits in the scanner meanwhile.
    if (waiting_ == Waiting::Row) {
      // No event is read while waiting, because Raw and Token must still describe the row tag that
      // enteredRow will write.
      if (!newRowsBefore(waitRow_)) return {};
      waiting_ = Waiting::None;
      return enteredRow(waitRow_);
    }
    if (waiting_ == Waiting::DataEnd) {
      // One past the last row, so every write still left counts as lying before it.
      if (!newRowsBefore(kMaxRows + 1)) return {};
      waiting_ = Waiting::None;
      --depth_;
      return closeData();
    }
    ASSIGN_OR_RETURN(XmlScanner::Event ev, sc_.Next());
    switch (ev) {
      case XmlScanner::Event::Eof:
        out_ += sc_.Raw();
        done_ = true;
        return {};
      case XmlScanner::Event::Text:
        if (held_) return keep();
        out_ += sc_.Raw();
        return {};
      case XmlScanner::Event::Start:
        // Depth rises before start() and falls after end(), so an element's two tags see the same
        // number: 2 for sheetData, 3 for a row, 4 for a cell.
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
    cell_ += sc_.Raw();
    if (cell_.size() > kMaxCell) return Fail("a cell of the sheet is too large");
    return {};
  }

  void prefixOut() {
    const std::string_view raw = sc_.Raw();
    // Raw ends with the token, so this passes on the bytes in front of a tag that is about to be
    // edited.
    out_ += raw.substr(0, raw.size() - sc_.Token().size());
  }

  Status start() {
    if (held_) return keep();
    const std::string_view name = sc_.Name(), tag = sc_.Token();
    if (!newDimension_.empty() && depth_ == 2 && name != "sheetPr") {
      // A sheet without a dimension gets one where the tree writer puts
      // it: first after the sheet's properties.
      out_ += '<';
      out_ += tagPrefix(tag);
      out_ += "dimension ref=\"";
      out_ += newDimension_;
      out_ += "\"/>";
      // Clearing the text makes sure the dimension goes in once.
      newDimension_.clear();
    }
    if (depth_ == 2 && name == "dimension") {
      // Widened by one corner, then the other: "A1:B2" with lo B3 and hi D9 becomes "A1:B3", then
      // "A1:D9".
      const std::string ref = grownRange(grownRange(sc_.Attr("ref"), lo_), hi_);
      prefixOut();
      out_ += editTag(tag, "ref", &ref);
      return {};
    }
    if (depth_ == 2 && name == "sheetData") {
      inData_ = true;
      dataName_ = tagName(tag);
      // A self-closing element is opened up so that rows fit inside; the flag tells closeData to
      // write the closing tag itself.
      dataOpen_ = selfClosing(tag);
      prefix_ = tagPrefix(tag);
      prefixOut();
      std::string scratch;
      out_ += openForm(tag, scratch);
      return {};
    }
    if (inData_ && depth_ == 3 && name == "row") {
      const int row = at_.enterRow(sc_);
      if (!newRowsBefore(row)) {
        waiting_ = Waiting::Row;
        // The number is kept because asking the cursor again would count a row without r twice.
        waitRow_ = row;
        return {};
      }
      return enteredRow(row);
    }
    if (inData_ && rowActive_ && depth_ == 4 && name == "c") {
      const int col = at_.enterCell(sc_);
      // Writes left of this cell go out first, so a pending write in this row now stands at this
      // column or further right.
      newCellsBefore(col);
      const CellRef* w = pending();
      if (w && w->row == row_ && w->col == col) {
        held_ = true;
        heldDepth_ = depth_;
        cell_.assign(sc_.Raw());
        // Offset of the cell's tag in cell_; what lies before it is copied out untouched by
        // replaceCell.
        tagAt_ = cell_.size() - tag.size();
        return {};
      }
    }
    out_ += sc_.Raw();
    return {};
  }

  Status enteredRow(int row) {
    const std::string_view tag = sc_.Token();
    const CellRef* w = pending();
    // Rows before this one are already written, so a pending write belongs to this row or a later
    // one. Without one for this row, its cells pass through as they are.
    if (!w || w->row != row) {
      rowActive_ = false;
      out_ += sc_.Raw();
      return {};
    }
    rowActive_ = true;
    row_ = row;
    rowName_ = tagName(tag);
    rowOpen_ = selfClosing(tag);
    cellPrefix_ = tagPrefix(tag);
    prefixOut();
    // The spans hint would be stale.
    std::string scratch;
    // The edited tag is a temporary that lives until the end of this statement, long enough for
    // the append to read openForm's view of it.
    out_ += openForm(editTag(tag, "spans", nullptr), scratch);
    return {};
  }

  Status end() {
    if (held_) {
      TRY(keep());
      if (depth_ == heldDepth_) {
        held_ = false;
        return replaceCell();
      }
      return {};
    }
    if (inData_ && depth_ == 3 && rowActive_) {
      // Writes beyond the row's last existing cell go in just before the row closes.
      newCellsBefore(kMaxColumns + 1);
      rowActive_ = false;
      if (rowOpen_) {
        out_ += "</" + rowName_ + ">";
      } else {
        out_ += sc_.Raw();
      }
      return {};
    }
    if (inData_ && depth_ == 2) {
      if (!newRowsBefore(kMaxRows + 1)) {
        // The depth drops once the rows are out.
        waiting_ = Waiting::DataEnd;
        // Cancels the decrement that step makes after end(), so the depth stays at 2 while the
        // rows come out; step lowers it when the wait is over.
        ++depth_;
        return {};
      }
      return closeData();
    }
    out_ += sc_.Raw();
    return {};
  }

  Status closeData() {
    inData_ = false;
    if (dataOpen_) {
      out_ += "</" + dataName_ + ">";
    } else {
      out_ += sc_.Raw();
    }
    return {};
  }

  // An existing cell keeps its style and the rest; its content is replaced
  // through the tree writer, so both paths store a value alike.
  Status replaceCell() {
    const CellValue& value = writes_->value(next_++);
    scratch_.reset();
    // Fragment parsing is needed because cell_ may start with text that stood between the cells;
    // the loop below skips such nodes to find the element.
    if (!scratch_.load_buffer(cell_.data(), cell_.size(), kParse | pugi::parse_fragment)) {
      return Fail("malformed cell in the sheet");
    }
    pugi::xml_node c;
    for (pugi::xml_node n = scratch_.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element) c = n;
    }
    if (!c) return Fail("malformed cell in the sheet");
    bool hadFormula = false;
    TRY(writeCellValue(c, value, &hadFormula));
    out_.append(cell_, 0, tagAt_);
    printNode(c, out_);
    return {};
  }

  // New rows before row; false when the output has grown enough for now
  // and more rows are to come. A long run of them is made ahead, a piece at
  // a time on helper threads, and goes out in order.
  bool newRowsBefore(int row) {
    for (;;) {
      if (!ahead_.empty()) {
        std::unique_ptr<Piece> pc = std::move(ahead_.front());
        ahead_.pop_front();
        helpers_->Wait(&pc->job);
        if (pc->job.failed) {
          failed_ = true;
          return false;
        }
        out_ += pc->out;
        // The index moves when a piece is written out, not when it is started, so pending() always
        // names the first write not yet output.
        next_ = pc->to;
        spare_.push_back(std::move(pc));
        // The queue is topped up before any pause, so helpers can work while the caller consumes
        // this piece.
        makeAhead(row);
        if (out_.size() - taken_ > kPiece) return false;
        continue;
      }
      if (makeAhead(row)) continue;
      const CellRef* w = pending();
      if (!w || w->row >= row) return true;
      // A pause loses nothing: next_ and the queue hold the position, and the next call goes on
      // from there.
      if (out_.size() - taken_ > kPiece) return false;
      size_t to = next_ + 1;
      while (to < writes_->size() && writes_->place(to).row == w->row) ++to;
      appendNewRows(out_, prefix_, *writes_, next_, to);
      next_ = to;
    }
  }

  // Starts making the next pieces of the run of new rows before row, while
  // a whole piece of it is left; true when one started.
  bool makeAhead(int row) {
    bool started = false;
    const size_t n = writes_->size();
    // Keeps up to one piece more than there are helpers in the queue, which bounds the memory held
    // by rows made ahead.
    while (ahead_.size() <= (helpers_ ? helpers_->Count() : size_t{1})) {
      const size_t from = ahead_.empty() ? next_ : ahead_.back()->to;
      size_t to = from + kPieceCells;
      // The write just past a full piece must also lie before row; as the writes are sorted, the
      // whole piece then does too. With 2500 new one-cell rows, two pieces of 1024 start and the
      // last 452 are written on the calling thread.
      if (to >= n || writes_->place(to).row >= row) break;
      while (to < n && writes_->place(to).row == writes_->place(to - 1).row) ++to;
      if (!helpers_) helpers_ = &Helpers::Shared();
      std::unique_ptr<Piece> pc;
      if (spare_.empty()) {
        pc = std::make_unique<Piece>();
        // The job reads from and to through a pointer to the heap piece, which stays put when its
        // owner moves between queues. A reused piece therefore keeps its job and just needs new
        // bounds.
        pc->job.run = [p = pc.get(), w = writes_.get(), prefix = prefix_] {
          p->out.clear();
          appendNewRows(p->out, prefix, *w, p->from, p->to);
        };
      } else {
        pc = std::move(spare_.back());
        spare_.pop_back();
      }
      pc->from = from;
      pc->to = to;
      // The bounds must be set before this, since a helper may start at once.
      helpers_->Submit(&pc->job);
      ahead_.push_back(std::move(pc));
      started = true;
    }
    return started;
  }

  void newCellsBefore(int col) {
    while (const CellRef* w = pending()) {
      // Stops at the first write of a later row, or at col itself, which is left for the caller to
      // handle as an existing cell.
      if (w->row != row_ || w->col >= col) return;
      appendNewCell(out_, cellPrefix_, *w, writes_->value(next_));
      ++next_;
    }
  }

  XmlScanner sc_;
  std::shared_ptr<const CellWrites> writes_;
  Waiting waiting_ = Waiting::None;
  int waitRow_ = 0;
  CellRef lo_, hi_;
  std::string newDimension_;
  size_t next_ = 0;
  std::string out_;
  size_t taken_ = 0;
  bool done_ = false;
  int depth_ = 0;
  bool inData_ = false, dataOpen_ = false;
  std::string dataName_, prefix_;
  DataCursor at_;
  bool rowActive_ = false, rowOpen_ = false;
  int row_ = 0;
  // New cells take the namespace prefix of their row's tag, while new rows take that of sheetData.
  std::string rowName_, cellPrefix_;
  bool held_ = false;
  int heldDepth_ = 0;
  std::string cell_;
  size_t tagAt_ = 0;
  pugi::xml_document scratch_;
  // Rows made ahead, oldest first, and pieces done with.
  struct Piece {
    size_t from = 0, to = 0;
    std::string out;
    Helpers::Job job;
  };
  std::deque<std::unique_ptr<Piece>> ahead_;
  std::vector<std::unique_ptr<Piece>> spare_;
  bool failed_ = false;
  // Shared and not owned; null until the first run long enough to be made ahead.
  Helpers* helpers_ = nullptr;
};

}  // namespace

Result<CellFacts> cellFacts(ChunkSource src, const CellWrites& writes) {
  XmlScanner sc(std::move(src), streamScan());
  CellFacts out;
  DataCursor at;
  int depth = 0, cellDepth = 0;
  bool inData = false;
  // Starts inverted, so the first cell sets both corners; hi.row still 0 at the end means no cell
  // was counted.
  CellRef lo{kMaxColumns, kMaxRows}, hi{0, 0};  // of the cells held
  for (;;) {
    ASSIGN_OR_RETURN(XmlScanner::Event ev, sc.Next());
    if (ev == XmlScanner::Event::Eof) {
      if (hi.row > 0) out.used = grownRange(CellName(lo.col, lo.row), hi);
      break;
    }
    if (ev == XmlScanner::Event::Start) {
      ++depth;
      const std::string_view name = sc.Name();
      if (depth == 2 && name == "dimension") {
        out.hasDimension = true;
      } else if (depth == 2 && name == "sheetData") {
        out.hasData = inData = true;
      } else if (inData && depth == 3 && name == "row") {
        at.enterRow(sc);
      } else if (inData && depth == 4 && name == "c") {
        const int col = at.enterCell(sc);
        if (at.row >= 1) {
          lo = CellRef{std::min(lo.col, col), std::min(lo.row, at.row)};
          hi = CellRef{std::max(hi.col, col), std::max(hi.row, at.row)};
        }
        // cellDepth is nonzero only inside a cell about to be set, so formulas in other cells do
        // not count.
        if (isWritten(writes, at.row, col)) cellDepth = depth;
      } else if (cellDepth && depth == cellDepth + 1 && name == "f") {
        out.hadFormula = true;
      }
    } else if (ev == XmlScanner::Event::End) {
      if (depth == cellDepth) cellDepth = 0;
      if (depth == 2) inData = false;
      --depth;
    }
  }
  return out;
}

ChunkSource setCellsStream(ChunkSource src, std::shared_ptr<const CellWrites> writes, CellRef lo,
                           CellRef hi, std::string newDimension) {
  // The stream cannot be copied, so the returned function shares ownership of it; copies of that
  // function read from one common position.
  auto s = std::make_shared<SetCellsStream>(std::move(src), std::move(writes), lo, hi,
                                            std::move(newDimension));
  return [s](char* buf, size_t cap) { return s->Read(buf, cap); };
}

}  // namespace vantrel::platform::ooxml::internal
