/*
 * Opens an OOXML package under the library's size bounds and reads its core properties, turning
 * failures of the package layer into errors that carry the operation and the path. A caller opens
 * the package first and then hands it to the property readers. One table of names and members
 * drives both the parsing into CoreProps and the lookup by key for the metadata, so the two always
 * agree on the names.
 */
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

namespace {

constexpr std::pair<std::string_view, std::string CoreProps::*> kCoreFields[] = {
    {"title", &CoreProps::title},       {"subject", &CoreProps::subject},
    {"creator", &CoreProps::creator},   {"description", &CoreProps::description},
    {"keywords", &CoreProps::keywords}, {"created", &CoreProps::created},
    {"modified", &CoreProps::modified},
};

}  // namespace

Result<std::optional<CoreProps>> readCoreProps(const ooxml::Package& pkg) {
  constexpr std::string_view kCore = "docProps/core.xml";
  if (!pkg.Has(kCore)) return std::nullopt;
  auto data = pkg.Read(kCore);
  if (!data) {
    // Only a part past the bounds is an error. One that can't be read for another reason, or
    // doesn't parse, counts as no core properties.
    if (data.error().Is(kTooLarge)) return Fail(std::move(data).error());
    return std::nullopt;
  }
  pugi::xml_document doc;
  if (!ooxml::ParseXmlInPlace(*data, doc)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (ooxml::LocalName(root) != "coreProperties") return std::nullopt;
  CoreProps p;
  for (const auto& [name, member] : kCoreFields) {
    pugi::xml_node n = ooxml::LastChild(root, name);
    if (n) p.*member = ooxml::CharData(n);
  }
  return p;
}

Result<Metadata> coreMetadata(std::string_view op, const std::string& path,
                              const ooxml::Package& pkg,
                              std::initializer_list<std::string_view> keys) {
  auto props = readCoreProps(pkg);
  if (!props) return Fail(NewError(op, path, kFailedToRead));
  Metadata m;
  if (!*props) return m;
  for (std::string_view key : keys) {
    for (const auto& [name, member] : kCoreFields) {
      // A key whose element is absent from the core part still gets an entry, with an empty value;
      // a key outside the table adds nothing.
      if (name == key) m[std::string(key)] = (**props).*member;
    }
  }
  return m;
}

}  // namespace vantrel::pagesift::detail
