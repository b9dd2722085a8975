// The PNG of a login's QR code, as the image route serves it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vantrel::channels::weixin {

inline constexpr int kQRImageSize = 256;

// A `size` × `size` grey PNG of `text` as a QR code (error correction level
// M), with a quiet zone of at least four modules. Fails for an empty text, a
// text too long for any QR version, or a missing encoder library.
Result<std::string> RenderQRCodePNG(std::string_view text, int size = kQRImageSize);

}  // namespace vantrel::channels::weixin
