/*
 * Looks up tool groups by name, reports which of them can be used, and marks single tools as
 * read-only or destructive. Names come from a fixed list followed by the MCP groups, which carry a
 * prefix; the fixed groups are built through the table from detail::toolGroups(). The marks come
 * from two sets of tool names, and a tool in neither set gets no mark. The functions at the end
 * locate directories and binaries.
 */
#include "tools/registry.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "common/appdir.h"
#include "tools/mcp/mcp.h"

namespace vantrel::tools {

namespace agentkit = vantrel::platform::agentkit;

namespace {

constexpr std::string_view kMCPPrefix = "mcp-";

// Every group name the UI offers, in its fixed order; a name without a row in
// the group table (groups.cpp) is not built yet.
constexpr const char* kToolGroupNames[] = {
    "file",      "git",    "excel",    "todo", "ssh",     "command", "ntn",
    "scheduler", "search", "fetch",    "doc",  "ask",     "uv",      "bun",
    "go",        "gopls",  "template", "lark", "autocli", "obsidian"};

// The pointer leads into the table that toolGroups() returns and is not owned by the caller; null
// means the name has no row.
const detail::ToolGroup* findGroup(std::string_view name) {
  for (const auto& g : detail::toolGroups()) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// Built on the first call and kept until the program ends, so the reference stays valid. No name
// here is also in destructiveTools(); keep it so, or ClassifyTool would set both marks on one
// tool.
const std::set<std::string, std::less<>>& readOnlyTools() {
  static const std::set<std::string, std::less<>> s = {
      "file_read", "grep", "file_list", "glob", "git_status", "git_log", "git_diff", "git_branch",
      "git_tag", "git_remote", "git_config",
      // git_clean deletes untracked files, yet is classed here and not as
      // destructive on purpose: the two sets are a fixed contract, and its
      // calls are not serialised with the writing tools'.
      "git_clean", "search", "fetch", "ssh_list_dir", "ssh_download",
      // The document group's readers.
      "get_document_info", "read_document_smart", "read_document_by_pages",
      "read_document_by_lines", "autocli_list", "autocli_doctor", "go_mod", "gopls_check",
      "gopls_diagnostics"};
  return s;
}

const std::set<std::string, std::less<>>& destructiveTools() {
  static const std::set<std::string, std::less<>> s = {
      "file_write",   "file_append",     "file_edit",       "file_patch",      "git_init",
      "git_add",      "git_commit",      "git_checkout",    "git_reset",       "git_remove",
      "execute",      "ssh_execute",     "ssh_upload",      "bun",             "uv",
      "schedule_add", "schedule_cancel", "schedule_delete", "autocli_command", "go_run",
      "go_build",     "gofmt"};
  return s;
}

}  // namespace detail

// The prefix is tested first and taken off before the MCP lookup, so "mcp-x" asks for "x" and
// never reaches the fixed table. A name that is listed but has no row there ends in the not-found
// error.
Result<ToolList> GetToolsByName(const std::string& group) {
  if (group.size() > 3 && group.starts_with(kMCPPrefix)) {
    return mcp::GetToolsByName(group.substr(kMCPPrefix.size()));
  }
  for (const auto& g : detail::toolGroups()) {
    if (g.name == group) return g.build();
  }
  return Fail(kNotFound, fmt::format("tool {} not found", group));
}

std::vector<std::string> GetAllToolNames() {
  std::vector<std::string> names(std::begin(kToolGroupNames), std::end(kToolGroupNames));
  // A failed MCP load leaves the fixed names alone.
  if (auto groups = mcp::GetAllToolGroups()) {
    for (const auto& [name, group] : *groups) names.push_back(std::string(kMCPPrefix) + name);
  }
  return names;
}

// Relies on GetAllToolNames putting the fixed names first: an index below `fixed` is a built-in
// group, and the rest are MCP groups.
std::vector<ToolStatus> ProbeToolStatus() {
  std::vector<ToolStatus> out;
  const auto names = GetAllToolNames();
  const size_t fixed = std::size(kToolGroupNames);
  for (size_t i = 0; i < fixed; ++i) {
    ToolStatus st{names[i], true, ""};
    const detail::ToolGroup* g = findGroup(names[i]);
    if (g == nullptr) {
      st.available = false;
      st.reason = "尚未支持";
    } else if (g->unavailable) {
      st.reason = g->unavailable();
      st.available = st.reason.empty();
    }
    out.push_back(std::move(st));
  }
  // The MCP groups after the fixed ones, as GetAllToolNames lists them;
  // always available.
  for (size_t i = fixed; i < names.size(); ++i) out.push_back({names[i], true, ""});
  return out;
}

bool IsDestructiveTool(const std::string& name) {
  return detail::destructiveTools().count(name) > 0;
}
bool IsReadOnlyTool(const std::string& name) { return detail::readOnlyTools().count(name) > 0; }

// Marks are only added, never taken away. A tool whose Info fails or gives null is passed over
// without an error.
void ClassifyTool(const agentkit::Ptr<agentkit::Tool>& tool) {
  if (!tool) return;
  auto info = tool->Info(Context::Background());
  if (!info || !*info) return;
  json& extra = (*info)->extra;
  // Keyed writes need an object, so any other value held in `extra` is replaced here.
  if (!extra.is_object()) extra = json::object();
  if (IsReadOnlyTool((*info)->name)) extra[kReadOnlyMark] = true;
  if (IsDestructiveTool((*info)->name)) extra[kDestructiveMark] = true;
}

void ClassifyTools(const ToolList& tools) {
  for (const auto& t : tools) ClassifyTool(t);
}

std::string runtimeDir() { return (std::filesystem::path(AppDir()) / "runtime").string(); }

std::string workspacePath() { return WorkspaceDir(); }

std::string lookPath(const std::string& name) { return LookPath(name); }

// Counts an empty result from lookPath as not found.
bool binaryOnPath(const std::string& name) { return !lookPath(name).empty(); }

// The first non-empty result wins. The last path is returned without a test, so a result does not
// prove that the binary exists.
std::string runtimeBinary(const std::string& name) {
  if (std::string found = RuntimeBinFile(name); !found.empty()) return found;
  if (std::string found = LookPath(name); !found.empty()) return found;
  return RuntimeBinPath(name);
}

}  // namespace vantrel::tools
