/*
 * Loads XML through pugixml and looks up nodes in the resulting tree by name without prefix. The
 * lookups scan direct children in document order and never descend. They return handles into the
 * parsed document, so that document must stay alive while they are used.
 */
#include "platform/ooxml/xml_tree.h"

namespace vantrel::platform::ooxml {

bool ParseXmlInPlace(std::string& buffer, pugi::xml_document& doc) {
  // No parse_doctype: a DTD is skipped, never read.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  // Parsing rewrites the buffer, decoding escapes where they stand, so it no longer holds the
  // original text afterwards.
  pugi::xml_parse_result r = doc.load_buffer_inplace(buffer.data(), buffer.size(), options);
  return static_cast<bool>(r) && doc.document_element();
}

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view n = node.name();
  size_t colon = n.find(':');
  // For example, x:row gives row, and a name without a colon comes back whole.
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node FirstChild(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

pugi::xml_node LastChild(const pugi::xml_node& node, std::string_view local) {
  pugi::xml_node last;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) last = c;
  }
  return last;
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) out.push_back(c);
  }
  return out;
}

// Pieces split by child elements or CDATA are joined: a, then a child, then c gives ac, without
// the child's own text.
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace vantrel::platform::ooxml
