#include "bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bootstrap/console/console.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "testing/temp_dir.h"

namespace vantrel::bootstrap {
namespace {

namespace stdfs = std::filesystem;

class FakeInitializer : public Initializer, public MirrorConfigurer {
 public:
  FakeInitializer(std::string name, std::vector<std::string>* log, std::string error = "")
      : name_(std::move(name)), log_(log), error_(std::move(error)) {}
  std::string Name() const override { return name_; }
  Status Run() override {
    log_->push_back("run " + name_);
    if (!error_.empty()) return Fail(error_);
    return {};
  }
  void ConfigureMirror(bool mirror) override {
    log_->push_back("mirror " + name_ + (mirror ? " on" : " off"));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::string error_;
};

// Without a mirror step, like gopls and skills.
class PlainInitializer : public Initializer {
 public:
  PlainInitializer(std::string name, std::vector<std::string>* log) : name_(name), log_(log) {}
  std::string Name() const override { return name_; }
  Status Run() override {
    log_->push_back("run " + name_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console::SetQuiet(true);
    root_ = tmp_.Path();
    ::setenv("VANTREL_APP_DIR", (root_ / "app").c_str(), 1);
    ResetAppDirForTest();
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "";
    stdfs::create_directories(root_ / "bin");
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ResetInitializersForTest();
    SetProbeTimeout(std::chrono::seconds(10));
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("VANTREL_APP_DIR");
    ::unsetenv("VANTREL_PROXY_URL");
    ResetAppDirForTest();
  }
  void tool(const stdfs::path& dir, const std::string& name, const std::string& body) {
    stdfs::create_directories(dir);
    stdfs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(p, stdfs::perms::owner_all);
  }
  testing::TempDir tmp_{"bootstrap"};
  stdfs::path root_;
  std::string old_path_;
};

TEST_F(BootstrapTest, RunnerOrderFailuresAndMirror) {
  std::vector<std::string> log;
  Register(std::make_shared<PlainInitializer>("gopls", &log));
  Register(std::make_shared<FakeInitializer>("go", &log));
  Register(std::make_shared<PlainInitializer>("skills", &log));
  // The runtimes come first, and their own installers are there from the start.
  EXPECT_EQ(Names().front(), "uv");
  EXPECT_EQ(Names()[1], "bun");
  for (const char* name : {"autocli", "notion", "lark", "bun", "uv"}) {
    Register(std::make_shared<PlainInitializer>(name, &log));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"uv", "bun", "go", "gopls", "lark", "notion",
                                               "autocli", "skills"}));

  ASSERT_TRUE(RunWith({}, false));
  EXPECT_EQ(log,
            (std::vector<std::string>{"run uv", "run bun", "run go", "mirror go off", "run gopls",
                                      "run lark", "run notion", "run autocli", "run skills"}));

  log.clear();
  auto unknown = RunWith({"go", "nope", "gopls", "go"}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "未知的环境: nope");
  EXPECT_EQ(log, (std::vector<std::string>{"run go", "mirror go on", "run gopls", "run go",
                                           "mirror go on"}));

  log.clear();
  Register(std::make_shared<FakeInitializer>("go", &log, "no network"));
  Register(std::make_shared<FakeInitializer>("gopls", &log, "no go"));
  auto failed = RunWith({"go", "nope", "gopls"}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no network");
  EXPECT_EQ(log, (std::vector<std::string>{"run go", "run gopls"}));  // no mirror after a failure
}

TEST_F(BootstrapTest, AHandedInInstallerTakesItsPlaceAndOutlivesAReset) {
  // Process-wide like the registry it stays in.
  static std::vector<std::string> handed_log;
  std::vector<std::string> log;
  RegisterBuiltIn(std::make_shared<PlainInitializer>("skills", &handed_log));
  EXPECT_EQ(Names(), (std::vector<std::string>{"uv", "bun", "go", "gopls", "lark", "notion",
                                               "autocli", "skills"}));
  Register(std::make_shared<PlainInitializer>("skills", &log));
  ASSERT_TRUE(RunWith({"skills"}, false));
  EXPECT_EQ(log, (std::vector<std::string>{"run skills"}));
  EXPECT_TRUE(handed_log.empty());

  ResetInitializersForTest();
  EXPECT_EQ(Names().size(), 8u);
  ASSERT_TRUE(RunWith({"skills"}, false));
  EXPECT_EQ(handed_log, (std::vector<std::string>{"run skills"}));
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(BootstrapTest, ProgressGoesToTheCallbackWhileOneIsSet) {
  std::vector<std::pair<int, std::string>> seen;
  ReportProgress(20, "dropped");
  EXPECT_FALSE(HasProgressFunc());
  SetProgressFunc([&](int p, const std::string& m) { seen.emplace_back(p, m); });
  ReportProgress(50, "正在安装应用基础组件...");
  SetProgressFunc(nullptr);
  ReportProgress(65, "dropped");
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{50, "正在安装应用基础组件..."}}));
}

TEST_F(BootstrapTest, AppendProxyEnv) {
  std::vector<std::string> env = {"A=1", "HTTPS_PROXY=http://old", "http_proxy=http://old"};
  EXPECT_EQ(AppendProxyEnv(env), env);
  ::setenv("VANTREL_PROXY_URL", "http://u:secret@proxy:3128", 1);
  EXPECT_EQ(
      AppendProxyEnv(env),
      (std::vector<std::string>{
          "A=1", "HTTP_PROXY=http://u:secret@proxy:3128", "HTTPS_PROXY=http://u:secret@proxy:3128",
          "http_proxy=http://u:secret@proxy:3128", "https_proxy=http://u:secret@proxy:3128"}));
}

TEST_F(BootstrapTest, CleanVersion) {
  struct {
    std::string in, want;
  } cases[] = {
      {"go version go1.24.6 windows/amd64\n", "1.24.6 windows/amd64"},
      {"gopls version v0.20.0", "v0.20.0"},
      {"  go version go1.22 linux/amd64\n  extra\n", "1.22 linux/amd64\n  extra"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanVersion(c.in), c.want) << c.in;
}

TEST_F(BootstrapTest, RuntimeCheck) {
  auto items = CheckRuntime();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(
      ojson(items).dump(),
      R"([{"name":"go","ready":false,"path":"","version":"","detail":"应用基础组件尚未准备好，请点击重新初始化"},)"
      R"({"name":"gopls","ready":false,"path":"","version":"","detail":"未找到代码分析器，构建智能体的代码检查能力将受限"},)"
      R"({"name":"gofmt","ready":false,"path":"","version":"","detail":"未找到代码格式化器，代码格式化能力将受限"}])");

  stdfs::path bin = root_ / "bin";
  tool(bin, "go", "echo 'go version go1.24.6 linux/amd64'");
  tool(bin, "gopls", "echo 'gopls version v0.20.0' >&2; exit 1");
  tool(bin, "gofmt", "[ \"$1\" = -h ] || exit 3");
  items = CheckRuntime();
  EXPECT_EQ(
      ojson(items).dump(),
      R"([{"name":"go","ready":true,"path":")" + (bin / "go").string() +
          R"(","version":"1.24.6 linux/amd64","detail":""},)"
          R"({"name":"gopls","ready":true,"path":")" +
          (bin / "gopls").string() +
          R"(","version":"v0.20.0","detail":"代码分析器已存在，version 命令返回非 0（可忽略）"},)"
          R"({"name":"gofmt","ready":true,"path":")" +
          (bin / "gofmt").string() + R"(","version":"","detail":""}])");

  // The SDK's own bin folder wins for go and gopls; the search path for gofmt.
  stdfs::path sdk = GoBinDir();
  tool(sdk, "go", "echo 'go version go1.99 linux/amd64'");
  tool(sdk, "gopls", "echo v1");
  tool(sdk, "gofmt", "exit 0");
  EXPECT_EQ(FindGoBinary(), (sdk / "go").string());
  EXPECT_EQ(GetGoplsPath(), (sdk / "gopls").string());
  EXPECT_EQ(GetGofmtPath(), (bin / "gofmt").string());
  stdfs::remove(bin / "gofmt");
  EXPECT_EQ(GetGofmtPath(), (sdk / "gofmt").string());
  EXPECT_EQ(GetRuntimeDir(), root_.string() + "/app/runtime");
}

TEST_F(BootstrapTest, ProbeThatNeverEndsIsNotReady) {
  SetProbeTimeout(std::chrono::milliseconds(500));
  tool(root_ / "bin", "go", "exec /bin/sleep 600");
  tool(root_ / "bin", "gofmt", "exit 2");
  auto items = CheckRuntime();
  EXPECT_FALSE(items[0].Ready);
  EXPECT_EQ(items[0].Detail, "应用基础组件检查失败: context deadline exceeded");
  EXPECT_FALSE(items[2].Ready);
  EXPECT_EQ(items[2].Detail, "代码格式化器已找到但无法执行: exit status 2");
}

}  // namespace
}  // namespace vantrel::bootstrap
