// A small pull scanner for the large parts of a package (sheets, shared
// strings): it walks the XML as start tags, end tags and text, reading the
// part piece by piece, and never builds a tree. Names are matched by their
// local part; a DTD, comments and processing instructions are skipped and no
// entity beyond the predefined ones and character references is expanded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/ooxml/package.h"

namespace vantrel::platform::ooxml {

struct XmlScanOptions {
  // A single tag or text run longer than this is an error.
  size_t maxToken = size_t{64} << 20;
  // Checks what a document parser would: end tags match their start tags,
  // one root element holds all but blanks, comments and instructions, and a
  // document type comes before it.
  bool wellFormed = false;
  // Text as a document parser reads it: a line end (CR LF or a lone CR) is
  // one line feed, and a reference that names no character stays as written
  // instead of failing the scan.
  bool lenientText = false;
};

class XmlScanner {
 public:
  enum class Event { Start, End, Text, Eof };

  // A single tag or text run longer than maxToken bytes is an error.
  explicit XmlScanner(ChunkSource src, size_t maxToken = size_t{64} << 20);
  XmlScanner(ChunkSource src, const XmlScanOptions& options);

  Result<Event> Next();
  // The local name of the current start or end tag.
  std::string_view Name() const { return name_; }
  // A decoded attribute of the current start tag, by local name ("" when absent).
  std::string_view Attr(std::string_view local) const;
  bool HasAttr(std::string_view local) const;
  // The decoded text of the current text event.
  const std::string& Text() const { return text_; }
  // The input as written from the end of the previous event to the end of
  // this one (comments, instructions and a document type skipped on the way
  // included), and of that only the markup or text of this event; both are
  // empty for the end of a self-closing tag, whose start holds the "/>".
  // Valid until the next call of Next; every Raw in order is the input.
  std::string_view Raw() const {
    return std::string_view(buf_).substr(raw_begin_, raw_end_ - raw_begin_);
  }
  std::string_view Token() const {
    return std::string_view(buf_).substr(token_begin_, raw_end_ - token_begin_);
  }

 private:
  Result<Event> nextEvent();
  Result<bool> fill();  // false at the end of the input
  Result<size_t> findFrom(std::string_view needle, size_t from);
  // The offset from pos_ of the '>' that closes the markup begun at pos_,
  // looking from `from` on, outside quotes and, with subset, outside a
  // bracketed internal subset; npos when the input ends first.
  Result<size_t> closeOf(size_t from, bool subset);
  Status parseTag(std::string_view tag);
  bool decode(std::string_view in, std::string& out) const;
  // The well-formedness checks of a start tag, an end tag and a text run.
  Status openElement(std::string_view qname);
  Status closeElement(std::string_view qname);
  Status checkText(bool cdata) const;

  ChunkSource src_;
  XmlScanOptions opts_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;
  // Where the input not yet given out by Raw begins, and this event's bounds.
  size_t mark_ = 0, raw_begin_ = 0, token_begin_ = 0, raw_end_ = 0;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::string text_;
  // With wellFormed: the qualified names of the open elements.
  std::vector<std::string> open_;
  bool root_seen_ = false;
};

// Predefined entities and character references decoded; false on a malformed one.
bool DecodeXmlText(std::string_view in, std::string& out);

}  // namespace vantrel::platform::ooxml
