/*
 * Turns a text into a square grey PNG held in memory. libqrencode makes the module matrix, the
 * matrix is drawn as black squares on a white pixel buffer, and libpng encodes that buffer. Both
 * libraries are loaded before the first call into them, and a failure at any step ends the render
 * with an error.
 */
#include "channels/weixin/qr_image.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/dl/libpng.h"
#include "platform/dl/libqrencode.h"

namespace vantrel::channels::weixin {

namespace {

constexpr int kQuietModules = 4;

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

Result<std::string> RenderQRCodePNG(std::string_view text, int size) {
  if (text.empty()) return Fail("empty QR code text");
  if (size < 1 || size > 4096) return Fail(fmt::format("bad QR image size {}", size));
  TRY(platform::dl::libqrencode.Load());
  TRY(platform::dl::libpng.Load());

  std::string z(text);  // the encoder takes a C string
  // c_str() ends at the first NUL, so "a\0b" would otherwise be encoded as just "a".
  if (z.find('\0') != std::string::npos) return Fail("QR code text holds a NUL byte");
  // Cleared so that the value read after a failed encode isn't left over from an earlier call.
  errno = 0;
  std::unique_ptr<QRcode, QRFree> qr(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) {
    int err = errno;
    return Fail(err == ERANGE ? std::string("text too long for a QR code")
                              : fmt::format("encode QR code: {}", std::strerror(err)));
  }
  const int modules = qr->width + 2 * kQuietModules;
  // Whole pixels per module keep every module the same size (what scanners
  // like best); the rest of the image is more quiet zone, split evenly.
  const int scale = size / modules;
  if (scale < 1) return Fail(fmt::format("QR code of {} modules does not fit {} pixels", modules, size));
  // The one-letter text "a" gives 21 modules: 29 with the quiet zone, 256 / 29 = 8 pixels each,
  // and an offset of (256 - 168) / 2 = 44.
  const int offset = (size - qr->width * scale) / 2;

  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 0xff);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit tells black from white; the others describe the module's role, so a
      // white module's byte can be nonzero.
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size];
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  // Two grey levels compress well at any level; the fast filters keep
  // the render short.
  image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t bytes = 0;
  // With no buffer this call only works out the size; the second call writes the image.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail("encode PNG: " + why);
  }
  std::string out(bytes, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Fail("encode PNG: " + why);
  }
  png_image_free(&image);
  out.resize(bytes);
  return out;
}

}  // namespace vantrel::channels::weixin
