#include "pagesift/ooxml.h"

#include "pagesift/pagesift.h"
#include "platform/ooxml/xml_tree.h"

namespace vantrel::pagesift::detail {

namespace ooxml = platform::ooxml;

ooxml::Limits documentLimits() {
  ooxml::Limits l;
  l.maxFileBytes = kMaxFileBytes;
  l.maxPartBytes = kMaxPartBytes;
  l.maxStreamBytes = kMaxPartBytes;
  l.ratioCheckBytes = kRatioCheckBytes;
  l.maxRatio = kMaxRatio;
  return l;
}

Error openFailure(std::string_view op, const std::string& path, const Error& cause) {
  return NewError(op, path, cause.Is(kTooLarge) ? kFailedToRead : kFailedToOpen);
}

Result<std::unique_ptr<ooxml::Package>> openPackage(std::string_view op, const std::string& path) {
  auto pkg = ooxml::Package::Open(path, documentLimits());
  if (!pkg) return Fail(openFailure(op, path, pkg.error()));
  return std::move(*pkg);
}

Result<std::optional<CoreProps>> readCoreProps(const ooxml::Package& pkg) {
  constexpr std::string_view kCore = "docProps/core.xml";
  if (!pkg.Has(kCore)) return std::nullopt;
  auto data = pkg.Read(kCore);
  if (!data) {
    if (data.error().Is(kTooLarge)) return Fail(std::move(data).error());
    return std::nullopt;
  }
  pugi::xml_document doc;
  if (!ooxml::ParseXmlInPlace(*data, doc)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (ooxml::LocalName(root) != "coreProperties") return std::nullopt;
  auto field = [&](std::string_view name) {
    pugi::xml_node n = ooxml::LastChild(root, name);
    return n ? ooxml::CharData(n) : std::string();
  };
  CoreProps p;
  p.title = field("title");
  p.subject = field("subject");
  p.creator = field("creator");
  p.description = field("description");
  p.keywords = field("keywords");
  p.created = field("created");
  p.modified = field("modified");
  return p;
}

}  // namespace vantrel::pagesift::detail
