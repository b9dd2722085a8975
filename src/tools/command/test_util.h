// Test helpers of the command tool's tests.
#pragma once

#include "platform/process/confine.h"
#include "testing/processes.h"

namespace vantrel::tools::command {
namespace testutil = vantrel::testing;

// For tests that follow the process ids a script writes: inside the
// confinement those are ids of the command's own process namespace, so these
// commands run unconfined (confined runs are tested on their own).
class UnconfinedWorkDirTest : public testutil::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    platform::process::SetConfinementForTest(platform::process::ConfineSupport{});
  }
  void TearDown() override {
    platform::process::SetConfinementForTest(std::nullopt);
    WorkDirTest::TearDown();
  }
};

}  // namespace vantrel::tools::command
