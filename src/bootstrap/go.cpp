#include "bootstrap/go.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/runtime.h"
#include "common/context.h"
#include "common/env.h"
#include "common/text.h"
#include "platform/os/os.h"
#include "platform/process/process.h"

extern char** environ;

namespace vantrel::bootstrap {

namespace {

namespace stdfs = std::filesystem;
namespace archive = platform::archive;

std::string setting(std::string_view key, std::string_view fallback) {
  std::string v = env::Get(key);
  return v.empty() ? std::string(fallback) : v;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::mutex test_mu;
std::optional<std::map<std::string, std::string>> test_checksums;
std::optional<archive::ExtractOptions> test_extract;

// The digests published for the release's archives. No published record of
// the Windows ARM64 archive is at hand: it has no entry and fails closed.
const std::map<std::string, std::string>& publishedChecksums() {
  static const std::map<std::string, std::string> table = {
      {"go1.24.6.linux-amd64.tar.gz",
       "bbca37cc395c974ffa4893ee35819ad23ebb27426df87af92e93a9ec66ef8712"},
      {"go1.24.6.linux-arm64.tar.gz",
       "124ea6033a8bf98aa9fbab53e58d134905262d45a022af3a90b73320f3c3afd5"},
      {"go1.24.6.darwin-amd64.tar.gz",
       "4a8d7a32052f223e71faab424a69430455b27b3fff5f4e651f9d97c3e51a8746"},
      {"go1.24.6.darwin-arm64.tar.gz",
       "4e29202c49573b953be7cc3500e1f8d9e66ddd12faa8cf0939a4951411e09a2a"},
      {"go1.24.6.windows-amd64.zip",
       "4fbc8af2cfca9e5059019b5150a426eb78e1e57718bf08f0e52b1c942a2782bf"},
  };
  return table;
}

struct Captured {
  Status status;
  std::string output;  // standard output and error together, as they came
};

constexpr size_t kMaxCapture = 1 << 20;

Captured runCaptured(std::vector<std::string> argv, std::vector<std::string> env,
                     std::chrono::milliseconds timeout) {
  Captured out;
  std::mutex mu;
  auto sink = [&](std::string_view bytes) {
    std::lock_guard g(mu);
    size_t room = kMaxCapture - std::min(kMaxCapture, out.output.size());
    out.output.append(bytes.substr(0, std::min(room, bytes.size())));
  };
  platform::process::Options opts;
  opts.argv = std::move(argv);
  opts.env = std::move(env);
  opts.stdout_sink = sink;
  opts.stderr_sink = sink;
  auto proc = platform::process::Process::Start(std::move(opts));
  if (!proc) {
    out.status = tl::unexpected(std::move(proc).error());
    return out;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto status = (*proc)->Wait(ctx);
  cancel();
  std::lock_guard g(mu);
  if (!status) {
    out.status = tl::unexpected(std::move(status).error());
  } else if (status->signal != 0) {
    out.status = Fail(fmt::format("signal: {}", status->signal));
  } else if (status->code != 0) {
    out.status = Fail(fmt::format("exit status {}", status->code));
  }
  return out;
}

// Deletes a path with everything below it when the scope ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

bool isThere(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

std::string runtimeDir() { return GetRuntimeDir(); }
std::string goPathDir() { return runtimeDir() + "/gopath"; }
std::string goExe() { return (stdfs::path(GoBinDir()) / ExeName("go")).string(); }

std::shared_mutex ready_mu;
bool gopls_ready = false;

}  // namespace

std::string GoModuleProxyList() { return setting("VANTREL_GOPROXY", "https://goproxy.cn,direct"); }

std::string GoToolsModule() {
  return trimSlash(setting("VANTREL_GO_TOOLS_MODULE", "golang.org/x/tools"));
}

std::string GoArchiveName() {
#ifdef _WIN32
  const char* kind = "zip";
#else
  const char* kind = "tar.gz";
#endif
  return fmt::format("go{}.{}-{}.{}", kGoVersion, platform::os::HostOS(), platform::os::HostArch(),
                     kind);
}

std::string GoDownloadURL(const std::string& archive_name) {
  std::string proxy = env::Get("VANTREL_PROXY_URL");
  if (!proxy.empty()) {
    std::string official =
        trimSlash(setting("VANTREL_GO_DOWNLOAD_HOST", "https://go.dev")) + "/dl/" + archive_name;
    return proxy + "/" + official;
  }
  return trimSlash(setting("VANTREL_GO_MIRROR_HOST", "https://mirrors.aliyun.com")) + "/golang/" +
         archive_name;
}

const std::map<std::string, std::string>& GoArchiveChecksums() {
  std::lock_guard g(test_mu);
  return test_checksums ? *test_checksums : publishedChecksums();
}

void SetGoArchiveChecksumsForTest(std::optional<std::map<std::string, std::string>> table) {
  std::lock_guard g(test_mu);
  test_checksums = std::move(table);
}

void SetGoExtractOptionsForTest(std::optional<archive::ExtractOptions> options) {
  std::lock_guard g(test_mu);
  test_extract = options;
}

std::string GoEnvFile() { return runtimeDir() + "/go.env"; }

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void SetEnvEntry(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  env.push_back(prefix + value);
}

std::vector<std::string> WithGoEnv(std::vector<std::string> env) {
  SetEnvEntry(env, "GOENV", GoEnvFile());
  return env;
}

Status GoInitializer::Run() {
  std::string exe = goExe();
  if (isThere(exe)) {
    console::Info("本地 Go 已存在: {}", exe);
    return {};
  }
  console::Warning("正在准备应用基础组件...");
  return Install(runtimeDir());
}

Status GoInitializer::Install(const std::string& runtime) {
  std::error_code ec;
  stdfs::create_directories(runtime, ec);
  if (ec) return Fail(fmt::format("无法创建运行时目录 {}: {}", runtime, ec.message()));

  const std::string name = GoArchiveName();
  const bool zip = name.ends_with(".zip");
  const std::string url = GoDownloadURL(name);
  console::Info("下载: {}", RedactURL(url));
  ReportProgress(20, "正在下载应用基础组件...");

  const std::string download = runtime + (zip ? "/go-temp.zip" : "/go-temp.tar.gz");
  RemoveOnExit drop_download{download};
  if (auto st = DownloadFile(url, download); !st) return FailWrap("下载失败", st.error());

  std::string digest;
  {
    const auto& table = GoArchiveChecksums();
    auto it = table.find(name);
    if (it == table.end()) return Fail("missing SHA256 checksum for " + name);
    digest = it->second;
  }
  if (auto st = VerifyFileSHA256(download, digest); !st) {
    return FailWrap("download checksum verification failed", st.error());
  }

  ReportProgress(50, "正在安装应用基础组件...");
  console::Info("正在安装应用基础组件...");
  std::string extract_dir = runtime + "/go-extract-XXXXXX";
  if (!::mkdtemp(extract_dir.data())) {
    return Fail(fmt::format("create extraction directory: {}", std::strerror(errno)));
  }
  RemoveOnExit drop_extract{extract_dir};
  archive::ExtractOptions opts = archive::ToolchainExtractOptions();
  {
    std::lock_guard g(test_mu);
    if (test_extract) opts = *test_extract;
  }
  auto unpacked = zip ? archive::ExtractZip(download, extract_dir, opts)
                      : archive::ExtractTarGz(download, extract_dir, opts);
  if (!unpacked) return FailWrap("解压失败", unpacked.error());

  const stdfs::path extracted = stdfs::path(extract_dir) / "go";
  if (!stdfs::is_directory(extracted, ec)) {
    return Fail("extracted archive is missing the go directory: " +
                (ec ? ec.message() : std::string("no such directory")));
  }
  const stdfs::path target = stdfs::path(runtime) / "go";
  stdfs::remove_all(target, ec);
  if (ec) return Fail("remove incomplete Go runtime: " + ec.message());
  stdfs::rename(extracted, target, ec);
  if (ec) return Fail("install Go runtime: " + ec.message());

  auto version = runCaptured({(target / "bin" / ExeName("go")).string(), "version"},
                             WithGoEnv(ProcessEnv()), std::chrono::minutes(1));
  if (!version.status) return FailWrap("验证失败", version.status.error());
  console::Success("应用基础组件安装完成: {}", text::TrimSpace(version.output));
  ReportProgress(65, "应用基础组件安装完成，正在完成配置...");
  ConfigureEnv();
  return {};
}

void GoInitializer::ConfigureEnv() {
  std::error_code ec;
  stdfs::create_directories(goPathDir(), ec);
  std::string proxy = GoModuleProxyList();
  std::string gopath = stdfs::absolute(goPathDir(), ec).string();
  (void)runCaptured(
      {goExe(), "env", "-w", "GOPROXY=" + proxy, "GO111MODULE=on", "GOPATH=" + gopath},
      WithGoEnv(ProcessEnv()), std::chrono::minutes(1));
  console::Success("已配置 Go 环境变量: GOPROXY={}", proxy);
}

void GoInitializer::ConfigureMirror(bool mirror) {
  if (mirror || !env::Get("VANTREL_PROXY_URL").empty()) ConfigureEnv();
}

// gopls and gofmt.

void SetGoplsReady(bool ready) {
  std::unique_lock g(ready_mu);
  gopls_ready = ready;
}

bool IsGoplsReady() {
  std::shared_lock g(ready_mu);
  return gopls_ready;
}

bool WaitForGopls(std::chrono::milliseconds span) {
  if (IsGoplsReady()) return true;
  auto deadline = std::chrono::steady_clock::now() + span;
  while (!IsGoplsReady() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return IsGoplsReady();
}

std::string FindTool(const std::string& name, const std::string& folder) {
  if (auto p = FindOnSearchPath(name); !p.empty()) return p;
  stdfs::path p = stdfs::path(folder) / ExeName(name);
  return isThere(p) ? p.string() : std::string();
}

std::vector<std::string> BuildGoToolEnv(const std::string& gobin, const std::string& gopath) {
  std::vector<std::string> env = ProcessEnv();
  // GOROOT names the SDK under the runtime folder; a go found elsewhere
  // knows its own, and a bin folder holding only installed tools is no SDK.
  if (isThere(stdfs::path(GoBinDir()) / ExeName("go"))) {
    SetEnvEntry(env, "GOROOT", runtimeDir() + "/go");
  }
  SetEnvEntry(env, "GOBIN", gobin);
  SetEnvEntry(env, "GOPROXY", GoModuleProxyList());
  SetEnvEntry(env, "GO111MODULE", "on");
  SetEnvEntry(env, "GOPATH", gopath);
  std::string proxy = env::Get("VANTREL_PROXY_URL");
  if (!proxy.empty()) {
    for (const char* key : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      SetEnvEntry(env, key, proxy);
    }
  }
  return WithGoEnv(std::move(env));
}

Status InstallGoTool(const std::string& module, const std::string& gobin, bool set_ready) {
  std::error_code ec;
  stdfs::create_directories(gobin, ec);
  if (ec) return Fail("创建 GOBIN 目录失败: " + ec.message());
  std::string go = FindGoBinary();
  if (go.empty()) return Fail("未找到 go 命令，无法安装 " + module);
  console::Info("正在安装 {} ...", module);
  stdfs::create_directories(goPathDir(), ec);
  auto run = runCaptured({go, "install", module}, BuildGoToolEnv(gobin, goPathDir()),
                         std::chrono::minutes(5));
  if (!run.status) {
    return tl::unexpected(Error::WrapAs(
        fmt::format("安装 {} 失败: {}\n{}", module, run.status.error().Message(), run.output),
        run.status.error()));
  }
  console::Success("安装完成: {}", module);
  if (set_ready) SetGoplsReady(true);
  return {};
}

Status GoplsInitializer::Run() {
  const std::string bin = GoBinDir();
  const std::string tools = GoToolsModule();
  if (auto gopls = FindTool("gopls", bin); !gopls.empty()) {
    console::Info("代码检查组件已存在: {}", gopls);
    SetGoplsReady(true);
  } else {
    ReportProgress(75, "正在安装代码检查组件...");
    TRY(InstallGoTool(tools + "/gopls@latest", bin, true));
  }
  std::string gofmt = FindTool("gofmt", bin);
  if (!gofmt.empty()) {
    ReportProgress(95, "代码辅助组件已就绪");
    console::Info("代码整理组件已存在: {}", gofmt);
    return {};
  }
  ReportProgress(90, "正在安装代码整理组件...");
  return InstallGoTool(tools + "/cmd/gofmt@latest", bin, false);
}

}  // namespace vantrel::bootstrap
