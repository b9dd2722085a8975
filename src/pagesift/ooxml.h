// The OOXML readers on the package layer: the document bounds, a package's
// failures as this library's error kinds, and the core properties.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pagesift/pagesift.h"
#include "platform/ooxml/package.h"

namespace vantrel::pagesift::detail {

// The bounds of pagesift.h as the package layer takes them; the text of a
// part is held whole here, so a streamed part gets no more room.
platform::ooxml::Limits documentLimits();

// op's error for a package that failed to open: kFailedToRead past the
// bounds, kFailedToOpen otherwise.
Error openFailure(std::string_view op, const std::string& path, const Error& cause);
Result<std::unique_ptr<platform::ooxml::Package>> openPackage(std::string_view op,
                                                              const std::string& path);

// The core properties, nothing when no core part decodes; a part past the
// bounds is an error (kTooLarge).
struct CoreProps {
  std::string title, subject, creator, description, keywords, created, modified;
};
Result<std::optional<CoreProps>> readCoreProps(const platform::ooxml::Package& pkg);
// The core properties named by keys ("title", "subject", "creator",
// "description", "keywords", "created", "modified") as metadata: empty
// without a core part, op's kFailedToRead past the bounds.
Result<Metadata> coreMetadata(std::string_view op, const std::string& path,
                              const platform::ooxml::Package& pkg,
                              std::initializer_list<std::string_view> keys);

}  // namespace vantrel::pagesift::detail
