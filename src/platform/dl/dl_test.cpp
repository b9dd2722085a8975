// Binding on first use, against a real system library and a missing one.
#include "platform/dl/dl.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel::platform::dl {
namespace {

// zlib is on every machine this builds on, and this test does not link it.
constinit Library zlib{"libz.so.1"};
VANTREL_DL_FUNCTION(zlib, crc32);
VANTREL_DL_FUNCTION(zlib, zlibVersion);

TEST(DlTest, BindsOnFirstCallFromManyThreads) {
  ASSERT_TRUE(zlib.Load());
  const auto* data = reinterpret_cast<const Bytef*>("123456789");
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (crc32(0, data, 9) == 0xCBF43926UL) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(DlTest, MissingLibraryIsAnErrorEveryTime) {
  static constinit Library missing{"libvantrel-no-such-library.so.0"};
  for (int i = 0; i < 2; ++i) {
    auto loaded = missing.Load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().Message().find("cannot load libvantrel-no-such-library.so.0"),
              std::string::npos)
        << loaded.error().Message();
  }
}

TEST(DlTest, CallWithoutTheLibraryStopsWithItsName) {
  static constinit Library missing{"libvantrel-no-such-library.so.0"};
  static constinit Function<int(int)> absent{missing, "absent"};
  EXPECT_DEATH(absent(1), "libvantrel-no-such-library.so.0.*absent");
}

}  // namespace
}  // namespace vantrel::platform::dl
