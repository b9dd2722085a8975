// The bun and uv installers against hosts on loopback: the real bun package
// from the npm test peers, packed as the registry serves it, and the fake uv
// in a release archive.
#include "bootstrap/runtimes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bootstrap/cli_tools.h"
#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "common/appdir.h"
#include "platform/process/process.h"
#include "testing/fake_uv.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"

namespace vantrel::bootstrap {
// Named: the unity build puts the other tests of this folder beside it.
namespace runtimes_test {

namespace stdfs = std::filesystem;
using testing::ZipEntry;
using testing::ZipPlan;

// A missing file reads as "", so a comparison with expected text fails instead of the helper
// throwing.
std::string fileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns stdout untrimmed, hence the "\n" in the expected version texts. A program that cannot
// start or exits with an error gives "".
std::string run(const std::vector<std::string>& argv) {
  auto out = platform::process::Run(Context::Background(), {.argv = argv});
  return out && out->status.Success() ? out->stdout_text : "";
}

// A host answering fixed paths with files or texts (404 elsewhere).
class FixedHost {
 public:
  // Only the request target picks the reply. On a hit the body is copied under the lock and sent
  // after it is released, so a slow transfer does not hold up Put or Clear.
  FixedHost()
      : server_([this](const testing::RawRequest& req, testing::RawConn& conn) {
          std::string body;
          {
            std::lock_guard g(mu_);
            auto it = replies_.find(req.target);
            if (it == replies_.end())
              return conn.Write(testing::LoopbackHTTPServer::Reply(404, ""));
            body = it->second;
          }
          return conn.Write(testing::LoopbackHTTPServer::Reply(200, body));
        }) {}
  // The path must equal the request target to the letter; a second Put on it replaces the first
  // reply.
  void Put(const std::string& path, std::string body) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(body);
  }
  void Clear() {
    std::lock_guard g(mu_);
    replies_.clear();
  }
  std::string URL() const { return server_.URL(); }

 private:
  // The server is declared last, so it is built after the mutex and the map and destroyed before
  // them; its handler uses both.
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  testing::LoopbackHTTPServer server_;
};

// Gives each test its own app folder and three hosts in place of the download proxy, the code host
// and the npm registry. The settings reach the installers through environment variables, which
// belong to the whole process, so TearDown has to undo them.
class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTREL_APP_DIR", (tmp_ / "app").c_str(), 1);
    ResetAppDirForTest();
    ::setenv("VANTREL_DOWNLOAD_PROXY", proxy_.URL().c_str(), 1);
    ::setenv("VANTREL_CODE_HOST", code_.URL().c_str(), 1);
    ::setenv("VANTREL_NPM_REGISTRY", npm_.URL().c_str(), 1);
    ::unsetenv("VANTREL_PROXY_URL");
    // Nothing of the user's: a home nobody may write, a search path
    // without bun or uv.
    stdfs::create_directories(tmp_ / "home");
    ::chmod((tmp_ / "home").c_str(), 0555);
    // Read before the variables are overwritten below; TearDown puts these values back.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // Swaps the downloader's sleeper for one that returns at once, so failing downloads do not
    // slow the tests.
    SetDownloadSleeperForTest([](std::chrono::milliseconds) {});
  }
  // Runs even after a fatal assertion in the test body, so the hooks and tables set there do not
  // leak into the next test.
  void TearDown() override {
    SetDownloadSleeperForTest(nullptr);
    SetToolChecksumsForTest(std::nullopt);
    SetBunIntegrityForTest(std::nullopt);
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* k : {"VANTREL_APP_DIR", "VANTREL_DOWNLOAD_PROXY", "VANTREL_CODE_HOST",
                          "VANTREL_NPM_REGISTRY", "VANTREL_PROXY_URL"}) {
      ::unsetenv(k);
    }
    ResetAppDirForTest();
    // The read-only mode does not stop root, so the folder's contents are checked as well.
    EXPECT_TRUE(stdfs::is_empty(tmp_ / "home"));
  }
  // Runs fn with the console's lines captured.
  template <class Fn>
  std::string lines(Fn fn) {
    // Calls must not be nested, since GoogleTest allows one stdout capture at a time. An ASSERT
    // inside fn leaves only fn, so the capture still ends and the console goes quiet again.
    console::SetQuiet(false);
    ::testing::internal::CaptureStdout();
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    console::SetQuiet(true);
    return out;
  }
  stdfs::path bin(const std::string& name) const { return tmp_ / "app" / "runtime" / "bin" / name; }

  testing::TempDir tmp_{"runtimes"};
  FixedHost proxy_, code_, npm_;
  std::string old_home_, old_path_;
};

TEST_F(RuntimesTest, BunFromItsPackageAgainstThePublishedIntegrity) {
  // The helper gives the path of the executable; two parent steps, past its folder, lead to the
  // package folder that gets packed.
  const std::string bun = testing::NpmBun();
  if (bun.empty()) GTEST_SKIP() << "npm ci --prefix src/testing/npm has not run";
  // The package as the registry serves it: its folder as "package/".
  const stdfs::path pkgDir = stdfs::path(bun).parent_path().parent_path();
  const stdfs::path tgz = tmp_ / "bun.tgz";
  // The tar transform renames the leading folder to "package", the layout npm tarballs have, while
  // the files keep their places beneath it.
  ASSERT_TRUE(
      platform::process::Run(
          Context::Background(),
          {.argv = {"/bin/sh", "-c",
                    "tar -C '" + pkgDir.parent_path().string() + "' -c --transform 's,^" +
                        pkgDir.filename().string() + ",package,' '" + pkgDir.filename().string() +
                        "' | gzip -1 > '" + tgz.string() + "'"}})
          ->status.Success());
  // Worked out with the openssl tool rather than the code under test. The -w0 keeps base64 from
  // wrapping or ending the line, as one stray newline would break the exact comparison.
  const std::string integrity =
      "sha512-" +
      run({"/bin/sh", "-c", "openssl dgst -sha512 -binary '" + tgz.string() + "' | base64 -w0"});
  EXPECT_EQ(BunPackageURL(),
            npm_.URL() + "/@oven/bun-linux-x64-baseline/-/bun-linux-x64-baseline-1.4.4.tgz");
  npm_.Put("/@oven/bun-linux-x64-baseline/-/bun-linux-x64-baseline-1.4.4.tgz", fileText(tgz));
  const std::string key = "@oven/bun-linux-x64-baseline@1.4.4";

  // The failing cases come first because they expect an empty bin folder; the last one installs
  // bun for the check after the loop. The wrong digest has 86 letters plus "==", the 88 characters
  // of a real SHA-512 text, so it fails on content and not on length.
  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> table;
    std::string error;  // "" for an install
  } cases[] = {
      {"no entry", std::map<std::string, std::string>{}, "no published integrity for " + key},
      {"wrong digest",
       std::map<std::string, std::string>{{key, "sha512-" + std::string(86, 'A') + "=="}},
       "SHA512 mismatch"},
      {"published", std::map<std::string, std::string>{{key, integrity}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBunIntegrityForTest(c.table);
    BunInitializer init;
    Status st;
    std::string out = lines([&] { st = init.Run(); });
    EXPECT_NE(out.find("未检测到 bun，正在安装..."), std::string::npos) << out;
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with("install command failed: "))
          << st.error().Message();
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      EXPECT_FALSE(stdfs::exists(bin("bun")));
      // Both outcomes occur: without a table entry install stops before it makes the folder, while
      // a wrong digest leaves the folder behind with the archive removed from it.
      EXPECT_TRUE(!stdfs::exists(bin("bun").parent_path()) ||
                  stdfs::is_empty(bin("bun").parent_path()));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(run({bin("bun").string(), "--version"}), "1.4.4\n");
  }
  // Current: nothing fetched, the same version.
  npm_.Clear();
  std::string again = lines([] { ASSERT_TRUE(BunInitializer().Run()); });
  EXPECT_NE(again.find("当前版本: 1.4.4，正在检查更新..."), std::string::npos) << again;
  EXPECT_NE(again.find("已是最新版本: 1.4.4"), std::string::npos) << again;
}

TEST_F(RuntimesTest, UVFromItsReleaseAgainstTheChecksumList) {
  const std::string script = fileText(testing::InstallFakeUV(tmp_ / "fake"));
  // Every archive starts with the release's own folder entry; the callers add just the entry that
  // matters to them.
  auto release = [&](std::vector<ZipEntry> extra) {
    ZipPlan p{.entries = {{"uv-x86_64-unknown-linux-gnu/", "", 0755, ZipEntry::kDir}}};
    for (auto& e : extra) p.entries.push_back(std::move(e));
    return p;
  };
  // The link archive has the right entry name but makes it a symbolic link to another program; the
  // escape archive holds a regular file whose path climbs out of the folder.
  const std::vector<std::pair<stdfs::path, ZipPlan>> jobs = {
      {tmp_ / "good.tar.gz", release({{"uv-x86_64-unknown-linux-gnu/uv", script, 0755}})},
      {tmp_ / "link.tar.gz",
       release({{"uv-x86_64-unknown-linux-gnu/uv", "/usr/bin/python3", 0777, ZipEntry::kLink}})},
      {tmp_ / "escape.tar.gz", release({{"../uv", script, 0755}})},
  };
  ASSERT_TRUE(testing::MakeZips(jobs));
  // sha256sum prints 64 hex digits and then the file name; the cut keeps the digits.
  auto digest = [&](const stdfs::path& p) {
    return run({"/usr/bin/sha256sum", p.string()}).substr(0, 64);
  };
  const std::string asset = UVAssetName();
  const std::string path = UVReleasePath() + "/" + asset;
  const std::string sums = UVReleasePath() + "/sha256.sum";

  // The first list names only another asset. The second has a well-formed digest, 64 times "a",
  // that does not match. The third repeats that list but adds a table entry with the true digest,
  // so it can install only if the table is asked first.
  struct Case {
    std::string name, archive;
    std::string list;  // the release's checksum list; "" for none
    std::optional<std::map<std::string, std::string>> table;
    std::string error;
  } cases[] = {
      {"no digest anywhere", "good", "0000  other.tar.gz\n", std::nullopt,
       "missing SHA256 checksum for " + asset},
      {"list disagrees", "good", std::string(64, 'a') + " *" + asset + "\n", std::nullopt,
       "SHA256 mismatch"},
      {"table wins over the list", "good", std::string(64, 'a') + " *" + asset + "\n",
       std::map<std::string, std::string>{{asset, digest(tmp_ / "good.tar.gz")}}, ""},
  };
  auto serve = [&](const std::string& archive, const std::string& list) {
    proxy_.Clear();
    code_.Clear();
    // The proxy sees the whole code host URL as its path, the form UVAssetURL builds, so the key
    // is "/" plus that URL.
    proxy_.Put("/" + code_.URL() + path, fileText(tmp_ / (archive + ".tar.gz")));
    // The list only from the code host, never from the proxy.
    if (!list.empty()) code_.Put(sums, list);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.archive, c.list);
    SetToolChecksumsForTest(c.table);
    Status st;
    std::string out = lines([&] { st = UVInitializer().Run(); });
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      EXPECT_FALSE(stdfs::exists(bin("uv")));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(run({bin("uv").string(), "--version"}), "uv 0.9.5 (test double)\n");
    // Without this the tool would count as present later on, and the checks below that no uv
    // exists would fail.
    stdfs::remove(bin("uv"));
  }
  // Links and entries that leave their folder install nothing, whatever
  // the list says.
  SetToolChecksumsForTest(std::nullopt);
  for (const char* bad : {"link", "escape"}) {
    SCOPED_TRACE(bad);
    // The list carries the archive's true digest, so the checksum passes and the refusal has to
    // come from the extraction.
    serve(bad, digest(tmp_ / (std::string(bad) + ".tar.gz")) + "  " + asset + "\n");
    Status st;
    lines([&] { st = UVInitializer().Run(); });
    ASSERT_FALSE(st);
    EXPECT_FALSE(stdfs::exists(bin("uv")));
  }

  // Older in the bin folder: replaced by the pin.
  serve("good", digest(tmp_ / "good.tar.gz") + "  " + asset + "\n");
  stdfs::create_directories(bin("uv").parent_path());
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the installer runs it for its version.
  std::ofstream(bin("uv")) << "#!/bin/sh\necho 'uv 0.8.0'\n";
  stdfs::permissions(bin("uv"), stdfs::perms(0755));
  std::string out = lines([] { ASSERT_TRUE(UVInitializer().Run()); });
  EXPECT_NE(out.find("已升级: uv 0.8.0 → uv 0.9.5 (test double)"), std::string::npos) << out;
  // With the archive gone a second download would fail, so this run passes only if 0.9.5 is seen
  // as equal to the pin.
  proxy_.Clear();
  out = lines([] { ASSERT_TRUE(UVInitializer().Run()); });
  EXPECT_NE(out.find("已是最新版本: uv 0.9.5 (test double)"), std::string::npos) << out;
}

TEST_F(RuntimesTest, MirrorFilesOnlyInTheRuntimeFolder) {
  const stdfs::path runtime = tmp_ / "app" / "runtime";
  // Neither the switch nor the proxy setting: nothing written.
  BunInitializer().ConfigureMirror(false);
  UVInitializer().ConfigureMirror(false);
  EXPECT_FALSE(stdfs::exists(runtime / "bunfig.toml"));
  EXPECT_FALSE(stdfs::exists(runtime / "uv.toml"));

  // The switch writes one, the proxy setting the other.
  std::string out = lines([] { BunInitializer().ConfigureMirror(true); });
  ::setenv("VANTREL_PROXY_URL", "http://127.0.0.1:9", 1);
  // The variable is set after bun's call and uv gets false, so each file is owed to one trigger
  // alone. The address is never contacted here; it matters only that the value is not empty.
  out += lines([] { UVInitializer().ConfigureMirror(false); });
  // A new file is the literal generated text, so it can be compared byte for byte, double quotes
  // included.
  EXPECT_EQ(
      fileText(runtime / "bunfig.toml"),
      "# 由 vantrel init 自动生成\n[install]\nregistry = \"https://registry.npmmirror.com\"\n");
  EXPECT_EQ(fileText(runtime / "uv.toml"),
            "# 由 vantrel init 自动生成\n"
            "python-install-mirror = \"https://gh-proxy.com/https://github.com/astral-sh/"
            "python-build-standalone/releases/download\"\n\n[[index]]\n"
            "url = \"https://mirrors.aliyun.com/pypi/simple/\"\ndefault = true\n");
  EXPECT_NE(out.find("已配置 bun 镜像源: " + (runtime / "bunfig.toml").string()), std::string::npos)
      << out;
  // Naming the marker host: untouched.
  out = lines([] {
    // Both files now contain their mirror host, which is enough to skip them though the switch is
    // on.
    BunInitializer().ConfigureMirror(true);
    UVInitializer().ConfigureMirror(true);
  });
  EXPECT_NE(out.find("bun 镜像源已配置，跳过"), std::string::npos) << out;
  EXPECT_NE(out.find("uv 镜像源已配置，跳过"), std::string::npos) << out;

  // A file of other settings keeps them, as valid TOML with ours set.
  std::ofstream(runtime / "bunfig.toml")
      << "telemetry = false\n[install]\nregistry = \"https://x.example\"\nexact = true\n";
  // Neither replacement file names a mirror host, so both are parsed and merged instead of
  // skipped.
  std::ofstream(runtime / "uv.toml")
      << "native-tls = true\n[[index]]\nurl = \"https://corp.example/simple\"\ndefault = true\n";
  BunInitializer().ConfigureMirror(true);
  UVInitializer().ConfigureMirror(true);
  const std::string bunfig = fileText(runtime / "bunfig.toml");
  const std::string uvToml = fileText(runtime / "uv.toml");
  // Searches for pieces, since a merged file is laid out by the TOML library: the registry now
  // stands in single quotes, unlike in a new file.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {bunfig, "telemetry = false"},
           {bunfig, "exact = true"},
           {bunfig, "registry = 'https://registry.npmmirror.com'"},
           {uvToml, "native-tls = true"},
           {uvToml, "https://corp.example/simple"},
           {uvToml, "https://mirrors.aliyun.com/pypi/simple/"}}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The registry key was overwritten in place, while "exact" beside it in the same table survived.
  EXPECT_EQ(bunfig.find("x.example"), std::string::npos) << bunfig;
  // The corporate index is no longer the default.
  EXPECT_LT(uvToml.find("mirrors.aliyun.com"), uvToml.find("corp.example")) << uvToml;
}

TEST(RuntimeVersionTest, WordsAndOrder) {
  // The date also starts with a digit but comes later, and the first such word wins.
  EXPECT_EQ(VersionWord("uv 0.9.5 (abc 2025-01-01)"), "0.9.5");
  EXPECT_EQ(VersionWord("1.4.4\n"), "1.4.4");
  EXPECT_EQ(VersionWord("none"), "");
  // The rows cover a plain older version, equality, numeric order (10 above 4), a missing part
  // read as 0, no version at all, and a suffix that is ignored, which makes the canary equal and
  // so not less.
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {{"0.8.0", "0.9.5", true},   {"0.9.5", "0.9.5", false},
               {"1.10.0", "1.4.4", false}, {"1.4", "1.4.4", true},
               {"", "1.4.4", true},        {"1.4.4-canary", "1.4.4", false}};
  for (const auto& c : cases) EXPECT_EQ(VersionLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

}  // namespace runtimes_test
}  // namespace vantrel::bootstrap
