// The gumbo functions the HTML parser uses, bound on first use (see dl.h).
#pragma once

#include <gumbo.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
extern Library gumbo;

// The library's default options: a variable of the library, not a function.
inline const GumboOptions& GumboDefaultOptions() {
  return *static_cast<const GumboOptions*>(gumbo.Symbol("kGumboDefaultOptions"));
}
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_destroy_output);
VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_get_attribute);
VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_normalize_svg_tagname);
VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_normalized_tagname);
VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_parse_with_options);
VANTREL_DL_FUNCTION(platform::dl::gumbo, gumbo_tag_from_original_text);

}  // namespace vantrel
