// The installers against a real toolchain: an SDK archive packed from the
// system's Go tree, served from loopback, and gopls built from a module
// proxy on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/go.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "platform/process/process.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"

namespace vantrel::bootstrap {
namespace {

namespace stdfs = std::filesystem;
using testing::ZipPlan;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The system's Go tree (Debian's golang-go), the newest there is.
stdfs::path systemGoRoot() {
  // Passing an error code makes a missing /usr/lib an empty loop and not an exception, so best
  // stays empty and SetUp skips the test.
  std::error_code ec;
  stdfs::path best;
  for (const auto& e : stdfs::directory_iterator("/usr/lib", ec)) {
    auto n = e.path().filename().string();
    if (n.starts_with("go-") && stdfs::exists(e.path() / "bin" / "go") && e.path() > best) {
      best = e.path();
    }
  }
  return best;
}

Result<platform::process::Output> run(std::vector<std::string> argv,
                                      std::optional<std::vector<std::string>> env = std::nullopt,
                                      std::string dir = "") {
  platform::process::Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.dir = std::move(dir);
  return platform::process::Run(Context::Background(), std::move(o));
}

class GoSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    console::SetQuiet(true);
    goroot_ = systemGoRoot();
    if (goroot_.empty()) GTEST_SKIP() << "no Go tree under /usr/lib (scripts/install-deps)";
    ::setenv("VANTREL_APP_DIR", (tmp_ / "app").c_str(), 1);
    // Has to follow the change of VANTREL_APP_DIR, here as in TearDown, so that the app directory
    // is worked out from the new value.
    ResetAppDirForTest();
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    // Saves just the variables that are set. TearDown unsets first and restores from this map
    // afterwards, so a variable that was absent before is absent again and not left as an empty
    // string.
    for (const char* k :
         {"HOME", "XDG_CONFIG_HOME", "GOCACHE", "GOFLAGS", "GOSUMDB", "CGO_ENABLED"}) {
      const char* v = ::getenv(k);
      if (v) saved_[k] = v;
    }
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "home/.config").c_str(), 1);
    ::setenv("GOCACHE", (tmp_ / "cache").c_str(), 1);
    ::setenv("GOSUMDB", "off", 1);
    ::setenv("CGO_ENABLED", "0", 1);
    ::unsetenv("GOFLAGS");
  }
  void TearDown() override {
    // The callback captures a vector local to the test body, so it must not outlive the test.
    SetProgressFunc(nullptr);
    SetGoArchiveChecksumsForTest(std::nullopt);
    SetGoplsReady(false);
    for (const char* k :
         {"VANTREL_APP_DIR", "VANTREL_GO_MIRROR_HOST", "VANTREL_GOPROXY", "VANTREL_GO_TOOLS_MODULE",
          "HOME", "XDG_CONFIG_HOME", "GOCACHE", "GOSUMDB", "CGO_ENABLED"}) {
      ::unsetenv(k);
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
    ResetAppDirForTest();
  }

  testing::TempDir tmp_{"gosdk"};
  stdfs::path goroot_;
  std::string old_path_;
  std::map<std::string, std::string> saved_;
};

TEST_F(GoSDK, InstallsAServedSDKThatBuildsThenGoplsFromAModuleProxy) {
  // The archive as the release lays it out: one folder "go", links resolved.
  auto archive = tmp_ / "sdk.tar.gz";
  // Packing "." gives member names such as "./bin/go", which the transform turns into "go/bin/go",
  // the layout the installer looks for. Following symbolic links and storing hard links as plain
  // files matters because the extractor refuses link entries. The excluded folders are not needed
  // to build the small programs below and would only make the archive slower to pack and serve.
  auto packed = run({"tar", "-C", goroot_.string(), "-h", "--hard-dereference", "--exclude=./test",
                     "--exclude=./misc", "--exclude=./api", "--exclude=./src/cmd", "--transform",
                     "s,^\\.,go,", "-I", "gzip -1", "-cf", archive.string(), "."});
  ASSERT_TRUE(packed && packed->status.Success()) << (packed ? packed->stderr_text : "");
  auto sum = run({"sha256sum", archive.string()});
  ASSERT_TRUE(sum && sum->status.Success());
  // The output of sha256sum starts with 64 hex digits, followed by the file name, hence the cut.
  // The table must be in place before RunWith, which checks the download against it.
  SetGoArchiveChecksumsForTest(
      std::map<std::string, std::string>{{GoArchiveName(), sum->stdout_text.substr(0, 64)}});

  // A tools module of our own on a module proxy on disk.
  auto proxy = tmp_ / "proxy";
  // This is the layout the go command expects of a module proxy: under the module path, "@v" holds
  // the version list and, for each version, an .info, a .mod and a .zip file.
  auto at = proxy / "example.com/tools/@v";
  stdfs::create_directories(at);
  std::ofstream(at / "list") << "v0.1.0\n";
  std::ofstream(at / "v0.1.0.info") << R"({"Version":"v0.1.0","Time":"2024-01-02T03:04:05Z"})";
  // The same text goes into the .mod file and into the zip's go.mod, so the two cannot disagree.
  const std::string mod = "module example.com/tools\n\ngo 1.19\n";
  std::ofstream(at / "v0.1.0.mod") << mod;
  // A module zip is only accepted if each entry starts with "module@version/".
  const std::string root = "example.com/tools@v0.1.0/";
  ZipPlan module{.entries = {
                     {root + "go.mod", mod},
                     {root + "gopls/main.go",
                      "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"gopls "
                      "version v0.1.0\") }\n"},
                     {root + "cmd/gofmt/main.go", "package main\n\nfunc main() {}\n"},
                 }};
  ASSERT_TRUE(testing::MakeZip(at / "v0.1.0.zip", module));

  // Read once up front and captured by reference; the server is declared later and so is destroyed
  // before the string.
  const std::string body = slurp(archive);
  const std::string target = "/golang/" + GoArchiveName();
  testing::LoopbackHTTPServer server([&](const testing::RawRequest& req, testing::RawConn& conn) {
    if (req.target != target) return conn.Write(testing::LoopbackHTTPServer::Reply(404, ""));
    return conn.Write(testing::LoopbackHTTPServer::Reply(200, body, "application/gzip"));
  });
  ::setenv("VANTREL_GO_MIRROR_HOST", server.URL().c_str(), 1);
  ::setenv("VANTREL_GOPROXY", ("file://" + proxy.string()).c_str(), 1);
  ::setenv("VANTREL_GO_TOOLS_MODULE", "example.com/tools", 1);
  // The empty search path comes after the calls to tar and sha256sum, which are looked up by name.
  // From here on programs are started by full path.
  stdfs::create_directories(tmp_ / "path");
  ::setenv("PATH", (tmp_ / "path").c_str(), 1);  // no go but ours

  std::vector<int> progress;
  SetProgressFunc([&](int p, const std::string&) { progress.push_back(p); });
  auto st = RunWith({"go"}, true);
  ASSERT_TRUE(st) << st.error().Message();
  // One report each before the download, after the digest has matched, and after unpacking.
  EXPECT_EQ(progress, (std::vector<int>{20, 50, 65}));
  const std::string go = GetRuntimeDir() + "/go/bin/go";
  EXPECT_EQ(FindGoBinary(), go);

  // The settings went to the runtime's own file, none to the user's.
  EXPECT_NE(slurp(GoEnvFile()).find("GOPROXY=file://" + proxy.string()), std::string::npos)
      << slurp(GoEnvFile());
  // SetUp pointed XDG_CONFIG_HOME here, so this is where "go env -w" would write without a GOENV
  // of its own.
  EXPECT_FALSE(stdfs::exists(tmp_ / "home/.config/go/env"));

  // It builds a module.
  auto hello = tmp_ / "hello";
  stdfs::create_directories(hello);
  std::ofstream(hello / "go.mod") << "module hello\n\ngo 1.19\n";
  std::ofstream(hello / "main.go") << "package main\n\nimport \"fmt\"\n\nfunc main() { "
                                      "fmt.Println(\"hello\") }\n";
  // The package argument "." is resolved against the working directory, so the third argument is
  // needed.
  auto built = run({go, "build", "-o", (hello / "hello").string(), "."}, WithGoEnv(ProcessEnv()),
                   hello.string());
  ASSERT_TRUE(built && built->status.Success()) << (built ? built->stderr_text : "");
  auto said = run({(hello / "hello").string()});
  ASSERT_TRUE(said);
  EXPECT_EQ(said->stdout_text, "hello\n");

  // gopls: missing, built from the proxy; gofmt came with the SDK.
  progress.clear();
  EXPECT_FALSE(IsGoplsReady());
  st = RunWith({"gopls"}, true);
  ASSERT_TRUE(st) << st.error().Message();
  // There is no 90 because gofmt is already in the SDK's bin folder, so only gopls has to be
  // built.
  EXPECT_EQ(progress, (std::vector<int>{75, 95}));
  EXPECT_TRUE(IsGoplsReady());
  EXPECT_EQ(GetGoplsPath(), GoBinDir() + "/gopls");
  auto items = CheckRuntime();
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) EXPECT_TRUE(item.Ready) << item.Name << ": " << item.Detail;
  // CheckRuntime returns go, gopls, gofmt in that order. The program built above prints "gopls
  // version v0.1.0", and CleanVersion takes off the words before the number.
  EXPECT_EQ(items[1].Version, "v0.1.0");
}

}  // namespace
}  // namespace vantrel::bootstrap
