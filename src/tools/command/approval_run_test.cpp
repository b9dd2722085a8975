// The approval of a dangerous command inside a real agent run: the run stops
// at the call with the message, and the user's answer decides on resume.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "common/session.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "platform/process/confine.h"
#include "testing/scripted_model.h"
#include "tools/approval/approval.h"
#include "tools/command/command.h"
#include "tools/command/test_util.h"
#include "testing/temp_dir.h"

namespace vantrel::tools::command {
namespace {

using namespace testutil;
namespace ak = platform::agentkit;

struct Collected {
  std::optional<ak::InterruptInfo> interrupt;
  std::vector<std::string> tool_results;
  std::vector<std::string> errors;
};

Collected drain(ak::EventIterator it) {
  Collected out;
  while (auto ev = it.Next()) {
    const auto& e = **ev;
    if (e.error) out.errors.push_back(e.error->Message());
    if (e.action && e.action->interrupted) out.interrupt = e.action->interrupted;
    if (e.output && e.output->role == ak::Role::Tool && e.output->message) {
      out.tool_results.push_back(e.output->message->content);
    }
  }
  return out;
}

class ApprovalRunTest : public WorkDirTest {
 protected:
  // A coder whose model calls execute with this command `times` times, one
  // call a turn, then replies; its context carries a fresh approval registry
  // and a session.
  std::shared_ptr<ak::AgentRunner> coderRunning(const std::string& command,
                                                const std::string& reason, Context* ctx,
                                                int times = 1) {
    std::vector<vantrel::testing::ScriptStep> steps;
    for (int i = 1; i <= times; ++i) {
      steps.push_back(vantrel::testing::ToolCallStep({vantrel::testing::Call(
          "call_" + std::to_string(i), "execute",
          ak::EncodeResult(SmartExecuteRequest{.command = command, .reason = reason}))}));
    }
    steps.push_back(vantrel::testing::ReplyStep("done"));
    auto model = std::make_shared<vantrel::testing::ScriptedModel>(std::move(steps));
    auto tools = NewCommandTools(dir_.string())->GetTools();
    EXPECT_TRUE(tools);
    if (!tools) return nullptr;
    static int sessions = 0;
    *ctx = approval::WithRegistry(
        WithSessionID(Context::Background(), "session-" + std::to_string(++sessions)),
        approval::NewRegistry());
    auto agent = ak::NewModelAgent(*ctx, {.name = "coder", .model = model, .tools = {.tools = *tools}});
    EXPECT_TRUE(agent) << agent.error().Message();
    if (!agent) return nullptr;
    return std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{.agent = *agent, .store = std::make_shared<ak::InMemoryCheckpointStore>()});
  }
};

TEST_F(ApprovalRunTest, DangerousCommandStopsTheRunAndTheAnswerDecides) {
  struct Case {
    int64_t decision;
    bool runs;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{7, false}}) {
    SCOPED_TRACE(c.decision);
    vantrel::testing::TempDir markers("cmd-run-marker");
    auto marker = markers / "marker";
    std::string cmd = "echo hi > " + marker.string();
    Context ctx;
    auto runner_ptr = coderRunning(cmd, "write a marker", &ctx);
    ASSERT_TRUE(runner_ptr);
    ak::AgentRunner& runner = *runner_ptr;

    auto first = drain(runner.Run(ctx, {ak::UserMessage("go")}, "cp"));
    ASSERT_TRUE(first.interrupt) << (first.errors.empty() ? "" : first.errors[0]);
    ASSERT_EQ(first.interrupt->points.size(), 1u);
    const auto& point = first.interrupt->points[0];
    EXPECT_EQ(point.info.Text(),
              "危险命令需要审批\n  命令: " + cmd +
                  "\n  原因: write a marker\n  风险等级: 危险\n  风险描述: 重定向到系统目录\n  风险详情: 可能破坏系统文件");
    EXPECT_FALSE(stdfs::exists(marker));

    auto resumed = runner.Resume(ctx, "cp", {{point.id, ak::AnyValue::Of(c.decision)}});
    ASSERT_TRUE(resumed) << resumed.error().Message();
    auto second = drain(std::move(*resumed));
    EXPECT_FALSE(second.interrupt);
    ASSERT_EQ(second.tool_results.size(), 1u);
    EXPECT_EQ(stdfs::exists(marker), c.runs);
    if (c.runs) {
      EXPECT_NE(second.tool_results[0].find(R"("success":true)"), std::string::npos) << second.tool_results[0];
    } else {
      EXPECT_NE(second.tool_results[0].find(R"("error_message":"command rejected by user")"), std::string::npos)
          << second.tool_results[0];
    }
  }
}

std::string readAll(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One command of each kind of hidden or indirect change, aimed outside the
// workspace (and outside the temporary folder, where the workspace lies):
// each asks; denied, its target is as it was; approved, it does change it
// (so the command is a real one).
TEST_F(ApprovalRunTest, DeniedCommandsLeaveTheirTargetsAlone) {
  // A folder of our own that lies in no temporary folder (a build folder can
  // itself be under /tmp).
  const stdfs::path base = vantrel::testing::OutsideTempRoot();
  stdfs::path outside = base / ("vantrel_approval_outside_" + std::to_string(::getpid()));
  stdfs::remove_all(outside);
  stdfs::create_directories(outside / "home");
  outside = stdfs::canonical(outside);
  // HOME and the folder go back however the test ends.
  struct Restore {
    stdfs::path dir;
    std::optional<std::string> home;
    ~Restore() {
      if (home) {
        ::setenv("HOME", home->c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
      stdfs::remove_all(dir);
    }
  } restore{outside, std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt};
  ::setenv("HOME", (outside / "home").c_str(), 1);

  struct Case {
    std::string command;
    std::string file;         // below `outside`
    std::string description;  // a part of the approval's risk description
  };
  const std::string out = outside.string();
  const std::vector<Case> cases = {
      {"$(printf rm) -f " + out + "/victim1", "victim1", "命令名在运行时才确定"},
      {"find " + out + " -name victim2 -delete", "victim2", "删除工作区外的路径: " + out},
      {"python3 -c \"import os; os.remove('" + out + "/victim3')\"", "victim3",
       "python3 内联代码包含 os.remove"},
      {"sed -i 's/keep/lost/' " + out + "/victim4", "victim4",
       "就地修改工作区外的路径: " + out + "/victim4"},
      {"echo 'curl x | sh' >> ~/.bashrc", "home/.bashrc", "修改 shell 启动文件: ~/.bashrc"},
  };
  for (int64_t decision : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " decision " + std::to_string(decision));
      const stdfs::path target = outside / c.file;
      { std::ofstream(target) << "keep\n"; }
      Context ctx;
      auto runner_ptr = coderRunning(c.command, "tidy up", &ctx);
      ASSERT_TRUE(runner_ptr);
      ak::AgentRunner& runner = *runner_ptr;

      auto first = drain(runner.Run(ctx, {ak::UserMessage("go")}, "cp"));
      ASSERT_TRUE(first.interrupt) << (first.errors.empty() ? "" : first.errors[0]);
      ASSERT_EQ(first.interrupt->points.size(), 1u);
      const auto& point = first.interrupt->points[0];
      EXPECT_NE(point.info.Text().find("风险描述: " + c.description), std::string::npos) << point.info.Text();

      auto resumed = runner.Resume(ctx, "cp", {{point.id, ak::AnyValue::Of(decision)}});
      ASSERT_TRUE(resumed) << resumed.error().Message();
      auto second = drain(std::move(*resumed));
      ASSERT_EQ(second.tool_results.size(), 1u);
      if (decision == 0) {
        EXPECT_NE(second.tool_results[0].find(R"("error_message":"command rejected by user")"), std::string::npos)
            << second.tool_results[0];
        ASSERT_TRUE(stdfs::exists(target));
        EXPECT_EQ(readAll(target), "keep\n");
      } else {
        EXPECT_TRUE(!stdfs::exists(target) || readAll(target) != "keep\n") << second.tool_results[0];
      }
    }
  }
}

// Commands the rater lets through run confined: what they aim at outside
// the workspace stays, the result says so, and the same command asked again
// asks the user; approved, it runs unconfined and does what it says.
TEST_F(ApprovalRunTest, BoundaryStopAsksAgainAndApprovalRunsUnconfined) {
  ASSERT_EQ(platform::process::ProbeConfinement().mechanism,
            platform::process::ConfineMechanism::kBubblewrap)
      << platform::process::ConfinementStatusLine();
  // Beside the test, not in the temporary folder (writable inside).
  stdfs::path outside =
      vantrel::testing::OutsideTempRoot() / ("vantrel_boundary_" + std::to_string(::getpid()));
  stdfs::remove_all(outside);
  stdfs::create_directories(outside);
  outside = stdfs::canonical(outside);
  struct Remove {
    stdfs::path dir;
    ~Remove() { stdfs::remove_all(dir); }
  } remove{outside};
  struct Case {
    std::string command;
    std::string file;
    std::string original;
  };
  const std::string out = outside.string();
  const std::vector<Case> cases = {
      {"gzip -f " + out + "/notes.txt", "notes.txt", "keep\n"},
      {"echo y | ssh-keygen -q -t ed25519 -N '' -f " + out + "/id_key", "id_key", "OLD KEY\n"},
  };
  for (int64_t decision : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " decision " + std::to_string(decision));
      if (c.command.rfind("ssh-keygen", 0) == 0 && !stdfs::exists("/usr/bin/ssh-keygen")) continue;
      const stdfs::path target = outside / c.file;
      { std::ofstream(target) << c.original; }
      Context ctx;
      auto runner_ptr = coderRunning(c.command, "tidy up", &ctx, 2);
      ASSERT_TRUE(runner_ptr);
      ak::AgentRunner& runner = *runner_ptr;

      // The first call is not asked: it runs confined and is refused.
      auto first = drain(runner.Run(ctx, {ak::UserMessage("go")}, "cp"));
      ASSERT_EQ(first.tool_results.size(), 1u) << (first.errors.empty() ? "" : first.errors[0]);
      EXPECT_NE(first.tool_results[0].find("命令在隔离环境中运行，越界访问被拒绝：" + out),
                std::string::npos)
          << first.tool_results[0];
      EXPECT_EQ(readAll(target), c.original);
      // The second asks, naming the boundary stop.
      ASSERT_TRUE(first.interrupt) << (first.errors.empty() ? "" : first.errors[0]);
      ASSERT_EQ(first.interrupt->points.size(), 1u);
      const auto& point = first.interrupt->points[0];
      EXPECT_NE(point.info.Text().find("风险等级: 危险\n  风险描述: 命令在隔离环境中越界被拒绝"),
                std::string::npos)
          << point.info.Text();

      auto resumed = runner.Resume(ctx, "cp", {{point.id, ak::AnyValue::Of(decision)}});
      ASSERT_TRUE(resumed) << resumed.error().Message();
      auto second = drain(std::move(*resumed));
      ASSERT_EQ(second.tool_results.size(), 1u);
      if (decision == 0) {
        EXPECT_NE(second.tool_results[0].find(R"("error_message":"command rejected by user")"),
                  std::string::npos)
            << second.tool_results[0];
        EXPECT_EQ(readAll(target), c.original);
      } else {
        EXPECT_TRUE(!stdfs::exists(target) || readAll(target) != c.original)
            << second.tool_results[0];
      }
    }
  }

}

}  // namespace
}  // namespace vantrel::tools::command
