/*
 * Runs the go executable as a child process for three agent tools: a throwaway snippet, a project
 * build and a module command. GoRun writes the code into a fresh temporary module and runs it
 * there, while GoMod works in a folder resolved from the request. Both take their environment from
 * goEnv, which points go at caches under the application's own runtime folder. A failed step comes
 * back as JSON with an error field, but an interrupt raised while GoMod resolves its folder is
 * passed on as an error. The go.mod texts kept between snippet runs are shared by the whole
 * process under one mutex.
 */
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "bootstrap/go.h"
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "common/duration.h"
#include "common/fs.h"
#include "platform/agentkit/interrupt.h"
#include "tools/golang/golang.h"
#include "tools/golang/internal.h"

namespace vantrel::tools::golang {

namespace stdfs = std::filesystem;
using nlohmann::json;
using detail::jsonResult;
using detail::runChild;

namespace {

constexpr const char* kGoRunDescription =
    "在本地 Go 环境中运行一段 Go 代码。自动创建临时模块并执行。适合运行小型 Go 脚本或验证代码片段。";
constexpr const char* kGoBuildDescription =
    "构建 Go 项目或包。支持交叉编译（GOOS/GOARCH）。小项目约 3-5 秒，含大型依赖（如 excelize/pdfcpu）约 "
    "15-60 秒。首次编译包含 gopls 语法检查（约 1-2 秒）。";
constexpr const char* kGoModDescription =
    "管理 Go 模块依赖。支持 init/tidy/download/verify/vendor/why/edit/graph。首次下载依赖约 15-30 "
    "秒，后续使用缓存。";

// Carries the same keys as a finished run, so a reader needs no second format; exit_code -1 with
// empty streams stands for a snippet that never got to run.
json goRunFailure(std::chrono::steady_clock::time_point start, const std::string& error) {
  return json{{"duration", durationText(start)},
              {"error", error},
              {"exit_code", -1},
              {"stderr", ""},
              {"stdout", ""}};
}

// What `go mod init temp` writes depends only on the go executable (the
// module line and that go's own version), so it runs once per executable;
// later runs write the same go.mod themselves and save a child.
struct initialGoMod {
  std::string identity;  // the executable as it was on disk then
  std::string content;
};
// Guards the map for lookups and stores only, not while a child runs. Two first runs at once may
// therefore both run init, and the later store simply replaces the earlier.
std::mutex initMu;
std::map<std::string, initialGoMod>& initialGoMods() {  // by executable path
  // Allocated once and never freed, so no destructor at process exit can pull the map from under a
  // thread still using it.
  static auto* mods = new std::map<std::string, initialGoMod>();
  return *mods;
}

// The executable as it is on disk now: an upgraded or replaced go differs;
// "" (nothing kept) when it cannot be looked at.
std::string executableIdentity(const std::string& bin) {
  struct stat st {};
  // stat follows symbolic links, so pointing a link at another go changes the identity even though
  // the path stays the same.
  if (::stat(bin.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// Returns a copy, so the caller writes its file without holding the lock. An entry with another
// identity counts as unknown and stays until GoRun overwrites it.
std::optional<std::string> knownGoMod(const std::string& bin, const std::string& identity) {
  if (identity.empty()) return std::nullopt;
  std::lock_guard lock(initMu);
  auto it = initialGoMods().find(bin);
  if (it == initialGoMods().end() || it->second.identity != identity) return std::nullopt;
  return it->second.content;
}

// Removes the folder when the call returns, whichever way.
struct removeOnExit {
  stdfs::path dir;
  ~removeOnExit() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor; what could
    // not be deleted is left behind.
    stdfs::remove_all(dir, ec);
  }
};

}  // namespace

std::vector<std::string> goEnv() {
  std::vector<std::string> env = bootstrap::ProcessEnv();
  const std::string runtime = AppDir() + "/runtime";
  const std::string gopath = runtime + "/gopath";
  std::error_code ec;
  // Errors from creating the folders are ignored here, and the environment names them regardless.
  stdfs::create_directories(gopath + "/pkg/mod", ec);
  stdfs::create_directories(runtime + "/go-build-cache", ec);
  // Replacing rather than appending: a child reading the first of two
  // entries would otherwise see the user's own value.
  bootstrap::SetEnvEntry(env, "GOPATH", gopath);
  bootstrap::SetEnvEntry(env, "GOMODCACHE", gopath + "/pkg/mod");
  bootstrap::SetEnvEntry(env, "GOCACHE", runtime + "/go-build-cache");
  bootstrap::SetEnvEntry(env, "GOPROXY", bootstrap::GoModuleProxyList());
  // Forces module mode whatever setting was inherited.
  bootstrap::SetEnvEntry(env, "GO111MODULE", "on");
  // A module asking for a newer Go must not make the child fetch a toolchain.
  bootstrap::SetEnvEntry(env, "GOTOOLCHAIN", "local");
  return bootstrap::WithGoEnv(std::move(env));
}

std::string durationText(std::chrono::steady_clock::time_point start) {
  using namespace std::chrono;
  const auto d = steady_clock::now() - start;
  const auto step = duration_cast<nanoseconds>(milliseconds(100)).count();
  const auto ns = duration_cast<nanoseconds>(d).count();
  // Rounds to the nearest 100 ms by adding half a step before the integer division: 1234 ms
  // becomes 1284, then 12 steps, so 1.2 s; 1250 ms gives 1.3 s, and anything under 50 ms gives
  // zero.
  return FormatDuration(nanoseconds((ns + step / 2) / step * step));
}

Result<GoTools> GoTools::NewGoTools(std::optional<file::FileTools> files) {
  std::string bin = bootstrap::FindGoBinary();
  if (bin.empty()) return Fail("未找到 go 命令");
  return GoTools(std::move(bin), std::move(files));
}

GoTools::GoTools(std::string bin_path, std::optional<file::FileTools> files)
    : binPath_(std::move(bin_path)) {
  // Without file tools the pointer stays null; otherwise copies of this object share one read-only
  // instance.
  if (files) files_ = std::make_shared<const file::FileTools>(std::move(*files));
}

Result<std::string> GoTools::GoRun(const Context& ctx, const std::string& code,
                                   const std::vector<std::string>& args) const {
  const auto start = std::chrono::steady_clock::now();
  std::string tmpl = (stdfs::temp_directory_path() / "go-run-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on tmpl holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return jsonResult(goRunFailure(start, fmt::format("go_run 创建临时目录失败: {}",
                                                      std::strerror(errno))));
  }
  // Declared only once the folder exists, so each later return, early or not, removes it.
  removeOnExit cleanup{tmpl};
  {
    const std::string main = tmpl + "/main.go";
    std::ofstream f(main, std::ios::binary);
    f.write(code.data(), static_cast<std::streamsize>(code.size()));
    // Closing flushes the buffer, so a write that fails late, as on a full disk, still shows in
    // the stream state tested next.
    f.close();
    if (!f) {
      return jsonResult(goRunFailure(
          start, fmt::format("go_run 写入代码文件失败: open {}: cannot write", main)));
    }
    ::chmod(main.c_str(), 0644);
  }
  const auto env = goEnv();
  // Taken before init runs: if go is replaced meanwhile, the stored text carries the old identity
  // and the next lookup misses.
  const std::string identity = executableIdentity(binPath_);
  const std::string goMod = tmpl + "/go.mod";
  if (auto mod = knownGoMod(binPath_, identity)) {
    std::ofstream f(goMod, std::ios::binary);
    f.write(mod->data(), static_cast<std::streamsize>(mod->size()));
    f.close();
    if (!f) {
      return jsonResult(goRunFailure(
          start, fmt::format("go_run go mod init 失败: open {}: cannot write\n输出:\n", goMod)));
    }
    ::chmod(goMod.c_str(), 0644);
  } else {
    auto init = runChild(ctx, {binPath_, "mod", "init", "temp"}, tmpl, env, true,
                         detail::childFolders(files_.get(), {tmpl}));
    if (!init.ok) {
      return jsonResult(goRunFailure(
          start, fmt::format("go_run go mod init 失败: {}\n输出:\n{}", init.error, init.out)));
    }
    // Keeping the text is optional: if it cannot be read back or the executable has no identity,
    // this run goes on with the file init wrote.
    if (auto written = fs::ReadFile(goMod); written && !identity.empty()) {
      std::lock_guard lock(initMu);
      initialGoMods()[binPath_] = initialGoMod{identity, std::move(*written)};
    }
  }
  // The "." names the package in the temporary folder; whatever follows it is handed to the
  // snippet, not taken as a go flag.
  std::vector<std::string> argv{binPath_, "run", "."};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runChild(ctx, argv, tmpl, env, false, detail::childFolders(files_.get(), {tmpl}));
  json r{{"duration", durationText(start)},
         {"exit_code", run.exit_code},
         {"stderr", run.err},
         {"stdout", run.out}};
  // Exit code and both streams are reported either way; the error key appears only when the run
  // was not ok.
  if (!run.ok) r["error"] = run.error;
  return jsonResult(r);
}

Result<std::string> GoTools::GoMod(const Context& ctx, const std::string& command,
                                   const std::vector<std::string>& args,
                                   const std::string& work_dir) const {
  const auto start = std::chrono::steady_clock::now();
  std::string dir;
  if (!work_dir.empty()) {
    auto resolved = detail::resolveModelPath(files_.get(), ctx, work_dir);
    if (!resolved) {
      // An interrupt has to reach the caller as an error; turned into result text it would look
      // like an ordinary failed command.
      if (agentkit::IsInterruptSignal(resolved.error())) {
        return tl::unexpected(std::move(resolved).error());
      }
      return jsonResult(json{{"duration", durationText(start)},
                             {"error", resolved.error().Message()},
                             {"output", ""},
                             {"success", false}});
    }
    dir = *resolved;
  }
  std::vector<std::string> argv{binPath_, "mod", command};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runChild(
      ctx, argv, dir, goEnv(), true,
      detail::childFolders(files_.get(), {dir.empty() ? stdfs::current_path().string() : dir}));
  if (!run.ok) {
    return jsonResult(json{{"duration", durationText(start)},
                           {"error", run.error},
                           {"output", run.out},
                           {"success", false}});
  }
  return jsonResult(json{{"duration", durationText(start)}, {"output", run.out}, {"success", true}});
}

Result<ToolList> GoTools::GetTools() const {
  // The handlers capture this copy rather than the object itself, so the returned list may outlive
  // it.
  const GoTools self = *this;
  ToolList tools;
  tools.push_back(agentkit::FunctionTool<GoRunRequest, std::string>(
      "go_run", kGoRunDescription,
      [self](const Context& ctx, const GoRunRequest& r) { return self.GoRun(ctx, r.code, r.args); }));
  tools.push_back(agentkit::FunctionTool<GoBuildRequest, std::string>(
      "go_build", kGoBuildDescription,
      [self](const Context& ctx, const GoBuildRequest& r) { return self.GoBuild(ctx, r); }));
  tools.push_back(agentkit::FunctionTool<GoModRequest, std::string>(
      "go_mod", kGoModDescription, [self](const Context& ctx, const GoModRequest& r) {
        return self.GoMod(ctx, r.command, r.args, r.work_dir);
      }));
  return tools;
}

}  // namespace vantrel::tools::golang
