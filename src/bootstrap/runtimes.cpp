/*
 * Installs or updates bun and uv and writes their package mirror settings. Both Run methods go
 * through runInstaller, which looks the tool up, installs it when absent, and otherwise compares
 * its reported version with the pinned one before and after an upgrade. The bun path downloads an
 * npm tarball and checks it against a SHA-512 table here, while the uv path hands its URL, release
 * path and checksum list name to the shared release installer. ConfigureMirror is a separate step
 * that creates or merges a TOML file in the runtime folder and prints failures rather than
 * returning them. The one piece of mutable shared state is the test integrity table, guarded by a
 * mutex.
 */
#include "bootstrap/runtimes.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "bootstrap/cli_tools.h"
#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "common/env.h"
#include "common/text.h"
#include "platform/archive/zip_extract.h"
#include "platform/process/process.h"

namespace vantrel::bootstrap {

namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;

// Opens every settings file written here. Parsing drops comments, so a merge writes the mark again
// without piling up copies.
constexpr const char* kGeneratedMark = "# 由 vantrel init 自动生成";
constexpr const char* kNpmMirror = "https://registry.npmmirror.com";
// Doubles as the "already configured" marker: ConfigureMirror skips a file whose text contains
// this host anywhere, even in a comment.
constexpr const char* kNpmMirrorHost = "registry.npmmirror.com";
constexpr const char* kPythonInstallMirror =
    "https://gh-proxy.com/https://github.com/astral-sh/python-build-standalone/releases/download";
constexpr const char* kPyPIMirror = "https://mirrors.aliyun.com/pypi/simple/";
constexpr const char* kPyPIMirrorHost = "mirrors.aliyun.com";
// uv's releases list every asset's digest in this file.
constexpr const char* kUVChecksumFile = "sha256.sum";

// What npm publishes as each package's dist.integrity.
const std::map<std::string, std::string>& builtInIntegrity() {
  // Keys join the package name and the pinned version, so raising kBunVersion needs a new entry
  // here; without one, install stops before it downloads anything.
  static const std::map<std::string, std::string> table = {
      {"@oven/bun-linux-x64-baseline@1.4.4",
       "sha512-FBU6T21NT+i+rESbi0Z8A8G5xN51c+WZ0v6pIjI6szSzOlqVNv64nf7FPnwNIyxKD1M7Wg5cEobLC/"
       "QbzCeLtA=="},
  };
  return table;
}

std::mutex integrity_mu;
// nullopt selects the built-in table. An empty map is something else: a table that knows no
// package, so every install is refused.
std::optional<std::map<std::string, std::string>> test_integrity;

// Returns a copy, because a reference into the test table could be left dangling once the lock is
// released and the table replaced.
std::optional<std::string> integrityOf(const std::string& key) {
  std::lock_guard g(integrity_mu);
  const auto& table = test_integrity ? *test_integrity : builtInIntegrity();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The comparison is on the whole text, prefix included, so the expected value must be one single
// sha512 entry in padded base64.
Status verifySHA512Integrity(const std::string& path, const std::string& integrity) {
  if (!integrity.starts_with("sha512-")) return Fail("unsupported integrity: " + integrity);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    if (md) EVP_MD_CTX_free(md);
    return Fail("sha512: init failed");
  }
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and sets the fail bit, yet its bytes still count; hence
  // gcount() decides what is hashed, not the stream state.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  // A 64-byte digest needs 4 * ((64 + 2) / 3) = 88 characters, plus one for the terminating NUL
  // that EVP_EncodeBlock writes. It returns 88 without the NUL, and the resize cuts that off so
  // the string comparison can match.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  const std::string got = "sha512-" + b64;
  if (got != integrity)
    return Fail(fmt::format("SHA512 mismatch: got {}, want {}", got, integrity));
  return {};
}

// The tool as the script tools find it: our bin folder, then the search path.
std::string findTool(const std::string& name) {
  if (std::string p = RuntimeBinFile(name); !p.empty()) return p;
  return LookPath(name);
}

// Gives "" when the tool cannot be run, exits with an error or outlasts 30 seconds. VersionLess
// ranks "" below the pin, so a broken tool is installed anew.
std::string versionOf(const std::string& bin) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto out = process::Run(ctx, {.argv = {bin, "--version"}});
  cancel();
  if (!out || !out->status.Success()) return "";
  return std::string(text::TrimSpace(out->stdout_text + out->stderr_text));
}

bool mirrorWanted(bool mirror) { return mirror || !env::Get("VANTREL_PROXY_URL").empty(); }

Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whole or not at all: a sibling temporary renamed over the file.
Status writeAtomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail("create " + tmp);
    out << content;
    // Flushing first brings a buffered write error, such as a full disk, to light before the
    // rename replaces the good file.
    out.flush();
    if (!out) return Fail("write " + tmp);
  }
  std::error_code ec;
  stdfs::permissions(tmp, stdfs::perms(0644), ec);
  stdfs::rename(tmp, path, ec);
  if (ec) {
    stdfs::remove(tmp, ec);
    return Fail(fmt::format("rename {}: {}", path, ec.message()));
  }
  return {};
}

// A settings file: the generated text when absent; an existing file keeps
// its other settings, with ours set into it. apply sets ours on a table.
Status writeSettings(const std::string& path, const std::string& fresh,
                     const std::function<void(toml::table&)>& apply) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return writeAtomic(path, fresh);
  // A file that cannot be read or parsed is left as it was: both returns come before anything is
  // written.
  auto text = readText(path);
  if (!text) return tl::unexpected(text.error());
  toml::table doc;
  try {
    doc = toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("parse {}: {}", path, e.description()));
  }
  apply(doc);
  std::ostringstream out;
  // The table is written out afresh, so values survive but the comments and layout of the old file
  // do not.
  out << kGeneratedMark << "\n" << doc << "\n";
  return writeAtomic(path, out.str());
}

// Run of both installers: absent -> install, present -> version, upgrade
// to the pin when older, version again.
Status runInstaller(const std::string& name, const std::function<Status()>& install,
                    const std::function<Status(const std::string&)>& upgrade) {
  std::string bin = findTool(name);
  if (bin.empty()) {
    console::Warning("未检测到 {}，正在安装...", name);
    return install();
  }
  std::string before = versionOf(bin);
  console::Info("当前版本: {}，正在检查更新...", before);
  if (auto st = upgrade(before); !st) return FailWrap("upgrade failed", st.error());
  // Looked up again, since the path can change: an old copy on the search path stays where it is,
  // while the upgrade puts the pin in our bin folder, which is searched first.
  std::string after = versionOf(findTool(name));
  if (after == before) {
    console::Info("已是最新版本: {}", after);
  } else {
    console::Info("已升级: {} → {}", before, after);
  }
  return {};
}

}  // namespace

// Trailing slashes go because BunPackageURL adds its own. A value made only of slashes ends up
// empty and so falls back to the default.
std::string NpmRegistry() {
  std::string v = env::Get("VANTREL_NPM_REGISTRY");
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? "https://registry.npmjs.org" : v;
}

std::string BunPackageName() {
#if defined(__linux__) && (defined(__x86_64__) || defined(_M_X64))
  // The baseline build runs on every x86-64 processor.
  return "@oven/bun-linux-x64-baseline";
#elif defined(__linux__) && defined(__aarch64__)
  return "@oven/bun-linux-aarch64";
#else
  return "";
#endif
}

std::string BunPackageURL() {
  const std::string pkg = BunPackageName();
  // The tarball name leaves out the scope: "@oven/bun-linux-x64-baseline" gives
  // "bun-linux-x64-baseline". For an empty name find returns npos, npos + 1 wraps to 0, and the
  // result is "" rather than an exception.
  const std::string base = pkg.substr(pkg.find('/') + 1);
  return fmt::format("{}/{}/-/{}-{}.tgz", NpmRegistry(), pkg, base, kBunVersion);
}

std::string UVAssetName() {
#if defined(__aarch64__)
  return "uv-aarch64-unknown-linux-gnu.tar.gz";
#else
  return "uv-x86_64-unknown-linux-gnu.tar.gz";
#endif
}

// Carries no host, so the same path can be joined to the proxied asset URL and also passed by
// itself to the release installer.
std::string UVReleasePath() {
  return fmt::format("/astral-sh/uv/releases/download/{}", kUVVersion);
}

std::string UVAssetURL() {
  // The proxy takes the full target URL as its path: <proxy>/<code
  // host>/astral-sh/uv/releases/download/0.9.5/<asset>.
  return DownloadProxy() + "/" + CodeHost() + UVReleasePath() + "/" + UVAssetName();
}

void SetBunIntegrityForTest(std::optional<std::map<std::string, std::string>> table) {
  std::lock_guard g(integrity_mu);
  test_integrity = std::move(table);
}

// The digit has to come first in the word: "v1.2" yields "", which VersionLess then treats as
// older than the pin.
std::string VersionWord(const std::string& text) {
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (!w.empty() && w[0] >= '0' && w[0] <= '9') return w;
  }
  return "";
}

// Parts compare as numbers, so 1.10.0 is above 1.4.4. Reading stops at the first other text:
// "1.4.4-canary" becomes 1, 4, 4 and equals 1.4.4.
bool VersionLess(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::istringstream in(v);
    for (std::string p; std::getline(in, p, '.');) {
      size_t digits = 0;
      while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
      if (digits == 0) break;
      out.push_back(std::stol(p.substr(0, digits)));
      if (digits < p.size()) break;
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  // Pads the shorter list with zeros: 1.4 against 1.4.4 compares as 1, 4, 0 with 1, 4, 4. x must
  // grow first, as y then takes its size from x.
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x < y;
}

std::string BunConfigPath() { return GetRuntimeDir() + "/bunfig.toml"; }
std::string UVConfigPath() { return GetRuntimeDir() + "/uv.toml"; }

// ---- bun ----

Status BunInitializer::Run() {
  return runInstaller(
      "bun", [this] { return install(); },
      [this](const std::string& current) { return upgrade(current); });
}

Status BunInitializer::install() {
  const std::string pkg = BunPackageName();
  const std::string key = pkg + "@" + kBunVersion;
  // Looked up before any folder is made or byte fetched, so an unsupported host or an unlisted
  // version leaves no trace.
  auto integrity = pkg.empty() ? std::nullopt : integrityOf(key);
  if (!integrity)
    return FailWrap("install command failed", Error("no published integrity for " + key));
  const std::string target = RuntimeBinPath("bun");
  std::error_code ec;
  stdfs::create_directories(stdfs::path(target).parent_path(), ec);
  if (ec) return FailWrap("install command failed", Error(ec.message()));
  const std::string temp = target + "-temp.tgz";
  // Removes the archive on every way out, including a failed or partial download, so only the
  // executable stays in the bin folder.
  struct Drop {
    std::string path;
    ~Drop() {
      std::error_code e;
      stdfs::remove(path, e);
    }
  } drop{temp};
  const std::string url = BunPackageURL();
  console::Info("下载地址: {}", RedactURL(url));
  if (auto st = DownloadFile(url, temp); !st) return FailWrap("install command failed", st.error());
  // Must stay ahead of the extraction: nothing from the archive reaches the target until its
  // digest has matched.
  if (auto st = verifySHA512Integrity(temp, *integrity); !st) {
    return FailWrap("install command failed",
                    Error::Wrap("download checksum verification failed", st.error()));
  }
  if (auto st = platform::archive::ExtractExecutable(temp, platform::archive::Kind::kTarGz,
                                                     ExeName("bun"), target);
      !st) {
    return FailWrap("install command failed", st.error());
  }
  console::Success("bun 已安装至: {}", target);
  return {};
}

// An equal or newer version returns success without touching the network.
Status BunInitializer::upgrade(const std::string& current) {
  // Only the pin moves a tool; an older one is replaced by it.
  if (!VersionLess(VersionWord(current), kBunVersion)) return {};
  return install();
}

void BunInitializer::ConfigureMirror(bool mirror) {
  if (!mirrorWanted(mirror)) return;
  const std::string path = BunConfigPath();
  if (auto text = readText(path); text && text->find(kNpmMirrorHost) != std::string::npos) {
    console::Info("bun 镜像源已配置，跳过");
    return;
  }
  std::error_code ec;
  stdfs::create_directories(GetRuntimeDir(), ec);
  const std::string fresh =
      fmt::format("{}\n[install]\nregistry = \"{}\"\n", kGeneratedMark, kNpmMirror);
  auto st = writeSettings(path, fresh, [](toml::table& doc) {
    // An "install" key that holds something other than a table is replaced, which keeps as_table()
    // below from returning null.
    if (!doc["install"].is_table()) doc.insert_or_assign("install", toml::table{});
    doc["install"].as_table()->insert_or_assign("registry", kNpmMirror);
  });
  if (!st) {
    console::Failure("写入 bun 配置失败: {}", st.error().Message());
    return;
  }
  console::Success("已配置 bun 镜像源: {}", path);
}

// ---- uv ----

Status UVInitializer::Run() {
  return runInstaller(
      "uv", [this] { return install(); },
      [this](const std::string& current) { return upgrade(current); });
}

Status UVInitializer::install() {
  const std::string target = RuntimeBinPath("uv");
  console::Info("下载地址: {}", RedactURL(UVAssetURL()));
  if (auto st = InstallReleaseExecutable("uv", UVAssetURL(), UVReleasePath(), UVAssetName(),
                                         kUVChecksumFile, target);
      !st) {
    return FailWrap("install command failed", st.error());
  }
  return {};
}

Status UVInitializer::upgrade(const std::string& current) {
  if (!VersionLess(VersionWord(current), kUVVersion)) return {};
  return install();
}

void UVInitializer::ConfigureMirror(bool mirror) {
  if (!mirrorWanted(mirror)) return;
  const std::string path = UVConfigPath();
  if (auto text = readText(path); text && text->find(kPyPIMirrorHost) != std::string::npos) {
    console::Info("uv 镜像源已配置，跳过");
    return;
  }
  std::error_code ec;
  stdfs::create_directories(GetRuntimeDir(), ec);
  if (ec) {
    console::Failure("创建 uv 配置目录失败: {}", ec.message());
    return;
  }
  const std::string fresh =
      fmt::format("{}\npython-install-mirror = \"{}\"\n\n[[index]]\nurl = \"{}\"\ndefault = true\n",
                  kGeneratedMark, kPythonInstallMirror, kPyPIMirror);
  auto st = writeSettings(path, fresh, [](toml::table& doc) {
    doc.insert_or_assign("python-install-mirror", kPythonInstallMirror);
    toml::table index;
    index.insert("url", kPyPIMirror);
    index.insert("default", true);
    toml::array list;
    // Null when "index" is absent or no array; the list then holds our entry alone.
    if (auto* old = doc["index"].as_array()) {
      for (auto& e : *old) {
        // Ours is the default one; the others stay as extra indexes.
        if (auto* t = e.as_table()) {
          toml::table copy = *t;
          copy.erase("default");
          list.push_back(std::move(copy));
        }
      }
    }
    // Ours goes in front and is the one entry marked default. The old array is replaced only after
    // the loop has copied what it needs from it.
    list.insert(list.begin(), std::move(index));
    doc.insert_or_assign("index", std::move(list));
  });
  if (!st) {
    console::Failure("写入 uv 配置失败: {}", st.error().Message());
    return;
  }
  console::Success("已配置 uv 镜像源: {}", path);
}

}  // namespace vantrel::bootstrap
