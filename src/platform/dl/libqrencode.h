// The libqrencode functions the QR image renderer uses, bound on first use
// (see dl.h).
#pragma once

#include <qrencode.h>

#include "platform/dl/dl.h"

namespace vantrel::platform::dl {
extern Library libqrencode;
}  // namespace vantrel::platform::dl

namespace vantrel {

VANTREL_DL_FUNCTION(platform::dl::libqrencode, QRcode_encodeString);
VANTREL_DL_FUNCTION(platform::dl::libqrencode, QRcode_free);

}  // namespace vantrel
