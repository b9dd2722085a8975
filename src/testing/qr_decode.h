// Reading back a QR code PNG in tests: its size from the PNG header, its
// text as zbarimg (zbar-tools) decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/context.h"
#include "platform/process/process.h"
#include "testing/temp_dir.h"

namespace vantrel::testing {

// Width and height from the IHDR chunk; nullopt when the bytes are no PNG.
inline std::optional<std::pair<uint32_t, uint32_t>> PNGSize(const std::string& png) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

// The text zbarimg reads from the image (its closing newline dropped), or
// nullopt when it finds no code.
inline std::optional<std::string> DecodeQR(const std::string& png) {
  TempDir dir("qr");
  std::string path = dir.Write("code.png", png);
  platform::process::Options o;
  o.argv = {"zbarimg", "--quiet", "--raw", path};
  auto out = platform::process::Run(Context::Background(), o);
  if (!out || !out->status.Success()) return std::nullopt;
  std::string text = out->stdout_text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace vantrel::testing
