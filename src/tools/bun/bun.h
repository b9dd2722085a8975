// The "bun" tool group: one JavaScript project in the runtime folder, kept
// with the bun program, and script runs in the workspace. Also the command
// runner and the script run that the Python tools share.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "tools/file/file.h"

namespace vantrel::tools::bun {

namespace agentkit = vantrel::platform::agentkit;
using ToolList = std::vector<agentkit::Ptr<agentkit::Tool>>;

// Captured output beyond this is dropped and the text ends with this mark.
inline constexpr size_t kMaxOutput = 16u << 20;
inline constexpr const char* kTruncatedMark = "\n[output truncated]";

// A program run to its end with standard output and standard error in one
// text, as written.
struct ProgramRun {
  std::string output;
  int exit_code = 0;  // -1 when ended by a signal
  bool timed_out = false;
  std::chrono::nanoseconds elapsed{0};
  // Why the run ended otherwise than by the program's own exit or the
  // time-out (the caller's context ended); empty otherwise.
  std::string failure;
};

// Runs argv in dir with this program's environment plus extra_env. Ending
// ctx, or passing timeout (when above zero), ends the program's whole
// process group; a time-out is a run with exit code 1 and timed_out, an
// ended ctx a run with failure set. Fails when the program cannot start.
Result<ProgramRun> RunProgram(const Context& ctx, const std::string& dir,
                              const std::vector<std::string>& argv,
                              std::chrono::nanoseconds timeout = {},
                              const std::vector<std::string>& extra_env = {});

// The tools' command runner: the output, or "命令执行失败: <cause>, 输出:
// <output>" for a run that did not end with code 0.
Result<std::string> ExecuteCommand(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& extra_env = {});

// A script run's time-out from the request's seconds: fallback for 0 or
// less, at most limit.
std::chrono::seconds ScriptTimeout(long long seconds, long long fallback, long long limit);

// A temporary script in dir, "script_<random>.<ext>", created exclusively and
// removed when this ends.
class TempScript {
 public:
  static Result<TempScript> Create(const std::string& dir, const std::string& ext);
  Status Write(const std::string& content);
  TempScript(TempScript&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempScript& operator=(TempScript&&) = delete;
  TempScript(const TempScript&) = delete;
  ~TempScript();
  const std::string& Path() const { return path_; }

 private:
  explicit TempScript(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct InitEnvRequest {
  bool force = false;
};
struct InstallPackageRequest {
  std::vector<std::string> packages;
  bool dev = false;
  bool global = false;
};
struct RemovePackageRequest {
  std::vector<std::string> packages;
  bool global = false;
};
struct ListPackageRequest {
  bool global = false;
};
struct CleanEnvRequest {
  bool keep_package_json = false;
};
struct RunScriptRequest {
  std::string script_path;
  std::string script_content;
  std::vector<std::string> args;
  long long timeout = 0;
};
struct GetEnvInfoRequest {};

struct InitEnvResponse {
  bool success = false;
  std::string message;
  std::string package_json;
  std::string error_message;
};
struct InstallPackageResponse {
  bool success = false;
  std::string message;
  std::vector<std::string> installed;
  std::string error_message;
};
struct RemovePackageResponse {
  bool success = false;
  std::string message;
  std::vector<std::string> removed;
  std::string error_message;
};
struct PackageInfo {
  std::string name;
  std::string version;
};
struct ListPackageResponse {
  bool success = false;
  std::vector<PackageInfo> packages;
  std::string message;
  std::string error_message;
};
struct CleanEnvResponse {
  bool success = false;
  std::string message;
  std::string error_message;
};
struct RunScriptResponse {
  bool success = false;
  std::string output;
  int exit_code = 0;
  std::string duration;
  std::string error_message;
};
struct GetEnvInfoResponse {
  bool success = false;
  bool initialized = false;
  std::string work_dir;
  std::string package_json;
  std::string bun_version;
  int package_count = 0;
  bool has_node_modules = false;
  std::string error_message;
};

class BunTools {
 public:
  Result<InitEnvResponse> InitEnv(const Context& ctx, const InitEnvRequest& req) const;
  Result<InstallPackageResponse> InstallPackage(const Context& ctx,
                                                const InstallPackageRequest& req) const;
  Result<RemovePackageResponse> RemovePackage(const Context& ctx,
                                              const RemovePackageRequest& req) const;
  Result<ListPackageResponse> ListPackage(const Context& ctx, const ListPackageRequest& req) const;
  Result<CleanEnvResponse> CleanEnv(const Context& ctx, const CleanEnvRequest& req) const;
  Result<RunScriptResponse> RunScript(const Context& ctx, const RunScriptRequest& req) const;
  Result<GetEnvInfoResponse> GetEnvInfo(const Context& ctx, const GetEnvInfoRequest& req) const;

  Result<ToolList> GetTools() const;

  const std::string& envDir() const { return envDir_; }
  const std::string& workDir() const { return workDir_; }
  const std::string& bunPath() const { return bunPath_; }

 private:
  friend Result<BunTools> NewBunToolsWith(const std::string&, const std::string&, std::string);
  BunTools(std::string env_dir, std::string work_dir, std::string bun_path, file::FileTools files)
      : envDir_(std::move(env_dir)),
        workDir_(std::move(work_dir)),
        bunPath_(std::move(bun_path)),
        files_(std::move(files)) {}
  Result<std::string> bun(const Context& ctx, const std::vector<std::string>& args) const;

  std::string envDir_;
  std::string workDir_;
  std::string bunPath_;
  file::FileTools files_;  // the workspace's path rules for script paths
};

// Makes both folders absolute and creates them; bun is runtime/bin/bun of the
// application, else the one on PATH.
Result<BunTools> NewBunTools(const std::string& env_dir, const std::string& work_dir);
// The same with the program given ("" when there is none).
Result<BunTools> NewBunToolsWith(const std::string& env_dir, const std::string& work_dir,
                                 std::string bun_path);

// Makes dir absolute and creates it with its parents; the tools' own texts.
Result<std::string> PrepareDir(const std::string& dir);

}  // namespace vantrel::tools::bun

namespace vantrel::platform::agentkit {

#define VANTREL_BUN_PARAMS(T, ...)                          \
  template <>                                               \
  struct Params<tools::bun::T> {                            \
    using R = tools::bun::T;                                \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

VANTREL_BUN_PARAMS(InitEnvRequest,
                   Member(&R::force, "force", "是否强制重新创建环境(删除已有package.json)",
                          kOmitEmpty));
VANTREL_BUN_PARAMS(InstallPackageRequest, Member(&R::packages, "packages", "要安装的包列表"),
                   Member(&R::dev, "dev", "是否作为开发依赖安装", kOmitEmpty),
                   Member(&R::global, "global", "是否全局安装", kOmitEmpty));
VANTREL_BUN_PARAMS(RemovePackageRequest, Member(&R::packages, "packages", "要移除的包列表"),
                   Member(&R::global, "global", "是否从全局移除", kOmitEmpty));
VANTREL_BUN_PARAMS(ListPackageRequest, Member(&R::global, "global", "是否列出全局包", kOmitEmpty));
VANTREL_BUN_PARAMS(CleanEnvRequest, Member(&R::keep_package_json, "keep_package_json",
                                           "是否保留package.json(仅清理node_modules)", kOmitEmpty));
VANTREL_BUN_PARAMS(RunScriptRequest,
                   Member(&R::script_path, "script_path", "脚本文件路径", kOmitEmpty),
                   Member(&R::script_content, "script_content", "脚本内容", kOmitEmpty),
                   Member(&R::args, "args", "传递给脚本的参数", kOmitEmpty),
                   Member(&R::timeout, "timeout", "超时时间(秒)", kOmitEmpty));
template <>
struct Params<tools::bun::GetEnvInfoRequest> {
  static constexpr auto fields = std::tuple{};
};

VANTREL_BUN_PARAMS(InitEnvResponse, Member(&R::success, "success"), Member(&R::message, "message"),
                   Member(&R::package_json, "package_json", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(InstallPackageResponse, Member(&R::success, "success"),
                   Member(&R::message, "message"),
                   Member(&R::installed, "installed", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(RemovePackageResponse, Member(&R::success, "success"),
                   Member(&R::message, "message"), Member(&R::removed, "removed", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(PackageInfo, Member(&R::name, "name"), Member(&R::version, "version"));
VANTREL_BUN_PARAMS(ListPackageResponse, Member(&R::success, "success"),
                   Member(&R::packages, "packages", "", kOmitEmpty),
                   Member(&R::message, "message", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(CleanEnvResponse, Member(&R::success, "success"), Member(&R::message, "message"),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(RunScriptResponse, Member(&R::success, "success"),
                   Member(&R::output, "output", "", kOmitEmpty),
                   Member(&R::exit_code, "exit_code", "", kOmitEmpty),
                   Member(&R::duration, "duration", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_BUN_PARAMS(GetEnvInfoResponse, Member(&R::success, "success"),
                   Member(&R::initialized, "initialized"),
                   Member(&R::work_dir, "work_dir", "", kOmitEmpty),
                   Member(&R::package_json, "package_json", "", kOmitEmpty),
                   Member(&R::bun_version, "bun_version", "", kOmitEmpty),
                   Member(&R::package_count, "package_count", "", kOmitEmpty),
                   Member(&R::has_node_modules, "has_node_modules", "", kOmitEmpty),
                   Member(&R::error_message, "error_message", "", kOmitEmpty));

#undef VANTREL_BUN_PARAMS

}  // namespace vantrel::platform::agentkit
