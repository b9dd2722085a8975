// The tool registry: agents name tool groups, the registry builds each
// group's tools afresh on every request. It also keeps the fixed read-only
// and destructive classifications of tool names and tells which groups are
// usable on this machine.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools {

using ToolList = std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>;

// One group's availability; JSON {name, available, reason (omitted when empty)}.
struct ToolStatus {
  std::string name;
  bool available = true;
  std::string reason;
};

// The group's tools, or "tool %s not found" for an unknown name. Names
// beginning with "mcp-" go to the MCP servers' groups.
Result<ToolList> GetToolsByName(const std::string& group);
// Every fixed group name in its order, then "mcp-" + each MCP server's name
// (loading the MCP cache when absent; only the fixed names when that fails).
std::vector<std::string> GetAllToolNames();
std::vector<ToolStatus> ProbeToolStatus();

bool IsDestructiveTool(const std::string& name);
bool IsReadOnlyTool(const std::string& name);

inline constexpr const char* kReadOnlyMark = "vantrel:readOnly";
inline constexpr const char* kDestructiveMark = "vantrel:destructive";

// Marks the tool's own description record; a tool whose description cannot
// be read stays unchanged.
void ClassifyTool(const platform::agentkit::Ptr<platform::agentkit::Tool>& tool);
void ClassifyTools(const ToolList& tools);

// Folders and lookups the group builders use.
std::string runtimeDir();
std::string workspacePath();
bool binaryOnPath(const std::string& name);
// The full path of an executable found on PATH, or "".
std::string lookPath(const std::string& name);
// A program the application may carry itself: runtime/bin/<name> (".exe"
// added on Windows) when that is an executable file, else the one found on
// PATH, else the runtime path all the same (so a run fails to start).
std::string runtimeBinary(const std::string& name);

namespace detail {
// One row of the group table (groups.cpp). `unavailable` gives the reason a
// group cannot be used here, or "" when it can; empty means always usable.
struct ToolGroup {
  std::string name;
  std::function<Result<ToolList>()> build;
  std::function<std::string()> unavailable;
};
const std::vector<ToolGroup>& toolGroups();

// The two fixed classifications behind IsReadOnlyTool and IsDestructiveTool.
const std::set<std::string, std::less<>>& readOnlyTools();
const std::set<std::string, std::less<>>& destructiveTools();
}  // namespace detail

}  // namespace vantrel::tools

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::ToolStatus> {
  static constexpr auto fields =
      std::tuple{Member(&tools::ToolStatus::name, "name"),
                 Member(&tools::ToolStatus::available, "available"),
                 Member(&tools::ToolStatus::reason, "reason", "", kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit
