// The source folder of the package under test, which CTest passes in
// VANTREL_TEST_SOURCE_DIR. A test program run by hand without it fails the
// test that asks, saying what to set, instead of reading a null name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vantrel::testing {

inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("VANTREL_TEST_SOURCE_DIR");
  if (dir && *dir) return dir;
  ADD_FAILURE() << "VANTREL_TEST_SOURCE_DIR is not set: run the test through ctest, or set it "
                   "to the package's source folder (src/<package>)";
  return "/nonexistent-VANTREL_TEST_SOURCE_DIR";
}

}  // namespace vantrel::testing
