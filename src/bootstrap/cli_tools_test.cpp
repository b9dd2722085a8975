#include "bootstrap/cli_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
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

std::string fileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string digestOf(const stdfs::path& p) {
  auto out =
      platform::process::Run(Context::Background(), {.argv = {"/usr/bin/sha256sum", p.string()}});
  return out && out->status.Success() ? out->stdout_text.substr(0, 64) : "";
}

// A host answering fixed paths (404 elsewhere) and noting what was asked.
class FixedHost {
 public:
  FixedHost()
      : server_([this](const testing::RawRequest& req, testing::RawConn& conn) {
          std::lock_guard g(mu_);
          asked_.push_back(req.target);
          auto it = replies_.find(req.target);
          if (it == replies_.end()) return conn.Write(testing::LoopbackHTTPServer::Reply(404, ""));
          return conn.Write(
              testing::LoopbackHTTPServer::Reply(it->second.first, it->second.second));
        }) {}
  void Put(const std::string& path, int status, std::string body) {
    std::lock_guard g(mu_);
    replies_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  void Clear() {
    std::lock_guard g(mu_);
    replies_.clear();
    asked_.clear();
  }
  std::string URL() const { return server_.URL(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> asked_;
  testing::LoopbackHTTPServer server_;
};

class CliTools : public ::testing::Test {
 protected:
  void SetUp() override {
    console::SetQuiet(true);
    ::setenv("VANTREL_APP_DIR", (tmp_ / "app").c_str(), 1);
    ResetAppDirForTest();
    ::setenv("VANTREL_DOWNLOAD_PROXY", proxy_.URL().c_str(), 1);
    ::setenv("VANTREL_CODE_HOST", code_.URL().c_str(), 1);
    ::setenv("VANTREL_CODE_HOST_API", "https://api.example", 1);
    ::setenv("VANTREL_AUTOCLI_OWNER", "someone", 1);
    SetDownloadSleeperForTest([](std::chrono::milliseconds) {});
  }
  void TearDown() override {
    SetDownloadSleeperForTest(nullptr);
    SetToolChecksumsForTest(std::nullopt);
    for (const char* k : {"VANTREL_APP_DIR", "VANTREL_DOWNLOAD_PROXY", "VANTREL_CODE_HOST",
                          "VANTREL_CODE_HOST_API", "VANTREL_AUTOCLI_OWNER"}) {
      ::unsetenv(k);
    }
    ResetAppDirForTest();
  }
  // What the proxy is asked for a URL on the code host.
  std::string viaProxy(const std::string& path) const { return "/" + code_.URL() + path; }
  std::vector<std::string> binFolder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(tmp_ / "app/runtime/bin", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_{"clitools"};
  FixedHost proxy_, code_;
};

TEST_F(CliTools, LarkTakesAVouchedReleaseAndRefusesAnUnverifiedOne) {
  const std::string latest_api = "/https://api.example/repos/larksuite/cli/releases/latest";
  // Each release keeps its executable in a folder named after it.
  auto release = [](const std::string& version, const std::string& body) {
    return ZipPlan{
        .entries = {{"README.md", "read me"}, {"lark-cli-" + version + "/lark-cli", body, 0755}}};
  };
  std::vector<std::pair<stdfs::path, ZipPlan>> jobs = {
      {tmp_ / "pinned.tar.gz", release("1.0.55", "#!/bin/sh\necho pinned\n")},
      {tmp_ / "bare.tar.gz", release("2.0.0", "#!/bin/sh\necho bare\n")},
      {tmp_ / "empty.tar.gz", {.entries = {{"README.md", "no executable"}}}},
  };
  ASSERT_TRUE(testing::MakeZips(jobs));
  const std::string pinned_asset = LarkAssetName("v1.0.55");
  EXPECT_EQ(pinned_asset, "lark-cli-1.0.55-linux-amd64.tar.gz");
  const std::string pinned_path = "/larksuite/cli/releases/download/v1.0.55/" + pinned_asset;
  const std::string pinned_sums = "/larksuite/cli/releases/download/v1.0.55/checksums.txt";
  const std::string bare_asset = LarkAssetName("2.0.0");
  const std::string bare_path = "/larksuite/cli/releases/download/2.0.0/" + bare_asset;

  struct Case {
    std::string name;
    int latest_status;
    std::string latest_body;
    std::string archive;  // served as the fetched asset
    std::string sums;     // the pinned release's checksum file; "-" for none
    bool vouch_bare;      // a built-in entry for the 2.0.0 asset
    std::string fetched;  // the asset path asked of the proxy
    std::string error;    // "" for success
    std::string says;     // what the installed tool prints
  } cases[] = {
      {"latest refused: the pinned release", 403, "", "pinned", "ok", false, pinned_path, "",
       "pinned"},
      {"latest without a v, vouched for", 200, R"({"tag_name":"2.0.0"})", "bare", "-", true,
       bare_path, "", "bare"},
      {"latest not vouched for: the pinned release", 200, R"({"tag_name":"2.0.0"})", "pinned", "ok",
       false, pinned_path, "", "pinned"},
      {"empty tag", 200, R"({"tag_name":""})", "pinned", "ok", false, pinned_path, "", "pinned"},
      {"asset missing from the checksum file", 403, "", "pinned", "other", false, pinned_path,
       "download checksum verification failed: missing SHA256 checksum for " + pinned_asset, ""},
      {"no checksum file", 403, "", "pinned", "-", false, pinned_path,
       "download checksum verification failed: fetch checksums.txt: HTTP 404", ""},
      {"a digest that disagrees", 403, "", "pinned", "wrong", false, pinned_path,
       "download checksum verification failed: SHA256 mismatch: *", ""},
      {"no executable inside", 403, "", "empty", "ok", false, pinned_path,
       "解压失败: 在 tar.gz 中未找到 lark-cli 二进制文件", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.Clear();
    code_.Clear();
    stdfs::remove_all(tmp_ / "app/runtime/bin");
    auto archive = tmp_ / (c.archive + ".tar.gz");
    std::string body = fileText(archive);
    proxy_.Put(latest_api, c.latest_status, c.latest_body);
    proxy_.Put(viaProxy(c.fetched), 200, body);
    if (c.sums == "ok") code_.Put(pinned_sums, 200, digestOf(archive) + "  " + pinned_asset + "\n");
    if (c.sums == "other") code_.Put(pinned_sums, 200, digestOf(archive) + "  other.tar.gz\n");
    if (c.sums == "wrong") code_.Put(pinned_sums, 200, std::string(64, 'f') + " *" + pinned_asset);
    std::map<std::string, std::string> table;
    if (c.vouch_bare) table[bare_asset] = digestOf(archive);
    SetToolChecksumsForTest(table);

    auto st = LarkInitializer().Run();
    auto asked = proxy_.Asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], viaProxy(c.fetched));
    // The digests come from the code host itself, never from the proxy.
    EXPECT_EQ(code_.Asked(),
              c.vouch_bare ? std::vector<std::string>{} : std::vector<std::string>{pinned_sums});
    auto target = tmp_ / "app/runtime/bin/lark-cli";
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(binFolder(), std::vector<std::string>{"lark-cli"});
      EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms(0755));
      auto out = platform::process::Run(Context::Background(), {.argv = {target.string()}});
      ASSERT_TRUE(out);
      EXPECT_EQ(out->stdout_text, c.says + "\n");
    } else {
      ASSERT_FALSE(st);
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(st.error().Message().starts_with(c.error.substr(0, c.error.size() - 1)))
            << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.error);
      }
      EXPECT_EQ(binFolder(), std::vector<std::string>{});  // nothing installed, nothing left
    }
  }

  // Present: no request at all.
  proxy_.Clear();
  code_.Clear();
  std::ofstream(tmp_ / "app/runtime/bin/lark-cli") << "#!/bin/sh\n";
  EXPECT_TRUE(LarkInitializer().Run());
  EXPECT_TRUE(proxy_.Asked().empty());
}

TEST_F(CliTools, AutocliFromItsFixedReleaseAndNtnOnlyLookedFor) {
  ASSERT_TRUE(testing::MakeZip(
      tmp_ / "autocli.tar.gz",
      {.entries = {{"autocli-x86_64-unknown-linux-gnu/autocli", "#!/bin/sh\necho auto\n", 0755}}}));
  const std::string asset = AutocliAssetName();
  EXPECT_EQ(asset, "autocli-x86_64-unknown-linux-gnu.tar.gz");
  const std::string release = "/someone/AutoCLI/releases/download/v0.3.8/";
  struct Case {
    std::string name;
    bool built_in, sums;
    std::string error;
  } cases[] = {
      {"no digest anywhere", false, false,
       "download checksum verification failed: fetch checksums.txt: HTTP 404"},
      {"the release's checksum file", false, true, ""},
      {"a built-in entry", true, false, ""},
  };
  std::string digest = digestOf(tmp_ / "autocli.tar.gz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.Clear();
    code_.Clear();
    stdfs::remove_all(tmp_ / "app/runtime/bin");
    proxy_.Put(viaProxy(release + asset), 200, fileText(tmp_ / "autocli.tar.gz"));
    if (c.sums) code_.Put(release + "checksums.txt", 200, digest + "  " + asset + "\n");
    SetToolChecksumsForTest(c.built_in ? std::map<std::string, std::string>{{asset, digest}}
                                       : std::map<std::string, std::string>{});
    auto st = AutocliInitializer().Run();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(binFolder(), std::vector<std::string>{"autocli"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(binFolder(), std::vector<std::string>{});
    }
  }

  auto missing = NotionInitializer().Run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ntn does not support linux amd64");
  std::ofstream(tmp_ / "app/runtime/bin/ntn") << "#!/bin/sh\n";
  EXPECT_TRUE(NotionInitializer().Run());
}

}  // namespace
}  // namespace vantrel::bootstrap
