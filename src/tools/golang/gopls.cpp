/*
 * Builds the tools that check and format one Go source file by running gopls or gofmt as a child
 * process. A call takes the program path from the shared state, resolves the model's path by the
 * file rules, runs the child confined to a few writable folders, and answers with a JSON text.
 * Ordinary failures go into that JSON with success false, while an interrupt raised during path
 * resolution leaves as an error. Copies of the tools object share one state, whose mutex is held
 * for short reads and writes, not while a child runs.
 */
#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "bootstrap/go.h"
#include "bootstrap/runtime.h"
#include "platform/agentkit/interrupt.h"
#include "tools/golang/golang.h"
#include "tools/golang/internal.h"

namespace vantrel::tools::golang {

using nlohmann::json;
using detail::jsonResult;
using detail::runChild;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kCheckDescription =
    "对 Go 源文件运行 gopls check 进行代码诊断，检测编译错误、类型错误等问题。返回诊断结果。";
constexpr const char* kDiagnosticsDescription =
    "对 Go 源文件运行 gopls diagnostics 进行详细代码诊断，返回完整的诊断信息。";
constexpr const char* kGofmtDescription =
    "使用 gofmt 格式化 Go 源文件。运行 gofmt -l -w <file>，直接修改文件并返回格式化结果。";
constexpr const char* kNotReady = "gopls 未安装或未就绪，请先运行 bootstrap 初始化";

// A gopls without the diagnostics subcommand answers this way.
bool unknownSubcommand(const detail::runOutcome& r, const std::string& subcommand) {
  // The text is looked for in out, which holds standard error too only because run asks for
  // combined capture. For "diagnostics" the match is "Unknown command diagnostics".
  return !r.ok && r.out.find("Unknown command " + subcommand) != std::string::npos;
}

}  // namespace

// mu guards the two paths and readyWait. files is set before the state is shared and not changed
// afterwards, so it is read without the lock; null means paths are used as given.
struct GoplsTools::State {
  std::mutex mu;
  std::string goplsPath;
  std::string gofmtPath;
  // How long run waits for gopls when no path is known yet: 5000 ms unless SetReadyWait changes
  // it.
  std::chrono::milliseconds readyWait{5000};
  std::shared_ptr<const file::FileTools> files;
};

// A program that is not found here is no failure: its path stays empty, and run or Gofmt looks
// again when called.
Result<GoplsTools> GoplsTools::NewGoplsTools(std::optional<file::FileTools> files) {
  auto s = std::make_shared<State>();
  s->goplsPath = bootstrap::GetGoplsPath();
  s->gofmtPath = bootstrap::GetGofmtPath();
  if (files) s->files = std::make_shared<const file::FileTools>(std::move(*files));
  return GoplsTools(std::move(s));
}

// run copies the wait under the same lock, so a call that has already copied it keeps the old
// value.
void GoplsTools::SetReadyWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mu);
  state_->readyWait = wait;
}

// list_form picks only the shape of an empty "diagnostics" on failure: [] for check, "" for
// diagnostics. On success the field holds the child's output text in both forms.
Result<std::string> GoplsTools::run(const Context& ctx, const std::string& file,
                                    const std::string& subcommand, bool list_form) const {
  const json empty = list_form ? json::array() : json("");
  std::string gopls;
  std::chrono::milliseconds wait;
  {
    // Copied out so that neither the wait below nor the child holds the lock and blocks other
    // calls.
    std::lock_guard lock(state_->mu);
    gopls = state_->goplsPath;
    wait = state_->readyWait;
  }
  if (gopls.empty()) {
    if (!bootstrap::WaitForGopls(wait)) {
      return jsonResult(json{{"diagnostics", empty}, {"error", kNotReady}, {"success", false}});
    }
    gopls = bootstrap::GetGoplsPath();
    // Another call may have stored a path during the wait. The first one stored stays, and this
    // call goes on with its own local copy.
    std::lock_guard lock(state_->mu);
    if (state_->goplsPath.empty()) state_->goplsPath = gopls;
  }
  // The wait can succeed and the lookup still give nothing; without this test the child would be
  // started with an empty program name.
  if (gopls.empty()) {
    return jsonResult(json{{"diagnostics", empty}, {"error", "gopls 未找到"}, {"success", false}});
  }
  auto path = detail::resolveModelPath(state_->files.get(), ctx, file);
  if (!path) {
    // An interrupt has to reach the caller as an error; put into the JSON it would look like a
    // plain failed run.
    if (agentkit::IsInterruptSignal(path.error())) return tl::unexpected(std::move(path).error());
    return jsonResult(json{{"diagnostics", empty},
                           {"error", fmt::format("gopls {} 执行失败: {}", subcommand,
                                                 path.error().Message())},
                           {"output", ""},
                           {"success", false}});
  }
  // The file may lie outside the workspace, so its own folder is added: /srv/x/a.go adds /srv/x. A
  // bare "a.go" has an empty parent, which childFolders leaves out.
  const auto writable =
      detail::childFolders(state_->files.get(), {stdfs::path(*path).parent_path().string()});
  auto r = runChild(ctx, {gopls, subcommand, *path}, "", std::nullopt, true, writable);
  // Falls back to check when this gopls lacks the subcommand. The test on "check" keeps check from
  // being retried as itself, and a failure of the second run is still reported under the
  // subcommand asked for.
  if (subcommand != "check" && unknownSubcommand(r, subcommand)) {
    r = runChild(ctx, {gopls, "check", *path}, "", std::nullopt, true, writable);
  }
  if (!r.ok) {
    return jsonResult(json{{"diagnostics", empty},
                           {"error", fmt::format("gopls {} 执行失败: {}", subcommand, r.error)},
                           {"output", r.out},
                           {"success", false}});
  }
  return jsonResult(json{{"diagnostics", r.out}, {"output", r.out}, {"success", true}});
}

Result<std::string> GoplsTools::GoplsCheck(const Context& ctx, const std::string& file) const {
  return run(ctx, file, "check", true);
}

Result<std::string> GoplsTools::GoplsDiagnostics(const Context& ctx,
                                                 const std::string& file) const {
  return run(ctx, file, "diagnostics", false);
}

Result<std::string> GoplsTools::Gofmt(const Context& ctx, const std::string& file) const {
  std::string gofmt;
  {
    std::lock_guard lock(state_->mu);
    // An empty path is looked up again on each call, so a gofmt installed later is found; once
    // found, the path is kept.
    if (state_->gofmtPath.empty()) state_->gofmtPath = bootstrap::GetGofmtPath();
    gofmt = state_->gofmtPath;
  }
  if (gofmt.empty()) {
    return jsonResult(json{{"error", "gofmt 未找到，请先运行 bootstrap 初始化"},
                           {"formatted_files", json::array()},
                           {"success", false}});
  }
  auto path = detail::resolveModelPath(state_->files.get(), ctx, file);
  if (!path) {
    // As in run, an interrupt is passed on and not turned into a failed result.
    if (agentkit::IsInterruptSignal(path.error())) return tl::unexpected(std::move(path).error());
    return jsonResult(json{{"error", fmt::format("gofmt 执行失败: {}", path.error().Message())},
                           {"formatted_files", json::array()},
                           {"output", ""},
                           {"success", false}});
  }
  // -w rewrites the file in place, so its folder must be among the writable ones even when it is
  // outside the workspace.
  auto r = runChild(
      ctx, {gofmt, "-l", "-w", *path}, "", std::nullopt, true,
      detail::childFolders(state_->files.get(), {stdfs::path(*path).parent_path().string()}));
  if (!r.ok) {
    return jsonResult(json{{"error", fmt::format("gofmt 执行失败: {}", r.error)},
                           {"formatted_files", json::array()},
                           {"output", r.out},
                           {"success", false}});
  }
  json files = json::array();
  // With -l gofmt prints the name of a file whose formatting changed, so an already formatted file
  // gives an empty array.
  if (!r.out.empty()) files.push_back(r.out);
  return jsonResult(json{{"formatted_files", files}, {"success", true}});
}

Result<ToolList> GoplsTools::GetTools() const { return GetGoplsTools(this); }

Result<ToolList> GetGoplsTools(const GoplsTools* tools) {
  if (tools == nullptr) return Fail("gopls 工具未初始化");
  // Each handler captures a copy of this object, which shares the state, so the tools stay usable
  // after the caller's object is gone.
  const GoplsTools self = *tools;
  ToolList out;
  out.push_back(agentkit::FunctionTool<GoplsCheckRequest, std::string>(
      "gopls_check", kCheckDescription,
      [self](const Context& ctx, const GoplsCheckRequest& r) { return self.GoplsCheck(ctx, r.file); }));
  out.push_back(agentkit::FunctionTool<GoplsDiagnosticsRequest, std::string>(
      "gopls_diagnostics", kDiagnosticsDescription,
      [self](const Context& ctx, const GoplsDiagnosticsRequest& r) {
        return self.GoplsDiagnostics(ctx, r.file);
      }));
  out.push_back(agentkit::FunctionTool<GofmtRequest, std::string>(
      "gofmt", kGofmtDescription,
      [self](const Context& ctx, const GofmtRequest& r) { return self.Gofmt(ctx, r.file); }));
  return out;
}

}  // namespace vantrel::tools::golang
