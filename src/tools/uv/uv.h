// The "uv" tool group: one Python virtual environment (.venv in the runtime
// folder) made and filled with the uv program, script and code runs with its
// interpreter, a syntax check and a formatter. Every failure is a result
// record with success (valid) false; only building the set fails.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/tool.h"
#include "tools/bun/bun.h"
#include "tools/file/file.h"

namespace vantrel::tools::uv {

namespace agentkit = vantrel::platform::agentkit;
using ToolList = std::vector<agentkit::Ptr<agentkit::Tool>>;
using bun::PackageInfo;

struct InitEnvRequest {
  std::string python_version;
  // Left false, a second call on an existing environment keeps it and answers with a message that
  // names this flag.
  bool force = false;
};
// An empty packages list is refused before the environment is looked for, so the caller gets the
// packages error even when .venv is missing too.
struct InstallPackageRequest {
  std::vector<std::string> packages;
  bool upgrade = false;
};
struct RemovePackageRequest {
  std::vector<std::string> packages;
};
struct ListPackageRequest {
  // "text" puts one name==version line for each package in the message. "json" and an empty format
  // both give a sentence with the count. The packages list is filled in all three cases.
  std::string format;
};
struct CleanEnvRequest {
  // True uninstalls the packages and leaves .venv usable. False deletes the whole .venv folder.
  bool keep_venv = false;
};
using RunScriptRequest = bun::RunScriptRequest;
struct GetEnvInfoRequest {};
struct RunCodeRequest {
  std::string code;
  std::vector<std::string> args;
  long long timeout = 0;
};
// At least one field must be set. With both, the file is checked and the code ignored. A relative
// filepath is resolved against the work folder and refused if it leads outside it.
struct CheckSyntaxRequest {
  std::string code;
  std::string filepath;
};
struct FormatCodeRequest {
  std::string code;
};

struct InitEnvResponse {
  bool success = false;
  std::string message;
  std::string venv_path;
  std::string python_path;
  std::string error_message;
};
using bun::CleanEnvResponse;
using bun::InstallPackageResponse;
using bun::ListPackageResponse;
using bun::RemovePackageResponse;
using bun::RunScriptResponse;
using RunCodeResponse = bun::RunScriptResponse;
// A missing environment is not a failure here: success is true, exists is false, and venv_path and
// error_message are filled all the same. Callers have to branch on exists, not on success or on an
// empty error_message.
struct GetEnvInfoResponse {
  bool success = false;
  bool exists = false;
  std::string venv_path;
  std::string python_path;
  std::string python_version;
  std::string uv_version;
  int package_count = 0;
  std::string error_message;
};
struct SyntaxError {
  int line = 0;
  int offset = 0;
  std::string message;
  std::string text;
};
// What the checker itself reports goes to errors, even a file it cannot open. Refusals made before
// it runs, such as no input, no environment or a path outside the work folder, go to
// error_message.
struct CheckSyntaxResponse {
  bool valid = false;
  std::vector<SyntaxError> errors;
  std::string error_message;
};
// When autopep8 cannot be imported, success is still true and formatted_code is the input
// unchanged, so success does not prove that formatting took place.
struct FormatCodeResponse {
  bool success = false;
  std::string formatted_code;
  std::string error_message;
};

// The checker's output lines (after "SYNTAX_OK" was ruled out) as errors.
std::vector<SyntaxError> ParseSyntaxOutput(const std::string& output);

// Holds only fixed paths and the file tools, and its calls are const: whether the environment
// exists is asked anew in each call, not remembered. Instances come from the factory functions,
// since the constructor is private.
class UVTools {
 public:
  InitEnvResponse InitEnv(const Context& ctx, const InitEnvRequest& req) const;
  InstallPackageResponse InstallPackage(const Context& ctx, const InstallPackageRequest& req) const;
  RemovePackageResponse RemovePackage(const Context& ctx, const RemovePackageRequest& req) const;
  ListPackageResponse ListPackage(const Context& ctx, const ListPackageRequest& req) const;
  CleanEnvResponse CleanEnv(const Context& ctx, const CleanEnvRequest& req) const;
  RunScriptResponse RunScript(const Context& ctx, const RunScriptRequest& req) const;
  GetEnvInfoResponse GetEnvInfo(const Context& ctx, const GetEnvInfoRequest& req) const;
  RunCodeResponse RunCode(const Context& ctx, const RunCodeRequest& req) const;
  CheckSyntaxResponse CheckSyntax(const Context& ctx, const CheckSyntaxRequest& req) const;
  FormatCodeResponse FormatCode(const Context& ctx, const FormatCodeRequest& req) const;

  // The list does not depend on the environment; it can be built before uv_init_env was ever
  // called.
  Result<ToolList> GetTools() const;

  const std::string& envDir() const { return envDir_; }
  const std::string& workDir() const { return workDir_; }
  const std::string& venvPath() const { return venvPath_; }
  const std::string& uvPath() const { return uvPath_; }
  // The environment's interpreter.
  std::string getPythonPath() const;

 private:
  friend Result<UVTools> NewUVToolsWith(const std::string&, const std::string&, std::string);
  UVTools(std::string env_dir, std::string work_dir, std::string uv_path, file::FileTools files);
  bool envExists() const;
  // A uv.toml in envDir_ has to take effect in these runs, as it carries the package index
  // settings.
  Result<std::string> uv(const Context& ctx, const std::vector<std::string>& args) const;
  // A run of the interpreter in the work folder, as a script result.
  RunScriptResponse runPython(const Context& ctx, std::vector<std::string> args,
                              std::chrono::seconds timeout, const char* what) const;

  std::string envDir_;
  std::string workDir_;
  std::string venvPath_;
  std::string uvPath_;
  file::FileTools files_;
};

// Both folders made absolute and created; uv is runtime/bin/uv of the
// application, else the one on PATH.
Result<UVTools> NewUVTools(const std::string& env_dir, const std::string& work_dir);
// Takes the program's path as given instead of searching for it. An empty path is an error; any
// other is accepted without being run, so a wrong program shows only in later calls.
Result<UVTools> NewUVToolsWith(const std::string& env_dir, const std::string& work_dir,
                               std::string uv_path);

}  // namespace vantrel::tools::uv

namespace vantrel::platform::agentkit {

// Specialises Params for one type, with R as a short name for use in the member pointers. It must
// be used inside agentkit, where the primary template lives. An alias of a bun type is that type
// itself, so an entry for it here would also apply to the bun tools.
#define VANTREL_UV_PARAMS(T, ...)                           \
  template <>                                               \
  struct Params<tools::uv::T> {                             \
    using R = tools::uv::T;                                 \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// In requests, kOmitEmpty also keeps a field out of the schema's "required" list. The texts are
// part of what the tool publishes at run time.
VANTREL_UV_PARAMS(InitEnvRequest,
                  Member(&R::python_version, "python_version", "Python版本", kOmitEmpty),
                  Member(&R::force, "force", "是否强制重新创建环境(删除已有环境)", kOmitEmpty));
VANTREL_UV_PARAMS(InstallPackageRequest, Member(&R::packages, "packages", "要安装的包列表"),
                  Member(&R::upgrade, "upgrade", "是否升级已安装的包", kOmitEmpty));
VANTREL_UV_PARAMS(RemovePackageRequest, Member(&R::packages, "packages", "要移除的包列表"));
VANTREL_UV_PARAMS(ListPackageRequest,
                  Member(&R::format, "format", "输出格式: json 或 text", kOmitEmpty));
VANTREL_UV_PARAMS(CleanEnvRequest,
                  Member(&R::keep_venv, "keep_venv", "是否保留虚拟环境目录(仅清理包)", kOmitEmpty));
template <>
struct Params<tools::uv::GetEnvInfoRequest> {
  static constexpr auto fields = std::tuple{};
};
VANTREL_UV_PARAMS(RunCodeRequest, Member(&R::code, "code", "要执行的 Python 代码"),
                  Member(&R::args, "args", "传递给代码的命令行参数", kOmitEmpty),
                  Member(&R::timeout, "timeout", "超时时间(秒)", kOmitEmpty));
// Neither field is required by the schema, so the rule that one must be present is checked only
// when the tool runs.
VANTREL_UV_PARAMS(CheckSyntaxRequest, Member(&R::code, "code", "要检查的 Python 代码", kOmitEmpty),
                  Member(&R::filepath, "filepath", "要检查的脚本文件路径", kOmitEmpty));
VANTREL_UV_PARAMS(FormatCodeRequest, Member(&R::code, "code", "要格式化的 Python 代码"));

VANTREL_UV_PARAMS(InitEnvResponse, Member(&R::success, "success"), Member(&R::message, "message"),
                  Member(&R::venv_path, "venv_path", "", kOmitEmpty),
                  Member(&R::python_path, "python_path", "", kOmitEmpty),
                  Member(&R::error_message, "error_message", "", kOmitEmpty));
// exists has no kOmitEmpty, so false is written out. A package_count of 0 is dropped, so readers
// must take a missing count as zero.
VANTREL_UV_PARAMS(GetEnvInfoResponse, Member(&R::success, "success"), Member(&R::exists, "exists"),
                  Member(&R::venv_path, "venv_path", "", kOmitEmpty),
                  Member(&R::python_path, "python_path", "", kOmitEmpty),
                  Member(&R::python_version, "python_version", "", kOmitEmpty),
                  Member(&R::uv_version, "uv_version", "", kOmitEmpty),
                  Member(&R::package_count, "package_count", "", kOmitEmpty),
                  Member(&R::error_message, "error_message", "", kOmitEmpty));
// line and offset are written even when 0, so an error without a position still has both keys.
VANTREL_UV_PARAMS(SyntaxError, Member(&R::line, "line"), Member(&R::offset, "offset"),
                  Member(&R::message, "message"), Member(&R::text, "text", "", kOmitEmpty));
VANTREL_UV_PARAMS(CheckSyntaxResponse, Member(&R::valid, "valid"),
                  Member(&R::errors, "errors", "", kOmitEmpty),
                  Member(&R::error_message, "error_message", "", kOmitEmpty));
VANTREL_UV_PARAMS(FormatCodeResponse, Member(&R::success, "success"),
                  Member(&R::formatted_code, "formatted_code", "", kOmitEmpty),
                  Member(&R::error_message, "error_message", "", kOmitEmpty));

#undef VANTREL_UV_PARAMS

}  // namespace vantrel::platform::agentkit
