// The Go and gopls tools against Debian's go, gopls and gofmt; fake
// programs (shell scripts) only where the real ones cannot show a case.
#include "tools/golang/golang.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "bootstrap/go.h"
#include "common/appdir.h"
#include "platform/agentkit/interrupt.h"
#include "testing/processes.h"

namespace vantrel::tools::golang {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vantrel::testing::ReadFile;

void writeFile(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class GoToolsTest : public vantrel::testing::WorkDirTest {
 protected:
  // One application folder for the suite, so the build cache stays warm.
  static void SetUpTestSuite() {
    app_ = (stdfs::temp_directory_path() / ("vantrel_goapp_" + std::to_string(::getpid()))).string();
    stdfs::create_directories(app_);
  }
  static void TearDownTestSuite() { stdfs::remove_all(app_); }

  void SetUp() override {
    WorkDirTest::SetUp();
    ::setenv("VANTREL_APP_DIR", app_.c_str(), 1);
    ResetAppDirForTest();
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    const char* tmp = std::getenv("TMPDIR");
    oldTmp_ = tmp ? tmp : "";
    tmp_ = dir_ / "tmp";
    stdfs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ws_ = dir_ / "ws";
    stdfs::create_directories(ws_);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (oldTmp_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    ::unsetenv("GOPATH");
    ::unsetenv("GOPROXY");
    ::unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
    bootstrap::SetGoplsReady(false);
    WorkDirTest::TearDown();
  }

  file::FileTools files() const {
    return *file::FileTools::NewFileToolsWithTrusted(ws_.string(), "");
  }
  GoTools realGo() const { return GoTools("/usr/bin/go", files()); }

  // A program that records its arguments, one per line, then runs body.
  std::string fake(const std::string& name, const std::string& body) {
    const stdfs::path p = dir_ / "bin" / name;
    writeFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / (name + ".argv")).string() +
                     "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  static json parse(const Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? json::parse(*r) : json();
  }

  static inline std::string app_;
  std::string oldPath_, oldTmp_;
  stdfs::path tmp_, ws_;
};

TEST_F(GoToolsTest, GoRunWithRealGo) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> args;
    int exitCode;
    std::string stdoutHas, stderrHas, error;
  };
  const std::vector<Case> cases = {
      {"hello", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"hello\") }\n", {}, 0,
       "hello\n", "", ""},
      {"args passed on",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(os.Args[1:]) }\n",
       {"a b", "c"}, 0, "[a b c]", "", ""},
      {"compile error", "package main\nfunc main() { var x int = \"s\" }\n", {}, 2, "",
       "cannot use \"s\"", "exit status 2"},
      {"both streams then exit 3",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(\"out\"); "
       "fmt.Fprintln(os.Stderr, \"err\"); os.Exit(3) }\n",
       {}, 1, "out\n", "err\n", "exit status 1"},
      {"user settings overridden",
       "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Println(os.Getenv(\"GOPATH\"), "
       "os.Getenv(\"GOPROXY\"), os.Getenv(\"GOTOOLCHAIN\"), os.Getenv(\"GO111MODULE\")) }\n",
       {}, 0, app_ + "/runtime/gopath " + bootstrap::GoModuleProxyList() + " local on", "", ""},
  };
  ::setenv("GOPATH", (dir_ / "usergopath").c_str(), 1);
  ::setenv("GOPROXY", "off", 1);
  const GoTools go = realGo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = parse(go.GoRun(Context::Background(), c.code, c.args));
    EXPECT_EQ(r["exit_code"], c.exitCode) << r.dump();
    EXPECT_NE(r["stdout"].get<std::string>().find(c.stdoutHas), std::string::npos) << r.dump();
    EXPECT_NE(r["stderr"].get<std::string>().find(c.stderrHas), std::string::npos) << r.dump();
    if (c.error.empty()) {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    } else {
      EXPECT_EQ(r["error"], c.error);
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"duration", "error", "exit_code", "stderr", "stdout"}));
    }
    EXPECT_TRUE(stdfs::is_empty(tmp_)) << "temporary module left behind";
  }
}

TEST_F(GoToolsTest, GoRunWithoutArgsGivesRunDot) {
  const std::string go = fake("go", "exit 0");
  const GoTools tools(go, std::nullopt);
  const json r = parse(tools.GoRun(Context::Background(), "package main\n", {}));
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(ReadFile((dir_ / "go.argv").string()), "mod\ninit\ntemp\nrun\n.\n");
}

TEST_F(GoToolsTest, GoRunCapsCapturedOutput) {
  // 17 MiB on standard output.
  const std::string go = fake("go", "[ \"$1\" = run ] && head -c 17825792 /dev/zero | tr '\\0' a; exit 0");
  const GoTools tools(go, std::nullopt);
  const json r = parse(tools.GoRun(Context::Background(), "package main\n", {}));
  const std::string out = r["stdout"];
  EXPECT_EQ(out.size(), kMaxCapturedOutput + 1 + std::strlen(kTruncatedMark));
  EXPECT_EQ(out.substr(out.size() - std::strlen(kTruncatedMark)), kTruncatedMark);
}

TEST_F(GoToolsTest, GoModPathsAndFailures) {
  const GoTools go = realGo();
  const stdfs::path outside = dir_ / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(ws_ / "mod");
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string workDir;
    bool success;
    std::string outputHas, errorHas;
  };
  const std::vector<Case> cases = {
      {"init relative to the workspace", "init", {"example.com/m"}, "mod", true, "creating new go.mod",
       ""},
      {"unknown subcommand passed on", "nonsense", {}, "mod", false, "nonsense", "exit status"},
      {"parent of the workspace refused", "init", {"example.com/x"}, "../x", false, "", "不在工作目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = parse(go.GoMod(Context::Background(), c.command, c.args, c.workDir));
    EXPECT_EQ(r["success"], c.success) << r.dump();
    EXPECT_NE(r["output"].get<std::string>().find(c.outputHas), std::string::npos) << r.dump();
    if (!c.success) {
      EXPECT_NE(r["error"].get<std::string>().find(c.errorHas), std::string::npos) << r.dump();
    }
  }
  EXPECT_TRUE(stdfs::exists(ws_ / "mod" / "go.mod"));
  // An absolute folder outside the workspace asks the user first.
  auto asked = go.GoMod(Context::Background(), "init", {"example.com/o"}, outside.string());
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(asked.error())) << asked.error().Message();
  EXPECT_FALSE(stdfs::exists(outside / "go.mod"));
}

TEST_F(GoToolsTest, GoplsCheckAndFormatWithRealTools) {
  writeFile(ws_ / "m" / "go.mod", "module example.com/m\n\ngo 1.19\n");
  writeFile(ws_ / "m" / "bad.go", "package main\n\nfunc main() {\n\tvar x int = \"s\"\n\t_ = x\n}\n");
  writeFile(ws_ / "m" / "ugly.go", "package main\nfunc  f( ) {  }\n");
  writeFile(ws_ / "m" / "tidy.go", "package main\n\nfunc g() {}\n");
  auto tools = *GoplsTools::NewGoplsTools(files());
  tools.SetReadyWait(std::chrono::milliseconds(0));
  for (bool diagnostics : {false, true}) {
    SCOPED_TRACE(diagnostics ? "diagnostics (falls back to check)" : "check");
    const json r = parse(diagnostics ? tools.GoplsDiagnostics(Context::Background(), "m/bad.go")
                                     : tools.GoplsCheck(Context::Background(), "m/bad.go"));
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_NE(r["diagnostics"].get<std::string>().find("bad.go:4"), std::string::npos) << r.dump();
    EXPECT_EQ(r["diagnostics"], r["output"]);
  }
  const json ugly = parse(tools.Gofmt(Context::Background(), "m/ugly.go"));
  EXPECT_EQ(ugly["success"], true);
  EXPECT_EQ(ugly["formatted_files"], json::array({(ws_ / "m" / "ugly.go").string() + "\n"}));
  EXPECT_EQ(ReadFile((ws_ / "m" / "ugly.go").string()), "package main\n\nfunc f() {}\n");
  const json tidy = parse(tools.Gofmt(Context::Background(), "m/tidy.go"));
  EXPECT_EQ(tidy["formatted_files"], json::array());
  // An outside absolute file asks first.
  auto asked = tools.GoplsCheck(Context::Background(), "/etc/hostname");
  ASSERT_FALSE(asked.has_value());
  EXPECT_TRUE(agentkit::IsInterruptSignal(asked.error()));
}

TEST_F(GoToolsTest, GoplsReadinessAndFailures) {
  stdfs::create_directories(dir_ / "bin");
  stdfs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  writeFile(ws_ / "a.go", "package main\n");

  // Never ready.
  auto never = *GoplsTools::NewGoplsTools(files());
  never.SetReadyWait(std::chrono::milliseconds(200));
  const json c = parse(never.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(c, json::parse(R"({"diagnostics":[],"error":"gopls 未安装或未就绪，请先运行 bootstrap 初始化","success":false})"));
  const json d = parse(never.GoplsDiagnostics(Context::Background(), "a.go"));
  EXPECT_EQ(d["diagnostics"], "");
  EXPECT_EQ(d["success"], false);

  // Ready while the call waits: it runs once ready, and the path is kept.
  auto later = *GoplsTools::NewGoplsTools(files());
  later.SetReadyWait(std::chrono::minutes(2));
  std::thread installer([&] {
    fake("gopls", "echo checked");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    bootstrap::SetGoplsReady(true);
  });
  const json first = parse(later.GoplsCheck(Context::Background(), "a.go"));
  installer.join();
  EXPECT_EQ(first["output"], "checked\n") << first.dump();
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  bootstrap::SetGoplsReady(false);
  later.SetReadyWait(std::chrono::milliseconds(0));
  const json second = parse(later.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(second["success"], true) << second.dump();

  // A non-zero exit.
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  fake("gopls", "echo 'a.go:1: broken'; exit 1");
  auto failing = *GoplsTools::NewGoplsTools(files());
  const json f = parse(failing.GoplsCheck(Context::Background(), "a.go"));
  EXPECT_EQ(f["error"], "gopls check 执行失败: exit status 1");
  EXPECT_EQ(f["output"], "a.go:1: broken\n");
  EXPECT_EQ(f["diagnostics"], json::array());

  auto none = GetGoplsTools(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "gopls 工具未初始化");
}

TEST_F(GoToolsTest, NewGoToolsNeedsGo) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto gt = GoTools::NewGoTools();
  ASSERT_FALSE(gt.has_value());
  EXPECT_EQ(gt.error().Message(), "未找到 go 命令");
}

}  // namespace
}  // namespace vantrel::tools::golang
