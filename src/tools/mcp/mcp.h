// The tools of the MCP servers listed under custom.mcp_servers: every enabled
// server is connected on first use, all together, and each server's tools
// become the group "mcp-" + its name. The result stays in a process-wide
// cache until ClearCache (after a configuration change).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::mcp {

using ToolList = std::vector<platform::agentkit::Ptr<platform::agentkit::Tool>>;

struct ToolGroup {
  std::string name;
  std::string desc;  // the server's instructions, else the configured desc
  ToolList tools;
};
using DictToolGroup = std::map<std::string, ToolGroup>;

// The tools of one server (the name without "mcp-"), loading the cache
// first when it is absent; "MCP tool %s not found" for a server not in it.
Result<ToolList> GetToolsByName(const std::string& server);
// The cache, loaded first when absent. A failed load caches nothing.
Result<DictToolGroup> GetAllToolGroups();
// Drops the cache, so the next use connects to every enabled server again.
// The dropped clients are closed once their calls in flight have ended.
void ClearCache();
// After a configuration change: keeps the cache, and its running clients,
// when the MCP servers' settings are those it was loaded with; else
// ClearCache. Called before the agents are built again, so that they get
// live tools.
void ApplyConfig(const config::Config& cfg);
struct ToolInfo {
  std::string name;
  std::string description;
};
// The tools one server lists, whether enabled or not: connected as a load
// connects it, then closed; the cache is left alone. Bounded by ctx and by
// the server's timeout (seconds) when it has one.
Result<std::vector<ToolInfo>> ListServerTools(const Context& ctx, const config::MCPServer& server);

// A Chinese error naming the server unless it has at most kMaxHeaders
// headers, every header name is a token and no value holds a control
// character (CR and LF included).
Status CheckHeaders(const config::MCPServer& server);
// How many headers an entry may carry.
inline constexpr size_t kMaxHeaders = 100;
// "unsupported MCP transport type for %s: %s" unless the server's
// transport_type is "sse", "http" or "stdio" (compared exactly).
Status CheckTransport(const config::MCPServer& server);

}  // namespace vantrel::tools::mcp
