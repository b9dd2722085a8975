/*
 * Runs a scheduler service over a temporary directory, from a Stop before Start to a Stop after a
 * job. The job's runner factory fails on purpose, so the test follows a due task to its failed
 * status and checks that no turn ran. The test reaches the scheduler through the global instance
 * that Start also asks for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lifecycle/services.h"
#include "testing/wait.h"
#include "testing/temp_dir.h"

namespace vantrel::lifecycle {
namespace {

namespace stdfs = std::filesystem;
namespace sch = tools::scheduler;

TEST(SchedulerServiceTest, StartsTheProcessSchedulerAndRunsDueTasks) {
  testing::TempDir tmp("scheduler_service");
  std::string dir = tmp.String();
  int made = 0;
  int ran = 0;
  auto svc = NewSchedulerService(
      dir + "/scheduler",
      [&](const Context&) -> Result<std::shared_ptr<sch::ak::AgentRunner>> {
        // Failing here ends the job before the second callback, so made reaches 1 and ran stays 0.
        made++;
        return Fail("no agent here");
      },
      [&](const Context&, std::shared_ptr<sch::ak::AgentRunner>,
          const std::string&) -> Result<std::string> {
        ran++;
        return "";
      });
  EXPECT_EQ(svc->Name(), "scheduler");
  ASSERT_EQ(sch::Global(), nullptr);
  EXPECT_TRUE(svc->Stop({}));  // before Start: nothing to stop

  // A task stored before the start is due at once.
  auto s = sch::InitGlobal(dir + "/scheduler");
  ASSERT_TRUE(s);
  ojson r = (*s)->ScheduleAdd({}, {"t", "", Time::Now().Add(std::chrono::seconds(1)).FormatRFC3339Nano()});
  ASSERT_EQ(r["success"], true) << r.dump();
  std::string id = r["task"]["id"];

  ASSERT_TRUE(svc->Start({}));
  // Holds the last status polled, so a timeout shows in the check below with the status reached.
  std::string status;
  (void)vantrel::testing::WaitFor([&] {
    auto tasks = (*s)->GetTasks("");
    if (tasks) status = tasks->at(0).Status;
    return status == sch::kStatusFailed;
  });
  EXPECT_EQ(status, sch::kStatusFailed);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ran, 0);
  // The runner could not be made: the run left no result file behind.
  EXPECT_TRUE(stdfs::exists(dir + "/scheduler/tasks/" + id));
  EXPECT_FALSE(stdfs::exists(dir + "/scheduler/tasks/" + id + "/result.md"));
  EXPECT_TRUE(svc->Stop({}));
  (*s)->WaitExecutions();
}

}  // namespace
}  // namespace vantrel::lifecycle
