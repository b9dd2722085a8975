// How long the image route takes to draw a login's QR code: RenderQRCodePNG
// of a login-sized text (and a long one) at 256 × 256, the first call (which
// binds the libraries) apart from the rest. Prints p50/p99/max (target: a PNG
// under 5 ms).
//
//   bench_channels_qr_png [renders]   (500 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "channels/weixin/qr_image.h"

using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool run(const char* label, const std::string& text, int n) {
  std::vector<double> took;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto png = vantrel::channels::weixin::RenderQRCodePNG(text);
    took.push_back(us(Clock::now() - t0));
    if (!png) {
      std::fprintf(stderr, "render: %s\n", png.error().Message().c_str());
      return false;
    }
    bytes = png->size();
  }
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took[std::min(took.size() - 1, size_t(q * took.size()))]; };
  std::printf("QR PNG 256x256, %s (%zu chars, %zu bytes) over %d renders: p50 %.0f us, p99 %.0f us, "
              "max %.0f us (target < 5000 us)\n",
              label, text.size(), bytes, n, at(0.5), at(0.99), took.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  if (n < 1) n = 500;
  const std::string login = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=4f1c2b0e9a8d7c6b&bot_type=3";
  auto t0 = Clock::now();
  if (!vantrel::channels::weixin::RenderQRCodePNG(login)) return 1;
  std::printf("first render (binds libqrencode and libpng): %.0f us\n", us(Clock::now() - t0));
  if (!run("login code", login, n)) return 1;
  if (!run("long text", std::string(600, 'x'), n)) return 1;
  return 0;
}
