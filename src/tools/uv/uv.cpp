/*
 * Manages one Python virtual environment through the uv command and runs Python in it on behalf of
 * agents. Environment and package work goes through uv() in the environment directory; scripts,
 * snippets, syntax checks and formatting start the environment's own interpreter in the working
 * directory. The operations report failures in the error_message of their response record, so the
 * tool layer sees a normal result. Whether the environment exists is looked up on disk at each
 * call, which lets a tool notice what another has created or removed. InitEnv has to succeed
 * before packages or code can be handled, and GetTools() binds the operations to copies of the
 * object.
 */
#include "tools/uv/uv.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/appdir.h"
#include "common/duration.h"
#include "common/json.h"
#include "common/text.h"

namespace vantrel::tools::uv {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kUVHome = "https://docs.astral.sh/uv/";
constexpr const char* kNoEnv = "虚拟环境不存在，请先调用 uv_init_env 初始化环境";

// Run with python -c, so argv[1] is the source or its path and argv[2] the mode. ast.parse builds
// the tree without executing the code. Findings go to stdout as prefixed lines that
// ParseSyntaxOutput() reads, so the prefixes and the field order must change together with it. A
// syntax error still ends with exit status 0; a non-zero status means that the checker itself
// broke down.
constexpr const char* kSyntaxChecker = R"(import sys, ast, traceback
src, mode = sys.argv[1], sys.argv[2]
try:
    if mode == "file":
        with open(src, encoding="utf-8") as f:
            src = f.read()
    ast.parse(src)
    print("SYNTAX_OK")
except SyntaxError as e:
    print("SYNTAX_ERROR:%s:%s:%s:%s" % (e.lineno, e.offset, e.msg, (e.text or "").rstrip("\n")))
except Exception as e:
    print("ERROR:%s" % e)
)";

// When autopep8 is not installed in the environment the code comes back unchanged with status 0,
// so a successful reply does not prove that anything was formatted. stdout.write is used because
// print would append a newline to the code.
constexpr const char* kFormatter = R"(import sys
code = sys.argv[1]
try:
    import autopep8
except ImportError:
    sys.stdout.write(code)
    sys.exit(0)
try:
    sys.stdout.write(autopep8.fix_code(code))
except Exception as e:
    sys.stderr.write("ERROR:%s" % e)
    sys.exit(1)
)";

// symlink_status does not follow links, so a link whose target is gone still counts as existing. A
// lookup that fails, for example for lack of permission, sets ec instead of throwing and yields
// false.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Accepts a string only when all of it is a number in int range. "12" gives 12, while "", "12x",
// an overflowing value and "None", which Python prints for a position it does not have, give 0.
int toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The methods return plain records but FunctionTool is given a function returning Result. The
// explicit return type on the lambda makes the conversion, so such a tool never reports an error
// of its own this way.
template <class Req, class Resp, class Fn>
agentkit::Ptr<agentkit::Tool> tool(const char* name, const char* desc, Fn fn) {
  return agentkit::FunctionTool<Req, Resp>(
      name, desc,
      [fn = std::move(fn)](const Context& c, const Req& r) -> Result<Resp> { return fn(c, r); });
}

}  // namespace

std::vector<SyntaxError> ParseSyntaxOutput(const std::string& output) {
  std::vector<SyntaxError> out;
  for (std::string_view line : text::Split(output, "\n")) {
    if (line.starts_with("SYNTAX_ERROR:")) {
      // 13 is the length of "SYNTAX_ERROR:"; the 6 further down is that of "ERROR:".
      std::string_view rest = line.substr(13);
      std::vector<std::string_view> pieces;
      while (pieces.size() < 3) {
        size_t c = rest.find(':');
        if (c == std::string_view::npos) break;
        pieces.push_back(rest.substr(0, c));
        rest = rest.substr(c + 1);
      }
      pieces.push_back(rest);  // the last piece keeps any further colons
      // Line, offset and message are the minimum. "SYNTAX_ERROR:3" yields a single piece and is
      // dropped; with exactly three pieces the text stays empty.
      if (pieces.size() < 3) continue;
      SyntaxError e;
      e.line = toInt(pieces[0]);
      e.offset = toInt(pieces[1]);
      e.message = std::string(pieces[2]);
      if (pieces.size() > 3) e.text = std::string(pieces[3]);
      out.push_back(std::move(e));
    } else if (line.starts_with("ERROR:")) {
      // A failure other than a syntax error, such as an unreadable file, has no position, so just
      // the message is filled in.
      SyntaxError e;
      e.message = std::string(line.substr(6));
      out.push_back(std::move(e));
    }
  }
  return out;
}

// venvPath_ is built from the member envDir_ because the parameter has already been moved from.
// Members are initialised in the order of their declaration, so envDir_ must stay declared ahead
// of venvPath_.
UVTools::UVTools(std::string env_dir, std::string work_dir, std::string uv_path,
                 file::FileTools files)
    : envDir_(std::move(env_dir)),
      workDir_(std::move(work_dir)),
      venvPath_((stdfs::path(envDir_) / ".venv").string()),
      uvPath_(std::move(uv_path)),
      files_(std::move(files)) {}

// RuntimeBinFile is asked first and LookPath only if it gives nothing. If both come back empty,
// the empty path is passed on and NewUVToolsWith() turns it into the error.
Result<UVTools> NewUVTools(const std::string& env_dir, const std::string& work_dir) {
  std::string bin = RuntimeBinFile("uv");
  if (bin.empty()) bin = LookPath("uv");
  return NewUVToolsWith(env_dir, work_dir, std::move(bin));
}

// Builds the object from the paths PrepareDir returns, not from the arguments. Both directories
// are prepared before the uv path is checked, so that work has been done even when the call fails
// for lack of uv.
Result<UVTools> NewUVToolsWith(const std::string& env_dir, const std::string& work_dir,
                               std::string uv_path) {
  auto env = bun::PrepareDir(env_dir);
  if (!env) return tl::unexpected(env.error());
  auto work = bun::PrepareDir(work_dir);
  if (!work) return tl::unexpected(work.error());
  if (uv_path.empty()) return Fail(fmt::format("未找到 uv 命令，请先安装 uv: {}", kUVHome));
  // Script and source paths given by callers are later resolved through these file tools, which
  // are set up on the prepared working directory.
  auto files = file::FileTools::NewFileToolsWithTrusted(*work, "");
  if (!files) return tl::unexpected(files.error());
  return UVTools(*env, *work, std::move(uv_path), std::move(*files));
}

// Computes the path from the platform's venv layout without looking at the disk; callers check
// envExists() where it matters.
std::string UVTools::getPythonPath() const {
#ifdef _WIN32
  return (stdfs::path(venvPath_) / "Scripts" / "python.exe").string();
#else
  return (stdfs::path(venvPath_) / "bin" / "python").string();
#endif
}

// Tests just the .venv entry. A directory left by an interrupted creation counts as existing too,
// and InitEnv then needs force to replace it.
bool UVTools::envExists() const { return pathExists(venvPath_); }

// Runs in envDir_ because uv looks for a .venv in its working directory, and the pip commands
// below name no environment themselves.
Result<std::string> UVTools::uv(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{uvPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The mirror settings written for us, for our uv runs only.
  const std::string config = (stdfs::path(envDir_) / "uv.toml").string();
  // Looked up on every run, so a uv.toml that is added or deleted takes effect with the next
  // command and needs no new object.
  if (pathExists(config))
    return bun::ExecuteCommand(ctx, envDir_, argv, {"UV_CONFIG_FILE=" + config});
  return bun::ExecuteCommand(ctx, envDir_, argv);
}

// Without force an existing environment is a success and is left as it is, even if python_version
// asks for another version. With force it is deleted before the new one is made, so a failing uv
// leaves no environment behind.
InitEnvResponse UVTools::InitEnv(const Context& ctx, const InitEnvRequest& req) const {
  InitEnvResponse r;
  if (envExists()) {
    if (!req.force) {
      return {true, "虚拟环境已存在，无需重新创建。如需重新创建，请设置 force=true", venvPath_,
              getPythonPath(), ""};
    }
    std::error_code ec;
    stdfs::remove_all(venvPath_, ec);
    if (ec) {
      r.error_message = fmt::format("删除已有环境失败: {}", ec.message());
      return r;
    }
  }
  std::vector<std::string> args{"venv", venvPath_};
  // With no version given, the option is left out and uv picks the interpreter.
  if (!req.python_version.empty()) {
    args.push_back("--python");
    args.push_back(req.python_version);
  }
  auto out = uv(ctx, args);
  if (!out) {
    r.error_message = fmt::format("创建虚拟环境失败: {}", out.error().Message());
    return r;
  }
  return {true, "虚拟环境创建成功\n" + *out, venvPath_, getPythonPath(), ""};
}

// The packages in the reply repeat the request; what uv actually resolved and installed shows up
// only in the message.
InstallPackageResponse UVTools::InstallPackage(const Context& ctx,
                                               const InstallPackageRequest& req) const {
  InstallPackageResponse r;
  if (req.packages.empty()) {
    r.error_message = "packages 不能为空";
    return r;
  }
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  std::vector<std::string> args{"pip", "install"};
  if (req.upgrade) args.push_back("--upgrade");
  args.insert(args.end(), req.packages.begin(), req.packages.end());
  auto out = uv(ctx, args);
  if (!out) {
    r.error_message = fmt::format("安装依赖失败: {}", out.error().Message());
    return r;
  }
  return {true, "依赖安装成功\n" + *out, req.packages, ""};
}

RemovePackageResponse UVTools::RemovePackage(const Context& ctx,
                                             const RemovePackageRequest& req) const {
  RemovePackageResponse r;
  if (req.packages.empty()) {
    r.error_message = "packages 不能为空";
    return r;
  }
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  // -y skips the confirmation question, which nobody could answer in a tool call.
  std::vector<std::string> args{"pip", "uninstall", "-y"};
  args.insert(args.end(), req.packages.begin(), req.packages.end());
  auto out = uv(ctx, args);
  if (!out) {
    r.error_message = fmt::format("移除依赖失败: {}", out.error().Message());
    return r;
  }
  return {true, "依赖移除成功\n" + *out, req.packages, ""};
}

// Reads uv's JSON listing, so packages is filled in whatever format was asked for; format changes
// the message alone.
ListPackageResponse UVTools::ListPackage(const Context& ctx, const ListPackageRequest& req) const {
  ListPackageResponse r;
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  auto out = uv(ctx, {"pip", "list", "--format", "json"});
  if (!out) {
    r.error_message = fmt::format("列出依赖失败: {}", out.error().Message());
    return r;
  }
  try {
    json doc = json::parse(*out);
    // Throwing here sends a wrong shape down the same path as malformed JSON, into the catch
    // below. A name or version that is not a string ends there too, while a missing or null one
    // stays empty.
    if (!doc.is_array()) throw std::runtime_error("not a JSON array");
    for (const auto& e : doc) {
      if (!e.is_object()) throw std::runtime_error("an entry is not an object");
      PackageInfo p;
      if (auto it = e.find("name"); it != e.end() && !it->is_null())
        p.name = it->get<std::string>();
      if (auto it = e.find("version"); it != e.end() && !it->is_null())
        p.version = it->get<std::string>();
      r.packages.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    // Entries read before the bad one are thrown away, so a failed reply never carries part of a
    // list.
    r.packages.clear();
    r.error_message = fmt::format("解析输出失败: {}", e.what());
    return r;
  }
  r.success = true;
  // "text" gives one name==version line per package; any other value, including an empty one,
  // gives the count.
  if (req.format == "text") {
    std::vector<std::string> lines;
    for (const auto& p : r.packages) lines.push_back(fmt::format("{}=={}", p.name, p.version));
    r.message = text::Join(lines, "\n");
  } else {
    r.message = fmt::format("共有 {} 个已安装的包", r.packages.size());
  }
  return r;
}

// An environment that is already gone is a success. With keep_venv the installed packages are
// listed and uninstalled and the environment stays; otherwise the whole directory is deleted and
// InitEnv has to run again.
CleanEnvResponse UVTools::CleanEnv(const Context& ctx, const CleanEnvRequest& req) const {
  if (!envExists()) return {true, "虚拟环境不存在，无需清理", ""};
  if (req.keep_venv) {
    auto list = ListPackage(ctx, {});
    if (!list.success) return {false, "", fmt::format("获取包列表失败: {}", list.error_message)};
    // RemovePackage refuses an empty list, so without this return an environment with no packages
    // would be reported as a failed clean-up.
    if (list.packages.empty()) return {true, "环境中没有已安装的包", ""};
    RemovePackageRequest rm;
    for (const auto& p : list.packages) rm.packages.push_back(p.name);
    auto removed = RemovePackage(ctx, rm);
    if (!removed.success) return {false, "", fmt::format("清理包失败: {}", removed.error_message)};
    return {true,
            fmt::format("环境清理成功，已移除 {} 个包\n{}", rm.packages.size(), removed.message),
            ""};
  }
  std::error_code ec;
  stdfs::remove_all(venvPath_, ec);
  if (ec) return {false, "", fmt::format("删除虚拟环境失败: {}", ec.message())};
  return {true, "虚拟环境已完全删除", ""};
}

// Shared by RunScript and RunCode. If RunProgram yields no result there is just an error; if it
// reports a failure, output and duration are kept as well; otherwise the exit code decides. The
// text in what opens the error: with "代码执行失败" and status 2 it reads "代码执行失败，退出码: 2".
RunScriptResponse UVTools::runPython(const Context& ctx, std::vector<std::string> args,
                                     std::chrono::seconds timeout, const char* what) const {
  std::vector<std::string> argv{getPythonPath()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  RunScriptResponse r;
  auto run = bun::RunProgram(ctx, workDir_, argv, timeout);
  if (!run) {
    r.error_message = fmt::format("{}: {}", what, run.error().Message());
    return r;
  }
  // Copied before the failure check so that whatever the program printed up to that point still
  // reaches the caller.
  r.output = std::move(run->output);
  r.duration = FormatDuration(run->elapsed);
  if (!run->failure.empty()) {
    r.error_message = fmt::format("{}: {}", what, run->failure);
    return r;
  }
  // Set only once failure is known to be empty, so a run without a proper exit does not pass on a
  // code.
  r.exit_code = run->exit_code;
  r.success = run->exit_code == 0;
  if (!r.success) r.error_message = fmt::format("{}，退出码: {}", what, run->exit_code);
  return r;
}

// script_path wins when both sources are given, and script_content is then ignored without a
// message.
RunScriptResponse UVTools::RunScript(const Context& ctx, const RunScriptRequest& req) const {
  RunScriptResponse r;
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  // Declared outside the branches so that the temporary script lives until runPython() has
  // returned. Inside its branch it would be destroyed before Python was started.
  std::optional<bun::TempScript> temp;
  std::string script;
  if (!req.script_path.empty()) {
    auto resolved = files_.resolvePath(ctx, req.script_path);
    if (!resolved) {
      r.error_message = resolved.error().Message();
      return r;
    }
    std::error_code ec;
    // Links are followed here, and with ec a failed lookup counts as false instead of throwing. A
    // directory is refused as well.
    if (!stdfs::is_regular_file(resolved->real, ec)) {
      r.error_message =
          fmt::format("脚本文件不存在: {}，请检查文件路径或使用 file_list 查看可用文件",
                      resolved->real.string());
      return r;
    }
    script = resolved->real.string();
  } else if (!req.script_content.empty()) {
    // The file is created under envDir_ although the script runs in workDir_, so relative paths in
    // the script refer to the working directory and not to the script's own place.
    auto t = bun::TempScript::Create(envDir_, "py");
    if (!t) {
      r.error_message = fmt::format("创建临时脚本失败: {}", t.error().Message());
      return r;
    }
    temp.emplace(std::move(*t));
    if (auto st = temp->Write(req.script_content); !st) {
      r.error_message = fmt::format("写入脚本内容失败: {}", st.error().Message());
      return r;
    }
    script = temp->Path();
  } else {
    r.error_message = "script_path 和 script_content 必须提供其中一个";
    return r;
  }
  // The script comes first; what follows it reaches the program as sys.argv[1:] and is not read as
  // options of the interpreter.
  std::vector<std::string> args{script};
  args.insert(args.end(), req.args.begin(), req.args.end());
  return runPython(ctx, std::move(args), bun::ScriptTimeout(req.timeout, 300, 600), "脚本执行失败");
}

// success stays true even when there is no environment, so callers must look at exists. The later
// details are optional: a version or list command that fails leaves its field at the default and
// does not fail the call.
GetEnvInfoResponse UVTools::GetEnvInfo(const Context& ctx, const GetEnvInfoRequest&) const {
  GetEnvInfoResponse r;
  r.success = true;
  r.venv_path = venvPath_;
  if (!envExists()) {
    r.error_message = "虚拟环境不存在，请先调用 init_env 初始化环境";
    return r;
  }
  r.exists = true;
  r.python_path = getPythonPath();
  if (auto v = bun::ExecuteCommand(ctx, envDir_, {getPythonPath(), "--version"})) {
    r.python_version = std::string(text::TrimSpace(*v));
  }
  if (auto v = uv(ctx, {"--version"})) r.uv_version = std::string(text::TrimSpace(*v));
  auto list = ListPackage(ctx, {});
  if (list.success) r.package_count = static_cast<int>(list.packages.size());
  return r;
}

RunCodeResponse UVTools::RunCode(const Context& ctx, const RunCodeRequest& req) const {
  RunCodeResponse r;
  if (req.code.empty()) {
    r.error_message = "code 参数是必需的";
    return r;
  }
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  // Python stops reading its own options after -c and the code, so the request's arguments arrive
  // in sys.argv from index 1. No temporary file is involved.
  std::vector<std::string> args{"-c", req.code};
  args.insert(args.end(), req.args.begin(), req.args.end());
  return runPython(ctx, std::move(args), bun::ScriptTimeout(req.timeout, 60, 300), "代码执行失败");
}

// A filepath takes precedence over code. Errors found in the source are a regular outcome, listed
// in errors with error_message left empty; error_message is for a check that could not be carried
// out.
CheckSyntaxResponse UVTools::CheckSyntax(const Context& ctx, const CheckSyntaxRequest& req) const {
  CheckSyntaxResponse r;
  if (req.code.empty() && req.filepath.empty()) {
    r.error_message = "code 和 filepath 必须提供其中一个";
    return r;
  }
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  std::string subject = req.code;
  const char* mode = "code";
  if (!req.filepath.empty()) {
    auto resolved = files_.resolvePath(ctx, req.filepath);
    if (!resolved) {
      r.error_message = resolved.error().Message();
      return r;
    }
    subject = resolved->real.string();
    mode = "file";
  }
  auto run = bun::RunProgram(ctx, workDir_, {getPythonPath(), "-c", kSyntaxChecker, subject, mode});
  // The order of the tests matters: run may be read only after it is known to hold a value, and
  // exit_code is considered only when no failure was reported. The cause is picked in the same
  // order.
  if (!run || !run->failure.empty() || run->exit_code != 0) {
    std::string cause = !run                    ? run.error().Message()
                        : !run->failure.empty() ? run->failure
                                                : fmt::format("exit status {}", run->exit_code);
    std::string out = run ? std::string(text::TrimSpace(run->output)) : "";
    r.error_message = fmt::format("语法检查失败: {}, 输出: {}", cause, out);
    return r;
  }
  // print ends its line with a newline, so the comparison with SYNTAX_OK would fail without
  // trimming.
  const std::string out(text::TrimSpace(run->output));
  if (out == "SYNTAX_OK") {
    r.valid = true;
    return r;
  }
  r.errors = ParseSyntaxOutput(out);
  return r;
}

FormatCodeResponse UVTools::FormatCode(const Context& ctx, const FormatCodeRequest& req) const {
  FormatCodeResponse r;
  if (req.code.empty()) {
    r.error_message = "code 参数是必需的";
    return r;
  }
  if (!envExists()) {
    r.error_message = kNoEnv;
    return r;
  }
  // The code travels as a single argument, which the formatter reads as sys.argv[1].
  std::vector<std::string> argv{getPythonPath(), "-c", kFormatter, req.code};
  auto out = bun::ExecuteCommand(ctx, workDir_, argv);
  if (!out) {
    r.error_message = fmt::format("代码格式化失败: {}", out.error().Message());
    return r;
  }
  r.success = true;
  r.formatted_code = std::move(*out);
  return r;
}

Result<ToolList> UVTools::GetTools() const {
  // Every closure captures its own copy, so the tools stay usable after this object is gone. A
  // mutable member added to the class would therefore not be shared between the tools.
  const UVTools self = *this;
  ToolList tools;
// FN is pasted in as a member call on the captured copy, which is const, so a method offered as a
// tool has to be const as well.
#define VANTREL_UV_TOOL(NAME, FN, REQ, RESP, DESC) \
  tools.push_back(tool<REQ, RESP>(                 \
      NAME, DESC, [self](const Context& c, const REQ& r) { return self.FN(c, r); }))
  VANTREL_UV_TOOL("uv_init_env", InitEnv, InitEnvRequest, InitEnvResponse,
                  "初始化 Python 虚拟环境。使用 uv 创建隔离的 Python 环境，可以指定 Python 版本。");
  VANTREL_UV_TOOL("uv_install_package", InstallPackage, InstallPackageRequest,
                  InstallPackageResponse,
                  "安装 Python 依赖包。支持一次安装多个包，使用 uv 的高速下载能力。");
  VANTREL_UV_TOOL("uv_remove_package", RemovePackage, RemovePackageRequest, RemovePackageResponse,
                  "移除已安装的 Python 依赖包。支持批量卸载。");
  VANTREL_UV_TOOL("uv_list_package", ListPackage, ListPackageRequest, ListPackageResponse,
                  "列出虚拟环境中已安装的所有 Python 包及其版本。");
  VANTREL_UV_TOOL("uv_clean_env", CleanEnv, CleanEnvRequest, CleanEnvResponse,
                  "清理 Python 环境。可以选择仅清理包或完全删除虚拟环境。");
  VANTREL_UV_TOOL("uv_run_script", RunScript, RunScriptRequest, RunScriptResponse,
                  "运行 Python 脚本。可以执行文件或直接运行代码内容，支持传递参数和设置超时。");
  VANTREL_UV_TOOL("uv_get_env_info", GetEnvInfo, GetEnvInfoRequest, GetEnvInfoResponse,
                  "获取 Python 虚拟环境的详细信息，包括环境路径、Python 版本、已安装包数量等。");
  VANTREL_UV_TOOL(
      "uv_run_code", RunCode, RunCodeRequest, RunCodeResponse,
      "快速执行 Python 代码片段(无需创建文件)。适用于测试小段代码、验证想法或快速计算。");
  VANTREL_UV_TOOL("uv_check_syntax", CheckSyntax, CheckSyntaxRequest, CheckSyntaxResponse,
                  "检查 Python 代码或文件的语法错误。在执行前验证代码正确性，避免运行时错误。");
  VANTREL_UV_TOOL("uv_format_code", FormatCode, FormatCodeRequest, FormatCodeResponse,
                  "格式化 Python 代码，使其符合 PEP8 规范。提高代码可读性和一致性。");
#undef VANTREL_UV_TOOL
  return tools;
}

}  // namespace vantrel::tools::uv
