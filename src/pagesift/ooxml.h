// OOXML packages: the archive read from memory with libzip, parts inflated
// under the size bounds, XML parsed with pugixml and matched by local names.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "pagesift/internal.h"

struct zip;

namespace vantrel::pagesift::detail {

// Why a part could not be had: opening or inflating failed, or it passed the
// bounds (which fails the whole operation).
enum class PartFail { Read, Bound };

class ZipPackage {
 public:
  // Nothing when the file can't be read or is no ZIP archive; *bound is set
  // when the file passed the size bound.
  static std::unique_ptr<ZipPackage> Open(const std::string& path, bool* bound);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // Entry names in the archive's directory order.
  const std::vector<std::string>& Names() const { return names_; }
  tl::expected<std::string, PartFail> Read(size_t index) const;

 private:
  ZipPackage() = default;
  std::string data_;
  ::zip* zip_ = nullptr;
  std::vector<std::string> names_;
};

// Parses XML in place (the buffer must outlive the document). No DTD is read
// and no entity beyond the predefined ones is expanded.
bool parseXml(std::string& buffer, pugi::xml_document& doc);
// The element's name without its namespace prefix.
std::string_view localName(const pugi::xml_node& node);
// The direct element children with a local name.
std::vector<pugi::xml_node> childrenNamed(const pugi::xml_node& node, std::string_view name);
// The last direct element child with a local name: a repeated element's last copy counts.
pugi::xml_node lastChildNamed(const pugi::xml_node& node, std::string_view name);
// The character data directly inside the element.
std::string charData(const pugi::xml_node& node);
// The text of a run: the character data of its last direct t element.
std::string runText(const pugi::xml_node& run);
// The runs' texts of a paragraph, joined.
std::string paragraphText(const pugi::xml_node& paragraph);

// The core properties, or nothing when no core part decodes.
struct CoreProps {
  std::string title, subject, creator, description, keywords, created, modified;
};
tl::expected<std::optional<CoreProps>, PartFail> readCoreProps(const ZipPackage& pkg);

}  // namespace vantrel::pagesift::detail
