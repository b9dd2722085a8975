// The group table. Adding a group is one row here, at its place in the fixed
// order: file, git, excel, todo, ssh, command, ntn, scheduler, search, fetch,
// doc, ask, uv, bun, go, gopls, template, lark, autocli, obsidian; plus the
// package in this folder's DEPS.
#include "common/appdir.h"
#include "config/config.h"
#include "tools/ask/ask.h"
#include "tools/command/groups.h"
#include "tools/doc/doc.h"
#include "tools/excel/excel.h"
#include "tools/fetch/fetch.h"
#include "tools/file/file.h"
#include "tools/git/git.h"
#include "tools/registry.h"
#include "tools/scheduler/scheduler.h"
#include "tools/search/search.h"
#include "tools/todo/todo.h"

namespace vantrel::tools::detail {

namespace {

Result<ToolList> buildFile() {
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化文件工具失败", ft.error());
  auto tools = ft->GetTools();
  if (!tools) return FailWrap("初始化文件工具失败", tools.error());
  return std::move(*tools);
}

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
  auto ft = file::FileTools::NewFileToolsWithTrusted(workspacePath(), AppDir());
  if (!ft) return FailWrap("初始化文档工具失败", ft.error());
  return doc::DocTools(std::move(*ft)).GetTools();
}

Result<ToolList> buildScheduler() {
  auto s = scheduler::InitGlobal(SchedulerDir());
  if (!s) return tl::unexpected(s.error());
  return (*s)->GetTools();
}

}  // namespace

const std::vector<ToolGroup>& toolGroups() {
  static const std::vector<ToolGroup> groups = {
      {"file", buildFile, nullptr},
      {"git", buildGit, nullptr},
      {"excel", buildExcel, nullptr},
      {"todo", [] { return todo::NewTodoTools()->GetTools(); }, nullptr},
      {"command", [] { return command::CommandGroupTools(workspacePath()); }, nullptr},
      {"ntn", [] { return command::NtnGroupTools(workspacePath()); }, nullptr},
      {"scheduler", buildScheduler, nullptr},
      {"search", [] { return search::GetTools(); },
       [] {
         config::Config cfg = config::Get();
         return search::IsConfigured(&cfg) ? std::string() : std::string("DeepSeek 搜索 API Key 未配置");
       }},
      {"fetch", [] { return fetch::GetTools(); }, nullptr},
      {"doc", buildDoc, nullptr},
      {"ask", [] { return ask::GetTools(); }, nullptr},
  };
  return groups;
}

}  // namespace vantrel::tools::detail
