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

class XmlScanner {
 public:
  enum class Event { Start, End, Text, Eof };

  // A single tag or text run longer than maxToken bytes is an error.
  explicit XmlScanner(ChunkSource src, size_t maxToken = size_t{64} << 20);

  Result<Event> Next();
  // The local name of the current start or end tag.
  std::string_view Name() const { return name_; }
  // A decoded attribute of the current start tag, by local name ("" when absent).
  std::string_view Attr(std::string_view local) const;
  bool HasAttr(std::string_view local) const;
  // The decoded text of the current text event.
  const std::string& Text() const { return text_; }

 private:
  Result<bool> fill();  // false at the end of the input
  Result<size_t> findFrom(std::string_view needle, size_t from);
  Status parseTag(std::string_view tag);

  ChunkSource src_;
  size_t max_token_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::string text_;
};

// Predefined entities and character references decoded; false on a malformed one.
bool DecodeXmlText(std::string_view in, std::string& out);

}  // namespace vantrel::platform::ooxml
