// The libpng functions the QR image renderer uses, bound on first use (see
// dl.h). Only the simplified write API: it reports failures as values, so no
// longjmp crosses our frames.
#pragma once

#include <png.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
extern Library libpng;
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::libpng, png_image_write_to_memory);
VANTREL_DL_FUNCTION(platform::dl::libpng, png_image_free);

}  // namespace vantrel
