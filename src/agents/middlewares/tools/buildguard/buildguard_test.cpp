/*
 * Pins down which tool calls count as Go builds and what the guard answers to them. A table drives
 * IsBuildCommand directly, while a second test wraps a counting fake tool and shows that a refused
 * call never reaches it and a harmless one does. The refusal travels as a successful outcome, so
 * the caller gets text to read and not an error.
 */
#include "agents/middlewares/tools/buildguard/buildguard.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace vantrel::agents::middlewares::tools::buildguard {
namespace {

// ToJSON does the escaping, so the backslashes of the Windows path row still arrive as valid JSON.
std::string cmd(const std::string& command) { return ToJSON(json{{"command", command}}); }

TEST(BuildGuardTest, IsBuildCommand) {
  struct Case {
    std::string tool;
    std::string args;
    bool want;
  };
  // The rows fix the word borders: a directory before go, an .exe suffix, upper case and tabs
  // still match, while "mygo build" and "go builder" do not. Unreadable arguments or a command
  // that is no string count as no build.
  const std::vector<Case> cases = {
      {"execute", cmd("go build ."), true},
      {"execute", cmd("cd x && go build -o a.exe"), true},
      {"execute", cmd("GO BUILD"), true},
      {"execute", cmd("go  install"), true},
      {"execute", cmd("C:\\Go\\bin\\go.exe install ./cmd/x"), true},
      {"execute", cmd("/usr/local/go/bin/go build"), true},
      {"execute", cmd("(go build)"), true},
      {"execute", cmd("echo go build"), true},  // an argument looks the same
      {"execute", cmd("go\tbuild;ls"), true},
      {"execute", cmd("go test ./..."), false},
      {"execute", cmd("gofmt build"), false},
      {"execute", cmd("mygo build"), false},
      {"execute", cmd("\"go\" build"), false},
      {"execute", cmd("go builder"), false},
      {"execute", cmd("go vet && go run ."), false},
      {"file_write", cmd("go build"), false},
      {"execute", "not json", false},
      {"execute", "{\"cmd\":\"go build\"}", false},
      {"execute", "{\"command\":42}", false},
      {"execute", "[\"go build\"]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBuildCommand(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
}

TEST(BuildGuardTest, WrapperRefusesWithExactText) {
  const std::string want =
      "已拦截：go_builder 只能通过 go_build 工具产出可执行文件，禁止用 execute 执行 go build / go install。\n"
      "原因：go_build 负责版本化输出、工具箱注册、会话产物注入和错误日志注入，绕过它会导致会话产物缺失、版本历史断裂、程序日志无法落盘。\n"
      "请改为调用 go_build，例如：{\"work_dir\":\"<项目目录>\",\"output\":\"<项目目录>/工具名.exe\",\"args\":[\"-ldflags=-s -w\"],\"summary\":\"本次变更摘要\"}。\n"
      "execute 仅用于运行和验证：go test、go vet、启动程序、HTTP 自测、查看文件等。";
  EXPECT_EQ(std::string(kRefusal), want);
  // size() counts bytes, and a Chinese character takes three in UTF-8, so any edit to the text
  // moves this number.
  EXPECT_EQ(std::string(kRefusal).size(), 582u);

  auto w = New();
  EXPECT_FALSE(w.streamable);
  EXPECT_FALSE(w.enhanced_invokable);
  int runs = 0;
  ak::InvokableEndpoint tool = [&](const Context&, const std::string&, const ak::ToolOptions&) {
    ++runs;
    return ak::ToolOutcome<std::string>::Ok("ran");
  };
  // One wrapped endpoint serves both calls below, so the decision must be taken per call from its
  // arguments.
  auto guarded = w.invokable(tool, ak::ToolContext{"execute", "c1"});
  auto refused = guarded(Context::Background(), cmd("go build ./..."), {});
  EXPECT_TRUE(refused.ok());
  EXPECT_EQ(refused.output, want);
  EXPECT_EQ(runs, 0);
  auto passed = guarded(Context::Background(), cmd("go test ./..."), {});
  EXPECT_EQ(passed.output, "ran");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vantrel::agents::middlewares::tools::buildguard
