/*
 * Finds go, gopls and gofmt and reports for each whether it can be used, where it is and which
 * version it is. CheckRuntime runs three probes one after another; each asks a finder for a path,
 * starts the program through runProbe and turns the outcome into a RuntimeItem. The finders look
 * in the runtime's own bin folder and on PATH, in an order that depends on the tool. The only
 * state kept between calls is the probe timeout, which is atomic so that it can be changed while a
 * probe runs.
 */
#include "bootstrap/runtime.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/appdir.h"
#include "common/context.h"
#include "common/env.h"
#include "common/text.h"
#include "platform/process/process.h"

namespace vantrel::bootstrap {

namespace {

namespace stdfs = std::filesystem;

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
constexpr char kPathListSep = ';';
#else
constexpr const char* kExeSuffix = "";
constexpr char kPathListSep = ':';
#endif

std::atomic<int64_t> probe_timeout_ms{10'000};
// What a probe keeps of a tool's output.
constexpr size_t kMaxProbeOutput = 64 * 1024;

// Directories can carry the execute bit too, hence the check for a regular file. Errors count as
// not executable.
bool isExecutable(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string onSearchPath(const std::string& name) {
  std::string path = env::Get("PATH");
  for (const auto& dir : text::Split(path, std::string(1, kPathListSep))) {
    // By Unix convention an empty PATH entry means the current directory: "/bin::/usr/bin"
    // searches "." second.
    stdfs::path candidate = stdfs::path(dir.empty() ? "." : dir) / (name + kExeSuffix);
    if (isExecutable(candidate)) return candidate.string();
  }
  return {};
}

std::string inBinDir(const std::string& name) {
  stdfs::path p = stdfs::path(GoBinDir()) / (name + kExeSuffix);
  std::error_code ec;
  return stdfs::exists(p, ec) ? p.string() : std::string();
}

struct Probe {
  Status status;
  std::string output;  // standard output and error, as they came
};

// An untouched status means success. Failure to start, a failed or timed-out wait, a signal and a
// non-zero exit each become an error, while the output collected so far is kept.
Probe runProbe(const std::string& program, const std::string& arg) {
  Probe out;
  std::mutex mu;
  auto sink = [&](std::string_view bytes) {
    std::lock_guard g(mu);
    // The inner min keeps the unsigned subtraction from wrapping. With 65000 bytes stored there is
    // room for 536, so a chunk of 1000 is cut to 536 and later ones are dropped.
    size_t room = kMaxProbeOutput - std::min(kMaxProbeOutput, out.output.size());
    out.output.append(bytes.substr(0, std::min(room, bytes.size())));
  };
  platform::process::Options opts;
  opts.argv = {program, arg};
  opts.stdout_sink = sink;
  opts.stderr_sink = sink;
  auto proc = platform::process::Process::Start(std::move(opts));
  if (!proc) {
    out.status = tl::unexpected(std::move(proc).error());
    return out;
  }
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(probe_timeout_ms.load()));
  auto status = (*proc)->Wait(ctx);
  cancel();
  if (!status) {
    out.status = tl::unexpected(std::move(status).error());
  } else if (status->signal != 0) {
    out.status = Fail(fmt::format("signal: {}", status->signal));
  } else if (status->code != 0) {
    out.status = Fail(fmt::format("exit status {}", status->code));
  }
  std::lock_guard g(mu);
  return out;
}

RuntimeItem probeGoBinary() {
  RuntimeItem item{"go"};
  item.Path = FindGoBinary();
  if (item.Path.empty()) {
    item.Detail = "应用基础组件尚未准备好，请点击重新初始化";
    return item;
  }
  Probe p = runProbe(item.Path, "version");
  if (!p.status) {
    item.Detail = "应用基础组件检查失败: " + p.status.error().Message();
    return item;
  }
  item.Ready = true;
  item.Version = CleanVersion(p.output);
  return item;
}

RuntimeItem probeGopls() {
  RuntimeItem item{"gopls"};
  item.Path = GetGoplsPath();
  if (item.Path.empty()) {
    item.Detail = "未找到代码分析器，构建智能体的代码检查能力将受限";
    return item;
  }
  Probe p = runProbe(item.Path, "version");
  // Some builds answer "version" with a non-zero status; it is still there.
  item.Ready = true;
  item.Version = CleanVersion(p.output);
  // A failed call only adds a note here, unlike for go and gofmt, where it leaves Ready false.
  if (!p.status) item.Detail = "代码分析器已存在，version 命令返回非 0（可忽略）";
  return item;
}

RuntimeItem probeGofmt() {
  RuntimeItem item{"gofmt"};
  item.Path = GetGofmtPath();
  if (item.Path.empty()) {
    item.Detail = "未找到代码格式化器，代码格式化能力将受限";
    return item;
  }
  // gofmt has no version command, so asking for its usage text just proves that it runs, and
  // Version stays empty.
  Probe p = runProbe(item.Path, "-h");
  if (!p.status) {
    item.Detail = "代码格式化器已找到但无法执行: " + p.status.error().Message();
    return item;
  }
  item.Ready = true;
  return item;
}

}  // namespace

void to_json(ojson& j, const RuntimeItem& item) {
  j = ojson{{"name", item.Name},
            {"ready", item.Ready},
            {"path", item.Path},
            {"version", item.Version},
            {"detail", item.Detail}};
}

// Callers may index the result: a braced list is evaluated left to right, so go is first and gofmt
// last.
std::vector<RuntimeItem> CheckRuntime() { return {probeGoBinary(), probeGopls(), probeGofmt()}; }

std::string GetRuntimeDir() { return AppDir() + "/runtime"; }

std::string GoBinDir() { return (stdfs::path(AppDir()) / "runtime" / "go" / "bin").string(); }

std::string FindGoBinary() {
  // The runtime's own copy wins over one installed on the system.
  if (auto p = inBinDir("go"); !p.empty()) return p;
  return onSearchPath("go");
}

std::string GetGoplsPath() {
  if (auto p = inBinDir("gopls"); !p.empty()) return p;
  return onSearchPath("gopls");
}

std::string GetGofmtPath() {
  // The reverse of the other two: a gofmt on PATH is preferred to the one in the bin folder.
  if (auto p = onSearchPath("gofmt"); !p.empty()) return p;
  return inBinDir("gofmt");
}

std::string CleanVersion(std::string_view s) {
  s = text::TrimSpace(s);
  // "go version go1.24.6 linux/amd64" becomes "go1.24.6 linux/amd64" here and "1.24.6 linux/amd64"
  // below. The long prefixes must go first, or "gopls version v0.1.0" would lose only its "go".
  for (std::string_view prefix : {"go version ", "gopls version ", "gofmt version "}) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  if (s.starts_with("go")) s.remove_prefix(2);
  return std::string(text::TrimSpace(s));
}

std::string FindOnSearchPath(const std::string& name) { return onSearchPath(name); }

std::string ExeName(const std::string& name) { return name + kExeSuffix; }

// Each probe reads the value when it begins to wait, so a probe already waiting keeps its old
// limit.
void SetProbeTimeout(std::chrono::milliseconds timeout) { probe_timeout_ms = timeout.count(); }

}  // namespace vantrel::bootstrap
