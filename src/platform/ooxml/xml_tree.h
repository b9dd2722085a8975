// The small parts of a package read as a tree (pugixml): elements matched by
// their local name, whatever prefix the producer gave them.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform::ooxml {

// Parses a part in place (the buffer must outlive the document); a run of
// blanks is text. No DTD is read and no entity beyond the predefined ones is
// expanded. False when it is no XML or has no root.
bool ParseXmlInPlace(std::string& buffer, pugi::xml_document& doc);
// The element's name without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& node);
// The first and the last direct element child with a local name (an empty
// node when none); a repeated element's last copy is what a reader sees.
pugi::xml_node FirstChild(const pugi::xml_node& node, std::string_view local);
pugi::xml_node LastChild(const pugi::xml_node& node, std::string_view local);
// The direct element children with a local name.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view local);
// The character data directly inside the element.
std::string CharData(const pugi::xml_node& node);

}  // namespace vantrel::platform::ooxml
