/*
 * Checks downloading, digest checking, SDK installation, tool installation and the tool
 * environment without a real toolchain. A scripted HTTP server stands in for the download host,
 * and small shell scripts stand in for go, gopls and gofmt and log how they were called. The
 * fixture points the environment at a temporary app directory and at that server, and replaces the
 * process-wide hooks for sleeping and progress so that tests can compare exact waits and
 * percentages. These hooks, the checksum table and the gopls flag are global, so TearDown resets
 * them. Tests that build archives must do so before they isolate the search path.
 */
#include "bootstrap/go.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "platform/process/process.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"

namespace vantrel::bootstrap {
namespace {

namespace stdfs = std::filesystem;
using testing::ZipEntry;
using testing::ZipPlan;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so comparisons against expected text fail
// instead of throwing.
std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A download host: each path answers from its queue of scripted replies
// (the last one stays), and every request is noted.
class FakeDownloads {
 public:
  // The handler tests drop before cut, and both before the status, so a reply with either flag set
  // ignores its status.
  struct Reply {
    int status = 200;
    std::string body;
    bool cut = false;   // announce the whole body, send half, hang up
    bool drop = false;  // hang up without a word
  };
  FakeDownloads()
      : server_([this](const testing::RawRequest& req, testing::RawConn& conn) {
          Reply r;
          // VANTREL_PROXY_URL carries every request: a request that came
          // through it as a proxy names this server in its target.
          std::string target = req.target;
          // A proxied request carries the absolute URL; taking off the server's own part leaves
          // "/prefix/...", the same form a direct request has, so one key in the reply map serves
          // both.
          if (target.starts_with(server_.URL())) target.erase(0, server_.URL().size());
          {
            std::lock_guard g(mu_);
            // Noted before a reply is chosen, so requests that end in a 404 or a dropped
            // connection count as well.
            targets_.push_back(target);
            // Looking up an unknown path creates an empty queue, which is answered with 404.
            auto& q = replies_[target];
            if (q.empty()) {
              r.status = 404;
            } else {
              r = q.front();
              // Keeping the last reply lets one scripted 408 answer all three attempts of a
              // download.
              if (q.size() > 1) q.pop_front();
            }
          }
          if (r.drop) return false;
          if (r.cut) {
            // For "whole body" this announces 10 bytes and sends 5, so the client sees the
            // connection end early in spite of the 200.
            conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", r.body.size()));
            conn.Write(std::string_view(r.body).substr(0, r.body.size() / 2));
            return false;
          }
          return conn.Write(
              testing::LoopbackHTTPServer::Reply(r.status, r.body, "application/octet-stream"));
        }) {}
  // Replaces whatever was queued for the path, so a loop can serve a different archive under the
  // same name in each round.
  void Serve(const std::string& path, std::deque<Reply> replies) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(replies);
  }
  std::vector<std::string> Targets() {
    std::lock_guard g(mu_);
    return targets_;
  }
  std::string URL() const { return server_.URL(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::vector<std::string> targets_;
  // Declared last so that the mutex, replies and targets exist before the server can take a
  // request and are still there while it shuts down.
  testing::LoopbackHTTPServer server_;
};

// The full path to the program lets this work after isolatePath has emptied the search path. A
// failure gives "", which no real digest equals.
std::string sha256Of(const stdfs::path& p) {
  auto out =
      platform::process::Run(Context::Background(), {.argv = {"/usr/bin/sha256sum", p.string()}});
  if (!out || !out->status.Success()) return "";
  return out->stdout_text.substr(0, 64);
}

class GoToolchain : public ::testing::Test {
 protected:
  void SetUp() override {
    console::SetQuiet(true);
    ::setenv("VANTREL_APP_DIR", (tmp_ / "app").c_str(), 1);
    ResetAppDirForTest();
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("VANTREL_GO_MIRROR_HOST", downloads_.URL().c_str(), 1);
    ::setenv("VANTREL_GOPROXY", "https://modules.example,direct", 1);
    // The retry delays are recorded instead of slept, so the backoff can be compared exactly and
    // takes no time. The on_wait_ hook runs at that moment, between two attempts, and lets a test
    // look at the disk in the middle of a download.
    SetDownloadSleeperForTest([this](std::chrono::milliseconds d) {
      waits_.push_back(d);
      if (on_wait_) on_wait_();
    });
    SetProgressFunc([this](int p, const std::string&) { progress_.push_back(p); });
    SetGoplsReady(false);
  }
  void TearDown() override {
    // The progress and sleep hooks capture this fixture, so they must be cleared before it is
    // destroyed.
    SetProgressFunc(nullptr);
    SetDownloadSleeperForTest(nullptr);
    SetGoArchiveChecksumsForTest(std::nullopt);
    SetGoExtractOptionsForTest(std::nullopt);
    SetGoplsReady(false);
    for (const char* k :
         {"VANTREL_APP_DIR", "VANTREL_GO_MIRROR_HOST", "VANTREL_GOPROXY", "VANTREL_PROXY_URL",
          "VANTREL_GO_DOWNLOAD_HOST", "VANTREL_GO_TOOLS_MODULE"}) {
      ::unsetenv(k);
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    ResetAppDirForTest();
  }
  // The search path holds only what a test puts into tmp_/path (archives
  // are made before: their maker needs python3).
  void isolatePath() {
    stdfs::create_directories(tmp_ / "path");
    ::setenv("PATH", (tmp_ / "path").c_str(), 1);
  }
  std::string runtime() const { return GetRuntimeDir(); }
  std::string archivePath() const { return "/golang/" + GoArchiveName(); }
  // Files under the runtime folder left by an installation.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // A runtime folder that does not exist yet counts as having no leftovers, thanks to the error
    // code.
    for (const auto& e : stdfs::directory_iterator(runtime(), ec)) {
      auto n = e.path().filename().string();
      if (n.starts_with("go-temp") || n.starts_with("go-extract-") ||
          n.find(".part-") != std::string::npos) {
        out.push_back(n);
      }
    }
    return out;
  }
  // A small SDK: a go that notes each call (with its GOENV) beside the
  // runtime folder and answers version.
  static ZipPlan fakeSDK(std::vector<ZipEntry> extra = {}) {
    // The script runs as runtime/go/bin/go, so "../../calls.log" from its folder is
    // runtime/calls.log. It sets its own PATH because the tests may have emptied the inherited one
    // and it needs dirname. Each line of the log is the GOENV value, a space and the arguments.
    ZipPlan plan{.entries = {{"go/", "", 0755, ZipEntry::kDir},
                             {"go/bin/go",
                              "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$GOENV $*\" >> \"$(dirname "
                              "\"$0\")/../../calls.log\"\n"
                              "echo 'go version go1.24.6 linux/amd64'\n",
                              0755},
                             {"go/VERSION", "go1.24.6", 0644}}};
    // Extra entries come after the good ones, so an archive with a bad entry is refused when part
    // of it may already be unpacked, which puts the cleanup to the test.
    plan.entries.insert(plan.entries.end(), extra.begin(), extra.end());
    return plan;
  }
  void tool(const stdfs::path& dir, const std::string& name, const std::string& body) {
    stdfs::create_directories(dir);
    std::ofstream(dir / name) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    // The search on PATH skips files without execute permission, so the script must be made
    // executable to be found.
    stdfs::permissions(dir / name, stdfs::perms::owner_all);
  }

  testing::TempDir tmp_{"gotool"};
  FakeDownloads downloads_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> on_wait_;
  std::vector<int> progress_;
  std::string old_path_;
};

TEST_F(GoToolchain, DownloadRetriesOnlyWhatMayPass) {
  using R = FakeDownloads::Reply;
  // A case with n requests expects n - 1 waits, doubling from one second: three requests give 1s
  // and 2s, one request gives none. A final failure is not followed by a wait.
  struct Case {
    std::string name;
    std::deque<R> replies;
    size_t requests;
    std::vector<std::chrono::milliseconds> waits;
    std::string error;  // "" for success; a prefix ending in '*'
  } cases[] = {
      {"404 at once", {{404, "nope"}}, 1, {}, "HTTP 404"},
      {"403 at once", {{403, "no"}}, 1, {}, "HTTP 403"},
      {"503, 503, 200", {{503, ""}, {503, ""}, {200, "whole body"}}, 3, {1s, 2s}, ""},
      {"429 then 200", {{429, ""}, {200, "whole body"}}, 2, {1s}, ""},
      {"408 three times", {{408, ""}}, 3, {1s, 2s}, "download failed after 3 attempts: HTTP 408"},
      {"cut body then 200", {R{200, "whole body", true}, {200, "whole body"}}, 2, {1s}, ""},
      {"no answer three times",
       {R{200, "", false, true}},
       3,
       {1s, 2s},
       "download failed after 3 attempts: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives each case a path, and so a reply queue, of its own.
    std::string path = "/" + std::to_string(&c - cases) + ".bin";
    downloads_.Serve(path, c.replies);
    waits_.clear();
    stdfs::create_directories(tmp_ / "dl");
    auto dest = tmp_ / "dl" / "file.bin";
    // Old content at the destination shows whether a failed download leaves the existing file
    // alone.
    std::ofstream(dest) << "old";
    // Between tries the old file is still whole and nothing partial shows.
    std::vector<std::string> seen;
    // Each wait adds the file's content, plus the name of any other file in the folder. After
    // three attempts the list must be exactly {"old", "old"}; a visible partial file would add its
    // name and break the comparison below.
    on_wait_ = [&] {
      seen.push_back(readFile(dest));
      for (const auto& e : stdfs::directory_iterator(tmp_ / "dl")) {
        if (e.path().filename() != "file.bin") seen.push_back(e.path().filename().string());
      }
    };
    // The list of targets grows across all cases, so only the difference belongs to this one.
    size_t before = downloads_.Targets().size();
    auto st = DownloadFile(downloads_.URL() + path, dest.string());
    // A dropped connection may be tried once more by the client itself.
    if (c.replies.front().drop) {
      EXPECT_GE(downloads_.Targets().size() - before, c.requests);
    } else {
      EXPECT_EQ(downloads_.Targets().size() - before, c.requests);
    }
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(seen, std::vector<std::string>(c.waits.size(), "old"));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(readFile(dest), "whole body");
    } else {
      ASSERT_FALSE(st);
      // After the prefix comes the HTTP client's own wording, which is not fixed here.
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(st.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
            << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.error);
      }
      EXPECT_EQ(readFile(dest), "old");
    }
    // Success and failure alike must leave nothing beside the destination.
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(tmp_ / "dl")) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
    // The hook refers to locals of this iteration, so it is dropped before they go out of scope.
    on_wait_ = nullptr;
  }
}

TEST_F(GoToolchain, DigestCheck) {
  auto file = tmp_ / "abc";
  std::ofstream(file) << "abc";
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Ties the sha256Of helper to the known digest of "abc", since other tests build their checksum
  // tables with it.
  EXPECT_EQ(sha256Of(file), digest);
  EXPECT_TRUE(VerifyFileSHA256(file.string(), digest));
  // An expected digest in capitals must match too.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyFileSHA256(file.string(), upper));
  std::string wrong(64, '0');
  auto st = VerifyFileSHA256(file.string(), wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SHA256 mismatch: got " + digest + ", want " + wrong);
  // A file that cannot be read is a failure, not a match.
  EXPECT_FALSE(VerifyFileSHA256((tmp_ / "missing").string(), digest));
}

TEST_F(GoToolchain, InstallsTheSDKAndWritesItsOwnSettings) {
  auto archive = tmp_ / "sdk.tar.gz";
  ASSERT_TRUE(testing::MakeZip(archive, fakeSDK()));
  downloads_.Serve(archivePath(), {{200, readFile(archive)}});
  SetGoArchiveChecksumsForTest(
      std::map<std::string, std::string>{{GoArchiveName(), sha256Of(archive)}});
  isolatePath();

  auto st = RunWith({"go"}, true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(progress_, (std::vector<int>{20, 50, 65}));
  // One request in total: the archive comes from the mirror host and nothing else is fetched.
  EXPECT_EQ(downloads_.Targets(), std::vector<std::string>{archivePath()});
  EXPECT_EQ(FindGoBinary(), runtime() + "/go/bin/go");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // version, then the settings twice (the install, then the mirror step),
  // all into the runtime's own settings file.
  std::string env_line = GoEnvFile() +
                         " env -w GOPROXY=https://modules.example,direct "
                         "GO111MODULE=on GOPATH=" +
                         runtime() + "/gopath\n";
  // Comparing the whole log proves the order and the number of calls. Each line starts with
  // GoEnvFile(), which shows that GOENV was set for the version check as well as for the settings.
  EXPECT_EQ(readFile(runtime() + "/calls.log"), GoEnvFile() + " version\n" + env_line + env_line);
  EXPECT_TRUE(stdfs::is_directory(runtime() + "/gopath"));

  // Present: nothing is asked for, nothing reported.
  progress_.clear();
  // FindGoBinary now finds the installed go, so Run must stop before the download. The request
  // count therefore stays at the 1 from the first install.
  ASSERT_TRUE(GoInitializer().Run());
  EXPECT_EQ(downloads_.Targets().size(), 1u);
  EXPECT_EQ(progress_, std::vector<int>{});
}

TEST_F(GoToolchain, TheDownloadSourceFollowsTheProxySetting) {
  auto archive = tmp_ / "sdk.tar.gz";
  ASSERT_TRUE(testing::MakeZip(archive, fakeSDK()));
  ::setenv("VANTREL_GO_DOWNLOAD_HOST", "https://downloads.example", 1);
  ::setenv("VANTREL_PROXY_URL", (downloads_.URL() + "/prefix").c_str(), 1);
  // The full download URL is appended to the proxy's path. SetUp's mirror host is still set at
  // this point, so this also shows that the proxy setting wins over it and brings back the
  // ordinary download host.
  std::string target = "/prefix/https://downloads.example/dl/" + GoArchiveName();
  EXPECT_EQ(GoDownloadURL(GoArchiveName()), downloads_.URL() + target);
  downloads_.Serve(target, {{200, readFile(archive)}});
  SetGoArchiveChecksumsForTest(
      std::map<std::string, std::string>{{GoArchiveName(), sha256Of(archive)}});
  GoInitializer go;
  auto st = go.Run();
  ASSERT_TRUE(st) << st.error().Message() << " " << ::testing::PrintToString(downloads_.Targets());
  EXPECT_EQ(downloads_.Targets(), std::vector<std::string>{target});
  // The mirror step writes the settings with the proxy set, switch or not.
  stdfs::remove(runtime() + "/calls.log");
  go.ConfigureMirror(false);
  EXPECT_TRUE(stdfs::exists(runtime() + "/calls.log"));
  ::unsetenv("VANTREL_PROXY_URL");
  stdfs::remove(runtime() + "/calls.log");
  go.ConfigureMirror(false);
  EXPECT_FALSE(stdfs::exists(runtime() + "/calls.log"));
}

TEST_F(GoToolchain, ARefusedArchiveUnpacksNothingAndKeepsTheInstalledSDK) {
  struct Case {
    std::string name;
    ZipPlan plan;
    std::string error;
    // These select how the case fails: a digest that differs, a table without the archive's name,
    // or an extraction limit of 1 MiB.
    bool wrong_digest = false, no_entry = false, small_cap = false;
    int status = 200;
  } cases[] = {
      {"wrong digest", fakeSDK(), "download checksum verification failed: SHA256 mismatch: *",
       true},
      {"no table entry", fakeSDK(), "missing SHA256 checksum for " + GoArchiveName(), false, true},
      {"../x", fakeSDK({{"../x", "bad"}}), "解压失败: archive path escapes destination: \"../x\""},
      {"a/../../x", fakeSDK({{"a/../../x", "bad"}}),
       "解压失败: archive path escapes destination: \"a/../../x\""},
      {"/x", fakeSDK({{"/x", "bad"}}), "解压失败: unsafe archive path \"/x\""},
      {"C:/x", fakeSDK({{"C:/x", "bad"}}), "解压失败: unsafe archive path \"C:/x\""},
      {".", fakeSDK({{".", "bad"}}), "解压失败: unsafe archive path \".\""},
      {"symlink", fakeSDK({{"go/bin/gofmt", "/bin/sh", 0777, ZipEntry::kLink}}),
       "解压失败: tar symlink is not allowed: \"go/bin/gofmt\""},
      {"bomb", fakeSDK({{"go/pkg/big", "", 0644, ZipEntry::kFile, 4 << 20}}),
       "解压失败: 解压内容超过上限 (1048576 字节)", false, false, true},
      {"no go folder",
       {.entries = {{"sdk/bin/go", "x", 0755}}},
       "extracted archive is missing the go directory: *"},
      {"404", fakeSDK(), "下载失败: HTTP 404", false, false, false, 404},
  };
  // Built in the order of the cases, so jobs[i] is the archive of cases[i] in the loop below.
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs;
  for (const auto& c : cases)
    jobs.emplace_back(tmp_ / (std::to_string(&c - cases) + ".tar.gz"), c.plan);
  ASSERT_TRUE(testing::MakeZips(jobs));
  isolatePath();
  // An SDK in place from before.
  stdfs::create_directories(runtime() + "/go/bin");
  std::ofstream(runtime() + "/go/bin/go") << "installed";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    size_t before = downloads_.Targets().size();
    downloads_.Serve(archivePath(), {{c.status, readFile(jobs[i].first)}});
    std::map<std::string, std::string> table;
    // Without an entry the table is set but empty, which differs from the std::nullopt that
    // TearDown passes to drop the override.
    if (!c.no_entry)
      table[GoArchiveName()] = c.wrong_digest ? std::string(64, 'a') : sha256Of(jobs[i].first);
    SetGoArchiveChecksumsForTest(table);
    auto small = platform::archive::ToolchainExtractOptions();
    // 1 << 20 is the 1048576 in the expected message; the oversized entry asks for 4 << 20 =
    // 4194304 bytes. The other cases pass std::nullopt and keep the default limits.
    small.max_bytes = 1 << 20;
    SetGoExtractOptionsForTest(c.small_cap ? std::optional(small) : std::nullopt);
    progress_.clear();
    // Install is called directly because Run does nothing when a go is already in place.
    auto st = GoInitializer().Install(runtime());
    ASSERT_FALSE(st);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(st.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // A refused archive is not fetched again. The case without a table entry also makes its one
    // request, so that refusal comes after the download.
    EXPECT_EQ(downloads_.Targets().size() - before, 1u);
    EXPECT_EQ(readFile(runtime() + "/go/bin/go"), "installed");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // An entry "../x" taken literally in a folder just below the runtime folder would land in
    // runtime/x; both likely places are checked.
    EXPECT_FALSE(stdfs::exists(tmp_ / "x"));
    EXPECT_FALSE(stdfs::exists(runtime() + "/x"));
    // 50 is reported once the digest has matched, so unpacking errors stop there, while a failed
    // download, a wrong digest or a missing entry stops at 20.
    EXPECT_EQ(progress_.empty() ? 0 : progress_.back(),
              c.status == 200 && !c.wrong_digest && !c.no_entry ? 50 : 20);
  }
}

TEST_F(GoToolchain, GoplsAndGofmtFoundOrInstalled) {
  ::setenv("VANTREL_GO_TOOLS_MODULE", "example.com/tools", 1);
  isolatePath();
  const stdfs::path bin = GoBinDir();
  struct Case {
    std::string name;
    std::vector<std::string> on_path, in_bin;
    // 75 is reported when gopls has to be installed, 90 when gofmt has to be, and 95 when gofmt
    // was already there.
    std::vector<int> progress;
    std::string error;
    bool ready;
    std::vector<std::string> installs;  // the go installs run, in order
  } cases[] = {
      {"both on the search path", {"gopls", "gofmt"}, {}, {95}, "", true, {}},
      {"gopls in the bin folder, gofmt on the path", {"gofmt"}, {"gopls"}, {95}, "", true, {}},
      {"gopls missing, gofmt in the bin folder",
       {"go"},
       {"gofmt"},
       {75, 95},
       "",
       true,
       {"install example.com/tools/gopls@latest"}},
      {"both missing",
       {"go"},
       {},
       {75, 90},
       "",
       true,
       {"install example.com/tools/gopls@latest", "install example.com/tools/cmd/gofmt@latest"}},
      {"no go", {}, {}, {75}, "未找到 go 命令，无法安装 example.com/tools/gopls@latest", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tools and installed files from the previous case would otherwise be found and change the
    // result.
    stdfs::remove_all(tmp_ / "path");
    stdfs::remove_all(runtime());
    stdfs::create_directories(tmp_ / "path");
    // In the scripted go, $2 is the package, for example "example.com/tools/gopls@latest". Cutting
    // from the "@" and then up to the last "/" leaves "gopls", the file it creates in GOBIN.
    for (const auto& t : c.on_path) {
      // A go that notes its installs and puts the named tool into GOBIN.
      tool(tmp_ / "path", t,
           t == "go" ? "echo \"$*\" >> \"" + (tmp_ / "installs.log").string() +
                           "\"\nn=${2%@*}; touch \"$GOBIN/${n##*/}\"; chmod +x \"$GOBIN/${n##*/}\""
                     : "exit 0");
    }
    // If in_bin is empty the folder does not exist, and the scripted go does not create it, so the
    // initializer has to before it installs.
    for (const auto& t : c.in_bin) tool(bin, t, "exit 0");
    stdfs::remove(tmp_ / "installs.log");
    progress_.clear();
    SetGoplsReady(false);
    auto st = GoplsInitializer().Run();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // A failed gopls install ends the run before gofmt is tried.
      EXPECT_FALSE(stdfs::exists(bin / "gofmt"));
    }
    EXPECT_EQ(progress_, c.progress);
    EXPECT_EQ(IsGoplsReady(), c.ready);
    std::string want;
    for (const auto& i : c.installs) want += i + "\n";
    // A missing log means that no install was run and compares as empty.
    EXPECT_EQ(stdfs::exists(tmp_ / "installs.log") ? readFile(tmp_ / "installs.log") : "", want);
  }
}

// Sets GOROOT and https_proxy itself and unsets them after the loop, since TearDown does not cover
// them.
TEST_F(GoToolchain, ToolEnvAndReadiness) {
  ::setenv("VANTREL_PROXY_URL", "http://proxy.example:3128", 1);
  ::setenv("GOROOT", "/inherited", 1);
  ::setenv("https_proxy", "http://inherited", 1);
  // Counting, rather than just finding, exposes an override that was appended while the inherited
  // entry stayed in the list.
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  // The "=" keeps a longer name that merely starts with the key from being counted.
  auto named = [](const std::vector<std::string>& env, const std::string& key) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(key + "="); });
  };
  const std::string bin = GoBinDir();
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in the bin folder; "" makes only the folder
    bool goroot;
  } cases[] = {
      {"no bin folder", {}, false},
      {"a bin folder of installed tools", {"gopls"}, false},
      {"the SDK's go", {"go"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(runtime());
    for (const auto& f : c.files) tool(bin, f, "exit 0");
    auto env = BuildGoToolEnv("/gobin", "/gopath");
    // GOROOT is replaced only if the bin folder holds a go. A folder with just gopls in it is no
    // SDK, and pointing GOROOT there would break a go found elsewhere.
    EXPECT_EQ(has(env, "GOROOT=" + runtime() + "/go"), c.goroot ? 1 : 0);
    // Ours in place of the inherited one, else the inherited one as it was.
    EXPECT_EQ(named(env, "GOROOT"), 1);
    EXPECT_EQ(has(env, "GOROOT=/inherited"), c.goroot ? 0 : 1);
    for (const std::string& e : std::vector<std::string>{
             "GOBIN=/gobin", "GOPROXY=https://modules.example,direct", "GO111MODULE=on",
             "GOPATH=/gopath", "https_proxy=http://proxy.example:3128",
             "HTTP_PROXY=http://proxy.example:3128", "GOENV=" + GoEnvFile()}) {
      EXPECT_EQ(has(env, e), 1) << e;
    }
    EXPECT_EQ(named(env, "https_proxy"), 1);
  }
  ::unsetenv("GOROOT");
  ::unsetenv("https_proxy");

  SetGoplsReady(false);
  // Nothing sets the flag meanwhile, so the wait has to run out and report false.
  EXPECT_FALSE(WaitForGopls(250ms));
  SetGoplsReady(true);
  auto start = std::chrono::steady_clock::now();
  // With the flag already set the call must return without using up its hour, or the test itself
  // would hang.
  EXPECT_TRUE(WaitForGopls(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
}

}  // namespace
}  // namespace vantrel::bootstrap
