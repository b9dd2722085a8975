// The group table. Adding a group is one row here, at its place in the fixed
// order: file, git, excel, todo, ssh, command, ntn, scheduler, search, fetch,
// doc, ask, uv, bun, go, gopls, template, lark, autocli, obsidian; plus the
// package in this folder's DEPS.
#include "bootstrap/runtime.h"
#include "common/appdir.h"
#include "config/config.h"
#include "tools/ask/ask.h"
#include "tools/bun/bun.h"
#include "tools/cli/cli.h"
#include "tools/command/groups.h"
#include "tools/doc/doc.h"
#include "tools/excel/excel.h"
#include "tools/fetch/fetch.h"
#include "tools/file/file.h"
#include "tools/git/git.h"
#include "tools/golang/golang.h"
#include "tools/registry.h"
#include "tools/scheduler/scheduler.h"
#include "tools/search/search.h"
#include "tools/ssh/ssh.h"
#include "tools/template/template.h"
#include "tools/todo/todo.h"
#include "tools/uv/uv.h"

namespace vantrel::tools::detail {

namespace {

// The path rules are built from the workspace and the application folder, the same pair the doc,
// ssh, go and gopls builders use. Change them together, or one path will be judged differently by
// different groups.
Result<ToolList> buildFile() {
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化文件工具失败", ft.error());
  auto tools = ft->GetTools();
  if (!tools) return FailWrap("初始化文件工具失败", tools.error());
  return std::move(*tools);
}

// workspacePath() is asked at each build, so the table itself holds no folder.
Result<ToolList> buildGit() {
  auto gt = git::GitTools::NewGitTools(workspacePath());
  if (!gt) return FailWrap("初始化Git工具失败", gt.error());
  auto tools = gt->GetTools();
  if (!tools) return FailWrap("初始化Git工具失败", tools.error());
  return std::move(*tools);
}

Result<ToolList> buildExcel() {
  auto et = excel::ExcelTools::NewExcelTools(workspacePath());
  if (!et) return FailWrap("初始化Excel工具失败", et.error());
  return et->GetTools();
}

// The document tools keep the file tools' path rules.
Result<ToolList> buildDoc() {
  // The file tools are made first and moved into the document tools, so this group has its own
  // instance and shares none with the file group.
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化文档工具失败", ft.error());
  return doc::DocTools(std::move(*ft)).GetTools();
}

// One connection per host and user, shared by the builds while any of them
// lives; the local paths of the copies follow the file group's rules.
Result<ToolList> buildSSH() {
  const auto v = config::Get().Agents.SSHVisitor;
  // Tested before anything else is made, so that missing settings give this hint and not a
  // connection error. sshUnavailable tests the same three fields; a field added to one belongs in
  // the other, or the status row and the build would disagree.
  if (v.Host.empty() || v.Username.empty() || v.Password.empty()) {
    return Fail(
        "SSH 连接信息未配置，请在配置文件 [agents.ssh_visitor] 中设置 host, username, password");
  }
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化 SSH 工具失败", ft.error());
  // ft is given up here; the local paths are from now on resolved by the instance the SSH tools
  // received.
  auto st = ssh::SharedSSHTools(v.Host, v.Username, v.Password, std::move(*ft));
  if (!st) return FailWrap("初始化 SSH 工具失败", st.error());
  auto tools = st->GetTools();
  if (!tools) return FailWrap("初始化 SSH 工具失败", tools.error());
  return std::move(*tools);
}

std::string sshUnavailable() {
  // The settings are read at each call and no connection is tried, so an empty answer says only
  // that host, user and password are filled in, not that the host can be reached.
  const auto v = config::Get().Agents.SSHVisitor;
  if (v.Host.empty() || v.Username.empty() || v.Password.empty()) return "SSH 连接信息未配置";
  return "";
}

// The program is named through runtimeBinary and passed in at each build. The row has no
// availability check, so a failure here shows up as the build's error.
Result<ToolList> buildLark() {
  auto t = cli::NewLarkTools(runtimeBinary("lark-cli"));
  if (!t) return FailWrap("初始化飞书工具失败", t.error());
  return t->GetTools();
}

Result<ToolList> buildTemplate() {
  auto engine = tmpl::GlobalEngine();
  // The engine must exist before this group is built. The test has to come before the move below,
  // which hands the pointer on.
  if (!engine) return Fail("template engine not initialized");
  return tmpltools::NewTemplateTools(std::move(engine)).GetTools();
}

// Built the same way as the lark group, with its own program name.
Result<ToolList> buildAutocli() {
  auto t = cli::NewAutocliTools(runtimeBinary("autocli"));
  if (!t) return FailWrap("初始化 autocli 工具失败", t.error());
  return t->GetTools();
}

// Takes the runtime folder as well as the workspace, in that order. Both are folder arguments, so
// a swap could pass unnoticed by the compiler.
Result<ToolList> buildUV() {
  auto t = uv::NewUVTools(runtimeDir(), workspacePath());
  if (!t) return FailWrap("初始化 uv 工具失败", t.error());
  return t->GetTools();
}

// Same argument order as buildUV: runtime folder, then workspace.
Result<ToolList> buildBun() {
  auto t = bun::NewBunTools(runtimeDir(), workspacePath());
  if (!t) return FailWrap("初始化 bun 工具失败", t.error());
  return t->GetTools();
}

// The tools find a program we installed in the runtime folder before the
// search path, and so does the status row.
std::string missingProgram(const std::string& name) {
  // One hit in either place is enough, and the search path is tried only when the runtime folder
  // has nothing. For "uv" found in neither, the answer is the name followed by the reason; an
  // empty text means available.
  if (!RuntimeBinFile(name).empty() || !LookPath(name).empty()) return "";
  return name + " 未安装或不在 PATH";
}

// The Go tools take model paths by the file group's rules.
Result<ToolList> buildGo() {
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化构建工具失败", ft.error());
  // The file tools move into the Go tools, which then resolve model paths with them.
  auto gt = golang::GoTools::NewGoTools(std::move(*ft));
  if (!gt) return FailWrap("初始化构建工具失败", gt.error());
  auto tools = gt->GetTools();
  if (!tools) return FailWrap("初始化构建工具失败", tools.error());
  return std::move(*tools);
}

// Asks the bootstrap lookup for the Go binary and not missingProgram, so the status follows the
// places that lookup knows.
std::string goUnavailable() {
  return bootstrap::FindGoBinary().empty()
             ? "运行时未安装（可通过 工具链初始化 或 命令行 vantrel init 安装）"
             : "";
}

// Succeeds even when gopls or gofmt is not installed, because NewGoplsTools accepts empty paths.
// That is why the row needs no availability check: the tools report a missing program in their own
// JSON result when called.
Result<ToolList> buildGopls() {
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化 gopls 工具失败", ft.error());
  auto gt = golang::GoplsTools::NewGoplsTools(std::move(*ft));
  if (!gt) return FailWrap("初始化 gopls 工具失败", gt.error());
  // gt ends with this function; the tools live on because each handler holds a copy that shares
  // its state.
  auto tools = gt->GetTools();
  if (!tools) return FailWrap("初始化 gopls 工具失败", tools.error());
  return std::move(*tools);
}

Result<ToolList> buildScheduler() {
  // Uses the global scheduler and not a private one, so the tools work on the instance the rest of
  // the program shares.
  auto s = scheduler::InitGlobal(SchedulerDir());
  // Passed on as it is, without the prefix the other builders add, so the text must make sense
  // alone.
  if (!s) return tl::unexpected(s.error());
  return (*s)->GetTools();
}

}  // namespace

// The table is made on the first call, which the language makes safe across threads, and the
// reference stays valid from then on. Making it runs no builder: a row holds a name, a function
// that builds the tools, and one that gives the reason they are unavailable, with nullptr where
// there is no such check.
const std::vector<ToolGroup>& toolGroups() {
  static const std::vector<ToolGroup> groups = {
      {"file", buildFile, nullptr},
      {"git", buildGit, nullptr},
      {"excel", buildExcel, nullptr},
      {"todo", [] { return todo::NewTodoTools()->GetTools(); }, nullptr},
      {"ssh", buildSSH, sshUnavailable},
      {"command", [] { return command::CommandGroupTools(workspacePath()); }, nullptr},
      {"ntn", [] { return command::NtnGroupTools(workspacePath()); }, nullptr},
      {"scheduler", buildScheduler, nullptr},
      {"search", [] { return search::GetTools(); },
       [] {
         // A named copy, because IsConfigured takes a pointer and the object must live until it
         // returns.
         config::Config cfg = config::Get();
         return search::IsConfigured(&cfg) ? std::string() : std::string("DeepSeek 搜索 API Key 未配置");
       }},
      {"fetch", [] { return fetch::GetTools(); }, nullptr},
      {"doc", buildDoc, nullptr},
      {"ask", [] { return ask::GetTools(); }, nullptr},
      {"uv", buildUV, [] { return missingProgram("uv"); }},
      {"bun", buildBun, [] { return missingProgram("bun"); }},
      {"go", buildGo, goUnavailable},
      {"gopls", buildGopls, nullptr},
      {"template", buildTemplate, nullptr},
      {"lark", buildLark, nullptr},
      {"autocli", buildAutocli, nullptr},
      {"obsidian", [] { return cli::ObsidianTools().GetTools(); }, nullptr},
  };
  return groups;
}

}  // namespace vantrel::tools::detail
