// A private application folder per test, so the default credentials file of
// the WeChat client is the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/appdir.h"

namespace vantrel::channels::weixin::sdk {

class WeixinTestDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-weixin-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
  }
  void TearDown() override {
    unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
};

}  // namespace vantrel::channels::weixin::sdk
