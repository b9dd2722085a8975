/*
 * Drives the bun program for one JavaScript project and offers the operations as a list of tools.
 * Construction makes both folders absolute, creates them where missing and settles which bun to
 * start; the const methods then work from those stored paths. Package commands go through
 * BunTools::bun in the environment folder, scripts go straight to RunProgram in the workspace
 * folder, and listing and cleaning touch files without starting bun. The presence of package.json
 * in the environment folder marks an initialized project. It is looked up anew in each call, so
 * InitEnv comes before project-level installs, removals and listings.
 */
#include "tools/bun/bun.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/appdir.h"
#include "common/duration.h"
#include "common/json.h"
#include "common/text.h"

namespace vantrel::tools::bun {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kBunHome = "https://bun.sh";

// Names must be relative: path's operator/ drops dir when the right side is absolute.
std::string joined(const std::string& dir, const char* name) {
  return (stdfs::path(dir) / name).string();
}

// symlink_status looks at the link itself, so a dangling link still counts as present. The
// error_code overload keeps a failed lookup from throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  // remove_all does not follow symbolic links: a linked node_modules loses its link, not the
  // target's content. A missing path is no error.
  stdfs::remove_all(path, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  // An empty file inserts no characters, which sets failbit on s but does not throw; the result is
  // then "", and listPackageJSON reports it as a decode error.
  s << in.rdbuf();
  return s.str();
}

// Both dependency groups of package.json; development ones marked " (dev)".
Result<std::vector<PackageInfo>> listPackageJSON(const std::string& path) {
  auto text = readFile(path);
  if (!text) return tl::unexpected(text.error());
  std::vector<PackageInfo> out;
  try {
    // parse throws on malformed text; the catch below turns that into a failed Result, so callers
    // see no exception from it.
    json doc = json::parse(*text);
    if (!doc.is_object()) return Fail("json: cannot unmarshal package.json: not an object");
    // Ordinary dependencies come first, and a name in both groups is listed twice. With
    // {"dependencies":{"a":"^1.0.0"},"devDependencies":{"b":"2.0.0"}} the result is a "^1.0.0",
    // then b "2.0.0 (dev)".
    for (auto [key, suffix] :
         {std::pair{"dependencies", ""}, std::pair{"devDependencies", " (dev)"}}) {
      auto it = doc.find(key);
      // A missing or null group counts as empty, so a fresh package.json without dependencies
      // lists nothing and still succeeds.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_object())
        return Fail(fmt::format("json: cannot unmarshal {}: not an object", key));
      for (auto& [name, version] : it->items()) {
        // One version that is not a string fails the whole list; no partial result is returned.
        if (!version.is_string()) {
          return Fail(
              fmt::format("json: cannot unmarshal {}.{}: version is not a string", key, name));
        }
        out.push_back({name, version.get<std::string>() + suffix});
      }
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("decode package.json: {}", e.what()));
  }
  return out;
}

// Fn comes last so that it is deduced while callers spell out Req and Resp.
template <class Req, class Resp, class Fn>
agentkit::Ptr<agentkit::Tool> tool(const char* name, const char* desc, Fn fn) {
  return agentkit::FunctionTool<Req, Resp>(name, desc, std::move(fn));
}

}  // namespace

Result<std::string> PrepareDir(const std::string& dir) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(dir, ec);
  if (ec) return Fail(fmt::format("无法获取绝对路径: {}", ec.message()));
  // Normalizing works on the text alone and does not resolve links: "/a/b/../c/" becomes "/a/c/",
  // and the next line makes it "/a/c". The size check keeps the root "/" intact.
  std::string out = abs.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!stdfs::exists(abs, ec)) {
    stdfs::create_directories(abs, ec);
    if (ec) return Fail(fmt::format("无法创建目录 {}: {}", out, ec.message()));
    // create_directories is subject to the umask, hence the explicit mode. It is set on the last
    // folder alone, not on parents created along the way, and a folder that already existed keeps
    // its mode.
    stdfs::permissions(abs, stdfs::perms(0755), ec);
  }
  return out;
}

Result<BunTools> NewBunTools(const std::string& env_dir, const std::string& work_dir) {
  std::string bin = RuntimeBinFile("bun");
  // An empty path stands for "not found". If the search on PATH is empty too, NewBunToolsWith
  // turns it into the install hint.
  if (bin.empty()) bin = LookPath("bun");
  return NewBunToolsWith(env_dir, work_dir, std::move(bin));
}

Result<BunTools> NewBunToolsWith(const std::string& env_dir, const std::string& work_dir,
                                 std::string bun_path) {
  auto env = PrepareDir(env_dir);
  if (!env) return tl::unexpected(env.error());
  auto work = PrepareDir(work_dir);
  if (!work) return tl::unexpected(work.error());
  // Checked after both folders are prepared, so they exist even when construction fails here.
  if (bun_path.empty()) return Fail(fmt::format("未找到 bun 命令，请先安装 bun: {}", kBunHome));
  // Rooted at the prepared absolute path, the same folder RunScript uses as the working directory.
  auto files = file::FileTools::NewFileToolsWithTrusted(*work, "");
  if (!files) return tl::unexpected(files.error());
  return BunTools(*env, *work, std::move(bun_path), std::move(*files));
}

Result<std::string> BunTools::bun(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{bunPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The mirror set up for us reaches our package commands alone; the
  // user's own bun settings stay as they are.
  const std::string config = joined(envDir_, "bunfig.toml");
  // Tested at each call, so a bunfig.toml added later takes effect at once. The option goes right
  // after the subcommand: {"add", "x"} becomes bun add --config=<envDir>/bunfig.toml x. The size
  // check comes first because it makes argv[1] and begin() + 2 valid.
  if (argv.size() > 1 && argv[1] != "--version" && exists(config)) {
    argv.insert(argv.begin() + 2, "--config=" + config);
  }
  return ExecuteCommand(ctx, envDir_, argv);
}

Result<InitEnvResponse> BunTools::InitEnv(const Context& ctx, const InitEnvRequest& req) const {
  const std::string pkg = joined(envDir_, "package.json");
  if (exists(pkg)) {
    if (!req.force) {
      // An existing project is a success, not an error, and bun is not started, so repeated calls
      // leave the file as it is.
      return InitEnvResponse{
          true, "项目已初始化，package.json 已存在。如需重新初始化，请设置 force=true", pkg, ""};
    }
    std::error_code ec;
    // The old file goes before bun runs. If init then fails, the project has no package.json and
    // later calls treat it as uninitialized.
    stdfs::remove(pkg, ec);
    if (ec) return Fail(fmt::format("删除已有 package.json 失败: {}", ec.message()));
  }
  auto out = bun(ctx, {"init", "-y"});
  if (!out) return tl::unexpected(out.error());
  return InitEnvResponse{true, "项目初始化成功\n" + *out, pkg, ""};
}

Result<InstallPackageResponse> BunTools::InstallPackage(const Context& ctx,
                                                        const InstallPackageRequest& req) const {
  if (req.packages.empty()) return Fail("packages 不能为空");
  // A global install does not touch the project, so it needs no package.json.
  if (!req.global && !exists(joined(envDir_, "package.json"))) return Fail("项目未初始化");
  std::vector<std::string> args;
  if (req.global) {
    // dev has no effect on a global install. Otherwise {"x"} with dev set gives bun add -d x.
    args = {"install", "-g"};
  } else {
    args = {"add"};
    if (req.dev) args.push_back("-d");
  }
  args.insert(args.end(), req.packages.begin(), req.packages.end());
  auto out = bun(ctx, args);
  if (!out) return tl::unexpected(out.error());
  // installed echoes the names as requested, not what bun resolved them to.
  return InstallPackageResponse{true, "依赖安装成功\n" + *out, req.packages, ""};
}

Result<RemovePackageResponse> BunTools::RemovePackage(const Context& ctx,
                                                      const RemovePackageRequest& req) const {
  if (req.packages.empty()) return Fail("packages 不能为空");
  if (!req.global && !exists(joined(envDir_, "package.json"))) return Fail("项目未初始化");
  std::vector<std::string> args{"remove"};
  if (req.global) args.push_back("-g");
  args.insert(args.end(), req.packages.begin(), req.packages.end());
  auto out = bun(ctx, args);
  if (!out) return tl::unexpected(out.error());
  return RemovePackageResponse{true, "依赖移除成功\n" + *out, req.packages, ""};
}

Result<ListPackageResponse> BunTools::ListPackage(const Context&,
                                                  const ListPackageRequest& req) const {
  const std::string pkg = joined(envDir_, "package.json");
  if (!req.global && !exists(pkg)) return Fail("项目未初始化");
  // The list is what package.json declares; node_modules is not read, so a version may be a range
  // such as "^1.2.0".
  auto list = listPackageJSON(pkg);
  if (!list) return tl::unexpected(list.error());
  ListPackageResponse r;
  r.success = true;
  // The count has to be taken before the list is moved from below.
  r.message = fmt::format("共有 {} 个已安装的包", list->size());
  r.packages = std::move(*list);
  return r;
}

// Stops at the first failure, leaving earlier deletions done. A repeated call picks up from there,
// since missing files are skipped.
Result<CleanEnvResponse> BunTools::CleanEnv(const Context&, const CleanEnvRequest& req) const {
  const std::string modules = joined(envDir_, "node_modules");
  if (exists(modules)) {
    if (auto st = removeAll(modules); !st) return tl::unexpected(st.error());
  }
  // bun 1.4 writes the text lock file beside (or instead of) the binary one.
  for (const char* lock : {"bun.lockb", "bun.lock"}) {
    const std::string path = joined(envDir_, lock);
    if (!exists(path)) continue;
    std::error_code ec;
    stdfs::remove(path, ec);
    if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  std::string message = "已清理 node_modules 和 bun.lockb";
  if (req.keep_package_json) {
    message += "，保留了 package.json";
  } else if (const std::string pkg = joined(envDir_, "package.json"); exists(pkg)) {
    std::error_code ec;
    // Without package.json the project is uninitialized again, and InitEnv is needed before the
    // next project install.
    stdfs::remove(pkg, ec);
    if (ec) return Fail(fmt::format("remove {}: {}", pkg, ec.message()));
    message += "，已删除 package.json";
  }
  return CleanEnvResponse{true, message, ""};
}

Result<RunScriptResponse> BunTools::RunScript(const Context& ctx,
                                              const RunScriptRequest& req) const {
  // Declared outside the branches so that the temporary file lives until the run is over; its
  // destructor removes the file on every return path.
  std::optional<TempScript> temp;
  std::string script;
  // When both fields are given, the path wins and the content is ignored.
  if (!req.script_path.empty()) {
    // The workspace's path rules: relative paths count from the workspace
    // and may not leave it; an outside absolute path needs the user's grant.
    auto resolved = files_.resolvePath(ctx, req.script_path);
    if (!resolved) return tl::unexpected(resolved.error());
    std::error_code ec;
    // Follows links, and gives a folder the same answer as a missing file.
    if (!stdfs::is_regular_file(resolved->real, ec)) {
      return Fail(fmt::format("脚本文件不存在: {}", resolved->real.string()));
    }
    script = resolved->real.string();
  } else if (!req.script_content.empty()) {
    // The file is put beside the project's node_modules because module lookup starts at the
    // script's own folder; the run itself still has the workspace as its working directory.
    auto t = TempScript::Create(envDir_, "js");
    if (!t) return tl::unexpected(t.error());
    temp.emplace(std::move(*t));
    if (auto st = temp->Write(req.script_content); !st) return tl::unexpected(st.error());
    script = temp->Path();
  } else {
    return Fail("script_path 和 script_content 必须提供其中一个");
  }
  // Arguments after the script path go to the script, each as its own element, so "b c" stays one
  // argument.
  std::vector<std::string> argv{bunPath_, "run", script};
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  // Falls back to 300 seconds and is capped at 600: 0 gives 300, 42 stays 42, 1000 becomes 600.
  auto run = RunProgram(ctx, workDir_, argv, ScriptTimeout(req.timeout, 300, 600));
  if (!run) return tl::unexpected(run.error());
  // An ended context is a failed call. A non-zero exit or a time-out, which has exit code 1, is
  // still a result, with success false and the output kept.
  if (!run->failure.empty()) return Fail(run->failure);
  RunScriptResponse r;
  r.success = run->exit_code == 0;
  r.output = std::move(run->output);
  r.exit_code = run->exit_code;
  r.duration = FormatDuration(run->elapsed);
  if (!r.success) r.error_message = fmt::format("脚本执行失败，退出码: {}", run->exit_code);
  return r;
}

Result<GetEnvInfoResponse> BunTools::GetEnvInfo(const Context& ctx,
                                                const GetEnvInfoRequest&) const {
  GetEnvInfoResponse r;
  r.success = true;
  r.work_dir = envDir_;
  const std::string pkg = joined(envDir_, "package.json");
  if (!exists(pkg)) {
    // success stays true here: being uninitialized is an answer, not a failure.
    r.error_message = "项目未初始化，请先调用 init_env 初始化环境";
    return r;
  }
  r.initialized = true;
  r.package_json = pkg;
  // A failing version or list call does not fail the whole answer; the field keeps its default, ""
  // or 0.
  if (auto v = bun(ctx, {"--version"})) r.bun_version = std::string(text::TrimSpace(*v));
  if (auto list = ListPackage(ctx, {})) r.package_count = static_cast<int>(list->packages.size());
  r.has_node_modules = exists(joined(envDir_, "node_modules"));
  return r;
}

Result<ToolList> BunTools::GetTools() const {
  // The lambdas capture this copy by value, so the tools stay valid after the BunTools they came
  // from is gone.
  const BunTools self = *this;
  ToolList tools;
  tools.push_back(tool<InitEnvRequest, InitEnvResponse>(
      "bun_init_env", "初始化 JavaScript 项目环境。使用 bun 创建项目配置文件 package.json。",
      [self](const Context& c, const InitEnvRequest& r) { return self.InitEnv(c, r); }));
  tools.push_back(tool<InstallPackageRequest, InstallPackageResponse>(
      "bun_install_package",
      "安装 JavaScript 依赖包。支持一次安装多个包，使用 bun "
      "的极速安装能力。可以安装为开发依赖或全局安装。",
      [self](const Context& c, const InstallPackageRequest& r) {
        return self.InstallPackage(c, r);
      }));
  tools.push_back(tool<RemovePackageRequest, RemovePackageResponse>(
      "bun_remove_package", "移除已安装的 JavaScript 依赖包。支持批量卸载和全局卸载。",
      [self](const Context& c, const RemovePackageRequest& r) {
        return self.RemovePackage(c, r);
      }));
  tools.push_back(tool<ListPackageRequest, ListPackageResponse>(
      "bun_list_package", "列出项目中已安装的所有 JavaScript 包及其版本。",
      [self](const Context& c, const ListPackageRequest& r) { return self.ListPackage(c, r); }));
  tools.push_back(tool<CleanEnvRequest, CleanEnvResponse>(
      "bun_clean_env", "清理 JavaScript 环境。可以选择仅清理 node_modules 或完全清理项目文件。",
      [self](const Context& c, const CleanEnvRequest& r) { return self.CleanEnv(c, r); }));
  tools.push_back(tool<RunScriptRequest, RunScriptResponse>(
      "bun_run_script",
      "运行 JavaScript 脚本。可以执行文件或直接运行代码内容，支持传递参数和设置超时。",
      [self](const Context& c, const RunScriptRequest& r) { return self.RunScript(c, r); }));
  tools.push_back(tool<GetEnvInfoRequest, GetEnvInfoResponse>(
      "bun_get_env_info",
      "获取 JavaScript 项目的详细信息，包括工作目录、bun 版本、已安装包数量等。",
      [self](const Context& c, const GetEnvInfoRequest& r) { return self.GetEnvInfo(c, r); }));
  return tools;
}

}  // namespace vantrel::tools::bun
