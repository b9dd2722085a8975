// A private application folder per test, so the default credentials file of
// the WeChat client is the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/app_dir.h"

namespace vantrel::channels::weixin::sdk {

class WeixinTestDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.Open("weixin", {.load_config = false}));
    dir_ = app_.Path();
  }
  void TearDown() override { app_.Close(); }

  vantrel::testing::TempAppDir app_;
  std::string dir_;
};

}  // namespace vantrel::channels::weixin::sdk
