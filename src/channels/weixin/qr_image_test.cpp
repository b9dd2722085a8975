// QR code PNGs read back with zbarimg.
#include "channels/weixin/qr_image.h"

#include <gtest/gtest.h>

#include "testing/qr_decode.h"

namespace vantrel::channels::weixin {
namespace {

TEST(QRImageTest, RendersA256PixelCodeThatDecodesToItsText) {
  // The 304-byte text needs a 69-module code, so 77 modules with the quiet zone and only 3 pixels
  // for each at 256. The last text covers multi-byte UTF-8.
  const std::string texts[] = {
      "a",
      "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=4f1c2b0e9a&bot_type=3",
      std::string(300, 'x') + "-end",
      "扫码登录 vantrel",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto png = RenderQRCodePNG(text);
    ASSERT_TRUE(png) << png.error().Message();
    auto size = testing::PNGSize(*png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 256u);
    EXPECT_EQ(size->second, 256u);
    EXPECT_EQ(testing::DecodeQR(*png), text);
  }
}

// 3000 bytes are more than the largest code holds at level M. The NUL case passes its length of 3,
// since a string built from the bare literal would stop after "a".
TEST(QRImageTest, TextsThatCannotBeAQRCodeFail) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty QR code text"},
      {std::string(3000, 'x'), "text too long for a QR code"},
      {std::string("a\0b", 3), "QR code text holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto png = RenderQRCodePNG(c.text);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::channels::weixin
