// The Go tools: "go" runs snippets, module commands and builds with the Go
// toolchain; "gopls" checks and formats one source file. Every handler
// answers with a JSON object (keys sorted) and reports its failures inside
// it; only an approval interrupt of a model path goes back as an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "tools/file/file.h"

namespace vantrel::tools::golang {

namespace agentkit = vantrel::platform::agentkit;
using ToolList = std::vector<agentkit::Ptr<agentkit::Tool>>;

struct GoRunRequest {
  std::string code;
  std::vector<std::string> args;
};
struct GoModRequest {
  std::string command;
  std::vector<std::string> args;
  std::string work_dir;
};
struct GoBuildRequest {
  std::string work_dir;
  std::string output;
  std::string goos;
  std::string goarch;
  std::string summary;
  std::vector<std::string> args;
};
struct GoplsCheckRequest {
  std::string file;
};
struct GoplsDiagnosticsRequest {
  std::string file;
};
struct GofmtRequest {
  std::string file;
};

// Captured output of one child beyond this is dropped and marked.
inline constexpr size_t kMaxCapturedOutput = 16 << 20;
inline constexpr const char* kTruncatedMark = "[output truncated]";

// The environment of every Go child: ours, with GOPATH, GOMODCACHE, GOCACHE
// under <AppDir>/runtime, the module proxy list, GO111MODULE=on, the
// runtime's own go.env and GOTOOLCHAIN=local replacing inherited values.
std::vector<std::string> goEnv();

// The toolbox item of builds of output in a session: the cleaned name of
// output's last element, "-", 16 hex digits of a digest of both.
std::string goBuildToolboxItemID(const std::string& session_id, const std::string& output);
// path with "_v<n>" before its extension ("" stays "").
std::string computeVersionedOutput(const std::string& path, int64_t n);
// SHA-256 (hex) of main.go followed by go.mod of work_dir.
std::string computeSourceHash(const std::string& work_dir);
std::string generateVersionSummary(const std::string& summary, const std::string& duration,
                                   const std::string& os, const std::string& arch);
bool isGoplsWorkspaceLoadError(const std::string& text);
// Whether the package clause of source names main.
bool isMainPackage(const std::string& source);
// Writes the crash-log source files into a main package's folder.
void injectErrorLogBootstrap(const std::string& work_dir);
inline constexpr const char* kErrorLogFile = "zz_vantrel_errorlog_autogen.go";
// Its companion for Go 1.23 and later: the runtime's crash reports go to the
// log file too.
inline constexpr const char* kCrashOutputFile = "zz_vantrel_errorlog_crash_autogen.go";
// Called with each build log line, in log order (tests and benches); the
// run's events are emitted as well.
using BuildLineHook = std::function<void(std::string_view)>;

// The wall time since start, rounded to 100 ms, as tools show durations.
std::string durationText(std::chrono::steady_clock::time_point start);

class GoTools {
 public:
  // Fails with "未找到 go 命令" when no go executable is found. Model paths
  // follow the rules of files when given.
  static Result<GoTools> NewGoTools(std::optional<file::FileTools> files = std::nullopt);
  GoTools(std::string bin_path, std::optional<file::FileTools> files);

  Result<std::string> GoRun(const Context& ctx, const std::string& code,
                            const std::vector<std::string>& args) const;
  Result<std::string> GoMod(const Context& ctx, const std::string& command,
                            const std::vector<std::string>& args,
                            const std::string& work_dir) const;
  Result<std::string> GoBuild(const Context& ctx, const GoBuildRequest& req) const;
  Result<ToolList> GetTools() const;
  const std::string& binPath() const { return binPath_; }

  // How long the gopls pre-check may take (5 s by default).
  void SetCheckDeadline(std::chrono::milliseconds d) { checkDeadline_ = d; }
  void SetBuildLineHook(BuildLineHook hook) { lineHook_ = std::move(hook); }

 private:
  std::string goplsCheck(const Context& ctx, const std::string& work_dir) const;

  std::string binPath_;
  std::shared_ptr<const file::FileTools> files_;
  std::chrono::milliseconds checkDeadline_{5000};
  BuildLineHook lineHook_;
};

class GoplsTools {
 public:
  // Never fails; a missing gopls or gofmt is looked up again when needed.
  static Result<GoplsTools> NewGoplsTools(std::optional<file::FileTools> files = std::nullopt);

  Result<std::string> GoplsCheck(const Context& ctx, const std::string& file) const;
  Result<std::string> GoplsDiagnostics(const Context& ctx, const std::string& file) const;
  Result<std::string> Gofmt(const Context& ctx, const std::string& file) const;
  Result<ToolList> GetTools() const;

  // How long a call waits for gopls to become ready (5 s by default).
  void SetReadyWait(std::chrono::milliseconds wait);

  struct State;

 private:
  explicit GoplsTools(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<std::string> run(const Context& ctx, const std::string& file,
                          const std::string& subcommand, bool list_form) const;
  std::shared_ptr<State> state_;
};

// "gopls 工具未初始化" for no instance.
Result<ToolList> GetGoplsTools(const GoplsTools* tools);

}  // namespace vantrel::tools::golang

namespace vantrel::platform::agentkit {

template <>
struct Params<tools::golang::GoRunRequest> {
  using R = tools::golang::GoRunRequest;
  static constexpr auto fields = std::tuple{
      Member(&R::code, "code", "要运行的 Go 代码（完整 main 包，含 package main 和 func main）"),
      Member(&R::args, "args", "传递给程序的命令行参数", kOmitEmpty),
  };
};
template <>
struct Params<tools::golang::GoModRequest> {
  using R = tools::golang::GoModRequest;
  static constexpr auto fields = std::tuple{
      Member(&R::command, "command", "go mod 子命令(init/tidy/download/verify/vendor/why/edit/graph)"),
      Member(&R::args, "args", "额外参数", kOmitEmpty),
      Member(&R::work_dir, "work_dir", "模块工作目录", kOmitEmpty),
  };
};
template <>
struct Params<tools::golang::GoBuildRequest> {
  using R = tools::golang::GoBuildRequest;
  static constexpr auto fields = std::tuple{
      Member(&R::work_dir, "work_dir", "项目工作目录", kOmitEmpty),
      Member(&R::output, "output", "输出二进制文件路径", kOmitEmpty),
      Member(&R::goos, "goos", "目标操作系统(linux/darwin/windows)", kOmitEmpty),
      Member(&R::goarch, "goarch", "目标架构(amd64/arm64)", kOmitEmpty),
      Member(&R::summary, "summary", "重建已有工具时填写本次中文变更摘要；首次构建可留空", kOmitEmpty),
      Member(&R::args, "args", "额外构建参数", kOmitEmpty),
  };
};
template <>
struct Params<tools::golang::GoplsCheckRequest> {
  using R = tools::golang::GoplsCheckRequest;
  static constexpr auto fields = std::tuple{Member(&R::file, "file", "要检查的 Go 源文件路径")};
};
template <>
struct Params<tools::golang::GoplsDiagnosticsRequest> {
  using R = tools::golang::GoplsDiagnosticsRequest;
  static constexpr auto fields = std::tuple{Member(&R::file, "file", "要诊断的 Go 源文件路径")};
};
template <>
struct Params<tools::golang::GofmtRequest> {
  using R = tools::golang::GofmtRequest;
  static constexpr auto fields = std::tuple{Member(&R::file, "file", "要格式化的 Go 源文件路径")};
};

}  // namespace vantrel::platform::agentkit
