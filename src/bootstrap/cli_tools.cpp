#include "bootstrap/cli_tools.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "common/context.h"
#include "common/env.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/archive/zip_extract.h"
#include "platform/http/client.h"
#include "platform/os/os.h"

namespace vantrel::bootstrap {

namespace {

namespace stdfs = std::filesystem;
namespace archive = platform::archive;

std::string cliSetting(std::string_view key, std::string_view fallback) {
  std::string v = env::Get(key);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(fallback) : v;
}

std::string codeHostAPI() { return cliSetting("VANTREL_CODE_HOST_API", "https://api.github.com"); }
std::string autocliOwner() { return cliSetting("VANTREL_AUTOCLI_OWNER", "autocli-project"); }

#ifdef _WIN32
constexpr const char* kAssetKind = "zip";
#else
constexpr const char* kAssetKind = "tar.gz";
#endif

std::string targetTriple() {
#if defined(_WIN32)
  return platform::os::HostArch() == std::string("arm64") ? "aarch64-pc-windows-msvc"
                                                          : "x86_64-pc-windows-msvc";
#elif defined(__APPLE__)
  return platform::os::HostArch() == std::string("arm64") ? "aarch64-apple-darwin"
                                                          : "x86_64-apple-darwin";
#else
  return platform::os::HostArch() == std::string("arm64") ? "aarch64-unknown-linux-gnu"
                                                          : "x86_64-unknown-linux-gnu";
#endif
}

std::mutex cli_test_mu;
std::optional<std::map<std::string, std::string>> cli_test_checksums;

std::optional<std::string> builtInDigest(const std::string& asset) {
  std::lock_guard g(cli_test_mu);
  if (!cli_test_checksums) return std::nullopt;  // none shipped
  auto it = cli_test_checksums->find(asset);
  if (it == cli_test_checksums->end()) return std::nullopt;
  return it->second;
}

const platform::http::Client& cliClient() {
  static const platform::http::Client client(
      platform::http::ClientOptions{.timeout = kDownloadTimeout});
  return client;
}

bool loopbackURL(const std::string& url) {
  for (std::string_view p : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(p) &&
        (url.size() == p.size() || url[p.size()] == ':' || url[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

struct ToolSpec {
  const char* exe;    // the executable's name in the archive and the bin folder
  const char* label;  // how the console names it
};

// Download, digest check and one-executable extraction into target; the
// archive is deleted whatever happens.
Status installRelease(const ToolSpec& tool, const std::string& url, const std::string& release_path,
                      const std::string& asset, const std::string& target,
                      const std::string& checksum_file = kReleaseChecksumFile) {
  std::error_code ec;
  stdfs::path dir = stdfs::path(target).parent_path();
  stdfs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  const bool zip = asset.ends_with(".zip");
  std::string temp =
      (dir / (std::string(tool.exe) + (zip ? "-temp.zip" : "-temp.tar.gz"))).string();
  struct Drop {
    std::string path;
    ~Drop() {
      std::error_code e;
      stdfs::remove(path, e);
    }
  } drop{temp};
  if (auto st = DownloadFile(url, temp); !st) return FailWrap("下载失败", st.error());
  auto digest = ReleaseDigest(release_path, asset, checksum_file);
  if (!digest) return FailWrap("download checksum verification failed", digest.error());
  if (auto st = VerifyFileSHA256(temp, *digest); !st) {
    return FailWrap("download checksum verification failed", st.error());
  }
  console::Info("正在解压二进制文件...");
  auto st = archive::ExtractExecutable(temp, zip ? archive::Kind::kZip : archive::Kind::kTarGz,
                                       ExeName(tool.exe), target);
  if (!st) {
    if (st.error().Message().starts_with("archive has no ")) {
      return Fail(fmt::format("解压失败: 在{}中未找到 {} 二进制文件", zip ? "压缩包" : " tar.gz ",
                              tool.label));
    }
    return FailWrap("解压失败", st.error());
  }
  console::Success("{} 已安装至: {}", tool.label, target);
  return {};
}

bool isFile(const std::string& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

std::string CodeHost() { return cliSetting("VANTREL_CODE_HOST", "https://github.com"); }

std::string DownloadProxy() { return cliSetting("VANTREL_DOWNLOAD_PROXY", "https://gh-proxy.com"); }

Result<std::string> ReleaseDigest(const std::string& release_path, const std::string& asset,
                                  const std::string& checksum_file) {
  if (auto d = builtInDigest(asset)) return *d;
  std::string url = CodeHost() + release_path + "/" + checksum_file;
  if (!url.starts_with("https://") && !loopbackURL(url)) {
    return Fail("checksum file must be fetched over https: " + url);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadTimeout);
  auto reply = cliClient().Do(ctx, platform::http::Request{.url = url});
  cancel();
  if (!reply) return FailWrap("fetch " + checksum_file, reply.error());
  if (reply->status_code != 200) {
    return Fail(fmt::format("fetch {}: HTTP {}", checksum_file, reply->status_code));
  }
  for (const auto& line : text::Split(reply->body, "\n")) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() != 2) continue;
    std::string name = fields[1];
    if (name.starts_with("*")) name.erase(0, 1);  // binary-mode mark
    if (name == asset && fields[0].size() == 64) return fields[0];
  }
  return Fail(fmt::format("missing SHA256 checksum for {}", asset));
}

Status InstallReleaseExecutable(const std::string& exe, const std::string& url,
                                const std::string& release_path, const std::string& asset,
                                const std::string& checksum_file, const std::string& target) {
  return installRelease({exe.c_str(), exe.c_str()}, url, release_path, asset, target,
                        checksum_file);
}

std::string LarkAssetName(const std::string& tag) {
  std::string version = tag.starts_with("v") ? tag.substr(1) : tag;
  return fmt::format("lark-cli-{}-{}-{}.{}", version, platform::os::HostOS(),
                     platform::os::HostArch(), kAssetKind);
}

std::string AutocliAssetName() { return fmt::format("autocli-{}.{}", targetTriple(), kAssetKind); }

namespace {
std::string larkReleasePath(const std::string& tag) {
  return "/larksuite/cli/releases/download/" + tag;
}
std::string autocliReleasePath() {
  return "/" + autocliOwner() + "/AutoCLI/releases/download/" + kAutocliTag;
}
}  // namespace

std::string LarkAssetURL(const std::string& tag) {
  return DownloadProxy() + "/" + CodeHost() + larkReleasePath(tag) + "/" + LarkAssetName(tag);
}

std::string AutocliAssetURL() {
  return DownloadProxy() + "/" + CodeHost() + autocliReleasePath() + "/" + AutocliAssetName();
}

void SetToolChecksumsForTest(std::optional<std::map<std::string, std::string>> table) {
  std::lock_guard g(cli_test_mu);
  cli_test_checksums = std::move(table);
}

Result<std::string> GetLatestLarkVersion() {
  std::string url = DownloadProxy() + "/" + codeHostAPI() + "/repos/larksuite/cli/releases/latest";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadTimeout);
  auto reply = cliClient().Do(ctx, platform::http::Request{.url = url});
  cancel();
  if (!reply) return tl::unexpected(std::move(reply).error());
  if (reply->status_code != 200) return Fail("github api returned status: " + reply->status);
  auto doc = ParseJSON(reply->body);
  if (!doc) return tl::unexpected(std::move(doc).error());
  std::string tag;
  if (doc->is_object() && doc->contains("tag_name") && (*doc)["tag_name"].is_string()) {
    tag = (*doc)["tag_name"].get<std::string>();
  }
  if (tag.empty()) return Fail("no tag_name found in release response");
  return tag;
}

Status LarkInitializer::Run() {
  std::string target = RuntimeBinPath("lark-cli");
  if (isFile(target)) {
    console::Info("lark-cli 已存在: {}", target);
    return {};
  }
  console::Warning("未检测到 lark-cli，正在下载二进制文件...");
  return Install(target);
}

Status LarkInitializer::Install(const std::string& target) {
  std::string tag = kLarkFallbackTag;
  if (auto latest = GetLatestLarkVersion(); !latest) {
    console::Warning("GitHub API 获取最新版本失败 ({})，使用内置 fallback 版本 {}",
                     latest.error().Message(), kLarkFallbackTag);
  } else if (!builtInDigest(LarkAssetName(*latest))) {
    // A release nobody has vouched for yet: the pinned one instead.
    console::Warning("最新版本 {} 未在校验列表中，使用内置版本 {}", *latest, kLarkFallbackTag);
  } else {
    tag = *latest;
  }
  std::string url = LarkAssetURL(tag);
  console::Info("最新版本: {}", tag);
  console::Info("下载地址: {}", RedactURL(url));
  return installRelease({"lark-cli", "lark-cli"}, url, larkReleasePath(tag), LarkAssetName(tag),
                        target);
}

Status NotionInitializer::Run() {
  std::string target = RuntimeBinPath("ntn");
  if (isFile(target)) {
    console::Info("ntn 已存在: {}", target);
    return {};
  }
  console::Warning("未检测到 ntn，正在下载...");
  return Fail(
      fmt::format("ntn does not support {} {}", platform::os::HostOS(), platform::os::HostArch()));
}

Status AutocliInitializer::Run() {
  std::string target = RuntimeBinPath("autocli");
  if (isFile(target)) {
    console::Info("autocli 已存在: {}", target);
    return {};
  }
  console::Warning("未检测到 autocli，正在下载二进制文件...");
  return Install(target);
}

Status AutocliInitializer::Install(const std::string& target) {
  std::string url = AutocliAssetURL();
  console::Info("下载地址: {}", RedactURL(url));
  return installRelease({"autocli", "autocli"}, url, autocliReleasePath(), AutocliAssetName(),
                        target);
}

}  // namespace vantrel::bootstrap
